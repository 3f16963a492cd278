#include "numeric/detrend.hpp"

#include "numeric/reduce.hpp"

#include <cmath>
#include <cstddef>

namespace lg::num {

bool detrend_linear(std::span<const double> in, std::span<double> out) {
  const std::size_t n = in.size();
  for (double v : in)
    if (!std::isfinite(v))
      return false;
  if (n <= 2) {
    // A line passes through one or two points: nothing is left.
    for (std::size_t i = 0; i < n; ++i)
      out[i] = 0.0;
    return true;
  }
  // The least-squares line written about the centre of the positions, m = (n - 1) / 2:
  // fit(i) = mean + slope * (i - m) with slope = sum((i - m) * (y - mean)) / sum((i - m)^2).
  // This is the solution scipy obtains from its least-squares solver, in the form that keeps
  // the most digits; pairwise sums keep the rounding of the sums to a few ulps.
  const double *y = in.data();
  const auto count = (std::ptrdiff_t)n;
  const double mean = pairwise_sum_of([y](std::ptrdiff_t i) { return y[i]; }, 0, count) / (double)n;
  const double m = 0.5 * (double)(n - 1);
  const double sxy = pairwise_sum_of(
      [y, mean, m](std::ptrdiff_t i) { return ((double)i - m) * (y[i] - mean); }, 0, count);
  const double dn = (double)n;
  const double sxx = dn * (dn * dn - 1.0) / 12.0;
  const double slope = sxy / sxx;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (in[i] - mean) - slope * ((double)i - m);
  return true;
}

void detrend_constant(std::span<const double> in, std::span<double> out) {
  const double mu = mean(in);
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = in[i] - mu;
}

} // namespace lg::num
