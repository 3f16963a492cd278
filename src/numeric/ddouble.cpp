#include "numeric/ddouble.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LG_DD_X86 1
#endif

namespace lg::num {

namespace {

// The running sums of product_sum: eight lanes of the exact part and eight of the rest. Value i
// goes to lane i % 8 while eight values remain, then the last few to lane 0 in order.
//
// Each product p = a * b is cut at sigma: q = (sigma + p) - sigma is exact and a multiple of
// sigma * 2^-53, so with sigma >= 2 n max|p| every partial sum of the q is exact; the rest
// a * b - q (at most about sigma * 2^-53) is formed with one rounding by a fused multiply-add
// and summed in double.
struct LaneSums {
  double exact[8] = {}, rest[8] = {};

  void add(int lane, double a, double b, double sigma) {
    const double q = (sigma + a * b) - sigma;
    exact[lane] += q;
    rest[lane] += std::fma(a, b, -q);
  }
  DD total() const {
    double s = 0.0; // exact in any order
    for (double v : exact)
      s += v;
    const double t =
        ((rest[0] + rest[1]) + (rest[2] + rest[3])) + ((rest[4] + rest[5]) + (rest[6] + rest[7]));
    return two_sum(s, t);
  }
};

DD product_sum_scalar(const double *a, const double *b, std::int64_t n, double sigma) {
  LaneSums s;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l)
      s.add(l, a[i + l], b[i + l], sigma);
  for (; i < n; ++i)
    s.add(0, a[i], b[i], sigma);
  return s.total();
}

#ifdef LG_DD_X86
[[gnu::target("avx2,fma")]] DD product_sum_avx2(const double *a, const double *b, std::int64_t n,
                                                double sigma) {
  const __m256d sg = _mm256_set1_pd(sigma);
  __m256d exact0 = _mm256_setzero_pd(), exact1 = exact0, rest0 = exact0, rest1 = exact0;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d x0 = _mm256_loadu_pd(a + i), y0 = _mm256_loadu_pd(b + i);
    const __m256d x1 = _mm256_loadu_pd(a + i + 4), y1 = _mm256_loadu_pd(b + i + 4);
    const __m256d q0 = _mm256_sub_pd(_mm256_add_pd(sg, _mm256_mul_pd(x0, y0)), sg);
    const __m256d q1 = _mm256_sub_pd(_mm256_add_pd(sg, _mm256_mul_pd(x1, y1)), sg);
    exact0 = _mm256_add_pd(exact0, q0);
    exact1 = _mm256_add_pd(exact1, q1);
    rest0 = _mm256_add_pd(rest0, _mm256_fmsub_pd(x0, y0, q0));
    rest1 = _mm256_add_pd(rest1, _mm256_fmsub_pd(x1, y1, q1));
  }
  LaneSums s;
  _mm256_storeu_pd(s.exact, exact0);
  _mm256_storeu_pd(s.exact + 4, exact1);
  _mm256_storeu_pd(s.rest, rest0);
  _mm256_storeu_pd(s.rest + 4, rest1);
  for (; i < n; ++i)
    s.add(0, a[i], b[i], sigma);
  return s.total();
}
#endif

using ProductSum = DD (*)(const double *, const double *, std::int64_t, double);

ProductSum pick_product_sum() {
#ifdef LG_DD_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return product_sum_avx2;
#endif
  return product_sum_scalar;
}
// Picked when the library loads: a static local would be initialised by the first threads that
// call it, under a guard that a fork could leave taken.
const ProductSum product_sum_kernel = pick_product_sum();

} // namespace

DD product_sum(const double *a, const double *b, std::int64_t n, double bound) {
  if (n <= 0 || !(bound > 0.0))
    return {};
  int e;
  std::frexp(2.0 * (double)n * bound, &e);
  const double sigma = std::ldexp(1.0, e); // a power of two >= 2 n bound
  return product_sum_kernel(a, b, n, sigma);
}

} // namespace lg::num
