// Valve saturation of OP in automatic stretches.
//
// The numeric work runs in C++ over float64 buffers. Names that the functions call through the
// module namespace (the run searches and endstop_scan_v2) are looked up at each call; while a
// name is bound to its original object the work stays in C++, a rebound name is called as a
// Python object with what the original would have received.
#include "numeric/reduce.hpp"
#include "numeric/runs.hpp"
#include "numeric/saturation.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace lg::prelude;
using num::Span3;

// Names the module reads at call time.
rt::LateName late_const_index, late_equal_index, late_endstop;

constexpr long long kWindowSeconds = 1800; // long automatic stretch and saturation window
constexpr long long kJoinSeconds = 300;    // gap joined between two holds at one extreme
constexpr long long kJoinMin = 120;        // ... in samples, at least

// ---------------------------------------------------------------------------------------------
// Small Python helpers

// The run list (element 1) of a rebound const_index_v6(x, 2), over a record of n samples: each
// run's first sample as an index of the record, its end clipped as a slice, its length as given.
std::vector<Span3> runs_of(nb::handle search, nb::handle x, Py_ssize_t n) {
  nb::object res = search(x, rt::py_int(2));
  std::vector<Span3> out;
  for_each_item(get_index(res, 1), [&](nb::object item) {
    const Py_ssize_t start = element_index(rt::as_long_long(get_index(item, 0)), n);
    const Span3 sl = slice_span(start, rt::as_long_long(get_index(item, 1)), n);
    out.push_back({start, std::max(sl.end, start), rt::as_long_long(get_index(item, 2))});
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arrays

// OP and MODE_EST of one stretch: the float64 samples, and the same samples as the Python
// objects that a rebound run search receives (made only when one is needed).
struct Record {
  std::span<const double> op, mode;
  std::function<nb::object()> op_obj, mode_obj;
};

// ---------------------------------------------------------------------------------------------
// Saturation of one stretch

struct Lengths {
  std::int64_t window, join_gap;
};

// The window length 1800 // data_sampling_time and the join gap max(300 // it, 120), for a
// sampling time from 1 to 1800 seconds.
Lengths lengths_for(nb::handle data_sampling_time) {
  if (!PyIndex_Check(data_sampling_time.ptr()))
    rt::raise(PyExc_TypeError, "data_sampling_time must be an integer, got %.200s",
              Py_TYPE(data_sampling_time.ptr())->tp_name);
  nb::object v = steal_or_throw(PyNumber_Index(data_sampling_time.ptr()));
  int overflow = 0;
  const long long dst = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (dst == -1 && PyErr_Occurred())
    rt::raise_current();
  if (overflow || dst < 1 || dst > kWindowSeconds)
    rt::raise(PyExc_ValueError, "data_sampling_time must lie from 1 to 1800, got %S", v.ptr());
  return {kWindowSeconds / dst, std::max(kJoinSeconds / dst, kJoinMin)};
}

// The scan with a rebound const_index_v6: each search is the bound object's, the marking the
// module's own.
void saturation_generic(nb::handle search, const Record &r, Lengths len, std::int64_t *scores) {
  const Py_ssize_t n = (Py_ssize_t)r.op.size();
  rt::Array<std::int64_t> marks = rt::zeros<std::int64_t>((std::size_t)n);
  const std::vector<Span3> mode_runs = runs_of(search, r.mode_obj(), n);
  num::mark_long_auto(r.mode, mode_runs, len.window, marks.ptr);
  for (Py_ssize_t i = 0; i < n; ++i)
    scores[i] = marks.ptr[i] == 1 ? 100 : 1;

  for (const Span3 &st : runs_of(search, marks.obj, n)) {
    if (marks.ptr[st.start] != 1)
      continue;
    const std::span<const double> x = r.op.subspan(st.start, st.end - st.start);
    if (x.empty())
      rt::raise(PyExc_ValueError, "max() iterable argument is empty");
    const num::Extremes ext = num::scan_extremes(x);
    nb::object x_obj = slice_of(r.op_obj(), st.start, st.end);
    const Py_ssize_t m = (Py_ssize_t)x.size();
    std::int64_t *sat = scores + st.start;
    for (std::int64_t t : num::saturation_window_starts(m, len.window)) {
      nb::object window = slice_of(x_obj, t, t + len.window);
      const Span3 w = slice_span(t, t + len.window, m);
      std::vector<Span3> runs = runs_of(search, window, w.length);
      for (Span3 &row : runs) {
        row.start += t;
        row.end += t;
      }
      num::mark_extreme_runs(x, ext, runs, len.join_gap, sat);
    }
  }
}

// endstop_scan_v2 on one stretch: the scores written to out (len(OP) values) when given, else
// a new int64 array of them (returned; None when written to out).
nb::object endstop_direct(const Record &r, Lengths len, std::int64_t *out = nullptr) {
  if (r.op.size() != r.mode.size())
    rt::raise(PyExc_ValueError, "OP and MODE_EST must have the same length, got %zd and %zd",
              (Py_ssize_t)r.op.size(), (Py_ssize_t)r.mode.size());
  nb::object result = nb::none();
  if (!out) {
    rt::Array<std::int64_t> scores = rt::new_array<std::int64_t>(r.op.size());
    out = scores.ptr;
    result = std::move(scores.obj);
  }
  nb::object f = late_const_index.get();
  if (late_const_index.is_original(f)) {
    nb::gil_scoped_release unlocked;
    num::saturation_scores(r.op, r.mode, len.window, len.join_gap, out);
  } else {
    saturation_generic(f, r, len, out);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Functions

nb::object endstop_scan_v2(FunctionObject &, Args a) {
  nb::handle OP = a[0], MODE_EST = a[1];
  const Lengths len = lengths_for(a[2]);
  rt::Array<double> op = as_1d(OP, "OP");
  rt::Array<double> mode = as_1d(MODE_EST, "MODE_EST");
  nb::object op_o = op.obj, mode_o = nb::borrow(MODE_EST);
  nb::object scores = endstop_direct(
      {op.span(), mode.span(), [op_o] { return op_o; }, [mode_o] { return mode_o; }}, len);
  nb::object zero = rt::py_int(0);
  return steal_or_throw(PyTuple_Pack(3, zero.ptr(), zero.ptr(), scores.ptr()));
}

// The rebuilt mode as the int64 samples it holds, when the scan may read them without a float64
// copy: a one-dimensional C-contiguous int64 ndarray, with the module's own run search.
// Otherwise an empty array.
rt::Array<std::int64_t> exact_int_mode(nb::handle MODE_EST) {
  if (!PyArray_CheckExact(MODE_EST.ptr()) || !late_const_index.is_original(late_const_index.get()))
    return {};
  auto *a = (PyArrayObject *)MODE_EST.ptr();
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_INT64 || !PyArray_ISCARRAY_RO(a))
    return {};
  return rt::as_array<std::int64_t>(MODE_EST);
}

nb::object Task_11B_v2(FunctionObject &, Args a) {
  nb::handle OP = a[0], d05 = a[1], mask = a[2];
  const Py_ssize_t N = length_of(OP);
  nb::object MODE_EST = get_item(d05, "MODE_EST");
  rt::Array<std::int64_t> sat = rt::zeros<std::int64_t>((std::size_t)N);

  rt::Array<double> op, mode;        // converted at first use
  rt::Array<std::int64_t> mode_ints; // or the rebuilt mode read as it is
  for (const Span3 &period : wf::load_periods(late_equal_index, mask)) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    nb::object f = late_endstop.get();
    nb::object part;
    if (late_endstop.is_original(f)) {
      if (!op.obj.is_valid()) {
        op = as_1d(OP, "OP");
        mode_ints = exact_int_mode(MODE_EST);
        if (!mode_ints.obj.is_valid())
          mode = as_1d(MODE_EST, "MODE_EST");
      }
      if (mode_ints.obj.is_valid()) {
        const Span3 ro = slice_span(s1, s2, (Py_ssize_t)op.n),
                    rm = slice_span(s1, s2, (Py_ssize_t)mode_ints.n), tgt = slice_span(s1, s2, N);
        if (ro.length == tgt.length && rm.length == ro.length) {
          nb::gil_scoped_release unlocked;
          num::saturation_scores(op.span().subspan(ro.start, ro.length),
                                 mode_ints.span().subspan(rm.start, rm.length), kWindowSeconds,
                                 kJoinSeconds, sat.ptr + tgt.start);
          continue;
        }
        mode = as_1d(MODE_EST, "MODE_EST"); // the general path from here on
        mode_ints = {};
      }
      const Span3 ro = slice_span(s1, s2, (Py_ssize_t)op.n),
                  rm = slice_span(s1, s2, (Py_ssize_t)mode.n), tgt = slice_span(s1, s2, N);
      nb::object op_o = op.obj, mode_o = mode.obj;
      // The scores go straight into the task's array when the period fits it.
      const bool in_place = ro.length == tgt.length && rm.length == ro.length;
      part = endstop_direct({op.span().subspan(ro.start, ro.length),
                             mode.span().subspan(rm.start, rm.length),
                             [op_o, s1, s2] { return slice_of(op_o, s1, s2); },
                             [mode_o, s1, s2] { return slice_of(mode_o, s1, s2); }},
                            Lengths{kWindowSeconds, kJoinSeconds}, // sampling time 1
                            in_place ? sat.ptr + tgt.start : nullptr);
      if (in_place)
        continue;
    } else {
      nb::object tup = f(slice_of(OP, s1, s2), slice_of(MODE_EST, s1, s2));
      part = get_index(tup, 2);
    }
    wf::put_scores(sat, s1, s2, part);
  }

  // Overall score: the mean of the scores above 0, truncated (no load period: NaN, which int()
  // refuses with ValueError); the saturated count: scores above 0 and below 50.
  double mean;
  long long saturated = 0;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(sat.span());
    for (std::int64_t v : sat.span())
      saturated += v > 0 && v < 50;
  }
  nb::object score = rt::py_int_from_double(std::trunc(mean));
  const double s = std::trunc(mean);

  const char *cn = "", *en = "";
  nb::object rate = get_item(d05, "mode_est_auto_rate");
  const bool high_rate = compare(rate, rt::py_int(50), Py_GT);
  if (high_rate && 1 <= s && s < 80) {
    cn = "自控回路阀门饱和。";
    en = "The control loop valve is saturated. ";
  }

  return wf::task_return(wf::task_dict({{"OP_saturation_array", sat.obj},
                                        {"OP_saturation_score", score},
                                        {"OP_saturation_len", rt::py_int(saturated)},
                                        {"task_msg_CN", rt::py_str(cn)},
                                        {"task_msg_EN", rt::py_str(en)}}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(endstop_scan, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6",
                                        "get_subN_start_end_array", "task_decorator2"});

  mod.def_task(
      {.name = "Task_11B_v2",
       .params = {Param("OP"), dict_param("task_return_dict_05"), Param("loop_state_array"),
                  dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_11B_v2});

  mod.def({.name = "endstop_scan_v2",
           .params = {Param("OP"), Param("MODE_EST"), Param("data_sampling_time", rt::py_int(1))},
           .body = endstop_scan_v2});

  mod.late(late_const_index, "const_index_v6");
  mod.late(late_equal_index, "equal_index_v6");
  mod.late(late_endstop, "endstop_scan_v2");
}
