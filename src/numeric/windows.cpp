#include "numeric/windows.hpp"

#include <cmath>

namespace lg::num {

double round_half_even(double x) {
  // The interpreter's float rounding: round half away from zero, then fix exact ties.
  double r = std::round(x);
  if (std::fabs(x - r) == 0.5)
    r = 2.0 * std::round(x / 2.0);
  return r;
}

void linspace(double start, double stop, std::int64_t num, double *out) {
  if (num <= 0)
    return;
  const std::int64_t div = num - 1;
  const double delta = stop - start;
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    if (step == 0) {
      // Denormal steps: divide first, then scale, as numpy does.
      for (std::int64_t i = 0; i < num; ++i)
        out[i] = static_cast<double>(i) / static_cast<double>(div) * delta;
    } else {
      for (std::int64_t i = 0; i < num; ++i)
        out[i] = static_cast<double>(i) * step;
    }
  } else {
    out[0] = 0.0 * delta;
  }
  for (std::int64_t i = 0; i < num; ++i)
    out[i] += start;
  if (num > 1)
    out[num - 1] = stop;
}

void linspace_floor(double start, double stop, std::int64_t num, std::int64_t *out) {
  if (num <= 0)
    return;
  std::vector<double> y(static_cast<std::size_t>(num));
  linspace(start, stop, num, y.data());
  for (std::int64_t i = 0; i < num; ++i)
    out[i] = static_cast<std::int64_t>(std::floor(y[static_cast<std::size_t>(i)]));
}

std::int64_t window_overlap(std::int64_t nperseg, double overlap_ratio) {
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
  const std::int64_t step = nperseg - window_overlap(nperseg, overlap_ratio);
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

WindowStatus split_windows(std::int64_t n, std::int64_t nperseg, double overlap_ratio,
                           Windows &out) {
  out.start.clear();
  out.end.clear();
  std::int64_t num = 0;
  WindowStatus st = count_windows(n, nperseg, overlap_ratio, num);
  if (st != WindowStatus::ok)
    return st;
  if (nperseg >= n) {
    out.start.push_back(0);
    out.end.push_back(n);
    return st;
  }
  out.start.resize(static_cast<std::size_t>(num));
  out.end.resize(static_cast<std::size_t>(num));
  linspace_floor(0.0, static_cast<double>(n - nperseg), num, out.start.data());
  for (std::size_t i = 0; i < out.start.size(); ++i)
    out.end[i] = out.start[i] + nperseg;
  return st;
}

} // namespace lg::num
