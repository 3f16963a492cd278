// Reduction of a controller's impulse response to a velocity-form PID (PID, PI, PD or P with a
// whole-sample delay), and the best such reduction of the integral controller model.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"
#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <cmath>
#include <vector>

namespace lg::ident {

namespace {

bool either(nb::handle type, const char *x, const char *y) {
  return text_equals(type, x) || text_equals(type, y);
}

// np.sign of a real scalar.
nb::object sign_of(nb::handle v) {
  const double x = to_double(v);
  return rt::np_float64(std::isnan(x) ? x : (x > 0.0) - (x < 0.0));
}

// signal.lfilter(num, den, x) of the unit impulse x of n samples: scipy's own in C++, or the
// module's replaced signal.lfilter.
nb::object rebuilt_response(const rt::Array<double> &num, const rt::Array<double> &den,
                            std::size_t n) {
  rt::Array<double> impulse = rt::zeros<double>(n);
  if (n)
    impulse.ptr[0] = 1.0;
  nb::object lfilter = lib.lfilter.get();
  if (!lib.lfilter.is_original(lfilter))
    return call(lfilter, {num.obj, den.obj, impulse.obj});
  rt::Array<double> out = rt::new_array<double>(n);
  lg::num::lfilter(num.span(), den.span(), impulse.span(), {}, out.mut(), {});
  return std::move(out.obj);
}

} // namespace

nb::object body__fit2pid(rt::FunctionObject &, rt::Args a) {
  nb::handle h = a[0], TS = a[1], delay_obj = a[2], type = a[3];
  nb::object zero = rt::py_float(0.0);
  nb::object d = dict_of({{"PID", tuple_of({zero, zero, zero})},
                          {"PID2", tuple_of({zero, zero, zero})},
                          {"Gain_sign", zero},
                          {"controller_delay", delay_obj},
                          {"controller_type", type},
                          {"controller_num", nb::none()},
                          {"controller_den", nb::none()},
                          {"TS", TS},
                          {"_controller_order_reduction_err_pct", rt::py_float(1e10)}});

  // Gains read back from the response: h[d] = b0, h[d+1] = KI*TS - KD/TS, h[-1] = KI*TS.
  // A dead time counts samples forward, and the interval divides: a negative delay would read
  // the response from its end and a zero interval gives no controller.
  const long long delay = rt::as_long_long(delay_obj);
  if (delay < 0)
    rt::raise(PyExc_ValueError, "controller_delay must not be negative, got %lld", delay);
  if (rt::as_long_long(TS) == 0)
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  nb::object KI_TS = either(type, "PID", "PI") ? rt::get_index(h, -1) : zero;
  nb::object KD_TS =
      either(type, "PID", "PD") ? sub(KI_TS, rt::get_index(h, (Py_ssize_t)(delay + 1))) : zero;
  nb::object KI = div(KI_TS, TS);
  nb::object KD = mul(KD_TS, TS);
  nb::object KP = sub(sub(rt::get_index(h, (Py_ssize_t)delay), KI_TS), KD_TS);
  nb::object TI = compare(KI, 0, Py_NE) ? div(KP, KI) : zero;
  nb::object TD = compare(KP, 0, Py_NE) ? div(KD, KP) : zero;
  rt::set_item(d, "PID", tuple_of({KP, TI, TD}));
  rt::set_item(d, "PID2", tuple_of({KP, KI, KD}));
  rt::set_item(d, "Gain_sign", sign_of(KP));

  // The rebuilt numerator: b0, b1, b2 at positions delay .. delay + 2 of four.
  nb::object b0 = add(add(KP, mul(KI, TS)), div(KD, TS));
  nb::object b1 = sub(neg(KP), div(mul(rt::py_int(2), KD), TS));
  nb::object b2 = div(KD, TS);
  rt::Array<double> num = rt::zeros<double>(4);
  const rt::SliceIndices s = rt::slice_indices(rt::slice(delay, delay + 3), 4);
  if (s.length != 3)
    rt::raise_assign_broadcast(3, s.length);
  num.ptr[s.start] = to_double(b0);
  num.ptr[s.start + 1] = to_double(b1);
  num.ptr[s.start + 2] = to_double(b2);
  rt::set_item(d, "controller_num", num.obj);
  rt::Array<double> den = rt::new_array<double>(2);
  den.ptr[0] = 1.0;
  den.ptr[1] = -1.0;
  rt::set_item(d, "controller_den", den.obj);

  // Reduction error against the given response.
  const std::size_t n = (std::size_t)rt::length_of(h);
  nb::object hat = rebuilt_response(num, den, n);
  if (compare(TI, 0, Py_GE) && compare(TD, 0, Py_GE)) {
    nb::object var = lib.var.get();
    if (!lib.var.is_original(var)) {
      // np.var(h) > 0, then np.var(hat - h) / np.var(h) * 100, through the replaced np.var.
      if (compare(call(var, {h}), 0, Py_GT))
        rt::set_item(d, "_controller_order_reduction_err_pct",
                     mul(div(call(var, {sub(hat, h)}), call(var, {h})), rt::py_int(100)));
      return d;
    }
    auto given = rt::as_array<double>(h);
    const double given_var = lg::num::var(given.span());
    if (given_var > 0.0) {
      auto diff = rt::as_array<double>(sub(hat, h));
      rt::set_item(d, "_controller_order_reduction_err_pct",
                   rt::np_float64(lg::num::var(diff.span()) / given_var * 100.0));
    }
  }
  return d;
}

nb::object body_pid_esitmator2(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], slice_list = a[3];
  nb::object model =
      call_late(late.integral_controller_esitmator, body_integral_controller_esitmator,
                {EVarr, MVarr, TS, rt::py_int(4), slice_list});
  auto p = unpack_n(rt::get_item(model, "param1"), 2);
  rt::Array<double> impulse = rt::zeros<double>(4);
  impulse.ptr[0] = 1.0;
  nb::object irf = lfilter_rest(p[0], p[1], impulse.obj);

  // Candidates: delays 0 and 1, each with PID, PI and P; the first smallest error wins.
  std::vector<nb::object> candidates;
  for (int delay : {0, 1})
    for (const char *type : {"PID", "PI", "P"})
      candidates.push_back(call_name(late._fit2pid, {irf},
                                     {{"TS", TS},
                                      {"controller_delay", rt::py_int(delay)},
                                      {"controller_type", rt::py_str(type)}}));
  nb::object best, best_err;
  for (nb::object &c : candidates) {
    nb::object err = rt::get_item(c, "_controller_order_reduction_err_pct");
    if (!best.is_valid() || compare(err, best_err, Py_LT)) {
      best = c;
      best_err = err;
    }
  }

  nb::object fit = call_late(late._model_fit, body__model_fit,
                             {rt::get_item(best, "controller_num"),
                              rt::get_item(best, "controller_den"), EVarr, MVarr, slice_list});
  auto r = unpack_n(fit, 2);
  rt::set_item(best, "MV_fit_error_pct", r[0]);
  rt::set_item(best, "MVsim", r[1]);
  return best;
}

} // namespace lg::ident
