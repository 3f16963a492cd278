// What the workflow tasks share around their own work: the load periods of the validity mask,
// read through the run search the task's module binds, the movement count that gates a task on
// a record that moves, and the result dictionaries every task hands back.
#pragma once

#include "numeric/pool.hpp"
#include "numeric/runs.hpp"
#include "numeric/steps.hpp"
#include "runtime/numpy.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace lg::wf {

namespace nb = nanobind;
using rt::Array;
using rt::LateName;

// Whether the length entry of a rebound search's runs is read.
enum class RunLength : std::uint8_t { skip, read };

// The load periods of a validity mask: the runs of equal_index_v6(mask, 1), with equal_index_v6
// as the task's module binds it now. While it is the original, a one-dimensional mask is
// searched in C++ (as float64, without the GIL). Otherwise the bound object is called and every
// run of its run list (item 1) is read as the tasks read it: item[0], item[1] and, with
// RunLength::read, item[2] each through Python's slice-bound conversion, in this order; runs read
// without their length carry 0 as it.
num::pooled_vector<num::Span3> load_periods(const LateName &equal_index, nb::handle mask,
                                            RunLength length = RunLength::skip);

// numpy.asarray(x, dtype=float64) of a record whose moves are counted: numpy's diff refuses a
// zero-dimensional one with its ValueError.
Array<double> as_diff_input(nb::handle x);
// The steps of a record along its last axis whose size passes `moves`, counted without the GIL.
template <class Moves> std::int64_t movement_count(const Array<double> &a, Moves moves) {
  const auto row_len = (std::size_t)a.shape(a.ndim - 1);
  nb::gil_scoped_release unlocked;
  return num::count_steps(a.ptr, a.n, row_len, moves);
}

// A new int64 array of n samples for scores written period by period: the samples outside every
// period (periods clipped to [0, n) as slices are) are 0, those inside are left to the caller,
// who writes every one of them. Saves zeroing what the periods overwrite.
Array<std::int64_t> zeros_outside(std::size_t n, const num::pooled_vector<num::Span3> &periods);
// out[0 .. n) zeroed outside every period (clipped as slices are); inside left as it is. For T
// std::int64_t and double.
template <class T>
void zero_outside(T *out, std::size_t n, const num::pooled_vector<num::Span3> &periods);

// scores[s1:s2] = src: a one-dimensional int64 array src of exactly that many samples is copied
// without the GIL; anything else goes through numpy's slice assignment.
void put_scores(Array<std::int64_t> &scores, Py_ssize_t s1, Py_ssize_t s2, nb::handle src);

// A new task result dict: work_flow_ctrl, error_code and warning at 0, then the given entries.
nb::object task_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries = {});
// What a task returns: (result, {}), no update of the loop's properties.
nb::object task_return(nb::handle result);

} // namespace lg::wf

namespace lg::prelude {
namespace wf = lg::wf;
} // namespace lg::prelude
