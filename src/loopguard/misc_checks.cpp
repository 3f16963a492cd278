// Summary tasks: PV-constant stretches and load, signal statistics, the comprehensive score, the
// operating-state label and the message join.
//
// The numeric work runs in C++ over float64 buffers. Helpers that a task calls through the
// module namespace (the run searches, PV_const_detection_v2, load_classification_v2,
// get_PV_statistics) are looked up at each call; a rebound name is called as a Python object
// with what the task would have passed it, and its result is used the way the task uses it.
#include "numeric/interp.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using num::Span3;

// Names the module reads at call time.
rt::LateName late_np, late_const_index, late_equal_index, late_pv_const, late_load, late_statistics;

constexpr double move_threshold = 1e-05; // a step counts as a move when strictly larger

// ---------------------------------------------------------------------------------------------
// Small Python helpers

bool assertions_enabled() {
  nb::object sys = steal_or_throw(PyImport_ImportModule("sys"));
  return rt::as_long_long(sys.attr("flags").attr("optimize")) == 0;
}

// ---------------------------------------------------------------------------------------------
// PV-constant flags of one stretch

// The minimum constant run max(60 // data_sampling_time, 5), computed with Python's operators
// the first time a run is examined (a zero sampling time fails only then).
class MinRun {
public:
  explicit MinRun(nb::handle data_sampling_time) : dst_(nb::borrow(data_sampling_time)) {}
  nb::handle object() {
    if (!obj_.is_valid()) {
      nb::object q = steal_or_throw(PyNumber_FloorDivide(rt::py_int(60).ptr(), dst_.ptr()));
      nb::object five = rt::py_int(5);
      obj_ = compare(five, q, Py_GT) ? five : q;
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

// Whether PV moves by more than 1e-05 somewhere.
bool pv_moves(std::span<const double> pv) {
  for (std::size_t i = 1; i < pv.size(); ++i)
    if (std::fabs(pv[i] - pv[i - 1]) > move_threshold)
      return true;
  return false;
}

// 1 on the constant runs of PV (steps of at most 2) of at least min_run samples.
void mark_constant_runs(std::span<const double> pv, std::int64_t *out, double min_run) {
  num::RunSearch rs = num::const_runs(pv, 2.0);
  for (const num::Span3 &r : rs.runs)
    if ((double)r.length >= min_run)
      std::fill(out + r.start, out + r.end, 1);
}

// The PV-constant flags of one stretch with the module's own run search, without the GIL.
void pv_const_native(std::span<const double> pv, std::int64_t *out, double min_run) {
  if (!pv_moves(pv)) {
    std::fill(out, out + pv.size(), 0);
    return;
  }
  std::fill(out, out + pv.size(), 100);
  mark_constant_runs(pv, out, min_run);
}

// Fills out[0:n] with 100 where PV moves, 1 on constant runs of at least the minimum length, and
// all 0 when PV never moves by more than 1e-05. pv_obj gives the stretch as the Python object
// that a rebound const_index_v6 receives.
void pv_const_fill(std::span<const double> pv, std::int64_t *out, MinRun &min_run,
                   const std::function<nb::object()> &pv_obj) {
  const std::size_t n = pv.size();
  if (!pv_moves(pv)) {
    std::fill(out, out + n, 0);
    return;
  }
  std::fill(out, out + n, 100);
  nb::object f = late_const_index.get();
  if (late_const_index.is_original(f)) {
    num::RunSearch rs;
    {
      nb::gil_scoped_release unlocked;
      rs = num::const_runs(pv, 2.0);
    }
    if (rs.runs.empty())
      return;
    const double m = min_run.value(); // formed only once a run is examined
    nb::gil_scoped_release unlocked;
    for (const num::Span3 &r : rs.runs)
      if ((double)r.length >= m)
        std::fill(out + r.start, out + r.end, 1);
    return;
  }
  nb::object res = f(pv_obj(), rt::py_int(2));
  for_each_item(get_index(res, 1), [&](nb::object item) {
    nb::object length = get_index(item, 2);
    if (compare(length, min_run.object(), Py_GE)) {
      Span3 r = slice_span(slice_bound(get_index(item, 0)), slice_bound(get_index(item, 1)),
                           (Py_ssize_t)n);
      std::fill(out + r.start, out + r.start + r.length, 1);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Load in percent of the manual load range

struct LoadLimits {
  bool active = false; // Low < High
  bool native = false; // Low and the factor are plain numbers: the C++ path applies
  double low = 0, factor = 0;
  nb::object low_obj, factor_obj;
};

// Low, High and the factor 100 / (High - Low) with Python's operators (their own errors).
LoadLimits load_limits(nb::handle low_dict, nb::handle high_dict) {
  LoadLimits L;
  nb::object low = get_item(low_dict, "manual");
  nb::object high = get_item(high_dict, "manual");
  if (!compare(low, high, Py_LT))
    return L;
  L.active = true;
  nb::object span = steal_or_throw(PyNumber_Subtract(high.ptr(), low.ptr()));
  L.factor_obj = steal_or_throw(PyNumber_TrueDivide(rt::py_int(100).ptr(), span.ptr()));
  L.low_obj = low;
  auto plain = [](nb::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); };
  if (plain(L.factor_obj) && plain(L.low_obj)) {
    L.native = true;
    L.low = rt::as_double(L.low_obj);
    L.factor = rt::as_double(L.factor_obj);
  }
  return L;
}

// Loads of one stretch: factor * (WPV - Low), clipped with numpy's maximum(1, .) and
// minimum(., 100) (both keep NaN), truncated to integers; all 1 without a usable range.
// Limits of other number types go through numpy's own operators on wpv_obj.
// The loads of plain-number limits (or none: all 1) into out[0 .. w.size()), without Python.
void load_native(std::span<const double> w, const LoadLimits &L, std::int64_t *out) {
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

std::vector<std::int64_t> load_values(std::span<const double> w, const LoadLimits &L,
                                      const std::function<nb::object()> &wpv_obj) {
  std::vector<std::int64_t> out(w.size(), 1);
  if (!L.active || L.native) {
    load_native(w, L, out.data());
    return out;
  }
  nb::object np = late_np.get();
  nb::object diff = steal_or_throw(PyNumber_Subtract(wpv_obj().ptr(), L.low_obj.ptr()));
  nb::object arr = steal_or_throw(PyNumber_Multiply(L.factor_obj.ptr(), diff.ptr()));
  arr = np.attr("maximum")(rt::py_int(1), arr);
  arr = np.attr("minimum")(arr, rt::py_int(100));
  nb::object ints = arr.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
  rt::Array<std::int64_t> got = rt::as_array<std::int64_t>(ints);
  out.resize(got.n);
  std::copy(got.ptr, got.ptr + got.n, out.begin());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Signal statistics

struct Stats {
  double three_std, err_max, err_min;
  bool err_max_zero, err_min_zero; // replaced by the integer 0
  double sp_mean, pv_mean, pv_max, pv_min, op_mean, op_max, op_min;
  std::int64_t op_moves;
};

// NaN-propagating max and min of pv - sp (numpy's broadcast of a single sample), without
// forming the differences.
void error_extremes(std::span<const double> sp, std::span<const double> pv, std::size_t n,
                    double &hi, double &lo) {
  auto d = [&](std::size_t i) { return pv[pv.size() == 1 ? 0 : i] - sp[sp.size() == 1 ? 0 : i]; };
  hi = lo = d(0);
  if (std::isnan(hi))
    return;
  for (std::size_t i = 1; i < n; ++i) {
    const double v = d(i);
    if (std::isnan(v)) {
      hi = lo = v;
      return;
    }
    hi = hi > v ? hi : v;
    lo = lo < v ? lo : v;
  }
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

// The statistics of get_PV_statistics once the checks passed; no Python.
Stats stats_numeric(std::span<const double> sp, std::span<const double> op,
                    std::span<const double> pv, const rt::SliceIndices &every) {
  Stats s;
  s.three_std = 3.0 * num::std_dev(pv);
  const std::size_t nd = pv.size() == 1 ? sp.size() : pv.size();
  error_extremes(sp, pv, nd, s.err_max, s.err_min);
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
  s.op_moves = 0;
  for (Py_ssize_t i = 1; i < every.length; ++i) {
    const double a = op[every.start + (i - 1) * every.step], b = op[every.start + i * every.step];
    if (std::fabs(b - a) > move_threshold)
      ++s.op_moves;
  }
  return s;
}

Stats compute_stats(std::span<const double> sp, std::span<const double> op,
                    std::span<const double> pv, nb::handle step_obj) {
  const rt::SliceIndices every = stats_checks(sp.size(), op.size(), pv.size(), step_obj);
  nb::gil_scoped_release unlocked;
  return stats_numeric(sp, op, pv, every);
}

nb::object stats_tuple(const Stats &s) {
  nb::object zero = rt::py_int(0);
  const nb::object items[13] = {
      zero,
      zero,
      s.err_max_zero ? zero : rt::np_float64(s.err_max),
      s.err_min_zero ? zero : rt::np_float64(s.err_min),
      rt::np_float64(s.sp_mean),
      rt::np_float64(s.pv_mean),
      rt::np_float64(s.pv_max),
      rt::np_float64(s.pv_min),
      rt::np_float64(s.op_mean),
      rt::np_float64(s.op_max),
      rt::np_float64(s.op_min),
      rt::py_int(s.op_moves),
      rt::np_float64(s.three_std),
  };
  nb::object t = steal_or_throw(PyTuple_New(13));
  for (int i = 0; i < 13; ++i)
    PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(items[i].ptr()));
  return t;
}

const char *const stats_keys[11] = {
    "error_max", "error_min", "SP_mean", "PV_mean",           "PV_max",       "PV_min",
    "OP_mean",   "OP_max",    "OP_min",  "OP_movement_count", "three_std_est"};

// ---------------------------------------------------------------------------------------------
// Means for the state label

// numpy's mean of an array argument: float64 arrays by pairwise summation, integer and boolean
// arrays in float64 cast buffers as numpy accumulates them; anything else (other dtypes, array
// subclasses such as masked arrays, sequences) through numpy itself.
// Returns the comparison mean <op> threshold.
bool mean_compares(nb::handle x, double threshold, int op) {
  if (PyArray_CheckExact(x.ptr())) {
    auto *arr = (PyArrayObject *)x.ptr();
    const int t = PyArray_TYPE(arr);
    const bool f64 = t == NPY_FLOAT64;
    const bool ints = PyTypeNum_ISINTEGER(t) || PyTypeNum_ISBOOL(t);
    if (t == NPY_INT64) { // read in place (the cast buffers take each value as a double)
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
  nb::object m = late_np.get().attr("mean")(x);
  return compare(m, rt::py_float(threshold), op);
}

// ---------------------------------------------------------------------------------------------
// Functions

nb::object PV_const_detection_v2(FunctionObject &, Args a) {
  nb::handle PV = a[0];
  rt::Array<double> pv = as_1d(PV, "PV");
  rt::Array<std::int64_t> out = rt::new_array<std::int64_t>(pv.n);
  MinRun min_run(a[1]);
  pv_const_fill(pv.span(), out.ptr, min_run, [&] { return nb::borrow(PV); });
  nb::object zero = rt::py_int(0);
  return steal_or_throw(PyTuple_Pack(3, zero.ptr(), zero.ptr(), out.obj.ptr()));
}

nb::object load_classification_v2(FunctionObject &, Args a) {
  rt::Array<double> w = as_1d(a[0], "WPV");
  LoadLimits L = load_limits(a[1], a[2]);
  std::vector<std::int64_t> v = load_values(w.span(), L, [&] { return w.obj; });
  nb::object arr = rt::to_array<std::int64_t>(v);
  nb::object zero = rt::py_int(0);
  return steal_or_throw(PyTuple_Pack(3, zero.ptr(), zero.ptr(), arr.ptr()));
}

nb::object get_PV_statistics(FunctionObject &, Args a) {
  rt::Array<double> sp = as_1d(a[0], "SP");
  rt::Array<double> op = as_1d(a[1], "OP");
  rt::Array<double> pv = as_1d(a[2], "PV");
  return stats_tuple(compute_stats(sp.span(), op.span(), pv.span(), a[3]));
}

nb::object Task_03_v2(FunctionObject &, Args a) {
  nb::handle PV = a[0], WPV = a[1], mask = a[2], prop = a[3];
  const Py_ssize_t N = length_of(PV);
  rt::Array<std::int64_t> pv_const = rt::full<std::int64_t>((std::size_t)N, 1);
  rt::Array<std::int64_t> load = rt::zeros<std::int64_t>((std::size_t)N);
  nb::object high_dict = get_item(prop, "WPV_High_Limit");
  nb::object low_dict = get_item(prop, "WPV_Low_Limit");

  const std::vector<Span3> periods = wf::load_periods(late_equal_index, mask);
  if (periods.empty() && assertions_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    rt::raise_current();
  }

  rt::Array<double> pv, wpv; // converted at first use
  MinRun min_run(rt::py_int(1));
  LoadLimits limits;
  bool have_limits = false;
  for (const Span3 &period : periods) {
    const Py_ssize_t s1 = period.start, s2 = period.end;
    const Span3 tgt = slice_span(s1, s2, N);

    nb::object f = late_pv_const.get();
    if (late_pv_const.is_original(f)) {
      if (!pv.obj.is_valid())
        pv = as_1d(PV, "PV");
      const Span3 r = slice_span(s1, s2, (Py_ssize_t)pv.n);
      const std::span<const double> stretch{pv.ptr + r.start, (std::size_t)r.length};
      if (r.length == tgt.length && late_const_index.is_original(late_const_index.get())) {
        const double m = min_run.value();
        nb::gil_scoped_release unlocked;
        pv_const_native(stretch, pv_const.ptr + tgt.start, m);
      } else {
        std::vector<std::int64_t> flags((std::size_t)r.length);
        pv_const_fill(stretch, flags.data(), min_run, [&] { return slice_of(PV, s1, s2); });
        paste(pv_const.ptr + tgt.start, tgt.length, flags.data(), r.length);
      }
    } else {
      nb::object tup = f(slice_of(PV, s1, s2));
      set_slice(pv_const.obj, s1, s2, get_index(tup, 2));
    }

    nb::object g = late_load.get();
    if (late_load.is_original(g)) {
      if (!wpv.obj.is_valid())
        wpv = as_1d(WPV, "WPV");
      if (!have_limits) {
        limits = load_limits(low_dict, high_dict);
        have_limits = true;
      }
      const Span3 r = slice_span(s1, s2, (Py_ssize_t)wpv.n);
      const std::span<const double> stretch{wpv.ptr + r.start, (std::size_t)r.length};
      if (r.length == tgt.length && (!limits.active || limits.native)) {
        nb::gil_scoped_release unlocked;
        load_native(stretch, limits, load.ptr + tgt.start);
      } else {
        std::vector<std::int64_t> v =
            load_values(stretch, limits, [&] { return slice_of(wpv.obj, s1, s2); });
        paste(load.ptr + tgt.start, tgt.length, v.data(), (Py_ssize_t)v.size());
      }
    } else {
      nb::object tup = g(slice_of(WPV, s1, s2), low_dict, high_dict);
      set_slice(load.obj, s1, s2, get_index(tup, 2));
    }
  }

  // Mean of the loads above 0, truncated toward zero (NaN without any, which int() refuses).
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(load.span());
  }
  nb::object score = rt::py_int_from_double(std::trunc(mean));

  nb::object empty = rt::py_str("");
  return wf::task_return(wf::task_dict({{"PV_const_array", pv_const.obj},
                                        {"device_load_array", load.obj},
                                        {"device_load_score", score},
                                        {"task_msg_CN", empty},
                                        {"task_msg_EN", empty}}));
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
  for (std::size_t i = 0, j = 0; i < mask.n; ++i)
    if (mask.ptr[i] == 1.0)
      out.ptr[j++] = x.ptr[i];
  return out;
}

// The samples of x where the mask equals 1, into out (k of them, counted before).
void gather_valid(std::span<const double> x, std::span<const double> mask, double *out) {
  for (std::size_t i = 0, j = 0; i < mask.size(); ++i)
    if (mask[i] == 1.0)
      out[j++] = x[i];
}

nb::object Task_06_v2(FunctionObject &, Args a) {
  rt::Array<double> mask = as_1d(a[3], "loop_state_array");
  nb::handle step = a[4];
  nb::object f = late_statistics.get();
  if (!late_statistics.is_original(f)) {
    rt::Array<double> sp2 = select_valid(as_1d(a[0], "SP"), mask);
    rt::Array<double> op2 = select_valid(as_1d(a[1], "OP"), mask);
    rt::Array<double> pv2 = select_valid(as_1d(a[2], "PV"), mask);
    nb::object tup = f(sp2.obj, op2.obj, pv2.obj, nb::arg("OP_resample_interval") = step);
    nb::object d = wf::task_dict();
    for (int i = 0; i < 11; ++i)
      set_item(d, stats_keys[i], get_index(tup, 2 + i));
    return wf::task_return(d);
  }

  // The statistics of the valid samples, gathered and reduced without the GIL.
  rt::Array<double> x[3];
  const char *names[3] = {"SP", "OP", "PV"};
  for (int i = 0; i < 3; ++i) {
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
      std::vector<double> sel(3 * k);
      for (int i = 0; i < 3; ++i)
        gather_valid(x[i].span(), mask.span(), sel.data() + i * k);
      st = stats_numeric({sel.data(), k}, {sel.data() + k, k}, {sel.data() + 2 * k, k}, every);
    }
  }
  nb::object tup = stats_tuple(st);
  nb::object d = wf::task_dict();
  for (int i = 0; i < 11; ++i)
    set_item(d, stats_keys[i], get_index(tup, 2 + i));
  return wf::task_return(d);
}

// np.interp(x, [0, 100], [0.0, 1.0]): a score as a weight from 0 to 1.
void score_weight(std::span<const double> x, double *w) {
  static constexpr double xp[2] = {0.0, 100.0}, fp[2] = {0.0, 1.0};
  num::interp(x, xp, fp, {w, x.size()});
}

// A per-sample score record read as float64 values: an int64 array is read in place, each
// sample converted as numpy's astype(float64) converts it; anything else through as_1d.
struct ScoreRecord {
  rt::Array<double> f;
  rt::Array<std::int64_t> i;
  std::size_t n = 0;
};

ScoreRecord score_record(nb::handle x, const char *what) {
  ScoreRecord r;
  if (PyArray_CheckExact(x.ptr())) {
    auto *a = (PyArrayObject *)x.ptr();
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_INT64 && PyArray_ISCARRAY_RO(a)) {
      r.i = rt::as_array<std::int64_t>(x);
      r.n = r.i.n;
      return r;
    }
  }
  r.f = as_1d(x, what);
  r.n = r.f.n;
  return r;
}

// The samples [start, start + len) of a record.
struct ScorePart {
  const ScoreRecord *r;
  std::size_t start, len;
  // Weights of the samples [at, at + count) of the part into w (count 1 for a single sample).
  void weights(std::size_t at, std::size_t count, double *w) const {
    if (r->f.obj.is_valid()) {
      score_weight({r->f.ptr + start + at, count}, w);
      return;
    }
    const std::int64_t *v = r->i.ptr + start + at;
    for (std::size_t k = 0; k < count; ++k)
      w[k] = (double)v[k];
    score_weight({w, count}, w);
  }
};

// out[i] = 100 * w(bench) * w(bias) * w(osc) of one load period, each factor broadcast as numpy
// does (a part of one sample stands for all n), in blocks so that no full-length weight array
// is formed.
void weighted_product(const ScorePart &bench, const ScorePart &bias, const ScorePart &osc,
                      std::size_t n, double *out) {
  constexpr std::size_t block = 2048;
  double wm[block], wb[block], wo[block];
  auto weights = [](const ScorePart &x, std::size_t at, std::size_t len, double *w) {
    if (x.len == 1)
      x.weights(0, 1, w);
    else
      x.weights(at, len, w);
  };
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t len = n - at < block ? n - at : block;
    weights(bench, at, len, wm);
    weights(bias, at, len, wb);
    weights(osc, at, len, wo);
    for (std::size_t i = 0; i < len; ++i)
      out[at + i] =
          100.0 * wm[bench.len == 1 ? 0 : i] * wb[bias.len == 1 ? 0 : i] * wo[osc.len == 1 ? 0 : i];
  }
}

nb::object Task_41_v2(FunctionObject &, Args a) {
  nb::handle bias_obj = a[0], osc_obj = a[1], bench_obj = a[2], mask = a[3];
  const Py_ssize_t N = length_of(mask);
  const std::vector<Span3> periods = wf::load_periods(late_equal_index, mask);
  std::vector<double> score;
  {
    nb::gil_scoped_release unlocked;
    score.assign((std::size_t)N, 0.0);
  }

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
    const ScorePart m{&bench, (std::size_t)rm.start, (std::size_t)rm.length};
    const ScorePart b{&bias, (std::size_t)rb.start, (std::size_t)rb.length};
    const ScorePart o{&osc, (std::size_t)ro.start, (std::size_t)ro.length};
    if (n == tgt.length) {
      weighted_product(m, b, o, (std::size_t)n, score.data() + tgt.start);
    } else { // a single value fills the period
      double v;
      weighted_product(m, b, o, 1, &v);
      std::fill(score.begin() + tgt.start, score.begin() + tgt.start + tgt.length, v);
    }
  }

  // Overall score: mean of the float scores above 0, rounded half to even; 0 without any.
  // Published as 32-bit integers truncated toward zero; a NaN score (never produced by the
  // workflow's integer scores) is published as 0, like every other sample that does not count.
  rt::Array<std::int32_t> published = rt::new_array<std::int32_t>((std::size_t)N);
  double mean;
  {
    nb::gil_scoped_release unlocked;
    mean = num::mean_of_positive(std::span<const double>(score));
    for (Py_ssize_t i = 0; i < N; ++i)
      published.ptr[i] = std::isnan(score[i]) ? 0 : num::trunc_to_int32(score[i]);
  }
  nb::object overall =
      std::isnan(mean) ? rt::py_int(0) : rt::py_int_from_double(num::round_half_even(mean));

  nb::object empty = rt::py_str("");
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
  return wf::task_return(
      dict_of({{"loop_state_str", rt::py_str(cn)}, {"loop_state_str_EN", rt::py_str(en)}}));
}

nb::object Task_61_v2(FunctionObject &, Args a) {
  nb::handle fragments = a[0], key = a[1];
  nb::object d = wf::task_dict();
  const Py_ssize_t n = PyTuple_GET_SIZE(fragments.ptr());
  bool all_str = true;
  for (Py_ssize_t i = 0; i < n && all_str; ++i)
    all_str = PyUnicode_CheckExact(PyTuple_GET_ITEM(fragments.ptr(), i));
  nb::object msg;
  if (all_str) {
    msg = steal_or_throw(PyUnicode_Join(rt::py_str("").ptr(), fragments.ptr()));
  } else {
    // Append one by one with Python's +, so that a fragment that is no text fails there.
    msg = rt::py_str("");
    for (Py_ssize_t i = 0; i < n; ++i)
      msg = steal_or_throw(PyNumber_Add(msg.ptr(), PyTuple_GET_ITEM(fragments.ptr(), i)));
  }
  set_item(d, key, msg);
  return wf::task_return(d);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(misc_checks, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6",
                                        "get_subN_start_end_array", "task_decorator2"});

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
                  rt::kw_only("key", rt::py_str("Monitor_Res_Msg_CN")).ann("str", Check::exact_str),
                  rt::kw_only("d1", new_dict()).ann("dict", Check::exact_dict),
                  rt::kw_only("d2", new_dict()).ann("dict", Check::exact_dict),
                  rt::kw_only("d3", new_dict()).ann("dict", Check::exact_dict)},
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
  nb::object one = rt::py_int(1);
  mod.def({.name = "PV_const_detection_v2",
           .params = {Param("PV"), Param("data_sampling_time", one)},
           .body = PV_const_detection_v2});
  mod.def({.name = "load_classification_v2",
           .params = {Param("WPV"), Param("WPV_Low_Limit_dict"), Param("WPV_High_Limit_dict")},
           .body = load_classification_v2});
  mod.def({.name = "get_PV_statistics",
           .params = {Param("SP"), Param("OP"), Param("PV"), Param("OP_resample_interval", one)},
           .body = get_PV_statistics});

  mod.late(late_np, "np");
  mod.late(late_const_index, "const_index_v6");
  mod.late(late_equal_index, "equal_index_v6");
  mod.late(late_pv_const, "PV_const_detection_v2");
  mod.late(late_load, "load_classification_v2");
  mod.late(late_statistics, "get_PV_statistics");
}
