// Diagnosis display data.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(rootcause, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Loop_rootcause",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
