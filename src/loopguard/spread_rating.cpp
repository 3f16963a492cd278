// Three-sigma benchmark assessment: the rated setpoint of a stretch, the windowed error score
// against a benchmark band, the band itself (fixed, or learned and handed back to the host) and
// the benchmark task.
//
// The numeric work runs in C++ over float64 buffers without the GIL. The module's functions reach
// one another, and the helpers they import, through the module namespace at each call: while a
// name still holds the object bound at load the C++ path runs directly; a rebound name is called
// as a Python object with what the caller would have passed it, and its result is read in one
// place per kind of result.
#include "numeric/offset.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/entry.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"
#include "workflow/tracking.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using num::Span3;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr double kBandFloor = 1e-05;          // smallest band a score or the task uses
constexpr double kStableFraction = 0.03;      // stable: |SP - PV| within this part of SP's range
constexpr std::int64_t kLongestWindow = 3600; // samples: longest window of the error score
constexpr double kWindowOverlap = 0.9;        // overlap ratio of neighbouring error windows
constexpr double kLearnedShare = 0.6;         // share of the estimate a learned band aims at
constexpr double kLearnStep = 0.012;          // 2 % of that share, added per call ...
constexpr double kLearnKeep = 0.98;           // ... to 98 % of the old band

// (max(sp) - min(sp)) * 0.03 of a non-empty stretch (NaN when it holds NaN).
double stable_threshold_of(std::span<const double> sp) {
  return num::extent(sp.data(), (std::ptrdiff_t)sp.size()).span() * kStableFraction;
}

// out[s1 .. s1 + num) := linspace(a, b, num); the caller has checked the range.
void line(double *out, std::int64_t num, double a, double b) { num::linspace(a, b, num, out); }

// Straight lines over the stretches where SP tracks PV: from the stretch's first SP value to its
// last, both read from sp.
void straighten_tracked(std::span<const double> sp, const num::pooled_vector<Span3> &tracked,
                        double *est) {
  for (const Span3 &t : tracked)
    line(est + t.start, t.length, sp[t.start], sp[t.end - 1]);
}

// Stable flags as 0/1 doubles: |sp - pv| <= threshold (NaN is never stable).
num::pooled_vector<double> stable_flags(std::span<const double> sp, std::span<const double> pv,
                                        double threshold) {
  num::pooled_vector<double> f(pv.size());
  for (std::size_t k = 0; k < pv.size(); ++k)
    f[k] = std::fabs(sp[k] - pv[k]) <= threshold ? 1.0 : 0.0;
  return f;
}

// The stretches where |sp - pv| <= threshold, as equal_index_v6 finds them in the stable flags
// (every run of stable samples, one sample included), without forming the flags.
num::pooled_vector<Span3> stable_runs(std::span<const double> sp, std::span<const double> pv,
                                      double threshold) {
  num::pooled_vector<Span3> runs;
  const auto n = (std::int64_t)pv.size();
  std::int64_t start = -1;
  for (std::int64_t k = 0; k < n; ++k) {
    const bool stable = std::fabs(sp[k] - pv[k]) <= threshold;
    if (stable && start < 0)
      start = k;
    if (!stable && start >= 0) {
      runs.push_back({start, k, k - start});
      start = -1;
    }
  }
  if (start >= 0)
    runs.push_back({start, n, n - start});
  return runs;
}

// A ramp between two neighbouring stable stretches: from the last sample of the first, with its
// own value, to SP[end_index] at sample end_index - 1. Both end values come from sp, never from
// the partly rewritten out.
struct Ramp {
  std::int64_t start, end;
};

num::pooled_vector<Ramp> ramps_between(const num::pooled_vector<Span3> &stable) {
  num::pooled_vector<Ramp> r;
  for (std::size_t k = 0; k + 1 < stable.size(); ++k)
    r.push_back({stable[k].end - 1, stable[k + 1].start});
  return r;
}

void apply_ramps(std::span<const double> sp, const num::pooled_vector<Ramp> &ramps, double *out) {
  for (const Ramp &r : ramps)
    if (r.end > r.start)
      line(out + r.start, r.end - r.start, sp[r.start], sp[r.end]);
}

// ---------------------------------------------------------------------------------------------
// Windowed error score

// The stretch whose error sp[i] - pv[i] is scored, read a window at a time.
struct ErrorView {
  const double *sp, *pv;
};

// The window's error spread estimate: the smaller of half its range (NaN when the error holds
// NaN) and three numpy standard deviations. `e` holds the window's n >= 1 errors, `range` their
// extent.
double error_spread(const double *e, std::ptrdiff_t n, const num::Extent &range) {
  const double h = 0.5 * range.span();
  const double m = (0.0 + num::pairwise_sum(e, n)) / (double)n;
  const num::v2d m2 = num::splat2(m);
  const double var = (0.0 + num::pairwise_sum_of2(
                                [e, m](std::ptrdiff_t i) {
                                  const double d = e[i] - m;
                                  return d * d;
                                },
                                [e, m2](std::ptrdiff_t i) {
                                  const num::v2d d = num::load2(e + i) - m2;
                                  return d * d;
                                },
                                0, n)) /
                     (double)n;
  const double s = 3 * std::sqrt(var);
  return h < s ? h : s;
}

// Window score: the error's spread estimate against the band, by the law
// 100 * 0.6^((ratio - 1) / 2) limited to 1 .. 100. A NaN ratio fails the first limit and scores
// 100. `scratch` receives the window's errors, their extent taken as they are written: the two
// passes of the standard deviation then read one array.
double window_score(ErrorView e, std::ptrdiff_t begin, std::ptrdiff_t n, double band,
                    num::pooled_vector<double> &scratch) {
  static const double kRate = -std::log(0.6) / 2;
  if (scratch.size() < (std::size_t)n)
    scratch.resize((std::size_t)n);
  double *w = scratch.data();
  const num::Extent range = num::difference_into(e.sp + begin, e.pv + begin, n, w);
  const double ratio = error_spread(w, n, range) / band;
  double v = 100 * std::exp(-kRate * (ratio - 1));
  v = v < 100 ? v : 100;
  v = v > 1 ? v : 1;
  return v;
}

// Per-sample means of the scores of the windows [start[k], end[k]) that cover each sample, in
// window order (numpy's mean of the row's entries). Windows are non-empty and inside [0, n).
// Samples that no window covers get NaN, the mean of nothing.
// `put(from, to, v)` receives the mean v of samples from .. to - 1.
template <class Put>
void mean_cover(std::size_t n, const num::pooled_vector<std::int64_t> &start,
                const num::pooled_vector<std::int64_t> &end,
                const num::pooled_vector<double> &score, Put put) {
  const std::size_t W = score.size();
  auto first_of = [&start](std::size_t k) { return start[k]; };
  auto end_of = [&end](std::size_t k) { return end[k]; };
  if (num::windows_in_order(W, first_of, end_of)) {
    // A stretch of samples held by the same windows has one mean.
    num::for_each_cover(
        (std::int64_t)n, W, first_of, end_of,
        [&](std::int64_t from, std::int64_t to, std::size_t lo, std::size_t hi) {
          put((std::size_t)from, (std::size_t)to, num::mean({score.data() + lo, hi - lo}));
        });
    return;
  }
  // Windows in any order: gather each sample's scores in window order.
  num::pooled_vector<std::size_t> offset(n + 1, 0);
  for (std::size_t k = 0; k < W; ++k)
    for (std::int64_t i = start[k]; i < end[k]; ++i)
      ++offset[(std::size_t)i + 1];
  for (std::size_t i = 0; i < n; ++i)
    offset[i + 1] += offset[i];
  num::pooled_vector<double> cells(offset[n]);
  num::pooled_vector<std::size_t> fill(offset.begin(), offset.end() - 1);
  for (std::size_t k = 0; k < W; ++k)
    for (std::int64_t i = start[k]; i < end[k]; ++i)
      cells[fill[(std::size_t)i]++] = score[k];
  for (std::size_t i = 0; i < n; ++i)
    put(i, i + 1, num::mean({cells.data() + offset[i], offset[i + 1] - offset[i]}));
}

// The windowed error score of one stretch: ev = sp - pv, every window scored, every sample the
// mean score of its windows, handed to put(from, to, v) a stretch of equal means at a time.
template <class Put>
void ev_score(std::span<const double> sp, std::span<const double> pv, double band,
              const num::pooled_vector<std::int64_t> &start,
              const num::pooled_vector<std::int64_t> &end, Put put) {
  const std::size_t n = pv.size();
  const ErrorView ev{sp.data(), pv.data()};
  num::pooled_vector<double> score(start.size()), scratch;
  for (std::size_t k = 0; k < start.size(); ++k)
    score[k] = window_score(ev, start[k], end[k] - start[k], band, scratch);
  mean_cover(n, start, end, score, put);
}

// 3 * std(SP - PV) as numpy computes it, a record of one sample broadcast against n samples.
double three_sigma_estimate(std::span<const double> sp, std::span<const double> pv, std::size_t n) {
  if (sp.size() == n && pv.size() == n && n > 0)
    return 3 * std::sqrt(num::var_of_difference(sp, pv));
  num::pooled_vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = sp[sp.size() == 1 ? 0 : i] - pv[pv.size() == 1 ? 0 : i];
  return 3 * num::std_dev(d);
}

// The window bounds of the error score over n samples: get_subN_start_end_array(n, nperseg,
// 0.9); nothing when the windows cannot advance (zero step).
std::optional<std::pair<num::pooled_vector<std::int64_t>, num::pooled_vector<std::int64_t>>>
split_error_windows(std::int64_t n, std::int64_t nperseg) {
  const std::int64_t num = num::window_count(n, nperseg, kWindowOverlap);
  if (num < 0)
    return std::nullopt;
  num::pooled_vector<std::int64_t> start((std::size_t)num), end((std::size_t)num);
  num::window_bounds(n, nperseg, num, start.data(), end.data());
  return std::make_pair(std::move(start), std::move(end));
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_np, late_tracking, late_equal_index, late_windows, late_band, late_rated,
    late_ev_score, late_performance, late_sp_est, late_auto;
rt::LateName late_tracking_runs; // const_index_v6 as offset_watch looks it up
rt::LateAttr late_np_abs;        // np.abs, reached through the module's np

// The runs or gaps (`Which`) of a run search's result, as the callers read them: start, end and
// length each through Python's slice-bound conversion.
template <wf::From Which> struct FoundRuns { num::pooled_vector<Span3> runs; };

// The window bounds of a window split's result: items 0 and 1 as int64 arrays.
constexpr wf::RunRead kWindowSplit{.from = wf::From::windows, .bounds = wf::Conv::exact};
struct WindowBounds {
  num::pooled_vector<std::int64_t> start, end;
};

// Per-sample scores as a new int64 array: float scores truncated toward zero as numpy's astype
// converts them.
struct IntScores {
  nb::object array;
};

// Item 2 of get_PV_performance_v6's result: the scores of the stretch.
struct StretchScores {
  nb::object scores;
};

} // namespace

template <wf::From Which> struct lg::rt::FromPy<FoundRuns<Which>> {
  static FoundRuns<Which> convert(nb::object res) {
    FoundRuns<Which> r;
    wf::for_each_run(res, {.from = Which, .length = wf::Conv::slice}, [&](wf::RunRow &&row) {
      r.runs.push_back({row.start, row.end, row.length});
    });
    return r;
  }
};

template <> struct lg::rt::FromPy<WindowBounds> {
  static WindowBounds convert(nb::object res) {
    WindowBounds w;
    wf::for_each_run(res, kWindowSplit, [&](wf::RunRow &&r) {
      w.start.push_back(r.start);
      w.end.push_back(r.end);
    });
    return w;
  }
};

template <> struct lg::rt::FromPy<IntScores> {
  static IntScores convert(nb::object scores) {
    rt::Array<double> v = rt::as_array<double>(scores);
    if (v.ndim != 1)
      return {v.obj.attr("astype")(late_np.attr("int64").object())};
    rt::Array<std::int64_t> ints = rt::new_array<std::int64_t>(v.n);
    {
      nb::gil_scoped_release unlocked;
      for (std::size_t i = 0; i < v.n; ++i)
        ints.ptr[i] = num::trunc_to_int64(v.ptr[i]);
    }
    return {std::move(ints.obj)};
  }
};

template <> struct lg::rt::FromPy<StretchScores> {
  static StretchScores convert(nb::object res) { return {rt::item(res, 2)}; }
};

namespace {

// out[s1:s2] = linspace(a, b, num) with numpy's slice and assignment rules.
void line_into(double *out, std::int64_t n, std::int64_t s1, std::int64_t s2, double a, double b,
               std::int64_t num) {
  if (num < 0)
    rt::raise(PyExc_ValueError, "Number of samples, %lld, must be non-negative.", (long long)num);
  const Span3 r = slice_span((Py_ssize_t)s1, (Py_ssize_t)s2, (Py_ssize_t)n);
  if (num == r.length) {
    line(out + r.start, num, a, b);
    return;
  }
  if (num != 1)
    raise_assign_broadcast(num, r.length);
  std::fill(out + r.start, out + r.start + r.length, a); // one point: its value fills the slice
}

// A stretch of SP and PV: the float64 samples, and the objects a rebound helper receives.
struct Stretch {
  nb::object sp_obj, pv_obj;
  rt::Array<double> sp, pv;
};

Stretch stretch_of(nb::handle SP, nb::handle PV) {
  Stretch s;
  s.sp_obj = nb::borrow(SP);
  s.pv_obj = nb::borrow(PV);
  s.sp = as_1d(SP, "SP");
  s.pv = as_1d(PV, "PV");
  return s;
}

// The stretches where SP tracks PV: the gaps of equal_index_v6(SP_tracking_detection_v2(SP, PV),
// 0). The tracking state comes from offset_watch's kernel, with the run search that offset_watch
// looks up in its own namespace.
num::pooled_vector<Span3> tracked_stretches(const Stretch &s) {
  if (all_original(late_tracking, late_tracking_runs, late_equal_index)) {
    // The tracked stretches straight from the setpoint's stretches, without forming the state.
    wf::check_same_length(s.sp.n, s.pv.n);
    nb::gil_scoped_release unlocked;
    return num::tracked_runs(s.sp.span(), s.pv.span(), num::setpoint_stretches(s.sp.span()));
  }
  nb::object state = late_tracking.call(
      [&] {
        return wf::tracking_state(late_tracking_runs, s.sp.span(), s.pv.span(),
                                  [&] { return s.sp_obj; });
      },
      s.sp_obj, s.pv_obj);
  using Gaps = FoundRuns<wf::From::gaps>;
  return late_equal_index
      .call<Gaps>(
          [&] {
            // A one-dimensional ndarray of int64, float64 or bool is searched as it is.
            if (rt::is_exact_array<std::int64_t>(state)) {
              rt::Array<std::int64_t> st = rt::as_array<std::int64_t>(state);
              nb::gil_scoped_release unlocked;
              return Gaps{num::equal_runs(st.span(), std::int64_t(0)).gaps};
            }
            if (rt::is_exact_array<double>(state) || rt::is_exact_array<bool>(state)) {
              rt::Array<double> st = rt::as_array<double>(state);
              nb::gil_scoped_release unlocked;
              return Gaps{num::equal_runs(st.span(), 0.0).gaps};
            }
            // Any other record: the search as bound.
            return late_equal_index.call_object<Gaps>(state, 0);
          },
          state, 0)
      .runs;
}

// The ramps between the stable stretches of `stable` written into out (a copy of sp). Ramps
// inside the record run without the GIL; bounds from a rebound search are taken as numpy
// indexes and slices take them.
void ramps_into(std::span<const double> sp, const num::pooled_vector<Span3> &stable, double *out) {
  const auto n = (std::int64_t)sp.size();
  const num::pooled_vector<Ramp> ramps = ramps_between(stable);
  bool inside = true;
  for (const Ramp &r : ramps)
    inside = inside && (r.end <= r.start || (r.start >= 0 && r.end < n));
  if (inside) {
    nb::gil_scoped_release unlocked;
    apply_ramps(sp, ramps, out);
    return;
  }
  for (const Ramp &r : ramps) {
    if (r.end > r.start) {
      const double a = sp[element_index(r.start, n)];
      const double b = sp[element_index(r.end, n)];
      line_into(out, n, r.start, r.end, a, b, r.end - r.start);
    }
  }
}

// Rated_SP_estimation_v2 of converted records. `own`, when given, is the float64 array behind
// sp, which no one else holds: the ramps are then drawn into it instead of a copy (each ramp reads
// its two end values before it writes, and writes only samples that no later ramp reads).
nb::object rated_sp(std::span<const double> sp, nb::handle sp_obj, std::span<const double> pv,
                    nb::handle pv_obj, nb::handle threshold, rt::Array<double> *own = nullptr) {
  wf::check_same_length(sp.size(), pv.size());
  const std::size_t n = pv.size();
  if (own && rt::is_real_scalar(threshold) && all_original(late_equal_index)) {
    const double thr = rt::as_double(threshold);
    nb::gil_scoped_release unlocked;
    apply_ramps(sp, ramps_between(stable_runs(sp, pv, thr)), own->ptr);
    return std::move(own->obj);
  }
  rt::Array<double> out = rt::new_array<double>(n);
  num::pooled_vector<double> flags;
  if (rt::is_real_scalar(threshold)) {
    const double thr = rt::as_double(threshold);
    const bool direct = all_original(late_equal_index);
    nb::gil_scoped_release unlocked;
    std::copy(sp.begin(), sp.end(), out.ptr);
    if (direct) {
      // The stable stretches straight from the samples, without forming the flags.
      apply_ramps(sp, ramps_between(stable_runs(sp, pv, thr)), out.ptr);
      return std::move(out.obj);
    }
    flags = stable_flags(sp, pv, thr);
  } else {
    // Any other threshold object compares through numpy's own operators.
    nb::object distance = late_np_abs.call_object([&] { return sp_obj - pv_obj; });
    nb::object cmp = rt::compare(distance, threshold, Py_LE);
    rt::Array<double> c = rt::as_array<double>(cmp);
    if (c.n != n)
      rt::raise(PyExc_ValueError, "stable_threshold must be a single number");
    flags.assign(c.ptr, c.ptr + n);
    nb::gil_scoped_release unlocked;
    std::copy(sp.begin(), sp.end(), out.ptr);
  }
  // A rebound search receives the flags as a list of truth values.
  const num::pooled_vector<Span3> stable =
      late_equal_index
          .call<FoundRuns<wf::From::runs>>(
              [&] {
                nb::gil_scoped_release unlocked;
                return FoundRuns<wf::From::runs>{
                    num::equal_runs(std::span<const double>(flags), 1.0).runs};
              },
              [&] {
                nb::list list;
                for (double f : flags)
                  list.append(rt::np_bool(f != 0));
                return list;
              },
              1)
          .runs;
  ramps_into(sp, stable, out.ptr);
  return std::move(out.obj);
}

// get_SP_EST of a converted stretch.
nb::object sp_est_of(const Stretch &s) {
  wf::check_same_length(s.sp.n, s.pv.n);
  const std::size_t n = s.sp.n;
  rt::Array<double> est = rt::new_array<double>(n);
  const num::pooled_vector<Span3> tracked = tracked_stretches(s);
  // Bounds from a rebound search are checked as numpy would index them.
  bool inside = true;
  for (const Span3 &t : tracked)
    inside = inside && t.start >= 0 && t.length >= 1 && t.end == t.start + t.length &&
             t.end <= (std::int64_t)n;
  {
    nb::gil_scoped_release unlocked;
    std::copy(s.sp.ptr, s.sp.ptr + n, est.ptr);
    if (inside)
      straighten_tracked(s.sp.span(), tracked, est.ptr);
  }
  if (!inside) {
    for (const Span3 &t : tracked) {
      const double a = s.sp.ptr[element_index(t.start, (std::int64_t)n)];
      const double b = s.sp.ptr[element_index(t.end - 1, (std::int64_t)n)];
      line_into(est.ptr, (std::int64_t)n, t.start, t.end, a, b, t.length);
    }
  }
  if (n == 0)
    raise_empty_reduction("maximum");
  double thr;
  {
    nb::gil_scoped_release unlocked;
    thr = stable_threshold_of(s.sp.span());
  }
  nb::object threshold = rt::np_float64(thr);
  // The straightened copy goes to Rated_SP_estimation_v2 alone: the module's own draws the ramps
  // into it.
  return late_rated.call(
      [&] { return rated_sp(est.span(), est.obj, s.pv.span(), s.pv.obj, threshold, &est); },
      est.obj, s.pv_obj, threshold);
}

// The window bounds of n samples: get_subN_start_end_array(n, nperseg, 0.9), clipped as slices
// of the record are and checked so that every window is a non-empty range of it.
void error_windows(std::int64_t n, std::int64_t nperseg, num::pooled_vector<std::int64_t> &start,
                   num::pooled_vector<std::int64_t> &end) {
  WindowBounds w = late_windows.call<WindowBounds>(
      [&] {
        auto split = split_error_windows(n, nperseg);
        // Under 50 samples the windows of a tenth of the stretch cannot advance (zero step).
        if (!split)
          rt::raise(PyExc_ZeroDivisionError,
                    "division by zero: the windowed error score needs a stretch of at least 50 "
                    "samples, got %lld",
                    (long long)n);
        return WindowBounds{std::move(split->first), std::move(split->second)};
      },
      n, nperseg, kWindowOverlap);
  start.clear();
  end.clear();
  for (std::size_t k = 0; k < w.start.size(); ++k) {
    const Span3 r = slice_span((Py_ssize_t)w.start[k], (Py_ssize_t)w.end[k], (Py_ssize_t)n);
    start.push_back(r.start);
    end.push_back(r.start + r.length);
  }
  for (std::size_t k = 0; k < start.size(); ++k)
    if (end[k] <= start[k])
      raise_empty_reduction("maximum");
}

// The band as the score uses it: below 1e-05 raised to 1e-05 (a NaN band stays NaN).
double score_band(nb::handle band) {
  if (if_compare(nb::float_(kBandFloor), band, Py_GT))
    return kBandFloor;
  return rt::as_double(band);
}

// The score windows of a stretch of n samples: a tenth of it, at most 3600 samples, overlapping
// by 0.9.
struct ErrorWindows {
  num::pooled_vector<std::int64_t> start, end;
  explicit ErrorWindows(std::int64_t n) {
    error_windows(n, n / 10 < kLongestWindow ? n / 10 : kLongestWindow, start, end);
  }
};

// The scores truncated toward zero into out[0 .. len(pv)).
void ev_score_into(std::span<const double> sp, std::span<const double> pv, double band,
                   std::int64_t *out) {
  wf::check_same_length(sp.size(), pv.size());
  const ErrorWindows w((std::int64_t)pv.size());
  nb::gil_scoped_release unlocked;
  ev_score(sp, pv, band, w.start, w.end, [out](std::size_t from, std::size_t to, double v) {
    std::fill(out + from, out + to, num::trunc_to_int64(v));
  });
}

// The same scores as a new float64 array, or (truncated) as int64 when `truncated`.
nb::object ev_score_of(std::span<const double> sp, std::span<const double> pv, double band,
                       bool truncated = false) {
  wf::check_same_length(sp.size(), pv.size());
  if (truncated) {
    rt::Array<std::int64_t> out = rt::new_array<std::int64_t>(pv.size());
    ev_score_into(sp, pv, band, out.ptr);
    return std::move(out.obj);
  }
  const ErrorWindows w((std::int64_t)pv.size());
  rt::Array<double> out = rt::new_array<double>(pv.size());
  {
    nb::gil_scoped_release unlocked;
    ev_score(sp, pv, band, w.start, w.end,
             [p = out.ptr](std::size_t from, std::size_t to, double v) {
               std::fill(p + from, p + to, v);
             });
  }
  return std::move(out.obj);
}

struct Performance {
  nb::object scores; // int64 per sample
  nb::object sp_est;
};

// Whether get_SP_EST runs wholly in C++: it and every helper it looks up are the originals, so
// that it touches no Python object and gives the same array for the same stretch.
bool sp_est_native() {
  return all_original(late_sp_est, late_tracking, late_tracking_runs, late_equal_index, late_rated);
}

// get_SP_EST(SP, PV) as bound now.
nb::object sp_est_called(const Stretch &s) {
  return late_sp_est.call([&] { return sp_est_of(s); }, s.sp_obj, s.pv_obj);
}

// get_PV_performance_v6 of a converted stretch. `known_sp_est`, when given, is get_SP_EST of this
// very stretch, formed natively and seen by no Python code since. With `out` (room for the
// stretch's samples) the module's own error score writes the scores there, and `scores` stays
// empty.
Performance performance_of(const Stretch &s, nb::handle band, nb::handle known_sp_est = {},
                           std::int64_t *out = nullptr) {
  Performance p;
  p.sp_est =
      known_sp_est.is_valid() && sp_est_native() ? nb::borrow(known_sp_est) : sp_est_called(s);
  p.scores = late_ev_score
                 .call<IntScores>(
                     [&] {
                       // Truncated toward zero as they are formed.
                       const double b = score_band(band);
                       rt::Array<double> est = as_1d(p.sp_est, "SP");
                       if (out) {
                         ev_score_into(est.span(), s.pv.span(), b, out);
                         return IntScores{};
                       }
                       return IntScores{ev_score_of(est.span(), s.pv.span(), b, true)};
                     },
                     p.sp_est, s.pv_obj, band)
                 .array;
  return p;
}

// The learning rule: 0.6 * estimate when nothing is learned yet (old <= 1e-05), else the old band
// moved 2 % of the way toward 0.6 * estimate. Scalars follow Python's and numpy's operators.
// A stored NaN or +-inf has learned nothing, and an estimate that is not finite (samples that are
// not numbers) teaches nothing: either would otherwise stay in the stored band on every later
// call.
nb::object learned_band(std::span<const double> sp, std::span<const double> pv, nb::handle old) {
  const auto n = (std::size_t)broadcast_length((Py_ssize_t)sp.size(), (Py_ssize_t)pv.size());
  double e;
  {
    nb::gil_scoped_release unlocked;
    e = three_sigma_estimate(sp, pv, n);
  }
  nb::object est = rt::np_float64(e);
  const bool plain_old = rt::is_real_scalar(old);
  if (plain_old && !std::isfinite(e))
    return rt::np_float64(rt::as_double(old));
  if ((plain_old && !std::isfinite(rt::as_double(old))) ||
      if_compare(old, nb::float_(kBandFloor), Py_LE))
    return nb::float_(kLearnedShare) * est;
  return nb::float_(kLearnStep) * est + nb::float_(kLearnKeep) * old;
}

// The entries of the Three_Sigma dictionary as the texts of a failure name them.
const wf::Entry kThreeSigma{"Three_Sigma", "a dict holding flag and the band entry it selects"};
const wf::Entry kFlag{"Three_Sigma flag",
                      "0 (learned band), 1 (manual), 2 (sppct) or 3 (histbest)"};
const wf::Entry kAuto{"Three_Sigma auto", "a number (the learned band)"};
const wf::Entry kManual{"Three_Sigma manual", "a number (the band)"};
const wf::Entry kSppct{"Three_Sigma sppct", "a number (the band in percent of the setpoint)"};
const wf::Entry kHistbest{"Three_Sigma histbest", "a number (the band)"};

// A flag that selects no band. The check is an assertion (off under -O); without it no band is
// formed, and the band's first use fails as an unset local name does.
[[noreturn]] void no_band_for(nb::handle flag) {
  wf::raise_for_entry(rt::asserts_enabled() ? PyExc_AssertionError : PyExc_UnboundLocalError, kFlag,
                      flag);
}

// The band of the call from the Three_Sigma dictionary d. With flag 0 the newly learned band is
// stored into d's `auto` at once, or, when `learned` is given, handed back there for the caller
// to store later. An entry that cannot serve fails with the error its own use raises, its text
// naming the entry; `source`, when given, receives the name of the entry the band comes from,
// for the failures of its later uses.
nb::object three_sigma_num(nb::handle SP, nb::handle OP, nb::handle PV, nb::handle d,
                           nb::object *learned = nullptr, const char **source = nullptr) {
  nb::object band;
  const wf::Entry *band_entry = nullptr; // the entry the band was read from, and its value
  nb::object entry_value;
  nb::object flag = wf::for_entry(kThreeSigma, d, [&] { return nb::object(d["flag"]); });
  auto flag_is = [&](int v) {
    return wf::for_entry(kFlag, flag, [&] { return if_compare(flag, nb::int_(v), Py_EQ); });
  };
  if (flag_is(0)) {
    nb::object old = d["auto"];
    band = late_auto.call(
        [&] {
          rt::Array<double> sp = as_1d(SP, "SP"), pv = as_1d(PV, "PV");
          return wf::for_entry(kAuto, old, [&] { return learned_band(sp.span(), pv.span(), old); });
        },
        SP, OP, PV, old);
    if (learned)
      *learned = band;
    else
      d["auto"] = band;
  } else if (flag_is(1)) {
    band = entry_value = d["manual"];
    band_entry = &kManual;
  } else if (flag_is(2)) {
    rt::Array<double> sp = as_1d(SP, "SP");
    double m;
    {
      nb::gil_scoped_release unlocked;
      m = num::mean(sp.span());
    }
    nb::object sppct = entry_value = d["sppct"];
    band = wf::for_entry(kSppct, sppct, [&] {
      return nb::object(rt::np_float64(std::fabs(m)) * sppct / nb::int_(100));
    });
    band_entry = &kSppct;
  } else if (flag_is(3)) {
    band = entry_value = d["histbest"];
    band_entry = &kHistbest;
  } else {
    no_band_for(flag);
  }
  if (source)
    *source = band_entry ? band_entry->what : kAuto.what;
  nb::object floor = nb::float_(kBandFloor);
  auto above_floor = [&] { return if_compare(band, floor, Py_GT); };
  const bool above =
      band_entry ? wf::for_entry(*band_entry, entry_value, above_floor) : above_floor();
  return above ? band : floor;
}

nb::object get_three_sigma_num(FunctionObject &, Args a) {
  return three_sigma_num(a[0], a[1], a[2], a[3]);
}

nb::object get_auto_ThreeSigma(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP"), pv = as_1d(a[2], "PV");
  return learned_band(sp.span(), pv.span(), a[3]);
}

nb::object Rated_SP_estimation_v2(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP"), pv = as_1d(a[1], "PV");
  return rated_sp(sp.span(), sp.obj, pv.span(), pv.obj, a[2]);
}

nb::object get_SP_EST(FunctionObject &, Args a) { return sp_est_of(stretch_of(a[0], a[1])); }

nb::object get_EV_score_v6(FunctionObject &, Args a) {
  const double band = score_band(a[2]); // floored before the samples are read
  rt::Array<double> sp = as_1d(a[0], "SP"), pv = as_1d(a[1], "PV");
  return ev_score_of(sp.span(), pv.span(), band);
}

nb::object get_PV_performance_v6(FunctionObject &, Args a) {
  Performance p = performance_of(stretch_of(a[0], a[1]), a[3]);
  return nb::make_tuple(0, 0, p.scores, p.sp_est);
}

nb::object Task_31_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], mask = a[3], prop = a[4];
  const Py_ssize_t N = nb::len(PV);
  nb::object three_sigma_dict = prop["Three_Sigma"];

  // The load periods, with the lengths the search gives them.
  const num::pooled_vector<Span3> periods =
      wf::load_periods(late_equal_index, mask, wf::RunLength::read);
  if (periods.empty())
    rt::raise(PyExc_ValueError, "loop_state_array has no load period (no sample equal to 1)");
  rt::Array<std::int64_t> bench = wf::zeros_outside((std::size_t)N, periods);
  const Span3 *longest = &periods[0];
  for (const Span3 &p : periods)
    if (p.length > longest->length)
      longest = &p;

  rt::Array<double> sp = as_1d(SP, "SP"), pv = as_1d(PV, "PV");
  wf::check_same_length(sp.n, pv.n);
  auto stretch = [&](const Span3 &p) {
    return stretch_of(slice_of(sp.obj, p.start, p.end), slice_of(pv.obj, p.start, p.end));
  };

  // The band of the call, formed on the longest load period. A newly learned band reaches the
  // host's Three_Sigma only once every period is scored: a failed call changes nothing there.
  nb::object band, learned;
  nb::object longest_sp_est;         // kept for scoring the longest period, where no Python saw it
  const char *band_source = nullptr; // the Three_Sigma entry of the module's own band
  {
    Stretch s = stretch(*longest);
    const bool native = sp_est_native();
    nb::object sp_est = sp_est_called(s);
    nb::object op = slice_of(OP, longest->start, longest->end);
    const bool band_native = all_original(late_band, late_auto);
    band = late_band.call(
        [&] {
          return three_sigma_num(sp_est, op, s.pv_obj, three_sigma_dict, &learned, &band_source);
        },
        sp_est, op, s.pv_obj, three_sigma_dict);
    if (native && band_native)
      longest_sp_est = sp_est;
  }
  // A band that the scores cannot take (an array where a number belongs) is named as the entry
  // it comes from.
  std::optional<rt::NamedValue> band_named;
  if (band_source)
    band_named.emplace(band, band_source);
  nb::dict update;
  if (if_compare(three_sigma_dict["flag"], nb::int_(0), Py_EQ))
    update["Three_Sigma"] = three_sigma_dict;

  // Every load period scored against the same band.
  for (const Span3 &p : periods) {
    Stretch s = stretch(p);
    nb::handle known = &p == longest ? nb::handle(longest_sp_est) : nb::handle();
    // The scores go straight into the task's array when the period fits it.
    const Span3 tgt = slice_span(p.start, p.end, N);
    std::int64_t *in_place =
        (std::size_t)tgt.length == s.pv.n ? bench.ptr + tgt.start : (std::int64_t *)nullptr;
    nb::object scores =
        late_performance
            .call<StretchScores>(
                [&] { return StretchScores{performance_of(s, band, known, in_place).scores}; },
                s.sp_obj, s.pv_obj, 1, band)
            .scores;
    if (scores.is_valid())
      wf::put_scores(bench, p.start, p.end, scores);
  }

  if (learned.is_valid())
    three_sigma_dict["auto"] = learned;

  // Mean of the scores above 0, truncated toward zero.
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(bench.span());
  }
  nb::object score = rt::py_int_from_double(std::trunc(mean));

  nb::str empty("");
  nb::object d = wf::task_dict({{"PV_benchmark_array", bench.obj},
                                {"PV_benchmark_score", score},
                                {"Three_Sigma_num", band},
                                {"task_msg_CN", empty},
                                {"task_msg_EN", empty}});
  return nb::make_tuple(d, update);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(spread_rating, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy", &late_np);
  late_np_abs.init(late_np, "abs");
  mod.bind_import("copy", "copy");
  mod.bind_from("loopguard.offset_watch", {{"SP_tracking_detection_v2", late_tracking}});
  mod.bind_from("loopguard.utilities", {{"equal_index_v6", late_equal_index},
                                        {"get_subN_start_end_array", late_windows},
                                        "task_decorator2"});
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"));

  mod.def({.name = "get_three_sigma_num",
           .params = {Param("SP"), Param("OP"), Param("PV"), Param("three_sigma_dict")},
           .body = get_three_sigma_num,
           .late = &late_band});
  mod.def_task({.name = "Task_31_v2",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           dict_param("loop_property_dict"), dict_param("d1"), dict_param("d2"),
                           dict_param("d3")},
                .body = Task_31_v2});
  mod.def({.name = "Rated_SP_estimation_v2",
           .params = {Param("SP"), Param("PV"), Param("stable_threshold")},
           .body = Rated_SP_estimation_v2,
           .late = &late_rated});
  mod.def({.name = "get_EV_score_v6",
           .params = {Param("SP"), Param("PV"), Param("three_sigma_benchmark"),
                      Param("data_sampling_time", nb::int_(1))},
           .body = get_EV_score_v6,
           .late = &late_ev_score});
  mod.def(
      {.name = "get_PV_performance_v6",
       .params = {Param("SP"), Param("PV"), Param("data_sampling_time"), Param("three_sigma_num")},
       .body = get_PV_performance_v6,
       .late = &late_performance});
  mod.def({.name = "get_SP_EST",
           .params = {Param("SP"), Param("PV")},
           .body = get_SP_EST,
           .late = &late_sp_est});
  mod.def({.name = "get_auto_ThreeSigma",
           .params = {Param("SP"), Param("OP"), Param("PV"), Param("ThreeSigmaOld")},
           .body = get_auto_ThreeSigma,
           .late = &late_auto});

  mod.late(late_tracking_runs, rt::ModuleSetup::import("loopguard.offset_watch"), "const_index_v6");
}
