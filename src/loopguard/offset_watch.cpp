// Setpoint tracking and static offset of PV against SP.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(offset_watch, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_28_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
