// Integral-strength check of the controller: the workflow task rates the integral action from
// the controller phase that the identification module estimates; the older check compares the
// phases of PV and OP directly at the bins where both spectra are strongest.
#include "numeric/cabs.hpp"
#include "numeric/detrend.hpp"
#include "numeric/fft.hpp"
#include "numeric/pool.hpp"
#include "numeric/pooled_sort.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/entry.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace lg::prelude;
using cplx = std::complex<double>;

// =============================================================================================
// Constants and algorithms

constexpr double kLeastAutoRate = 70.0;      // percent of automatic samples, inclusive
constexpr double kMinimumMove = 1e-05;       // a step counts as movement above this (exclusive)
constexpr std::int64_t kLeastMoves = 10;     // each signal must move more often than this
constexpr double kStrongIntegralIndex = 0.7; // rounded index above this: strong integral action
constexpr double kStrongestBinShare = 0.02;  // share of the bins taken as the strongest
constexpr double kPhaseBand = 30.0;          // degrees around +-90 that mean integral action
constexpr double kLeastEnergyPct = 80.0;     // share of CV's energy the chosen bins must hold

// One-sided spectrum of the series with its mean removed, scaled by `scale`, as numpy forms
// scale * rfft(x - mean(x)): the real scale multiplies as the complex number (scale, 0).
num::pooled_vector<cplx> scaled_spectrum(std::span<const double> x, double scale) {
  num::pooled_vector<double> centred(x.size());
  num::detrend_constant(x, centred);
  num::pooled_vector<cplx> bins;
  num::rfft(centred, bins);
  for (cplx &z : bins)
    z = {scale * z.real() - 0.0 * z.imag(), scale * z.imag() + 0.0 * z.real()};
  return bins;
}

// a / b as numpy divides complex numbers (Smith's method).
cplx complex_divide(cplx a, cplx b) {
  const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  if (std::fabs(br) >= std::fabs(bi)) {
    if (br == 0.0 && bi == 0.0)
      return {ar / std::fabs(br), ai / std::fabs(br)};
    const double rat = bi / br, scl = 1.0 / (br + bi * rat);
    return {(ar + ai * rat) * scl, (ai - ar * rat) * scl};
  }
  const double rat = br / bi, scl = 1.0 / (bi + br * rat);
  return {(ar * rat + ai) * scl, (ai * rat - ar) * scl};
}

// The m bins of largest magnitude: the last m of the magnitudes sorted in ascending order
// (stable, so that among equal magnitudes the later bins count as the stronger).
num::pooled_vector<std::size_t> strongest_bins(const num::pooled_vector<double> &mag,
                                               std::size_t m) {
  num::pooled_vector<std::size_t> order(mag.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A NaN magnitude (a transform that overflowed) leaves no strict order, and the order found
  // then is the standard stable sort's own. Otherwise the stable order is the order of
  // (magnitude, bin), a total one, whose last m bins are found without sorting the others.
  if (std::any_of(mag.begin(), mag.end(), [](double v) { return std::isnan(v); }))
    num::stable_sort_pooled(order.begin(), order.end(),
                            [&](std::size_t a, std::size_t b) { return mag[a] < mag[b]; });
  else
    std::nth_element(order.begin(), order.end() - (std::ptrdiff_t)m, order.end(),
                     [&](std::size_t a, std::size_t b) {
                       return mag[a] < mag[b] || (mag[a] == mag[b] && a < b);
                     });
  num::pooled_vector<std::size_t> top(order.end() - (std::ptrdiff_t)m, order.end());
  std::sort(top.begin(), top.end());
  return top;
}

num::pooled_vector<double> magnitudes(const num::pooled_vector<cplx> &z) {
  num::pooled_vector<double> m(z.size());
  num::hypot_each(z.data(), z.size(), m.data());
  return m;
}

// Whether the phase of CV relative to MV, averaged over the bins where both spectra are
// strongest and weighted by CV's energy there, lies within 30 degrees of +-90 while those bins
// hold at least 80 % of CV's energy. cv and mv have the same length n >= 1.
bool integral_too_strong(std::span<const double> cv, std::span<const double> mv) {
  // NaN or infinity leaves every bin undefined: no phase to judge.
  auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(cv.begin(), cv.end(), finite) || !std::all_of(mv.begin(), mv.end(), finite))
    return false;

  const double scale = 1.0 / (double)cv.size();
  const num::pooled_vector<cplx> CVfft = scaled_spectrum(cv, scale);
  const num::pooled_vector<cplx> MVfft = scaled_spectrum(mv, scale);
  const num::pooled_vector<double> CVfft_abs = magnitudes(CVfft);
  const num::pooled_vector<double> MVfft_abs = magnitudes(MVfft);

  const auto n = (std::size_t)std::trunc((double)CVfft.size() * kStrongestBinShare);
  if (n == 0)
    return false;
  const num::pooled_vector<std::size_t> cv_top = strongest_bins(CVfft_abs, n);
  const num::pooled_vector<std::size_t> mv_top = strongest_bins(MVfft_abs, n);
  num::pooled_vector<std::size_t> idx;
  std::set_intersection(cv_top.begin(), cv_top.end(), mv_top.begin(), mv_top.end(),
                        std::back_inserter(idx));
  if (idx.empty())
    return false;

  constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
  num::pooled_vector<double> diff_angle(idx.size()), weight(idx.size());
  for (std::size_t j = 0; j < idx.size(); ++j) {
    const std::size_t k = idx[j];
    // Where MV's spectrum vanishes (or the ratio overflows) the phase is undefined.
    const cplx q = complex_divide(CVfft[k], MVfft[k]);
    if (MVfft_abs[k] == 0.0 || !std::isfinite(q.real()) || !std::isfinite(q.imag()))
      return false;
    diff_angle[j] = std::atan2(q.imag(), q.real()) * kDegreesPerRadian;
    weight[j] = CVfft_abs[k] * CVfft_abs[k];
  }
  num::pooled_vector<double> energy(CVfft_abs.size()), weighted(idx.size());
  for (std::size_t k = 0; k < energy.size(); ++k)
    energy[k] = CVfft_abs[k] * CVfft_abs[k];
  for (std::size_t j = 0; j < idx.size(); ++j)
    weighted[j] = diff_angle[j] * weight[j];

  // No CV energy at the chosen bins: the weighted mean has no weight, and no share to claim.
  const double weight_sum = num::sum(weight);
  if (weight_sum == 0.0)
    return false;
  const double weight_energy_pct = weight_sum / num::sum(energy) * 100.0;
  const double CV_MV_angle = num::sum(weighted) / weight_sum;
  const double integral_index = std::fabs(90.0 - std::fabs(CV_MV_angle));
  return integral_index <= kPhaseBand && weight_energy_pct >= kLeastEnergyPct;
}

// The first gate of both tasks: enough automatic operation (NaN is not enough).
bool mostly_automatic(double auto_rate) { return auto_rate >= kLeastAutoRate; }

// =============================================================================================
// Python surface

const char *const kMsgTooStrongCN = "控制器积分作用过强。";
const char *const kMsgTooStrongEN = "The integral action of the controller is too strong. ";
const char *const kMsgStrongCN = "PID积分作用强。";
const char *const kMsgStrongEN = "The integral action of PID is strong. ";

// Names the module reads at call time.
rt::LateName late_get_diff_angle, late_angle_detection;

// The message pair of get_diff_angle.
struct Messages {
  nb::object CN, EN;
};

} // namespace

// A rebound get_diff_angle's pair: its items 0 and 1.
template <> struct lg::rt::FromPy<Messages> {
  static Messages convert(nb::object o) {
    nb::object cn = rt::item(o, 0);
    return {std::move(cn), rt::item(o, 1)};
  }
};

namespace {

// Steps along the last axis (as numpy's diff takes them) larger than the movement threshold.
std::int64_t movement_count(const rt::Array<double> &a) {
  return wf::movement_count(a, [](double step) { return step > kMinimumMove; });
}

// The second gate: PV and OP each moving more than ten times. PV is counted first, then OP.
bool both_move(const rt::Array<double> &PV, const rt::Array<double> &OP) {
  const std::int64_t PVsMovement = movement_count(PV);
  const std::int64_t OPsMovement = movement_count(OP);
  return OPsMovement > kLeastMoves && PVsMovement > kLeastMoves;
}

Messages diff_angle_messages(nb::handle CVarr, nb::handle MVarr) {
  rt::Array<double> cv = as_1d(CVarr, "CVarr", LenOf::array);
  rt::Array<double> mv = as_1d(MVarr, "MVarr", LenOf::array);
  if (cv.n == 0)
    rt::raise(PyExc_ValueError, "CVarr holds no sample");
  // Bin k stands for frequency k / N: spectra of different lengths cannot be compared.
  if (mv.n != cv.n)
    rt::raise(PyExc_ValueError, "CVarr and MVarr differ in length (%zu and %zu samples)", cv.n,
              mv.n);
  bool strong;
  {
    nb::gil_scoped_release unlocked;
    strong = integral_too_strong(cv.span(), mv.span());
  }
  if (strong)
    return {nb::str(kMsgTooStrongCN), nb::str(kMsgTooStrongEN)};
  return {nb::str(""), nb::str("")};
}

nb::object get_diff_angle(FunctionObject &, Args a) {
  Messages m = diff_angle_messages(a[0], a[1]);
  return nb::make_tuple(m.CN, m.EN);
}

nb::object Task_35(FunctionObject &, Args a) {
  nb::handle PV = a[0], OP = a[1];
  const double auto_rate = rt::as_double(a[2]);
  nb::str empty("");
  nb::object task_return_dict = wf::task_dict({{"task_msg_CN", empty}, {"task_msg_EN", empty}});
  if (!mostly_automatic(auto_rate) || !both_move(wf::as_diff_input(PV), wf::as_diff_input(OP)))
    return wf::task_return(task_return_dict);

  const Messages m =
      late_get_diff_angle.call<Messages>([&] { return diff_angle_messages(PV, OP); }, PV, OP);
  task_return_dict["task_msg_CN"] = m.CN;
  task_return_dict["task_msg_EN"] = m.EN;
  return wf::task_return(task_return_dict);
}

// A sample of the control error SP - PV that a step of the phase service refused, named by the
// signal it comes from: SP where SP is not finite there, else PV, else (finite samples whose
// difference overflows) the difference itself. Same exception type, the step's own error as the
// cause. Nothing to name when the arrays do not line up sample by sample (numpy broadcast them).
void refuse_error_sample(const nb::python_error &e, const wf::RefusedSample &r,
                         const rt::Array<double> &sp, const rt::Array<double> &pv,
                         nb::handle EVarr) {
  const std::optional<rt::ArrayInfo> ev = rt::array_info(EVarr);
  if (sp.ndim != 1 || pv.ndim != 1 || sp.n != pv.n || !ev || ev->ndim != 1 || ev->len() != sp.n ||
      r.at < 0 || (std::size_t)r.at >= sp.n)
    return;
  const double s = sp.ptr[r.at], p = pv.ptr[r.at];
  PyObject *type = e.type().ptr();
  if (!std::isfinite(s))
    wf::refuse_sample(type, "SP", r.at, s, wf::Advice::finite_or_missing, r.cause);
  if (!std::isfinite(p))
    wf::refuse_sample(type, "PV", r.at, p, wf::Advice::finite_or_missing, r.cause);
  wf::refuse_sample(type, "SP - PV", r.at, s - p, wf::Advice::finite, r.cause);
}

// The service's integral index rounded to two decimals (numpy's round(x, 2)); the integer -1,
// the service's "no estimate", stays the integer -1.
nb::object rounded_index(nb::handle index) {
  const bool integer = !nb::isinstance<nb::bool_>(index) && rt::has_index(index) &&
                       !nb::isinstance<nb::float_>(index);
  if (integer && index.equal(nb::int_(-1)))
    return nb::int_(-1);
  return rt::np_float64(num::round_decimals(rt::as_double(index), 2));
}

nb::object Task_35_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[1], OP = a[2];
  const double auto_rate = rt::as_double(a[3]);
  nb::str empty("");
  nb::object task_return_dict = wf::task_dict(
      {{"PID_integral_index", nb::int_(-1)}, {"task_msg_CN", empty}, {"task_msg_EN", empty}});
  if (!mostly_automatic(auto_rate))
    return wf::task_return(task_return_dict);
  rt::Array<double> pv = wf::as_diff_input(PV);
  rt::Array<double> op = wf::as_diff_input(OP);
  if (!both_move(pv, op))
    return wf::task_return(task_return_dict);

  // Control error SP - PV, element by element as numpy subtracts (its own shape errors).
  rt::Array<double> sp = rt::as_array<double>(SP);
  nb::object EVarr = sp.obj - pv.obj;
  const rt::NamedValue ev_named(EVarr, "SP - PV"); // for the service's refusals
  const rt::Reached service = late_angle_detection.reach();
  nb::object d;
  try {
    d = service.call_object(EVarr, op.obj);
  } catch (nb::python_error &e) {
    // The service's own refusal of a sample of the control error names it as EVarr: named again
    // here as the signal it comes from.
    if (service.is_original())
      if (std::optional<wf::RefusedSample> r = wf::refused_sample(e.value()))
        refuse_error_sample(e, *r, sp, pv, EVarr);
    throw;
  }
  nb::object PID_integral_index = rounded_index(d["controller_integral_index"]);
  task_return_dict["PID_integral_index"] = PID_integral_index;
  if (PID_integral_index > nb::float_(kStrongIntegralIndex)) {
    task_return_dict["task_msg_CN"] = nb::str(kMsgStrongCN);
    task_return_dict["task_msg_EN"] = nb::str(kMsgStrongEN);
  }
  return wf::task_return(task_return_dict);
}

Param float_param(const char *name) { return Param(name).ann("float", Check::to_float); }

} // namespace

// =============================================================================================
// Module load steps, in the order of the module's namespace.

NB_MODULE(reset_excess, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_import("signal", "scipy.signal");
  mod.def({.name = "get_diff_angle",
           .params = {Param("CVarr"), Param("MVarr")},
           .body = get_diff_angle,
           .late = &late_get_diff_angle});
  mod.def({.name = "Task_35",
           .params = {Param("PV"), Param("OP"), float_param("auto_rate")},
           .body = Task_35});
  mod.bind_from("loopguard.utilities", {"task_decorator2"});
  mod.bind_from("loopguard.ctrl_identify",
                {{"controller_typical_angle_detection", late_angle_detection}});
  mod.def_task({.name = "Task_35_v2",
                .params = {Param("SP"), Param("PV"), Param("OP"), float_param("auto_rate"),
                           dict_param("d1"), dict_param("d2"), dict_param("d3")},
                .body = Task_35_v2});
}
