#include "numeric/lfilter.hpp"

#include "numeric/reduce.hpp"
#include "numeric/simd.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lg::num {

namespace {

// The state length from which the sliding buffer pays.
constexpr std::size_t kPairedFrom = 8;

// w[j] = w[j] + x * b[j] - ya(j) for j in [j0, j1), in scipy's operation order, where ya(j) is
// y * a[j], or, past the denominator (Padded), the value y * 0.0 of its zero padding. w lies at
// `offset` in the state buffer; pairs start at even buffer positions, so that every entry is
// read and written by the same pair at each sample.
template <bool Padded>
inline void update_range(double *w, std::size_t offset, const double *b, const double *a,
                         std::size_t j0, std::size_t j1, double x, double y) {
  const double y0 = y * 0.0;
  auto ya = [&](std::size_t j) { return Padded ? y0 : y * a[j]; };
  const v2d xv = {x, x}, yv = {y, y}, y0v = {y0, y0};
  auto yav = [&](std::size_t j) { return Padded ? y0v : yv * load2(a + j); };
  std::size_t j = j0;
  if (j < j1 && (offset + j) % 2 == 1) {
    w[j] = w[j] + x * b[j] - ya(j);
    ++j;
  }
  for (; j + 4 <= j1; j += 4) {
    const v2d w0 = load2(w + j), w1 = load2(w + j + 2);
    store2(w + j, w0 + xv * load2(b + j) - yav(j));
    store2(w + j + 2, w1 + xv * load2(b + j + 2) - yav(j + 2));
  }
  for (; j + 2 <= j1; j += 2)
    store2(w + j, load2(w + j) + xv * load2(b + j) - yav(j));
  if (j < j1)
    w[j] = w[j] + x * b[j] - ya(j);
}

// w[j] = w[j] + x * b[j] - y * a[j] for j = 1 .. K; a holds na coefficients before its zero
// padding.
inline void update_state(double *w, std::size_t offset, const double *b, const double *a,
                         std::size_t na, std::size_t K, double x, double y) {
  const std::size_t mid = std::min(std::max<std::size_t>(na, 1), K + 1);
  update_range<false>(w, offset, b, a, 1, mid, x, y);
  update_range<true>(w, offset, b, a, mid, K + 1, x, y);
}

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
  constexpr std::size_t kRoom = 4096; // samples between two moves of the state to the front
  std::vector<double> buf(K + 2 + kRoom, -0.0);
  std::copy(z, z + K, buf.begin());
  std::size_t s = 0; // z_i at buf[s + i]; buf[s + K] holds -0.0
  for (std::size_t k = 0; k < n; ++k) {
    if (s + K + 1 >= buf.size()) {
      // Move the state to the front, keeping the parity of its position (the pairs).
      const std::size_t t = s % 2;
      std::copy(buf.begin() + (std::ptrdiff_t)s, buf.begin() + (std::ptrdiff_t)(s + K),
                buf.begin() + (std::ptrdiff_t)t);
      std::fill(buf.begin() + (std::ptrdiff_t)(t + K), buf.end(), -0.0);
      s = t;
    }
    double *w = buf.data() + s;
    const double xn = x[k];
    const double yn = w[0] + b[0] * xn;
    y[k] = yn;
    update_state(w, s, b, a, na, K, xn, yn);
    ++s;
  }
  std::copy(buf.begin() + (std::ptrdiff_t)s, buf.begin() + (std::ptrdiff_t)(s + K), z);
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
    std::vector<double> bn(b.size());
    for (std::size_t i = 0; i < b.size(); ++i)
      bn[i] = b[i] / a0;
    const std::size_t full = zf.empty() ? n : n + K;
    std::vector<double> out(full, 0.0);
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
  std::vector<double> bn(len, 0.0), an(len, 0.0), z(K, 0.0);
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
  const std::size_t M = b.size() - 1, N = a.size() - 1;
  const std::size_t K = std::max(M, N);
  // Histories padded with zeros to M inputs and N outputs.
  std::vector<double> xs(std::max(M, x.size()), 0.0), ys(std::max(N, y.size()), 0.0);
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
