#include "numeric/reduce.hpp"

#include <cmath>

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

namespace {

// Pairwise sums read their values strictly in index order, so the values above 0 can be fed
// to them one after another from the record itself instead of from a compacted copy.
template <class T> class PositiveCursor {
public:
  explicit PositiveCursor(std::span<const T> x) : x_(x) {}
  double next() {
    while (!(x_[i_] > 0))
      ++i_;
    return static_cast<double>(x_[i_++]);
  }

private:
  std::span<const T> x_;
  std::size_t i_ = 0;
};

template <class T> std::ptrdiff_t count_positive(std::span<const T> x) {
  std::ptrdiff_t k = 0;
  for (T v : x)
    k += v > 0;
  return k;
}

} // namespace

double mean_of_positive(std::span<const std::int64_t> x) {
  // numpy casts the selected values into buffers of cast_buffer_size and adds their pairwise
  // sums one after the other (as sum_as_double does on the compacted record).
  const std::ptrdiff_t n = count_positive(x);
  PositiveCursor<std::int64_t> cur(x);
  auto f = [&cur](std::ptrdiff_t) { return cur.next(); };
  double total = 0.0;
  for (std::ptrdiff_t b = 0; b < n; b += cast_buffer_size)
    total += pairwise_sum_of(f, b, n - b < cast_buffer_size ? n - b : cast_buffer_size);
  return total / (double)n;
}

double mean_of_positive(std::span<const double> x) {
  const std::ptrdiff_t n = count_positive(x);
  PositiveCursor<double> cur(x);
  auto f = [&cur](std::ptrdiff_t) { return cur.next(); };
  return (0.0 + pairwise_sum_of(f, 0, n)) / (double)n;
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
