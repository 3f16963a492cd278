// Nonlinearity rate of a loop from the rise and fall speeds of its control error and controller
// output, and the developer script that rates one stored test loop.
//
// Script mode: the module runs its two script blocks while it loads only when its __name__ is
// "__main__". An extension module cannot be started with `python -m` (runpy needs a code object),
// so the module also exports its initialisation under the name __main__: loading this shared
// library with a module spec named "__main__" (importlib.util.spec_from_file_location) runs the
// module as the main program.
#include "numeric/lag_filter.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/tasks.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lg::prelude;

// The file that marks the project's root folder for the script mode.
constexpr const char *kSetupMarker = "setup.sh";

// Names the module reads at call time.
rt::LateName late_os, late_signal, late_equal_index, late_find_root, late_two_sides, late_ratio,
    late_make_subplots, late_go;

// ---------------------------------------------------------------------------------------------
// Small Python helpers

nb::object int_list(std::initializer_list<long long> v) {
  nb::object l = steal_or_throw(PyList_New(Py_ssize_t(v.size())));
  Py_ssize_t i = 0;
  for (long long x : v)
    PyList_SET_ITEM(l.ptr(), i++, rt::py_int(x).release().ptr());
  return l;
}

// A one-dimensional float64 series of at least one sample, as numpy indexing of its first
// sample would demand it.
rt::Array<double> series_of(nb::handle y, const char *who) {
  rt::Array<double> a = rt::as_array<double>(y);
  if (a.ndim == 0)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 0-dimensional, but 1 were indexed");
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "%s: the series must be one-dimensional, got %d dimensions", who,
              a.ndim);
  if (a.n == 0)
    raise_out_of_bounds(0, 0);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Zero-phase filter (two_sides_filter)

// Filter coefficients that scipy's lfilter would use at float64 together with float64 data:
// numpy.atleast_1d(numpy.asarray(c)) of boolean, integer or at most double-precision float
// type, not empty. Anything else (complex, long double, objects ...) is left to scipy.
std::optional<std::vector<double>> real_coefficients(nb::handle c) {
  PyObject *raw = PyArray_FROM_O(c.ptr());
  if (!raw) {
    PyErr_Clear(); // scipy reports the failure itself on the general path
    return std::nullopt;
  }
  nb::object arr = nb::steal(raw);
  auto *pa = (PyArrayObject *)raw;
  const char kind = PyArray_DESCR(pa)->kind;
  const bool real = kind == 'b' || kind == 'i' || kind == 'u' ||
                    (kind == 'f' && PyArray_ITEMSIZE(pa) <= (npy_intp)sizeof(double));
  if (!real || PyArray_NDIM(pa) > 1 || PyArray_SIZE(pa) == 0)
    return std::nullopt;
  rt::Array<double> d = rt::as_array<double>(arr);
  return std::vector<double>(d.ptr, d.ptr + d.n);
}

// The documented steps through the module's scipy.signal, for coefficients outside the fast
// path (and whenever the module's `signal` has been replaced).
nb::object two_sides_filter_generic(nb::handle b, nb::handle a, nb::handle ys) {
  nb::object lfilter = late_signal.get().attr("lfilter");
  nb::object y0 = get_index(ys, 0);
  nb::object shifted = steal_or_throw(PyNumber_Subtract(ys.ptr(), y0.ptr()));
  nb::object f = steal_or_throw(PyNumber_Add(call(lfilter, {b, a, shifted}).ptr(), y0.ptr()));
  nb::object rev = slice(nb::none(), nb::none(), rt::py_int(-1));
  nb::object f_r = get_item(f, rev);
  nb::object r0 = get_index(f_r, 0);
  shifted = steal_or_throw(PyNumber_Subtract(f_r.ptr(), r0.ptr()));
  nb::object g = steal_or_throw(PyNumber_Add(call(lfilter, {b, a, shifted}).ptr(), r0.ptr()));
  return get_item(g, rev).attr("copy")();
}

nb::object two_sides_filter_impl(nb::handle b, nb::handle a, nb::handle y) {
  rt::Array<double> ys = series_of(y, "two_sides_filter");
  nb::object signal = late_signal.get();
  if (late_signal.is_original(signal)) {
    auto bv = real_coefficients(b);
    auto av = real_coefficients(a);
    if (bv && av && av->size() >= 2 && (*av)[0] != 0.0) {
      rt::Array<double> out = rt::new_array<double>(ys.n);
      {
        nb::gil_scoped_release unlocked;
        num::two_sided_filter(*bv, *av, ys.span(), out.mut());
      }
      return std::move(out.obj);
    }
  }
  return two_sides_filter_generic(b, a, ys.obj);
}

nb::object two_sides_filter(FunctionObject &, Args a) {
  return two_sides_filter_impl(a[0], a[1], a[2]);
}

// ---------------------------------------------------------------------------------------------
// Discrete filters of cont2discrete, kept per coefficient pair

// scipy.signal.cont2discrete as bound when the module loaded (kept for the life of the process).
PyObject *original_cont2discrete = nullptr;

// A coefficient list as the cache keys it: every item an exact int that a double holds exactly,
// or an exact finite float, with its kind (1 int, 2 float) beside its value.
struct Coefficients {
  std::vector<double> value;
  std::vector<char> kind;
  bool operator==(const Coefficients &) const = default;
};

std::optional<Coefficients> coefficients_key(nb::handle c) {
  if (!PyList_CheckExact(c.ptr()) && !PyTuple_CheckExact(c.ptr()))
    return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(c.ptr());
  if (n == 0 || n > 16)
    return std::nullopt;
  Coefficients k;
  PyObject **items = PySequence_Fast_ITEMS(c.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = items[i];
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow || (x == -1 && PyErr_Occurred()) || x > (1LL << 53) || x < -(1LL << 53)) {
        PyErr_Clear();
        return std::nullopt;
      }
      k.value.push_back((double)x);
      k.kind.push_back(1);
    } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
      k.value.push_back(PyFloat_AS_DOUBLE(v));
      k.kind.push_back(2);
    } else {
      return std::nullopt;
    }
  }
  return k;
}

// The discrete filter (Bz[0], Az) of a continuous transfer function Bs / As.
struct DiscreteFilter {
  std::vector<double> b, a;
};

// The few filters converted so far (the task uses two); scipy's conversion runs once per pair
// and process, never again under the GIL. Shared by threads.
class FilterCache {
public:
  std::optional<DiscreteFilter> find(const Coefficients &bs, const Coefficients &as) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry &e : entries_)
      if (e.bs == bs && e.as == as)
        return e.filter;
    return std::nullopt;
  }
  void add(Coefficients bs, Coefficients as, DiscreteFilter f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry &e : entries_)
      if (e.bs == bs && e.as == as)
        return;
    if (entries_.size() < max_entries)
      entries_.push_back({std::move(bs), std::move(as), std::move(f)});
  }

private:
  struct Entry {
    Coefficients bs, as;
    DiscreteFilter filter;
  };
  static constexpr std::size_t max_entries = 16;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

FilterCache &filter_cache() {
  static FilterCache *cache = new FilterCache; // never destroyed: threads may outlive teardown
  return *cache;
}

// The values of a one-dimensional float64 ndarray, or nothing for anything else.
std::optional<std::vector<double>> float64_row(nb::handle h) {
  if (!PyArray_CheckExact(h.ptr()))
    return std::nullopt;
  auto *pa = (PyArrayObject *)h.ptr();
  if (PyArray_NDIM(pa) != 1 || PyArray_TYPE(pa) != NPY_FLOAT64)
    return std::nullopt;
  rt::Array<double> v = rt::as_array<double>(h);
  return std::vector<double>(v.ptr, v.ptr + v.n);
}

nb::object float64_array(const std::vector<double> &v) {
  return rt::to_array<double>(std::span<const double>(v));
}

// Step 2 of the ratio: (Bz[0], Az) of signal.cont2discrete((Bs, As), dt=1). While the module's
// `signal` and its `cont2discrete` are the ones bound at load, a pair of plain coefficient lists
// is converted once and its filter reused; any replacement is called every time.
struct Discretised {
  nb::object b, a;                      // what a replaced two_sides_filter receives
  std::optional<DiscreteFilter> filter; // the filter's values, when known
};

Discretised discretise(nb::handle Bs, nb::handle As) {
  nb::object signal = late_signal.get();
  nb::object c2d = signal.attr("cont2discrete");
  std::optional<Coefficients> kb, ka;
  const bool cacheable = late_signal.is_original(signal) && c2d.ptr() == original_cont2discrete &&
                         (kb = coefficients_key(Bs)) && (ka = coefficients_key(As));
  if (cacheable) {
    if (std::optional<DiscreteFilter> f = filter_cache().find(*kb, *ka)) {
      if (late_two_sides.is_original(late_two_sides.get()))
        return {nb::object(), nb::object(), std::move(f)};
      return {float64_array(f->b), float64_array(f->a), std::move(f)};
    }
  }
  nb::object discrete = c2d(pair(Bs, As), nb::arg("dt") = 1);
  Discretised d{get_index(get_index(discrete, 0), 0), get_index(discrete, 1), std::nullopt};
  if (cacheable) {
    auto b = float64_row(d.b), a = float64_row(d.a);
    if (b && a)
      filter_cache().add(std::move(*kb), std::move(*ka), {std::move(*b), std::move(*a)});
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Nonlinearity ratio of one signal (nonlinear_ratio)

nb::object call_two_sides_filter(nb::handle b, nb::handle a, nb::handle y) {
  nb::object f = late_two_sides.get();
  if (late_two_sides.is_original(f))
    return two_sides_filter_impl(b, a, y);
  return call(f, {b, a, y});
}

// The two-panel figure of the decimated series, the smoothed series and the smoothed series
// where it moves fast, through the plotting names the script mode binds.
void show_ratio_figure(nb::handle XV_slow, nb::handle filtered_obj, const rt::Array<double> &f,
                       const std::vector<double> &steps, double threshold) {
  rt::Array<double> rebuild = rt::new_array<double>(f.n);
  for (std::size_t k = 0; k < f.n; ++k)
    rebuild.ptr[k] = std::fabs(steps[k]) > threshold ? f.ptr[k] : NAN;
  nb::object make_subplots = late_make_subplots.get();
  nb::object fig = make_subplots(nb::arg("rows") = 2, nb::arg("cols") = 1);
  auto add = [&](nb::handle y, const char *name, int row) {
    nb::object trace = late_go.get().attr("Scatter")(nb::arg("y") = y, nb::arg("name") = name);
    fig.attr("add_trace")(trace, nb::arg("row") = row, nb::arg("col") = 1);
  };
  add(XV_slow, "XV_slow", 1);
  add(filtered_obj, "XV_slow_filtered", 1);
  add(filtered_obj, "XV_slow_filtered", 2);
  add(rebuild.obj, "XV_slow_filtered_rebuild", 2);
  nb::object legend = new_dict();
  set_item(legend, "y", rt::py_float(0.5));
  set_item(legend, "traceorder", rt::py_str("reversed"));
  set_item(legend, "font_size", rt::py_int(16));
  fig.attr("update_layout")(nb::arg("width") = 800, nb::arg("height") = 700,
                            nb::arg("legend") = legend);
  fig.attr("show")();
}

// |mean| of the values in `v`, times 60, divided by the decimation step.
double speed_per_minute(const std::vector<double> &v, double rate) {
  return std::fabs(num::mean(v)) * 60.0 / rate;
}

// two_sides_filter with coefficients already known as float64 values (the module's own filter
// and scipy both original).
nb::object filter_known(const DiscreteFilter &f, nb::handle y) {
  rt::Array<double> ys = series_of(y, "two_sides_filter");
  if (f.a.size() >= 2 && f.a[0] != 0.0) {
    rt::Array<double> out = rt::new_array<double>(ys.n);
    {
      nb::gil_scoped_release unlocked;
      num::two_sided_filter(f.b, f.a, ys.span(), out.mut());
    }
    return std::move(out.obj);
  }
  return two_sides_filter_generic(float64_array(f.b), float64_array(f.a), ys.obj);
}

nb::object nonlinear_ratio_impl(nb::handle XV, nb::handle resample_rate, nb::handle threshold,
                                nb::handle Bs, nb::handle As, nb::handle plot) {
  // 1. Decimation by plain picking.
  nb::object step = slice(nb::none(), nb::none(), resample_rate);
  nb::object XV_slow = get_item(XV, step);

  // 2. Zero-order-hold discretisation with a step of one decimated sample.
  Discretised z = discretise(Bs, As);

  // 3. Smoothing.
  nb::object filtered;
  if (!z.b.is_valid())
    filtered = filter_known(*z.filter, XV_slow);
  else
    filtered = call_two_sides_filter(z.b, z.a, XV_slow);
  rt::Array<double> f = series_of(filtered, "nonlinear_ratio");

  // 4. Steps, the first one the first sample minus itself.
  std::vector<double> steps(f.n);
  steps[0] = f.ptr[0] - f.ptr[0];
  for (std::size_t k = 1; k < f.n; ++k)
    steps[k] = f.ptr[k] - f.ptr[k - 1];

  // 5, 6. Threshold from the population standard deviation of all steps.
  const double thr = PyFloat_AsDouble(threshold.ptr()) * num::std_dev(steps);

  // 7. Figure.
  if (truth(plot))
    show_ratio_figure(XV_slow, filtered, f, steps, thr);

  // 8, 9. Mean speed of the large rises and of the large falls.
  std::vector<double> up, down;
  for (double s : steps) {
    if (s > thr)
      up.push_back(s);
    if (s < -thr)
      down.push_back(s);
  }
  const double rate = PyLong_AsDouble(resample_rate.ptr());
  if (rate == -1.0 && PyErr_Occurred())
    rt::raise_current();
  nb::object up_obj = nb::none(), down_obj = nb::none(), ratio = rt::py_int(-1);
  double up_v = 0, down_v = 0;
  if (!up.empty()) {
    up_v = speed_per_minute(up, rate);
    up_obj = rt::np_float64(up_v);
  }
  if (!down.empty()) {
    down_v = speed_per_minute(down, rate);
    down_obj = rt::np_float64(down_v);
  }
  // 10. The faster side over the slower one (max and min keep the first of equal values).
  if (!up.empty() && !down.empty()) {
    const double hi = down_v > up_v ? down_v : up_v;
    const double lo = down_v < up_v ? down_v : up_v;
    ratio = rt::np_float64(hi / lo);
  }
  return steal_or_throw(PyTuple_Pack(3, ratio.ptr(), up_obj.ptr(), down_obj.ptr()));
}

nb::object nonlinear_ratio(FunctionObject &, Args a) {
  return nonlinear_ratio_impl(a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---------------------------------------------------------------------------------------------
// Nonlinearity task (Task_45)

constexpr long long kMinAutoRun = 1800; // 30 minutes at one sample per second
constexpr double kNonlinearLimit = 1.5;

struct Run {
  nb::object start, end, length;
};

// The longest automatic run of MODE (the earliest of equal length), or (0, 0, 0).
Run largest_auto_run(nb::handle MODE) {
  nb::object f = late_equal_index.get();
  if (late_equal_index.is_original(f) && PyArray_CheckExact(MODE.ptr())) {
    auto *pa = (PyArrayObject *)MODE.ptr();
    const int type = PyArray_TYPE(pa);
    if (PyArray_NDIM(pa) == 1 && (type == NPY_FLOAT64 || type == NPY_INT64)) {
      num::RunSearch rs;
      if (type == NPY_FLOAT64) {
        rt::Array<double> m = rt::as_array<double>(MODE);
        nb::gil_scoped_release unlocked;
        rs = num::equal_runs(m.span(), 1.0);
      } else {
        rt::Array<std::int64_t> m = rt::as_array<std::int64_t>(MODE);
        nb::gil_scoped_release unlocked;
        rs = num::equal_runs(m.span(), std::int64_t(1));
      }
      num::Span3 best{0, 0, 0};
      for (const num::Span3 &r : rs.runs)
        if (r.length > best.length)
          best = r;
      return {rt::py_int(best.start), rt::py_int(best.end), rt::py_int(best.length)};
    }
  }
  nb::object runs = get_index(call(f, {MODE, rt::py_int(1)}), 1);
  nb::object zero = rt::py_int(0);
  Run best{zero, zero, zero};
  for_each_item(runs, [&](nb::object p) {
    nb::object len = get_index(p, 2);
    if (compare(len, best.length, Py_GT))
      best = {get_index(p, 0), get_index(p, 1), len};
  });
  return best;
}

// nonlinear_ratio(XV, resample_rate=60, threshold=0.1, Bs=[1], As=[tau, 1], plot=False)[0].
nb::object ratio_of(nb::handle XV, long long tau) {
  nb::object Bs = int_list({1});
  nb::object As = int_list({tau, 1});
  nb::object rate = rt::py_int(60), threshold = rt::py_float(0.1);
  nb::object plot = rt::py_bool(false);
  nb::object f = late_ratio.get();
  nb::object res;
  if (late_ratio.is_original(f)) {
    res = nonlinear_ratio_impl(XV, rate, threshold, Bs, As, plot);
  } else {
    res = call(f, {XV},
               dict_of({{"resample_rate", rate},
                        {"threshold", threshold},
                        {"Bs", Bs},
                        {"As", As},
                        {"plot", plot}}));
  }
  return unpack(res, 3)[0];
}

// round(x, 2): numpy's rounding for a numpy float64, the interpreter's for anything else
// (the integer -1 stays the integer -1).
nb::object round2(nb::handle x) {
  if (PyArray_IsScalar(x.ptr(), Double))
    return rt::np_float64(num::round_decimals(PyArrayScalar_VAL(x.ptr(), Double), 2));
  nb::object round = nb::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "round"));
  return call(round, {x, rt::py_int(2)});
}

nb::object Task_45(FunctionObject &, Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], MODE = a[3];
  nb::object empty = rt::py_str("");
  nb::object res = wf::task_dict(
      {{"Loop_nonlinear_rate", rt::py_int(-1)}, {"task_msg_CN", empty}, {"task_msg_EN", empty}});

  Run run = largest_auto_run(MODE);
  if (compare(run.length, rt::py_int(kMinAutoRun), Py_LT))
    return wf::task_return(res);
  nb::object span = slice(run.start, run.end);
  nb::object SP2 = get_item(SP, span), OP2 = get_item(OP, span), PV2 = get_item(PV, span);
  nb::object error = steal_or_throw(PyNumber_Subtract(SP2.ptr(), PV2.ptr()));

  nb::object ratios[4] = {ratio_of(error, 1), ratio_of(OP2, 1), ratio_of(error, 5),
                          ratio_of(OP2, 5)};
  nb::object best = ratios[0];
  for (int k = 1; k < 4; ++k)
    if (compare(ratios[k], best, Py_GT))
      best = ratios[k];
  nb::object rate = round2(best);
  set_item(res, "Loop_nonlinear_rate", rate);
  if (compare(rate, rt::py_float(kNonlinearLimit), Py_GT)) {
    nb::object text = str_of(rate);
    const char *r = PyUnicode_AsUTF8(text.ptr());
    if (!r)
      rt::raise_current();
    set_item(res, "task_msg_CN",
             rt::py_str(std::string("回路强非线性。(nonlinear_rate=") + r + ") "));
    set_item(res, "task_msg_EN",
             rt::py_str(std::string("The loop behaves nonlinear. (nonlinear_rate=") + r + ") "));
  }
  return wf::task_return(res);
}

// ---------------------------------------------------------------------------------------------
// Project root (find_project_root)

nb::object find_project_root(FunctionObject &, Args a) {
  nb::object current_dir = nb::borrow(a[0]);
  nb::object marker = rt::py_str(kSetupMarker);
  for (;;) {
    nb::object os = late_os.get();
    nb::object names = os.attr("listdir")(current_dir);
    const int found = PySequence_Contains(names.ptr(), marker.ptr());
    if (found < 0)
      rt::raise_current();
    if (found)
      return current_dir;
    nb::object parent_dir = os.attr("path").attr("dirname")(current_dir);
    if (compare(parent_dir, current_dir, Py_EQ))
      return nb::none();
    nb::object f = late_find_root.get();
    if (!late_find_root.is_original(f))
      return call(f, {parent_dir});
    current_dir = parent_dir;
  }
}

// ---------------------------------------------------------------------------------------------
// Script blocks

nb::object builtin(const char *name) {
  PyObject *v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (!v)
    rt::raise(PyExc_NameError, "name '%s' is not defined", name);
  return nb::borrow(v);
}

// Finds the project root, announces it, puts the package and test-data folders first on the
// module search path and imports the chart module, the test-data loader and plotly.
void script_block_1(rt::ModuleSetup &mod) {
  nb::object os = mod.attr("os");
  nb::object cwd = os.attr("getcwd")();
  mod.bind("current_working_directory", cwd);
  nb::object root = call(mod.attr("find_project_root"), {mod.attr("current_working_directory")});
  mod.bind("project_root", root);
  nb::object shown = root.is_none() ? rt::py_str("未找到") : root;
  call(builtin("print"), {rt::py_str("项目根目录:"), shown});
  if (root.is_none())
    rt::raise(PyExc_FileNotFoundError,
              "no folder from %R up to the file system's root holds %s: the package and "
              "test-data folders cannot be formed",
              cwd.ptr(), kSetupMarker);
  nb::object join = os.attr("path").attr("join");
  nb::object path = mod.attr("sys").attr("path");
  path.attr("insert")(0, join(root, "kx4"));
  path.attr("insert")(0, join(root, "VexalonTest", "test_data"));
  mod.bind_import("report_charts", "report_charts");
  mod.bind_import("trial_store", "trial_store");
  mod.bind_import("go", "plotly.graph_objects");
  mod.bind_from("plotly.subplots", {"make_subplots"});
  rt::ModuleSetup::import("plotly.colors");
  nb::object plotly = mod.bind_import("plotly", "plotly");
  mod.bind("colors", plotly.attr("colors").attr("qualitative").attr("Plotly"));
}

// Loads test loop 3 of data store 20, shows it, rates the whole record and runs the task once.
void script_block_2(rt::ModuleSetup &mod) {
  nb::object trial_store = mod.attr("trial_store");
  mod.bind("pid_dict", call(trial_store.attr("get_loop_csv_file2"),
                            {trial_store.attr("data_store_20"), rt::py_int(3)}));
  call(mod.attr("report_charts").attr("plot_data"), {mod.attr("pid_dict")});
  nb::object array = mod.attr("np").attr("array");
  auto signal = [&](const char *key) {
    return call(array, {get_item(get_item(mod.attr("pid_dict"), "loop_data"), key)});
  };
  mod.bind("SP", signal("SP"));
  mod.bind("PV", signal("PV"));
  mod.bind("OP", signal("OP"));
  mod.bind("MODE", signal("WPV"));

  struct Call {
    bool error;
    long long tau;
    const char *names[3];
  };
  const Call calls[4] = {
      {true, 1, {"PV_diff_ratio_1", "PV_up_premin_1", "PV_down_premin_1"}},
      {false, 1, {"OP_diff_ratio_1", "OP_up_premin_1", "OP_down_premin_1"}},
      {true, 5, {"PV_diff_ratio_5", "PV_up_premin_5", "PV_down_premin_5"}},
      {false, 5, {"OP_diff_ratio_5", "OP_up_premin_5", "OP_down_premin_5"}},
  };
  for (const Call &c : calls) {
    nb::object XV =
        c.error ? steal_or_throw(PyNumber_Subtract(mod.attr("SP").ptr(), mod.attr("PV").ptr()))
                : mod.attr("OP");
    nb::object kw = dict_of({{"resample_rate", rt::py_int(60)},
                             {"threshold", rt::py_float(0.1)},
                             {"Bs", int_list({1})},
                             {"As", int_list({c.tau, 1})},
                             {"plot", rt::py_bool(false)}});
    std::vector<nb::object> r = unpack(call(mod.attr("nonlinear_ratio"), {XV}, kw), 3);
    for (int k = 0; k < 3; ++k)
      mod.bind(c.names[k], r[k]);
  }

  nb::object d3 = dict_of({{"error_code_all", rt::py_int(0)}, {"warning_code_all", rt::py_int(0)}});
  nb::object kw = dict_of(
      {{"loop_state_array", nb::none()}, {"d1", new_dict()}, {"d2", new_dict()}, {"d3", d3}});
  std::vector<nb::object> r =
      unpack(call(mod.attr("Task_45"),
                  {mod.attr("SP"), mod.attr("OP"), mod.attr("PV"), mod.attr("MODE")}, kw),
             2);
  mod.bind("task_return_dict", r[0]);
  mod.bind("_", r[1]);
}

bool is_main(const rt::ModuleSetup &mod) {
  const char *name = PyUnicode_AsUTF8(mod.name().ptr());
  if (!name)
    rt::raise_current();
  return std::strcmp(name, "__main__") == 0;
}

const char *find_project_root_doc =
    "递归地搜索包含 setup 的目录，从当前目录开始向上搜索。\n"
    "\n"
    "返回包含项目 setup 脚本（setup.sh）的根目录；一直到文件系统的根目录都没有找到时返回 None。";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's statements.

NB_MODULE(curve_probe, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("sys", "sys");
  mod.bind_import("os", "os");
  mod.bind_import("np", "numpy");
  mod.bind_import("signal", "scipy.signal");
  mod.bind_from("loopguard.utilities", {"equal_index_v6", "task_decorator2"});

  mod.def({.name = "find_project_root",
           .params = {Param("current_dir")},
           .body = find_project_root,
           .doc = find_project_root_doc});
  mod.late(late_os, "os");
  mod.late(late_find_root, "find_project_root");

  if (is_main(mod))
    script_block_1(mod);

  mod.def({.name = "two_sides_filter",
           .params = {Param("b"), Param("a"), Param("y")},
           .body = two_sides_filter});
  mod.def({.name = "nonlinear_ratio",
           .params = {Param("XV"), Param("resample_rate", rt::py_int(60)).ann("int", Check::to_int),
                      Param("threshold", rt::py_float(0.1)).ann("float", Check::to_float),
                      Param("Bs", int_list({1})), Param("As", int_list({1, 1})),
                      Param("plot", rt::py_bool(false))},
           .body = nonlinear_ratio});

  mod.def_task(
      {.name = "Task_45",
       .params = {Param("SP"), Param("OP"), Param("PV"), Param("MODE"), Param("loop_state_array"),
                  dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_45});

  mod.late(late_signal, "signal");
  original_cont2discrete = nb::object(mod.attr("signal").attr("cont2discrete")).release().ptr();
  mod.late(late_equal_index, "equal_index_v6");
  mod.late(late_two_sides, "two_sides_filter");
  mod.late(late_ratio, "nonlinear_ratio");
  mod.late(late_make_subplots, "make_subplots", rt::ModuleSetup::Unbound::allowed);
  mod.late(late_go, "go", rt::ModuleSetup::Unbound::allowed);

  if (is_main(mod))
    script_block_2(mod);
}

// The same initialisation under the module name __main__, so that the module can be loaded as
// the main program.
extern "C" NB_EXPORT PyObject *PyInit___main__(void) { return PyInit_curve_probe(); }
