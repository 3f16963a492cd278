// A PID given in standard form (KP, TI, TD) as a velocity-form transfer function with a dead
// time, simulated on a control error and graded against a measured output.
#include "loopguard/ctrl_identify/pyops.hpp"

namespace lg::ident {

namespace {

// num0 = [0] * delay + [KP + KI*TS + KD/TS, -KP - 2*KD/TS, KD/TS], with KI = KP/TI for TI > 0
// and KD = KP*TD for TD > 0 (else 0). With `keep` >= 0 only its first `keep` coefficients are
// made: the simulation of a record of keep - 1 samples reads no further one, so a dead time far
// beyond the record gives the same simulation without a numerator of that length.
nb::object numerator(nb::handle KP, nb::handle TI, nb::handle TD, nb::handle TS, nb::handle delay,
                     Py_ssize_t keep) {
  nb::object zero = rt::py_int(0);
  nb::object KI = compare(TI, 0, Py_GT) ? div(KP, TI) : zero;
  nb::object KD = compare(TD, 0, Py_GT) ? mul(KP, TD) : zero;
  nb::object c0 = add(add(KP, mul(KI, TS)), div(KD, TS));
  nb::object c1 = sub(neg(KP), div(mul(rt::py_int(2), KD), TS));
  nb::object c2 = div(KD, TS);

  PyObject *d = delay.ptr();
  if (PyLong_Check(d) || PyArray_IsScalar(d, Integer)) {
    Py_ssize_t lead = PyNumber_AsSsize_t(d, PyExc_OverflowError);
    if (lead == -1 && PyErr_Occurred())
      rt::raise_current();
    if (lead < 0)
      rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
    const double c[3] = {to_double(c0), to_double(c1), to_double(c2)};
    const Py_ssize_t full = lead > PY_SSIZE_T_MAX - 3 ? PY_SSIZE_T_MAX : lead + 3;
    const Py_ssize_t len = keep >= 0 && keep < full ? keep : full;
    rt::Array<double> num = rt::zeros<double>((std::size_t)len);
    for (Py_ssize_t i = 0; i < 3 && lead + i < len; ++i)
      num.ptr[lead + i] = c[i];
    return std::move(num.obj);
  }
  // Any other delay object: the leading zeros exactly as numpy makes and joins them.
  nb::object np = late.np.get();
  nb::object coeffs = rt::steal_or_throw(PyList_New(3));
  PyList_SET_ITEM(coeffs.ptr(), 0, c0.release().ptr());
  PyList_SET_ITEM(coeffs.ptr(), 1, c1.release().ptr());
  PyList_SET_ITEM(coeffs.ptr(), 2, c2.release().ptr());
  nb::object parts = rt::steal_or_throw(PyList_New(2));
  PyList_SET_ITEM(parts.ptr(), 0, np.attr("zeros")(delay).release().ptr());
  PyList_SET_ITEM(parts.ptr(), 1, coeffs.release().ptr());
  return np.attr("hstack")(parts);
}

nb::object denominator() {
  rt::Array<double> den = rt::new_array<double>(2);
  den.ptr[0] = 1.0;
  den.ptr[1] = -1.0;
  return std::move(den.obj);
}

// How many numerator coefficients a simulation of EVarr by the module's own _model_sim can read:
// len(EVarr) + 1; -1 (all) when EVarr has no length, which the simulation reports itself.
Py_ssize_t coefficients_read(nb::handle EVarr) {
  const Py_ssize_t n = PyObject_Length(EVarr.ptr());
  if (n < 0) {
    PyErr_Clear();
    return -1;
  }
  return n + 1;
}

} // namespace

nb::object body_standard_PID_sim(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], KP = a[1], TI = a[2], TD = a[3], TS = a[4], delay = a[5],
             slice_list = a[6];
  const bool own_sim = late._model_sim.is_original(late._model_sim.get());
  nb::object num0 = numerator(KP, TI, TD, TS, delay, own_sim ? coefficients_read(EVarr) : -1);
  nb::object den0 = denominator();
  return call_late(late._model_sim, body__model_sim, {num0, den0, EVarr, slice_list});
}

nb::object body_standard_PID_fit(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], KP = a[2], TI = a[3], TD = a[4], TS = a[5], delay = a[6],
             slice_list = a[7];
  const bool own_sim = late._model_fit.is_original(late._model_fit.get()) &&
                       late._model_sim.is_original(late._model_sim.get());
  nb::object num0 = numerator(KP, TI, TD, TS, delay, own_sim ? coefficients_read(EVarr) : -1);
  nb::object den0 = denominator();
  nb::object fit =
      call_late(late._model_fit, body__model_fit, {num0, den0, EVarr, MVarr, slice_list});
  auto r = unpack_n(fit, 2);
  return tuple_of({r[0], r[1]});
}

} // namespace lg::ident
