// Summary tasks: PV-constant stretches and load, signal statistics, the comprehensive score, the
// operating-state label and the message join.
//
// The numeric work runs in C++ over float64 buffers. Helpers that a task calls through the
// module namespace (the run searches, PV_const_detection_v2, load_classification_v2,
// get_PV_statistics) are looked up at each call; a rebound name is called as a Python object
// with what the task would have passed it, and its result is read in one place per kind.
#include "numeric/interp.hpp"
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;
using num::Span3;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr double kMoveThreshold = 1e-05; // a step counts as a move when strictly larger
constexpr int kConstStep = 2;            // steps of at most this keep a PV run constant
constexpr int kPvFlagMoving = 100, kPvFlagConstant = 1; // PV-constant codes (0: never moves)
constexpr std::size_t kScoreBlock = 2048; // samples weighted at a time for the comprehensive score
constexpr long long kMinRunSeconds = 60;  // a constant PV run lasts at least this long ...
constexpr long long kMinRunSamples = 5;   // ... and at least this many samples

// Whether PV moves by more than 1e-05 somewhere.
bool pv_moves(std::span<const double> pv) {
  for (std::size_t i = 1; i < pv.size(); ++i)
    if (std::fabs(pv[i] - pv[i - 1]) > kMoveThreshold)
      return true;
  return false;
}

// The PV-constant flags of one stretch with the module's own run search: 0 everywhere when PV
// never moves, else 100, with 1 on the constant runs (steps of at most 2) of at least min_run
// samples.
void pv_const_native(std::span<const double> pv, std::int64_t *out, double min_run) {
  if (!pv_moves(pv)) {
    std::fill(out, out + pv.size(), 0);
    return;
  }
  std::fill(out, out + pv.size(), kPvFlagMoving);
  for (const Span3 &r : num::const_runs(pv, kConstStep).runs)
    if ((double)r.length >= min_run)
      std::fill(out + r.start, out + r.end, kPvFlagConstant);
}

// A usable manual load range of plain numbers: load = factor * (WPV - low).
struct LoadRange {
  bool active = false; // Low < High: without it every load is 1
  double low = 0, factor = 0;
};

// Loads of one stretch into out[0 .. w.size()): factor * (WPV - Low) clipped with numpy's
// maximum(1, .) and minimum(., 100) (both keep NaN), truncated to integers; all 1 without a
// usable range.
void load_native(std::span<const double> w, const LoadRange &L, std::int64_t *out) {
  if (!L.active) {
    std::fill(out, out + w.size(), 1);
    return;
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    double v = L.factor * (w[i] - L.low);
    if (!std::isnan(v)) {
      v = 1.0 >= v ? 1.0 : v;
      v = v <= 100.0 ? v : 100.0;
    }
    out[i] = num::trunc_to_int64(v);
  }
}

struct Stats {
  double three_std, err_max, err_min;
  bool err_max_zero, err_min_zero; // replaced by the integer 0
  double sp_mean, pv_mean, pv_max, pv_min, op_mean, op_max, op_min;
  std::int64_t op_moves;
};

// The steps of the resampled OP (the samples `every` picks) larger than the move threshold.
std::int64_t op_moves_of(std::span<const double> op, const rt::SliceIndices &every) {
  std::int64_t moves = 0;
  for (Py_ssize_t i = 1; i < every.length; ++i) {
    const double a = op[every.start + (i - 1) * every.step], b = op[every.start + i * every.step];
    if (std::fabs(b - a) > kMoveThreshold)
      ++moves;
  }
  return moves;
}

// Samples per chunk of the extremes' pass: a chunk of the three records stays in L2.
constexpr std::size_t kStatsChunk = 8192;

// The statistics below for three records of one length n >= 1, in three passes instead of a
// dozen: the means (their pairwise sums, over the three records at once); the extremes, the
// error's extremes and the moves of a resampling step of 1, each with a loop of its own over a
// chunk of the records at a time; the spread of PV about its mean.
Stats stats_fused(std::span<const double> sp, std::span<const double> op,
                  std::span<const double> pv, const rt::SliceIndices &every) {
  const std::size_t n = pv.size();
  const std::array<double, 3> sums =
      num::pairwise_sums<3>({sp.data(), pv.data(), op.data()}, (std::ptrdiff_t)n);
  num::NanExtreme<true> pv_hi, op_hi;
  num::NanExtreme<false> pv_lo, op_lo;
  num::MaxMin err{0.0, 0.0};
  bool err_nan = false;
  const bool step_one = every.step == 1;
  const std::size_t moves_from = (std::size_t)every.start + 1,
                    moves_to = (std::size_t)(every.start + every.length);
  std::int64_t moves = 0;
  for (std::size_t b = 0; b < n; b += kStatsChunk) {
    const std::size_t len = std::min(kStatsChunk, n - b);
    pv_hi.add(pv.data() + b, len);
    pv_lo.add(pv.data() + b, len);
    op_hi.add(op.data() + b, len);
    op_lo.add(op.data() + b, len);
    if (!err_nan) {
      const double *p = pv.data() + b, *s = sp.data() + b;
      std::size_t i = 0;
      if (b == 0) {
        err = {p[0] - s[0], p[0] - s[0]};
        err_nan = err.max != err.max;
        i = 1;
      }
      for (; i < len && !err_nan; ++i) {
        const double v = p[i] - s[i];
        if (v != v) {
          err = {v, v};
          err_nan = true;
        } else {
          err.max = err.max > v ? err.max : v;
          err.min = err.min < v ? err.min : v;
        }
      }
    }
    if (step_one)
      for (std::size_t j = std::max(b, moves_from), e = std::min(b + len, moves_to); j < e; ++j)
        moves += std::fabs(op[j] - op[j - 1]) > kMoveThreshold ? 1 : 0;
  }
  Stats s;
  s.sp_mean = (0.0 + sums[0]) / (double)n;
  s.pv_mean = (0.0 + sums[1]) / (double)n;
  s.op_mean = (0.0 + sums[2]) / (double)n;
  s.three_std = 3.0 * std::sqrt(num::var_about(pv, s.pv_mean));
  s.err_max = err.max;
  s.err_min = err.min;
  s.err_max_zero = 0 > s.err_max;
  s.err_min_zero = 0 < s.err_min;
  s.err_min = std::fabs(s.err_min);
  s.pv_max = pv_hi.value;
  s.pv_min = pv_lo.value;
  s.op_max = op_hi.value;
  s.op_min = op_lo.value;
  s.op_moves = step_one ? moves : op_moves_of(op, every);
  return s;
}

// The statistics of get_PV_statistics once numpy's checks passed. `every` picks the resampled OP
// samples.
Stats stats_numeric(std::span<const double> sp, std::span<const double> op,
                    std::span<const double> pv, const rt::SliceIndices &every) {
  if (!pv.empty() && sp.size() == pv.size() && op.size() == pv.size())
    return stats_fused(sp, op, pv, every);
  Stats s;
  s.three_std = 3.0 * num::std_dev(pv);
  // pv - sp, a record of one sample broadcast against the other.
  const std::size_t nd = pv.size() == 1 ? sp.size() : pv.size();
  const num::MaxMin e = num::nan_max_min_of(
      [&](std::size_t i) { return pv[pv.size() == 1 ? 0 : i] - sp[sp.size() == 1 ? 0 : i]; }, nd);
  s.err_max = e.max;
  s.err_min = e.min;
  s.err_max_zero = 0 > s.err_max;
  s.err_min_zero = 0 < s.err_min;
  s.err_min = std::fabs(s.err_min);
  s.sp_mean = num::mean(sp);
  s.pv_mean = num::mean(pv);
  s.pv_max = num::max(pv);
  s.pv_min = num::min(pv);
  s.op_mean = num::mean(op);
  s.op_max = num::max(op);
  s.op_min = num::min(op);
  s.op_moves = op_moves_of(op, every);
  return s;
}

// The samples of x where the mask equals 1, into out (as many as the mask holds ones).
void gather_valid(std::span<const double> x, std::span<const double> mask, double *out) {
  for (std::size_t i = 0, j = 0; i < mask.size(); ++i)
    if (mask[i] == 1.0)
      out[j++] = x[i];
}

// np.interp(x, [0, 100], [0.0, 1.0]): a score as a weight from 0 to 1.
void score_weight(std::span<const double> x, double *w) {
  static constexpr double kXp[2] = {0.0, 100.0}, kFp[2] = {0.0, 1.0};
  num::interp(x, kXp, kFp, {w, x.size()});
}

// The samples of one period of a per-sample score record: float64 values, or int64 values
// converted as numpy's astype(float64) converts them.
struct ScorePart {
  const double *f = nullptr;
  const std::int64_t *i = nullptr;
  std::size_t len = 0;
  // Weights of the samples [at, at + count) of the part into w (count 1 for a single sample).
  void weights(std::size_t at, std::size_t count, double *w) const {
    if (f) {
      score_weight({f + at, count}, w);
      return;
    }
    for (std::size_t k = 0; k < count; ++k)
      w[k] = (double)i[at + k];
    score_weight({w, count}, w);
  }
};

// out[i] = 100 * w(bench) * w(bias) * w(osc) of one load period, each factor broadcast as numpy
// does (a part of one sample stands for all n), in blocks so that no full-length weight array
// is formed.
void weighted_product(const ScorePart &bench, const ScorePart &bias, const ScorePart &osc,
                      std::size_t n, double *out) {
  double wm[kScoreBlock], wb[kScoreBlock], wo[kScoreBlock];
  auto weights = [](const ScorePart &x, std::size_t at, std::size_t len, double *w) {
    if (x.len == 1)
      x.weights(0, 1, w);
    else
      x.weights(at, len, w);
  };
  for (std::size_t at = 0; at < n; at += kScoreBlock) {
    const std::size_t len = n - at < kScoreBlock ? n - at : kScoreBlock;
    weights(bench, at, len, wm);
    weights(bias, at, len, wb);
    weights(osc, at, len, wo);
    for (std::size_t i = 0; i < len; ++i)
      out[at + i] =
          100.0 * wm[bench.len == 1 ? 0 : i] * wb[bias.len == 1 ? 0 : i] * wo[osc.len == 1 ? 0 : i];
  }
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_np, late_const_index, late_equal_index, late_pv_const, late_load, late_statistics;

// The constant runs of a run search over a stretch: bounds as the search gives them, with the
// length entries of a rebound search's runs kept as the objects it gave (compared with Python's
// operators); empty for the module's own search.
struct ConstRuns {
  num::pooled_vector<Span3> runs;
  num::pooled_vector<nb::object> lengths;
};

// The array of a (0, 0, array) triple: item 2 of the result; empty where the module's own
// function wrote its values in place.
struct TripleArray {
  nb::object array;
};

// The eleven statistics of get_PV_statistics' result (items 2 to 12), in key order.
struct StatsItems {
  std::array<nb::object, 11> values;
};

const char *const kStatsKeys[11] = {
    "error_max", "error_min", "SP_mean", "PV_mean",           "PV_max",       "PV_min",
    "OP_mean",   "OP_max",    "OP_min",  "OP_movement_count", "three_std_est"};

} // namespace

// A rebound const_index_v6's runs (item 1): item[0] and item[1] through Python's slice-bound
// conversion, item[2] kept.
template <> struct lg::rt::FromPy<ConstRuns> {
  static ConstRuns convert(nb::object res) {
    ConstRuns c;
    wf::for_each_run(res, {.from = wf::From::runs, .length = wf::Conv::object},
                     [&](wf::RunRow &&r) {
                       c.runs.push_back({r.start, r.end, 0});
                       c.lengths.push_back(std::move(r.length_obj));
                     });
    return c;
  }
};

template <> struct lg::rt::FromPy<TripleArray> {
  static TripleArray convert(nb::object res) { return {rt::item(res, 2)}; }
};

template <> struct lg::rt::FromPy<StatsItems> {
  static StatsItems convert(nb::object res) {
    StatsItems s;
    for (std::size_t i = 0; i < s.values.size(); ++i)
      s.values[i] = rt::item(res, 2 + (Py_ssize_t)i);
    return s;
  }
};

namespace {

// The minimum constant run max(60 // data_sampling_time, 5), computed with Python's operators
// the first time a run is examined (a zero sampling time fails only then).
class MinRun {
public:
  explicit MinRun(nb::handle data_sampling_time) : dst_(nb::borrow(data_sampling_time)) {}
  nb::handle object() {
    if (!obj_.is_valid()) {
      nb::object q = nb::int_(kMinRunSeconds).floor_div(dst_);
      nb::int_ least(kMinRunSamples);
      obj_ = least > q ? nb::object(least) : q;
    }
    return obj_;
  }
  double value() {
    if (!have_value_) {
      value_ = rt::as_double(object());
      have_value_ = true;
    }
    return value_;
  }

private:
  nb::object dst_;
  nb::object obj_;
  double value_ = 0;
  bool have_value_ = false;
};

// Fills out[0:n] with the PV-constant flags of one stretch, through const_index_v6 as bound now.
// pv_obj gives the stretch as the Python object that a rebound search receives.
void pv_const_fill(std::span<const double> pv, std::int64_t *out, MinRun &min_run,
                   const std::function<nb::object()> &pv_obj) {
  const std::size_t n = pv.size();
  if (!pv_moves(pv)) {
    std::fill(out, out + n, 0);
    return;
  }
  std::fill(out, out + n, kPvFlagMoving);
  const ConstRuns found = late_const_index.call<ConstRuns>(
      [&] {
        nb::gil_scoped_release unlocked;
        return ConstRuns{num::const_runs(pv, kConstStep).runs, {}};
      },
      pv_obj, kConstStep);
  if (found.lengths.empty()) { // the module's own search
    if (found.runs.empty())
      return;
    const double m = min_run.value(); // formed only once a run is examined
    nb::gil_scoped_release unlocked;
    for (const Span3 &r : found.runs)
      if ((double)r.length >= m)
        std::fill(out + r.start, out + r.end, kPvFlagConstant);
    return;
  }
  for (std::size_t k = 0; k < found.runs.size(); ++k) {
    if (nb::handle(found.lengths[k]) >= min_run.object()) {
      const Span3 r = slice_span(found.runs[k].start, found.runs[k].end, (Py_ssize_t)n);
      std::fill(out + r.start, out + r.start + r.length, kPvFlagConstant);
    }
  }
}

// Low, High and the factor 100 / (High - Low) with Python's operators (their own errors); the
// range in C++ numbers when Low and the factor are plain numbers.
struct LoadLimits {
  LoadRange range;
  bool native = false; // range.active and both plain numbers, or not active
  nb::object low, factor;
};

LoadLimits load_limits(nb::handle low_dict, nb::handle high_dict) {
  LoadLimits L;
  nb::object low = low_dict["manual"];
  nb::object high = high_dict["manual"];
  if (!(low < high)) {
    L.native = true;
    return L;
  }
  L.range.active = true;
  L.factor = nb::int_(100) / (high - low);
  L.low = low;
  auto plain = [](nb::handle v) {
    return nb::isinstance<nb::float_>(v) || nb::isinstance<nb::int_>(v);
  };
  if (plain(L.factor) && plain(L.low)) {
    L.native = true;
    L.range.low = rt::as_double(L.low);
    L.range.factor = rt::as_double(L.factor);
  }
  return L;
}

// Loads of one stretch; limits of other number types go through numpy's own operators on
// wpv_obj.
num::pooled_vector<std::int64_t> load_values(std::span<const double> w, const LoadLimits &L,
                                             const std::function<nb::object()> &wpv_obj) {
  num::pooled_vector<std::int64_t> out(w.size(), 1);
  if (L.native) {
    load_native(w, L.range, out.data());
    return out;
  }
  const rt::Reached np = late_np.reach();
  nb::object arr = L.factor * (wpv_obj() - L.low);
  const rt::Reached raised = np.attr("maximum")(1, arr);
  const rt::Reached clipped = np.attr("minimum")(raised, 100);
  rt::Array<std::int64_t> got = rt::as_array<std::int64_t>(
      clipped.attr("astype")(nb::handle((PyObject *)&PyLong_Type)).object());
  out.assign(got.ptr, got.ptr + got.n);
  return out;
}

// The failures numpy would meet in get_PV_statistics, raised in the order its steps meet them;
// gives the picked OP samples of the resampling step.
rt::SliceIndices stats_checks(std::size_t sp, std::size_t op, std::size_t pv, nb::handle step_obj) {
  const Py_ssize_t nd = broadcast_length((Py_ssize_t)pv, (Py_ssize_t)sp);
  if (nd == 0)
    raise_empty_reduction("maximum");
  if (op == 0)
    raise_empty_reduction("maximum");
  return rt::slice_indices(slice(nb::none(), nb::none(), step_obj), (Py_ssize_t)op);
}

StatsItems stats_items(const Stats &s) {
  auto f = [](double v) { return rt::np_float64(v); };
  nb::object zero = nb::int_(0);
  return {{s.err_max_zero ? zero : f(s.err_max), s.err_min_zero ? zero : f(s.err_min), f(s.sp_mean),
           f(s.pv_mean), f(s.pv_max), f(s.pv_min), f(s.op_mean), f(s.op_max), f(s.op_min),
           nb::int_(s.op_moves), f(s.three_std)}};
}

// numpy's mean of an array argument: float64 arrays by pairwise summation, integer and boolean
// arrays in float64 cast buffers as numpy accumulates them; anything else (other dtypes, array
// subclasses such as masked arrays, sequences) through numpy itself.
// Returns the comparison mean <op> threshold.
bool mean_compares(nb::handle x, double threshold, int op) {
  if (const std::optional<rt::ArrayInfo> info = rt::array_info(x); info && info->exact) {
    const bool f64 = info->kind == 'f' && info->itemsize == 8;
    const bool ints = info->integer() || info->kind == 'b';
    // int64 is read in place (the cast buffers take each value as a double).
    if (info->kind == 'i' && info->itemsize == 8) {
      rt::Array<std::int64_t> a = rt::as_array<std::int64_t>(x);
      double m;
      {
        nb::gil_scoped_release unlocked;
        m = num::mean_as_double(a.span());
      }
      return op == Py_GT ? m > threshold : m < threshold;
    }
    if (f64 || ints) {
      rt::Array<double> a = rt::as_array<double>(x);
      double m;
      {
        nb::gil_scoped_release unlocked;
        m = f64 ? num::mean(a.span()) : num::mean_as_double(a.span());
      }
      return op == Py_GT ? m > threshold : m < threshold;
    }
  }
  nb::object m = late_np.attr("mean")(x).object();
  nb::float_ t(threshold);
  return op == Py_GT ? m > t : m < t;
}

// The samples of x where the mask equals 1 (numpy boolean indexing of a one-dimensional record).
rt::Array<double> select_valid(const rt::Array<double> &x, const rt::Array<double> &mask) {
  if (x.n != mask.n)
    rt::raise(PyExc_IndexError,
              "boolean index did not match indexed array along axis 0; size of axis is %zd but "
              "size of corresponding boolean axis is %zd",
              (Py_ssize_t)x.n, (Py_ssize_t)mask.n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < mask.n; ++i)
    k += mask.ptr[i] == 1.0;
  rt::Array<double> out = rt::new_array<double>(k);
  gather_valid(x.span(), mask.span(), out.ptr);
  return out;
}

// A per-sample score record read as float64 values: an int64 array is read in place; anything
// else through as_1d.
struct ScoreRecord {
  rt::Array<double> f;
  rt::Array<std::int64_t> i;
  std::size_t n = 0;
  ScorePart part(const Span3 &r) const {
    return {f.obj.is_valid() ? f.ptr + r.start : nullptr,
            f.obj.is_valid() ? nullptr : i.ptr + r.start, (std::size_t)r.length};
  }
};

ScoreRecord score_record(nb::handle x, const char *what) {
  ScoreRecord r;
  if (std::optional<rt::Array<std::int64_t>> ints = rt::exact_array<std::int64_t>(x)) {
    r.i = std::move(*ints);
    r.n = r.i.n;
    return r;
  }
  r.f = as_1d(x, what);
  r.n = r.f.n;
  return r;
}

nb::object PV_const_detection_v2(FunctionObject &, Args a) {
  nb::handle PV = a[0];
  rt::Array<double> pv = as_1d(PV, "PV");
  rt::Array<std::int64_t> out = rt::new_array<std::int64_t>(pv.n);
  MinRun min_run(a[1]);
  pv_const_fill(pv.span(), out.ptr, min_run, [&] { return nb::borrow(PV); });
  return nb::make_tuple(0, 0, out.obj);
}

nb::object load_classification_v2(FunctionObject &, Args a) {
  rt::Array<double> w = as_1d(a[0], "WPV");
  LoadLimits L = load_limits(a[1], a[2]);
  num::pooled_vector<std::int64_t> v = load_values(w.span(), L, [&] { return w.obj; });
  return nb::make_tuple(0, 0, rt::to_array<std::int64_t>(v));
}

nb::object get_PV_statistics(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP");
  rt::Array<double> op = as_1d(a[1], "OP");
  rt::Array<double> pv = as_1d(a[2], "PV");
  const rt::SliceIndices every = stats_checks(sp.n, op.n, pv.n, a[3]);
  Stats st;
  {
    nb::gil_scoped_release unlocked;
    st = stats_numeric(sp.span(), op.span(), pv.span(), every);
  }
  const StatsItems s = stats_items(st);
  const std::array<nb::object, 11> &v = s.values;
  return nb::make_tuple(0, 0, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]);
}

nb::object Task_03_v2(FunctionObject &, Args a) {
  nb::handle PV = a[0], WPV = a[1], mask = a[2], prop = a[3];
  const Py_ssize_t N = nb::len(PV);
  rt::Array<std::int64_t> pv_const = rt::full<std::int64_t>((std::size_t)N, 1);
  rt::Array<std::int64_t> load = rt::zeros<std::int64_t>((std::size_t)N);
  nb::object high_dict = prop["WPV_High_Limit"];
  nb::object low_dict = prop["WPV_Low_Limit"];

  const num::pooled_vector<Span3> periods = wf::load_periods(late_equal_index, mask);
  if (periods.empty() && rt::asserts_enabled())
    rt::assertion_failed();

  rt::Array<double> pv, wpv; // converted at first use
  MinRun min_run(nb::int_(1));
  std::optional<LoadLimits> limits;
  for (const Span3 &period : periods) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    const Span3 tgt = slice_span(s1, s2, N);

    const TripleArray flags = late_pv_const.call<TripleArray>(
        [&] {
          if (!pv.obj.is_valid())
            pv = as_1d(PV, "PV");
          const Span3 r = slice_span(s1, s2, (Py_ssize_t)pv.n);
          const std::span<const double> stretch{pv.ptr + r.start, (std::size_t)r.length};
          if (r.length == tgt.length && all_original(late_const_index)) {
            const double m = min_run.value();
            nb::gil_scoped_release unlocked;
            pv_const_native(stretch, pv_const.ptr + tgt.start, m);
          } else {
            num::pooled_vector<std::int64_t> f((std::size_t)r.length);
            pv_const_fill(stretch, f.data(), min_run, [&] { return slice_of(PV, s1, s2); });
            paste(pv_const.ptr + tgt.start, tgt.length, f.data(), r.length);
          }
          return TripleArray{};
        },
        [&] { return slice_of(PV, s1, s2); });
    if (flags.array.is_valid())
      set_slice(pv_const.obj, s1, s2, flags.array);

    const TripleArray loads = late_load.call<TripleArray>(
        [&] {
          if (!wpv.obj.is_valid())
            wpv = as_1d(WPV, "WPV");
          if (!limits)
            limits = load_limits(low_dict, high_dict);
          const Span3 r = slice_span(s1, s2, (Py_ssize_t)wpv.n);
          const std::span<const double> stretch{wpv.ptr + r.start, (std::size_t)r.length};
          if (r.length == tgt.length && limits->native) {
            nb::gil_scoped_release unlocked;
            load_native(stretch, limits->range, load.ptr + tgt.start);
          } else {
            num::pooled_vector<std::int64_t> v =
                load_values(stretch, *limits, [&] { return slice_of(wpv.obj, s1, s2); });
            paste(load.ptr + tgt.start, tgt.length, v.data(), (Py_ssize_t)v.size());
          }
          return TripleArray{};
        },
        [&] { return slice_of(WPV, s1, s2); }, low_dict, high_dict);
    if (loads.array.is_valid())
      set_slice(load.obj, s1, s2, loads.array);
  }

  // Mean of the loads above 0, truncated toward zero (NaN without any, which int() refuses).
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(load.span());
  }
  nb::object score = rt::py_int_from_double(std::trunc(mean));

  nb::str empty("");
  return wf::task_return(wf::task_dict({{"PV_const_array", pv_const.obj},
                                        {"device_load_array", load.obj},
                                        {"device_load_score", score},
                                        {"task_msg_CN", empty},
                                        {"task_msg_EN", empty}}));
}

nb::object Task_06_v2(FunctionObject &, Args a) {
  rt::Array<double> mask = as_1d(a[3], "loop_state_array");
  nb::handle step = a[4];
  const char *names[3] = {"SP", "OP", "PV"};

  // A rebound get_PV_statistics receives the valid samples, selected SP, OP, PV in this order.
  std::optional<std::array<nb::object, 3>> picked;
  auto pick = [&](std::size_t i) {
    if (!picked) {
      picked.emplace();
      for (std::size_t j = 0; j < 3; ++j)
        (*picked)[j] = std::move(select_valid(as_1d(a[j], names[j]), mask).obj);
    }
    return (*picked)[i];
  };
  const StatsItems stats = late_statistics.call<StatsItems>(
      [&] {
        // The statistics of the valid samples, gathered and reduced without the GIL.
        rt::Array<double> x[3];
        for (std::size_t i = 0; i < 3; ++i) {
          x[i] = as_1d(a[i], names[i]);
          if (x[i].n != mask.n)
            select_valid(x[i], mask); // numpy's IndexError for a mask of another length
        }
        std::size_t k;
        {
          nb::gil_scoped_release unlocked;
          k = (std::size_t)std::count(mask.ptr, mask.ptr + mask.n, 1.0);
        }
        const rt::SliceIndices every = stats_checks(k, k, k, step);
        Stats st;
        {
          nb::gil_scoped_release unlocked;
          if (k == mask.n) { // every sample valid: the signals as they are
            st = stats_numeric(x[0].span(), x[1].span(), x[2].span(), every);
          } else {
            num::pooled_vector<double> sel(3 * k);
            for (std::size_t i = 0; i < 3; ++i)
              gather_valid(x[i].span(), mask.span(), sel.data() + i * k);
            st =
                stats_numeric({sel.data(), k}, {sel.data() + k, k}, {sel.data() + 2 * k, k}, every);
          }
        }
        return stats_items(st);
      },
      [&] { return pick(0); }, [&] { return pick(1); }, [&] { return pick(2); },
      "OP_resample_interval"_a = step);
  nb::object d = wf::task_dict();
  for (std::size_t i = 0; i < 11; ++i)
    d[kStatsKeys[i]] = stats.values[i];
  return wf::task_return(d);
}

nb::object Task_41_v2(FunctionObject &, Args a) {
  nb::handle bias_obj = a[0], osc_obj = a[1], bench_obj = a[2], mask = a[3];
  const Py_ssize_t N = nb::len(mask);
  const num::pooled_vector<Span3> periods = wf::load_periods(late_equal_index, mask);
  // Every sample of a load period receives its score: only the samples outside them are zeroed.
  num::PoolArray<double> score((std::size_t)N);
  wf::zero_outside(score.get(), (std::size_t)N, periods);

  ScoreRecord osc, bias, bench; // converted at first use
  bool converted = false;
  for (const Span3 &period : periods) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    if (!converted) {
      osc = score_record(osc_obj, "oscillation_array");
      bias = score_record(bias_obj, "PV_bias_array");
      bench = score_record(bench_obj, "PV_benchmark_array");
      converted = true;
    }
    const Span3 ro = slice_span(s1, s2, (Py_ssize_t)osc.n);
    const Span3 rb = slice_span(s1, s2, (Py_ssize_t)bias.n);
    const Span3 rm = slice_span(s1, s2, (Py_ssize_t)bench.n);
    const Span3 tgt = slice_span(s1, s2, N);
    // 100 * benchmark * bias * oscillation, broadcast as numpy does, then pasted.
    const Py_ssize_t n1 = broadcast_length(rm.length, rb.length);
    const Py_ssize_t n = broadcast_length(n1, ro.length);
    check_assignable(n, tgt.length);

    nb::gil_scoped_release unlocked;
    const ScorePart m = bench.part(rm), b = bias.part(rb), o = osc.part(ro);
    if (n == tgt.length) {
      weighted_product(m, b, o, (std::size_t)n, score.get() + tgt.start);
    } else { // a single value fills the period
      double v;
      weighted_product(m, b, o, 1, &v);
      std::fill(score.get() + tgt.start, score.get() + tgt.start + tgt.length, v);
    }
  }

  // Overall score: mean of the float scores above 0, rounded half to even; 0 without any.
  // Published as 32-bit integers truncated toward zero; a NaN score (never produced by the
  // workflow's integer scores) is published as 0, like every other sample that does not count.
  rt::Array<std::int32_t> published = rt::new_array<std::int32_t>((std::size_t)N);
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean =
        num::mean_of_positive(std::span<const double>(score.get(), (std::size_t)N), published.ptr);
  }
  nb::object overall =
      std::isnan(mean) ? nb::int_(0) : rt::py_int_from_double(num::round_half_even(mean));

  nb::str empty("");
  return wf::task_return(wf::task_dict({{"comprehensive_score_array", published.obj},
                                        {"comprehensive_score", overall},
                                        {"task_msg_CN", empty},
                                        {"task_msg_EN", empty}}));
}

nb::object Task_42(FunctionObject &, Args a) {
  nb::handle state = a[0], tracking = a[1], saturation = a[2], bias = a[3], flag = a[4];
  const char *cn = "无效", *en = "Invalid";
  if (int_equals(state, 0)) {
    // invalid whatever the arrays hold
  } else if (mean_compares(tracking, 0.5, Py_GT)) {
    cn = "跟踪", en = "Tracking";
  } else if (int_equals(state, 1)) {
    if (int_equals(flag, 0))
      cn = "手动控制", en = "Manual Control";
    else
      cn = "饱和手动", en = "Saturated Manual";
  } else if (int_equals(state, 2)) {
    if (mean_compares(saturation, 50.0, Py_LT) && mean_compares(bias, 60.0, Py_LT))
      cn = "饱和自动", en = "Saturated Auto";
    else
      cn = "自动控制", en = "Auto Control";
  }
  nb::dict d;
  d["loop_state_str"] = nb::str(cn);
  d["loop_state_str_EN"] = nb::str(en);
  return wf::task_return(d);
}

nb::object Task_61_v2(FunctionObject &, Args a) {
  nb::tuple fragments = nb::borrow<nb::tuple>(a[0]);
  nb::handle key = a[1];
  nb::object d = wf::task_dict();
  bool all_str = true;
  for (nb::handle f : fragments)
    all_str = all_str && rt::is_exact<nb::str>(f);
  nb::object msg;
  if (all_str) {
    msg = nb::str("").attr("join")(fragments);
  } else {
    // Append one by one with Python's +, so that a fragment that is no text fails there.
    msg = nb::str("");
    for (nb::handle f : fragments)
      msg = msg + f;
  }
  d[key] = msg;
  return wf::task_return(d);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(misc_checks, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy", &late_np);
  mod.bind_from("loopguard.utilities", {{"const_index_v6", late_const_index},
                                        {"equal_index_v6", late_equal_index},
                                        "get_subN_start_end_array",
                                        "task_decorator2"});

  // Tasks, each wrapped once by task_decorator2 and bound under its own name.
  mod.def_task({.name = "Task_42",
                .params = {Param("Loop_operating_state").ann("int", Check::to_int),
                           Param("SP_tracking_flag_array"), Param("OP_saturation_array"),
                           Param("PV_bias_score_array"),
                           Param("overall_bias_flag").ann("int", Check::to_int), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Task_42});
  mod.def_task(
      {.name = "Task_61_v2",
       .params = {rt::var_args("args_msg"),
                  rt::kw_only("key", nb::str("Monitor_Res_Msg_CN")).ann("str", Check::exact_str),
                  rt::kw_only("d1", nb::dict()).ann("dict", Check::exact_dict),
                  rt::kw_only("d2", nb::dict()).ann("dict", Check::exact_dict),
                  rt::kw_only("d3", nb::dict()).ann("dict", Check::exact_dict)},
       .body = Task_61_v2});
  mod.def_task({.name = "Task_06_v2",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           Param("OP_resample_interval").ann("int", Check::to_int),
                           dict_param("d1"), dict_param("d2"), dict_param("d3")},
                .body = Task_06_v2});
  mod.def_task({.name = "Task_03_v2",
                .params = {Param("PV"), Param("WPV"), Param("loop_state_array"),
                           dict_param("loop_property_dict"), dict_param("d1"), dict_param("d2"),
                           dict_param("d3")},
                .body = Task_03_v2});
  mod.def_task(
      {.name = "Task_41_v2",
       .params = {Param("PV_bias_array"), Param("oscillation_array"), Param("PV_benchmark_array"),
                  Param("loop_state_array"), dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_41_v2});

  // Plain helpers; the first and the last share the default 1.
  nb::object one = nb::int_(1);
  mod.def({.name = "PV_const_detection_v2",
           .params = {Param("PV"), Param("data_sampling_time", one)},
           .body = PV_const_detection_v2,
           .late = &late_pv_const});
  mod.def({.name = "load_classification_v2",
           .params = {Param("WPV"), Param("WPV_Low_Limit_dict"), Param("WPV_High_Limit_dict")},
           .body = load_classification_v2,
           .late = &late_load});
  mod.def({.name = "get_PV_statistics",
           .params = {Param("SP"), Param("OP"), Param("PV"), Param("OP_resample_interval", one)},
           .body = get_PV_statistics,
           .late = &late_statistics});
}
