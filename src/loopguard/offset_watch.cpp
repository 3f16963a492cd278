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
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"
#include "workflow/tracking.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;
using num::Span3;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr std::int64_t kBiasWindowSamples = 3600; // longest analysis window of the bias score
constexpr double kBiasWindowOverlap = 0.9;        // overlap ratio of neighbouring windows
constexpr std::int64_t kShortestScoredRun = 300;  // untracked stretches shorter keep the default
constexpr double kUnscoredBias = 59.0;            // score of samples no stretch scores

// 1 when PV >= SP everywhere, -1 when PV <= SP everywhere, else 0; a record of one sample is
// broadcast against the other (n samples, the broadcast length).
long long position_flag(std::span<const double> sp, std::span<const double> pv, std::size_t n) {
  bool all_ge = true, all_le = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pv[pv.size() == 1 ? 0 : i], y = sp[sp.size() == 1 ? 0 : i];
    all_ge = all_ge && x >= y;
    all_le = all_le && x <= y;
  }
  return all_ge ? 1 : (all_le ? -1 : 0);
}

// The analysis windows of a record of n samples: get_subN_start_end_array(n, nperseg, 0.9);
// nothing when they cannot be formed (the split would divide by zero).
std::optional<num::pooled_vector<num::Window>> split_bias_windows(std::int64_t n,
                                                                  std::int64_t nperseg) {
  const std::int64_t count = num::window_count(n, nperseg, kBiasWindowOverlap);
  if (count < 0)
    return std::nullopt;
  num::pooled_vector<std::int64_t> start((std::size_t)count), end((std::size_t)count);
  num::window_bounds(n, nperseg, count, start.data(), end.data());
  num::pooled_vector<num::Window> out;
  for (std::int64_t k = 0; k < count; ++k)
    out.push_back({start[k], end[k]});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_const_index, late_equal_index, late_windows, late_tracking, late_bias,
    late_offset, late_position;

// What a rebound window split returns, read as its callers read it: the pairs of zip(starts,
// ends) (items 0 and 1), each bound through Python's slice-bound conversion.
constexpr wf::RunRead kWindowSplit{.from = wf::From::windows};
struct WindowBounds {
  num::pooled_vector<std::pair<Py_ssize_t, Py_ssize_t>> bounds;
};

// The runs of a rebound equal_index_v6(state, 0) (item 1): start and end through Python's
// slice-bound conversion, the length through int().
constexpr wf::RunRead kStateRuns{.from = wf::From::runs, .length = wf::Conv::truncate};
struct StateRuns {
  num::pooled_vector<Span3> runs;
};

// What SP_tracking_detection_v2 gave: the module's own int64 array, or the object a rebound one
// returned (converted to int64 only once the period is scored).
struct TrackingState {
  nb::object state;
  bool own = false;
};

// What offset_watch_v7 gave for one period: items 2 (scores) and 3 (tracking state) of its
// result; each stays empty where the module's own function wrote it into the task's array.
struct PeriodOffset {
  nb::object scores, state;
};

} // namespace

template <> struct lg::rt::FromPy<WindowBounds> {
  static WindowBounds convert(nb::object res) {
    WindowBounds w;
    wf::for_each_run(res, kWindowSplit, [&](wf::RunRow &&r) {
      w.bounds.emplace_back((Py_ssize_t)r.start, (Py_ssize_t)r.end);
    });
    return w;
  }
};

template <> struct lg::rt::FromPy<StateRuns> {
  static StateRuns convert(nb::object res) {
    StateRuns r;
    wf::for_each_run(res, kStateRuns, [&](wf::RunRow &&row) {
      r.runs.push_back({row.start, row.end, row.length});
    });
    return r;
  }
};

template <> struct lg::rt::FromPy<TrackingState> {
  static TrackingState convert(nb::object state) { return {std::move(state), false}; }
};

template <> struct lg::rt::FromPy<PeriodOffset> {
  static PeriodOffset convert(nb::object res) { return {rt::item(res, 2), rt::item(res, 3)}; }
};

namespace {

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

Pair whole_pair(nb::handle SP, nb::handle PV, const rt::Array<double> &sp,
                const rt::Array<double> &pv) {
  nb::object sp_o = nb::borrow(SP), pv_o = nb::borrow(PV);
  return {sp.span(), pv.span(), [sp_o] { return sp_o; }, [pv_o] { return pv_o; }};
}

nb::object tracking_direct(const Pair &p) {
  return wf::tracking_state(late_const_index, p.sp, p.pv, p.sp_obj);
}

// The analysis windows of get_subN_start_end_array(n, min(n, 3600), 0.9), as the slices of a
// record of n samples take them.
num::pooled_vector<num::Window> bias_windows(std::int64_t n) {
  const std::int64_t nperseg = n <= kBiasWindowSamples ? n : kBiasWindowSamples;
  const WindowBounds w = late_windows.call<WindowBounds>(
      [&] {
        const auto windows = split_bias_windows(n, nperseg);
        if (!windows)
          rt::raise(PyExc_ZeroDivisionError, "division by zero");
        WindowBounds b;
        for (const num::Window &x : *windows)
          b.bounds.emplace_back((Py_ssize_t)x.start, (Py_ssize_t)x.end);
        return b;
      },
      n, nperseg, kBiasWindowOverlap);
  num::pooled_vector<num::Window> out;
  for (const auto &[s, e] : w.bounds) {
    const Span3 r = slice_span(s, e, (Py_ssize_t)n);
    out.push_back({r.start, r.end});
  }
  return out;
}

// Per-sample bias scores of one stretch written into out[0 .. len(PV)) (float64 as computed, or
// int64 truncated toward zero).
template <class T> void write_bias_scores(const Pair &p, T *out) {
  const std::int64_t n = (std::int64_t)p.pv.size();
  if (n == 0)
    return; // nothing to score
  const num::pooled_vector<num::Window> windows = bias_windows(n);
  for (const num::Window &w : windows)
    if (w.end <= w.start)
      raise_empty_reduction("maximum");
  bool covered;
  {
    nb::gil_scoped_release unlocked;
    covered = num::windowed_bias_scores(p.sp, p.pv, windows, out);
  }
  if (!covered)
    raise_empty_reduction("maximum");
}

// Per-sample bias scores of one stretch: a new float64 array of len(PV) samples.
rt::Array<double> bias_direct(const Pair &p) {
  wf::check_same_length(p.sp.size(), p.pv.size());
  rt::Array<double> out = rt::new_array<double>(p.pv.size());
  write_bias_scores(p, out.ptr);
  return out;
}

// The per-sample bias scores of one stretch truncated toward zero into out[0 .. len(PV)), as
// get_PV_bias_score_v7's scores come out of the offset score's astype.
void bias_into(const Pair &p, std::int64_t *out) {
  wf::check_same_length(p.sp.size(), p.pv.size());
  write_bias_scores(p, out);
}

// The stretches of samples whose tracking state is 0, as [start, end, length] with the start and
// end clipped to the record; the length is the search's own.
num::pooled_vector<Span3> untracked_stretches(nb::handle state, std::size_t n) {
  StateRuns found = late_equal_index.call<StateRuns>(
      [&] {
        rt::Array<double> s = rt::as_array<double>(state);
        if (s.ndim != 1) // the search as bound takes any other shape
          return late_equal_index.call_object<StateRuns>(state, 0);
        nb::gil_scoped_release unlocked;
        return StateRuns{num::equal_runs(s.span(), 0.0).runs};
      },
      state, 0);
  for (Span3 &r : found.runs) {
    const Span3 clipped = slice_span(r.start, r.end, (Py_ssize_t)n);
    r.start = clipped.start;
    r.end = clipped.end;
  }
  return found.runs;
}

struct Offset {
  nb::object scores, state; // int64 arrays, left empty where written into the caller's storage
};

// offset_direct with the module's own tracking detection, run search and bias score: the
// tracking state and the scores go straight into int64 storage (the caller's where given), and
// the scored stretches are truncated as they are scored.
Offset offset_native(const Pair &p, std::int64_t *scores_out, std::int64_t *state_out) {
  wf::check_same_length(p.sp.size(), p.pv.size());
  const std::size_t n = p.pv.size();
  Offset out;
  rt::Array<std::int64_t> state, scores;
  if (!state_out) {
    state = rt::new_array<std::int64_t>(n);
    state_out = state.ptr;
    out.state = state.obj;
  }
  if (!scores_out) {
    scores = rt::new_array<std::int64_t>(n);
    scores_out = scores.ptr;
    out.scores = scores.obj;
  }
  wf::tracking_state_into(late_const_index, p.sp, p.pv, p.sp_obj, state_out);
  num::pooled_vector<Span3> scored;
  {
    nb::gil_scoped_release unlocked;
    for (const Span3 &r : num::equal_runs(std::span<const std::int64_t>(state_out, n), 0).runs)
      if (r.length >= kShortestScoredRun)
        scored.push_back(r);
    // The unscored samples: between the scored stretches, which the search gives in order.
    std::int64_t at = 0;
    for (const Span3 &r : scored) {
      std::fill(scores_out + at, scores_out + r.start, std::int64_t(kUnscoredBias));
      at = r.end;
    }
    std::fill(scores_out + at, scores_out + n, std::int64_t(kUnscoredBias));
  }
  for (const Span3 &r : scored)
    bias_into(p.sub(r.start, r.end), scores_out + r.start);
  return out;
}

// The offset scores and tracking state of one period. The scores are written to scores_out
// (n values) when given, else into a new int64 array; so is the state, to state_out, where the
// module's own functions compute it.
Offset offset_direct(const Pair &p, std::int64_t *scores_out = nullptr,
                     std::int64_t *state_out = nullptr) {
  if (all_original(late_tracking, late_equal_index, late_bias))
    return offset_native(p, scores_out, state_out);
  wf::check_same_length(p.sp.size(), p.pv.size());
  TrackingState tracking = late_tracking.call<TrackingState>(
      [&] {
        return TrackingState{tracking_direct(p), true};
      },
      p.sp_obj, p.pv_obj);
  const std::size_t n = p.pv.size();
  num::pooled_vector<double> bias;
  {
    nb::gil_scoped_release unlocked;
    bias.assign(n, kUnscoredBias);
  }
  for (const Span3 &r : untracked_stretches(tracking.state, n)) {
    if (r.length < kShortestScoredRun)
      continue;
    const Pair q = p.sub(r.start, r.end);
    rt::Array<double> score = rt::as_array<double>(
        late_bias.call([&] { return std::move(bias_direct(q).obj); }, q.sp_obj, q.pv_obj));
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
  out.state = tracking.own ? std::move(tracking.state)
                           : tracking.state.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
  return out;
}

// SP_PV_position_flag of two converted records: numpy's broadcast error for lengths that do not
// match; the comparison runs without the GIL.
long long position_of(const rt::Array<double> &sp, const rt::Array<double> &pv) {
  const auto n = (std::size_t)broadcast_length((Py_ssize_t)pv.n, (Py_ssize_t)sp.n);
  nb::gil_scoped_release unlocked;
  return position_flag(sp.span(), pv.span(), n);
}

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
  return nb::make_tuple(0, 0, r.scores, r.state);
}

nb::object SP_PV_position_flag(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP");
  rt::Array<double> pv = as_1d(a[1], "PV");
  return nb::int_(position_of(sp, pv));
}

struct Message {
  double low, high; // low <= score < high
  const char *cn, *en;
};
constexpr Message kOffsetMessages[3] = {
    {1, 60, "PV与SP静态偏差大。", "PV and SP have a large static bias. "},
    {60, 90, "PV与SP存在静态偏差。", "PV and SP have a static bias. "},
    {90, 101, "PV与SP无偏。", "PV and SP are unbiased. "},
};

nb::object Task_28_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[2], mask = a[3], loop_state = a[4];
  const Py_ssize_t N = nb::len(PV);
  const num::pooled_vector<Span3> periods = wf::load_periods(late_equal_index, mask);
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
    PeriodOffset r = late_offset.call<PeriodOffset>(
        [&] {
          convert();
          const Pair q = whole_pair(SP, PV, sp, pv).sub(s1, s2);
          const Span3 tgt = slice_span(s1, s2, N);
          // The scores go straight into the task's array when the period fits it.
          const bool in_place =
              (std::size_t)tgt.length == q.pv.size() && q.sp.size() == q.pv.size();
          Offset o = offset_direct(q, in_place ? score.ptr + tgt.start : nullptr,
                                   in_place ? tracking.ptr + tgt.start : nullptr);
          return PeriodOffset{std::move(o.scores), std::move(o.state)};
        },
        [&] { return slice_of(SP, s1, s2); }, [&] { return slice_of(PV, s1, s2); });
    if (r.scores.is_valid())
      wf::put_scores(score, s1, s2, r.scores);
    if (r.state.is_valid())
      wf::put_scores(tracking, s1, s2, r.state);
  }

  // Overall score: the mean of the scores above 0, truncated (no load period: NaN, which int()
  // refuses with ValueError).
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(score.span());
  }
  nb::object bias_score = rt::py_int_from_double(std::trunc(mean));

  nb::object flag = late_position.call(
      [&] {
        convert();
        return nb::object(nb::int_(position_of(sp, pv)));
      },
      SP, PV);

  const char *cn = "", *en = "";
  if (int_equals(loop_state, 2)) {
    const double s = std::trunc(mean);
    for (const Message &m : kOffsetMessages)
      if (m.low <= s && s < m.high) {
        cn = m.cn, en = m.en;
        break;
      }
  }

  return wf::task_return(wf::task_dict({{"PV_bias_array", score.obj},
                                        {"PV_bias_score", bias_score},
                                        {"task_msg_CN", nb::str(cn)},
                                        {"task_msg_EN", nb::str(en)},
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
  mod.bind_from("loopguard.utilities", {{"const_index_v6", late_const_index},
                                        {"equal_index_v6", late_equal_index},
                                        {"get_subN_start_end_array", late_windows},
                                        "task_decorator2"});

  mod.def_task({.name = "Task_28_v2",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           Param("loop_state").ann("int", Check::to_int), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Task_28_v2});

  nb::object one = nb::int_(1);
  mod.def({.name = "SP_tracking_detection_v2",
           .params = {Param("SP"), Param("PV")},
           .body = SP_tracking_detection_v2,
           .late = &late_tracking});
  mod.def({.name = "get_PV_bias_score_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = get_PV_bias_score_v7,
           .late = &late_bias});
  mod.def({.name = "offset_watch_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = offset_watch_v7,
           .late = &late_offset});
  mod.def({.name = "SP_PV_position_flag",
           .params = {Param("SP"), Param("PV")},
           .body = SP_PV_position_flag,
           .late = &late_position});
}
