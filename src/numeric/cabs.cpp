#include "numeric/cabs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LG_CABS_X86 1
#endif

namespace lg::num {

double complex_abs(double re, double im) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  re = std::fabs(re);
  im = std::fabs(im);
  if (re == inf || im == inf)
    return inf;
  if (std::isnan(re) || std::isnan(im))
    return std::numeric_limits<double>::quiet_NaN();
  const double larger = std::max(re, im), smaller = std::min(re, im);
  if (larger == 0.0)
    return 0.0;
  const double ratio = smaller / larger;
  return std::sqrt(std::fma(ratio, ratio, 1.0)) * larger;
}

namespace {

// Keep: whether the scaled numbers are stored back into z.
template <bool Keep>
void scale_and_abs_scalar(std::complex<double> *z, double scale, double *out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double re = z[k].real() * scale, im = z[k].imag() * scale;
    if constexpr (Keep)
      z[k] = {re, im};
    out[k] = complex_abs(re, im);
  }
}

#ifdef LG_CABS_X86
// complex_abs four at a time: the formula in every lane, then the lanes of the special cases
// replaced in complex_abs's order of precedence (infinite over NaN over zero).
template <bool Keep>
[[gnu::target("avx2,fma")]] void scale_and_abs_avx2(std::complex<double> *z, double scale,
                                                    double *out, std::size_t n) {
  const __m256d sc = _mm256_set1_pd(scale), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd(),
                sign = _mm256_set1_pd(-0.0),
                inf = _mm256_set1_pd(std::numeric_limits<double>::infinity()),
                nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    double *p = reinterpret_cast<double *>(z + k);
    const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(p), sc);     // re0 im0 re1 im1
    const __m256d b = _mm256_mul_pd(_mm256_loadu_pd(p + 4), sc); // re2 im2 re3 im3
    if constexpr (Keep) {
      _mm256_storeu_pd(p, a);
      _mm256_storeu_pd(p + 4, b);
    }
    // Lanes in the order 0, 2, 1, 3 until the final permutation.
    const __m256d re = _mm256_andnot_pd(sign, _mm256_unpacklo_pd(a, b));
    const __m256d im = _mm256_andnot_pd(sign, _mm256_unpackhi_pd(a, b));
    const __m256d larger = _mm256_max_pd(re, im), smaller = _mm256_min_pd(re, im);
    const __m256d ratio = _mm256_div_pd(smaller, larger);
    __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_fmadd_pd(ratio, ratio, one)), larger);
    r = _mm256_blendv_pd(r, zero, _mm256_cmp_pd(larger, zero, _CMP_EQ_OQ));
    r = _mm256_blendv_pd(r, nan, _mm256_cmp_pd(re, im, _CMP_UNORD_Q));
    const __m256d infinite =
        _mm256_or_pd(_mm256_cmp_pd(re, inf, _CMP_EQ_OQ), _mm256_cmp_pd(im, inf, _CMP_EQ_OQ));
    r = _mm256_blendv_pd(r, inf, infinite);
    _mm256_storeu_pd(out + k, _mm256_permute4x64_pd(r, 0xD8)); // lanes 0, 2, 1, 3 -> 0, 1, 2, 3
  }
  scale_and_abs_scalar<Keep>(z + k, scale, out + k, n - k);
}
#endif

using ScaleAndAbs = void (*)(std::complex<double> *, double, double *, std::size_t);

template <bool Keep> ScaleAndAbs pick_scale_and_abs() {
#ifdef LG_CABS_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return scale_and_abs_avx2<Keep>;
#endif
  return scale_and_abs_scalar<Keep>;
}
// Picked when the library loads: static locals would be initialised by the first threads that
// call them, under a guard that a fork could leave taken.
const ScaleAndAbs scale_and_abs_kernel = pick_scale_and_abs<true>();
const ScaleAndAbs scaled_abs_kernel = pick_scale_and_abs<false>();

} // namespace

void scale_and_abs(std::complex<double> *z, double scale, double *out, std::size_t n) {
  scale_and_abs_kernel(z, scale, out, n);
}

void scaled_abs(const std::complex<double> *z, double scale, double *out, std::size_t n) {
  scaled_abs_kernel(const_cast<std::complex<double> *>(z), scale, out, n); // z is only read
}

} // namespace lg::num
