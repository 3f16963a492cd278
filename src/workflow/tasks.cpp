// What the workflow tasks share around their own work.
#include "workflow/tasks.hpp"

#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"
#include "workflow/run_lists.hpp"

#include <algorithm>

namespace lg::wf {

using namespace lg::rt;

num::pooled_vector<num::Span3> load_periods(const LateName &equal_index, nb::handle mask,
                                            RunLength length) {
  // A rebound search, or a mask of another shape, is the search as bound.
  const Reached search = equal_index.reach();
  // The C++ search (float64, no GIL) serves a one-dimensional mask only, decided after converting.
  if (search.is_original()) {
    Array<double> m = as_array<double>(mask);
    // A mask of any other shape falls through to the Python call, which gets the original `mask`,
    // not the float64 conversion.
    if (m.ndim == 1) {
      // `m` is declared outside this scope, so the GIL is held again before its array reference is
      // dropped.
      nb::gil_scoped_release unlocked;
      return num::equal_runs(m.span(), 1.0).runs;
    }
  }
  const Conv len = length == RunLength::read ? Conv::slice : Conv::skip;
  num::pooled_vector<num::Span3> out;
  for_each_run(search.call_object(mask, 1), {.from = From::runs, .length = len}, [&](RunRow &&r) {
    out.push_back({r.start, r.end, r.length});
  });
  return out;
}

template <class T>
void zero_outside(T *out, std::size_t n, const num::pooled_vector<num::Span3> &periods) {
  num::pooled_vector<num::Span3> inside;
  inside.reserve(periods.size());
  for (const num::Span3 &p : periods)
    inside.push_back(slice_span((Py_ssize_t)p.start, (Py_ssize_t)p.end, (Py_ssize_t)n));
  // The sweep below needs ascending starts, and the periods may arrive in any order or overlap.
  std::sort(inside.begin(), inside.end(),
            [](const num::Span3 &a, const num::Span3 &b) { return a.start < b.start; });
  // The gaps between the periods, zeroed without the GIL when they are long.
  num::pooled_vector<std::pair<std::int64_t, std::int64_t>> gaps;
  // With n = 10 and periods [6, 8) and [2, 5), the sweep collects gaps [0, 2), [5, 6) and [8, 10),
  // and `outside` ends at 5.
  std::int64_t at = 0, outside = 0; // samples before `at` are in a gap or inside a period
  for (const num::Span3 &r : inside) {
    if (r.start > at) {
      gaps.emplace_back(at, r.start);
      outside += r.start - at;
    }
    // The max matters for nested periods: after [2, 9), a period [3, 5) must leave `at` at 9, or
    // samples 5 to 8 would be zeroed.
    at = std::max(at, r.start + r.length);
  }
  // Covers the tail, and the whole array when there are no periods.
  if ((std::int64_t)n > at) {
    gaps.emplace_back(at, (std::int64_t)n);
    outside += (std::int64_t)n - at;
  }
  unlocked_for((std::size_t)outside, [&] {
    for (const auto &[s, e] : gaps)
      std::fill(out + s, out + e, T(0));
  });
}
// The template body is visible only in this file, so another sample type needs its own
// instantiation here to link.
template void zero_outside(std::int64_t *, std::size_t, const num::pooled_vector<num::Span3> &);
template void zero_outside(double *, std::size_t, const num::pooled_vector<num::Span3> &);

Array<std::int64_t> zeros_outside(std::size_t n, const num::pooled_vector<num::Span3> &periods) {
  Array<std::int64_t> out = new_array<std::int64_t>(n);
  zero_outside(out.ptr, n, periods);
  return out;
}

Array<double> as_diff_input(nb::handle x) {
  Array<double> a = as_array<double>(x);
  // movement_count relies on this check, as it reads the shape at index ndim - 1.
  if (a.ndim == 0)
    raise(PyExc_ValueError, "diff requires input that is at least one dimensional");
  return a;
}

void put_scores(Array<std::int64_t> &scores, Py_ssize_t s1, Py_ssize_t s2, nb::handle src) {
  const num::Span3 tgt = slice_span(s1, s2, (Py_ssize_t)scores.n);
  // The length is compared with the clipped target: for 10 scores, s1 = 8 and s2 = 12 need a
  // source of 2 samples.
  if (auto from = exact_array<std::int64_t>(src); from && (std::int64_t)from->n == tgt.length) {
    unlocked_for((std::size_t)tgt.length,
                 [&] { std::copy(from->ptr, from->ptr + tgt.length, scores.ptr + tgt.start); });
    return;
  }
  set_slice(scores.obj, s1, s2, src);
}

nb::object task_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries) {
  nb::dict d;
  nb::int_ zero(0);
  d["work_flow_ctrl"] = zero;
  d["error_code"] = zero;
  d["warning"] = zero;
  // Written after the defaults, so an entry with one of those three keys replaces its 0.
  for (const auto &[key, value] : entries)
    d[key] = value;
  return d;
}

nb::object task_return(nb::handle result) { return nb::make_tuple(result, nb::dict()); }

} // namespace lg::wf
