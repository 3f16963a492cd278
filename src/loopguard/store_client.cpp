// Client for the time-series database.
// Not built yet: each public name raises NotImplementedError naming itself.
#include "runtime/runtime.hpp"

namespace rt = lg::rt;

NB_MODULE(store_client, m) {
  rt::ModuleSetup mod(m);
}
