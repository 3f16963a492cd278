// Run lists as the package's searches give them, and the one reader of them.
#include "workflow/run_lists.hpp"

#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"

namespace lg::wf {

namespace {

using rt::Shortfall;

// Zero passes. The argument is the already converted integer, so the message shows the number that
// would have been used, not the object the caller gave.
void check_bound(std::int64_t value, bool nonnegative) {
  if (nonnegative && value < 0)
    rt::raise(PyExc_ValueError, "run bounds must not be negative, got %lld", (long long)value);
}

// One entry as `conv` asks; the object is kept for Conv::object.
void convert(nb::handle v, Conv conv, bool nonnegative, std::int64_t &value, nb::object &obj) {
  // Skip and object leave before the sign check below, so `nonnegative` has no effect on them and
  // `value` keeps the 0 it had in RunRow.
  switch (conv) {
  case Conv::skip:
    return;
  case Conv::object:
    obj = nb::borrow(v);
    return;
  case Conv::slice:
    value = rt::slice_bound(v);
    break;
  case Conv::truncate:
    value = rt::as_long_long(v);
    break;
  case Conv::exact:
    value = rt::as_index(v).exact();
    break;
  }
  check_bound(value, nonnegative);
}

using Sink = std::function<void(RunRow &&)>;

void read_row(nb::handle row, const RunRead &how, const Sink &out) {
  RunRow r;
  if (how.take == Take::items) {
    // Start is fetched, converted and checked before item 1 is looked up, so a row with a bad
    // start raises for it even if its end is missing.
    convert(rt::item(row, 0), how.bounds, how.nonnegative, r.start, r.start_obj);
    convert(rt::item(row, 1), how.bounds, how.nonnegative, r.end, r.end_obj);
    // A skipped length is not even fetched, so two-entry rows are accepted here. The `false` lets
    // a negative length through, since only bounds are checked.
    if (how.length != Conv::skip)
      convert(rt::item(row, 2), how.length, false, r.length, r.length_obj);
  } else {
    // The whole row is taken apart before any entry is converted, so a row of the wrong size fails
    // ahead of a bad start, unlike with items.
    const std::vector<nb::object> v = rt::unpack(
        row, 3, how.take == Take::need_more ? Shortfall::need_more : Shortfall::interpreter);
    convert(v[0], how.bounds, how.nonnegative, r.start, r.start_obj);
    convert(v[1], how.bounds, how.nonnegative, r.end, r.end_obj);
    convert(v[2], how.length, false, r.length, r.length_obj);
  }
  out(std::move(r));
}

void read_rows(nb::handle rows, const RunRead &how, const Sink &out) {
  for (nb::handle row : rows)
    read_row(row, how, out);
}

void read_windows(nb::handle obj, const RunRead &how, const Sink &out) {
  nb::object starts, ends;
  if (how.take == Take::items) {
    starts = rt::item(obj, 0);
    ends = rt::item(obj, 1);
  } else {
    std::vector<nb::object> v = rt::unpack(obj, 2);
    starts = std::move(v[0]);
    ends = std::move(v[1]);
  }
  // Both arrays are converted in full before the first row goes out, and unequal lengths raise:
  // starts [0, 5] with ends [3] give no row at all.
  if (how.bounds == Conv::exact) {
    rt::Array<std::int64_t> s = rt::as_array<std::int64_t>(starts);
    rt::Array<std::int64_t> e = rt::as_array<std::int64_t>(ends);
    if (s.ndim != 1 || e.ndim != 1 || s.n != e.n)
      rt::raise(PyExc_ValueError, "window starts and ends must be two arrays of equal length");
    for (std::size_t i = 0; i < s.n; ++i) {
      RunRow r;
      check_bound(r.start = s.ptr[i], how.nonnegative);
      check_bound(r.end = e.ptr[i], how.nonnegative);
      out(std::move(r));
    }
    return;
  }
  rt::for_each_pair(starts, ends, [&](nb::object s, nb::object e) {
    RunRow r;
    convert(s, how.bounds, how.nonnegative, r.start, r.start_obj);
    convert(e, how.bounds, how.nonnegative, r.end, r.end_obj);
    out(std::move(r));
  });
}

} // namespace

nb::object for_each_run(nb::handle obj, const RunRead &how, const Sink &row) {
  if (how.from == From::windows) {
    read_windows(obj, how, row);
    return {};
  }
  if (how.from == From::rows) {
    read_rows(obj, how, row);
    return {};
  }
  nb::object total, runs, gaps;
  // Only unpack takes the outer result apart; need_more changes how rows are read, and its lists
  // are fetched by index below.
  if (how.take == Take::unpack) {
    std::vector<nb::object> v = rt::unpack(obj, 3);
    total = std::move(v[0]);
    runs = std::move(v[1]);
    gaps = std::move(v[2]);
  }
  if (how.from == From::runs || how.from == From::both)
    read_rows(runs.is_valid() ? runs : rt::item(obj, 1), how, row);
  // With both, every run has already reached the callback before item 2 is fetched, so an error in
  // the gaps comes after the runs' effects.
  if (how.from == From::gaps || how.from == From::both)
    read_rows(gaps.is_valid() ? gaps : rt::item(obj, 2), how, row);
  return total;
}

RunList read_run_list(nb::handle obj, const RunRead &how) {
  RunList out;
  out.total = for_each_run(obj, how, [&](RunRow &&r) { out.rows.push_back(std::move(r)); });
  return out;
}

} // namespace lg::wf
