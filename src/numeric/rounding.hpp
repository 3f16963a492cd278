// numpy's rounding and float-to-integer conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lg::num {

// Round half to even (numpy's round / rint, Python's round of a float to an integer).
inline double round_half_even(double x) { return std::nearbyint(x); }

// numpy's power of ten for round(x, decimals): exact table up to 1e8, then repeated * 10.
inline double power_of_ten(int n) {
  static constexpr double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (n < 9)
    return p10[n];
  double r = 1e9;
  while (n-- > 9)
    r *= 10.;
  return r;
}

// np.round(x, decimals) of a float64: x * 10^d rounded half to even, divided by 10^d; for
// negative decimals x / 10^-d rounded, multiplied back.
inline double round_decimals(double x, int decimals) {
  if (decimals >= 0) {
    const double f = power_of_ten(decimals);
    return std::nearbyint(x * f) / f;
  }
  const double f = power_of_ten(-decimals);
  return std::nearbyint(x / f) * f;
}

// numpy's astype from float64 to a signed integer type: truncation toward zero; NaN and values
// outside the type's range give the type's minimum, as numpy's conversion does on x86-64 (plain
// C++ conversion would be undefined there).
template <class I> I trunc_to(double x) {
  constexpr double lo = (double)std::numeric_limits<I>::min(); // -2^(bits-1), exact
  const double t = std::trunc(x);
  if (!(t >= lo && t < -lo))
    return std::numeric_limits<I>::min();
  return static_cast<I>(t);
}
inline std::int32_t trunc_to_int32(double x) { return trunc_to<std::int32_t>(x); }
inline std::int64_t trunc_to_int64(double x) { return trunc_to<std::int64_t>(x); }

} // namespace lg::num
