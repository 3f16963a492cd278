// Simulation of a discrete transfer function run by run from rest, driven by the input's change
// since each run's first sample, and its grade after shifting each run onto the measured level.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <limits>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (y - mean(y)) + mean(m) over the run, in place; then var(y - m) / var(m) * 100.
double align_and_grade(double *y, std::size_t ny, const double *m, std::size_t nm) {
  const double my = num::mean({y, ny});
  const double mm = num::mean({m, nm});
  for (std::size_t i = 0; i < ny; ++i)
    y[i] = (y[i] - my) + mm;
  if (ny != nm && ny != 1 && nm != 1)
    raise_broadcast((npy_intp)ny, (npy_intp)nm);
  const std::size_t n = ny == 1 ? nm : ny;
  num::pooled_vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = y[ny == 1 ? 0 : i] - m[nm == 1 ? 0 : i];
  return num::var(d) / num::var({m, nm}) * 100.0;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// The runs to use: the list itself, or the whole record [[0, len(u)]] for a false list.
nb::object runs_or_whole(nb::handle slice_list, nb::handle u) {
  if (rt::truth(slice_list))
    return nb::borrow(slice_list);
  return rt::list_of({rt::list_of({nb::int_(0), nb::int_(nb::len(u))})});
}

// item[0] and item[1] of every run, in list order, as the objects given.
num::pooled_vector<std::pair<nb::object, nb::object>> run_bounds(nb::handle runs) {
  const wf::RunList list =
      wf::read_run_list(runs, {.from = wf::From::rows, .bounds = wf::Conv::object});
  num::pooled_vector<std::pair<nb::object, nb::object>> out;
  out.reserve(list.rows.size());
  for (const wf::RunRow &r : list.rows)
    out.emplace_back(r.start_obj, r.end_obj);
  return out;
}

// x[s1:s2] of a series of n samples, by the sequence slice rules.
struct Range {
  Py_ssize_t start, stop;
  Py_ssize_t size() const { return stop > start ? stop - start : 0; }
};
Range slice_range(nb::handle s1, nb::handle s2, Py_ssize_t n) {
  const rt::SliceIndices s = rt::slice_indices(rt::slice(s1, s2), n);
  return {s.start, s.stop > s.start ? s.stop : s.start};
}

// A plain integer position (int or numpy integer, not bool) within +-n, made non-negative;
// nullopt for any other index object.
std::optional<Py_ssize_t> plain_position(nb::handle s, Py_ssize_t n) {
  if (nb::isinstance<nb::bool_>(s) || !(nb::isinstance<nb::int_>(s) || rt::is_np_integer(s)))
    return std::nullopt;
  return (Py_ssize_t)element_index(rt::as_index(s).sized(PyExc_IndexError), n);
}

// The simulation of the runs with numpy's and scipy's operations as the module reaches them
// now, for inputs other than a float64 series (another element type keeps its type, as the
// library computes it) or a replaced np.full_like or signal.lfilter.
nb::object simulate_generic(nb::handle num, nb::handle den, nb::handle u, nb::handle runs) {
  nb::object ysim = lib.full_like.call_object(u, late_np.attr("nan"));
  const rt::Reached lfilter = lib.lfilter.reach();
  for (auto &[s1, s2] : run_bounds(runs)) {
    nb::object sl = nb::slice(s1, s2, nb::none());
    nb::object us = nb::object(u[sl]) - nb::object(u[s1]);
    ysim[sl] = lfilter.call_object(num, den, us);
  }
  return ysim;
}

// Filter coefficients as scipy takes them.
struct Filter {
  rt::Array<double> b, a;
};
Filter filter_of(nb::handle num, nb::handle den) {
  Filter f{rt::as_array<double>(num), rt::as_array<double>(den)};
  check_filter(f.b, f.a);
  return f;
}

nb::object simulate(nb::handle num, nb::handle den, nb::handle u_obj, nb::handle runs) {
  if (!rt::is_exact_array<double>(u_obj) || !all_original(lib.full_like, lib.lfilter))
    return simulate_generic(num, den, u_obj, runs);
  auto bounds = run_bounds(runs);
  auto u = rt::as_array<double>(u_obj);
  const auto n = (Py_ssize_t)u.n;
  rt::Array<double> ysim = rt::full(u.n, kNaN);
  std::optional<Filter> f; // converted at the first run, as the filter call would
  num::pooled_vector<double> us;
  for (auto &[s1, s2] : bounds) {
    const Range r = slice_range(s1, s2, n);
    std::optional<Py_ssize_t> first = plain_position(s1, n);
    double u0;
    if (first)
      u0 = u.ptr[*first];
    else
      u0 = rt::as_double(u_obj[s1]); // numpy's own indexing decides
    us.resize((std::size_t)r.size());
    for (Py_ssize_t k = 0; k < r.size(); ++k)
      us[(std::size_t)k] = u.ptr[r.start + k] - u0;
    if (!f)
      f = filter_of(num, den);
    if (f->a.n == 1 && us.empty())
      rt::raise(PyExc_ValueError, "v cannot be empty");
    rt::unlocked_for(us.size(), [&] {
      lg::num::lfilter(f->b.span(), f->a.span(), us, {},
                       std::span<double>(ysim.ptr + r.start, (std::size_t)r.size()), {});
    });
  }
  return std::move(ysim.obj);
}

// The alignment and grading with numpy's own operations, for other kinds of series.
Fit fit_generic(nb::handle ysim, nb::handle yo, nb::handle runs) {
  nb::list errors;
  for (auto &[s1, s2] : run_bounds(runs)) {
    nb::object sl = nb::slice(s1, s2, nb::none());
    nb::object run = ysim[sl];
    nb::object yo_run = yo[sl];
    nb::object centred = run - lib.mean.call_object(run);
    ysim[sl] = centred + lib.mean.call_object(yo_run);
    nb::object diff = nb::object(ysim[sl]) - nb::object(yo[sl]);
    nb::object var_d = lib.var.call_object(diff);
    nb::object var_y = lib.var.call_object(nb::object(yo[sl]));
    errors.append(var_d / var_y * nb::int_(100));
  }
  return {lib.mean.call_object(errors), nb::borrow(ysim)};
}

} // namespace

nb::object _model_sim(nb::handle num, nb::handle den, nb::handle u, nb::handle slice_list) {
  return simulate(num, den, u, runs_or_whole(slice_list, u));
}

nb::object _model_sim(FunctionObject &, Args a) { return _model_sim(a[0], a[1], a[2], a[3]); }

Fit _model_fit(nb::handle num, nb::handle den, nb::handle u, nb::handle yo, nb::handle slice_list) {
  nb::object runs = runs_or_whole(slice_list, u);
  nb::object ysim =
      late__model_sim.call([&] { return _model_sim(num, den, u, runs); }, num, den, u, runs);

  auto yo_arr = rt::as_array<double>(yo);
  // The simulated series is shifted in place: only a view of its own memory serves.
  std::optional<rt::Array<double>> own = rt::exact_array<double>(ysim);
  if (!all_original(lib.mean, lib.var) || !own || yo_arr.ndim != 1)
    return fit_generic(ysim, yo, runs);
  rt::Array<double> &y = *own;
  num::pooled_vector<double> errors;
  for (auto &[s1, s2] : run_bounds(runs)) {
    const Range ry = slice_range(s1, s2, (Py_ssize_t)y.n);
    const Range rm = slice_range(s1, s2, (Py_ssize_t)yo_arr.n);
    errors.push_back(align_and_grade(y.ptr + ry.start, (std::size_t)ry.size(),
                                     yo_arr.ptr + rm.start, (std::size_t)rm.size()));
  }
  return {rt::np_float64(num::mean(errors)), ysim};
}

nb::object _model_fit(FunctionObject &, Args a) {
  Fit f = _model_fit(a[0], a[1], a[2], a[3], a[4]);
  return nb::make_tuple(f.error_pct, f.sim);
}

} // namespace lg::ctrl_identify
