// High-order ARX controller model: the controller output regressed on its own past and on the
// control error, its 31-sample impulse response for the gain sign, and the simulated output.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"
#include "numeric/lfilter.hpp"

#include <cmath>
#include <vector>

namespace lg::ident {

namespace {

// A sequence index as Python slicing and np.zeros read it (__index__; floats refused).
Py_ssize_t index_of(nb::handle v) {
  nb::object i = rt::steal_or_throw(PyNumber_Index(v.ptr()));
  Py_ssize_t s = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
  if (s == -1 && PyErr_Occurred())
    rt::raise_current();
  return s;
}

// theta[lo:hi] of the flat parameter column, by the slice rules, copied into dst (a zero-filled
// array). A solve without equations has the all-zero solution: then nothing is read or written,
// so a model of very many parameters (orders far beyond the record) costs no time and touches
// no memory.
struct ParamRange {
  Py_ssize_t start = 0, count = 0;
};
ParamRange param_range(const rt::Array<double> &theta, nb::handle lo, nb::handle hi) {
  const rt::SliceIndices s = rt::slice_indices(rt::slice(lo, hi), theta.shape(0));
  return {s.start, s.stop > s.start ? s.stop - s.start : 0};
}
void copy_params(const rt::Array<double> &theta, ParamRange r, bool all_zero, double *dst) {
  if (all_zero)
    return;
  // theta has one column, so row i is element i.
  const Py_ssize_t stride = theta.ndim == 2 ? theta.shape(1) : 1;
  for (Py_ssize_t i = 0; i < r.count; ++i)
    dst[i] = theta.ptr[(r.start + i) * stride];
}

// The parameter column of the solve, two-dimensional with one column as the solver gives it.
rt::Array<double> theta_of(nb::handle x) {
  auto t = rt::as_array<double>(x);
  if (t.ndim == 0)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 0-dimensional, but 1 were indexed");
  return t;
}

} // namespace

nb::object body_controller_esitmator(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], order = a[3], slice_list = a[4],
             detrend_type = a[5];
  auto o = unpack_n(order, 3);
  nb::handle na = o[0], nb_ = o[1], nk = o[2];

  nb::object triple = call_late(late.arx_sliced_FAI_gen3, body_arx_sliced_FAI_gen3,
                                {MVarr, EVarr, order, slice_list, detrend_type});
  auto rows = unpack_n(triple, 3);
  nb::handle fai = rows[0], y = rows[1], y_index = rows[2];

  // Unit weights at the rows' target samples: the look-up refuses indices outside EVarr, and
  // the weighted problem is the plain one.
  nb::object np = late.np.get();
  nb::object weights = np.attr("ones")(rt::length_of(EVarr));
  nb::object w2 =
      np.attr("sqrt")(rt::get_item(weights, y_index.attr("reshape")(-1)).attr("reshape")(-1, 1));
  nb::object A = mul(w2, fai);
  nb::object res1 = lstsq_rcond_none(A, mul(w2, y));

  // den1 = [1, a1 .. a_na], num1 = nk zeros then b1 .. b_nb.
  auto theta = theta_of(rt::get_index(res1, 0));
  const bool no_rows = rt::length_of(A) == 0; // no equation: the solution is all zeros
  const ParamRange a_part = param_range(theta, nb::none(), na);
  const ParamRange b_part = param_range(theta, na, add(na, nb_));
  const Py_ssize_t zeros = index_of(nk);
  if (zeros < 0)
    rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
  rt::Array<double> den1 = rt::zeros<double>((std::size_t)a_part.count + 1);
  den1.ptr[0] = 1.0;
  copy_params(theta, a_part, no_rows, den1.ptr + 1);
  rt::Array<double> num1 = rt::zeros<double>((std::size_t)zeros + (std::size_t)b_part.count);
  copy_params(theta, b_part, no_rows, num1.ptr + zeros);

  // Impulse response over 31 samples (scipy's lfilter in C++, or the module's replaced one);
  // its sum, added in order from 0, gives the gain sign.
  rt::Array<double> impulse = rt::zeros<double>(31);
  impulse.ptr[0] = 1.0;
  std::vector<double> irf(31);
  nb::object lfilter = lib.lfilter.get();
  if (lib.lfilter.is_original(lfilter)) {
    check_filter(num1, den1);
    lg::num::lfilter(num1.span(), den1.span(), impulse.span(), {}, irf, {});
  } else {
    rt::Array<double> r = rt::as_array<double>(call(lfilter, {num1.obj, den1.obj, impulse.obj}));
    irf.assign(r.ptr, r.ptr + r.n);
  }
  double total = 0.0;
  for (double v : irf)
    total += v;
  const double sign = std::isnan(total) ? total : (total > 0.0) - (total < 0.0);

  nb::object fit =
      call_late(late._model_fit2, body__model_fit2, {num1.obj, den1.obj, EVarr, MVarr, slice_list});
  auto r = unpack_n(fit, 2);
  return dict_of({{"controller_type", rt::py_str("high_order_controller")},
                  {"TS", TS},
                  {"Gain_sign", rt::np_float64(sign)},
                  {"param1", tuple_of({num1.obj, den1.obj})},
                  {"MV_sim_error_pct", r[0]},
                  {"MVsim", r[1]}});
}

} // namespace lg::ident
