// Oscillation assessment.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(cycle_scan, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_19_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
