#include "numeric/nan_fill.hpp"

#include <cmath>

namespace lg::num {

bool nan_forward_fill(double *data, std::ptrdiff_t n, std::ptrdiff_t stride) {
  std::ptrdiff_t first_valid = -1;
  bool any_nan = false;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (std::isnan(data[i * stride])) {
      any_nan = true;
    } else if (first_valid < 0) {
      first_valid = i;
    }
  }
  if (!any_nan)
    return false;
  if (first_valid < 0) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
      data[i * stride] = 0.0;
    return true;
  }
  double last = data[first_valid * stride];
  for (std::ptrdiff_t i = 0; i < first_valid; ++i)
    data[i * stride] = last;
  for (std::ptrdiff_t i = first_valid + 1; i < n; ++i) {
    double &v = data[i * stride];
    if (std::isnan(v))
      v = last;
    else
      last = v;
  }
  return true;
}

} // namespace lg::num
