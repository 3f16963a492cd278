// ARX regression rows: structure [na, nb, nk] and the triple (FAI, Y, Y_index).
#pragma once

#include "loopguard/ctrl_identify/common.hpp"

#include <span>

namespace lg::ident {

struct ArxOrder {
  std::int64_t na, nb, nk;
  // The first sample whose lags all lie inside the series.
  std::int64_t first() const { return na > nb + nk - 1 ? na : nb + nk - 1; }
  std::int64_t cols() const { return na + nb; }
  // Rows of a series of n samples.
  std::int64_t rows(std::int64_t n) const { return n > first() ? n - first() : 0; }
};

// order[0], order[1], order[2] as non-negative integers (index conversion).
ArxOrder read_order(nb::handle order);

// Writes the rows of output y and input u (u at least as long as the rows need; the caller
// checks with check_input_length) into FAI (rows x cols), Y and Y_index, indices offset by
// `offset`.
void arx_fill(std::span<const double> y, std::span<const double> u, const ArxOrder &o,
              std::int64_t offset, double *FAI, double *Y, std::int64_t *Y_index);
void check_input_length(std::size_t ny, std::size_t nu, const ArxOrder &o);

} // namespace lg::ident
