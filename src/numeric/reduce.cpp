#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lg::num {

double pairwise_sum(const double *a, std::ptrdiff_t n, std::ptrdiff_t stride) {
  if (stride == 1)
    return pairwise_sum_of2([a](std::ptrdiff_t i) { return a[i]; },
                            [a](std::ptrdiff_t i) { return load2(a + i); }, 0, n);
  return pairwise_sum_of([a, stride](std::ptrdiff_t i) { return a[i * stride]; }, 0, n);
}

double sum(std::span<const double> x) {
  return 0.0 + pairwise_sum(x.data(), (std::ptrdiff_t)x.size());
}

double mean(std::span<const double> x) { return sum(x) / (double)x.size(); }

double var(std::span<const double> x) { return var_about(x, mean(x)); }

double var_about(std::span<const double> x, double m) {
  const double *a = x.data();
  auto sq = [a, m](std::ptrdiff_t i) {
    const double d = a[i] - m;
    return d * d;
  };
  const v2d mm = splat2(m);
  auto sq2 = [a, mm](std::ptrdiff_t i) {
    const v2d d = load2(a + i) - mm;
    return d * d;
  };
  return (0.0 + pairwise_sum_of2(sq, sq2, 0, (std::ptrdiff_t)x.size())) / (double)x.size();
}

double std_dev(std::span<const double> x) { return std::sqrt(var(x)); }

double var_of_difference(std::span<const double> a, std::span<const double> b) {
  const double *p = a.data(), *q = b.data();
  const auto n = (std::ptrdiff_t)a.size();
  const double m =
      (0.0 + pairwise_sum_of2([p, q](std::ptrdiff_t i) { return p[i] - q[i]; },
                              [p, q](std::ptrdiff_t i) { return load2(p + i) - load2(q + i); }, 0,
                              n)) /
      (double)n;
  auto sq = [p, q, m](std::ptrdiff_t i) {
    const double d = (p[i] - q[i]) - m;
    return d * d;
  };
  const v2d mm = splat2(m);
  auto sq2 = [p, q, mm](std::ptrdiff_t i) {
    const v2d d = (load2(p + i) - load2(q + i)) - mm;
    return d * d;
  };
  return (0.0 + pairwise_sum_of2(sq, sq2, 0, n)) / (double)n;
}

namespace {

// Pairwise sum of n values that `fill(dst, k)` hands over in index order, k at a time. The
// grouping visits its leaves (at most 128 values each) in index order, so each leaf is filled
// into a small buffer and summed there: the values are never stored together.
template <class Fill> double pairwise_sum_streamed(Fill &fill, std::ptrdiff_t n) {
  if (n <= 128) {
    double leaf[128];
    fill(leaf, n);
    return pairwise_sum(leaf, n);
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  const double first = pairwise_sum_streamed(fill, n2);
  return first + pairwise_sum_streamed(fill, n - n2);
}

// The values above 0 of a record, in index order, as doubles. Every value is written and the
// write position moves on only for a selected one, so the selection takes no branch.
// With `published`, every value read is also written there truncated to int32 (NaN as 0).
template <class T> class PositiveFill {
public:
  explicit PositiveFill(std::span<const T> x, std::int32_t *published = nullptr)
      : x_(x.data()), published_(published) {}
  void operator()(double *dst, std::ptrdiff_t k) {
    std::ptrdiff_t j = 0;
    while (j < k) {
      const T v = x_[i_];
      if (published_)
        published_[i_] = publish(v);
      ++i_;
      dst[j] = static_cast<double>(v);
      j += v > 0;
    }
  }
  // The values after the last one selected, published.
  void publish_rest(std::size_t n) {
    for (; i_ < n; ++i_)
      published_[i_] = publish(x_[i_]);
  }

private:
  static std::int32_t publish(T v) { return v != v ? 0 : trunc_to_int32((double)v); }
  const T *x_;
  std::int32_t *published_;
  std::size_t i_ = 0;
};

// The count, the largest and the (wrapping) sum of the values above 0.
struct PositiveTotals {
  std::int64_t count = 0, largest = 0;
  std::uint64_t whole = 0;
};

// Without a branch per value: scores mix zeros and positive values in no order a branch could
// learn.
PositiveTotals positive_totals_plain(const std::int64_t *x, std::ptrdiff_t n) {
  PositiveTotals t;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::int64_t v = x[i];
    const bool above = v > 0;
    t.count += above;
    t.whole += above ? (std::uint64_t)v : 0;
    t.largest = v > t.largest ? v : t.largest;
  }
  return t;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four values at a time (integer sums: the same totals in any order).
[[gnu::target("avx2")]] PositiveTotals positive_totals_avx2(const std::int64_t *x,
                                                            std::ptrdiff_t n) {
  typedef long long v4i __attribute__((vector_size(32)));
  typedef unsigned long long v4u __attribute__((vector_size(32))); // sums that may wrap
  v4i largest = {0, 0, 0, 0};
  v4u count = {0, 0, 0, 0}, whole = count;
  const v4i zero = largest;
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4i v;
    __builtin_memcpy(&v, x + i, sizeof v);
    const v4u above = (v4u)(v > zero); // all ones or 0 in each lane
    count -= above;
    whole += (v4u)v & above;
    largest = v > largest ? v : largest;
  }
  PositiveTotals t = positive_totals_plain(x + i, n - i);
  for (int k = 0; k < 4; ++k) {
    t.count += (std::int64_t)count[k];
    t.whole += (std::uint64_t)whole[k];
    t.largest = largest[k] > t.largest ? largest[k] : t.largest;
  }
  return t;
}
#endif

using PositiveTotalsKernel = PositiveTotals (*)(const std::int64_t *, std::ptrdiff_t);
PositiveTotalsKernel pick_positive_totals() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2"))
    return positive_totals_avx2;
#endif
  return positive_totals_plain;
}
// Picked when the library loads: a static local would be initialised by the first threads that
// call it, under a guard that a fork could leave taken.
const PositiveTotalsKernel positive_totals = pick_positive_totals();

template <class T> std::ptrdiff_t count_positive(std::span<const T> x) {
  std::ptrdiff_t k = 0;
  for (T v : x)
    k += v > 0;
  return k;
}

} // namespace

double mean_of_positive(std::span<const std::int64_t> x) {
  // Scores are small whole numbers: while the values above 0 add up to at most 2^53, every
  // partial sum numpy's float64 summation forms is a whole number it holds exactly, so that
  // summation gives the integer sum whatever its grouping.
  // (The total wraps around, without harm, where that bound does not hold.)
  const PositiveTotals t = positive_totals(x.data(), (std::ptrdiff_t)x.size());
  const std::int64_t count = t.count, largest = t.largest;
  const std::uint64_t whole = t.whole;
  constexpr std::int64_t exact_up_to = std::int64_t(1) << 53;
  if (count > 0 && largest <= exact_up_to / count)
    return (double)whole / (double)count;

  // numpy casts the selected values into buffers of cast_buffer_size and adds their pairwise
  // sums one after the other (as sum_as_double does on the compacted record).
  const std::ptrdiff_t n = count;
  PositiveFill<std::int64_t> fill(x);
  double total = 0.0;
  for (std::ptrdiff_t b = 0; b < n; b += cast_buffer_size)
    total += pairwise_sum_streamed(fill, n - b < cast_buffer_size ? n - b : cast_buffer_size);
  return total / (double)n;
}

double mean_of_positive(std::span<const double> x) {
  const std::ptrdiff_t n = count_positive(x);
  PositiveFill<double> fill(x);
  return (0.0 + pairwise_sum_streamed(fill, n)) / (double)n;
}

double mean_of_positive(std::span<const double> x, std::int32_t *published) {
  const std::ptrdiff_t n = count_positive(x);
  PositiveFill<double> fill(x, published);
  const double total = 0.0 + pairwise_sum_streamed(fill, n);
  fill.publish_rest(x.size());
  return total / (double)n;
}

double Extent::span() const { return nan ? std::numeric_limits<double>::quiet_NaN() : hi - lo; }

namespace {

// The extent of x(0) .. x(n - 1), n >= 1, in one pass: pair(i) gives x(i) and x(i + 1), one(i)
// gives x(i). Two pairs of running extremes; a NaN never replaces one (it fails every
// comparison) and is noted on its own.
template <class Pair, class One> Extent extent_over(std::ptrdiff_t n, Pair pair, One one) {
  v2d lo0 = splat2(one(0)), hi0 = lo0, lo1 = lo0, hi1 = lo0;
  v2i nan0 = {0, 0}, nan1 = {0, 0};
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v2d a = pair(i), b = pair(i + 2);
    nan0 |= a != a;
    nan1 |= b != b;
    lo0 = a < lo0 ? a : lo0;
    hi0 = a > hi0 ? a : hi0;
    lo1 = b < lo1 ? b : lo1;
    hi1 = b > hi1 ? b : hi1;
  }
  const v2i nan = nan0 | nan1;
  lo0 = lo1 < lo0 ? lo1 : lo0;
  hi0 = hi1 > hi0 ? hi1 : hi0;
  Extent e{lo0[1] < lo0[0] ? lo0[1] : lo0[0], hi0[1] > hi0[0] ? hi0[1] : hi0[0],
           (nan[0] | nan[1]) != 0};
  for (; i < n; ++i) {
    const double v = one(i);
    e.nan = e.nan || v != v;
    e.lo = v < e.lo ? v : e.lo;
    e.hi = v > e.hi ? v : e.hi;
  }
  return e;
}

} // namespace

Extent extent(const double *x, std::ptrdiff_t n) {
  return extent_over(
      n, [x](std::ptrdiff_t i) { return load2(x + i); }, [x](std::ptrdiff_t i) { return x[i]; });
}

Extent difference_into(const double *a, const double *b, std::ptrdiff_t n, double *out) {
  return extent_over(
      n,
      [a, b, out](std::ptrdiff_t i) {
        const v2d d = load2(a + i) - load2(b + i);
        store2(out + i, d);
        return d;
      },
      [a, b, out](std::ptrdiff_t i) { return out[i] = a[i] - b[i]; });
}

BlockExtents::BlockExtents(std::span<const double> x) : x_(x.data()), n_((std::int64_t)x.size()) {
  blocks_.reserve((std::size_t)((n_ + block - 1) / block));
  for (std::int64_t s = 0; s < n_; s += block)
    blocks_.push_back(extent(x_ + s, std::min(block, n_ - s)));
}

Extent BlockExtents::of(std::int64_t s, std::int64_t e) const {
  const std::int64_t b0 = (s + block - 1) / block, b1 = e / block; // whole blocks [b0, b1)
  if (b1 - b0 < 4)
    return extent(x_ + s, e - s);
  Extent ex = blocks_[(std::size_t)b0];
  for (std::int64_t b = b0 + 1; b < b1; ++b)
    ex.merge(blocks_[(std::size_t)b]);
  if (s < b0 * block)
    ex.merge(extent(x_ + s, b0 * block - s));
  if (b1 * block < e)
    ex.merge(extent(x_ + b1 * block, e - b1 * block));
  return ex;
}

Extent BlockExtents::whole() const {
  Extent ex = blocks_[0];
  for (std::size_t b = 1; b < blocks_.size(); ++b)
    ex.merge(blocks_[b]);
  return ex;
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
