#include "numeric/lfilter.hpp"

#include "numeric/reduce.hpp"

#include <algorithm>
#include <vector>

namespace lg::num {

namespace {

// y = b[0] * x + z[0]; z[i] = z[i + 1] + x * b[i + 1] - y * a[i + 1]; b, a of one length
// (zero-padded) and normalised by a[0]. Operation order as scipy's compiled loop.
void df2t(const double *b, const double *a, std::size_t len, const double *x, std::size_t n,
          double *z, double *y) {
  if (len == 1) {
    for (std::size_t k = 0; k < n; ++k)
      y[k] = x[k] * b[0];
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double xn = x[k];
    const double yn = z[0] + b[0] * xn;
    y[k] = yn;
    std::size_t i = 0;
    for (; i + 2 < len; ++i)
      z[i] = z[i + 1] + xn * b[i + 1] - yn * a[i + 1];
    z[i] = xn * b[i + 1] - yn * a[i + 1];
  }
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
  df2t(bn.data(), an.data(), len, x.data(), n, z.data(), y.data());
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
