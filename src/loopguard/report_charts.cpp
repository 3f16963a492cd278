// Result charts.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(report_charts, m) {
  rt::ModuleSetup mod(m);
}
