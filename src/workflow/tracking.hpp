// Setpoint tracking, shared by the static-offset and the benchmark tasks: where SP follows PV,
// decided stretch by stretch between the long constant-SP runs of the record.
#pragma once

#include "numeric/pool.hpp"
#include "numeric/runs.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace lg::wf {

namespace nb = nanobind;

// ValueError "SP and PV must have the same length, got a and b" unless sp == pv.
void check_same_length(std::size_t sp, std::size_t pv);

// The bounds of a rebound const_index_v6(SP, 120) result: the entries of its run list (item 1),
// then of its gap list (item 2), each read as item[0] and item[1] through Python's slice-bound
// conversion.
struct SearchBounds {
  num::pooled_vector<std::pair<Py_ssize_t, Py_ssize_t>> bounds;
};

// The tracking state of a stretch (SP_tracking_detection_v2): a new int64 array of len(sp)
// samples, 1 where SP tracks PV, else 0; ValueError when the lengths differ. const_index is the
// run search as the offset module's namespace binds it: while it is the original the stretches
// are found in C++; otherwise it is called with (sp_obj(), 120) and its runs and gaps, clipped
// as slices of the stretch are, are taken in index order. The marking runs without the GIL.
nb::object tracking_state(const rt::LateName &const_index, std::span<const double> sp,
                          std::span<const double> pv, const std::function<nb::object()> &sp_obj);
// The same state written into out[0 .. len(sp)) (the caller's own int64 storage).
void tracking_state_into(const rt::LateName &const_index, std::span<const double> sp,
                         std::span<const double> pv, const std::function<nb::object()> &sp_obj,
                         std::int64_t *out);

} // namespace lg::wf

template <> struct lg::rt::FromPy<lg::wf::SearchBounds> {
  static lg::wf::SearchBounds convert(nanobind::object result);
};
