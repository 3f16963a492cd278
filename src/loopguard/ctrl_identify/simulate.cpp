// Simulation of a transfer function per run from the measured history, and its fit error.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <vector>

namespace lg::ident {

namespace {

// Runs of at least this many samples are simulated and graded without the GIL.
constexpr std::size_t kUnlockedFrom = 2048;

// Runs f, without the GIL when `unlocked`.
template <class F> void maybe_unlocked(bool unlocked, F &&f) {
  if (unlocked) {
    nb::gil_scoped_release release;
    f();
  } else {
    f();
  }
}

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
      maybe_unlocked(direct_.n >= kUnlockedFrom,
                     [&] { std::fill(direct_.ptr, direct_.ptr + direct_.n, NAN); });
      obj_ = direct_.obj;
    } else {
      nb::object np = late.np.get();
      obj_ = np.attr("full_like")(u, np.attr("nan"));
    }
  }
  // Whether store() copies straight into the result, touching no Python object.
  bool direct() const { return direct_.ptr != nullptr; }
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

// The library functions a simulated run calls (signal.lfiltic, signal.lfilter, np.var), looked
// up at the first run simulated; each C++ kernel serves while its function is the library's.
struct RunCalls {
  nb::object lfiltic, lfilter, var;
  bool own_lfiltic = true, own_lfilter = true, own_var = true;
  void look_up() {
    if (lfiltic.is_valid())
      return;
    lfiltic = lib.lfiltic.get();
    own_lfiltic = lib.lfiltic.is_original(lfiltic);
    lfilter = lib.lfilter.get();
    own_lfilter = lib.lfilter.is_original(lfilter);
    var = lib.var.get();
    own_var = lib.var.is_original(var);
  }
};

// A filter state handed back by a replaced lfiltic, as scipy's lfilter takes it.
std::vector<double> state_of(nb::handle zi_obj, std::size_t n) {
  rt::Array<double> z = rt::as_array<double>(zi_obj);
  if (z.ndim != 1 || z.n != n) {
    nb::object shape = rt::steal_or_throw(PyObject_GetAttrString(z.obj.ptr(), "shape"));
    rt::raise(PyExc_ValueError, "Unexpected shape for zi: expected (%zu,), found %S.", n,
              shape.ptr());
  }
  return std::vector<double>(z.ptr, z.ptr + z.n);
}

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
  const Py_ssize_t len_num = PyObject_Length(num.ptr()), len_den = PyObject_Length(den.ptr());
  if (len_num < 0 || len_den < 0)
    rt::raise_current();
  const std::int64_t n = std::max(len_num, len_den) - 1;

  // The coefficients as the C++ kernels take them, converted and checked when first needed.
  rt::Array<double> b, den_a;
  bool ic_checked = false, filter_checked = false;
  auto coefficients = [&] {
    if (!b.obj.is_valid()) {
      b = rt::as_array<double>(num);
      den_a = rt::as_array<double>(den);
    }
  };

  RunCalls calls;
  std::vector<double> errors;
  nb::object error_objs; // the run errors when a replaced np.var computes them
  std::vector<double> zi, hist_u, hist_y, sim, diff;
  for (const Run &r : runs) {
    if (!(r.end - r.start > n))
      continue;
    calls.look_up();
    // History: the run's first n samples, newest first.
    const Span hu = clip(r.start, r.start + n, u.n), hy = clip(r.start, r.start + n, yo.n);
    hist_u.assign(std::make_reverse_iterator(u.ptr + hu.e),
                  std::make_reverse_iterator(u.ptr + hu.b));
    hist_y.assign(std::make_reverse_iterator(yo.ptr + hy.e),
                  std::make_reverse_iterator(yo.ptr + hy.b));
    // Initial state: the one that produced the measured history.
    nb::object zi_obj;
    if (calls.own_lfiltic) {
      coefficients();
      if (!ic_checked) {
        check_lfiltic(b, den_a);
        ic_checked = true;
      }
      zi.assign((std::size_t)n, 0.0);
      num::lfiltic(b.span(), den_a.span(), hist_y, hist_u, zi);
    } else {
      zi_obj = call(calls.lfiltic,
                    {num, den, rt::to_array<double>(hist_y), rt::to_array<double>(hist_u)});
    }
    // Simulation over the rest of the run.
    const Span su = clip(r.start + n, r.end, u.n);
    if (calls.own_lfilter) {
      coefficients();
      if (!filter_checked) {
        check_filter(b, den_a);
        filter_checked = true;
      }
      if (zi_obj.is_valid())
        zi = state_of(zi_obj, (std::size_t)n);
      if (den_a.n == 1 && su.size() == 0)
        rt::raise(PyExc_ValueError, "v cannot be empty");
      std::span<const double> x(u.ptr + su.b, su.size());
      maybe_unlocked(su.size() >= kUnlockedFrom, [&] {
        sim.assign(su.size(), 0.0);
        num::lfilter(b.span(), den_a.span(), x, zi, sim, {});
      });
    } else {
      nb::object zi_arg = zi_obj.is_valid() ? zi_obj : rt::to_array<double>(zi);
      nb::object out =
          call(calls.lfilter, {num, den, rt::slice_of(u.obj, (Py_ssize_t)su.b, (Py_ssize_t)su.e)},
               {{"zi", zi_arg}});
      rt::Array<double> y = rt::as_array<double>(rt::get_index(out, 0));
      sim.resize(su.size());
      rt::paste(sim.data(), (Py_ssize_t)su.size(), y.ptr, (Py_ssize_t)y.n);
    }
    // Fit error of this run: var(ysim - yo) / var(yo) * 100 over the simulated stretch.
    const Span sy = clip(r.start + n, r.end, yo.n);
    if (ysim.direct() && calls.own_var && (sim.size() == sy.size() || sy.size() == 1)) {
      // Stored and graded without touching a Python object.
      maybe_unlocked(sim.size() >= kUnlockedFrom, [&] {
        ysim.store(su.b, sim);
        const std::size_t ns = sim.size(), ny = sy.size();
        diff.resize(ns == 0 || ny == 0 ? 0 : std::max(ns, ny));
        for (std::size_t i = 0; i < diff.size(); ++i)
          diff[i] = sim[ns == 1 ? 0 : i] - yo.ptr[sy.b + (ny == 1 ? 0 : i)];
        errors.push_back(num::var(diff) / num::var({yo.ptr + sy.b, ny}) * 100.0);
      });
      continue;
    }
    const std::vector<double> stored = ysim.store(su.b, sim);
    if (!calls.own_var) {
      nb::object ys = rt::slice_of(ysim.result(), (Py_ssize_t)su.b, (Py_ssize_t)su.e);
      nb::object ym = rt::slice_of(yo.obj, (Py_ssize_t)sy.b, (Py_ssize_t)sy.e);
      nb::object e =
          mul(div(call(calls.var, {sub(ys, ym)}), call(calls.var, {ym})), rt::py_int(100));
      if (!error_objs.is_valid())
        error_objs = rt::new_list();
      rt::list_append(error_objs, e);
      continue;
    }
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
  // The mean over the runs.
  nb::object mean = lib.mean.get();
  if (lib.mean.is_original(mean) && !error_objs.is_valid())
    return nb::make_tuple(rt::np_float64(num::mean(errors)), ysim.result());
  if (!error_objs.is_valid()) {
    error_objs = rt::new_list();
    for (double e : errors)
      rt::list_append(error_objs, rt::np_float64(e));
  }
  return nb::make_tuple(call(mean, {error_objs}), ysim.result());
}

} // namespace lg::ident
