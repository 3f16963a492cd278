#include "numeric/detrend.hpp"

#include "numeric/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lg::num {

namespace {

bool all_finite(const double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(y[i]))
      return false;
  return true;
}

// How a fit of the line went.
enum class Fit { done, not_finite, overflow };

// The least-squares line of y[0 .. n) (n >= 3) removed into out. Nothing is written unless the
// fit is done: not_finite for a sample that is not finite, overflow for finite samples whose
// sums leave the range of the doubles.
Fit remove_line(const double *y, std::size_t n, double *o, Extent *result_extent) {
  // The least-squares line written about the centre of the positions, m = (n - 1) / 2:
  // fit(i) = mean + slope * (i - m) with slope = sum((i - m) * (y - mean)) / sum((i - m)^2).
  // This is the solution scipy obtains from its least-squares solver, in the form that keeps
  // the most digits; pairwise sums keep the rounding of the sums to a few ulps.
  const auto count = (std::ptrdiff_t)n;
  const double total = pairwise_sum(y, count);
  // A sum holding an infinity or NaN is not finite, so a finite sum clears every sample; an
  // overflowing sum of finite samples is told apart by a look at each.
  if (!std::isfinite(total))
    return all_finite(y, n) ? Fit::overflow : Fit::not_finite;
  const double mean = total / (double)n;
  const double m = 0.5 * (double)(n - 1);
  const v2d mean2 = splat2(mean), m2 = splat2(m), next = {0.0, 1.0};
  // Each pair's positions from one conversion: (double)i + {0, 1} is exact.
  const double sxy =
      pairwise_sum_of2([y, mean, m](std::ptrdiff_t i) { return ((double)i - m) * (y[i] - mean); },
                       [y, mean2, m2, next](std::ptrdiff_t i) {
                         const v2d pos = splat2((double)i) + next;
                         return (pos - m2) * (load2(y + i) - mean2);
                       },
                       0, count);
  // A term (i - m) * (y - mean) that overflows makes the sum infinite or NaN (0 * inf at the
  // centre): a finite sum clears every difference y - mean.
  if (!std::isfinite(sxy))
    return Fit::overflow;
  const double dn = (double)n;
  const double sxx = dn * (dn * dn - 1.0) / 12.0;
  const double slope = sxy / sxx;

  // out[i] = (y[i] - mean) - slope * (i - m), two at a time; the positions count up exactly.
  const v2d slope2 = splat2(slope), two = splat2(2.0);
  v2d pos = {0.0, 1.0};
  v2d lo = splat2((y[0] - mean) - slope * (0.0 - m)), hi = lo;
  v2i nan = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2, pos += two) {
    const v2d r = (load2(y + i) - mean2) - slope2 * (pos - m2);
    store2(o + i, r);
    nan |= r != r;
    lo = r < lo ? r : lo;
    hi = r > hi ? r : hi;
  }
  Extent e{lo[1] < lo[0] ? lo[1] : lo[0], hi[1] > hi[0] ? hi[1] : hi[0], (nan[0] | nan[1]) != 0};
  for (; i < n; ++i) {
    const double r = (y[i] - mean) - slope * ((double)i - m);
    o[i] = r;
    e.nan = e.nan || r != r;
    e.lo = r < e.lo ? r : e.lo;
    e.hi = r > e.hi ? r : e.hi;
  }
  if (result_extent)
    *result_extent = e;
  return Fit::done;
}

// After an overflow the samples are scaled so that max|y| n^2 < 2^kScaledExponent: the sums and
// the residue then stay well inside the doubles (the sum of the samples is at most n max|y|, the
// sum of (i - m) (y - mean) at most n^2 max|y| / 2, a residue at most 5 max|y|).
constexpr int kScaledExponent = 1016;

} // namespace

bool detrend_linear(std::span<const double> in, std::span<double> out, Extent *result_extent) {
  const std::size_t n = in.size();
  const double *y = in.data();
  if (n <= 2) {
    if (!all_finite(y, n))
      return false;
    // A line passes through one or two points: nothing is left.
    for (std::size_t i = 0; i < n; ++i)
      out[i] = 0.0;
    if (result_extent)
      *result_extent = {0.0, 0.0, false};
    return true;
  }
  const Fit fit = remove_line(y, n, out.data(), result_extent);
  if (fit != Fit::overflow)
    return fit == Fit::done;
  // Samples so large that a sum overflows (scipy's solver scales them and stays finite): the fit
  // is run on the samples scaled down by a power of two and its residue scaled back up. Scaling
  // by a power of two is exact (only samples far below the rounding of the large ones lose
  // digits), so the residue is the one the same arithmetic would give without a bound on the
  // exponent; it is infinite only where the residue itself exceeds the largest double.
  const Extent samples = extent(y, (std::ptrdiff_t)n);
  const double largest = std::max(-samples.lo, samples.hi);
  const double dn = (double)n;
  const int position_bits = std::ilogb(dn * dn) + 1; // n^2 < 2^position_bits
  const int shift = std::max(std::ilogb(largest) + 1 + position_bits - kScaledExponent, 1);
  const double down = std::ldexp(1.0, -shift), up = std::ldexp(1.0, shift);
  double *o = out.data();
  for (std::size_t i = 0; i < n; ++i)
    o[i] = y[i] * down;
  Extent e;
  remove_line(o, n, o, &e);
  for (std::size_t i = 0; i < n; ++i)
    o[i] *= up;
  if (result_extent)
    *result_extent = {e.lo * up, e.hi * up, e.nan};
  return true;
}

void detrend_constant(std::span<const double> in, std::span<double> out) {
  const double mu = mean(in);
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = in[i] - mu;
}

} // namespace lg::num
