// Reduction of a controller's impulse response to a velocity-form PID (PID, PI, PD or P with a
// whole-sample delay), and the best such reduction of the integral controller model.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr double kNoReduction = 1e10; // reduction error (percent) until one is computed
constexpr int kNumeratorLength = 4;   // b0, b1, b2 after a delay of 0 or 1 sample
constexpr int kModelTaps = 4;         // taps of the integral controller model reduced

// ---------------------------------------------------------------------------------------------
// Python surface

bool either(nb::handle type, const char *x, const char *y) {
  return text_equals(type, x) || text_equals(type, y);
}

// The unit impulse of n samples, np.hstack([first, np.zeros(n - 1)]) (first the integer 1 or the
// float 1.0, as the step writes it): made here while np.zeros and np.hstack are numpy's own.
Made unit_impulse(nb::handle first, std::size_t n, bool own_zeros) {
  if (own_zeros && all_original(lib.hstack)) {
    rt::Array<double> impulse = rt::zeros<double>(n);
    if (n)
      impulse.ptr[0] = 1.0;
    return Made(std::move(impulse));
  }
  nb::object rest = lib.zeros.call_object(nb::int_((long long)n - 1));
  return Made(lib.hstack.call_object(rt::list_of({first, rest})));
}

// signal.lfilter(num, den, x): scipy's own in C++, or the module's replaced signal.lfilter.
nb::object rebuilt_response(const Made &num_in, const Made &den_in, const Made &x_in) {
  return lib.lfilter.call(
      [&] {
        rt::Array<double> num = num_in.values();
        rt::Array<double> den = den_in.values();
        rt::Array<double> x =
            x_in.arr.obj.is_valid() ? x_in.arr : rt::as_1d(x_in.obj, "x", LenOf::array);
        check_filter(num, den);
        rt::Array<double> out = rt::new_array<double>(x.n);
        num::lfilter(num.span(), den.span(), x.span(), {}, out.mut(), {});
        return std::move(out.obj);
      },
      num_in.obj, den_in.obj, x_in.obj);
}

// np.var(hat - h) / np.var(h) * 100 when np.var(h) > 0; empty otherwise.
nb::object reduction_error(nb::handle hat, nb::handle h) {
  if (!all_original(lib.var)) {
    // A replaced np.var: its results compared and divided as Python does.
    const rt::Reached var = lib.var.reach();
    if (!(var.call_object(h) > nb::int_(0)))
      return {};
    nb::object var_d = var.call_object(hat - h);
    nb::object var_h = var.call_object(h);
    return var_d / var_h * nb::int_(100);
  }
  auto given = rt::as_array<double>(h);
  const double given_var = num::var(given.span());
  if (!(given_var > 0.0))
    return {};
  auto diff = rt::as_array<double>(hat - h);
  return rt::np_float64(num::var(diff.span()) / given_var * 100.0);
}

} // namespace

nb::object _fit2pid(FunctionObject &, Args a) {
  nb::handle h = a[0], TS = a[1], delay_obj = a[2], type = a[3];
  nb::object zero = nb::float_(0.0);
  nb::dict d;
  d["PID"] = nb::make_tuple(zero, zero, zero);
  d["PID2"] = nb::make_tuple(zero, zero, zero);
  d["Gain_sign"] = zero;
  d["controller_delay"] = delay_obj;
  d["controller_type"] = type;
  d["controller_num"] = nb::none();
  d["controller_den"] = nb::none();
  d["TS"] = TS;
  d["_controller_order_reduction_err_pct"] = nb::float_(kNoReduction);

  // Gains read back from the response: h[d] = b0, h[d+1] = KI*TS - KD/TS, h[-1] = KI*TS.
  // A dead time counts samples forward, and the interval divides: a negative delay would read
  // the response from its end and a zero interval gives no controller.
  const long long delay = rt::as_long_long(delay_obj);
  if (delay < 0)
    rt::raise(PyExc_ValueError, "controller_delay must not be negative, got %lld", delay);
  if (rt::as_long_long(TS) == 0)
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  auto at = [&](long long i) { return rt::item(h, i); };
  nb::object KI_TS = either(type, "PID", "PI") ? at(-1) : zero;
  nb::object KD_TS = either(type, "PID", "PD") ? KI_TS - at(delay + 1) : zero;
  nb::object KI = KI_TS / TS;
  nb::object KD = KD_TS * TS;
  nb::object KP = (at(delay) - KI_TS) - KD_TS;
  nb::object TI = KI.not_equal(nb::int_(0)) ? KP / KI : zero;
  nb::object TD = KP.not_equal(nb::int_(0)) ? KD / KP : zero;
  d["PID"] = nb::make_tuple(KP, TI, TD);
  d["PID2"] = nb::make_tuple(KP, KI, KD);
  d["Gain_sign"] = lib.sign.call([&] { return rt::np_float64(np_sign(rt::as_double(KP))); }, KP);

  // The rebuilt numerator: b0, b1, b2 at positions delay .. delay + 2 of np.zeros(4).
  // Python's order of evaluation, one operation at a time.
  nb::object b0 = KP + KI * TS;
  b0 = b0 + KD / TS;
  nb::object b1 = -KP;
  b1 = b1 - (nb::int_(2) * KD) / TS;
  nb::object b2 = KD / TS;
  const bool own_zeros = all_original(lib.zeros);
  std::optional<Made> num;
  if (own_zeros) {
    rt::Array<double> n4 = rt::zeros<double>(kNumeratorLength);
    const rt::SliceIndices s = rt::slice_indices(rt::slice(delay, delay + 3), kNumeratorLength);
    if (s.length != 3)
      rt::raise_assign_broadcast(3, s.length);
    n4.ptr[s.start] = rt::as_double(b0);
    n4.ptr[s.start + 1] = rt::as_double(b1);
    n4.ptr[s.start + 2] = rt::as_double(b2);
    num.emplace(std::move(n4));
  } else {
    nb::object n4 = lib.zeros.call_object(kNumeratorLength);
    n4[rt::slice(delay, delay + 3)] = rt::list_of({b0, b1, b2});
    num.emplace(std::move(n4));
  }
  d["controller_num"] = num->obj;
  // np.array([1.0, -1.0]).
  std::optional<Made> den;
  if (all_original(lib.array)) {
    rt::Array<double> d2 = rt::new_array<double>(2);
    d2.ptr[0] = 1.0;
    d2.ptr[1] = -1.0;
    den.emplace(std::move(d2));
  } else {
    den.emplace(lib.array.call_object(rt::list_of({nb::float_(1.0), nb::float_(-1.0)})));
  }
  d["controller_den"] = den->obj;

  // Reduction error against the given response.
  nb::object hat =
      rebuilt_response(*num, *den, unit_impulse(nb::float_(1.0), nb::len(h), own_zeros));
  if (TI >= nb::int_(0) && TD >= nb::int_(0))
    if (nb::object err = reduction_error(hat, h); err.is_valid())
      d["_controller_order_reduction_err_pct"] = err;
  return d;
}

nb::object pid_esitmator2(FunctionObject &, Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], slice_list = a[3];
  nb::int_ taps(kModelTaps);
  nb::object model = late_integral_controller_esitmator.call(
      [&] { return integral_controller_esitmator(EVarr, MVarr, TS, taps, slice_list); }, EVarr,
      MVarr, TS, taps, slice_list);
  auto p = rt::unpack(nb::object(model["param1"]), 2, rt::Shortfall::need_more);
  nb::object irf =
      lfilter_of(p[0], p[1], unit_impulse(nb::int_(1), kModelTaps, all_original(lib.zeros)).obj);

  // Candidates: delays 0 and 1, each with PID, PI and P, each through the module's _fit2pid as
  // bound now (its binding converts TS and the delay); the first smallest error wins.
  std::vector<nb::object> candidates;
  for (int delay : {0, 1})
    for (const char *type : {"PID", "PI", "P"})
      candidates.push_back(late__fit2pid.call_object(irf, "TS"_a = TS, "controller_delay"_a = delay,
                                                     "controller_type"_a = type));
  nb::object best, best_err;
  for (nb::object &c : candidates) {
    nb::object err = c["_controller_order_reduction_err_pct"];
    if (!best.is_valid() || err < best_err) {
      best = c;
      best_err = err;
    }
  }

  nb::object num = best["controller_num"], den = best["controller_den"];
  Fit fit =
      late__model_fit.call<Fit>([&] { return _model_fit(num, den, EVarr, MVarr, slice_list); }, num,
                                den, EVarr, MVarr, slice_list);
  best["MV_fit_error_pct"] = fit.error_pct;
  best["MVsim"] = fit.sim;
  return best;
}

} // namespace lg::ctrl_identify
