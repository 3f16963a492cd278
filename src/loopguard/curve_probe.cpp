// Nonlinearity rate of a loop from the rise and fall speeds of its control error and controller
// output, and the developer script that rates one stored test loop.
//
// Script mode: the module runs its two script blocks while it loads only when its __name__ is
// "__main__". An extension module cannot be started with `python -m` (runpy needs a code object),
// so the module also exports its initialisation under the name __main__: loading this shared
// library with a module spec named "__main__" (importlib.util.spec_from_file_location) runs the
// module as the main program.
#include "numeric/fork_safe.hpp"
#include "numeric/lag_filter.hpp"
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr const char *kSetupMarker = "setup.sh"; // the file that marks the project's root folder

constexpr long long kMinAutoRun = 1800; // samples: 30 minutes at one sample per second
constexpr double kNonlinearLimit = 1.5; // a rate above this is reported as nonlinear
constexpr long long kTaskRate = 60;     // samples per decimated sample: one per minute
constexpr double kTaskThreshold = 0.1;  // large steps: beyond this many standard deviations
constexpr long long kShortLag = 1;      // decimated samples: lag of the fast filter
constexpr long long kLongLag = 5;       // decimated samples: lag of the slow filter
constexpr double kSecondsPerMinute = 60.0;

// A coefficient list as the filter cache keys it: each value with its kind (1 int, 2 float).
struct Coefficients {
  num::pooled_vector<double> value;
  num::pooled_vector<char> kind;
  bool operator==(const Coefficients &) const = default;
};

// The discrete filter (Bz[0], Az) of a continuous transfer function Bs / As.
struct DiscreteFilter {
  num::pooled_vector<double> b, a;
};

// The few filters converted so far (the task uses two); scipy's conversion runs once per pair
// and process, never again under the GIL. Shared by threads.
class FilterCache {
public:
  std::optional<DiscreteFilter> find(const Coefficients &bs, const Coefficients &as) {
    std::lock_guard<num::ForkSafeMutex> lock(mutex_);
    for (const Entry &e : entries_)
      if (e.bs == bs && e.as == as)
        return e.filter;
    return std::nullopt;
  }
  void add(Coefficients bs, Coefficients as, DiscreteFilter f) {
    std::lock_guard<num::ForkSafeMutex> lock(mutex_);
    for (const Entry &e : entries_)
      if (e.bs == bs && e.as == as)
        return;
    if (entries_.size() < kMaxEntries)
      entries_.push_back({std::move(bs), std::move(as), std::move(f)});
  }

private:
  struct Entry {
    Coefficients bs, as;
    DiscreteFilter filter;
  };
  static constexpr std::size_t kMaxEntries = 16;
  num::ForkSafeMutex mutex_;
  num::pooled_vector<Entry> entries_;
};

// Made when the module loads, not by the first threads that filter. Never destroyed: threads
// may outlive teardown.
FilterCache &filter_cache = *new FilterCache;

// Whether the coefficients take the zero-phase filter of the numeric core: a denominator of at
// least two coefficients whose first is not zero.
bool native_filter(const num::pooled_vector<double> &a) { return a.size() >= 2 && a[0] != 0.0; }

// The steps of the smoothed series: numpy.diff with its first sample prepended, so the first
// step is the first sample minus itself.
num::pooled_vector<double> steps_of(std::span<const double> f) {
  num::pooled_vector<double> steps(f.size());
  steps[0] = f[0] - f[0];
  for (std::size_t k = 1; k < f.size(); ++k)
    steps[k] = f[k] - f[k - 1];
  return steps;
}

// The mean speed per minute of the steps above the threshold (rises) and of those below its
// negative (falls), over a decimation step of `rate` samples; none without such a step.
struct SideSpeeds {
  std::optional<double> up, down;
};

SideSpeeds side_speeds(std::span<const double> steps, double threshold, double rate) {
  num::pooled_vector<double> up, down;
  for (double s : steps) {
    if (s > threshold)
      up.push_back(s);
    if (s < -threshold)
      down.push_back(s);
  }
  auto speed = [&](const num::pooled_vector<double> &v) -> std::optional<double> {
    if (v.empty())
      return std::nullopt;
    return std::fabs(num::mean(v)) * kSecondsPerMinute / rate;
  };
  return {speed(up), speed(down)};
}

// The faster side over the slower one (max and min keep the first of equal values).
double side_ratio(double up, double down) {
  const double hi = down > up ? down : up;
  const double lo = down < up ? down : up;
  return hi / lo;
}

// The longest run of a run search (the earliest of equal length), or (0, 0, 0).
num::Span3 longest_run(const num::pooled_vector<num::Span3> &runs) {
  num::Span3 best{0, 0, 0};
  for (const num::Span3 &r : runs)
    if (r.length > best.length)
      best = r;
  return best;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_os, late_signal, late_equal_index, late_find_root, late_two_sides, late_ratio,
    late_make_subplots, late_go;
// signal.cont2discrete, reached through the module's `signal` at the call.
rt::LateAttr late_cont2discrete;

// The longest automatic run as the task reads it: start, end and length as the objects given
// (a replaced run search may give other numbers than ints).
struct AutoRun {
  nb::object start, end, length;
};

// The first sample of Task_45's nonlinear_ratio(...) result: the ratio.
struct Ratio {
  nb::object value;
};

} // namespace

// The run list (item 1) of equal_index_v6(MODE, 1): the length of every run, as given, compared
// with the longest so far, run by run.
template <> struct lg::rt::FromPy<AutoRun> {
  static AutoRun convert(nb::object o) {
    nb::object zero = nb::int_(0);
    AutoRun best{zero, zero, zero};
    wf::for_each_run(
        o, {.from = wf::From::runs, .bounds = wf::Conv::object, .length = wf::Conv::object},
        [&](wf::RunRow &&r) {
          if (r.length_obj > best.length)
            best = {std::move(r.start_obj), std::move(r.end_obj), std::move(r.length_obj)};
        });
    return best;
  }
};

// `ratio, _, _ = nonlinear_ratio(...)`.
template <> struct lg::rt::FromPy<Ratio> {
  static Ratio convert(nb::object o) { return {unpack(o, 3)[0]}; }
};

namespace {

// A list of ints.
nb::object int_list(std::initializer_list<long long> v) {
  nb::list l;
  for (long long x : v)
    l.append(x);
  return l;
}

// A one-dimensional float64 series of at least one sample, as numpy indexing of its first
// sample would demand it; a series it cannot be is named as the caller knows it, else `name`.
rt::Array<double> series_of(nb::handle y, const char *name) {
  rt::Array<double> a = rt::converting(
      y, "must hold real numbers", [&] { return rt::as_array<double>(y); }, name);
  if (a.ndim == 0)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 0-dimensional, but 1 were indexed");
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions",
              rt::argument_name(y, name), a.ndim);
  if (a.n == 0)
    raise_out_of_bounds(0, 0);
  return a;
}

// Filter coefficients that scipy's lfilter would use at float64 together with float64 data:
// numpy.atleast_1d(numpy.asarray(c)) of boolean, integer or at most double-precision float
// type, not empty. Anything else (complex, long double, objects ...) is left to scipy.
std::optional<num::pooled_vector<double>> real_coefficients(nb::handle c) {
  nb::object arr;
  try {
    arr = rt::as_any_array(c); // c's own dtype, read before any conversion
  } catch (nb::python_error &) {
    return std::nullopt; // scipy reports the failure itself on the general path
  }
  const rt::ArrayInfo info = *rt::array_info(arr);
  const bool real = info.integer() || info.kind == 'b' ||
                    (info.kind == 'f' && info.itemsize <= (int)sizeof(double));
  if (!real || info.ndim > 1 || (info.ndim == 1 && info.len() == 0))
    return std::nullopt;
  rt::Array<double> d = rt::as_array<double>(arr);
  return num::pooled_vector<double>(d.ptr, d.ptr + d.n);
}

// The filter through the module's scipy.signal, step by step, for coefficients outside the fast
// path (and whenever the module's `signal` has been replaced).
nb::object two_sides_filter_generic(nb::handle b, nb::handle a, nb::handle ys) {
  const rt::Reached lfilter = late_signal.attr("lfilter");
  nb::object y0 = rt::item(ys, 0);
  nb::object f = lfilter(b, a, ys - y0).object() + y0;
  nb::slice reverse(nb::none(), nb::none(), nb::int_(-1));
  nb::object f_r = f[reverse];
  nb::object r0 = rt::item(f_r, 0);
  nb::object g = lfilter(b, a, f_r - r0).object() + r0;
  return nb::object(g[reverse]).attr("copy")();
}

// The zero-phase filter of y with coefficients known as float64 values.
nb::object filter_known(const DiscreteFilter &f, const rt::Array<double> &ys) {
  rt::Array<double> out = rt::new_array<double>(ys.n);
  {
    nb::gil_scoped_release unlocked;
    num::two_sided_filter(f.b, f.a, ys.span(), out.mut());
  }
  return std::move(out.obj);
}

nb::object two_sides_filter_impl(nb::handle b, nb::handle a, nb::handle y) {
  rt::Array<double> ys = series_of(y, "y");
  if (all_original(late_signal)) {
    auto bv = real_coefficients(b);
    auto av = real_coefficients(a);
    if (bv && av && native_filter(*av))
      return filter_known({std::move(*bv), std::move(*av)}, ys);
  }
  return two_sides_filter_generic(b, a, ys.obj);
}

nb::object two_sides_filter(FunctionObject &, Args a) {
  return two_sides_filter_impl(a[0], a[1], a[2]);
}

// A coefficient list as the cache keys it: an exact list or tuple of 1 to 16 items, each an
// exact int that a double holds exactly or an exact finite float; nothing for anything else.
std::optional<Coefficients> coefficients_key(nb::handle c) {
  if (!rt::is_exact<nb::list>(c) && !rt::is_exact<nb::tuple>(c))
    return std::nullopt;
  const std::size_t n = nb::len(c);
  if (n == 0 || n > 16)
    return std::nullopt;
  Coefficients k;
  for (nb::handle v : c) {
    if (rt::is_exact<nb::int_>(v)) {
      long long x = 0;
      if (!nb::try_cast(v, x, false) || x > (1LL << 53) || x < -(1LL << 53))
        return std::nullopt;
      k.value.push_back((double)x);
      k.kind.push_back(1);
    } else if (rt::is_exact<nb::float_>(v) && std::isfinite(nb::cast<double>(v))) {
      k.value.push_back(nb::cast<double>(v));
      k.kind.push_back(2);
    } else {
      return std::nullopt;
    }
  }
  return k;
}

// The values of a one-dimensional float64 ndarray, or nothing for anything else.
std::optional<num::pooled_vector<double>> float64_row(nb::handle h) {
  if (!rt::is_exact_array<double>(h))
    return std::nullopt;
  rt::Array<double> v = rt::as_array<double>(h);
  return num::pooled_vector<double>(v.ptr, v.ptr + v.n);
}

nb::object float64_array(const num::pooled_vector<double> &v) {
  return rt::to_array<double>(std::span<const double>(v));
}

// The zero-order-hold discretisation: (Bz[0], Az) of signal.cont2discrete((Bs, As), dt=1). While
// the module's `signal` and its `cont2discrete` are the ones bound at load, a pair of plain
// coefficient lists is converted once and its filter reused; any replacement is called every
// time.
struct Discretised {
  nb::object b, a;                      // the conversion's result; empty when the filter was kept
  std::optional<DiscreteFilter> filter; // the filter's values, when known
  nb::object b_obj() const { return b.is_valid() ? b : float64_array(filter->b); }
  nb::object a_obj() const { return a.is_valid() ? a : float64_array(filter->a); }
};

Discretised discretise(nb::handle Bs, nb::handle As) {
  const bool own_signal = late_signal.is_original();
  const rt::Reached c2d = late_cont2discrete.reach();
  std::optional<Coefficients> kb, ka;
  // The cache holds what scipy's own conversion gives: a replaced one is asked every time.
  const bool cacheable =
      own_signal && c2d.is_original() && (kb = coefficients_key(Bs)) && (ka = coefficients_key(As));
  if (cacheable)
    if (std::optional<DiscreteFilter> f = filter_cache.find(*kb, *ka))
      return {nb::object(), nb::object(), std::move(f)};
  nb::object discrete = c2d.call_object(nb::make_tuple(Bs, As), "dt"_a = 1);
  nb::object b = rt::item(rt::item(discrete, 0), 0);
  Discretised d{b, rt::item(discrete, 1), std::nullopt};
  if (cacheable) {
    auto bv = float64_row(d.b), av = float64_row(d.a);
    if (bv && av)
      filter_cache.add(std::move(*kb), std::move(*ka), {std::move(*bv), std::move(*av)});
  }
  return d;
}

// The two-panel figure of the decimated series, the smoothed series and the smoothed series
// where it moves fast, through the plotting names the script mode binds.
void show_ratio_figure(nb::handle XV_slow, nb::handle filtered_obj, const rt::Array<double> &f,
                       const num::pooled_vector<double> &steps, double threshold) {
  rt::Array<double> rebuild = rt::new_array<double>(f.n);
  for (std::size_t k = 0; k < f.n; ++k)
    rebuild.ptr[k] = std::fabs(steps[k]) > threshold ? f.ptr[k] : NAN;
  const rt::Reached fig = late_make_subplots.reach()("rows"_a = 2, "cols"_a = 1);
  auto add = [&](nb::handle y, const char *name, int row) {
    const rt::Reached trace = late_go.attr("Scatter")("y"_a = y, "name"_a = name);
    fig.attr("add_trace")(trace, "row"_a = row, "col"_a = 1);
  };
  add(XV_slow, "XV_slow", 1);
  add(filtered_obj, "XV_slow_filtered", 1);
  add(filtered_obj, "XV_slow_filtered", 2);
  add(rebuild.obj, "XV_slow_filtered_rebuild", 2);
  nb::dict legend;
  legend["y"] = 0.5;
  legend["traceorder"] = "reversed";
  legend["font_size"] = 16;
  fig.attr("update_layout")("width"_a = 800, "height"_a = 700, "legend"_a = legend);
  // Showing hands the figure to the display the host has set up: host code whatever made it.
  fig.attr("show").host()();
}

struct RatioResult {
  nb::object ratio, up, down;
};

RatioResult nonlinear_ratio_impl(nb::handle XV, nb::handle resample_rate, nb::handle threshold,
                                 nb::handle Bs, nb::handle As, nb::handle plot) {
  // Decimation by plain picking; the decimated series is named as the record.
  nb::object XV_slow = XV[nb::slice(nb::none(), nb::none(), resample_rate)];
  const rt::NamedValue slow_named(XV_slow, rt::argument_name(XV, "XV"));

  // Zero-order-hold discretisation with a step of one decimated sample.
  const Discretised z = discretise(Bs, As);

  // Smoothing, by the module's two_sides_filter as bound now.
  nb::object filtered = late_two_sides.call(
      [&] {
        if (!z.filter)
          return two_sides_filter_impl(z.b, z.a, XV_slow);
        rt::Array<double> ys = series_of(XV_slow, "XV");
        if (native_filter(z.filter->a))
          return filter_known(*z.filter, ys);
        return two_sides_filter_generic(z.b_obj(), z.a_obj(), ys.obj);
      },
      [&] { return z.b_obj(); }, [&] { return z.a_obj(); }, XV_slow);
  rt::Array<double> f = series_of(filtered, "the filtered series");

  // Steps, and the threshold from their population standard deviation.
  const num::pooled_vector<double> steps = steps_of(f.span());
  const double thr = rt::as_double(threshold) * num::std_dev(steps);

  // Figure.
  if (truth(plot))
    show_ratio_figure(XV_slow, filtered, f, steps, thr);

  // Mean speeds of the large rises and falls, the faster side over the slower one.
  const SideSpeeds s = side_speeds(steps, thr, rt::as_double(resample_rate));
  RatioResult r{nb::int_(-1), nb::none(), nb::none()};
  if (s.up)
    r.up = rt::np_float64(*s.up);
  if (s.down)
    r.down = rt::np_float64(*s.down);
  if (s.up && s.down)
    r.ratio = rt::np_float64(side_ratio(*s.up, *s.down));
  return r;
}

nb::object nonlinear_ratio(FunctionObject &, Args a) {
  RatioResult r = nonlinear_ratio_impl(a[0], a[1], a[2], a[3], a[4], a[5]);
  return nb::make_tuple(r.ratio, r.up, r.down);
}

// The longest automatic run of MODE (the earliest of equal length), or (0, 0, 0), through the
// module's equal_index_v6 as bound now. While it is the original, a one-dimensional float64 or
// int64 array is searched in C++ without the GIL; other forms go to the original itself.
AutoRun largest_auto_run(nb::handle MODE) {
  const rt::Reached search = late_equal_index.reach();
  // The C++ search serves only these two forms; the original itself takes every other one.
  if (search.is_original()) {
    std::optional<num::Span3> best;
    if (rt::is_exact_array<double>(MODE)) {
      rt::Array<double> m = rt::as_array<double>(MODE);
      nb::gil_scoped_release unlocked;
      best = longest_run(num::equal_runs(m.span(), 1.0).runs);
    } else if (rt::is_exact_array<std::int64_t>(MODE)) {
      rt::Array<std::int64_t> m = rt::as_array<std::int64_t>(MODE);
      nb::gil_scoped_release unlocked;
      best = longest_run(num::equal_runs(m.span(), std::int64_t(1)).runs);
    }
    if (best)
      return AutoRun{nb::int_(best->start), nb::int_(best->end), nb::int_(best->length)};
  }
  return search.call_object<AutoRun>(MODE, 1);
}

// nonlinear_ratio(XV, resample_rate=60, threshold=0.1, Bs=[1], As=[lag, 1], plot=False)[0].
nb::object ratio_of(nb::handle XV, long long lag) {
  nb::object Bs = int_list({1}), As = int_list({lag, 1});
  nb::object rate = nb::int_(kTaskRate), threshold = nb::float_(kTaskThreshold);
  nb::object plot = nb::bool_(false);
  return late_ratio
      .call<Ratio>(
          [&] { return Ratio{nonlinear_ratio_impl(XV, rate, threshold, Bs, As, plot).ratio}; }, XV,
          "resample_rate"_a = rate, "threshold"_a = threshold, "Bs"_a = Bs, "As"_a = As,
          "plot"_a = plot)
      .value;
}

// round(x, 2): numpy's rounding for a numpy float64, the interpreter's for anything else
// (the integer -1 stays the integer -1).
nb::object round2(nb::handle x) {
  if (std::optional<double> v = rt::np_scalar<double>(x))
    return rt::np_float64(num::round_decimals(*v, 2));
  return nb::builtins()["round"](x, 2);
}

nb::object Task_45(FunctionObject &, Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], MODE = a[3];
  nb::str empty("");
  nb::object res = wf::task_dict(
      {{"Loop_nonlinear_rate", nb::int_(-1)}, {"task_msg_CN", empty}, {"task_msg_EN", empty}});

  const AutoRun run = largest_auto_run(MODE);
  if (run.length < nb::int_(kMinAutoRun))
    return wf::task_return(res);
  nb::slice span(run.start, run.end, nb::none());
  nb::object SP2 = SP[span], OP2 = OP[span], PV2 = PV[span];
  nb::object error = SP2 - PV2;
  // The series the ratios cannot take are named as the signals they come from.
  const rt::NamedValue error_named(error, "SP - PV"), op_named(OP2, rt::argument_name(OP, "OP"));

  const nb::object ratios[4] = {ratio_of(error, kShortLag), ratio_of(OP2, kShortLag),
                                ratio_of(error, kLongLag), ratio_of(OP2, kLongLag)};
  nb::object best = ratios[0];
  for (int k = 1; k < 4; ++k)
    if (ratios[k] > best)
      best = ratios[k];
  nb::object rate = round2(best);
  res["Loop_nonlinear_rate"] = rate;
  if (rate > nb::float_(kNonlinearLimit)) {
    nb::str text(rate);
    res["task_msg_CN"] = nb::str("回路强非线性。(nonlinear_rate={}) ").format(text);
    res["task_msg_EN"] = nb::str("The loop behaves nonlinear. (nonlinear_rate={}) ").format(text);
  }
  return wf::task_return(res);
}

// The nearest folder from current_dir upwards that holds the marker, through the module's
// find_project_root as bound now for each parent.
nb::object find_project_root_impl(nb::object current_dir) {
  const rt::Reached os = late_os.reach();
  nb::object names = os.attr("listdir")(current_dir).object();
  if (rt::contains(names, nb::str(kSetupMarker)))
    return current_dir;
  nb::object parent_dir = os.attr("path").attr("dirname")(current_dir).object();
  if (parent_dir.equal(current_dir))
    return nb::none();
  return late_find_root.call([&] { return find_project_root_impl(parent_dir); }, parent_dir);
}

nb::object find_project_root(FunctionObject &, Args a) {
  return find_project_root_impl(nb::borrow(a[0]));
}

const char *const kFindProjectRootDoc =
    "递归地搜索包含 setup 的目录，从当前目录开始向上搜索。\n"
    "\n"
    "返回包含项目 setup 脚本（setup.sh）的根目录；一直到文件系统的根目录都没有找到时返回 None。";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's statements. In script mode the two script
// blocks run among them.

namespace {

// Finds the project root, announces it, puts the package and test-data folders first on the
// module search path and imports the chart module, the test-data loader and plotly.
void script_block_1(rt::ModuleSetup &mod) {
  nb::object os = mod.attr("os");
  nb::object cwd = os.attr("getcwd")();
  mod.bind("current_working_directory", cwd);
  nb::object root = mod.attr("find_project_root")(mod.attr("current_working_directory"));
  mod.bind("project_root", root);
  nb::object shown = root.is_none() ? nb::str("未找到") : root;
  nb::builtins()["print"]("项目根目录:", shown);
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
  mod.bind("pid_dict",
           trial_store.attr("get_loop_csv_file2")(trial_store.attr("data_store_20"), 3));
  mod.attr("report_charts").attr("plot_data")(mod.attr("pid_dict"));
  nb::object array = mod.attr("np").attr("array");
  auto signal = [&](const char *key) {
    return array(nb::object(mod.attr("pid_dict")["loop_data"])[key]);
  };
  mod.bind("SP", signal("SP"));
  mod.bind("PV", signal("PV"));
  mod.bind("OP", signal("OP"));
  mod.bind("MODE", signal("WPV"));

  struct Call {
    bool error;
    long long lag;
    const char *names[3];
  };
  const Call calls[4] = {
      {true, kShortLag, {"PV_diff_ratio_1", "PV_up_premin_1", "PV_down_premin_1"}},
      {false, kShortLag, {"OP_diff_ratio_1", "OP_up_premin_1", "OP_down_premin_1"}},
      {true, kLongLag, {"PV_diff_ratio_5", "PV_up_premin_5", "PV_down_premin_5"}},
      {false, kLongLag, {"OP_diff_ratio_5", "OP_up_premin_5", "OP_down_premin_5"}},
  };
  for (const Call &c : calls) {
    nb::object XV = c.error ? mod.attr("SP") - mod.attr("PV") : mod.attr("OP");
    nb::object r = mod.attr("nonlinear_ratio")(
        XV, "resample_rate"_a = kTaskRate, "threshold"_a = kTaskThreshold, "Bs"_a = int_list({1}),
        "As"_a = int_list({c.lag, 1}), "plot"_a = false);
    std::vector<nb::object> values = unpack(r, 3);
    for (int k = 0; k < 3; ++k)
      mod.bind(c.names[k], values[k]);
  }

  nb::dict d3;
  d3["error_code_all"] = 0;
  d3["warning_code_all"] = 0;
  nb::object r = mod.attr("Task_45")(mod.attr("SP"), mod.attr("OP"), mod.attr("PV"),
                                     mod.attr("MODE"), "loop_state_array"_a = nb::none(),
                                     "d1"_a = nb::dict(), "d2"_a = nb::dict(), "d3"_a = d3);
  std::vector<nb::object> values = unpack(r, 2);
  mod.bind("task_return_dict", values[0]);
  mod.bind("_", values[1]);
}

bool is_main(const rt::ModuleSetup &mod) { return mod.name().equal(nb::str("__main__")); }

} // namespace

NB_MODULE(curve_probe, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("sys", "sys");
  mod.bind_import("os", "os", &late_os);
  mod.bind_import("np", "numpy");
  mod.bind_import("signal", "scipy.signal", &late_signal);
  late_cont2discrete.init(late_signal, "cont2discrete");
  mod.bind_from("loopguard.utilities", {{"equal_index_v6", late_equal_index}, "task_decorator2"});

  mod.def({.name = "find_project_root",
           .params = {Param("current_dir")},
           .body = find_project_root,
           .doc = kFindProjectRootDoc,
           .late = &late_find_root});

  if (is_main(mod))
    script_block_1(mod);

  mod.def({.name = "two_sides_filter",
           .params = {Param("b"), Param("a"), Param("y")},
           .body = two_sides_filter,
           .late = &late_two_sides});
  mod.def({.name = "nonlinear_ratio",
           .params = {Param("XV"),
                      Param("resample_rate", nb::int_(kTaskRate)).ann("int", Check::to_int),
                      Param("threshold", nb::float_(kTaskThreshold)).ann("float", Check::to_float),
                      Param("Bs", int_list({1})), Param("As", int_list({1, 1})),
                      Param("plot", nb::bool_(false))},
           .body = nonlinear_ratio,
           .late = &late_ratio});

  mod.def_task(
      {.name = "Task_45",
       .params = {Param("SP"), Param("OP"), Param("PV"), Param("MODE"), Param("loop_state_array"),
                  dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_45});

  // Bound only in script mode.
  mod.late(late_make_subplots, "make_subplots", rt::ModuleSetup::Unbound::allowed);
  mod.late(late_go, "go", rt::ModuleSetup::Unbound::allowed);

  if (is_main(mod))
    script_block_2(mod);
}

// The same initialisation under the module name __main__, so that the module can be loaded as
// the main program (the interpreter looks the entry point up by this C name).
extern "C" NB_EXPORT PyObject *PyInit___main__(void) { return PyInit_curve_probe(); }
