#include "numeric/lag_filter.hpp"

#include <algorithm>
#include <vector>

namespace lg::num {

void lfilter_from_rest(std::span<const double> b_in, std::span<const double> a_in,
                       std::span<const double> x, std::span<double> y) {
  const std::size_t m = std::max(b_in.size(), a_in.size());
  std::vector<double> b(m, 0.0), a(m, 0.0);
  std::copy(b_in.begin(), b_in.end(), b.begin());
  std::copy(a_in.begin(), a_in.end(), a.begin());
  const double a0 = a[0];
  for (std::size_t k = 0; k < m; ++k) {
    b[k] /= a0;
    a[k] /= a0;
  }
  std::vector<double> z(m - 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    const double yi = z[0] + b[0] * xi;
    for (std::size_t k = 0; k + 2 < m; ++k)
      z[k] = z[k + 1] + xi * b[k + 1] - yi * a[k + 1];
    z[m - 2] = xi * b[m - 1] - yi * a[m - 1];
    y[i] = yi;
  }
}

void two_sided_filter(std::span<const double> b, std::span<const double> a,
                      std::span<const double> y, std::span<double> out) {
  const std::size_t n = y.size();
  std::vector<double> in(n), f(n);
  const double y0 = y[0];
  for (std::size_t i = 0; i < n; ++i)
    in[i] = y[i] - y0;
  lfilter_from_rest(b, a, in, f);
  for (std::size_t i = 0; i < n; ++i)
    f[i] = f[i] + y0;
  // Backward pass over the reversed forward result, from its first (the forward pass's last)
  // value.
  const double r0 = f[n - 1];
  for (std::size_t k = 0; k < n; ++k)
    in[k] = f[n - 1 - k] - r0;
  lfilter_from_rest(b, a, in, f);
  for (std::size_t k = 0; k < n; ++k)
    out[n - 1 - k] = f[k] + r0;
}

} // namespace lg::num
