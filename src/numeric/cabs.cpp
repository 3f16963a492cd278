#include "numeric/cabs.hpp"

#include "numeric/pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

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

void hypot_scalar(const std::complex<double> *z, std::size_t n, double *out) {
  for (std::size_t k = 0; k < n; ++k)
    out[k] = std::hypot(z[k].real(), z[k].imag());
}

#ifdef LG_CABS_X86
// The C library's hypot (glibc 2.35 and later, built without fused multiply-add) for both parts
// finite, the larger ax at most 2^511 and the smaller ay at least 2^-459 and above 2^-54 ax: the
// root of ax^2 + ay^2, then one correction of its rounding. Four at a time; a group with another
// number in it is left to the C library.
[[gnu::target("avx2")]] void hypot_avx2(const std::complex<double> *z, std::size_t n, double *out) {
  const __m256d sign = _mm256_set1_pd(-0.0), large = _mm256_set1_pd(0x1p511),
                tiny = _mm256_set1_pd(0x1p-459), eps = _mm256_set1_pd(0x1p-54),
                two = _mm256_set1_pd(2.0), four = _mm256_set1_pd(4.0);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const double *p = reinterpret_cast<const double *>(z + k);
    const __m256d a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4);
    // Lanes in the order 0, 2, 1, 3 until the final permutation.
    const __m256d x = _mm256_andnot_pd(sign, _mm256_unpacklo_pd(a, b));
    const __m256d y = _mm256_andnot_pd(sign, _mm256_unpackhi_pd(a, b));
    const __m256d swap = _mm256_cmp_pd(x, y, _CMP_LT_OQ);
    const __m256d ax = _mm256_blendv_pd(x, y, swap), ay = _mm256_blendv_pd(y, x, swap);
    const __m256d usual = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(ax, large, _CMP_LE_OQ), _mm256_cmp_pd(ay, tiny, _CMP_GE_OQ)),
        _mm256_cmp_pd(ay, _mm256_mul_pd(ax, eps), _CMP_GT_OQ));
    if (_mm256_movemask_pd(usual) != 0xF) {
      hypot_scalar(z + k, 4, out + k);
      continue;
    }
    __m256d h = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ax, ax), _mm256_mul_pd(ay, ay)));
    const __m256d near = _mm256_cmp_pd(h, _mm256_mul_pd(two, ay), _CMP_LE_OQ);
    // h <= 2 ay
    const __m256d d1 = _mm256_sub_pd(h, ay);
    const __m256d t1a = _mm256_mul_pd(ax, _mm256_sub_pd(_mm256_mul_pd(two, d1), ax));
    const __m256d t2a =
        _mm256_mul_pd(_mm256_sub_pd(d1, _mm256_mul_pd(two, _mm256_sub_pd(ax, ay))), d1);
    // otherwise
    const __m256d d2 = _mm256_sub_pd(h, ax);
    const __m256d t1b =
        _mm256_mul_pd(_mm256_mul_pd(two, d2), _mm256_sub_pd(ax, _mm256_mul_pd(two, ay)));
    const __m256d t2b = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(four, d2), ay), ay),
                                      _mm256_mul_pd(d2, d2));
    const __m256d t1 = _mm256_blendv_pd(t1b, t1a, near), t2 = _mm256_blendv_pd(t2b, t2a, near);
    h = _mm256_sub_pd(h, _mm256_div_pd(_mm256_add_pd(t1, t2), _mm256_mul_pd(two, h)));
    _mm256_storeu_pd(out + k, _mm256_permute4x64_pd(h, 0xD8)); // lanes 0, 2, 1, 3 -> 0, 1, 2, 3
  }
  hypot_scalar(z + k, n - k, out + k);
}

// Whether hypot_avx2 gives the C library's results on numbers of every usual magnitude and
// ratio of parts, near the branch of its correction and near the bounds of the usual case.
[[gnu::target("avx2")]] bool hypot_avx2_agrees() {
  constexpr std::size_t count = 4096;
  pooled_vector<std::complex<double>> z(count);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  auto unit = [&] { return (double)(next() >> 11) * 0x1p-53; }; // [0, 1)
  for (std::size_t k = 0; k < count; ++k) {
    // Every magnitude, and in one number of eight the smallest ones taken here, where the
    // corrections near the subnormal range lose digits.
    const int exponent = k % 8 == 7 ? (int)(next() % 64) - 512 : (int)(next() % 1000) - 500;
    const double big = std::ldexp(1.0 + unit(), exponent);
    double ratio;
    switch (next() % 4) {
    case 0: // any ratio of the parts
      ratio = std::ldexp(1.0 + unit(), -(int)(next() % 56));
      break;
    case 1: // near 1 / sqrt(3), where h is near 2 ay
      ratio = 0.5773502691896258 * (1.0 + (unit() - 0.5) * 0x1p-20);
      break;
    case 2: // near equal parts
      ratio = 1.0 - unit() * 0x1p-30;
      break;
    default: // near the smallest ratio taken here
      ratio = 0x1p-54 * (1.0 + unit() * 0x1p-10);
      break;
    }
    const double small = big * ratio;
    const bool flip = next() & 1, neg_re = next() & 1, neg_im = next() & 1;
    const double re = flip ? small : big, im = flip ? big : small;
    z[k] = {neg_re ? -re : re, neg_im ? -im : im};
  }
  pooled_vector<double> got(count);
  hypot_avx2(z.data(), count, got.data());
  for (std::size_t k = 0; k < count; ++k) {
    const double want = std::hypot(z[k].real(), z[k].imag());
    if (std::memcmp(&got[k], &want, sizeof want) != 0)
      return false;
  }
  return true;
}
#endif

using HypotEach = void (*)(const std::complex<double> *, std::size_t, double *);

HypotEach pick_hypot_each() {
#ifdef LG_CABS_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && hypot_avx2_agrees())
    return hypot_avx2;
#endif
  return hypot_scalar;
}
const HypotEach hypot_each_kernel = pick_hypot_each();

} // namespace

void hypot_each(const std::complex<double> *z, std::size_t n, double *out) {
  hypot_each_kernel(z, n, out);
}

void scale_and_abs(std::complex<double> *z, double scale, double *out, std::size_t n) {
  scale_and_abs_kernel(z, scale, out, n);
}

void scaled_abs(const std::complex<double> *z, double scale, double *out, std::size_t n) {
  scaled_abs_kernel(const_cast<std::complex<double> *>(z), scale, out, n); // z is only read
}

} // namespace lg::num
