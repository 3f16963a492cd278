// The package's entry: one call per control loop.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(loop_dispatch, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Loopguard_main",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
