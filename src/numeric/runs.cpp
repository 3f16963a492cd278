#include "numeric/runs.hpp"

#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lg::num {

namespace {

// |a - b| <= tol for doubles: false for NaN.
struct WithinDouble {
  double tol;
  bool operator()(double a, double b) const { return std::fabs(a - b) <= tol; }
};

// |a - b| <= tol for integers, on the exact difference (no wrap-around): the magnitude is
// compared with the largest integer not above tol.
struct WithinInt {
  bool never = false, always = false;
  std::uint64_t bound = 0;
  explicit WithinInt(double tol) {
    if (!(tol >= 0))
      never = true; // negative or NaN
    else if (tol >= 18446744073709551616.0)
      always = true;
    else
      bound = static_cast<std::uint64_t>(std::floor(tol));
  }
  bool operator()(std::int64_t a, std::int64_t b) const {
    const std::uint64_t ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    const std::uint64_t d1 = ua - ub, d2 = ub - ua;
    const std::uint64_t mag = a >= b ? d1 : d2;
    return !never && (always || mag <= bound);
  }
};

// Appends the run [start, end) when it is long enough, with the gap that separates it from
// the previous kept run (whose end is `prev_end`).
inline void keep_one(RunSearch &r, std::int64_t start, std::int64_t end, double length_threshold,
                     std::int64_t &prev_end) {
  const std::int64_t len = end - start;
  // Lengths are sample counts far below 2^53, so the comparison with a double is exact.
  if (static_cast<double>(len) >= length_threshold) {
    if (start - prev_end > 0)
      r.gaps.push_back({prev_end, start, start - prev_end});
    r.runs.push_back({start, end, len});
    r.total += len;
    prev_end = end;
  }
}

inline void close_gaps(RunSearch &r, std::int64_t n, std::int64_t prev_end) {
  if (n - prev_end > 0)
    r.gaps.push_back({prev_end, n, n - prev_end});
}

// Flags of positions [b, b + len), len <= 64, as the bits of a word (bit j for position b + j,
// the bits above len clear), one position at a time.
template <class Flag> struct FlagBits {
  Flag flag;
  std::uint64_t operator()(std::int64_t b, std::int64_t len) const {
    std::uint64_t bits = 0;
    for (std::int64_t j = 0; j < len; ++j)
      bits |= std::uint64_t(flag(b + j) ? 1 : 0) << j;
    return bits;
  }
};

#if defined(__SSE2__)
// |x[j] - y[j]| <= tol for j < len as bits, two at a time (the scalar comparison in each lane:
// the difference, its sign cleared, an ordered comparison that is false for NaN).
std::uint64_t within_bits(const double *x, const double *y, double tol, std::int64_t len) {
  const __m128d t = _mm_set1_pd(tol), sign = _mm_set1_pd(-0.0);
  std::uint64_t bits = 0;
  std::int64_t j = 0;
  for (; j + 2 <= len; j += 2) {
    const __m128d d = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(x + j), _mm_loadu_pd(y + j)));
    bits |= std::uint64_t(_mm_movemask_pd(_mm_cmple_pd(d, t))) << j;
  }
  for (; j < len; ++j)
    bits |= std::uint64_t(std::fabs(x[j] - y[j]) <= tol ? 1 : 0) << j;
  return bits;
}
std::uint64_t within_bits(const double *x, double c, double tol, std::int64_t len) {
  const __m128d cc = _mm_set1_pd(c), t = _mm_set1_pd(tol), sign = _mm_set1_pd(-0.0);
  std::uint64_t bits = 0;
  std::int64_t j = 0;
  for (; j + 2 <= len; j += 2) {
    const __m128d d = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(x + j), cc));
    bits |= std::uint64_t(_mm_movemask_pd(_mm_cmple_pd(d, t))) << j;
  }
  for (; j < len; ++j)
    bits |= std::uint64_t(std::fabs(x[j] - c) <= tol ? 1 : 0) << j;
  return bits;
}
#else
std::uint64_t within_bits(const double *x, const double *y, double tol, std::int64_t len) {
  std::uint64_t bits = 0;
  for (std::int64_t j = 0; j < len; ++j)
    bits |= std::uint64_t(std::fabs(x[j] - y[j]) <= tol ? 1 : 0) << j;
  return bits;
}
std::uint64_t within_bits(const double *x, double c, double tol, std::int64_t len) {
  std::uint64_t bits = 0;
  for (std::int64_t j = 0; j < len; ++j)
    bits |= std::uint64_t(std::fabs(x[j] - c) <= tol ? 1 : 0) << j;
  return bits;
}
#endif

// Scans m flag positions for maximal stretches of set flags, 64 positions at a time: `bits`
// gives their flags as the bits of a word, and only the positions where the flag changes are
// visited, so that long runs and flags that alternate at random cost little either way. A
// stretch of positions [a, b) becomes the run [a, b + end_shift).
template <class Bits>
RunSearch scan_runs(std::int64_t m, const Bits &bits, std::int64_t end_shift, std::int64_t n,
                    double length_threshold) {
  RunSearch r;
  std::int64_t prev_end = 0;
  std::uint64_t before = 0; // the flag of the position before the word (none: clear)
  bool inside = false;
  std::int64_t run_start = 0;
  for (std::int64_t b = 0; b < m; b += 64) {
    const std::int64_t len = m - b < 64 ? m - b : 64;
    const std::uint64_t w = bits(b, len);
    std::uint64_t change = w ^ ((w << 1) | before);
    if (len < 64)
      change &= (std::uint64_t(1) << len) - 1;
    before = w >> 63;
    for (; change != 0; change &= change - 1) {
      const std::int64_t at = b + std::countr_zero(change);
      if (!inside)
        run_start = at;
      else
        keep_one(r, run_start, at + end_shift, length_threshold, prev_end);
      inside = !inside;
    }
  }
  if (inside)
    keep_one(r, run_start, m + end_shift, length_threshold, prev_end);
  close_gaps(r, n, prev_end);
  return r;
}

template <class Flag> FlagBits<Flag> flag_bits(Flag f) { return FlagBits<Flag>{f}; }

// Step j (samples j -> j+1) is constant when |s[j+1] - s[j]| <= tol (never for NaN); k
// constant steps in a row from sample i make the run [i, i + k + 1).
RunSearch const_runs_impl(std::span<const double> s, double length_threshold, double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const double *p = s.data();
  return scan_runs(
      n > 1 ? n - 1 : 0,
      [p, tol](std::int64_t b, std::int64_t len) {
        return within_bits(p + b + 1, p + b, tol, len);
      },
      1, n, length_threshold);
}
RunSearch const_runs_impl(std::span<const std::int64_t> s, double length_threshold, double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const std::int64_t *p = s.data();
  const WithinInt near(tol);
  return scan_runs(n > 1 ? n - 1 : 0,
                   flag_bits([p, near](std::int64_t j) { return near(p[j + 1], p[j]); }), 1, n,
                   length_threshold);
}

// Sample i is marked when |s[i] - c| <= tol (never for NaN).
RunSearch equal_runs_impl(std::span<const double> s, double c, double length_threshold,
                          double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const double *p = s.data();
  return scan_runs(
      n, [p, c, tol](std::int64_t b, std::int64_t len) { return within_bits(p + b, c, tol, len); },
      0, n, length_threshold);
}
RunSearch equal_runs_impl(std::span<const std::int64_t> s, std::int64_t c, double length_threshold,
                          double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const std::int64_t *p = s.data();
  const WithinInt near(tol);
  return scan_runs(n, flag_bits([p, c, near](std::int64_t i) { return near(p[i], c); }), 0, n,
                   length_threshold);
}

} // namespace

RunSearch const_runs(std::span<const double> s, double length_threshold, double const_threshold) {
  return const_runs_impl(s, length_threshold, const_threshold);
}

RunSearch const_runs(std::span<const std::int64_t> s, double length_threshold,
                     double const_threshold) {
  return const_runs_impl(s, length_threshold, const_threshold);
}

RunSearch equal_runs(std::span<const double> s, double c, double length_threshold,
                     double const_threshold) {
  return equal_runs_impl(s, c, length_threshold, const_threshold);
}

RunSearch equal_runs(std::span<const std::int64_t> s, std::int64_t c, double length_threshold,
                     double const_threshold) {
  return equal_runs_impl(s, c, length_threshold, const_threshold);
}

RunSearch equal_runs_as_double(std::span<const std::int64_t> s, double c, double length_threshold,
                               double const_threshold) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const std::int64_t *p = s.data();
  const WithinDouble near{const_threshold};
  return scan_runs(
      n, flag_bits([p, c, near](std::int64_t i) { return near(static_cast<double>(p[i]), c); }), 0,
      n, length_threshold);
}

RunSearch keep_runs(std::span<const std::int64_t> start, std::span<const std::int64_t> end,
                    std::int64_t n, double length_threshold) {
  RunSearch r;
  const std::size_t k = start.size() < end.size() ? start.size() : end.size();
  std::int64_t prev_end = 0;
  for (std::size_t j = 0; j < k; ++j)
    keep_one(r, start[j], end[j], length_threshold, prev_end);
  close_gaps(r, n, prev_end);
  return r;
}

} // namespace lg::num
