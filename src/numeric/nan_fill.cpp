/*
 * Scans a signal for NaN and its first valid sample before writing anything, so a signal without
 * NaN is only read; contiguous data gets a faster vector scan first.
 */
#include "numeric/nan_fill.hpp"

#include "numeric/simd.hpp"

#include <cmath>

namespace lg::num {

namespace {

// Whether x[0 .. n) holds a NaN: eight at a time, without a branch per sample.
bool holds_nan(const double *x, std::ptrdiff_t n) {
  v2i any = {0, 0};
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v2d a = load2(x + i), b = load2(x + i + 2), c = load2(x + i + 4), d = load2(x + i + 6);
    // Only NaN differs from itself, so a NaN sets its lane's bits, and the OR keeps them to the
    // end.
    any |= (a != a) | (b != b) | (c != c) | (d != d);
  }
  bool nan = (any[0] | any[1]) != 0;
  for (; i < n; ++i)
    nan = nan || std::isnan(x[i]);
  return nan;
}

} // namespace

bool nan_forward_fill(double *data, std::ptrdiff_t n, std::ptrdiff_t stride) {
  // holds_nan reads adjacent doubles, so other strides go straight to the scalar scan.
  if (stride == 1 && !holds_nan(data, n)) // the usual record: nothing to repair
    return false;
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
  // With NaN, 2, NaN, 5, first_valid is 1 and the result is 2, 2, 2, 5.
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
