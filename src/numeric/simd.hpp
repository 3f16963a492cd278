// Two doubles side by side (the GCC/Clang vector extension: SSE2 on x86-64, NEON on arm64).
// Every lane computes exactly what the scalar code computes, in the same order, so a kernel
// written with them gives the scalar kernel's results bit for bit.
#pragma once

#include <cstring>

namespace lg::num {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16))); // lane masks of v2d comparisons

inline v2d load2(const double *p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double *p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat2(double x) { return v2d{x, x}; }
// |v| in each lane (the sign bit cleared, as fabs does).
inline v2d abs2(v2d v) {
  v2i bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= v2i{0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

} // namespace lg::num
