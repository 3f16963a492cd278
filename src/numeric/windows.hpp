// Split of a record into evenly spread, overlapping analysis windows, with numpy's linspace
// that places them.
#pragma once

#include "numeric/pool.hpp"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lg::num {

// numpy.linspace(start, stop, num) with endpoint=True, float64, written to out[0..num).
void linspace(double start, double stop, std::int64_t num, double *out);

// Point i < num - 1 of numpy.linspace(start, stop, num), num >= 2, computed where it is needed
// (the last point is stop itself).
class LinspacePoint {
public:
  LinspacePoint(double start, double stop, std::int64_t num)
      : start_(start), delta_(stop - start), div_(static_cast<double>(num - 1)) {
    step_ = delta_ / div_;
    step_zero_ = step_ == 0;
  }
  double operator()(std::int64_t i) const {
    const double x = static_cast<double>(i);
    // Denormal steps: divide first, then scale, as numpy does.
    return (step_zero_ ? x / div_ * delta_ : x * step_) + start_;
  }

private:
  double start_, delta_, div_, step_;
  bool step_zero_;
};

// numpy.linspace(start, stop, num, dtype=int): the float positions floored to int64.
void linspace_floor(double start, double stop, std::int64_t num, std::int64_t *out);

// Window overlap in samples: the ratio clamped to [0, 0.99] (NaN and ratios <= 0 give 0)
// times nperseg, rounded half to even.
std::int64_t window_overlap(std::int64_t nperseg, double overlap_ratio);

enum class WindowStatus {
  ok,
  zero_step,     // the rounded overlap equals nperseg: the window count cannot be formed
  negative_step, // nperseg < 0 below n
};

struct Windows {
  pooled_vector<std::int64_t> start, end; // end exclusive
};

// Windows of nperseg samples from sample 0 to n: one window [0, n) when nperseg >= n;
// otherwise ceil((n - nperseg) / (nperseg - overlap)) + 1 windows whose starts are linspace(0,
// n - nperseg) floored. Leaves `out` empty unless the status is ok.
WindowStatus split_windows(std::int64_t n, std::int64_t nperseg, double overlap_ratio,
                           Windows &out);

// Writes the num = window_count(...) window bounds into caller-owned buffers.
void window_bounds(std::int64_t n, std::int64_t nperseg, std::int64_t num, std::int64_t *start,
                   std::int64_t *end);

// Just the window count of split_windows (1 when nperseg >= n); -1 when the status is not ok.
std::int64_t window_count(std::int64_t n, std::int64_t nperseg, double overlap_ratio);

// Whether `count` windows, window k being [start(k), end(k)), come in the order of their starts
// with their ends in order too, as the windows of a split do.
template <class Start, class End> bool windows_in_order(std::size_t count, Start start, End end) {
  for (std::size_t k = 1; k < count; ++k)
    if (start(k) < start(k - 1) || end(k) < end(k - 1))
      return false;
  return true;
}

// The samples 0 .. n - 1 under windows in that order (each inside [0, n) and not empty), taken a
// stretch at a time: the samples from .. to - 1 are held by the same windows first .. last - 1
// (none where first == last), and f(from, to, first, last) is called for each stretch in order.
template <class Start, class End, class F>
void for_each_cover(std::int64_t n, std::size_t count, Start start, End end, F f) {
  std::size_t first = 0, last = 0;
  for (std::int64_t i = 0; i < n;) {
    while (last < count && start(last) <= i)
      ++last;
    while (first < last && end(first) <= i)
      ++first;
    std::int64_t next = n; // where the windows holding the samples change
    if (last < count && start(last) < next)
      next = start(last);
    if (first < last && end(first) < next)
      next = end(first);
    f(i, next, first, last);
    i = next;
  }
}

} // namespace lg::num
