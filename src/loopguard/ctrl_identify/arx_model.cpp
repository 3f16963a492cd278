// High-order ARX controller model: the controller output regressed on its own past and on the
// control error, its 31-sample impulse response for the gain sign, and the simulated output.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr std::size_t kResponseSamples = 31; // impulse response read for the gain sign

// ---------------------------------------------------------------------------------------------
// Python surface

// A length as np.zeros reads it (__index__; floats refused; beyond an index, numpy's refusal).
Py_ssize_t index_of(nb::handle v) {
  const rt::Index i = rt::as_index(v);
  if (i.overflow > 0)
    rt::raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
  if (i.overflow == 0 && i.value > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(double))
    rt::raise(PyExc_ValueError, "array is too big; `arr.size * arr.dtype.itemsize` is larger "
                                "than the maximum possible size.");
  return i.overflow < 0 ? -1 : (Py_ssize_t)i.value;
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

nb::object controller_esitmator(FunctionObject &, Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], order = a[3], slice_list = a[4],
             detrend_type = a[5];
  auto o = rt::unpack(order, 3, rt::Shortfall::need_more);
  nb::handle na = o[0], nb_ = o[1], nk = o[2];

  Rows rows = late_arx_sliced_FAI_gen3.call<Rows>(
      [&] { return arx_sliced_FAI_gen3(MVarr, EVarr, order, slice_list, detrend_type); }, MVarr,
      EVarr, order, slice_list, detrend_type);

  // Unit weights at the rows' target samples: the look-up refuses indices outside EVarr, and
  // the weighted problem is the plain one.
  nb::object weights = lib.ones.call_object(nb::len(EVarr));
  nb::object w2 =
      lib.sqrt.call_object(weights[rows.y_index.attr("reshape")(-1)].attr("reshape")(-1, 1));
  nb::object A = w2 * rows.fai;
  nb::object res1 = lstsq_rcond_none(A, w2 * rows.y);

  // den1 = np.hstack([1, theta[:na]]), num1 = np.hstack([np.zeros(nk), theta[na:na + nb]]).
  nb::object theta_obj = rt::item(res1, 0);
  auto theta = theta_of(theta_obj);
  const bool no_rows = nb::len(A) == 0; // no equation: the solution is all zeros
  const ParamRange a_part = param_range(theta, nb::none(), na);
  const ParamRange b_part = param_range(theta, na, na + nb_);
  auto params = [&](nb::handle lo, nb::handle hi) {
    return nb::object(theta_obj[rt::slice(lo, hi)]).attr("reshape")(-1);
  };
  auto joined = [](nb::handle first, nb::handle rest) {
    return lib.hstack.call_object(rt::list_of({first, rest}));
  };
  std::optional<Made> den1, num1, impulse;
  if (all_original(lib.hstack)) {
    rt::Array<double> a = rt::zeros<double>((std::size_t)a_part.count + 1);
    a.ptr[0] = 1.0;
    copy_params(theta, a_part, no_rows, a.ptr + 1);
    den1.emplace(std::move(a));
  } else {
    den1.emplace(joined(nb::int_(1), params(nb::none(), na)));
  }
  const bool own_zeros_hstack = all_original(lib.zeros, lib.hstack);
  if (own_zeros_hstack) {
    const Py_ssize_t zeros = index_of(nk);
    if (zeros < 0)
      rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
    rt::Array<double> b = rt::zeros<double>((std::size_t)zeros + (std::size_t)b_part.count);
    copy_params(theta, b_part, no_rows, b.ptr + zeros);
    num1.emplace(std::move(b));
  } else {
    num1.emplace(joined(lib.zeros.call_object(nk), params(na, na + nb_)));
  }

  // Impulse response over 31 samples (signal.lfilter(num1, den1, np.hstack([1,
  // np.zeros(30)]))); np.sign of its sum (the built-in sum, from 0) is the gain sign.
  if (own_zeros_hstack) {
    rt::Array<double> x = rt::zeros<double>(kResponseSamples);
    x.ptr[0] = 1.0;
    impulse.emplace(std::move(x));
  } else {
    impulse.emplace(joined(nb::int_(1), lib.zeros.call_object(kResponseSamples - 1)));
  }
  const Samples irf = lib.lfilter.call<Samples>(
      [&] {
        rt::Array<double> b = num1->values(), a = den1->values();
        rt::Array<double> x =
            impulse->arr.obj.is_valid() ? impulse->arr : rt::as_1d(impulse->obj, "x", LenOf::array);
        check_filter(b, a);
        Samples r{num::pooled_vector<double>(x.n)};
        num::lfilter(b.span(), a.span(), x.span(), {}, r.v, {});
        return r;
      },
      num1->obj, den1->obj, impulse->obj);
  const double total = sum_in_order(irf.v);
  nb::object gain_sign = lib.sign.call([&] { return rt::np_float64(np_sign(total)); },
                                       [&] { return rt::np_float64(total); });

  return high_order_result(
      TS, [&] { return gain_sign; }, num1->obj, den1->obj, EVarr, MVarr, slice_list);
}

nb::object high_order_result(nb::handle TS, const std::function<nb::object()> &gain_sign,
                             nb::handle num1, nb::handle den1, nb::handle EVarr, nb::handle MVarr,
                             nb::handle slice_list) {
  Fit fit =
      late__model_fit2.call<Fit>([&] { return _model_fit2(num1, den1, EVarr, MVarr, slice_list); },
                                 num1, den1, EVarr, MVarr, slice_list);
  nb::dict d;
  d["controller_type"] = "high_order_controller";
  d["TS"] = TS;
  d["Gain_sign"] = gain_sign();
  d["param1"] = nb::make_tuple(num1, den1);
  d["MV_sim_error_pct"] = fit.error_pct;
  d["MVsim"] = fit.sim;
  return d;
}

} // namespace lg::ctrl_identify
