// Bodies not built yet: each raises NotImplementedError naming its function. A body moves out
// of this file into its own topic's source when it is built.
#include "loopguard/ctrl_identify/bodies.hpp"

namespace lg::ident {

#define LG_PENDING(name)                                                                           \
  nb::object body_##name(rt::FunctionObject &self, rt::Args a) { return rt::not_implemented(self, a); }



} // namespace lg::ident
