// Eigen's dense modules, with every heap block of their matrices and temporaries from the pool.
//
// A least-squares problem of record length makes Eigen allocate record-long blocks (the copy a
// QR factors in place, the scaled Householder vector of each update); freed through the C
// library they would move its mapping threshold for the whole host. Eigen 3.4 has no allocator
// hook: its heap functions (Core/util/Memory.h) call malloc, free and realloc, as
// `using std::malloc; malloc(n)` or `std::realloc(p, n)`. So while Eigen's headers are read,
// those three names stand for the pool's counterparts (declared in std for the qualified
// calls). Every standard and intrinsics header Eigen includes is included first, so that the
// names are swapped in Eigen's own text only. Include this header in place of Eigen's.
#pragma once

#include "numeric/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <limits>
#include <malloc.h>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(EIGEN_CORE_H) || defined(malloc) || defined(free) || defined(realloc)
#error "numeric/eigen.hpp must be the first to include Eigen, with malloc, free and realloc unset"
#endif

namespace std {
inline void *lg_pool_malloc(size_t n) noexcept { return lg::num::pool_malloc(n); }
inline void lg_pool_free(void *p) noexcept { lg::num::pool_free(p); }
inline void *lg_pool_realloc(void *p, size_t n) noexcept { return lg::num::pool_realloc(p, n); }
} // namespace std

#define malloc lg_pool_malloc
#define free lg_pool_free
#define realloc lg_pool_realloc
#include <Eigen/Dense>
#undef malloc
#undef free
#undef realloc
