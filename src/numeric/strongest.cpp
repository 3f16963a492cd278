#include "numeric/strongest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lg::num {

namespace {

// Spectra shorter than this are ordered block by block as they are taken, from the start.
constexpr std::size_t kPickAheadFrom = 4096;
// Buckets of the magnitudes' order keys: sign, exponent and three bits of the mantissa, so that
// one bucket spans an eighth of an octave. They are counted down from the largest magnitude's;
// the last one gathers every magnitude more than 512 octaves below it.
constexpr int kBucketShift = 49;
constexpr std::size_t kBuckets = 4096;
// The bins picked ahead hold this share more than `enough`, so that the rounding of the bucket
// sums never leaves the caller's stop just past them.
constexpr double kMargin = 1e-9;

// Order key of a number (not NaN): larger keys for larger values, one key for equal values
// (both zeros alike).
std::uint64_t order_key(double v) {
  const auto b = std::bit_cast<std::uint64_t>(v + 0.0);
  return (b >> 63) ? ~b : (b | (std::uint64_t(1) << 63));
}

std::uint64_t bucket_key(double v) { return order_key(v) >> kBucketShift; }

} // namespace

bool StrongestFirst::stronger(const Bin &p, const Bin &q) {
  const bool np = std::isnan(p.mag), nq = std::isnan(q.mag);
  if (np != nq)
    return np;
  if (!np && p.mag != q.mag)
    return p.mag > q.mag;
  return p.index > q.index;
}

StrongestFirst::StrongestFirst(std::span<const double> mag, double enough) : mag_(mag) {
  if (mag.size() >= kPickAheadFrom && std::isfinite(enough) && pick_ahead(enough))
    return;
  bins_.reserve(mag.size());
  for (std::size_t i = 0; i < mag.size(); ++i)
    bins_.push_back({mag[i], i});
}

// Picks the bins of the strongest buckets whose magnitudes sum to `enough` and sorts them; the
// bins of a bucket are all picked or none, so the picked bins are exactly the strongest ones.
// False when every bin would be picked (or a NaN makes every share NaN): then all are ordered
// as they are taken.
bool StrongestFirst::pick_ahead(double enough) {
  std::uint64_t top = 0;
  for (double v : mag_) {
    if (std::isnan(v))
      return false;
    top = std::max(top, bucket_key(v));
  }
  pooled_vector<double> sums(kBuckets, 0.0);
  for (double v : mag_) {
    const std::uint64_t below = top - bucket_key(v);
    sums[below < kBuckets ? below : kBuckets - 1] += v;
  }
  const double goal = enough + std::fabs(enough) * kMargin;
  double acc = 0.0;
  std::size_t cut = 0;
  for (; cut + 1 < kBuckets; ++cut) {
    acc += sums[cut];
    if (acc >= goal)
      break;
  }
  if (cut + 1 >= kBuckets)
    return false;
  rest_below_ = top - cut;
  for (std::size_t i = 0; i < mag_.size(); ++i)
    if (bucket_key(mag_[i]) >= rest_below_)
      bins_.push_back({mag_[i], i});
  std::sort(bins_.begin(), bins_.end(), stronger);
  ordered_ = bins_.size();
  rest_pending_ = true;
  return true;
}

void StrongestFirst::add_rest() {
  for (std::size_t i = 0; i < mag_.size(); ++i)
    if (bucket_key(mag_[i]) < rest_below_)
      bins_.push_back({mag_[i], i});
  rest_pending_ = false;
}

// Orders the next block of the bins left: each block holds three times the bins ordered so far
// (at least 64), so a share that needs every bin costs a few selections more than one sort;
// once a block would reach a quarter of the bins left, the rest is sorted whole.
void StrongestFirst::order_block() {
  const auto first = bins_.begin() + (std::ptrdiff_t)ordered_;
  const std::size_t left = bins_.size() - ordered_;
  const std::size_t m = std::max<std::size_t>(64, 3 * ordered_);
  if (m < left / 4) {
    std::nth_element(first, first + (std::ptrdiff_t)m, bins_.end(), stronger);
    std::sort(first, first + (std::ptrdiff_t)m, stronger);
    ordered_ += m;
  } else {
    std::sort(first, bins_.end(), stronger);
    ordered_ = bins_.size();
  }
}

std::size_t StrongestFirst::next() {
  if (next_ == ordered_) {
    if (rest_pending_)
      add_rest();
    order_block();
  }
  return bins_[next_++].index;
}

} // namespace lg::num
