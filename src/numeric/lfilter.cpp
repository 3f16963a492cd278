#include "numeric/lfilter.hpp"

#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/simd.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lg::num {

namespace {

// The state length from which the sliding buffer pays.
constexpr std::size_t kPairedFrom = 8;

// The state updates below take W doubles at a time: two (the baseline SSE2 of x86-64), or four
// where the processor has 256-bit vectors. Every lane computes exactly what the scalar code
// computes, so the width does not change a result.
#define LG_WIDE_INLINE [[gnu::always_inline]] inline

template <class V> LG_WIDE_INLINE void load_w(V &v, const double *p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V> LG_WIDE_INLINE void store_w(double *p, const V &v) {
  std::memcpy(p, &v, sizeof v);
}
// Every lane x (its sign of zero kept: 0.0 + x would turn -0.0 into 0.0).
template <class V> LG_WIDE_INLINE void splat_w(V &v, double x) {
  for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i)
    v[i] = x;
}

// w[j..j+W) = w + x * b - ya for one group, ya as in update_range.
template <bool Padded, class V>
LG_WIDE_INLINE void update_group(double *w, const double *b, const double *a, std::size_t j,
                                 const V &xv, const V &yv, const V &y0v) {
  V wj, bj, ya = y0v;
  load_w(wj, w + j);
  load_w(bj, b + j);
  if (!Padded) {
    load_w(ya, a + j);
    ya = yv * ya;
  }
  store_w(w + j, wj + xv * bj - ya);
}

// w[j] = w[j] + x * b[j] - ya(j) for j in [j0, j1), in scipy's operation order, where ya(j) is
// y * a[j], or, past the denominator (Padded), the value y * 0.0 of its zero padding. w lies at
// `offset` in the state buffer; groups of W start at buffer positions that are multiples of W,
// so that every entry is read and written by the same group at each sample.
template <bool Padded, class V>
LG_WIDE_INLINE void update_range(double *w, std::size_t offset, const double *b, const double *a,
                                 std::size_t j0, std::size_t j1, double x, double y) {
  constexpr std::size_t W = sizeof(V) / sizeof(double);
  const double y0 = y * 0.0;
  V xv, yv, y0v;
  splat_w(xv, x);
  splat_w(yv, y);
  splat_w(y0v, y0);
  std::size_t j = j0;
  for (; j < j1 && (offset + j) % W != 0; ++j)
    w[j] = w[j] + x * b[j] - (Padded ? y0 : y * a[j]);
  for (; j + 2 * W <= j1; j += 2 * W) {
    update_group<Padded>(w, b, a, j, xv, yv, y0v);
    update_group<Padded>(w, b, a, j + W, xv, yv, y0v);
  }
  for (; j + W <= j1; j += W)
    update_group<Padded>(w, b, a, j, xv, yv, y0v);
  for (; j < j1; ++j)
    w[j] = w[j] + x * b[j] - (Padded ? y0 : y * a[j]);
}

// w[j] = w[j] + x * b[j] - y * a[j] for j = 1 .. K; a holds na coefficients before its zero
// padding.
template <class V>
LG_WIDE_INLINE void update_state(double *w, std::size_t offset, const double *b, const double *a,
                                 std::size_t na, std::size_t K, double x, double y) {
  const std::size_t mid = std::min(std::max<std::size_t>(na, 1), K + 1);
  update_range<false, V>(w, offset, b, a, 1, mid, x, y);
  update_range<true, V>(w, offset, b, a, mid, K + 1, x, y);
}

// The sliding-buffer loop of df2t (below) with updates W doubles wide.
template <class V>
LG_WIDE_INLINE void df2t_sliding(const double *b, const double *a, std::size_t na, std::size_t K,
                                 const double *x, std::size_t n, double *z, double *y) {
  constexpr std::size_t W = sizeof(V) / sizeof(double);
  constexpr std::size_t kRoom = 4096; // samples between two moves of the state to the front
  pooled_vector<double> buf(K + 2 + kRoom, -0.0);
  std::copy(z, z + K, buf.begin());
  std::size_t s = 0; // z_i at buf[s + i]; buf[s + K] holds -0.0
  for (std::size_t k = 0; k < n; ++k) {
    if (s + K + 1 >= buf.size()) {
      // Move the state to the front, keeping its position modulo W (the groups).
      const std::size_t t = s % W;
      std::copy(buf.begin() + (std::ptrdiff_t)s, buf.begin() + (std::ptrdiff_t)(s + K),
                buf.begin() + (std::ptrdiff_t)t);
      std::fill(buf.begin() + (std::ptrdiff_t)(t + K), buf.end(), -0.0);
      s = t;
    }
    double *w = buf.data() + s;
    const double xn = x[k];
    const double yn = w[0] + b[0] * xn;
    y[k] = yn;
    update_state<V>(w, s, b, a, na, K, xn, yn);
    ++s;
  }
  std::copy(buf.begin() + (std::ptrdiff_t)s, buf.begin() + (std::ptrdiff_t)(s + K), z);
}

using Sliding = void (*)(const double *, const double *, std::size_t, std::size_t, const double *,
                         std::size_t, double *, double *);

void df2t_sliding2(const double *b, const double *a, std::size_t na, std::size_t K, const double *x,
                   std::size_t n, double *z, double *y) {
  df2t_sliding<v2d>(b, a, na, K, x, n, z, y);
}

#if defined(__x86_64__) && defined(__GNUC__)
typedef double v4d __attribute__((vector_size(32)));

[[gnu::target("avx")]] void df2t_sliding4(const double *b, const double *a, std::size_t na,
                                          std::size_t K, const double *x, std::size_t n, double *z,
                                          double *y) {
  df2t_sliding<v4d>(b, a, na, K, x, n, z, y);
}
#endif

Sliding pick_sliding() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx"))
    return df2t_sliding4;
#endif
  return df2t_sliding2;
}
// Picked when the library loads: a static local would be initialised by the first threads that
// filter, under a guard that a fork could leave taken.
const Sliding sliding = pick_sliding();

// Transposed direct form II: y = b[0] * x + z[0]; z[i] = z[i + 1] + x * b[i + 1] - y * a[i + 1]
// (z[K - 1] without the first term); b, a of one length K + 1, zero-padded (a's first na
// entries are its coefficients), normalised by a[0]. Operation order as scipy's compiled loop.
//
// The state is not shifted each sample: z_i before sample k lives at buf[k + i] of a sliding
// buffer, so z_i's update writes z_(i+1)'s place in that buffer and every entry keeps its
// address while it is the state. The newest entry z_(K-1) starts as -0.0, which adds nothing
// (-0.0 + v is v for every v), so it too takes the common update. Short states take the plain
// shifting loop, which is as fast there.
void df2t(const double *b, const double *a, std::size_t na, std::size_t len, const double *x,
          std::size_t n, double *z, double *y) {
  if (len == 1) {
    for (std::size_t k = 0; k < n; ++k)
      y[k] = x[k] * b[0];
    return;
  }
  const std::size_t K = len - 1;
  if (K < kPairedFrom) {
    for (std::size_t k = 0; k < n; ++k) {
      const double xn = x[k];
      const double yn = z[0] + b[0] * xn;
      y[k] = yn;
      std::size_t i = 0;
      for (; i + 1 < K; ++i)
        z[i] = z[i + 1] + xn * b[i + 1] - yn * a[i + 1];
      z[i] = xn * b[i + 1] - yn * a[i + 1];
    }
    return;
  }
  sliding(b, a, na, K, x, n, z, y);
}

} // namespace

void lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
             std::span<const double> zi, std::span<double> y, std::span<double> zf) {
  const std::size_t n = x.size();
  // Output k reads only coefficients 0 .. k and initial state entries 0 .. k (entry j reaches
  // the outputs from output j on), so without a final state to hand back a filter longer than
  // the signal is cut to n + 1 coefficients: the same outputs, bit for bit, without work or
  // memory in the length of the filter.
  if (zf.empty()) {
    const std::size_t keep = n + 1;
    if (b.size() > keep)
      b = b.first(keep);
    if (a.size() > keep)
      a = a.first(keep);
  }
  const std::size_t K = lfilter_order(b.size(), a.size());
  if (zi.size() > K)
    zi = zi.first(K);
  const double a0 = a[0];
  if (a.size() == 1) {
    // Full convolution of b / a0 with x; the first K outputs receive the state. Without a final
    // state only the first n are needed.
    pooled_vector<double> bn(b.size());
    for (std::size_t i = 0; i < b.size(); ++i)
      bn[i] = b[i] / a0;
    const std::size_t full = zf.empty() ? n : n + K;
    pooled_vector<double> out(full, 0.0);
    for (std::size_t k = 0; k < full; ++k) {
      const std::size_t j0 = k >= n ? k - n + 1 : 0;
      const std::size_t j1 = std::min(k, K);
      double s = 0.0;
      for (std::size_t j = j0; j <= j1; ++j)
        s += bn[j] * x[k - j];
      out[k] = s;
    }
    for (std::size_t i = 0; i < zi.size() && i < full; ++i)
      out[i] += zi[i];
    std::copy(out.begin(), out.begin() + n, y.begin());
    if (!zf.empty())
      std::copy(out.begin() + n, out.end(), zf.begin());
    return;
  }
  const std::size_t len = K + 1;
  pooled_vector<double> bn(len, 0.0), an(len, 0.0), z(K, 0.0);
  for (std::size_t i = 0; i < b.size(); ++i)
    bn[i] = b[i] / a0;
  for (std::size_t i = 0; i < a.size(); ++i)
    an[i] = a[i] / a0;
  if (!zi.empty())
    std::copy(zi.begin(), zi.end(), z.begin());
  df2t(bn.data(), an.data(), a.size(), len, x.data(), n, z.data(), y.data());
  if (!zf.empty()) {
    if (n == 0) // scipy hands back a zero state when no sample passed
      std::fill(zf.begin(), zf.end(), 0.0);
    else
      std::copy(z.begin(), z.end(), zf.begin());
  }
}

void lfiltic(std::span<const double> b, std::span<const double> a, std::span<const double> y,
             std::span<const double> x, std::span<double> zi) {
  // An empty b leaves no input term (M = 0; scipy's len(b) - 1 = -1 runs no loop), so the state
  // holds the output terms alone; its lfilter then refuses the empty b.
  const std::size_t M = b.empty() ? 0 : b.size() - 1, N = a.size() - 1;
  const std::size_t K = std::max(M, N);
  // Histories padded with zeros to M inputs and N outputs.
  pooled_vector<double> xs(std::max(M, x.size()), 0.0), ys(std::max(N, y.size()), 0.0);
  std::copy(x.begin(), x.end(), xs.begin());
  std::copy(y.begin(), y.end(), ys.begin());
  for (std::size_t m = 0; m < K; ++m)
    zi[m] = 0.0;
  for (std::size_t m = 0; m < M; ++m) {
    const double *bp = b.data() + m + 1;
    const double *xp = xs.data();
    zi[m] = 0.0 + pairwise_sum_of([bp, xp](std::ptrdiff_t i) { return bp[i] * xp[i]; }, 0,
                                  std::ptrdiff_t(M - m));
  }
  for (std::size_t m = 0; m < N; ++m) {
    const double *ap = a.data() + m + 1;
    const double *yp = ys.data();
    zi[m] -= 0.0 + pairwise_sum_of([ap, yp](std::ptrdiff_t i) { return ap[i] * yp[i]; }, 0,
                                   std::ptrdiff_t(N - m));
  }
  if (a[0] != 1.0)
    for (std::size_t m = 0; m < K; ++m)
      zi[m] /= a[0];
}

} // namespace lg::num
