// Run lists as the package's searches give them, and the one reader of them.
//
// A run search (const_index_v6, equal_index_v6 ...) answers (total, runs, gaps), each of runs and
// gaps a list of [start, end, length] rows; a window split (get_subN_start_end_array) answers
// (starts, ends); some functions take a bare list of [start, end, ...] rows. Where such a result
// comes from a replaced function or from the caller, read_run_list takes it apart, each call site
// saying in a RunRead what it reads and how each entry becomes a number, so that the texts of a
// malformed result are the ones that site has always given.
#pragma once

#include "numeric/pool.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace lg::wf {

namespace nb = nanobind;

// Which rows are read.
enum class From : std::uint8_t {
  runs,    // item 1 of a run search's (total, runs, gaps)
  gaps,    // item 2
  both,    // item 1, then item 2
  rows,    // the object itself, a list of rows
  windows, // a window split's (starts, ends): the pairs of zip(starts, ends)
};

// How the result and each row are taken apart.
enum class Take : std::uint8_t {
  items,     // result[i] and row[i] as Python's o[i] reads them (rt::item), entries in order
  unpack,    // `total, runs, gaps = result` (`starts, ends = result`) and `start, end, length =
             // row`, with the interpreter's texts
  need_more, // rows unpacked with the texts "need more than k value(s) to unpack"
};

// How an entry becomes a number.
enum class Conv : std::uint8_t {
  skip,     // not read (the length only); an unpacked row still holds exactly three values
  slice,    // as a slice bound: __index__, clamped to the index range (rt::slice_bound)
  truncate, // int(): any number, truncated toward zero (rt::as_long_long)
  exact,    // an integer exactly: __index__, OverflowError beyond int64 (rt::as_index); a window
            // split's starts and ends as int64 arrays through numpy's safe conversion
  object,   // kept as the object given
};

struct RunRead {
  From from;
  Take take = Take::items;
  Conv bounds = Conv::slice; // start and end
  Conv length = Conv::skip;
  // ValueError "run bounds must not be negative, got k" for a negative converted bound.
  bool nonnegative = false;
};

// One row: its entries as converted (0 where not read or kept as objects), and those kept as the
// objects given (Conv::object).
struct RunRow {
  std::int64_t start = 0, end = 0, length = 0;
  nb::object start_obj, end_obj, length_obj;
};

struct RunList {
  nb::object total; // item 0 of an unpacked run search's result, else empty
  num::pooled_vector<RunRow> rows;
};

// The rows of obj as `how` says, in list order (runs before gaps); for windows, one row per pair
// until the shorter of starts and ends ends. Entries are read in index order.
RunList read_run_list(nb::handle obj, const RunRead &how);
// The same, each row handed to `row` as soon as it is read (a step that acts run by run fails
// where it always has, before a later row is read); returns the total of an unpacked result.
nb::object for_each_run(nb::handle obj, const RunRead &how,
                        const std::function<void(RunRow &&)> &row);

} // namespace lg::wf

namespace lg::prelude {
namespace wf = lg::wf;
} // namespace lg::prelude
