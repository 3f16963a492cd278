// Simulation of a transfer function per run from the measured history, and its fit error.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <vector>

namespace lg::ident {

namespace {

// [b, e) cut to a series of n samples.
struct Span {
  std::size_t b, e;
  std::size_t size() const { return e - b; }
};
Span clip(std::int64_t b, std::int64_t e, std::size_t n) {
  const std::size_t bb = std::min<std::size_t>((std::size_t)b, n);
  const std::size_t ee =
      std::max(bb, std::min<std::size_t>((std::size_t)std::max<std::int64_t>(e, 0), n));
  return {bb, ee};
}

void check_lfiltic(const rt::Array<double> &b, const rt::Array<double> &a) {
  if (a.ndim > 1)
    rt::raise(PyExc_ValueError, "Filter coefficients `a` must be 1-D.");
  if (b.ndim > 1)
    rt::raise(PyExc_ValueError, "Filter coefficients `b` must be 1-D.");
  if (a.n == 0)
    rt::raise(PyExc_ValueError, "There must be at least one `a` coefficient.");
  if (a.ptr[0] == 0.0)
    rt::raise(PyExc_ValueError, "First `a` filter coefficient must be non-zero.");
}

// Where the simulated samples go: straight into a float64 result, or through numpy's
// assignment into a result of the input's own type (whose stored values are then graded).
class SimOut {
public:
  explicit SimOut(nb::handle u) {
    if (PyArray_CheckExact(u.ptr()) && PyArray_NDIM((PyArrayObject *)u.ptr()) == 1 &&
        PyArray_TYPE((PyArrayObject *)u.ptr()) == NPY_FLOAT64) {
      direct_ = rt::new_array<double>((std::size_t)PyArray_DIM((PyArrayObject *)u.ptr(), 0));
      std::fill(direct_.ptr, direct_.ptr + direct_.n, NAN);
      obj_ = direct_.obj;
    } else {
      nb::object np = late.np.get();
      obj_ = np.attr("full_like")(u, np.attr("nan"));
    }
  }
  // Stores sim at [b, b + sim.size()) and returns the stored values as float64.
  std::vector<double> store(std::size_t b, const std::vector<double> &sim) {
    if (direct_.ptr) {
      std::copy(sim.begin(), sim.end(), direct_.ptr + b);
      return sim;
    }
    nb::object lo = rt::py_int((long long)b), hi = rt::py_int((long long)(b + sim.size()));
    nb::object sl = rt::steal_or_throw(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    nb::object values = rt::to_array<double>(sim);
    if (PyObject_SetItem(obj_.ptr(), sl.ptr(), values.ptr()) < 0)
      rt::raise_current();
    nb::object back = rt::steal_or_throw(PyObject_GetItem(obj_.ptr(), sl.ptr()));
    rt::Array<double> v = rt::as_array<double>(back);
    return std::vector<double>(v.ptr, v.ptr + v.n);
  }
  nb::object result() const { return obj_; }

private:
  rt::Array<double> direct_;
  nb::object obj_;
};

} // namespace

nb::object body__model_fit2(rt::FunctionObject &, rt::Args a) {
  nb::handle num = a[0], den = a[1], u_obj = a[2], yo_obj = a[3];
  const Py_ssize_t len_u = PyObject_Length(u_obj.ptr());
  if (len_u < 0)
    rt::raise_current();
  const std::vector<Run> runs = read_runs(a[4], len_u);
  SimOut ysim(u_obj);
  rt::Array<double> u = as_series(u_obj, "u");
  rt::Array<double> yo = as_series(yo_obj, "yo");
  rt::Array<double> b = rt::as_array<double>(num);
  rt::Array<double> den_a = rt::as_array<double>(den);
  const Py_ssize_t len_num = PyObject_Length(num.ptr()), len_den = PyObject_Length(den.ptr());
  if (len_num < 0 || len_den < 0)
    rt::raise_current();
  const std::int64_t n = std::max(len_num, len_den) - 1;

  std::vector<double> errors;
  std::vector<double> zi, hist_u, hist_y, sim, diff;
  bool checked = false;
  for (const Run &r : runs) {
    if (!(r.end - r.start > n))
      continue;
    if (!checked) {
      check_lfiltic(b, den_a);
      check_filter(b, den_a);
      checked = true;
    }
    // History: the run's first n samples, newest first.
    const Span hu = clip(r.start, r.start + n, u.n), hy = clip(r.start, r.start + n, yo.n);
    hist_u.assign(std::make_reverse_iterator(u.ptr + hu.e),
                  std::make_reverse_iterator(u.ptr + hu.b));
    hist_y.assign(std::make_reverse_iterator(yo.ptr + hy.e),
                  std::make_reverse_iterator(yo.ptr + hy.b));
    zi.assign((std::size_t)n, 0.0);
    num::lfiltic(b.span(), den_a.span(), hist_y, hist_u, zi);
    // Simulation over the rest of the run.
    const Span su = clip(r.start + n, r.end, u.n);
    if (den_a.n == 1 && su.size() == 0)
      rt::raise(PyExc_ValueError, "v cannot be empty");
    sim.assign(su.size(), 0.0);
    {
      std::span<const double> x(u.ptr + su.b, su.size());
      if (su.size() > 50000) {
        nb::gil_scoped_release unlocked;
        num::lfilter(b.span(), den_a.span(), x, zi, sim, {});
      } else {
        num::lfilter(b.span(), den_a.span(), x, zi, sim, {});
      }
    }
    const std::vector<double> stored = ysim.store(su.b, sim);
    // Fit error of this run: var(ysim - yo) / var(yo) * 100 over the simulated stretch.
    const Span sy = clip(r.start + n, r.end, yo.n);
    const std::size_t ns = stored.size(), ny = sy.size();
    if (ns != ny && ns != 1 && ny != 1)
      rt::raise(PyExc_ValueError,
                "operands could not be broadcast together with shapes (%zu,) (%zu,) ", ns, ny);
    const std::size_t nd = std::max(ns, ny);
    diff.resize(ns == 0 || ny == 0 ? 0 : nd);
    for (std::size_t i = 0; i < diff.size(); ++i)
      diff[i] = stored[ns == 1 ? 0 : i] - yo.ptr[sy.b + (ny == 1 ? 0 : i)];
    const double var_d = num::var(diff);
    const double var_y = num::var({yo.ptr + sy.b, ny});
    errors.push_back(var_d / var_y * 100.0);
  }
  const double fit = num::mean(errors);
  return nb::make_tuple(rt::np_float64(fit), ysim.result());
}

} // namespace lg::ident
