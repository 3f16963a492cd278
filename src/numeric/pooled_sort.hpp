// std::stable_sort's order with its buffer from the pool: the standard one takes a buffer of half
// the range from the C library, record-long for a sort of a spectrum's bins.
#pragma once

#include "numeric/pool.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace lg::num {

namespace pooled_sort_detail {

// The steps of the C++ library's stable sort (libstdc++) when it has its whole buffer, each
// making the same comparisons in the same order: a comparison that is no strict weak order (a NaN
// key) then leaves the same order as std::stable_sort does.

// Insertion sort; an element smaller than the first goes to the front at once.
template <class It, class Less> void insertion_sort(It first, It last, Less &less) {
  if (first == last)
    return;
  for (It i = first + 1; i != last; ++i) {
    auto v = std::move(*i);
    if (less(v, *first)) {
      std::move_backward(first, i, i + 1);
      *first = std::move(v);
    } else {
      It j = i;
      for (It k = j - 1; less(v, *k); --k, --j)
        *j = std::move(*k);
      *j = std::move(v);
    }
  }
}

// Merges [f1, l1) and [f2, l2) into out; the first run's element first among equals.
template <class In, class Out, class Less>
Out move_merge(In f1, In l1, In f2, In l2, Out out, Less &less) {
  for (; f1 != l1 && f2 != l2; ++out) {
    if (less(*f2, *f1))
      *out = std::move(*f2++);
    else
      *out = std::move(*f1++);
  }
  return std::move(f2, l2, std::move(f1, l1, out));
}

// Merges neighbouring runs of `step` elements from [first, last) into out.
template <class In, class Out, class Less>
void merge_runs(In first, In last, Out out, std::ptrdiff_t step, Less &less) {
  while (last - first >= 2 * step) {
    out = move_merge(first, first + step, first + step, first + 2 * step, out, less);
    first += 2 * step;
  }
  step = std::min<std::ptrdiff_t>(last - first, step);
  move_merge(first, first + step, first + step, last, out, less);
}

// Runs of 7 sorted by insertion, then merged into the buffer and back, doubling each time.
template <class It, class Ptr, class Less>
void merge_sort(It first, It last, Ptr buffer, Less &less) {
  constexpr std::ptrdiff_t chunk = 7;
  const std::ptrdiff_t len = last - first;
  It c = first;
  for (; last - c >= chunk; c += chunk)
    insertion_sort(c, c + chunk, less);
  insertion_sort(c, last, less);
  for (std::ptrdiff_t step = chunk; step < len;) {
    merge_runs(first, last, buffer, step, less);
    step *= 2;
    merge_runs(buffer, buffer + len, first, step, less);
    step *= 2;
  }
}

} // namespace pooled_sort_detail

// Sorts [first, last) by `less` keeping the order of equal elements, as std::stable_sort does:
// each half sorted through a pooled buffer of half the range, then the halves merged through it,
// forwards from the buffered first half or, for an odd length, backwards from the buffered second
// half. A stable order is unique, so any stable sort agrees with it element for element; where
// `less` is no strict weak order, the order is still the standard sort's.
template <class It, class Less> void stable_sort_pooled(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  namespace d = pooled_sort_detail;
  const std::ptrdiff_t n = last - first;
  if (n < 2)
    return;
  const std::ptrdiff_t len1 = (n + 1) / 2, len2 = n - len1;
  const It middle = first + len1;
  pooled_vector<T> buffer((std::size_t)len1);
  const auto buf = buffer.begin();
  d::merge_sort(first, middle, buf, less);
  d::merge_sort(middle, last, buf, less);
  if (len1 <= len2) {
    const auto buf_end = std::move(first, middle, buf);
    auto f1 = buf;
    It f2 = middle, out = first;
    for (; f1 != buf_end && f2 != last; ++out) {
      if (less(*f2, *f1))
        *out = std::move(*f2++);
      else
        *out = std::move(*f1++);
    }
    std::move(f1, buf_end, out);
    return;
  }
  // The buffered second half merged from the back: the later of equal elements placed last.
  const auto buf_end = std::move(middle, last, buf);
  It l1 = middle - 1, out = last;
  auto l2 = buf_end - 1;
  for (;;) {
    if (less(*l2, *l1)) {
      *--out = std::move(*l1);
      if (l1 == first) {
        std::move_backward(buf, l2 + 1, out);
        return;
      }
      --l1;
    } else {
      *--out = std::move(*l2);
      if (l2 == buf)
        return;
      --l2;
    }
  }
}

} // namespace lg::num
