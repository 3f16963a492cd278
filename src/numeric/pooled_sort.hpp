// std::stable_sort's order with its buffer from the pool: the standard one takes a buffer of up
// to half the range from the C library, record-long for a sort of a spectrum's bins.
#pragma once

#include "numeric/pool.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace lg::num {

// Sorts [first, last) by `less` keeping the order of equal elements, as std::stable_sort does
// (a stable order is unique, so the two agree element for element). A range below pooled_from
// bytes goes to std::stable_sort (its buffer is small change); a longer one is sorted in runs
// of 32 by insertion, then merged pairwise through a pooled buffer of the whole range.
template <class It, class Less> void stable_sort_pooled(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  const std::size_t n = (std::size_t)(last - first);
  if (n * sizeof(T) < pooled_from) {
    std::stable_sort(first, last, less);
    return;
  }
  constexpr std::size_t run = 32;
  for (std::size_t b = 0; b < n; b += run) {
    const It lo = first + (std::ptrdiff_t)b, hi = first + (std::ptrdiff_t)std::min(n, b + run);
    for (It i = lo + 1; i < hi; ++i) {
      T v = std::move(*i);
      It j = i;
      for (; j > lo && less(v, *(j - 1)); --j)
        *j = std::move(*(j - 1));
      *j = std::move(v);
    }
  }
  pooled_vector<T> buffer(first, last);
  // Each pass merges neighbouring runs from one copy into the other; std::merge takes the left
  // run's element first among equals, which keeps the sort stable.
  auto pass = [&](auto from, auto to, std::size_t width) {
    for (std::size_t b = 0; b < n; b += 2 * width) {
      const std::size_t mid = std::min(n, b + width), end = std::min(n, b + 2 * width);
      std::merge(std::make_move_iterator(from + (std::ptrdiff_t)b),
                 std::make_move_iterator(from + (std::ptrdiff_t)mid),
                 std::make_move_iterator(from + (std::ptrdiff_t)mid),
                 std::make_move_iterator(from + (std::ptrdiff_t)end), to + (std::ptrdiff_t)b, less);
    }
  };
  bool in_buffer = false; // where the sorted runs are
  for (std::size_t width = run; width < n; width *= 2) {
    if (in_buffer)
      pass(buffer.begin(), first, width);
    else
      pass(first, buffer.begin(), width);
    in_buffer = !in_buffer;
  }
  if (in_buffer)
    std::move(buffer.begin(), buffer.end(), first);
}

} // namespace lg::num
