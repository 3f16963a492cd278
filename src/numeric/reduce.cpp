#include "numeric/reduce.hpp"

#include <cmath>
#include <vector>

namespace lg::num {

double pairwise_sum(const double *a, std::ptrdiff_t n, std::ptrdiff_t stride) {
  if (stride == 1)
    return pairwise_sum_of([a](std::ptrdiff_t i) { return a[i]; }, 0, n);
  return pairwise_sum_of([a, stride](std::ptrdiff_t i) { return a[i * stride]; }, 0, n);
}

double sum(std::span<const double> x) {
  return 0.0 + pairwise_sum(x.data(), (std::ptrdiff_t)x.size());
}

double mean(std::span<const double> x) { return sum(x) / (double)x.size(); }

double var(std::span<const double> x) {
  const double m = mean(x);
  const double *a = x.data();
  auto sq = [a, m](std::ptrdiff_t i) {
    const double d = a[i] - m;
    return d * d;
  };
  return (0.0 + pairwise_sum_of(sq, 0, (std::ptrdiff_t)x.size())) / (double)x.size();
}

double std_dev(std::span<const double> x) { return std::sqrt(var(x)); }

double mean_of_positive(std::span<const std::int64_t> x) {
  std::vector<std::int64_t> positive;
  for (std::int64_t v : x)
    if (v > 0)
      positive.push_back(v);
  return mean_as_double(std::span<const std::int64_t>(positive));
}

namespace {

// numpy's NaN-propagating maximum or minimum: the first NaN, else the value `keep(r, v)` keeps
// at every step.
template <class Keep> double nan_extreme(std::span<const double> x, Keep keep) {
  double r = x[0];
  if (std::isnan(r))
    return r;
  for (std::size_t i = 1; i < x.size(); ++i) {
    const double v = x[i];
    if (std::isnan(v))
      return v;
    r = keep(r, v);
  }
  return r;
}

} // namespace

double max(std::span<const double> x) {
  return nan_extreme(x, [](double r, double v) { return r > v ? r : v; });
}

double min(std::span<const double> x) {
  return nan_extreme(x, [](double r, double v) { return r < v ? r : v; });
}

} // namespace lg::num
