// Steps of a record: the differences between neighbours as numpy's diff takes them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace lg::num {

// The steps between neighbours along the last axis whose size |x[i] - x[i - 1]| passes `moves`.
// x holds n values in rows of row_len.
template <class Moves>
std::int64_t count_steps(const double *x, std::size_t n, std::size_t row_len, Moves moves) {
  std::int64_t count = 0;
  if (row_len < 2)
    return 0;
  for (std::size_t row = 0; row + row_len <= n; row += row_len)
    for (std::size_t i = row + 1; i < row + row_len; ++i)
      count += moves(std::fabs(x[i] - x[i - 1])) ? 1 : 0;
  return count;
}

} // namespace lg::num
