// Simulation of a transfer function per run from the measured history, and its fit error.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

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

// var(sim - yo) / var(yo) * 100 over a run, with numpy's broadcasting of the two stretches
// (diff: room for the difference).
double run_error(std::span<const double> sim, std::span<const double> yo,
                 num::pooled_vector<double> &diff) {
  const std::size_t ns = sim.size(), ny = yo.size();
  if (ns != ny && ns != 1 && ny != 1)
    raise_broadcast((Py_ssize_t)ns, (Py_ssize_t)ny);
  if (ns == ny && ns > 0)
    return num::var_of_difference(sim, yo) / num::var(yo) * 100.0;
  diff.resize(ns == 0 || ny == 0 ? 0 : std::max(ns, ny));
  for (std::size_t i = 0; i < diff.size(); ++i)
    diff[i] = sim[ns == 1 ? 0 : i] - yo[ny == 1 ? 0 : i];
  return num::var(diff) / num::var(yo) * 100.0;
}

// ---------------------------------------------------------------------------------------------
// Python surface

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
// assignment into what np.full_like(u, np.nan) returns (a result of the input's own type, or
// of a replaced np.full_like), whose stored values are then graded.
class SimOut {
public:
  explicit SimOut(nb::handle u) {
    if (rt::is_exact_array<double>(u) && all_original(lib.full_like)) {
      direct_ = rt::full<double>(nb::len(u), NAN);
      obj_ = direct_.obj;
    } else {
      obj_ = lib.full_like.call_object(u, [] { return late_np.attr("nan").object(); });
    }
  }
  // Whether store() copies straight into the result, touching no Python object.
  bool direct() const { return direct_.ptr != nullptr; }
  // Stores sim at [b, b + sim.size()) and returns the stored values as float64: a view into
  // the result, or into what numpy's assignment stored, valid until the next store.
  std::span<const double> store(std::size_t b, std::span<const double> sim) {
    if (direct_.ptr) {
      std::copy(sim.begin(), sim.end(), direct_.ptr + b);
      return {direct_.ptr + b, sim.size()};
    }
    nb::object sl = rt::slice((Py_ssize_t)b, (Py_ssize_t)(b + sim.size()));
    obj_[sl] = rt::to_array<double>(sim);
    stored_ = rt::as_array<double>(nb::object(obj_[sl]));
    return {stored_.ptr, (std::size_t)stored_.n};
  }
  nb::object result() const { return obj_; }

private:
  rt::Array<double> direct_;
  nb::object obj_;
  rt::Array<double> stored_; // the values of the last store through numpy
};

// The initial filter state of a run: scipy's lfiltic computed here, or what a replaced
// signal.lfiltic returned, handed to signal.lfilter as it is.
struct FilterState {
  num::pooled_vector<double> zi;
  nb::object returned;
};

// Item 0 (the output) of what signal.lfilter returns for a run.
struct Filtered {
  num::pooled_vector<double> y;
};

// A filter state handed back by a replaced lfiltic, as scipy's lfilter takes it.
num::pooled_vector<double> state_of(nb::handle zi_obj, std::size_t n) {
  rt::Array<double> z = rt::as_array<double>(zi_obj);
  if (z.ndim != 1 || z.n != n)
    rt::raise(PyExc_ValueError, "Unexpected shape for zi: expected (%zu,), found %S.", n,
              z.obj.attr("shape").ptr());
  return num::pooled_vector<double>(z.ptr, z.ptr + z.n);
}

} // namespace

} // namespace lg::ctrl_identify

template <> struct lg::rt::FromPy<lg::ctrl_identify::FilterState> {
  static lg::ctrl_identify::FilterState convert(nb::object o) { return {{}, std::move(o)}; }
};
template <> struct lg::rt::FromPy<lg::ctrl_identify::Filtered> {
  static lg::ctrl_identify::Filtered convert(nb::object o) {
    rt::Array<double> y = rt::as_array<double>(rt::item(o, 0));
    return {num::pooled_vector<double>(y.ptr, y.ptr + y.n)};
  }
};

namespace lg::ctrl_identify {

Fit _model_fit2(nb::handle num, nb::handle den, nb::handle u_obj, nb::handle yo_obj,
                nb::handle slice_list) {
  const num::pooled_vector<Run> runs = read_runs(slice_list, (std::int64_t)nb::len(u_obj));
  SimOut ysim(u_obj);
  rt::Array<double> u = rt::as_1d(u_obj, "u", LenOf::array);
  rt::Array<double> yo = rt::as_1d(yo_obj, "yo", LenOf::array);
  const std::size_t len_num = nb::len(num);
  const std::size_t len_den = nb::len(den);
  const std::int64_t n = (std::int64_t)std::max(len_num, len_den) - 1;

  // The coefficients as the C++ kernels take them, converted and checked when first needed.
  rt::Array<double> b, den_a;
  bool ic_checked = false, filter_checked = false;
  auto coefficients = [&] {
    if (!b.obj.is_valid()) {
      b = rt::as_array<double>(num);
      den_a = rt::as_array<double>(den);
    }
  };

  // signal.lfiltic, signal.lfilter and np.var as reached at the first run simulated.
  std::optional<LibFunction::Reached> lfiltic, lfilter, var;
  num::pooled_vector<double> errors;
  nb::list error_objs; // the run errors when a replaced np.var computes them
  bool var_replaced = false;
  num::pooled_vector<double> hist_u, hist_y, sim, diff;
  for (const Run &r : runs) {
    if (!(r.end - r.start > n))
      continue;
    if (!lfiltic) {
      lfiltic = lib.lfiltic.reach();
      lfilter = lib.lfilter.reach();
      var = lib.var.reach();
      var_replaced = !all_original(*var);
    }
    // History: the run's first n samples, newest first.
    const Span hu = clip(r.start, r.start + n, u.n), hy = clip(r.start, r.start + n, yo.n);
    hist_u.assign(std::make_reverse_iterator(u.ptr + hu.e),
                  std::make_reverse_iterator(u.ptr + hu.b));
    hist_y.assign(std::make_reverse_iterator(yo.ptr + hy.e),
                  std::make_reverse_iterator(yo.ptr + hy.b));
    // Initial state: the one that produced the measured history
    // (signal.lfiltic(num, den, hist_y, hist_u)).
    const FilterState state = lfiltic->call<FilterState>(
        [&] {
          coefficients();
          if (!ic_checked) {
            check_lfiltic(b, den_a);
            ic_checked = true;
          }
          FilterState s{num::pooled_vector<double>((std::size_t)n, 0.0), {}};
          num::lfiltic(b.span(), den_a.span(), hist_y, hist_u, s.zi);
          return s;
        },
        num, den, [&] { return rt::to_array<double>(hist_y); },
        [&] { return rt::to_array<double>(hist_u); });
    // Simulation over the rest of the run (signal.lfilter(num, den, u[run], zi=state)[0]).
    const Span su = clip(r.start + n, r.end, u.n);
    Filtered out = lfilter->call<Filtered>(
        [&] {
          coefficients();
          if (!filter_checked) {
            check_filter(b, den_a);
            filter_checked = true;
          }
          const num::pooled_vector<double> zi =
              state.returned.is_valid() ? state_of(state.returned, (std::size_t)n) : state.zi;
          if (den_a.n == 1 && su.size() == 0)
            rt::raise(PyExc_ValueError, "v cannot be empty");
          Filtered f;
          std::span<const double> x(u.ptr + su.b, su.size());
          // Each sample costs a multiply-add per coefficient.
          rt::unlocked_for(su.size() * std::max(b.n, den_a.n), [&] {
            f.y.assign(su.size(), 0.0);
            num::lfilter(b.span(), den_a.span(), x, zi, f.y, {});
          });
          return f;
        },
        num, den, [&] { return rt::slice_of(u.obj, (Py_ssize_t)su.b, (Py_ssize_t)su.e); },
        [&] {
          return "zi"_a =
                     state.returned.is_valid() ? state.returned : rt::to_array<double>(state.zi);
        });
    if (out.y.size() == su.size()) {
      sim = std::move(out.y);
    } else {
      sim.resize(su.size());
      rt::paste(sim.data(), (Py_ssize_t)su.size(), out.y.data(), (Py_ssize_t)out.y.size());
    }
    // Fit error of this run: var(ysim - yo) / var(yo) * 100 over the simulated stretch.
    const Span sy = clip(r.start + n, r.end, yo.n);
    const std::span<const double> yo_run(yo.ptr + sy.b, sy.size());
    if (ysim.direct() && !var_replaced && (sim.size() == sy.size() || sy.size() == 1)) {
      // Stored and graded without touching a Python object.
      rt::unlocked_for(sim.size(), [&] {
        ysim.store(su.b, sim);
        errors.push_back(run_error(sim, yo_run, diff));
      });
      continue;
    }
    const std::span<const double> stored = ysim.store(su.b, sim);
    if (var_replaced) {
      nb::object ys = rt::slice_of(ysim.result(), (Py_ssize_t)su.b, (Py_ssize_t)su.e);
      nb::object ym = rt::slice_of(yo.obj, (Py_ssize_t)sy.b, (Py_ssize_t)sy.e);
      nb::object var_d = var->call_object(ys - ym);
      nb::object var_y = var->call_object(ym);
      error_objs.append(var_d / var_y * nb::int_(100));
      continue;
    }
    errors.push_back(run_error(stored, yo_run, diff));
  }
  // The mean over the runs (np.mean of the run errors).
  if (var_replaced)
    return {lib.mean.call_object(error_objs), ysim.result()};
  return {lib.mean.call([&] { return rt::np_float64(num::mean(errors)); },
                        [&] {
                          nb::list l;
                          for (double e : errors)
                            l.append(rt::np_float64(e));
                          return l;
                        }),
          ysim.result()};
}

nb::object _model_fit2(FunctionObject &, Args a) {
  Fit f = _model_fit2(a[0], a[1], a[2], a[3], a[4]);
  return nb::make_tuple(f.error_pct, f.sim);
}

} // namespace lg::ctrl_identify
