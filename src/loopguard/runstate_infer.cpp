// Controller mode, auto rate and operating state.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(runstate_infer, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_05_v3",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
