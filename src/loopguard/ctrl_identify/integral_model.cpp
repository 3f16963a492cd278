// Integral controller model: output increments regressed on the current and past control
// errors, over the denominator [1, -1].
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"
#include "numeric/lagged_lstsq.hpp"

#include <cmath>

namespace lg::ident {

namespace {

// Taps up to which the rows are solved without forming them; beyond, the general path.
constexpr long long kMaxLaggedTaps = 512;

[[noreturn]] void raise_svd_not_converged() {
  nb::object err = rt::ModuleSetup::import("numpy.linalg").attr("LinAlgError");
  PyErr_SetString(err.ptr(), "SVD did not converge in Linear Least Squares");
  rt::raise_current();
}

// The least-squares coefficients of dMV(m) on EV(m), ..., EV(m - nb + 1) over the runs, solved
// from the two series without building the rows, when the rows are the module's own (row
// builders and np.linalg.lstsq not replaced, a float64 error array as long as the output, an
// integer nb in range); the result equals np.linalg.lstsq(rows, targets, rcond=None)[0]. False
// where the general path must run.
bool solve_own_rows(nb::handle EVarr, const rt::Array<double> &dmv, nb::handle nb_obj,
                    nb::handle slice_list, rt::Array<double> &num1) {
  if (!late.arx_sliced_FAI_gen3.is_original(late.arx_sliced_FAI_gen3.get()) ||
      !late.arx_FAI_gen2.is_original(late.arx_FAI_gen2.get()) ||
      !lib.lstsq.is_original(lib.lstsq.get()))
    return false;
  if (!PyArray_CheckExact(EVarr.ptr()))
    return false;
  auto *arr = (PyArrayObject *)EVarr.ptr();
  if (PyArray_NDIM(arr) != 1 || PyArray_TYPE(arr) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(arr) ||
      (std::size_t)PyArray_DIM(arr, 0) != dmv.n)
    return false;
  if (!PyLong_CheckExact(nb_obj.ptr()))
    return false;
  int overflow = 0;
  const long long taps = PyLong_AsLongLongAndOverflow(nb_obj.ptr(), &overflow);
  if (overflow || taps < 1 || taps > kMaxLaggedTaps)
    return false;

  const std::vector<Run> runs = read_runs(slice_list, (std::int64_t)dmv.n);
  std::vector<num::LagRun> lag_runs;
  lag_runs.reserve(runs.size());
  for (const Run &r : runs)
    lag_runs.push_back({r.start, r.end});
  rt::Array<double> ev = rt::as_array<double>(EVarr);
  num::LstsqResult res;
  bool ok;
  {
    nb::gil_scoped_release unlocked;
    ok = num::lagged_lstsq(ev.span(), dmv.span(), lag_runs, taps, num::LagPath::automatic, res);
  }
  if (!ok)
    raise_svd_not_converged();
  num1 = rt::new_array<double>(res.x.size());
  std::copy(res.x.begin(), res.x.end(), num1.ptr);
  return true;
}

} // namespace

nb::object body_integral_controller_esitmator(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], nb_obj = a[3], slice_list = a[4];

  // Increments with the first sample prepended: dMV(0) = 0, dMV(k) = MV(k) - MV(k-1).
  {
    nb::object zero = rt::py_int(0);
    rt::steal_or_throw(PyObject_GetItem(MVarr.ptr(), zero.ptr()));
  }
  rt::Array<double> mv = as_series(MVarr, "MVarr");
  rt::Array<double> dmv = rt::new_array<double>(mv.n);
  {
    nb::gil_scoped_release unlocked;
    for (std::size_t k = 0; k < mv.n; ++k)
      dmv.ptr[k] = mv.ptr[k] - mv.ptr[k == 0 ? 0 : k - 1];
  }

  // Rows: dMV(m) on EV(m), ..., EV(m - nb + 1), and their least-squares coefficients.
  rt::Array<double> num1;
  if (!solve_own_rows(EVarr, dmv, nb_obj, slice_list, num1)) {
    nb::list order;
    order.append(0);
    order.append(nb_obj);
    order.append(0);
    nb::object rows =
        call_late_kw(late.arx_sliced_FAI_gen3, body_arx_sliced_FAI_gen3,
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
    num1 = rt::new_array<double>(sol.n);
    std::copy(sol.ptr, sol.ptr + sol.n, num1.ptr);
  }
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
