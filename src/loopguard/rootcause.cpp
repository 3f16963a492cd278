// Display data of a valve diagnosis: PV and OP spectra, the OP/PV scatter with a local linear
// kernel-regression line, a reference stiction curve and a dead-band text.
#include "numeric/kernel_regression.hpp"
#include "numeric/reduce.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/entry.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace {

using namespace lg::prelude;
using namespace nb::literals;

// =============================================================================================
// Constants and algorithms

// Decimation: records under 800 samples whole, then one step more per 400 samples, at most 60.
constexpr std::size_t kSamplesPerStep = 400;
constexpr std::size_t kLargestStep = 60;
// Points of the regression line over the full-rate OP range.
constexpr std::int64_t kLinePoints = 200;
// The dead-band figure's largest share of the decimated OP's range.
constexpr double kLargestDeadBand = 0.15;
// The ratio applied to the rule-of-thumb bandwidth.
constexpr double kBandwidthRatio = 1.0;

std::size_t decimation_step(std::size_t n) {
  return std::min<std::size_t>(std::max<std::size_t>(n / kSamplesPerStep, 1), kLargestStep);
}

// Every step-th sample from sample 0 (x[::step]); out holds ceil(len(x) / step) samples.
void decimate(std::span<const double> x, std::size_t step, std::span<double> out) {
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = x[k * step];
}

// Rule-of-thumb bandwidth sqrt(ratio * var(x) * (4 / (3n))^(2/5)) of n samples, with numpy's
// power for the square root.
double rule_of_thumb_bandwidth(std::span<const double> x) {
  const auto n = (double)x.size();
  return std::pow(kBandwidthRatio * num::var(x) * std::pow(4.0 / (3.0 * n), 2.0 / 5.0), 1.0 / 2.0);
}

// The reference stiction curve: the closed parallelogram (-10, -1) -> (10, -1) -> (20, 1) ->
// (5, 1) -> (-10, -1), kCurveSide points on each side, corners repeated; x and y hold
// 4 * kCurveSide points.
constexpr std::int64_t kCurveSide = 20;
void stiction_curve(double *x, double *y) {
  constexpr double kSides[4][4] = {
      {-10, 10, -1, -1}, {10, 20, -1, 1}, {20, 5, 1, 1}, {5, -10, 1, -1}};
  for (int s = 0; s < 4; ++s) {
    num::linspace(kSides[s][0], kSides[s][1], kCurveSide, x + s * kCurveSide);
    num::linspace(kSides[s][2], kSides[s][3], kCurveSide, y + s * kCurveSide);
  }
}

// =============================================================================================
// Python surface

// Names the module reads at call time.
rt::LateName late_np, late_fft, late_regression;

// Python's text of a double: format(x, spec) ("{:.1f}"), or its repr with an empty spec.
nb::str float_text(double x, const char *spec) {
  return *spec ? nb::str(spec).format(x) : nb::repr(nb::float_(x));
}

// ---------------------------------------------------------------------------------------------
// local_linear_kernel_regression

nb::object regression_impl(nb::handle x_train, nb::handle y_train, nb::handle x_eval,
                           nb::handle bandwidth) {
  const char *who = "local_linear_kernel_regression";
  rt::Array<double> xt = as_1d(x_train, "local_linear_kernel_regression: x_train", LenOf::array);
  rt::Array<double> yt = as_1d(y_train, "local_linear_kernel_regression: y_train", LenOf::array);
  rt::Array<double> xe = as_1d(x_eval, "local_linear_kernel_regression: x_eval", LenOf::array);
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
// Loop_rootcause

rt::Array<double> decimated(const rt::Array<double> &x, std::size_t step) {
  rt::Array<double> out = rt::new_array<double>((x.n + step - 1) / step);
  decimate(x.span(), step, out.mut());
  return out;
}

nb::object Loop_rootcause(FunctionObject &, Args a) {
  nb::handle OP = a[1], PV = a[2];
  const char *who = "Loop_rootcause";
  rt::Array<double> pv = as_1d(PV, "Loop_rootcause: PV", LenOf::array);
  rt::Array<double> op = as_1d(OP, "Loop_rootcause: OP", LenOf::array);
  if (pv.n == 0)
    rt::raise(PyExc_ValueError, "%s: PV holds no samples", who);
  if (op.n != pv.n)
    rt::raise(PyExc_ValueError,
              "%s: OP and PV must hold the same number of samples (got %zd and %zd)", who,
              (Py_ssize_t)op.n, (Py_ssize_t)pv.n);

  nb::object res = wf::task_dict();
  const std::size_t step = decimation_step(pv.n);
  rt::Array<double> PV2 = decimated(pv, step);
  rt::Array<double> OP2 = decimated(op, step);

  // Spectra, with the decimation step as the sampling time. The spectrum's own refusal of a
  // sample of the decimated series names it again as the sample of the record.
  const rt::Reached fft = late_fft.reach();
  auto spectrum = [&](const rt::Array<double> &kept, const rt::Array<double> &whole,
                      const char *name) {
    try {
      return fft.call_object(kept.obj, "sampling_time"_a = (long long)step);
    } catch (nb::python_error &e) {
      if (fft.is_original())
        if (std::optional<wf::RefusedSample> r = wf::refused_sample(e.value());
            r && r->at >= 0 && (std::size_t)r->at < kept.n) {
          const std::size_t at = (std::size_t)r->at * step;
          wf::refuse_sample(e.type().ptr(), name, (Py_ssize_t)at, whole.ptr[at],
                            wf::Advice::finite_or_missing, r->cause);
        }
      throw;
    }
  };
  nb::object pv_fft = spectrum(PV2, pv, "PV");
  nb::object op_fft = spectrum(OP2, op, "OP");
  res["Diagnosis_freqs"] = pv_fft["freqs"];
  res["Diagnosis_PVfft"] = pv_fft["yfft_abs"];
  res["Diagnosis_OPfft"] = op_fft["yfft_abs"];

  // Regression line over points spanning the full-rate OP.
  const double H = rule_of_thumb_bandwidth(OP2.span());
  double op_min, op_max;
  {
    nb::gil_scoped_release unlocked;
    op_min = num::min(op.span());
    op_max = num::max(op.span());
  }
  rt::Array<double> line_x = rt::new_array<double>(std::size_t(kLinePoints));
  num::linspace(op_min, op_max, kLinePoints, line_x.ptr);
  nb::object h = rt::np_float64(H);
  nb::object line_y =
      late_regression.call([&] { return regression_impl(OP2.obj, PV2.obj, line_x.obj, h); },
                           OP2.obj, PV2.obj, line_x.obj, h);
  res["Diagnosis_Scatter_OP"] = OP2.obj;
  res["Diagnosis_Scatter_PV"] = PV2.obj;
  res["Diagnosis_Scatter_PrdLine_OP"] = line_x.obj;
  res["Diagnosis_Scatter_PrdLine_PV"] = line_y;

  // Dead-band figure: a random share of OP2's range from numpy's global draw; a feature under
  // test.
  rt::Array<double> curve_x = rt::new_array<double>(4 * kCurveSide);
  rt::Array<double> curve_y = rt::new_array<double>(4 * kCurveSide);
  stiction_curve(curve_x.ptr, curve_y.ptr);
  const double min_op = num::min(OP2.span()), max_op = num::max(OP2.span());
  const double u = rt::as_double(late_np.attr("random").attr("rand")().object());
  const double pct = kLargestDeadBand * u;
  const double valve_stiction = pct * (max_op - min_op);
  res["Diagnosis_Msg_Str_1"] =
      nb::str("功能测试中。当前阀门运行区间({} - {})存在死区{}, (占比{}%)。")
          .format(float_text(min_op, "{:.1f}"), float_text(max_op, "{:.1f}"),
                  float_text(valve_stiction, "{:.1f}"), float_text(pct * 100, ""));
  res["Diagnosis_Msg_Str_2"] = nb::str("Beautiful is better than ugly.");
  res["Diagnosis_Valve_Stiction_x"] = curve_x.obj;
  res["Diagnosis_Valve_Stiction_y"] = curve_y.obj;
  return wf::task_return(res);
}

const char *const kRegressionDoc = "一阶（局部线性）核回归，Gaussian kernel，单输入单输出版本\n"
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

// =============================================================================================
// Module load steps, in the order of the module's namespace.

NB_MODULE(rootcause, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy", &late_np);
  mod.bind_from("loopguard.utilities", {"task_decorator2"});
  mod.bind_from("loopguard.cycle_scan", {{"fft_and_find_peak", late_fft}});

  mod.def({.name = "local_linear_kernel_regression",
           .params = {Param("x_train"), Param("y_train"), Param("x_eval"), Param("bandwidth")},
           .body = local_linear_kernel_regression,
           .doc = kRegressionDoc,
           .late = &late_regression});
  mod.def_task({.name = "Loop_rootcause",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           Param("loop_state").ann("int", Check::to_int), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Loop_rootcause});
}
