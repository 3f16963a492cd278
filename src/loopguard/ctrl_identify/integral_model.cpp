// Integral controller model: output increments regressed on the current and past control
// errors, over the denominator [1, -1].
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

#include <cmath>

namespace lg::ident {

nb::object body_integral_controller_esitmator(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], nb_obj = a[3], slice_list = a[4];

  // Increments with the first sample prepended: dMV(0) = 0, dMV(k) = MV(k) - MV(k-1).
  {
    nb::object zero = rt::py_int(0);
    rt::steal_or_throw(PyObject_GetItem(MVarr.ptr(), zero.ptr()));
  }
  rt::Array<double> mv = as_series(MVarr, "MVarr");
  rt::Array<double> dmv = rt::new_array<double>(mv.n);
  for (std::size_t k = 0; k < mv.n; ++k)
    dmv.ptr[k] = mv.ptr[k] - mv.ptr[k == 0 ? 0 : k - 1];

  // Rows: dMV(m) on EV(m), ..., EV(m - nb + 1).
  nb::list order;
  order.append(0);
  order.append(nb_obj);
  order.append(0);
  nb::object rows = call_late_kw(late.arx_sliced_FAI_gen3, body_arx_sliced_FAI_gen3,
                                 {dmv.obj, EVarr, order, slice_list, nb::none()}, {"detrend_type"});
  std::vector<nb::object> t = unpack_n(rows, 3);
  nb::object dFAI = t[0], dY = t[1], Y_index = t[2];

  // Every sample weighs 1: the weighting only checks that each row's sample lies in EVarr.
  const Py_ssize_t n_ev = PyObject_Length(EVarr.ptr());
  if (n_ev < 0)
    rt::raise_current();
  rt::Array<std::int64_t> idx = rt::as_array<std::int64_t>(Y_index);
  for (std::size_t i = 0; i < idx.n; ++i) {
    const std::int64_t j = idx.ptr[i];
    if (j >= n_ev || j < -n_ev)
      raise_out_of_bounds(j, n_ev);
  }

  nb::object res1 = lstsq_rcond_none(dFAI, dY);
  rt::Array<double> sol = rt::as_array<double>(rt::get_index(res1, 0));
  rt::Array<double> num1 = rt::new_array<double>(sol.n);
  std::copy(sol.ptr, sol.ptr + sol.n, num1.ptr);
  rt::Array<std::int64_t> den1 = rt::new_array<std::int64_t>(2);
  den1.ptr[0] = 1;
  den1.ptr[1] = -1;

  nb::object fit = call_late_kw(late._model_fit2, body__model_fit2,
                                {num1.obj, den1.obj, EVarr, MVarr, slice_list}, {});
  std::vector<nb::object> f = unpack_n(fit, 2);

  // Gain sign: the taps added one by one from 0, then numpy's sign.
  nb::object gain_sign;
  if (num1.n == 0) {
    gain_sign = rt::np_int64(0);
  } else {
    double s = 0.0;
    for (std::size_t i = 0; i < num1.n; ++i)
      s += num1.ptr[i];
    gain_sign = rt::np_float64(std::isnan(s) ? s : s > 0 ? 1.0 : s < 0 ? -1.0 : 0.0);
  }

  nb::dict d;
  set_item(d, "controller_type", rt::py_str("high_order_controller"));
  set_item(d, "TS", TS);
  set_item(d, "Gain_sign", gain_sign);
  set_item(d, "param1", nb::make_tuple(num1.obj, den1.obj));
  set_item(d, "MV_sim_error_pct", f[0]);
  set_item(d, "MVsim", f[1]);
  return d;
}

} // namespace lg::ident
