#include "numeric/runs.hpp"

#include <cmath>

namespace lg::num {

namespace {

// |a - b| as a double, computed without overflow.
inline double abs_diff(double a, double b) { return std::fabs(a - b); }
inline double abs_diff(std::int64_t a, std::int64_t b) {
  const std::uint64_t ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
  return static_cast<double>(a >= b ? ua - ub : ub - ua);
}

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

// A step i -> i+1 is constant when |s[i+1] - s[i]| <= tol (never for NaN); k constant steps
// in a row from sample i make the run [i, i + k + 1).
template <class T>
RunSearch const_runs_impl(std::span<const T> s, double length_threshold, double tol) {
  RunSearch r;
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t prev_end = 0;
  std::int64_t i = 0;
  while (i + 1 < n) {
    if (!(abs_diff(s[i + 1], s[i]) <= tol)) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    ++i;
    while (i + 1 < n && abs_diff(s[i + 1], s[i]) <= tol)
      ++i;
    keep_one(r, start, i + 1, length_threshold, prev_end);
  }
  close_gaps(r, n, prev_end);
  return r;
}

// Sample i is marked when |s[i] - c| <= tol (never for NaN).
template <class T>
RunSearch equal_runs_impl(std::span<const T> s, T c, double length_threshold, double tol) {
  RunSearch r;
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t prev_end = 0;
  std::int64_t i = 0;
  while (i < n) {
    if (!(abs_diff(s[i], c) <= tol)) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    ++i;
    while (i < n && abs_diff(s[i], c) <= tol)
      ++i;
    keep_one(r, start, i, length_threshold, prev_end);
  }
  close_gaps(r, n, prev_end);
  return r;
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
