// Velocity-form PID fit by least squares: the output increments regressed on the newest
// control errors give b0, b1 (b2), which the coefficient map turns into KP, KI (KD).
#include "loopguard/ctrl_identify/common.hpp"

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Python surface

// The weighted problem (W2 * FAI, W2 * Y) with W2 the square roots of unit weights at the rows'
// target samples. Unit weights leave FAI and Y unchanged; what remains of the weighting is the
// look-up, which refuses a target index outside ERRarr.
std::pair<nb::object, nb::object> weighted_problem(const Rows &t, Py_ssize_t n_weights) {
  const std::optional<rt::ArrayInfo> index_info = rt::array_info(t.y_index);
  if (all_original(lib.ones, lib.sqrt) && rt::is_exact_array<double>(t.fai, 2) &&
      rt::is_exact_array<double>(t.y, 2) && index_info && index_info->exact &&
      index_info->integer()) {
    auto idx = rt::as_array<std::int64_t>(t.y_index);
    const std::size_t rows = rt::array_info(t.fai)->len();
    const rt::ArrayInfo y = *rt::array_info(t.y);
    if (y.shape[0] == rows && y.shape[1] == 1 && idx.n == rows) {
      for (std::size_t r = 0; r < idx.n; ++r) {
        const std::int64_t k = idx.ptr[r];
        if (k >= n_weights || k < -(std::int64_t)n_weights)
          raise_out_of_bounds(k, n_weights);
      }
      return {t.fai, t.y};
    }
  }
  // Any other triple, or a replaced np.ones or np.sqrt: the weighting exactly as numpy
  // evaluates it, with the functions the module's np reaches now.
  nb::object weights = lib.ones.call_object(n_weights);
  nb::object picked = weights[t.y_index.attr("reshape")(-1)].attr("reshape")(nb::make_tuple(-1, 1));
  nb::object w2 = lib.sqrt.call_object(picked);
  return {w2 * t.fai, w2 * t.y};
}

// x[i][0] of a solution column.
nb::object entry(nb::handle x, Py_ssize_t i) { return rt::item(rt::item(x, i), 0); }

} // namespace

nb::object _estimate_PID_param(nb::handle dMVarr, nb::handle ERRarr, nb::handle TS,
                               nb::handle sliceArr, nb::handle pid_type,
                               nb::handle controller_delay) {
  PidMatrix map = late_get_pid_matrix.call<PidMatrix>(
      [&] { return rt::FromPy<PidMatrix>::convert(get_pid_matrix(TS, pid_type)); }, TS, pid_type);

  nb::list order;
  order.append(0);
  order.append(map.taps);
  order.append(controller_delay);
  Rows rows = late_arx_sliced_FAI_gen2.call<Rows>(
      [&] { return arx_sliced_FAI_gen2(dMVarr, ERRarr, order, sliceArr); }, dMVarr, ERRarr, order,
      sliceArr);

  auto [wa, wb] = weighted_problem(rows, (Py_ssize_t)nb::len(ERRarr));
  nb::object res1 = lstsq_rcond_none(wa, wb);
  nb::object res2 = lstsq_rcond_none(map.matrix, rt::item(res1, 0));
  nb::object x = rt::item(res2, 0);

  nb::object zero = nb::float_(0.0);
  nb::object KP, KI, KD, TI, TD;
  if (text_equals(pid_type, "PID")) {
    KP = entry(x, 0);
    KI = entry(x, 1);
    KD = entry(x, 2);
    TI = KP / KI;
    TD = KD / KP;
  } else if (text_equals(pid_type, "PI")) {
    KP = entry(x, 0);
    KI = entry(x, 1);
    KD = zero;
    TI = KP / KI;
    TD = zero;
  } else if (text_equals(pid_type, "P")) {
    KP = entry(x, 0);
    KI = KD = TI = TD = zero;
  } else {
    // Only reachable when get_pid_matrix was replaced by one that accepts other types.
    rt::raise(PyExc_UnboundLocalError, "local variable 'KP' referenced before assignment");
  }

  nb::dict d;
  d["pid_type"] = pid_type;
  d["TS"] = TS;
  d["sliceArr"] = sliceArr;
  d["controller_delay"] = controller_delay;
  d["param1"] = nb::make_tuple(KP, KI, KD);
  d["param2"] = nb::make_tuple(KP, TI, TD);
  d["PIDmatrix"] = map.matrix;
  d["estimate_data"] = rows.tuple();
  d["estimate_res1"] = res1;
  d["estimate_res2"] = res2;
  return d;
}

nb::object _estimate_PID_param(FunctionObject &, Args a) {
  return _estimate_PID_param(a[0], a[1], a[2], a[3], a[4], a[5]);
}

nb::object estimate_PID_param(nb::handle dMVarr, nb::handle ERRarr, nb::handle TS,
                              nb::handle sliceArr, nb::handle pid_type) {
  auto fit = [&](long long delay) {
    nb::int_ controller_delay(delay);
    return late__estimate_PID_param.call(
        [&] {
          return _estimate_PID_param(dMVarr, ERRarr, TS, sliceArr, pid_type, controller_delay);
        },
        dMVarr, ERRarr, TS, sliceArr, pid_type, controller_delay);
  };
  nb::object d0 = fit(0);
  nb::object d1 = fit(1);
  // The first residual sum of each fit (estimate_res1[1][0]); the smaller one wins, d1 on a tie.
  auto first_residual = [](nb::handle d) { return rt::item(rt::item(d["estimate_res1"], 1), 0); };
  nb::object r1 = first_residual(d1);
  nb::object r0 = first_residual(d0);
  return r1 > r0 ? d0 : d1;
}

nb::object estimate_PID_param(FunctionObject &, Args a) {
  return estimate_PID_param(a[0], a[1], a[2], a[3], a[4]);
}

} // namespace lg::ctrl_identify
