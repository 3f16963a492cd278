// Double-double arithmetic: a value carried as the unevaluated sum hi + lo of two doubles, about
// 106 bits of significand, for the few steps whose rounding in double precision would decide a
// result (the Gram matrix of an ill-conditioned least-squares problem and its Cholesky factor).
//
// The exact products come from fused multiply-adds, which every machine computes with one
// rounding (in hardware or in the C library), so the results do not depend on the machine.
#pragma once

#include <cmath>
#include <cstdint>

namespace lg::num {

struct DD {
  double hi = 0.0, lo = 0.0; // the value hi + lo, |lo| at most half an ulp of hi
};

// a + b = s.hi + s.lo exactly.
inline DD two_sum(double a, double b) {
  const double s = a + b, z = s - a;
  return {s, (a - (s - z)) + (b - z)};
}
// a + b = s.hi + s.lo exactly, for |a| >= |b| (or a = 0).
inline DD quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
// a * b = p.hi + p.lo exactly (barring underflow of the low part).
inline DD two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

inline DD dd_add(DD a, DD b) {
  DD s = two_sum(a.hi, b.hi);
  const DD t = two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = quick_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return quick_two_sum(s.hi, s.lo);
}
inline DD dd_neg(DD a) { return {-a.hi, -a.lo}; }
inline DD dd_sub(DD a, DD b) { return dd_add(a, dd_neg(b)); }
inline DD dd_mul(DD a, DD b) {
  DD p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return quick_two_sum(p.hi, p.lo);
}
inline DD dd_div(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  const DD r = dd_sub(a, dd_mul(b, {q1, 0.0}));
  const double q2 = r.hi / b.hi;
  const DD r2 = dd_sub(r, dd_mul(b, {q2, 0.0}));
  const double q3 = r2.hi / b.hi;
  return dd_add(quick_two_sum(q1, q2), {q3, 0.0});
}
// sqrt(a) for a > 0: the double root, then one Newton step carried in double-double.
inline DD dd_sqrt(DD a) {
  const double x = std::sqrt(a.hi);
  const DD r = dd_sub(a, two_prod(x, x));
  return quick_two_sum(x, r.hi / (2.0 * x));
}

// sum over i < n of a[i] * b[i] to about twice double precision: every product is cut at one
// fixed power of two into a part whose sum is exact and a small rest, formed with one rounding
// (a fused multiply-add) and summed in double. The result is off by about n^2 * 2^-106 of
// n * bound, where `bound` is at least every |a[i] * b[i]|. Requires n * bound below 2^1000 (no
// overflow); a bound of 0 gives 0. Where the processor has 256-bit vectors and fused
// multiply-add, eight products are taken at a time; the scalar code keeps the same eight running
// sums, so both give the same result.
DD product_sum(const double *a, const double *b, std::int64_t n, double bound);

} // namespace lg::num
