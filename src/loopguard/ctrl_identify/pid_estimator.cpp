// Structured PID estimator: a velocity-form PID fit with fallback to PI and P, the simulated
// output and its proportional, integral and derivative parts, graded on NaN-joined series.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"
#include "numeric/reduce.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace lg::ident {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// np.diff(x, prepend=x[0]) of the converted output series.
rt::Array<double> increments(const rt::Array<double> &x) {
  if (x.ndim == 0)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 0-dimensional, but 1 were indexed");
  if (x.ndim != 1)
    rt::raise(PyExc_ValueError, "PID_estimator takes one-dimensional series, got %d dimensions",
              x.ndim);
  if (x.n == 0)
    raise_out_of_bounds(0, 0);
  rt::Array<double> d = rt::new_array<double>(x.n);
  d.ptr[0] = x.ptr[0] - x.ptr[0];
  for (std::size_t k = 1; k < x.n; ++k)
    d.ptr[k] = x.ptr[k] - x.ptr[k - 1];
  return d;
}

// The keep-mask of a run list: 1.0 on every run [s1, s2) (sequence slice rules), 0.0 elsewhere.
// Each run must unpack into exactly three values.
nb::object run_mask(nb::handle slice_list, std::size_t n) {
  rt::Array<double> mask = rt::zeros<double>(n);
  rt::for_each_item(slice_list, [&](nb::object item) {
    auto run = unpack_n(item, 3);
    const rt::SliceIndices s = rt::slice_indices(rt::slice(run[0], run[1]), (Py_ssize_t)n);
    for (Py_ssize_t k = s.start; k < s.stop; ++k)
      mask.ptr[k] = 1.0;
  });
  return std::move(mask.obj);
}

// TI < 0, or else TD < 0, of a fit's param2.
bool negative_time(nb::handle fit) {
  if (compare(rt::get_index(rt::get_item(fit, "param2"), 1), 0, Py_LT))
    return true;
  return compare(rt::get_index(rt::get_item(fit, "param2"), 2), 0, Py_LT);
}

// A 2-D float matrix of the regression rows.
rt::Array<double> matrix_of(nb::handle fai) {
  auto m = rt::as_array<double>(fai);
  if (m.ndim != 2)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is %d-dimensional, but 2 were indexed", m.ndim);
  return m;
}

// Column k of a rows x cols matrix (numpy's error when it has no such column).
std::vector<double> column(const rt::Array<double> &m, npy_intp k) {
  const npy_intp rows = m.shape(0), cols = m.shape(1);
  if (k >= cols)
    rt::raise(PyExc_IndexError, "index %zd is out of bounds for axis 1 with size %zd",
              (Py_ssize_t)k, (Py_ssize_t)cols);
  std::vector<double> c((std::size_t)rows);
  for (npy_intp r = 0; r < rows; ++r)
    c[(std::size_t)r] = m.ptr[r * cols + k];
  return c;
}

// FAI @ theta: one fitted increment per row.
nb::object fitted_increments(nb::handle fai, nb::handle theta) {
  if (is_exact_array(fai, NPY_FLOAT64, 2) && is_exact_array(theta, NPY_FLOAT64, 2)) {
    auto f = rt::as_array<double>(fai);
    auto t = rt::as_array<double>(theta);
    const npy_intp rows = f.shape(0), cols = f.shape(1);
    if (t.shape(0) == cols && t.shape(1) == 1) {
      rt::Array<double> out = new_matrix<double>(rows, 1);
      for (npy_intp r = 0; r < rows; ++r) {
        double acc = 0.0;
        for (npy_intp j = 0; j < cols; ++j)
          acc += f.ptr[r * cols + j] * t.ptr[j];
        out.ptr[r] = acc;
      }
      return std::move(out.obj);
    }
  }
  return rt::steal_or_throw(PyNumber_MatrixMultiply(fai.ptr(), theta.ptr()));
}

// MVarr at the covered samples, NaN elsewhere.
nb::object measured_at_rows(const rt::Array<double> &mv, nb::handle y_index) {
  nb::object flat = y_index.attr("reshape")(-1);
  if (PyArray_Check(flat.ptr()) && PyTypeNum_ISINTEGER(PyArray_TYPE((PyArrayObject *)flat.ptr()))) {
    auto idx = rt::wrap_array<std::int64_t>(np_asarray(flat, NPY_INT64));
    const auto n = (std::int64_t)mv.n;
    rt::Array<double> out = nan_array(mv.n);
    for (std::size_t j = 0; j < idx.n; ++j) {
      std::int64_t k = idx.ptr[j];
      if (k >= n || k < -n)
        raise_out_of_bounds(k, n);
      if (k < 0)
        k += n;
      out.ptr[k] = mv.ptr[k];
    }
    return std::move(out.obj);
  }
  nb::object np = late.np.get();
  nb::object out = call(np.attr("full_like"), {mv.obj, rt::py_float(kNaN)});
  rt::set_item(out, flat, rt::get_item(mv.obj, flat));
  return out;
}

// np.var of a joined series.
double var_of(nb::handle x) {
  auto a = rt::as_array<double>(x);
  return lg::num::var(a.span());
}

// var(a - b) with numpy's broadcasting of two joined series.
double var_of_difference(nb::handle a, nb::handle b) {
  auto x = rt::as_array<double>(a), y = rt::as_array<double>(b);
  if (x.ndim != 1 || y.ndim != 1)
    return var_of(sub(a, b));
  if (x.n != y.n && x.n != 1 && y.n != 1)
    raise_broadcast((npy_intp)x.n, (npy_intp)y.n);
  const std::size_t n = x.n == 1 ? y.n : x.n;
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = x.ptr[x.n == 1 ? 0 : i] - y.ptr[y.n == 1 ? 0 : i];
  return lg::num::var(d);
}

nb::object joined(nb::handle series) {
  return rt::get_index(call_name(late.join_nan_array, {series}), 0);
}

nb::object integrate(const rt::Array<double> &mv, nb::handle y_index, nb::handle inc) {
  return call_late(late._dMVsim_Integral, body__dMVsim_Integral, {mv.obj, y_index, inc});
}

} // namespace

nb::object body_PID_estimator(rt::FunctionObject &, rt::Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], slice_list = a[3];
  auto mv = rt::wrap_array<double>(np_array(MVarr, NPY_FLOAT64));
  nb::object ev = np_array(EVarr, NPY_FLOAT64);
  rt::Array<double> dmv = increments(mv);

  nb::object slice_arr = nb::none();
  if (!slice_list.is_none() && truth(slice_list))
    slice_arr = run_mask(slice_list, dmv.n);

  // PID, then PI when a time comes out negative, then P.
  auto fit = [&](const char *type) {
    return call_name(late.estimate_PID_param, {dmv.obj, ev, TS, slice_arr},
                     {{"pid_type", rt::py_str(type)}});
  };
  nb::object d = fit("PID");
  if (negative_time(d))
    d = fit("PI");
  if (negative_time(d))
    d = fit("P");

  auto gains = unpack_n(rt::get_item(d, "param1"), 3);
  nb::handle KP = gains[0], KI = gains[1], KD = gains[2];
  auto rows = unpack_n(rt::get_item(d, "estimate_data"), 3);
  nb::handle fai = rows[0], y_index = rows[2];

  // Simulated output from the freely fitted coefficients, and its grade.
  nb::object theta = rt::get_index(rt::get_item(d, "estimate_res1"), 0);
  nb::object mv_sim = integrate(mv, y_index, fitted_increments(fai, theta));
  nb::object mv_measured = measured_at_rows(mv, y_index);
  nb::object sim_join = joined(mv_sim);
  nb::object measured_join = joined(mv_measured);
  // np.var: numpy's own in C++, or the module's replaced one.
  nb::object var = lib.var.get();
  const bool own_var = lib.var.is_original(var);
  auto variance = [&](nb::handle x) {
    return own_var ? rt::np_float64(var_of(x)) : call(var, {x});
  };
  nb::object sim_var = variance(sim_join);
  nb::object err_pct =
      own_var ? rt::np_float64(var_of_difference(measured_join, sim_join) / var_of(measured_join) *
                               100.0)
              : mul(div(call(var, {sub(measured_join, sim_join)}), call(var, {measured_join})),
                    rt::py_int(100));
  rt::set_item(d, "MVsim", mv_sim);
  rt::set_item(d, "MVsim_var", sim_var);
  rt::set_item(d, "MV_fit_error_pct", err_pct);

  // Proportional, integral and derivative parts, each integrated on its own.
  auto m = matrix_of(fai);
  const std::vector<double> c0 = column(m, 0), c1 = column(m, 1);
  const std::size_t rows_n = c0.size();
  const double kp = to_double(KP);
  rt::Array<double> inc_p = rt::new_array<double>(rows_n);
  for (std::size_t r = 0; r < rows_n; ++r)
    inc_p.ptr[r] = kp * (c0[r] - c1[r]);
  nb::object part_p = integrate(mv, y_index, inc_p.obj);

  const double ki_ts = to_double(mul(KI, TS));
  rt::Array<double> inc_i = rt::new_array<double>(rows_n);
  for (std::size_t r = 0; r < rows_n; ++r)
    inc_i.ptr[r] = ki_ts * c0[r];
  nb::object part_i = integrate(mv, y_index, inc_i.obj);

  nb::object part_d;
  if (text_equals(rt::get_item(d, "pid_type"), "PID")) {
    const double kd_ts = to_double(div(KD, TS));
    const std::vector<double> c2 = column(m, 2);
    rt::Array<double> inc_d = rt::new_array<double>(rows_n);
    for (std::size_t r = 0; r < rows_n; ++r)
      inc_d.ptr[r] = kd_ts * ((c0[r] - 2.0 * c1[r]) + c2[r]);
    part_d = integrate(mv, y_index, inc_d.obj);
  } else {
    part_d = integrate(mv, y_index, rt::zeros<double>(mv.n).obj);
  }
  rt::set_item(d, "MVsim_P", part_p);
  rt::set_item(d, "MVsim_I", part_i);
  rt::set_item(d, "MVsim_D", part_d);

  nb::object p_join = joined(part_p), i_join = joined(part_i), d_join = joined(part_d);
  rt::set_item(d, "MVsim_P_var", variance(p_join));
  rt::set_item(d, "MVsim_I_var", variance(i_join));
  rt::set_item(d, "MVsim_D_var", variance(d_join));
  return d;
}

} // namespace lg::ident
