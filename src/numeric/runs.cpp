#include "numeric/runs.hpp"

#include <cmath>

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

inline WithinDouble within(double tol, const double *) { return WithinDouble{tol}; }
inline WithinInt within(double tol, const std::int64_t *) { return WithinInt(tol); }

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

// Scans m flag positions for maximal stretches of set flags, block by block and without a
// branch per sample (flags of real records can alternate at random): a stretch of positions
// [a, b) becomes the run [a, b + end_shift).
template <class Flag>
RunSearch scan_runs(std::int64_t m, Flag flag, std::int64_t end_shift, std::int64_t n,
                    double length_threshold) {
  RunSearch r;
  std::int64_t prev_end = 0;
  constexpr std::int64_t block = 4096;
  unsigned char f[block];
  std::int64_t edges[block];
  unsigned char prev = 0;
  bool inside = false;
  std::int64_t run_start = 0;
  for (std::int64_t b = 0; b < m; b += block) {
    const std::int64_t len = m - b < block ? m - b : block;
    for (std::int64_t j = 0; j < len; ++j)
      f[j] = flag(b + j) ? 1 : 0;
    // Positions where the flag changes, compacted without branches.
    std::int64_t count = 0;
    for (std::int64_t j = 0; j < len; ++j) {
      edges[count] = b + j;
      count += f[j] ^ prev;
      prev = f[j];
    }
    for (std::int64_t k = 0; k < count; ++k) {
      if (!inside) {
        run_start = edges[k];
      } else {
        keep_one(r, run_start, edges[k] + end_shift, length_threshold, prev_end);
      }
      inside = !inside;
    }
  }
  if (inside)
    keep_one(r, run_start, m + end_shift, length_threshold, prev_end);
  close_gaps(r, n, prev_end);
  return r;
}

// Step j (samples j -> j+1) is constant when |s[j+1] - s[j]| <= tol (never for NaN); k
// constant steps in a row from sample i make the run [i, i + k + 1).
template <class T>
RunSearch const_runs_impl(std::span<const T> s, double length_threshold, double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const T *p = s.data();
  const auto near = within(tol, p);
  return scan_runs(
      n > 1 ? n - 1 : 0, [p, near](std::int64_t j) { return near(p[j + 1], p[j]); }, 1, n,
      length_threshold);
}

// Sample i is marked when |s[i] - c| <= tol (never for NaN).
template <class T>
RunSearch equal_runs_impl(std::span<const T> s, T c, double length_threshold, double tol) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const T *p = s.data();
  const auto near = within(tol, p);
  return scan_runs(
      n, [p, c, near](std::int64_t i) { return near(p[i], c); }, 0, n, length_threshold);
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
      n, [p, c, near](std::int64_t i) { return near(static_cast<double>(p[i]), c); }, 0, n,
      length_threshold);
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
