// Valve saturation of OP in automatic stretches.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(endstop_scan, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_11B_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
