// Setpoint tracking and static offset of PV against SP.
//
// The numeric work runs in C++ over float64 buffers. Names that the functions call through the
// module namespace (the run searches, the window split and the module's own functions) are
// looked up at each call; while a name is bound to its original object the work stays in C++,
// a rebound name is called as a Python object with what the original would have received.
#include "numeric/offset.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using namespace lg::prelude;
using num::Span3;

// Names the module reads at call time.
rt::LateName late_const_index, late_equal_index, late_windows, late_tracking, late_bias,
    late_offset, late_position;

// ---------------------------------------------------------------------------------------------
// Small Python helpers

// The [start, end, length] triples of a run list as a rebound search returns it, with start and
// end as the slices of a record of n samples take them.
void read_runs(nb::handle runs, Py_ssize_t n, std::vector<Span3> &out) {
  for_each_item(runs, [&](nb::object item) {
    out.push_back(slice_span(slice_bound(get_index(item, 0)), slice_bound(get_index(item, 1)), n));
  });
}

// ---------------------------------------------------------------------------------------------
// Arrays

// A stretch of SP and PV: the float64 samples, and the same samples as the Python objects that a
// rebound helper receives (made only when one is needed).
struct Pair {
  std::span<const double> sp, pv;
  std::function<nb::object()> sp_obj, pv_obj;

  // The samples [s, e) of the stretch (both clipped as slices are).
  Pair sub(Py_ssize_t s, Py_ssize_t e) const {
    const Span3 a = slice_span(s, e, (Py_ssize_t)sp.size()),
                b = slice_span(s, e, (Py_ssize_t)pv.size());
    auto whole_sp = sp_obj, whole_pv = pv_obj;
    return {sp.subspan(a.start, a.length), pv.subspan(b.start, b.length),
            [whole_sp, s, e] { return slice_of(whole_sp(), s, e); },
            [whole_pv, s, e] { return slice_of(whole_pv(), s, e); }};
  }
};

void check_same_length(const Pair &p) {
  if (p.sp.size() != p.pv.size())
    rt::raise(PyExc_ValueError, "SP and PV must have the same length, got %zd and %zd",
              (Py_ssize_t)p.sp.size(), (Py_ssize_t)p.pv.size());
}

Pair whole_pair(nb::handle SP, nb::handle PV, const rt::Array<double> &sp,
                const rt::Array<double> &pv) {
  nb::object sp_o = nb::borrow(SP), pv_o = nb::borrow(PV);
  return {sp.span(), pv.span(), [sp_o] { return sp_o; }, [pv_o] { return pv_o; }};
}

// ---------------------------------------------------------------------------------------------
// SP tracking detection

// The stretches of const_index_v6(SP, 120): runs and gaps in index order.
std::vector<Span3> tracking_stretches(const Pair &p) {
  nb::object f = late_const_index.get();
  if (late_const_index.is_original(f)) {
    nb::gil_scoped_release unlocked;
    return num::setpoint_stretches(p.sp);
  }
  nb::object res = f(p.sp_obj(), rt::py_int(120));
  const Py_ssize_t n = (Py_ssize_t)p.sp.size();
  std::vector<Span3> all;
  read_runs(get_index(res, 1), n, all);
  read_runs(get_index(res, 2), n, all);
  std::stable_sort(all.begin(), all.end(),
                   [](const Span3 &a, const Span3 &b) { return a.start < b.start; });
  return all;
}

nb::object tracking_direct(const Pair &p) {
  check_same_length(p);
  std::vector<Span3> stretches = tracking_stretches(p);
  rt::Array<std::int64_t> state = rt::zeros<std::int64_t>(p.sp.size());
  {
    nb::gil_scoped_release unlocked;
    num::mark_tracking(p.sp, p.pv, stretches, state.ptr);
  }
  return std::move(state.obj);
}

// SP_tracking_detection_v2 as bound now; `own` tells whether the module's own function ran.
nb::object tracking_state(const Pair &p, bool &own) {
  nb::object f = late_tracking.get();
  own = late_tracking.is_original(f);
  if (own)
    return tracking_direct(p);
  return f(p.sp_obj(), p.pv_obj());
}

// ---------------------------------------------------------------------------------------------
// Windowed bias score

// The analysis windows of get_subN_start_end_array(n, min(n, 3600), 0.9), as the slices of a
// record of n samples take them.
std::vector<num::Window> bias_windows(std::int64_t n) {
  const std::int64_t nperseg = n <= 3600 ? n : 3600;
  std::vector<num::Window> out;
  nb::object f = late_windows.get();
  if (late_windows.is_original(f)) {
    const std::int64_t count = num::window_count(n, nperseg, 0.9);
    if (count < 0)
      rt::raise(PyExc_ZeroDivisionError, "division by zero");
    std::vector<std::int64_t> start((std::size_t)count), end((std::size_t)count);
    num::window_bounds(n, nperseg, count, start.data(), end.data());
    for (std::int64_t k = 0; k < count; ++k)
      out.push_back({start[k], end[k]});
    return out;
  }
  nb::object res = f(rt::py_int(n), rt::py_int(nperseg), rt::py_float(0.9));
  nb::object start = get_index(res, 0), end = get_index(res, 1);
  for_each_pair(start, end, [&](nb::object s, nb::object e) {
    const Span3 w = slice_span(slice_bound(s), slice_bound(e), (Py_ssize_t)n);
    out.push_back({w.start, w.end});
  });
  return out;
}

// Per-sample bias scores of one stretch: a new float64 array of len(PV) samples.
rt::Array<double> bias_direct(const Pair &p) {
  check_same_length(p);
  const std::int64_t n = (std::int64_t)p.pv.size();
  rt::Array<double> out = rt::new_array<double>((std::size_t)n);
  if (n == 0)
    return out; // nothing to score
  const std::vector<num::Window> windows = bias_windows(n);
  for (const num::Window &w : windows)
    if (w.end <= w.start)
      raise_empty_reduction("maximum");
  bool covered;
  {
    nb::gil_scoped_release unlocked;
    covered = num::windowed_bias_scores(p.sp, p.pv, windows, out.ptr);
  }
  if (!covered)
    raise_empty_reduction("maximum");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Static offset of one period

// The stretches of samples whose tracking state is 0, as [start, end, length] with the start and
// end clipped to the record; the length is the search's own.
std::vector<Span3> untracked_stretches(nb::handle state, std::size_t n) {
  nb::object f = late_equal_index.get();
  if (late_equal_index.is_original(f)) {
    rt::Array<double> s = rt::as_array<double>(state);
    if (s.ndim == 1) {
      nb::gil_scoped_release unlocked;
      return num::equal_runs(s.span(), 0.0).runs;
    }
  }
  nb::object res = f(state, rt::py_int(0));
  std::vector<Span3> out;
  for_each_item(get_index(res, 1), [&](nb::object item) {
    Span3 r =
        slice_span(slice_bound(get_index(item, 0)), slice_bound(get_index(item, 1)), (Py_ssize_t)n);
    r.length = rt::as_long_long(get_index(item, 2));
    out.push_back(r);
  });
  return out;
}

struct Offset {
  nb::object scores, state; // int64 arrays
};

// The offset scores and tracking state of one period. The scores are written to scores_out
// (n values) when given, else into a new int64 array.
Offset offset_direct(const Pair &p, std::int64_t *scores_out = nullptr) {
  check_same_length(p);
  bool own_state = false;
  nb::object state = tracking_state(p, own_state);
  const std::size_t n = p.pv.size();
  std::vector<double> bias;
  {
    nb::gil_scoped_release unlocked;
    bias.assign(n, 59.0);
  }
  for (const Span3 &r : untracked_stretches(state, n)) {
    if (r.length < 300)
      continue;
    const Pair q = p.sub(r.start, r.end);
    nb::object f = late_bias.get();
    rt::Array<double> score =
        late_bias.is_original(f) ? bias_direct(q) : rt::as_array<double>(f(q.sp_obj(), q.pv_obj()));
    // bias[start:end] = score, with numpy's broadcasting of a single value.
    const std::size_t len = (std::size_t)(r.end - r.start);
    if (score.ndim > 1)
      raise_assign_broadcast((Py_ssize_t)score.n, (Py_ssize_t)len);
    check_assignable((Py_ssize_t)score.n, (Py_ssize_t)len);
    nb::gil_scoped_release unlocked;
    paste(bias.data() + r.start, (Py_ssize_t)len, score.ptr, (Py_ssize_t)score.n);
  }
  Offset out;
  rt::Array<std::int64_t> scores;
  if (!scores_out) {
    scores = rt::new_array<std::int64_t>(n);
    scores_out = scores.ptr;
    out.scores = scores.obj;
  }
  {
    nb::gil_scoped_release unlocked;
    for (std::size_t i = 0; i < n; ++i)
      scores_out[i] = num::trunc_to_int64(bias[i]);
  }
  // The state as a new int64 array (the module's own function made one already).
  if (!own_state)
    state = state.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
  out.state = std::move(state);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Position of PV against SP

// 1 when PV >= SP everywhere, -1 when PV <= SP everywhere, else 0; numpy's broadcast error for
// lengths that do not match. The comparison runs without the GIL.
long long position_flag(const rt::Array<double> &sp, const rt::Array<double> &pv) {
  const std::size_t a = pv.n, b = sp.n;
  const auto n = (std::size_t)broadcast_length((Py_ssize_t)a, (Py_ssize_t)b);
  nb::gil_scoped_release unlocked;
  bool all_ge = true, all_le = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pv.ptr[a == 1 ? 0 : i], y = sp.ptr[b == 1 ? 0 : i];
    all_ge = all_ge && x >= y;
    all_le = all_le && x <= y;
  }
  return all_ge ? 1 : (all_le ? -1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Functions

nb::object SP_tracking_detection_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[1];
  rt::Array<double> sp = as_1d(SP, "SP");
  rt::Array<double> pv = as_1d(PV, "PV");
  return tracking_direct(whole_pair(SP, PV, sp, pv));
}

nb::object get_PV_bias_score_v7(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[1];
  rt::Array<double> sp = as_1d(SP, "SP");
  rt::Array<double> pv = as_1d(PV, "PV");
  return std::move(bias_direct(whole_pair(SP, PV, sp, pv)).obj);
}

nb::object offset_watch_v7(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[1];
  rt::Array<double> sp = as_1d(SP, "SP");
  rt::Array<double> pv = as_1d(PV, "PV");
  Offset r = offset_direct(whole_pair(SP, PV, sp, pv));
  nb::object zero = rt::py_int(0);
  return steal_or_throw(PyTuple_Pack(4, zero.ptr(), zero.ptr(), r.scores.ptr(), r.state.ptr()));
}

nb::object SP_PV_position_flag(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP");
  rt::Array<double> pv = as_1d(a[1], "PV");
  return rt::py_int(position_flag(sp, pv));
}

struct Message {
  double low, high; // low <= score < high
  const char *cn, *en;
};
constexpr Message offset_messages[3] = {
    {1, 60, "PV与SP静态偏差大。", "PV and SP have a large static bias. "},
    {60, 90, "PV与SP存在静态偏差。", "PV and SP have a static bias. "},
    {90, 101, "PV与SP无偏。", "PV and SP are unbiased. "},
};

nb::object Task_28_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[2], mask = a[3], loop_state = a[4];
  const Py_ssize_t N = length_of(PV);
  const std::vector<Span3> periods = wf::load_periods(late_equal_index, mask);
  rt::Array<std::int64_t> score = wf::zeros_outside((std::size_t)N, periods);
  rt::Array<std::int64_t> tracking = wf::zeros_outside((std::size_t)N, periods);

  rt::Array<double> sp, pv; // converted at first use
  auto convert = [&] {
    if (!sp.obj.is_valid()) {
      sp = as_1d(SP, "SP");
      pv = as_1d(PV, "PV");
    }
  };
  for (const Span3 &period : periods) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    nb::object f = late_offset.get();
    if (late_offset.is_original(f)) {
      convert();
      const Pair q = whole_pair(SP, PV, sp, pv).sub(s1, s2);
      const Span3 tgt = slice_span(s1, s2, N);
      // The scores go straight into the task's array when the period fits it.
      const bool in_place = (std::size_t)tgt.length == q.pv.size() && q.sp.size() == q.pv.size();
      Offset r = offset_direct(q, in_place ? score.ptr + tgt.start : nullptr);
      if (!in_place)
        wf::put_scores(score, s1, s2, r.scores);
      wf::put_scores(tracking, s1, s2, r.state);
    } else {
      nb::object tup = f(slice_of(SP, s1, s2), slice_of(PV, s1, s2));
      wf::put_scores(score, s1, s2, get_index(tup, 2));
      wf::put_scores(tracking, s1, s2, get_index(tup, 3));
    }
  }

  // Overall score: the mean of the scores above 0, truncated (no load period: NaN, which int()
  // refuses with ValueError).
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(score.span());
  }
  nb::object bias_score = rt::py_int_from_double(std::trunc(mean));

  nb::object flag;
  nb::object g = late_position.get();
  if (late_position.is_original(g)) {
    convert();
    flag = rt::py_int(position_flag(sp, pv));
  } else {
    flag = g(SP, PV);
  }

  const char *cn = "", *en = "";
  if (int_equals(loop_state, 2)) {
    const double s = std::trunc(mean);
    for (const Message &m : offset_messages)
      if (m.low <= s && s < m.high) {
        cn = m.cn, en = m.en;
        break;
      }
  }

  return wf::task_return(wf::task_dict({{"PV_bias_array", score.obj},
                                        {"PV_bias_score", bias_score},
                                        {"task_msg_CN", rt::py_str(cn)},
                                        {"task_msg_EN", rt::py_str(en)},
                                        {"SP_tracking_flag_array", tracking.obj},
                                        {"overall_bias_flag", flag}}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(offset_watch, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6",
                                        "get_subN_start_end_array", "task_decorator2"});

  mod.def_task({.name = "Task_28_v2",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           Param("loop_state").ann("int", Check::to_int), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Task_28_v2});

  nb::object one = rt::py_int(1);
  mod.def({.name = "SP_tracking_detection_v2",
           .params = {Param("SP"), Param("PV")},
           .body = SP_tracking_detection_v2});
  mod.def({.name = "get_PV_bias_score_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = get_PV_bias_score_v7});
  mod.def({.name = "offset_watch_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = offset_watch_v7});
  mod.def({.name = "SP_PV_position_flag",
           .params = {Param("SP"), Param("PV")},
           .body = SP_PV_position_flag});

  mod.late(late_const_index, "const_index_v6");
  mod.late(late_equal_index, "equal_index_v6");
  mod.late(late_windows, "get_subN_start_end_array");
  mod.late(late_tracking, "SP_tracking_detection_v2");
  mod.late(late_bias, "get_PV_bias_score_v7");
  mod.late(late_offset, "offset_watch_v7");
  mod.late(late_position, "SP_PV_position_flag");
}
