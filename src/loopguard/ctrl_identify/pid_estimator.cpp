// Structured PID estimator: a velocity-form PID fit with fallback to PI and P, the simulated
// output and its proportional, integral and derivative parts, graded on NaN-joined series.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/reduce.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// var(a - b) of two joined series, with numpy's broadcasting of their lengths.
double var_of_difference(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
    raise_broadcast((Py_ssize_t)a.size(), (Py_ssize_t)b.size());
  if (a.size() == b.size() && !a.empty())
    return num::var_of_difference(a, b);
  const std::size_t n = a.size() == 1 ? b.size() : a.size();
  num::pooled_vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = a[a.size() == 1 ? 0 : i] - b[b.size() == 1 ? 0 : i];
  return num::var(d);
}

// np.diff(x, prepend=x[0]): d[0] = x[0] - x[0], d[k] = x[k] - x[k-1].
void diff_prepend_first(std::span<const double> x, std::span<double> d) {
  d[0] = x[0] - x[0];
  for (std::size_t k = 1; k < x.size(); ++k)
    d[k] = x[k] - x[k - 1];
}

// Column k of a row-major rows x cols matrix.
num::pooled_vector<double> column_of(const double *m, std::size_t rows, std::size_t cols,
                                     std::size_t k) {
  num::pooled_vector<double> c(rows);
  for (std::size_t r = 0; r < rows; ++r)
    c[r] = m[r * cols + k];
  return c;
}

// out = m @ theta of a row-major rows x cols matrix and a column of cols entries, each row's
// products added in column order.
void mat_vec(const double *m, std::size_t rows, std::size_t cols, const double *theta,
             double *out) {
  for (std::size_t r = 0; r < rows; ++r) {
    double acc = 0.0;
    for (std::size_t j = 0; j < cols; ++j)
      acc += m[r * cols + j] * theta[j];
    out[r] = acc;
  }
}

// The increments of the parts of the controller output, row by row from the control error
// columns c0, c1, c2 (the error at the row's sample less the delay, and one and two earlier):
// proportional KP * (c0 - c1), integral (KI * TS) * c0, derivative (KD / TS) * ((c0 - 2 c1) + c2).
void p_increments(double kp, const num::pooled_vector<double> &c0,
                  const num::pooled_vector<double> &c1, double *out) {
  for (std::size_t r = 0; r < c0.size(); ++r)
    out[r] = kp * (c0[r] - c1[r]);
}
void i_increments(double ki_ts, const num::pooled_vector<double> &c0, double *out) {
  for (std::size_t r = 0; r < c0.size(); ++r)
    out[r] = ki_ts * c0[r];
}
void d_increments(double kd_ts, const num::pooled_vector<double> &c0,
                  const num::pooled_vector<double> &c1, const num::pooled_vector<double> &c2,
                  double *out) {
  for (std::size_t r = 0; r < c0.size(); ++r)
    out[r] = kd_ts * ((c0[r] - 2.0 * c1[r]) + c2[r]);
}

// ---------------------------------------------------------------------------------------------
// Python surface

// np.diff(x, prepend=x[0]) of the converted output series x (`given` as the caller gave it).
rt::Array<double> increments(const rt::Array<double> &x, nb::handle given) {
  if (x.ndim == 0)
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 0-dimensional, but 1 were indexed");
  if (x.ndim != 1)
    rt::raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions",
              rt::argument_name(given, "MVarr"), x.ndim);
  if (x.n == 0)
    raise_out_of_bounds(0, 0);
  rt::Array<double> d = rt::new_array<double>(x.n);
  diff_prepend_first(x.span(), d.mut());
  return d;
}

// How the mask reads a run list: each row unpacked into exactly three values, start and end
// kept as the objects given (the slice rules apply to them), run by run.
const wf::RunRead kMaskRuns{
    .from = wf::From::rows, .take = wf::Take::need_more, .bounds = wf::Conv::object};

// The keep-mask of a run list: 1.0 on every run [s1, s2), 0.0 elsewhere.
nb::object run_mask(nb::handle slice_list, std::size_t n) {
  rt::Array<double> mask = rt::zeros<double>(n);
  wf::for_each_run(slice_list, kMaskRuns, [&](wf::RunRow &&r) {
    const rt::SliceIndices s = rt::slice_indices(rt::slice(r.start_obj, r.end_obj), (Py_ssize_t)n);
    for (Py_ssize_t k = s.start; k < s.stop; ++k)
      mask.ptr[k] = 1.0;
  });
  return std::move(mask.obj);
}

// The same mask in what a replaced np.zeros(n) returns, each run set to 1 by slice assignment.
nb::object run_mask_through_library(nb::handle slice_list, std::size_t n) {
  nb::object mask = lib.zeros.call_object(n);
  wf::for_each_run(slice_list, kMaskRuns,
                   [&](wf::RunRow &&r) { mask[rt::slice(r.start_obj, r.end_obj)] = nb::int_(1); });
  return mask;
}

// TI < 0, or else TD < 0, of a fit's param2.
bool negative_time(nb::handle fit) {
  nb::int_ zero(0);
  if (rt::item(fit["param2"], 1) < zero)
    return true;
  return rt::item(fit["param2"], 2) < zero;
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
num::pooled_vector<double> column(const rt::Array<double> &m, npy_intp k) {
  const npy_intp rows = m.shape(0), cols = m.shape(1);
  if (k >= cols)
    rt::raise(PyExc_IndexError, "index %zd is out of bounds for axis 1 with size %zd",
              (Py_ssize_t)k, (Py_ssize_t)cols);
  return column_of(m.ptr, (std::size_t)rows, (std::size_t)cols, (std::size_t)k);
}

// FAI @ theta: one fitted increment per row.
nb::object fitted_increments(nb::handle fai, nb::handle theta) {
  if (rt::is_exact_array<double>(fai, 2) && rt::is_exact_array<double>(theta, 2)) {
    auto f = rt::as_array<double>(fai);
    auto t = rt::as_array<double>(theta);
    const npy_intp rows = f.shape(0), cols = f.shape(1);
    if (t.shape(0) == cols && t.shape(1) == 1) {
      rt::Array<double> out = rt::new_matrix<double>(rows, 1, false);
      mat_vec(f.ptr, (std::size_t)rows, (std::size_t)cols, t.ptr, out.ptr);
      return std::move(out.obj);
    }
  }
  return rt::matmul(fai, theta);
}

// MVarr at the covered samples, NaN elsewhere.
nb::object measured_at_rows(const rt::Array<double> &mv, nb::handle y_index) {
  nb::object flat = y_index.attr("reshape")(-1);
  const std::optional<rt::ArrayInfo> info = rt::array_info(flat);
  if (all_original(lib.full_like) && info && info->integer()) {
    auto idx = rt::as_array<std::int64_t>(flat, rt::Convert::cast);
    const auto n = (std::int64_t)mv.n;
    rt::Array<double> out = rt::full(mv.n, kNaN);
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
  nb::object out = lib.full_like.call_object(mv.obj, late_np.attr("nan"));
  out[flat] = mv.obj[flat];
  return out;
}

// np.var of a joined series: numpy's own, or the module's np.var as replaced.
nb::object variance(nb::handle x) {
  return lib.var.call([&] { return rt::np_float64(num::var(rt::as_array<double>(x).span())); }, x);
}

// var(measured - simulated) / var(measured) * 100 of the joined series.
nb::object fit_error_pct(nb::handle measured, nb::handle sim) {
  if (!all_original(lib.var)) {
    // A replaced np.var: the quotient of its two results, as Python computes it.
    nb::object var_d = variance(measured - sim);
    nb::object var_m = variance(measured);
    return var_d / var_m * nb::int_(100);
  }
  auto m = rt::as_array<double>(measured), s = rt::as_array<double>(sim);
  const double var_d = m.ndim == 1 && s.ndim == 1
                           ? var_of_difference(m.span(), s.span())
                           : num::var(rt::as_array<double>(measured - sim).span());
  return rt::np_float64(var_d / num::var(m.span()) * 100.0);
}

nb::object joined(nb::handle series) {
  nb::str unbias("unbias");
  return late_join_nan_array.call<Joined>([&] { return join_nan_array(series, unbias); }, series)
      .values;
}

nb::object integrate(const rt::Array<double> &mv, nb::handle y_index, nb::handle inc) {
  return late__dMVsim_Integral.call([&] { return _dMVsim_Integral(mv.obj, y_index, inc); }, mv.obj,
                                    y_index, inc);
}

} // namespace

nb::object PID_estimator(nb::handle EVarr, nb::handle MVarr, nb::handle TS, nb::handle slice_list) {
  // New float arrays (np.array(x, dtype=float)), MVarr first.
  rt::Array<double> mv;
  nb::object ev;
  if (all_original(lib.array)) {
    mv = rt::as_array<double>(MVarr, rt::Convert::copy);
    ev = std::move(rt::as_array<double>(EVarr, rt::Convert::copy).obj);
  } else {
    const rt::Reached array = lib.array.reach();
    nb::object mv_obj = array.call_object(MVarr, "dtype"_a = float_type());
    ev = array.call_object(EVarr, "dtype"_a = float_type());
    mv = rt::as_array<double>(mv_obj);
  }
  // The new error series is named as the caller's, for the refusals of the steps that read it.
  const rt::NamedValue ev_named(ev, rt::argument_name(EVarr, "EVarr"));
  // Increments: np.diff(MVarr, prepend=MVarr[0]).
  nb::object dmv = lib.diff.call([&] { return increments(mv, MVarr).obj; }, mv.obj,
                                 rt::keyword("prepend", [&] { return rt::item(mv.obj, 0); }));

  // Keep-mask of the runs, over np.zeros(len(dMVarr)).
  nb::object slice_arr = nb::none();
  if (!slice_list.is_none() && rt::truth(slice_list))
    slice_arr = all_original(lib.zeros) ? run_mask(slice_list, nb::len(dmv))
                                        : run_mask_through_library(slice_list, nb::len(dmv));

  // PID, then PI when a time comes out negative, then P.
  auto fit = [&](const char *type) {
    nb::str pid_type(type);
    return late_estimate_PID_param.call(
        [&] { return estimate_PID_param(dmv, ev, TS, slice_arr, pid_type); }, dmv, ev, TS,
        slice_arr, "pid_type"_a = pid_type);
  };
  nb::object d = fit("PID");
  if (negative_time(d))
    d = fit("PI");
  if (negative_time(d))
    d = fit("P");

  auto gains = rt::unpack(nb::object(d["param1"]), 3, rt::Shortfall::need_more);
  nb::handle KP = gains[0], KI = gains[1], KD = gains[2];
  auto rows = rt::unpack(nb::object(d["estimate_data"]), 3, rt::Shortfall::need_more);
  nb::handle fai = rows[0], y_index = rows[2];

  // Simulated output from the freely fitted coefficients, and its grade.
  nb::object theta = rt::item(d["estimate_res1"], 0);
  nb::object mv_sim = integrate(mv, y_index, fitted_increments(fai, theta));
  nb::object mv_measured = measured_at_rows(mv, y_index);
  nb::object sim_join = joined(mv_sim);
  nb::object measured_join = joined(mv_measured);
  nb::object sim_var = variance(sim_join);
  nb::object err_pct = fit_error_pct(measured_join, sim_join);
  d["MVsim"] = mv_sim;
  d["MVsim_var"] = sim_var;
  d["MV_fit_error_pct"] = err_pct;

  // Proportional, integral and derivative parts, each integrated on its own.
  auto m = matrix_of(fai);
  const num::pooled_vector<double> c0 = column(m, 0), c1 = column(m, 1);
  const std::size_t rows_n = c0.size();
  const double kp = rt::as_double(KP);
  rt::Array<double> inc_p = rt::new_array<double>(rows_n);
  p_increments(kp, c0, c1, inc_p.ptr);
  nb::object part_p = integrate(mv, y_index, inc_p.obj);

  const double ki_ts = rt::as_double(KI * TS);
  rt::Array<double> inc_i = rt::new_array<double>(rows_n);
  i_increments(ki_ts, c0, inc_i.ptr);
  nb::object part_i = integrate(mv, y_index, inc_i.obj);

  nb::object part_d;
  if (text_equals(nb::object(d["pid_type"]), "PID")) {
    const double kd_ts = rt::as_double(KD / TS);
    const num::pooled_vector<double> c2 = column(m, 2);
    rt::Array<double> inc_d = rt::new_array<double>(rows_n);
    d_increments(kd_ts, c0, c1, c2, inc_d.ptr);
    part_d = integrate(mv, y_index, inc_d.obj);
  } else {
    // No derivative part: the increments of np.full_like(MVarr, 0.0).
    nb::object none_added =
        lib.full_like.call([&] { return rt::zeros<double>(mv.n).obj; }, mv.obj, nb::float_(0.0));
    part_d = integrate(mv, y_index, none_added);
  }
  d["MVsim_P"] = part_p;
  d["MVsim_I"] = part_i;
  d["MVsim_D"] = part_d;

  nb::object p_join = joined(part_p), i_join = joined(part_i), d_join = joined(part_d);
  d["MVsim_P_var"] = variance(p_join);
  d["MVsim_I_var"] = variance(i_join);
  d["MVsim_D_var"] = variance(d_join);
  return d;
}

nb::object PID_estimator(FunctionObject &, Args a) { return PID_estimator(a[0], a[1], a[2], a[3]); }

} // namespace lg::ctrl_identify
