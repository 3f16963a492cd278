#include "numeric/lag_filter.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/pool.hpp"

#include <algorithm>
#include <vector>

namespace lg::num {

void two_sided_filter(std::span<const double> b, std::span<const double> a,
                      std::span<const double> y, std::span<double> out) {
  const std::size_t n = y.size();
  pooled_vector<double> in(n), f(n);
  const double y0 = y[0];
  for (std::size_t i = 0; i < n; ++i)
    in[i] = y[i] - y0;
  lfilter(b, a, in, {}, f, {});
  for (std::size_t i = 0; i < n; ++i)
    f[i] = f[i] + y0;
  // Backward pass over the reversed forward result, from its first (the forward pass's last)
  // value.
  const double r0 = f[n - 1];
  for (std::size_t k = 0; k < n; ++k)
    in[k] = f[n - 1 - k] - r0;
  lfilter(b, a, in, {}, f, {});
  for (std::size_t k = 0; k < n; ++k)
    out[n - 1 - k] = f[k] + r0;
}

} // namespace lg::num
