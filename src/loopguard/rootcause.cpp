// Display data of a valve diagnosis: PV and OP spectra, the OP/PV scatter with a local linear
// kernel-regression line, a reference stiction curve and a dead-band text.
#include "numeric/kernel_regression.hpp"
#include "numeric/reduce.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/tasks.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace lg::prelude;

// Names the module reads at call time.
rt::LateName late_np, late_fft, late_regression;

// A one-dimensional float64 array of a signal; a scalar has no length.
rt::Array<double> signal_of(nb::handle x, const char *who, const char *what) {
  rt::Array<double> a = rt::as_array<double>(x);
  if (a.ndim == 0)
    rt::raise(PyExc_TypeError, "len() of unsized object");
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "%s: %s must be one-dimensional, got %d dimensions", who, what,
              a.ndim);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Local linear kernel regression

nb::object regression_impl(nb::handle x_train, nb::handle y_train, nb::handle x_eval,
                           nb::handle bandwidth) {
  const char *who = "local_linear_kernel_regression";
  rt::Array<double> xt = signal_of(x_train, who, "x_train");
  rt::Array<double> yt = signal_of(y_train, who, "y_train");
  rt::Array<double> xe = signal_of(x_eval, who, "x_eval");
  const double h = rt::as_double(bandwidth);
  if (xt.n != yt.n)
    rt::raise(PyExc_ValueError,
              "%s: x_train and y_train must hold the same number of points (got %zd and %zd)", who,
              (Py_ssize_t)xt.n, (Py_ssize_t)yt.n);
  rt::Array<double> out = rt::new_array<double>(xe.n);
  {
    nb::gil_scoped_release unlocked;
    num::local_linear_regression(xt.span(), yt.span(), xe.span(), h, out.mut());
  }
  return std::move(out.obj);
}

nb::object local_linear_kernel_regression(FunctionObject &, Args a) {
  return regression_impl(a[0], a[1], a[2], a[3]);
}

// ---------------------------------------------------------------------------------------------
// Diagnosis data (Loop_rootcause)

// Every step-th sample from sample 0, as a new array.
rt::Array<double> decimate(const rt::Array<double> &x, std::size_t step) {
  const std::size_t n = (x.n + step - 1) / step;
  rt::Array<double> out = rt::new_array<double>(n);
  for (std::size_t k = 0; k < n; ++k)
    out.ptr[k] = x.ptr[k * step];
  return out;
}

nb::object linspace_array(double start, double stop, std::int64_t num) {
  rt::Array<double> a = rt::new_array<double>(std::size_t(num));
  num::linspace(start, stop, num, a.ptr);
  return std::move(a.obj);
}

// Python's format(x, spec) text of a double: "f" with one decimal, or the shortest repr.
std::string float_text(double x, char code, int precision) {
  char *s = PyOS_double_to_string(x, code, precision, code == 'r' ? Py_DTSF_ADD_DOT_0 : 0, nullptr);
  if (!s)
    rt::raise_current();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// The reference stiction curve: the closed parallelogram (-10, -1) -> (10, -1) -> (20, 1) ->
// (5, 1) -> (-10, -1), 20 points on each side, corners repeated.
struct Curve {
  nb::object x, y;
};
Curve stiction_curve() {
  constexpr double seg[4][4] = {{-10, 10, -1, -1}, {10, 20, -1, 1}, {20, 5, 1, 1}, {5, -10, 1, -1}};
  constexpr std::int64_t points = 20;
  rt::Array<double> x = rt::new_array<double>(4 * points);
  rt::Array<double> y = rt::new_array<double>(4 * points);
  for (int s = 0; s < 4; ++s) {
    num::linspace(seg[s][0], seg[s][1], points, x.ptr + s * points);
    num::linspace(seg[s][2], seg[s][3], points, y.ptr + s * points);
  }
  return {std::move(x.obj), std::move(y.obj)};
}

nb::object Loop_rootcause(FunctionObject &, Args a) {
  nb::handle OP = a[1], PV = a[2];
  const char *who = "Loop_rootcause";
  rt::Array<double> pv = signal_of(PV, who, "PV");
  rt::Array<double> op = signal_of(OP, who, "OP");
  if (pv.n == 0)
    rt::raise(PyExc_ValueError, "%s: PV holds no samples", who);
  if (op.n != pv.n)
    rt::raise(PyExc_ValueError,
              "%s: OP and PV must hold the same number of samples (got %zd and %zd)", who,
              (Py_ssize_t)op.n, (Py_ssize_t)pv.n);

  nb::object res = wf::task_dict();

  // Decimation: records under 800 samples whole, then one step more per 400 samples, at most 60.
  const std::size_t step = std::min<std::size_t>(std::max<std::size_t>(pv.n / 400, 1), 60);
  rt::Array<double> PV2 = decimate(pv, step);
  rt::Array<double> OP2 = decimate(op, step);
  const std::size_t n = PV2.n;

  // Spectra.
  nb::object kw = dict_of({{"sampling_time", rt::py_int((long long)step)}});
  nb::object pv_fft = call(late_fft.get(), {PV2.obj}, kw);
  nb::object op_fft = call(late_fft.get(), {OP2.obj}, kw);
  set_item(res, "Diagnosis_freqs", get_item(pv_fft, "freqs"));
  set_item(res, "Diagnosis_PVfft", get_item(pv_fft, "yfft_abs"));
  set_item(res, "Diagnosis_OPfft", get_item(op_fft, "yfft_abs"));

  // Rule-of-thumb bandwidth sqrt(var(OP2) * (4 / (3n))^(2/5)), with numpy's power.
  const double ratio = 1.0;
  const double H = std::pow(
      ratio * num::var(OP2.span()) * std::pow(4.0 / (3.0 * double(n)), 2.0 / 5.0), 1.0 / 2.0);

  // Regression line over 200 points spanning the full-rate OP.
  double op_min, op_max;
  {
    nb::gil_scoped_release unlocked;
    op_min = num::min(op.span());
    op_max = num::max(op.span());
  }
  nb::object line_x = linspace_array(op_min, op_max, 200);
  nb::object line_y;
  {
    nb::object f = late_regression.get();
    nb::object h = rt::np_float64(H);
    if (late_regression.is_original(f)) {
      line_y = regression_impl(OP2.obj, PV2.obj, line_x, h);
    } else {
      line_y = call(f, {OP2.obj, PV2.obj, line_x, h});
    }
  }
  set_item(res, "Diagnosis_Scatter_OP", OP2.obj);
  set_item(res, "Diagnosis_Scatter_PV", PV2.obj);
  set_item(res, "Diagnosis_Scatter_PrdLine_OP", line_x);
  set_item(res, "Diagnosis_Scatter_PrdLine_PV", line_y);

  // Dead-band figure: a random share (up to 15 %) of OP2's range; a feature under test.
  Curve stiction = stiction_curve();
  const double min_op = num::min(OP2.span()), max_op = num::max(OP2.span());
  const double u = rt::as_double(late_np.get().attr("random").attr("rand")());
  const double pct = 0.15 * u;
  const double valve_stiction = pct * (max_op - min_op);
  const std::string text = "功能测试中。当前阀门运行区间(" + float_text(min_op, 'f', 1) + " - " +
                           float_text(max_op, 'f', 1) + ")存在死区" +
                           float_text(valve_stiction, 'f', 1) + ", (占比" +
                           float_text(pct * 100, 'r', 0) + "%)。";
  set_item(res, "Diagnosis_Msg_Str_1", rt::py_str(text));
  set_item(res, "Diagnosis_Msg_Str_2", rt::py_str("Beautiful is better than ugly."));
  set_item(res, "Diagnosis_Valve_Stiction_x", stiction.x);
  set_item(res, "Diagnosis_Valve_Stiction_y", stiction.y);

  return wf::task_return(res);
}

const char *regression_doc = "一阶（局部线性）核回归，Gaussian kernel，单输入单输出版本\n"
                             "\n"
                             "参数\n"
                             "----\n"
                             "x_train : ndarray, shape (n_samples,)\n"
                             "    训练输入 x\n"
                             "y_train : ndarray, shape (n_samples,)\n"
                             "    训练输出 y\n"
                             "x_eval : ndarray, shape (m,)\n"
                             "    需要预测的输入点\n"
                             "bandwidth : float\n"
                             "    带宽 H\n"
                             "\n"
                             "返回\n"
                             "----\n"
                             "y_pred : ndarray, shape (m,)\n"
                             "    每个 x_eval 处的预测值";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(rootcause, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"task_decorator2"});
  mod.bind_from("loopguard.cycle_scan", {"fft_and_find_peak"});

  mod.def({.name = "local_linear_kernel_regression",
           .params = {Param("x_train"), Param("y_train"), Param("x_eval"), Param("bandwidth")},
           .body = local_linear_kernel_regression,
           .doc = regression_doc});
  mod.def_task({.name = "Loop_rootcause",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           Param("loop_state").ann("int", Check::to_int), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Loop_rootcause});

  mod.late(late_np, "np");
  mod.late(late_fft, "fft_and_find_peak");
  mod.late(late_regression, "local_linear_kernel_regression");
}
