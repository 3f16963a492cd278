// Valve saturation of OP in automatic stretches.
//
// The numeric work runs in C++ over float64 buffers. Names that the functions call through the
// module namespace (the run searches and endstop_scan_v2) are looked up at each call; while a
// name is bound to its original object the work stays in C++, a rebound name is called as a
// Python object with what the original would have received.
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/runs.hpp"
#include "numeric/saturation.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace lg::prelude;
using num::Span3;

// ---------------------------------------------------------------------------------------------
// Algorithms (num::saturation_scores and its steps)

constexpr long long kWindowSeconds = 1800;   // long automatic stretch and saturation window
constexpr long long kJoinSeconds = 300;      // gap joined between two holds at one extreme
constexpr long long kJoinMin = 120;          // ... in samples, at least
constexpr std::int64_t kSaturatedBelow = 50; // sample scores from 1 to below this are saturated
// The message is given above this automatic-mode rate (percent), for an overall score from 1 to
// below kMessageBelow.
constexpr long long kMessageAutoRate = 50;
constexpr double kMessageBelow = 80;

// Samples of the saturation window and of the longest gap joined between two holds.
struct Lengths {
  std::int64_t window, join_gap;
};

// The runs a search reported over a record of n samples, as the scan uses them: each run's
// first sample as an index of the record, its end clipped as a slice, its length as given.
num::pooled_vector<Span3> runs_in(num::pooled_vector<Span3> reported, std::int64_t n) {
  for (Span3 &r : reported) {
    r.start = element_index(r.start, n);
    r.end = std::max(slice_span(r.start, r.end, n).end, r.start);
  }
  return reported;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_const_index_v6, late_equal_index_v6, late_endstop_scan_v2;

// A run search's result as the scan reads it: the run list `result[1]`, and of each run
// `run[0]`, `run[1]` and `run[2]`, each taken by int().
struct ReportedRuns {
  num::pooled_vector<Span3> runs;
};

// endstop_scan_v2's result as the task reads it: the scores `result[2]`; written: the native
// scan put them into the task's array already.
struct PeriodScores {
  nb::object scores;
  bool written = false;
};

} // namespace

template <> struct lg::rt::FromPy<ReportedRuns> {
  static ReportedRuns convert(nb::object result) {
    ReportedRuns r;
    wf::for_each_run(
        result,
        {.from = wf::From::runs, .bounds = wf::Conv::truncate, .length = wf::Conv::truncate},
        [&](wf::RunRow &&run) {
          r.runs.push_back({run.start, run.end, run.length});
        });
    return r;
  }
};

template <> struct lg::rt::FromPy<PeriodScores> {
  static PeriodScores convert(nb::object result) { return {rt::item(result, 2)}; }
};

namespace {

// const_index_v6(x, 2) as the module binds it now, over a record of n samples: the native
// search of `samples` while it is the original, else the bound object called with x (made only
// then).
template <class T, class X>
num::pooled_vector<Span3> constant_runs(std::span<const T> samples, X &&x, std::int64_t n) {
  ReportedRuns r = late_const_index_v6.call<ReportedRuns>(
      [&] { return ReportedRuns{num::const_runs(samples, 2.0).runs}; }, std::forward<X>(x),
      nb::int_(2));
  return runs_in(std::move(r.runs), n);
}

// OP and MODE_EST of one stretch: the float64 samples, and the same samples as the Python
// objects that a rebound run search receives (made only when one is needed).
struct Record {
  std::span<const double> op, mode;
  std::function<nb::object()> op_obj, mode_obj;
};

// The window length 1800 // data_sampling_time and the join gap max(300 // it, 120), for a
// sampling time from 1 to 1800 seconds.
Lengths lengths_for(nb::handle data_sampling_time) {
  if (!rt::has_index(data_sampling_time))
    rt::raise(PyExc_TypeError, "data_sampling_time must be an integer, got %.200s",
              rt::type_name(data_sampling_time));
  const rt::Index v = rt::as_index(data_sampling_time);
  const long long dst = v.value;
  if (v.overflow || dst < 1 || dst > kWindowSeconds)
    rt::raise(PyExc_ValueError, "data_sampling_time must lie from 1 to 1800, got %S", v.obj.ptr());
  return {kWindowSeconds / dst, std::max(kJoinSeconds / dst, kJoinMin)};
}

// The scan with a rebound const_index_v6: the bound object searches the mode, the marks of the
// long automatic runs and each window; the marking is the module's own.
void saturation_generic(const Record &r, Lengths len, std::int64_t *scores) {
  const auto n = (std::int64_t)r.op.size();
  rt::Array<std::int64_t> marks = rt::zeros<std::int64_t>((std::size_t)n);
  const num::pooled_vector<Span3> mode_runs = constant_runs(r.mode, r.mode_obj, n);
  num::mark_long_auto(r.mode, mode_runs, len.window, marks.ptr);
  for (std::int64_t i = 0; i < n; ++i)
    scores[i] = marks.ptr[i] == 1 ? 100 : 1;

  for (const Span3 &st : constant_runs(marks.span(), marks.obj, n)) {
    if (marks.ptr[st.start] != 1)
      continue;
    const std::span<const double> x = r.op.subspan(st.start, st.end - st.start);
    if (x.empty())
      rt::raise(PyExc_ValueError, "max() iterable argument is empty");
    const num::Extremes ext = num::scan_extremes(x);
    nb::object x_obj = slice_of(r.op_obj(), st.start, st.end);
    const auto m = (std::int64_t)x.size();
    std::int64_t *sat = scores + st.start;
    for (std::int64_t t : num::saturation_window_starts(m, len.window)) {
      const Span3 w = slice_span(t, t + len.window, m);
      num::pooled_vector<Span3> runs = constant_runs(
          x.subspan(w.start, w.length), [&] { return slice_of(x_obj, t, t + len.window); },
          w.length);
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
  if (all_original(late_const_index_v6)) {
    nb::gil_scoped_release unlocked;
    num::saturation_scores(r.op, r.mode, len.window, len.join_gap, out);
  } else {
    saturation_generic(r, len, out);
  }
  return result;
}

nb::object endstop_scan_v2(FunctionObject &, Args a) {
  nb::handle OP = a[0], MODE_EST = a[1];
  const Lengths len = lengths_for(a[2]);
  rt::Array<double> op = as_1d(OP, "OP");
  rt::Array<double> mode = as_1d(MODE_EST, "MODE_EST");
  nb::object op_o = op.obj, mode_o = nb::borrow(MODE_EST);
  nb::object scores = endstop_direct(
      {op.span(), mode.span(), [op_o] { return op_o; }, [mode_o] { return mode_o; }}, len);
  return nb::make_tuple(0, 0, scores);
}

// The rebuilt mode as the int64 samples it holds, when the scan may read them without a float64
// copy: a one-dimensional C-contiguous int64 ndarray, with the module's own run search.
// Otherwise an empty array.
rt::Array<std::int64_t> exact_int_mode(nb::handle MODE_EST) {
  std::optional<rt::Array<std::int64_t>> ints = rt::exact_array<std::int64_t>(MODE_EST);
  if (!ints || !all_original(late_const_index_v6))
    return {};
  return std::move(*ints);
}

// The module's own endstop_scan_v2 over the load periods of one task call: OP and MODE_EST are
// converted at the first period; the scores go straight into the task's array `sat` when the
// period fits it.
class PeriodScan {
public:
  PeriodScan(nb::handle OP, nb::handle MODE_EST, rt::Array<std::int64_t> &sat)
      : OP_(OP), MODE_EST_(MODE_EST), sat_(sat) {}

  PeriodScores operator()(Py_ssize_t s1, Py_ssize_t s2) {
    const auto N = (Py_ssize_t)sat_.n;
    if (!op_.obj.is_valid()) {
      op_ = as_1d(OP_, "OP");
      mode_ints_ = exact_int_mode(MODE_EST_);
      if (!mode_ints_.obj.is_valid())
        mode_ = as_1d(MODE_EST_, "MODE_EST");
    }
    if (mode_ints_.obj.is_valid()) {
      const Span3 ro = slice_span(s1, s2, (Py_ssize_t)op_.n),
                  rm = slice_span(s1, s2, (Py_ssize_t)mode_ints_.n), tgt = slice_span(s1, s2, N);
      if (ro.length == tgt.length && rm.length == ro.length) {
        nb::gil_scoped_release unlocked;
        num::saturation_scores(op_.span().subspan(ro.start, ro.length),
                               mode_ints_.span().subspan(rm.start, rm.length), kWindowSeconds,
                               kJoinSeconds, sat_.ptr + tgt.start);
        return {nb::none(), true};
      }
      mode_ = as_1d(MODE_EST_, "MODE_EST"); // the general path from here on
      mode_ints_ = {};
    }
    const Span3 ro = slice_span(s1, s2, (Py_ssize_t)op_.n),
                rm = slice_span(s1, s2, (Py_ssize_t)mode_.n), tgt = slice_span(s1, s2, N);
    nb::object op_o = op_.obj, mode_o = mode_.obj;
    const bool in_place = ro.length == tgt.length && rm.length == ro.length;
    nb::object part = endstop_direct({op_.span().subspan(ro.start, ro.length),
                                      mode_.span().subspan(rm.start, rm.length),
                                      [op_o, s1, s2] { return slice_of(op_o, s1, s2); },
                                      [mode_o, s1, s2] { return slice_of(mode_o, s1, s2); }},
                                     Lengths{kWindowSeconds, kJoinSeconds}, // sampling time 1
                                     in_place ? sat_.ptr + tgt.start : nullptr);
    return {std::move(part), in_place};
  }

private:
  nb::handle OP_, MODE_EST_;
  rt::Array<std::int64_t> &sat_;
  rt::Array<double> op_, mode_;       // converted at first use
  rt::Array<std::int64_t> mode_ints_; // or the rebuilt mode read as it is
};

nb::object Task_11B_v2(FunctionObject &, Args a) {
  nb::handle OP = a[0], d05 = a[1], mask = a[2];
  const std::size_t N = nb::len(OP);
  nb::object MODE_EST = d05["MODE_EST"];
  const num::pooled_vector<Span3> periods = wf::load_periods(late_equal_index_v6, mask);
  // Every sample of a load period receives its score: only the samples outside them are zeroed.
  rt::Array<std::int64_t> sat = wf::zeros_outside(N, periods);

  PeriodScan own_scan(OP, MODE_EST, sat);
  for (const Span3 &period : periods) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    PeriodScores part = late_endstop_scan_v2.call<PeriodScores>(
        [&] { return own_scan(s1, s2); }, [&] { return slice_of(OP, s1, s2); },
        [&] { return slice_of(MODE_EST, s1, s2); });
    if (!part.written)
      wf::put_scores(sat, s1, s2, part.scores);
  }

  // Overall score: the mean of the scores above 0, truncated (no load period: NaN, which int()
  // refuses with ValueError); the saturated count: scores above 0 and below 50.
  double mean;
  long long saturated = 0;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(sat.span());
    for (std::int64_t v : sat.span())
      saturated += v > 0 && v < kSaturatedBelow;
  }
  nb::object score = rt::py_int_from_double(std::trunc(mean));
  const double s = std::trunc(mean);

  const char *cn = "", *en = "";
  nb::object rate = d05["mode_est_auto_rate"];
  if (rate > nb::int_(kMessageAutoRate) && 1 <= s && s < kMessageBelow) {
    cn = "自控回路阀门饱和。";
    en = "The control loop valve is saturated. ";
  }

  return wf::task_return(wf::task_dict({{"OP_saturation_array", sat.obj},
                                        {"OP_saturation_score", score},
                                        {"OP_saturation_len", nb::int_(saturated)},
                                        {"task_msg_CN", nb::str(cn)},
                                        {"task_msg_EN", nb::str(en)}}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(endstop_scan, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {{"const_index_v6", late_const_index_v6},
                                        {"equal_index_v6", late_equal_index_v6},
                                        "get_subN_start_end_array",
                                        "task_decorator2"});

  mod.def_task(
      {.name = "Task_11B_v2",
       .params = {Param("OP"), dict_param("task_return_dict_05"), Param("loop_state_array"),
                  dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_11B_v2});

  mod.def({.name = "endstop_scan_v2",
           .params = {Param("OP"), Param("MODE_EST"), Param("data_sampling_time", nb::int_(1))},
           .body = endstop_scan_v2,
           .late = &late_endstop_scan_v2});
}
