// A PID given in standard form (KP, TI, TD) as a velocity-form transfer function with a dead
// time, simulated on a control error and graded against a measured output.
#include "loopguard/ctrl_identify/common.hpp"

#include <algorithm>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

// The coefficients of num0 = [0] * lead + [c0, c1, c2], of which only the first len are made.
void fill_numerator(Py_ssize_t lead, const double (&c)[3], Py_ssize_t len, double *num) {
  for (Py_ssize_t i = 0; i < 3 && lead + i < len; ++i)
    num[lead + i] = c[i];
}

// ---------------------------------------------------------------------------------------------
// Python surface

// num0 = [0] * delay + [KP + KI*TS + KD/TS, -KP - 2*KD/TS, KD/TS], with KI = KP/TI for TI > 0
// and KD = KP*TD for TD > 0 (else 0). With `keep` >= 0 only its first `keep` coefficients are
// made: the simulation of a record of keep - 1 samples reads no further one, so a dead time far
// beyond the record gives the same simulation without a numerator of that length.
nb::object numerator(nb::handle KP, nb::handle TI, nb::handle TD, nb::handle TS, nb::handle delay,
                     Py_ssize_t keep) {
  nb::int_ zero(0);
  nb::object KI = TI > zero ? KP / TI : zero;
  nb::object KD = TD > zero ? KP * TD : zero;
  // Python's order of evaluation, one operation at a time.
  nb::object c0 = KP + KI * TS;
  c0 = c0 + KD / TS;
  nb::object c1 = -KP;
  c1 = c1 - (nb::int_(2) * KD) / TS;
  nb::object c2 = KD / TS;

  if ((nb::isinstance<nb::int_>(delay) || rt::is_np_integer(delay)) &&
      all_original(lib.zeros, lib.hstack)) {
    const Py_ssize_t lead = rt::as_index(delay).sized(PyExc_OverflowError);
    if (lead < 0)
      rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
    const double c[3] = {rt::as_double(c0), rt::as_double(c1), rt::as_double(c2)};
    const Py_ssize_t full = lead > PY_SSIZE_T_MAX - 3 ? PY_SSIZE_T_MAX : lead + 3;
    const Py_ssize_t len = keep >= 0 && keep < full ? keep : full;
    rt::Array<double> num = rt::zeros<double>((std::size_t)len);
    fill_numerator(lead, c, len, num.ptr);
    return std::move(num.obj);
  }
  // Any other delay object, or a replaced np.zeros or np.hstack: the leading zeros exactly as
  // the module's np makes and joins them now.
  nb::object zeros = lib.zeros.call_object(delay);
  return lib.hstack.call_object(rt::list_of({zeros, rt::list_of({c0, c1, c2})}));
}

// np.array([1.0, -1.0]).
nb::object denominator() {
  return lib.array.call(
      [] {
        rt::Array<double> den = rt::new_array<double>(2);
        den.ptr[0] = 1.0;
        den.ptr[1] = -1.0;
        return std::move(den.obj);
      },
      [] {
        return rt::list_of({nb::float_(1.0), nb::float_(-1.0)});
      });
}

// How many numerator coefficients a simulation of EVarr by the module's own _model_sim can read:
// len(EVarr) + 1; -1 (all) when EVarr has no length, which the simulation reports itself.
Py_ssize_t coefficients_read(nb::handle EVarr) {
  try {
    return (Py_ssize_t)nb::len(EVarr) + 1;
  } catch (nb::python_error &) {
    return -1;
  }
}

} // namespace

nb::object standard_PID_sim(FunctionObject &, Args a) {
  nb::handle EVarr = a[0], KP = a[1], TI = a[2], TD = a[3], TS = a[4], delay = a[5],
             slice_list = a[6];
  // Not a call of the name: the module's own simulation reads only the first len(EVarr) + 1
  // coefficients, so the numerator is made no longer.
  const bool own_sim = late__model_sim.is_original();
  nb::object num0 = numerator(KP, TI, TD, TS, delay, own_sim ? coefficients_read(EVarr) : -1);
  nb::object den0 = denominator();
  return late__model_sim.call([&] { return _model_sim(num0, den0, EVarr, slice_list); }, num0, den0,
                              EVarr, slice_list);
}

nb::object standard_PID_fit(FunctionObject &, Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], KP = a[2], TI = a[3], TD = a[4], TS = a[5], delay = a[6],
             slice_list = a[7];
  // As in standard_PID_sim: a numerator no longer than the module's own simulation reads.
  const bool own_sim = all_original(late__model_fit, late__model_sim);
  nb::object num0 = numerator(KP, TI, TD, TS, delay, own_sim ? coefficients_read(EVarr) : -1);
  nb::object den0 = denominator();
  Fit fit =
      late__model_fit.call<Fit>([&] { return _model_fit(num0, den0, EVarr, MVarr, slice_list); },
                                num0, den0, EVarr, MVarr, slice_list);
  return nb::make_tuple(fit.error_pct, fit.sim);
}

} // namespace lg::ctrl_identify
