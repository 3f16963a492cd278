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
#include "numeric/pool.hpp"
#include "numeric/pooled_sort.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/strongest.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"

#include <numeric>
#include <optional>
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
  const std::optional<rt::ArrayInfo> info = rt::array_info(a[0]);
  if (info && info->kind == 'i' && info->itemsize == 8)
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
  num::pooled_vector<num::LagRun> runs;
  for (const wf::RunRow &r :
       wf::read_run_list(
           a[2], {.from = wf::From::rows, .bounds = wf::Conv::truncate, .nonnegative = true})
           .rows)
    runs.push_back({r.start, r.end});
  const std::int64_t nb = rt::as_long_long(a[3]);
  const std::string path = nb::isinstance<nb::str>(a[4]) ? nb::str(a[4]).c_str() : "";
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

// lag_products(u, y, m0, length, x, kernels): the normal-equations path's inner loops over rows
// m0 .. m0 + length - 1 with taps x, by the kernels "baseline" or "avx" (None where this
// processor lacks AVX): (r, rss, g, h, hc) as num::lag_products() describes them.
nb::object lag_products_k(FunctionObject &, Args a) {
  rt::Array<double> u = rt::as_array<double>(a[0]), y = rt::as_array<double>(a[1]),
                    x = rt::as_array<double>(a[4]);
  const std::int64_t m0 = rt::as_long_long(a[2]), len = rt::as_long_long(a[3]);
  const std::string which = nb::isinstance<nb::str>(a[5]) ? nb::str(a[5]).c_str() : "";
  if (which != "baseline" && which != "avx")
    rt::raise(PyExc_ValueError, "kernels must be baseline or avx");
  const std::int64_t nb = (std::int64_t)x.n;
  if (len < 0 || m0 < nb - 1 || m0 < 0 || m0 + len > (std::int64_t)std::min(u.n, y.n))
    rt::raise(PyExc_ValueError, "the rows must lie within u and y, after the first nb - 1 samples");
  num::LagProducts p;
  if (!num::lag_products(which, u.span(), y.span(), m0, len, x.span(), p))
    return nb::none();
  return nb::make_tuple(rt::to_array<double>(p.r), nb::float_(p.rss), rt::to_array<double>(p.g),
                        rt::to_array<double>(p.h), rt::to_array<double>(p.hc));
}

// hypot_each(z): the C library's hypot of each complex128 number's parts.
nb::object hypot_each_k(FunctionObject &, Args a) {
  rt::Array<std::complex<double>> z = rt::as_array<std::complex<double>>(a[0]);
  rt::Array<double> out = rt::new_array<double>(z.n);
  {
    nb::gil_scoped_release unlocked;
    num::hypot_each(z.ptr, z.n, out.ptr);
  }
  return std::move(out.obj);
}

template <class Vec> nb::object complex_pairs(const Vec &v) {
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
  num::pooled_vector<double> f;
  num::pooled_vector<std::complex<double>> p;
  num::csd(x.span(), y.span(), rt::as_double(a[2]), (std::size_t)rt::as_long_long(a[3]),
           rt::truth(a[4]) ? num::CsdScaling::density : num::CsdScaling::spectrum, f, p);
  return nb::make_tuple(rt::to_array<double>(f), complex_pairs(p));
}

// rfft(x, kernels): numpy.fft.rfft(x) as interleaved real and imaginary parts, by the kernels
// "active", "baseline" or "avx2" (None where this processor lacks AVX2), with plans made by them.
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
  num::pooled_vector<std::complex<double>> out(x.n / 2 + 1);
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
  num::pooled_vector<std::complex<double>> out(x.n / 2 + 1);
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

// roots_of_unity(n): (re, im), the n-th roots of unity the FFT's twiddles are made from.
nb::object roots_of_unity_k(FunctionObject &, Args a) {
  const long long n = rt::as_long_long(a[0]);
  if (n < 1)
    rt::raise(PyExc_ValueError, "n must be at least 1");
  rt::Array<double> re = rt::new_array<double>((std::size_t)n),
                    im = rt::new_array<double>((std::size_t)n);
  num::fft_engine::roots_of_unity((std::size_t)n, re.mut().data(), im.mut().data());
  return nb::make_tuple(re.obj, im.obj);
}

// memory_held(): what the package keeps between calls: the pool's free blocks ("pool_kept") and
// the blocks it has handed out ("pool_in_use"), the plan cache's bytes and plans, the storage
// this thread keeps for short transforms, and the bounds; also how many times the pool has cut,
// joined and grown its blocks.
nb::object memory_held_k(FunctionObject &, Args) {
  const num::PoolStats pool = num::pool_stats();
  const num::fft_engine::PlansKept plans = num::fft_engine::plans_kept();
  nb::dict d;
  d["pool_kept"] = pool.kept;
  d["pool_in_use"] = pool.in_use;
  d["pool_bound"] = num::pool_bound;
  d["plan_bytes"] = plans.bytes;
  d["plans"] = plans.plans;
  d["thread_storage"] = num::fft_engine::thread_storage_bytes();
  d["plan_bytes_bound"] = num::fft_engine::plan_cache_bytes;
  d["plans_bound"] = num::fft_engine::plan_cache_plans;
  d["pool_cuts"] = pool.cuts;
  d["pool_joins"] = pool.joins;
  d["pool_grows"] = pool.grows;
  return d;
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

// zeros(n): n float64 zeros by numpy's zeroed allocation (np.zeros), made in the call.
nb::object zeros_k(FunctionObject &, Args a) {
  return rt::new_array_object((std::size_t)rt::as_long_long(a[0]), NPY_FLOAT64, true);
}

// The first `count` bins of mag strongest first, with `enough` as the selection's likely stop.
nb::object strongest_first_k(FunctionObject &, Args a) {
  rt::Array<double> mag = rt::as_array<double>(a[0]);
  const double enough = rt::as_double(a[1]);
  const auto count = (std::size_t)rt::as_long_long(a[2]);
  num::StrongestFirst order(mag.span(), enough);
  num::pooled_vector<std::int64_t> idx;
  while (idx.size() < count && !order.empty())
    idx.push_back((std::int64_t)order.next());
  return rt::to_array<std::int64_t>(std::span<const std::int64_t>(idx));
}

// The ascending stable order of the values (compared with <, NaN included), by the pooled
// stable sort, or with `standard` by std::stable_sort.
nb::object stable_order_k(FunctionObject &, Args a) {
  rt::Array<double> v = rt::as_array<double>(a[0]);
  rt::Array<std::int64_t> order = rt::new_array<std::int64_t>(v.n);
  std::iota(order.ptr, order.ptr + order.n, std::int64_t{0});
  auto less = [&](std::int64_t i, std::int64_t j) { return v.ptr[i] < v.ptr[j]; };
  if (rt::truth(a[1]))
    std::stable_sort(order.ptr, order.ptr + order.n, less);
  else
    num::stable_sort_pooled(order.ptr, order.ptr + order.n, less);
  return order.obj;
}

nb::object freqz_k(FunctionObject &, Args a) {
  rt::Array<double> b = rt::as_array<double>(a[0]), den = rt::as_array<double>(a[1]);
  rt::Array<double> w = rt::as_array<double>(a[2]);
  num::pooled_vector<std::complex<double>> h(w.n);
  num::freqz(b.span(), den.span(), w.span(), rt::as_double(a[3]), h);
  return complex_pairs(h);
}

// ---------------------------------------------------------------------------------------------
// The function type and the module setup of the runtime

// The bound arguments, in parameter order.
nb::object bound_args(FunctionObject &, Args a) {
  nb::list items;
  for (std::size_t i = 0; i < a.size; ++i)
    items.append(a[i]);
  return nb::tuple(items);
}

Param kw_required(const char *name) { return Param(name).as(rt::Kind::keyword_only); }

// setup_probe(case, default): the load steps of a module run on a fresh module object named
// loopguard_probe: the table row `probe` (its first parameter defaults to `default`), then two
// late-bound names. "valid" returns the module; every other case is a load that must be
// refused, and raises what the load raises.
nb::object setup_probe(FunctionObject &, Args a) {
  const nb::str case_name(a[0]);
  const std::string_view want = case_name.c_str();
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
    nb::module_ m = nb::borrow<nb::module_>(
        nb::module_::import_("types").attr("ModuleType")("loopguard_probe"));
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
  rt::raise(PyExc_ValueError, "unknown case %s", case_name.c_str());
}

// late_probe(x): calls the module's `late_target` through a late name, with x and two
// arguments made only on the object path, numbered in the order they are made (the second as
// the keyword m); the C++ path returns "native". Returns the result and how many arguments were
// made.
rt::LateName late_target;

nb::object late_target_body(FunctionObject &, Args) { return nb::str("unreachable"); }

nb::object late_probe(FunctionObject &, Args a) {
  int made = 0;
  nb::object r = late_target.call([] { return nb::object(nb::str("native")); }, a[0],
                                  [&] { return nb::int_(++made); },
                                  rt::keyword("m", [&] { return nb::int_(++made); }));
  return nb::make_tuple(r, made);
}

// late_call_object(x): the module's `late_target` called as bound now with (x, 1, 2), its C++
// path never taken.
nb::object late_call_object(FunctionObject &, Args a) {
  return late_target.call_object(a[0], 1, 2);
}

// late_reach(): (whether late_target is the original now, the object reached).
nb::object late_reach(FunctionObject &, Args) {
  const rt::Reached r = late_target.reach();
  // Not a call of the name: the probe reports the flag itself.
  return nb::make_tuple(r.is_original(), r.object());
}

// np.linalg.lstsq reached through the module's `np` at the call.
rt::LateName late_np;
rt::LateAttr late_lstsq;

// late_attr_probe(a, b): "native" while np.linalg.lstsq is numpy's own, else what the object
// reached returns for (a, b); and whether np.linalg.lstsq is the original.
nb::object late_attr_probe(FunctionObject &, Args a) {
  nb::object r = late_lstsq.call([] { return nb::object(nb::str("native")); }, a[0], a[1]);
  // Not a call of the name: the probe reports the flag itself.
  return nb::make_tuple(r, late_lstsq.is_original());
}

// all_original_probe(): whether late_target and np.linalg.lstsq are both original, in this order.
nb::object all_original_probe(FunctionObject &, Args) {
  return nb::bool_(rt::all_original(late_target, late_lstsq));
}

// read_run_list(obj, source, take, bounds, length, nonnegative): the rows the one reader reads,
// as (total, [(start, end, length), ...]), each entry its number, the object kept, or None where
// not read.
template <class E> E enum_of(nb::handle text, std::initializer_list<std::pair<const char *, E>> m) {
  for (const auto &[name, value] : m)
    if (nb::str(name).equal(text))
      return value;
  rt::raise(PyExc_ValueError, "unknown choice %R", text.ptr());
}

nb::object read_run_list_k(FunctionObject &, Args a) {
  using wf::Conv;
  auto conv = [](nb::handle t) {
    return enum_of<Conv>(t, {{"skip", Conv::skip},
                             {"slice", Conv::slice},
                             {"truncate", Conv::truncate},
                             {"exact", Conv::exact},
                             {"object", Conv::object}});
  };
  const wf::RunRead how{.from = enum_of<wf::From>(a[1], {{"runs", wf::From::runs},
                                                         {"gaps", wf::From::gaps},
                                                         {"both", wf::From::both},
                                                         {"rows", wf::From::rows},
                                                         {"windows", wf::From::windows}}),
                        .take = enum_of<wf::Take>(a[2], {{"items", wf::Take::items},
                                                         {"unpack", wf::Take::unpack},
                                                         {"need_more", wf::Take::need_more}}),
                        .bounds = conv(a[3]),
                        .length = conv(a[4]),
                        .nonnegative = rt::truth(a[5])};
  const wf::RunList list = wf::read_run_list(a[0], how);
  auto entry = [](Conv c, std::int64_t v, const nb::object &obj) -> nb::object {
    if (c == Conv::skip)
      return nb::none();
    if (c == Conv::object)
      return obj;
    return nb::int_(v);
  };
  nb::list rows;
  for (const wf::RunRow &r : list.rows)
    rows.append(nb::make_tuple(
        entry(how.bounds, r.start, r.start_obj), entry(how.bounds, r.end, r.end_obj),
        entry(how.from == wf::From::windows ? Conv::skip : how.length, r.length, r.length_obj)));
  return nb::make_tuple(list.total.is_valid() ? list.total : nb::none(), rows);
}

// item(o, i): Python's o[i] as module code reads it.
nb::object item_k(FunctionObject &, Args a) { return rt::item(a[0], rt::as_index(a[1]).exact()); }

// as_index(v, rule): operator.index(v) read by one rule: "exact", "clamped", "sized" (IndexError
// beyond an index) or "slice" (the slice-bound conversion).
nb::object as_index_k(FunctionObject &, Args a) {
  const nb::str rule_text(a[1]);
  const std::string_view rule = rule_text.c_str();
  if (rule == "slice")
    return nb::int_(rt::slice_bound(a[0]));
  const rt::Index i = rt::as_index(a[0]);
  if (rule == "exact")
    return nb::int_(i.exact());
  if (rule == "clamped")
    return nb::int_(i.clamped());
  if (rule == "sized")
    return nb::int_(i.sized(PyExc_IndexError));
  rt::raise(PyExc_ValueError, "unknown rule");
}

// exact_probe(h, dtype, ndim): what the typed probes find for element type dtype ("float64",
// "int64" or "bool"): (is_exact_array, the view of exact_array or None, (n, stride) of
// exact_strided or None).
template <class T> nb::object probe_as(nb::handle h, int ndim) {
  std::optional<rt::Array<T>> view = rt::exact_array<T>(h, ndim);
  std::optional<rt::Strided<T>> strided;
  if (ndim == 1)
    strided = rt::exact_strided<T>(h);
  return nb::make_tuple(rt::is_exact_array<T>(h, ndim), view ? view->obj : nb::none(),
                        strided ? nb::object(nb::make_tuple(strided->n, strided->stride))
                                : nb::object(nb::none()));
}

nb::object exact_probe_k(FunctionObject &, Args a) {
  const nb::str dtype_text(a[1]);
  const std::string_view dtype = dtype_text.c_str();
  const int ndim = (int)rt::as_long_long(a[2]);
  if (dtype == "float64")
    return probe_as<double>(a[0], ndim);
  if (dtype == "int64")
    return probe_as<std::int64_t>(a[0], ndim);
  if (dtype == "bool")
    return probe_as<bool>(a[0], ndim);
  rt::raise(PyExc_ValueError, "unknown dtype");
}

// list_of(a, b, c): a list of the three, made at its size.
nb::object list_of_k(FunctionObject &, Args a) { return rt::list_of({a[0], a[1], a[2]}); }

// as_any_array(x, copy): numpy.asarray(x) or numpy.array(x) through the one converter.
nb::object as_any_array_k(FunctionObject &, Args a) {
  return rt::as_any_array(a[0], rt::truth(a[1]) ? rt::Convert::keep_copy : rt::Convert::keep);
}

// gil_held_during(n): whether work on n elements through unlocked_for runs with the GIL held
// (asked of the interpreter directly: no wrapper answers it).
nb::object gil_held_during(FunctionObject &, Args a) {
  const auto n = (std::size_t)rt::as_long_long(a[0]);
  return nb::bool_(rt::unlocked_for(n, [] { return PyGILState_Check() == 1; }));
}

// scalar_probe(h): what the scalar and array probes read of h: (numpy float64 value or None,
// numpy int64 value or None, numpy integer, array kind or None, array ndim or None).
nb::object scalar_probe(FunctionObject &, Args a) {
  auto opt = [](auto v) -> nb::object { return v ? nb::cast(*v) : nb::object(nb::none()); };
  const std::optional<rt::ArrayInfo> info = rt::array_info(a[0]);
  return nb::make_tuple(opt(rt::np_scalar<double>(a[0])), opt(rt::np_scalar<std::int64_t>(a[0])),
                        rt::is_np_integer(a[0]),
                        info ? nb::object(nb::str(&info->kind, 1)) : nb::object(nb::none()),
                        info ? nb::object(nb::int_(info->ndim)) : nb::object(nb::none()));
}

// complex_abs(parts, scale): parts holds interleaved real and imaginary parts; returns the
// scaled parts and the magnitudes, from the kernel the spectra use.
nb::object complex_abs_k(FunctionObject &, Args a) {
  rt::Array<double> parts = rt::as_array<double>(a[0]);
  if (parts.n % 2 != 0)
    rt::raise(PyExc_ValueError, "parts must hold pairs");
  const std::size_t n = parts.n / 2;
  num::pooled_vector<std::complex<double>> z(n);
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
  mod.def({.name = "late_call_object", .params = {Param("x")}, .body = late_call_object});
  mod.def({.name = "late_reach", .params = {}, .body = late_reach});
  mod.bind_import("np", "numpy", &late_np);
  late_lstsq.init(late_np, "linalg.lstsq");
  mod.def({.name = "late_attr_probe", .params = {Param("a"), Param("b")}, .body = late_attr_probe});
  mod.def({.name = "all_original_probe", .params = {}, .body = all_original_probe});
  mod.def({.name = "read_run_list",
           .params = {Param("obj"), Param("source"), Param("take", nb::str("items")),
                      Param("bounds", nb::str("slice")), Param("length", nb::str("skip")),
                      Param("nonnegative", nb::bool_(false))},
           .body = read_run_list_k});
  mod.def({.name = "item", .params = {Param("o"), Param("i")}, .body = item_k});
  mod.def({.name = "as_index", .params = {Param("v"), Param("rule")}, .body = as_index_k});
  mod.def({.name = "exact_probe",
           .params = {Param("h"), Param("dtype"), Param("ndim", nb::int_(1))},
           .body = exact_probe_k});
  mod.def({.name = "as_any_array",
           .params = {Param("x"), Param("copy", nb::bool_(false))},
           .body = as_any_array_k});
  mod.def({.name = "gil_held_during", .params = {Param("n")}, .body = gil_held_during});
  mod.def({.name = "list_of", .params = {Param("a"), Param("b"), Param("c")}, .body = list_of_k});
  mod.def({.name = "scalar_probe", .params = {Param("h")}, .body = scalar_probe});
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
  mod.def({.name = "lag_products",
           .params = {Param("u"), Param("y"), Param("m0"), Param("length"), Param("x"),
                      Param("kernels")},
           .body = lag_products_k});
  mod.def({.name = "hypot_each", .params = {Param("z")}, .body = hypot_each_k});
  mod.def({.name = "csd",
           .params = {Param("x"), Param("y"), Param("fs"), Param("nperseg"), Param("density")},
           .body = csd_k});
  mod.def({.name = "rfft",
           .params = {Param("x"), Param("kernels", nb::str("active"))},
           .body = rfft_k});
  mod.def({.name = "rfft_repeat", .params = {Param("x"), Param("repeat")}, .body = rfft_repeat_k});
  mod.def({.name = "rfft_plan", .params = {Param("n")}, .body = rfft_plan_k});
  mod.def({.name = "roots_of_unity", .params = {Param("n")}, .body = roots_of_unity_k});
  mod.def({.name = "memory_held", .params = {}, .body = memory_held_k});
  mod.def({.name = "var_of_difference",
           .params = {Param("a"), Param("b")},
           .body = var_of_difference_k});
  mod.def({.name = "hann_periodic", .params = {Param("m")}, .body = hann_periodic_k});
  mod.def({.name = "zeros", .params = {Param("n")}, .body = zeros_k});
  mod.def({.name = "strongest_first",
           .params = {Param("mag"), Param("enough"), Param("count")},
           .body = strongest_first_k});
  mod.def({.name = "stable_order",
           .params = {Param("values"), Param("standard", nb::bool_(false))},
           .body = stable_order_k});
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
