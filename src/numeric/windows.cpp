/*
 * Places evenly spaced points and uses them to cut a record into overlapping windows. One counting
 * routine serves both the count alone and the full split, so buffers sized from the count fit the
 * bounds written later. The requested overlap only fixes how many windows there are; their starts
 * are then spread evenly.
 */
#include "numeric/windows.hpp"
#include "numeric/rounding.hpp"

#include <cmath>

namespace lg::num {

void linspace(double start, double stop, std::int64_t num, double *out) {
  if (num <= 0)
    return;
  if (num == 1) {
    out[0] = 0.0 * (stop - start) + start;
    return;
  }
  const LinspacePoint at(start, stop, num);
  for (std::int64_t i = 0; i < num - 1; ++i)
    out[i] = at(i);
  // Stored directly, since (num - 1) * step can miss stop by a rounding error.
  out[num - 1] = stop;
}

void linspace_floor(double start, double stop, std::int64_t num, std::int64_t *out) {
  if (num <= 0)
    return;
  if (num == 1) {
    out[0] = static_cast<std::int64_t>(std::floor(0.0 * (stop - start) + start));
    return;
  }
  const LinspacePoint at(start, stop, num);
  for (std::int64_t i = 0; i < num - 1; ++i)
    out[i] = static_cast<std::int64_t>(std::floor(at(i)));
  out[num - 1] = static_cast<std::int64_t>(std::floor(stop));
}

std::int64_t window_overlap(std::int64_t nperseg, double overlap_ratio) {
  // The comparison is false for NaN, which therefore gives 0.
  const double ratio = overlap_ratio > 0 ? std::fmin(overlap_ratio, 0.99) : 0.0;
  return static_cast<std::int64_t>(round_half_even(ratio * static_cast<double>(nperseg)));
}

namespace {

WindowStatus count_windows(std::int64_t n, std::int64_t nperseg, double overlap_ratio,
                           std::int64_t &num) {
  if (nperseg >= n) {
    num = 1;
    return WindowStatus::ok;
  }
  if (nperseg < 0)
    return WindowStatus::negative_step;
  // With n = 11, nperseg = 4 and ratio 0.5 the step is 2, so ceil(7 / 2) + 1 = 5 windows.
  const std::int64_t step = nperseg - window_overlap(nperseg, overlap_ratio);
  // Rounding can use up the whole step: nperseg = 10 at ratio 0.99 overlaps by 10.
  if (step == 0)
    return WindowStatus::zero_step;
  // True division, then ceil: the fewest windows whose starts reach n - nperseg.
  num = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(n - nperseg) / static_cast<double>(step))) +
        1;
  return WindowStatus::ok;
}

} // namespace

std::int64_t window_count(std::int64_t n, std::int64_t nperseg, double overlap_ratio) {
  std::int64_t num = -1;
  return count_windows(n, nperseg, overlap_ratio, num) == WindowStatus::ok ? num : -1;
}

void window_bounds(std::int64_t n, std::int64_t nperseg, std::int64_t num, std::int64_t *start,
                   std::int64_t *end) {
  if (nperseg >= n) {
    start[0] = 0;
    end[0] = n;
    return;
  }
  // For those 5 windows the positions 0, 1.75, 3.5, 5.25, 7 floor to 0, 1, 3, 5, 7, and the last
  // window ends exactly at n.
  linspace_floor(0.0, static_cast<double>(n - nperseg), num, start);
  for (std::int64_t i = 0; i < num; ++i)
    end[i] = start[i] + nperseg;
}

WindowStatus split_windows(std::int64_t n, std::int64_t nperseg, double overlap_ratio,
                           Windows &out) {
  // Cleared before counting, so a reused `out` keeps no old windows on failure.
  out.start.clear();
  out.end.clear();
  std::int64_t num = 0;
  WindowStatus st = count_windows(n, nperseg, overlap_ratio, num);
  if (st != WindowStatus::ok)
    return st;
  out.start.resize(static_cast<std::size_t>(num));
  out.end.resize(static_cast<std::size_t>(num));
  window_bounds(n, nperseg, num, out.start.data(), out.end.data());
  return st;
}

} // namespace lg::num
