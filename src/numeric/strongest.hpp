// The bins of a spectrum strongest first, for a selection that takes bins until they hold a
// share of the total: by descending magnitude, NaN before every number, and among equal
// magnitudes the higher index first (an ascending stable order, reversed).
#pragma once

#include "numeric/pool.hpp"
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace lg::num {

class StrongestFirst {
public:
  // `enough` is the sum of magnitudes at which the caller will most likely stop taking bins
  // (NaN when it cannot tell). It decides how many bins are ordered ahead, never the order:
  // the bins whose magnitudes sum to it are picked out in one pass and sorted alone, and the
  // rest is ordered only if the caller goes on past them.
  explicit StrongestFirst(std::span<const double> mag,
                          double enough = std::numeric_limits<double>::quiet_NaN());
  bool empty() const { return next_ == mag_.size(); }
  // The index of the next strongest bin; not empty().
  std::size_t next();

private:
  struct Bin {
    double mag;
    std::size_t index;
  };
  static bool stronger(const Bin &p, const Bin &q);
  bool pick_ahead(double enough);
  void add_rest();
  void order_block();

  std::span<const double> mag_;
  pooled_vector<Bin> bins_; // ordered from the front: bins_[0 .. ordered_)
  std::size_t next_ = 0, ordered_ = 0;
  bool rest_pending_ = false; // bins below rest_below_ are not in bins_ yet
  std::uint64_t rest_below_ = 0;
};

} // namespace lg::num
