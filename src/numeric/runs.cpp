#include "numeric/runs.hpp"

#include <cmath>

namespace lg::num {

namespace {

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

} // namespace

RunSearch const_runs(std::span<const double> s, double length_threshold, double const_threshold) {
  RunSearch r;
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t prev_end = 0;
  std::int64_t i = 0;
  // A step i -> i+1 is equal when |s[i+1] - s[i]| <= const_threshold (false for NaN).
  while (i + 1 < n) {
    if (!(std::fabs(s[i + 1] - s[i]) <= const_threshold)) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    ++i;
    while (i + 1 < n && std::fabs(s[i + 1] - s[i]) <= const_threshold)
      ++i;
    keep_one(r, start, i + 1, length_threshold, prev_end);
  }
  close_gaps(r, n, prev_end);
  return r;
}

RunSearch equal_runs(std::span<const double> s, double c, double length_threshold,
                     double const_threshold) {
  RunSearch r;
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t prev_end = 0;
  std::int64_t i = 0;
  while (i < n) {
    if (!(std::fabs(s[i] - c) <= const_threshold)) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    ++i;
    while (i < n && std::fabs(s[i] - c) <= const_threshold)
      ++i;
    keep_one(r, start, i, length_threshold, prev_end);
  }
  close_gaps(r, n, prev_end);
  return r;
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
