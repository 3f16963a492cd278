#include "numeric/detrend.hpp"

#include <cmath>
#include <cstddef>

namespace lg::num {

namespace {

// Sum with a running compensation term (Neumaier): the linear fit's sums stay accurate to a
// few ulps however long the series and however large its offset.
struct CompensatedSum {
  double s = 0.0, c = 0.0;
  void add(double x) {
    double t = s + x;
    if (std::fabs(s) >= std::fabs(x))
      c += (s - t) + x;
    else
      c += (x - t) + s;
    s = t;
  }
  double value() const { return s + c; }
};

} // namespace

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
  // the most digits.
  CompensatedSum sy;
  for (double v : in)
    sy.add(v);
  const double mean = sy.value() / (double)n;
  const double m = 0.5 * (double)(n - 1);
  CompensatedSum sxy;
  for (std::size_t i = 0; i < n; ++i)
    sxy.add(((double)i - m) * (in[i] - mean));
  const double dn = (double)n;
  const double sxx = dn * (dn * dn - 1.0) / 12.0;
  const double slope = sxy.value() / sxx;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (in[i] - mean) - slope * ((double)i - m);
  return true;
}

} // namespace lg::num
