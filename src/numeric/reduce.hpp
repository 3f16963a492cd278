// Reductions that reproduce numpy's float64 results bit for bit: pairwise summation (sum, mean,
// var, std) and NaN-propagating max/min.
#pragma once

#include "numeric/pool.hpp"
#include "numeric/simd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// numpy's pairwise summation of the n values f(0), f(1), ..., f(n - 1): under 8 values a plain
// loop from 0.0; up to 128 values eight accumulators over the blocks of eight, combined as
// ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), then the remainder added one by one;
// above 128 the values are split at n / 2 rounded down to a multiple of 8 and both halves
// summed recursively. The grouping fixes the rounding, so it must not change.
template <class F> double pairwise_sum_of(F &&f, std::ptrdiff_t begin, std::ptrdiff_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
      res += f(begin + i);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k)
      r[k] = f(begin + k);
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int k = 0; k < 8; ++k)
        r[k] += f(begin + i + k);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i)
      res += f(begin + i);
    return res;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum_of(f, begin, n2) + pairwise_sum_of(f, begin + n2, n - n2);
}

// pairwise_sum_of with the values read two at a time: f2(i) is {f(i), f(i + 1)}. The eight
// accumulators are four pairs, each lane adding exactly what its scalar accumulator adds, and the
// pairs are combined in the scalar order, so the result is pairwise_sum_of(f)'s bit for bit.
template <class F, class F2>
double pairwise_sum_of2(F &&f, F2 &&f2, std::ptrdiff_t begin, std::ptrdiff_t n) {
  if (n < 8)
    return pairwise_sum_of(f, begin, n);
  if (n <= 128) {
    v2d r01 = f2(begin), r23 = f2(begin + 2), r45 = f2(begin + 4), r67 = f2(begin + 6);
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      r01 += f2(begin + i);
      r23 += f2(begin + i + 2);
      r45 += f2(begin + i + 4);
      r67 += f2(begin + i + 6);
    }
    double res = ((r01[0] + r01[1]) + (r23[0] + r23[1])) + ((r45[0] + r45[1]) + (r67[0] + r67[1]));
    for (; i < n; ++i)
      res += f(begin + i);
    return res;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum_of2(f, f2, begin, n2) + pairwise_sum_of2(f, f2, begin + n2, n - n2);
}

// Pairwise sum of n doubles a[0], a[stride], ... (numpy's inner summation, without the
// reduction's starting value).
double pairwise_sum(const double *a, std::ptrdiff_t n, std::ptrdiff_t stride = 1);

// The pairwise sums of K records of one length n in one pass over them: the grouping visits its
// leaves (at most 128 values each) in index order, each leaf's K sums taken together while its
// samples are in cache. Each sum is pairwise_sum(x[k], n) bit for bit.
template <std::size_t K>
std::array<double, K> pairwise_sums(const std::array<const double *, K> &x, std::ptrdiff_t n,
                                    std::ptrdiff_t begin = 0) {
  std::array<double, K> s;
  if (n <= 128) {
    for (std::size_t k = 0; k < K; ++k)
      s[k] = pairwise_sum(x[k] + begin, n);
    return s;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  s = pairwise_sums(x, n2, begin);
  const std::array<double, K> r = pairwise_sums(x, n - n2, begin + n2);
  for (std::size_t k = 0; k < K; ++k)
    s[k] = s[k] + r[k];
  return s;
}

// np.sum of a float64 array: the reduction starts from numpy's identity 0.0, so a record of
// negative zeros sums to +0.0.
double sum(std::span<const double> x);
// np.mean: sum / n (NaN for an empty record, where numpy also warns).
double mean(std::span<const double> x);
// np.var and np.std with ddof 0: the mean, then the pairwise sum of (x - mean) * (x - mean)
// divided by n; std is its square root. NaN for an empty record.
double var(std::span<const double> x);
double std_dev(std::span<const double> x);
// np.var's second pass: the pairwise sum of (x - mean) * (x - mean) divided by n, where mean is
// np.mean(x) (var(x) is var_about(x, mean(x))).
double var_about(std::span<const double> x, double mean);
// np.var(a - b) of two records of one length, without forming the difference: each use reads
// a[i] - b[i] as the difference array would hold it.
double var_of_difference(std::span<const double> a, std::span<const double> b);

// np.sum / np.mean of integer or boolean data, which numpy accumulates in float64: it casts the
// values into buffers of 8192 and adds the buffers' pairwise sums one after the other.
inline constexpr std::ptrdiff_t cast_buffer_size = 8192;
template <class T> double sum_as_double(std::span<const T> x) {
  auto f = [&](std::ptrdiff_t i) { return static_cast<double>(x[(std::size_t)i]); };
  double total = 0.0;
  const auto n = (std::ptrdiff_t)x.size();
  for (std::ptrdiff_t b = 0; b < n; b += cast_buffer_size) {
    std::ptrdiff_t m = n - b < cast_buffer_size ? n - b : cast_buffer_size;
    total += pairwise_sum_of(f, b, m);
  }
  return total;
}
template <class T> double mean_as_double(std::span<const T> x) {
  return sum_as_double(x) / (double)x.size();
}
// np.mean(x[x > 0]) of integer scores: the overall score of per-sample scores, where 0 marks a
// sample outside the load periods (NaN when no score is positive). Reads the record in place:
// no copy of the selected values is made.
double mean_of_positive(std::span<const std::int64_t> x);
// The same for float64 scores (NaN is never above 0, so it is not selected).
double mean_of_positive(std::span<const double> x);
// The same, and in the same pass every score truncated toward zero into published[0 ..
// x.size()) as int32 (numpy's astype), a NaN score as 0.
double mean_of_positive(std::span<const double> x, std::int32_t *published);

// Smallest and largest value of a stretch of samples, and whether it holds NaN.
struct Extent {
  double lo, hi;
  bool nan;
  void merge(const Extent &o) {
    lo = o.lo < lo ? o.lo : lo;
    hi = o.hi > hi ? o.hi : hi;
    nan = nan || o.nan;
  }
  // np.max(x) - np.min(x): NaN when any sample is NaN.
  double span() const;
};

// The extent of x[0 .. n), n >= 1, in one pass.
Extent extent(const double *x, std::ptrdiff_t n);
// out[i] = a[i] - b[i] for i < n (n >= 1), and extent(out, n), in one pass.
Extent difference_into(const double *a, const double *b, std::ptrdiff_t n, double *out);

// Extents of fixed blocks of a record, so that the extent of each of many overlapping windows
// reads the blocks inside the window instead of every sample.
class BlockExtents {
public:
  explicit BlockExtents(std::span<const double> x);
  // The extent of samples [s, e), e > s.
  Extent of(std::int64_t s, std::int64_t e) const;
  // The whole record's (not empty).
  Extent whole() const;

private:
  static constexpr std::int64_t block = 128;
  const double *x_;
  std::int64_t n_;
  pooled_vector<Extent> blocks_;
};

// np.max or np.min of values taken a stretch at a time, in index order: the first NaN, else the
// largest (smallest) value, kept as max and min below keep them.
template <bool Largest> struct NanExtreme {
  double value = 0.0;
  bool any = false, nan = false;
  void add(const double *x, std::size_t n) {
    if (nan || n == 0)
      return;
    std::size_t i = 0;
    if (!any) {
      value = x[0];
      any = true;
      i = 1;
      if (value != value) {
        nan = true;
        return;
      }
    }
    double r = value;
    for (; i < n; ++i) {
      const double v = x[i];
      if (v != v) {
        value = v;
        nan = true;
        return;
      }
      if constexpr (Largest)
        r = r > v ? r : v;
      else
        r = r < v ? r : v;
    }
    value = r;
  }
};

// np.max and np.min together of the n >= 1 values f(0) .. f(n - 1), in one pass and without
// forming them (the difference of two records, say): both are the first NaN when one occurs,
// else the largest and the smallest value, kept as max and min below keep them.
struct MaxMin {
  double max, min;
};
template <class F> MaxMin nan_max_min_of(F &&f, std::size_t n) {
  const double first = f(0);
  MaxMin r{first, first};
  if (r.max != r.max)
    return r;
  for (std::size_t i = 1; i < n; ++i) {
    const double v = f(i);
    if (v != v)
      return {v, v};
    r.max = r.max > v ? r.max : v;
    r.min = r.min < v ? r.min : v;
  }
  return r;
}

// np.max / np.min of a non-empty float64 array: NaN when any value is NaN, else the largest /
// smallest value. (Among equal zeros of both signs numpy's vectorised loops pick either sign;
// this returns the later one.)
double max(std::span<const double> x);
double min(std::span<const double> x);

} // namespace lg::num
