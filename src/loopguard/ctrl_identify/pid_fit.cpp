// Velocity-form PID fit by least squares: the output increments regressed on the newest
// control errors give b0, b1 (b2), which the coefficient map turns into KP, KI (KD).
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

namespace lg::ident {

namespace {

// The weighted problem (W2 * FAI, W2 * Y) with W2 the square roots of unit weights at the rows'
// target samples. Unit weights leave FAI and Y unchanged; what remains of the weighting is the
// look-up, which refuses a target index outside ERRarr.
std::pair<nb::object, nb::object> weighted_problem(nb::handle fai, nb::handle y, nb::handle y_index,
                                                   Py_ssize_t n_weights) {
  if (is_exact_array(fai, NPY_FLOAT64, 2) && is_exact_array(y, NPY_FLOAT64, 2) &&
      PyArray_CheckExact(y_index.ptr()) &&
      PyTypeNum_ISINTEGER(PyArray_TYPE((PyArrayObject *)y_index.ptr()))) {
    auto *pf = (PyArrayObject *)fai.ptr(), *py = (PyArrayObject *)y.ptr();
    auto idx = rt::as_array<std::int64_t>(y_index);
    const npy_intp rows = PyArray_DIM(pf, 0);
    if (PyArray_DIM(py, 0) == rows && PyArray_DIM(py, 1) == 1 && (npy_intp)idx.n == rows) {
      for (std::size_t r = 0; r < idx.n; ++r) {
        const std::int64_t k = idx.ptr[r];
        if (k >= n_weights || k < -(std::int64_t)n_weights)
          raise_out_of_bounds(k, n_weights);
      }
      return {nb::borrow(fai), nb::borrow(y)};
    }
  }
  // Any other triple: the weighting exactly as numpy evaluates it.
  nb::object np = late.np.get();
  nb::object weights = np.attr("ones")(n_weights);
  nb::object flat = y_index.attr("reshape")(-1);
  nb::object picked =
      rt::get_item(weights, flat).attr("reshape")(tuple_of({rt::py_int(-1), rt::py_int(1)}));
  nb::object w2 = np.attr("sqrt")(picked);
  return {mul(w2, fai), mul(w2, y)};
}

// `nb, PIDmatrix = x`: an object that cannot be iterated raises the interpreter's unpacking
// TypeError (None for an unknown controller type), anything else unpacks as usual.
std::vector<nb::object> unpack_pair(nb::handle x) {
  PyTypeObject *t = Py_TYPE(x.ptr());
  if (t->tp_iter == nullptr && !PySequence_Check(x.ptr()))
    rt::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", t->tp_name);
  return unpack_n(x, 2);
}

// x[i][0] of a solution column.
nb::object entry(nb::handle x, Py_ssize_t i) { return rt::get_index(rt::get_index(x, i), 0); }

} // namespace

nb::object body__estimate_PID_param(rt::FunctionObject &, rt::Args a) {
  nb::handle dMVarr = a[0], ERRarr = a[1], TS = a[2], sliceArr = a[3], pid_type = a[4],
             controller_delay = a[5];

  auto map = unpack_pair(call_late(late.get_pid_matrix, body_get_pid_matrix, {TS, pid_type}));
  nb::handle nb_obj = map[0], pid_matrix = map[1];

  nb::object order = rt::steal_or_throw(PyList_New(3));
  PyList_SET_ITEM(order.ptr(), 0, rt::py_int(0).release().ptr());
  PyList_SET_ITEM(order.ptr(), 1, Py_NewRef(nb_obj.ptr()));
  PyList_SET_ITEM(order.ptr(), 2, Py_NewRef(controller_delay.ptr()));
  nb::object triple = call_late(late.arx_sliced_FAI_gen2, body_arx_sliced_FAI_gen2,
                                {dMVarr, ERRarr, order, sliceArr});
  auto rows = unpack_n(triple, 3);
  nb::handle fai = rows[0], y = rows[1], y_index = rows[2];

  Py_ssize_t n_weights = rt::length_of(ERRarr);
  auto [wa, wb] = weighted_problem(fai, y, y_index, n_weights);
  nb::object res1 = lstsq_rcond_none(wa, wb);
  nb::object res2 = lstsq_rcond_none(pid_matrix, rt::get_index(res1, 0));
  nb::object x = rt::get_index(res2, 0);

  nb::object zero = rt::py_float(0.0);
  nb::object KP, KI, KD, TI, TD;
  if (text_equals(pid_type, "PID")) {
    KP = entry(x, 0);
    KI = entry(x, 1);
    KD = entry(x, 2);
    TI = div(KP, KI);
    TD = div(KD, KP);
  } else if (text_equals(pid_type, "PI")) {
    KP = entry(x, 0);
    KI = entry(x, 1);
    KD = zero;
    TI = div(KP, KI);
    TD = zero;
  } else if (text_equals(pid_type, "P")) {
    KP = entry(x, 0);
    KI = KD = TI = TD = zero;
  } else {
    // Only reachable when get_pid_matrix was replaced by one that accepts other types.
    rt::raise(PyExc_UnboundLocalError, "local variable 'KP' referenced before assignment");
  }

  return dict_of({{"pid_type", pid_type},
                  {"TS", TS},
                  {"sliceArr", sliceArr},
                  {"controller_delay", controller_delay},
                  {"param1", tuple_of({KP, KI, KD})},
                  {"param2", tuple_of({KP, TI, TD})},
                  {"PIDmatrix", pid_matrix},
                  {"estimate_data", tuple_of({fai, y, y_index})},
                  {"estimate_res1", res1},
                  {"estimate_res2", res2}});
}

nb::object body_estimate_PID_param(rt::FunctionObject &, rt::Args a) {
  nb::handle dMVarr = a[0], ERRarr = a[1], TS = a[2], sliceArr = a[3], pid_type = a[4];
  nb::object d0 = call_late(late._estimate_PID_param, body__estimate_PID_param,
                            {dMVarr, ERRarr, TS, sliceArr, pid_type, rt::py_int(0)});
  nb::object d1 = call_late(late._estimate_PID_param, body__estimate_PID_param,
                            {dMVarr, ERRarr, TS, sliceArr, pid_type, rt::py_int(1)});
  auto first_residual = [](nb::handle d) {
    return rt::get_index(rt::get_index(rt::get_item(d, "estimate_res1"), 1), 0);
  };
  nb::object r1 = first_residual(d1);
  nb::object r0 = first_residual(d0);
  return compare(r1, r0, Py_GT) ? d0 : d1;
}

} // namespace lg::ident
