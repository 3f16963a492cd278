// Input screening and the per-sample validity mask.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(input_screen, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_01A",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
  mod.def({.name = "Task_01B",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
