// Test-only access to the numeric kernels that the public functions build on, so that each can
// be checked bit for bit against numpy on its own. Not part of the public interface.
#include "numeric/interp.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "runtime/numpy.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace nb = nanobind;
namespace rt = lg::rt;
namespace num = lg::num;
using rt::Args;
using rt::FunctionObject;
using rt::Param;

template <double (*F)(std::span<const double>)> nb::object reduce_f64(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  return rt::py_float(F(x.span()));
}

template <double (*F)(std::span<const double>)>
nb::object reduce_nonempty(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  if (x.n == 0)
    rt::raise(PyExc_ValueError, "empty");
  return rt::py_float(F(x.span()));
}

nb::object pairwise_sum(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  return rt::py_float(num::pairwise_sum(x.ptr, (std::ptrdiff_t)x.n));
}

// Pairwise sum over every stride-th value of x.
nb::object pairwise_sum_strided(FunctionObject &, Args a) {
  rt::Array<double> x = rt::as_array<double>(a[0]);
  const auto stride = (std::ptrdiff_t)rt::as_long_long(a[1]);
  if (stride < 1)
    rt::raise(PyExc_ValueError, "stride must be positive");
  const auto n = ((std::ptrdiff_t)x.n + stride - 1) / stride;
  return rt::py_float(num::pairwise_sum(x.ptr, n, stride));
}

nb::object sum_int64(FunctionObject &, Args a) {
  rt::Array<std::int64_t> x = rt::as_array<std::int64_t>(a[0]);
  return rt::py_float(num::sum_as_double(x.span()));
}

nb::object mean_int64(FunctionObject &, Args a) {
  rt::Array<std::int64_t> x = rt::as_array<std::int64_t>(a[0]);
  return rt::py_float(num::mean_as_double(x.span()));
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

} // namespace

NB_MODULE(_kernels, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.def({.name = "pairwise_sum", .params = {Param("x")}, .body = pairwise_sum});
  mod.def({.name = "pairwise_sum_strided",
           .params = {Param("x"), Param("stride")},
           .body = pairwise_sum_strided});
  mod.def({.name = "sum", .params = {Param("x")}, .body = reduce_f64<num::sum>});
  mod.def({.name = "mean", .params = {Param("x")}, .body = reduce_f64<num::mean>});
  mod.def({.name = "var", .params = {Param("x")}, .body = reduce_f64<num::var>});
  mod.def({.name = "std", .params = {Param("x")}, .body = reduce_f64<num::std_dev>});
  mod.def({.name = "max", .params = {Param("x")}, .body = reduce_nonempty<num::max>});
  mod.def({.name = "min", .params = {Param("x")}, .body = reduce_nonempty<num::min>});
  mod.def({.name = "sum_int64", .params = {Param("x")}, .body = sum_int64});
  mod.def({.name = "mean_int64", .params = {Param("x")}, .body = mean_int64});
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
}
