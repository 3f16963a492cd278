// Summary tasks: load, statistics, comprehensive score, state label, message join.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(misc_checks, m) {
  rt::ModuleSetup mod(m);
  mod.def({.name = "Task_03_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
  mod.def({.name = "Task_06_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
  mod.def({.name = "Task_41_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
  mod.def({.name = "Task_42",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
  mod.def({.name = "Task_61_v2",
           .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
           .body = rt::not_implemented});
}
