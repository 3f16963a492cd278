// Controller phase at the loop's typical frequency and the integral index it gives.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

#include "numeric/freqz.hpp"
#include "numeric/interp.hpp"

#include <cmath>

namespace lg::ident {

namespace {

using cplx = std::complex<double>;

// Whether numpy converts x to an array of complex numbers.
bool is_complex(nb::handle x) {
  nb::object arr = rt::steal_or_throw(PyArray_FROM_O(x.ptr()));
  return PyTypeNum_ISCOMPLEX(PyArray_TYPE((PyArrayObject *)arr.ptr()));
}

template <class T> rt::Array<T> coefficients(nb::handle x) {
  rt::Array<T> c = rt::as_array<T>(x);
  if (c.ndim != 1 || c.n == 0)
    rt::raise(PyExc_ValueError, "controller model coefficients must be non-empty 1-D arrays");
  return c;
}

// h[0] of signal.freqz(b, a, np.array([w]).reshape(-1)), w in radians per sample: scipy's own
// in C++ (real or complex coefficients), or the module's replaced signal.freqz.
cplx response_at(nb::handle b_obj, nb::handle a_obj, double w) {
  nb::object freqz = lib.freqz.get();
  cplx h;
  if (!lib.freqz.is_original(freqz)) {
    rt::Array<double> w_arr = rt::new_array<double>(1);
    w_arr.ptr[0] = w;
    std::vector<nb::object> wh = unpack_n(call(freqz, {b_obj, a_obj, w_arr.obj}), 2);
    nb::object h0 = rt::get_index(wh[1], 0);
    const Py_complex c = PyComplex_AsCComplex(h0.ptr());
    if (c.real == -1.0 && PyErr_Occurred())
      rt::raise_current();
    return {c.real, c.imag};
  }
  if (is_complex(b_obj) || is_complex(a_obj)) {
    rt::Array<cplx> b = coefficients<cplx>(b_obj), a = coefficients<cplx>(a_obj);
    num::freqz(b.span(), a.span(), {&w, 1}, 2 * M_PI, {&h, 1});
  } else {
    rt::Array<double> b = coefficients<double>(b_obj), a = coefficients<double>(a_obj);
    num::freqz(b.span(), a.span(), {&w, 1}, 2 * M_PI, {&h, 1});
  }
  return h;
}

} // namespace

nb::object body_controller_typical_angle_detection(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], manual_data_slice = a[3], manual_period = a[4];
  nb::object minus_one = rt::py_int(-1);
  nb::dict d;
  set_item(d, "controller_integral_index", minus_one);
  set_item(d, "data_slice", nb::list());
  set_item(d, "typical_freq", minus_one);
  set_item(d, "controller_typical_angle", minus_one);
  set_item(d, "MV_sim_err_pct", minus_one);
  set_item(d, "signal_typical_period", minus_one);

  // Slices: the stretches between constant runs of the output (at least 20 samples) longer
  // than 500 samples, less their first 20 and last 5 samples; or the caller's own list.
  nb::object data_slice;
  if (manual_data_slice.is_none()) {
    nb::object runs = late.const_index_v6.get()(MVarr, 20);
    nb::object gaps = rt::get_index(runs, 2);
    nb::list auto_slice;
    nb::object n500 = rt::py_int(500), n20 = rt::py_int(20), n5 = rt::py_int(5);
    rt::for_each_item(gaps, [&](nb::object g) {
      if (compare(rt::get_index(g, 2), n500, Py_GT)) {
        nb::list pair;
        pair.append(rt::steal_or_throw(PyNumber_Add(rt::get_index(g, 0).ptr(), n20.ptr())));
        pair.append(rt::steal_or_throw(PyNumber_Subtract(rt::get_index(g, 1).ptr(), n5.ptr())));
        auto_slice.append(pair);
      }
    });
    data_slice = auto_slice;
  } else {
    data_slice = nb::borrow(manual_data_slice);
  }
  if (!truth(data_slice))
    return d;

  // Integral controller model with 50 taps on the slices.
  nb::object n50 = rt::py_int(50);
  nb::object d1 =
      call_late_kw(late.integral_controller_esitmator, body_integral_controller_esitmator,
                   {EVarr, MVarr, TS, n50, data_slice}, {});

  // Typical frequency (cycles per sample at TS 1) and period.
  nb::object typical_freq, period, peak_energy_pct;
  if (manual_period.is_none()) {
    nb::object one = rt::py_int(1), n7200 = rt::py_int(7200);
    nb::object f_min = div(one, div(n7200, TS));
    nb::object threshold = rt::py_float(0.7);
    nb::object search = late.find_typical_freq2.get();
    nb::object r;
    if (late.find_typical_freq2.is_original(search)) {
      PyObject *args[6] = {EVarr.ptr(),     MVarr.ptr(), TS.ptr(),
                           threshold.ptr(), f_min.ptr(), Py_None};
      std::optional<nb::object> found = typical_freq2_if_energy(rt::Args{args, 6});
      if (!found) {
        // No cross-spectrum energy in the band (SP equal to PV, a loop in perfect tracking):
        // no typical frequency exists, so nothing is estimated.
        set_item(d, "data_slice", data_slice);
        set_item(d, "MV_sim_err_pct", get_item(d1, "MV_sim_error_pct"));
        set_item(d, "peak_energy_pct", minus_one);
        return d;
      }
      r = std::move(*found);
    } else {
      r = search(EVarr, MVarr, TS, nb::arg("threshold") = threshold, nb::arg("f_min") = f_min);
    }
    typical_freq = rt::get_index(r, 0);
    peak_energy_pct = rt::get_index(r, 1);
    period = div(one, typical_freq);
  } else {
    // No frequency search: no share of the typical frequencies exists.
    period = nb::borrow(manual_period);
    nb::object one = rt::py_int(1);
    typical_freq = div(one, div(manual_period, TS));
    peak_energy_pct = minus_one;
  }

  // Model terms.
  std::vector<nb::object> param = unpack_n(get_item(d1, "param1"), 2);
  nb::object gain_sign = get_item(d1, "Gain_sign");
  nb::object err_pct = get_item(d1, "MV_sim_error_pct");

  // Phase of gain_sign * num / den at 2 pi typical_freq radians per sample, in degrees.
  nb::object num_signed = rt::steal_or_throw(PyNumber_Multiply(gain_sign.ptr(), param[0].ptr()));
  const double w = rt::as_double(typical_freq) * 2 * M_PI;
  const std::complex<double> h = response_at(num_signed, param[1], w);
  const double angle = std::atan2(h.imag(), h.real()) * (180 / M_PI);

  // Integral index: 1 at -90 degrees falling to 0 at 0 degrees, when the phase lies in
  // [-90, 90] and the model fits within 15 percent.
  nb::object index;
  nb::object n15 = rt::py_int(15);
  if (-90 <= angle && angle <= 90 && compare(err_pct, n15, Py_LE)) {
    const double xp[2] = {-90.0, 0.0}, fp[2] = {1.0, 0.0};
    double v;
    num::interp({&angle, 1}, xp, fp, {&v, 1});
    index = rt::np_float64(v);
  } else {
    index = minus_one;
  }

  set_item(d, "controller_integral_index", index);
  set_item(d, "data_slice", data_slice);
  set_item(d, "typical_freq", typical_freq);
  set_item(d, "controller_typical_angle", rt::np_float64(angle));
  set_item(d, "MV_sim_err_pct", err_pct);
  set_item(d, "signal_typical_period", period);
  set_item(d, "peak_energy_pct", peak_energy_pct);
  return d;
}

} // namespace lg::ident
