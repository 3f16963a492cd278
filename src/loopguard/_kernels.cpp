// Test-only access to the numeric kernels that the public functions build on, so that each can
// be checked bit for bit against numpy on its own. Not part of the public interface.
#include "numeric/cabs.hpp"
#include "numeric/csd.hpp"
#include "numeric/ddouble.hpp"
#include "numeric/detrend.hpp"
#include "numeric/fft_engine.hpp"
#include "numeric/freqz.hpp"
#include "numeric/interp.hpp"
#include "numeric/lagged_lstsq.hpp"
#include "numeric/lfilter.hpp"
#include "numeric/lstsq.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/strongest.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;

template <double (*F)(std::span<const double>)> nb::object reduce_f64(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  return nb::float_(F(x.span()));
}

template <double (*F)(std::span<const double>)>
nb::object reduce_nonempty(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  if (x.n == 0)
    rt::raise(PyExc_ValueError, "empty");
  return nb::float_(F(x.span()));
}

nb::object pairwise_sum(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  return nb::float_(num::pairwise_sum(x.ptr, (std::ptrdiff_t)x.n));
}

// Pairwise sum over every stride-th value of x.
nb::object pairwise_sum_strided(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  const auto stride = (std::ptrdiff_t)rt::as_long_long(a[1]);
  if (stride < 1)
    rt::raise(PyExc_ValueError, "stride must be positive");
  const auto n = ((std::ptrdiff_t)x.n + stride - 1) / stride;
  return nb::float_(num::pairwise_sum(x.ptr, n, stride));
}

nb::object sum_int64(FunctionObject &, Args a) {
  rt::Array<std::int64_t> x = rt::as_array<std::int64_t>(a[0]);
  return nb::float_(num::sum_as_double(x.span()));
}

nb::object mean_int64(FunctionObject &, Args a) {
  rt::Array<std::int64_t> x = rt::as_array<std::int64_t>(a[0]);
  return nb::float_(num::mean_as_double(x.span()));
}

// mean_of_positive(x): np.mean(x[x > 0]) of an int64 or float64 record.
nb::object mean_of_positive(FunctionObject &, Args a) {
  if (PyArray_Check(a[0].ptr()) && PyArray_TYPE((PyArrayObject *)a[0].ptr()) == NPY_INT64)
    return nb::float_(num::mean_of_positive(rt::as_array<std::int64_t>(a[0]).span()));
  return nb::float_(num::mean_of_positive(rt::as_array<double>(a[0]).span()));
}

nb::object interp(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  rt::Array<double> xp = rt::as_array<double>(a[1]);
  rt::Array<double> fp = rt::as_array<double>(a[2]);
  if (xp.n == 0 || xp.n != fp.n)
    rt::raise(PyExc_ValueError, "bad sample points");
  rt::Array<double> out = rt::new_array<double>(x.n);
  if (a[3].is_none() && a[4].is_none()) {
    num::interp(x.span(), xp.span(), fp.span(), out.mut());
  } else {
    double left = a[3].is_none() ? fp.ptr[0] : rt::as_double(a[3]);
    double right = a[4].is_none() ? fp.ptr[fp.n - 1] : rt::as_double(a[4]);
    num::interp(x.span(), xp.span(), fp.span(), left, right, out.mut());
  }
  return std::move(out.obj);
}

template <class T, T (*F)(double)> nb::object map_f64(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  rt::Array<T> out = rt::new_array<T>(x.n);
  for (std::size_t i = 0; i < x.n; ++i)
    out.ptr[i] = F(x.ptr[i]);
  return std::move(out.obj);
}

nb::object round_decimals(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  int d = (int)rt::as_long_long(a[1]);
  rt::Array<double> out = rt::new_array<double>(x.n);
  for (std::size_t i = 0; i < x.n; ++i)
    out.ptr[i] = num::round_decimals(x.ptr[i], d);
  return std::move(out.obj);
}

// Filters, least squares and spectra: float64 vectors in, numpy-shaped results out; the
// argument checks of the public functions are not repeated here.
nb::object lfilter_k(FunctionObject &, Args a) {
  rt::Array<double> b = rt::as_array<double>(a[0]), den = rt::as_array<double>(a[1]);
  rt::Array<double> x = rt::as_array<double>(a[2]);
  const std::size_t K = num::lfilter_order(b.n, den.n);
  // final_state false: the outputs alone, as the simulations ask for them (zf is None).
  const bool final_state = rt::truth(a[4]);
  rt::Array<double> y = rt::new_array<double>(x.n), zf = rt::new_array<double>(final_state ? K : 0);
  if (a[3].is_none()) {
    num::lfilter(b.span(), den.span(), x.span(), {}, y.mut(), zf.mut());
  } else {
    rt::Array<double> zi = rt::as_array<double>(a[3]);
    if (zi.n != K)
      rt::raise(PyExc_ValueError, "zi must hold %zu values", K);
    num::lfilter(b.span(), den.span(), x.span(), zi.span(), y.mut(), zf.mut());
  }
  return nb::make_tuple(y.obj, final_state ? zf.obj : nb::none());
}

nb::object lfiltic_k(FunctionObject &, Args a) {
  rt::Array<double> b = rt::as_array<double>(a[0]), den = rt::as_array<double>(a[1]);
  rt::Array<double> y = rt::as_array<double>(a[2]), x = rt::as_array<double>(a[3]);
  rt::Array<double> zi = rt::new_array<double>(num::lfilter_order(b.n, den.n));
  num::lfiltic(b.span(), den.span(), y.span(), x.span(), zi.mut());
  return std::move(zi.obj);
}

// lstsq(a, b) of a 2-D a and b with numpy's default cutoff: (x, residuals, rank, s), or None
// where numpy raises LinAlgError.
nb::object lstsq_k(FunctionObject &, Args a) {
  rt::Array<double> A = rt::as_array<double>(a[0]), B = rt::as_array<double>(a[1]);
  const std::int64_t m = A.shape(0), n = A.shape(1), k = B.shape(1);
  num::LstsqResult r;
  if (!num::lstsq(A.ptr, m, n, B.ptr, k, num::lstsq_default_rcond(m, n), r))
    return nb::none();
  return nb::make_tuple(rt::to_array<double>(r.x), rt::to_array<double>(r.residuals),
                        nb::int_(r.rank), rt::to_array<double>(r.s));
}

// lagged_lstsq(u, y, runs, nb, path): runs a list of (start, end) pairs, path "auto", "fast",
// "precise" or "qr". Returns (x, residuals, rank, s, taken, gram_cond, refinements), or None where
// numpy raises LinAlgError.
nb::object lagged_lstsq_k(FunctionObject &, Args a) {
  rt::Array<double> u = rt::as_array<double>(a[0]), y = rt::as_array<double>(a[1]);
  std::vector<num::LagRun> runs;
  for (nb::handle item : a[2]) {
    runs.push_back({rt::as_long_long(item[0]), rt::as_long_long(item[1])});
    if (runs.back().start < 0)
      rt::raise(PyExc_ValueError, "negative run start");
  }
  const std::int64_t nb = rt::as_long_long(a[3]);
  const char *text = PyUnicode_Check(a[4].ptr()) ? PyUnicode_AsUTF8(a[4].ptr()) : nullptr;
  const std::string path = text ? text : "";
  num::LagPath p = num::LagPath::automatic;
  if (path == "fast")
    p = num::LagPath::fast;
  else if (path == "precise")
    p = num::LagPath::precise;
  else if (path == "qr")
    p = num::LagPath::qr;
  else if (path != "auto")
    rt::raise(PyExc_ValueError, "path must be auto, fast, precise or qr");
  num::LstsqResult r;
  num::LagSolveInfo info;
  bool ok;
  {
    nb::gil_scoped_release unlocked;
    ok = num::lagged_lstsq(u.span(), y.span(), runs, nb, p, r, &info);
  }
  if (!ok)
    return nb::none();
  return nb::make_tuple(rt::to_array<double>(r.x), rt::to_array<double>(r.residuals),
                        nb::int_(r.rank), rt::to_array<double>(r.s),
                        nb::str(info.taken == num::LagPath::fast      ? "fast"
                                : info.taken == num::LagPath::precise ? "precise"
                                                                      : "qr"),
                        nb::float_(info.gram_cond), nb::int_(info.refinements));
}

nb::object complex_pairs(const std::vector<std::complex<double>> &v) {
  rt::Array<double> out = rt::new_array<double>(2 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.ptr[2 * i] = v[i].real();
    out.ptr[2 * i + 1] = v[i].imag();
  }
  return std::move(out.obj);
}

// csd(x, y, fs, nperseg, density): (f, pxy as interleaved real and imaginary parts).
nb::object csd_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]), y = rt::as_array<double>(a[1]);
  std::vector<double> f;
  std::vector<std::complex<double>> p;
  num::csd(x.span(), y.span(), rt::as_double(a[2]), (std::size_t)rt::as_long_long(a[3]),
           PyObject_IsTrue(a[4].ptr()) ? num::CsdScaling::density : num::CsdScaling::spectrum, f,
           p);
  return nb::make_tuple(rt::to_array<double>(f), complex_pairs(p));
}

// rfft(x, kernels): numpy.fft.rfft(x) as interleaved real and imaginary parts, by the kernels
// "active", "baseline" or "avx2" (None where this processor lacks AVX2).
nb::object rfft_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  const char *text = PyUnicode_Check(a[1].ptr()) ? PyUnicode_AsUTF8(a[1].ptr()) : nullptr;
  const std::string which = text ? text : "";
  namespace fe = num::fft_engine;
  const fe::Kernels *kn = nullptr;
  if (which == "active")
    kn = &fe::active_kernels();
  else if (which == "baseline")
    kn = &fe::baseline_kernels;
  else if (which == "avx2")
    kn = fe::avx2_kernels();
  else
    rt::raise(PyExc_ValueError, "kernels must be active, baseline or avx2");
  if (!kn)
    return nb::none();
  std::vector<std::complex<double>> out(x.n / 2 + 1);
  {
    nb::gil_scoped_release unlocked;
    fe::rfft_with(*kn, x.ptr, out.data(), x.n);
  }
  return complex_pairs(out);
}

// rfft_repeat(x, repeat): rfft(x) done `repeat` >= 1 times into the same bins, the last returned;
// for benchmarks that time transforms without the allocations of a call around each.
nb::object rfft_repeat_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  const long long repeat = rt::as_long_long(a[1]);
  if (repeat < 1)
    rt::raise(PyExc_ValueError, "repeat must be at least 1");
  std::vector<std::complex<double>> out(x.n / 2 + 1);
  {
    nb::gil_scoped_release unlocked;
    for (long long r = 0; r < repeat; ++r)
      num::fft_engine::rfft_with(num::fft_engine::active_kernels(), x.ptr, out.data(), x.n);
  }
  return complex_pairs(out);
}

// rfft_plan(n): how the real transform of n samples is done.
nb::object rfft_plan_k(FunctionObject &, Args a) {
  return nb::str(
      num::fft_engine::real_plan_description((std::size_t)rt::as_long_long(a[0])).c_str());
}

nb::object var_of_difference_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]), y = rt::as_array<double>(a[1]);
  if (x.n != y.n || x.n == 0)
    rt::raise(PyExc_ValueError, "two records of one length, not empty");
  return nb::float_(num::var_of_difference(x.span(), y.span()));
}

nb::object hann_periodic_k(FunctionObject &, Args a) {
  rt::Array<double> w = rt::new_array<double>((std::size_t)rt::as_long_long(a[0]));
  num::hann_periodic(w.n, w.mut());
  return std::move(w.obj);
}

// The first `count` bins of mag strongest first, with `enough` as the selection's likely stop.
nb::object strongest_first_k(FunctionObject &, Args a) {
  rt::Array<double> mag = rt::as_array<double>(a[0]);
  const double enough = rt::as_double(a[1]);
  const auto count = (std::size_t)rt::as_long_long(a[2]);
  num::StrongestFirst order(mag.span(), enough);
  std::vector<std::int64_t> idx;
  while (idx.size() < count && !order.empty())
    idx.push_back((std::int64_t)order.next());
  return rt::to_array<std::int64_t>(std::span<const std::int64_t>(idx));
}

nb::object freqz_k(FunctionObject &, Args a) {
  rt::Array<double> b = rt::as_array<double>(a[0]), den = rt::as_array<double>(a[1]);
  rt::Array<double> w = rt::as_array<double>(a[2]);
  std::vector<std::complex<double>> h(w.n);
  num::freqz(b.span(), den.span(), w.span(), rt::as_double(a[3]), h);
  return complex_pairs(h);
}

// ---------------------------------------------------------------------------------------------
// The function type and the module setup of the runtime

// The bound arguments, in parameter order.
nb::object bound_args(FunctionObject &, Args a) {
  nb::object t = steal_or_throw(PyTuple_New((Py_ssize_t)a.size));
  for (std::size_t i = 0; i < a.size; ++i)
    PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, Py_NewRef(a.items[i]));
  return t;
}

Param kw_required(const char *name) { return Param(name).as(rt::Kind::keyword_only); }

// setup_probe(case, default): the load steps of a module run on a fresh module object named
// loopguard_probe: the table row `probe` (its first parameter defaults to `default`), then two
// late-bound names. "valid" returns the module; every other case is a load that must be
// refused, and raises what the load raises.
nb::object setup_probe(FunctionObject &, Args a) {
  const char *c = PyUnicode_AsUTF8(a[0].ptr());
  if (!c)
    rt::raise_current();
  const std::string_view want = c;
  const nb::object d = nb::borrow(a[1]);
  const std::pair<const char *, std::vector<Param>> rows[] = {
      {"valid",
       {Param("x", d), Param("y", d), rt::var_args("args"), kw_required("key"),
        rt::kw_only("opt", d), rt::var_kwargs("kw")}},
      {"unset late name", {Param("x", d)}},
      {"misspelt late name", {Param("x", d)}},
      {"late name named twice", {Param("x", d)}},
      {"no body", {Param("x", d)}},
      {"unnamed parameter", {Param("x", d), Param("")}},
      {"parameter named twice", {Param("x", d), kw_required("x")}},
      {"positional after *args", {Param("x", d), rt::var_args("args"), Param("y", d)}},
      {"positional after keyword-only", {Param("x", d), kw_required("key"), Param("y", d)}},
      {"keyword-only after **kwargs", {Param("x", d), rt::var_kwargs("kw"), kw_required("key")}},
      {"two *args", {Param("x", d), rt::var_args("a"), rt::var_args("b")}},
      {"two **kwargs", {Param("x", d), rt::var_kwargs("a"), rt::var_kwargs("b")}},
      {"required after default", {Param("x", d), Param("y")}},
      {"default on *args", {Param("x", d), Param("args", nb::none()).as(rt::Kind::var_positional)}},
      {"check on **kwargs", {Param("x", d), rt::var_kwargs("kw").ann("dict", Check::exact_dict)}},
      // Well-formed rows whose texts cannot be made: the load fails halfway.
      {"undecodable annotation", {Param("x", d), Param("y", d).ann("\xff")}},
      {"undecodable parameter name", {Param("x", d), Param("\xff", d)}},
  };
  for (const auto &[name, params] : rows) {
    if (want != name)
      continue;
    nb::module_ m = nb::borrow<nb::module_>(steal_or_throw(PyModule_New("loopguard_probe")));
    rt::LateName late_probe, late_key;
    {
      rt::ModuleSetup mod(m);
      mod.def({.name = "probe",
               .params = params,
               .body = want == "no body" ? nullptr : bound_args,
               .late = &late_probe});
      if (want == "misspelt late name")
        mod.late(late_key, "prbe");
      else if (want == "late name named twice")
        mod.late(late_probe, "probe");
      else if (want != "unset late name")
        mod.late(late_key, "probe");
    }
    return m;
  }
  rt::raise(PyExc_ValueError, "unknown case %s", c);
}

// complex_abs(parts, scale): parts holds interleaved real and imaginary parts; returns the
// scaled parts and the magnitudes, from the kernel the spectra use.
// late_probe(x): calls the module's `late_target` through a late name, with x and two
// arguments made only on the object path, numbered in the order they are made; the C++ path
// returns "native". Returns the result and how many arguments were made.
rt::LateName late_target;

nb::object late_target_body(FunctionObject &, Args) { return nb::str("unreachable"); }

nb::object late_probe(FunctionObject &, Args a) {
  int made = 0;
  nb::object r =
      late_target.call([] { return nb::object(nb::str("native")); }, a[0],
                       [&] { return nb::int_(++made); }, [&] { return nb::int_(++made); });
  return nb::make_tuple(r, made);
}

nb::object complex_abs_k(FunctionObject &, Args a) {
  rt::Array<double> parts = rt::as_array<double>(a[0]);
  if (parts.n % 2 != 0)
    rt::raise(PyExc_ValueError, "parts must hold pairs");
  const std::size_t n = parts.n / 2;
  std::vector<std::complex<double>> z(n);
  for (std::size_t i = 0; i < n; ++i)
    z[i] = {parts.ptr[2 * i], parts.ptr[2 * i + 1]};
  rt::Array<double> mag = rt::new_array<double>(n);
  num::scale_and_abs(z.data(), rt::as_double(a[1]), mag.ptr, n);
  return nb::make_tuple(complex_pairs(z), mag.obj);
}

// detrend_linear(x): (the detrended series, np.max - np.min of it), or None where scipy refuses
// the series.
nb::object detrend_linear_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  rt::Array<double> out = rt::new_array<double>(x.n);
  num::Extent e;
  if (!num::detrend_linear(x.span(), out.mut(), &e))
    return nb::none();
  return nb::make_tuple(out.obj, nb::float_(e.span()));
}

// extent_span(x, start, end): np.max - np.min of x[start:end] through the extents of blocks.
nb::object extent_span_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  const std::int64_t s = rt::as_long_long(a[1]), e = rt::as_long_long(a[2]);
  if (!(0 <= s && s < e && e <= (std::int64_t)x.n))
    rt::raise(PyExc_ValueError, "need 0 <= start < end <= len(x)");
  const num::BlockExtents blocks(x.span());
  return nb::make_tuple(nb::float_(blocks.of(s, e).span()),
                        nb::float_(num::extent(x.ptr + s, e - s).span()));
}

// product_sum(a, b): sum(a * b) in double-double as (hi, lo), with the bound max|a| * max|b|.
nb::object product_sum_k(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]), y = rt::as_array<double>(a[1]);
  if (x.n != y.n)
    rt::raise(PyExc_ValueError, "a and b must have the same length");
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.n; ++i) {
    mx = std::max(mx, std::fabs(x.ptr[i]));
    my = std::max(my, std::fabs(y.ptr[i]));
  }
  const num::DD s = num::product_sum(x.ptr, y.ptr, (std::int64_t)x.n, mx * my);
  return nb::make_tuple(nb::float_(s.hi), nb::float_(s.lo));
}

} // namespace

NB_MODULE(_kernels, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.def({.name = "late_target",
           .params = {Param("x"), Param("n"), Param("m")},
           .body = late_target_body,
           .late = &late_target});
  mod.def({.name = "late_probe", .params = {Param("x")}, .body = late_probe});
  mod.def({.name = "pairwise_sum", .params = {Param("x")}, .body = pairwise_sum});
  mod.def({.name = "pairwise_sum_strided",
           .params = {Param("x"), Param("stride")},
           .body = pairwise_sum_strided});
  mod.def({.name = "sum", .params = {Param("x")}, .body = reduce_f64<num::sum>});
  mod.def({.name = "mean", .params = {Param("x")}, .body = reduce_f64<num::mean>});
  mod.def({.name = "var", .params = {Param("x")}, .body = reduce_f64<num::var>});
  mod.def({.name = "std", .params = {Param("x")}, .body = reduce_f64<num::std_dev>});
  mod.def({.name = "max", .params = {Param("x")}, .body = reduce_nonempty<num::max>});
  mod.def({.name = "extent_span",
           .params = {Param("x"), Param("start"), Param("end")},
           .body = extent_span_k});
  mod.def(
      {.name = "complex_abs", .params = {Param("parts"), Param("scale")}, .body = complex_abs_k});
  mod.def({.name = "detrend_linear", .params = {Param("x")}, .body = detrend_linear_k});
  mod.def({.name = "product_sum", .params = {Param("a"), Param("b")}, .body = product_sum_k});
  mod.def({.name = "min", .params = {Param("x")}, .body = reduce_nonempty<num::min>});
  mod.def({.name = "sum_int64", .params = {Param("x")}, .body = sum_int64});
  mod.def({.name = "mean_int64", .params = {Param("x")}, .body = mean_int64});
  mod.def({.name = "mean_of_positive", .params = {Param("x")}, .body = mean_of_positive});
  mod.def({.name = "interp",
           .params = {Param("x"), Param("xp"), Param("fp"), Param("left", nb::none()),
                      Param("right", nb::none())},
           .body = interp});
  mod.def({.name = "round_half_even",
           .params = {Param("x")},
           .body = map_f64<double, num::round_half_even>});
  mod.def({.name = "round_decimals",
           .params = {Param("x"), Param("decimals")},
           .body = round_decimals});
  mod.def({.name = "trunc_int32",
           .params = {Param("x")},
           .body = map_f64<std::int32_t, num::trunc_to_int32>});
  mod.def({.name = "trunc_int64",
           .params = {Param("x")},
           .body = map_f64<std::int64_t, num::trunc_to_int64>});
  mod.def({.name = "lfilter",
           .params = {Param("b"), Param("a"), Param("x"), Param("zi", nb::none()),
                      Param("final_state", nb::bool_(true))},
           .body = lfilter_k});
  mod.def({.name = "lfiltic",
           .params = {Param("b"), Param("a"), Param("y"), Param("x")},
           .body = lfiltic_k});
  mod.def({.name = "lstsq", .params = {Param("a"), Param("b")}, .body = lstsq_k});
  mod.def({.name = "lagged_lstsq",
           .params = {Param("u"), Param("y"), Param("runs"), Param("nb"), Param("path")},
           .body = lagged_lstsq_k});
  mod.def({.name = "csd",
           .params = {Param("x"), Param("y"), Param("fs"), Param("nperseg"), Param("density")},
           .body = csd_k});
  mod.def({.name = "rfft",
           .params = {Param("x"), Param("kernels", nb::str("active"))},
           .body = rfft_k});
  mod.def({.name = "rfft_repeat", .params = {Param("x"), Param("repeat")}, .body = rfft_repeat_k});
  mod.def({.name = "rfft_plan", .params = {Param("n")}, .body = rfft_plan_k});
  mod.def({.name = "var_of_difference",
           .params = {Param("a"), Param("b")},
           .body = var_of_difference_k});
  mod.def({.name = "hann_periodic", .params = {Param("m")}, .body = hann_periodic_k});
  mod.def({.name = "strongest_first",
           .params = {Param("mag"), Param("enough"), Param("count")},
           .body = strongest_first_k});
  mod.def({.name = "freqz",
           .params = {Param("b"), Param("a"), Param("w"), Param("fs")},
           .body = freqz_k});

  // Rows with required keyword-only parameters; each returns its bound arguments.
  mod.def({.name = "kw_required",
           .params = {Param("a"), kw_required("x"), kw_required("y"), kw_required("z"),
                      rt::kw_only("w", nb::int_(0))},
           .body = bound_args});
  mod.def({.name = "kw_required_varargs",
           .params = {rt::var_args("args"), kw_required("key")},
           .body = bound_args});
  mod.def({.name = "kw_required_varkw",
           .params = {Param("a"), kw_required("key"), rt::var_kwargs("rest")},
           .body = bound_args});
  mod.def({.name = "setup_probe",
           .params = {Param("case"), Param("default", nb::none())},
           .body = setup_probe});
}
