// Setpoint tracking, shared by the static-offset and the benchmark tasks.
#include "workflow/tracking.hpp"

#include "numeric/offset.hpp"
#include "numeric/pooled_sort.hpp"
#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"
#include "workflow/run_lists.hpp"

#include <algorithm>

namespace lg::wf {

void check_same_length(std::size_t sp, std::size_t pv) {
  if (sp != pv)
    rt::raise(PyExc_ValueError, "SP and PV must have the same length, got %zd and %zd",
              (Py_ssize_t)sp, (Py_ssize_t)pv);
}

// Constant-SP runs of at least this many samples bound the stretches tracking is decided on.
constexpr int kSetpointRunSamples = 120;

void tracking_state_into(const rt::LateName &const_index, std::span<const double> sp,
                         std::span<const double> pv, const std::function<nb::object()> &sp_obj,
                         std::int64_t *out) {
  check_same_length(sp.size(), pv.size());
  const auto n = (Py_ssize_t)sp.size();
  const SearchBounds found = const_index.call<SearchBounds>(
      [&] {
        SearchBounds b;
        nb::gil_scoped_release unlocked;
        for (const num::Span3 &r : num::setpoint_stretches(sp))
          b.bounds.emplace_back((Py_ssize_t)r.start, (Py_ssize_t)r.end);
        return b;
      },
      sp_obj, kSetpointRunSamples);
  // The stretches clipped to the record as slices are, in index order (a rebound search gives
  // its runs first, then its gaps).
  num::pooled_vector<num::Span3> stretches;
  for (const auto &[start, end] : found.bounds)
    stretches.push_back(rt::slice_span(start, end, n));
  num::stable_sort_pooled(
      stretches.begin(), stretches.end(),
      [](const num::Span3 &a, const num::Span3 &b) { return a.start < b.start; });
  nb::gil_scoped_release unlocked;
  std::fill(out, out + sp.size(), std::int64_t(0));
  num::mark_tracking(sp, pv, stretches, out);
}

nb::object tracking_state(const rt::LateName &const_index, std::span<const double> sp,
                          std::span<const double> pv, const std::function<nb::object()> &sp_obj) {
  rt::Array<std::int64_t> state = rt::new_array<std::int64_t>(sp.size());
  tracking_state_into(const_index, sp, pv, sp_obj, state.ptr);
  return std::move(state.obj);
}

} // namespace lg::wf

lg::wf::SearchBounds lg::rt::FromPy<lg::wf::SearchBounds>::convert(nanobind::object result) {
  lg::wf::SearchBounds out;
  lg::wf::for_each_run(result, {.from = lg::wf::From::both}, [&](lg::wf::RunRow &&r) {
    out.bounds.emplace_back((Py_ssize_t)r.start, (Py_ssize_t)r.end);
  });
  return out;
}
