#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/lstsq.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace lg::ident {

rt::Array<double> as_series(nb::handle x, const char *what) {
  rt::Array<double> a = rt::as_array<double>(x);
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", what, a.ndim);
  return a;
}

template <class T> rt::Array<T> zeros_2d(std::int64_t rows, std::int64_t cols) {
  npy_intp dims[2] = {(npy_intp)rows, (npy_intp)cols};
  return rt::wrap_array<T>(rt::steal_or_throw(PyArray_ZEROS(2, dims, rt::npy_type_of<T>(), 0)));
}
template rt::Array<double> zeros_2d<double>(std::int64_t, std::int64_t);
template rt::Array<std::int64_t> zeros_2d<std::int64_t>(std::int64_t, std::int64_t);

namespace {

std::int64_t run_bound(nb::handle item, Py_ssize_t i) {
  nb::object v = rt::steal_or_throw(PySequence_GetItem(item.ptr(), i));
  if (!PyIndex_Check(v.ptr()))
    rt::raise(PyExc_TypeError,
              "slice indices must be integers or None or have an __index__ method");
  nb::object idx = rt::steal_or_throw(PyNumber_Index(v.ptr()));
  const Py_ssize_t s = PyNumber_AsSsize_t(idx.ptr(), nullptr); // clips huge values
  if (s == -1 && PyErr_Occurred())
    rt::raise_current();
  if (s < 0)
    rt::raise(PyExc_ValueError, "run bounds must not be negative, got %zd", s);
  return s;
}

} // namespace

Run read_run(nb::handle item) { return {run_bound(item, 0), run_bound(item, 1)}; }

std::vector<Run> read_runs(nb::handle slice_list, std::int64_t whole_length) {
  std::vector<Run> runs;
  if (!rt::truth(slice_list)) {
    runs.push_back({0, whole_length});
    return runs;
  }
  rt::for_each_item(slice_list, [&](nb::object item) { runs.push_back(read_run(item)); });
  return runs;
}

// ---------------------------------------------------------------------------------------------
// Library functions reached through np and signal

LibFunctions lib;

void LibFunction::init(const rt::LateName &base, const char *path) {
  base_ = &base;
  for (const char *p = path; *p;) {
    const char *dot = std::strchr(p, '.');
    const std::size_t len = dot ? std::size_t(dot - p) : std::strlen(p);
    PyObject *name = PyUnicode_FromStringAndSize(p, (Py_ssize_t)len);
    if (!name)
      rt::raise_current();
    PyUnicode_InternInPlace(&name);
    path_.push_back(name);
    p += len + (dot ? 1 : 0);
  }
  original_ = get().release().ptr();
}

nb::object LibFunction::get() const {
  nb::object v = base_->get();
  for (PyObject *name : path_)
    v = rt::steal_or_throw(PyObject_GetAttr(v.ptr(), name));
  return v;
}

void init_lib_functions() {
  lib.lstsq.init(late.np, "linalg.lstsq");
  lib.rfft.init(late.np, "fft.rfft");
  lib.rfftfreq.init(late.np, "fft.rfftfreq");
  lib.var.init(late.np, "var");
  lib.mean.init(late.np, "mean");
  lib.lfilter.init(late.signal, "lfilter");
  lib.lfiltic.init(late.signal, "lfiltic");
  lib.csd.init(late.signal, "csd");
  lib.freqz.init(late.signal, "freqz");
  lib.detrend.init(late.signal, "detrend");
}

// ---------------------------------------------------------------------------------------------
// Least squares

namespace {

[[noreturn]] void raise_linalg(const char *fmt, ...) {
  nb::object linalg = rt::ModuleSetup::import("numpy.linalg");
  nb::object err = linalg.attr("LinAlgError");
  va_list ap;
  va_start(ap, fmt);
  PyErr_FormatV(err.ptr(), fmt, ap);
  va_end(ap);
  rt::raise_current();
}

} // namespace

nb::object lstsq_rcond_none(nb::handle a_obj, nb::handle b_obj) {
  nb::object f = lib.lstsq.get();
  if (!lib.lstsq.is_original(f))
    return call(f, {}, {{"a", a_obj}, {"b", b_obj}, {"rcond", nb::none()}});
  rt::Array<double> a = rt::as_array<double>(a_obj);
  rt::Array<double> b = rt::as_array<double>(b_obj);
  const bool is_1d = b.ndim == 1;
  if (a.ndim != 2)
    raise_linalg("%d-dimensional array given. Array must be two-dimensional", a.ndim);
  if (!is_1d && b.ndim != 2)
    raise_linalg("%d-dimensional array given. Array must be two-dimensional", b.ndim);
  const std::int64_t m = a.shape(0), n = a.shape(1);
  const std::int64_t m2 = b.shape(0), k = is_1d ? 1 : b.shape(1);
  if (m != m2)
    raise_linalg("Incompatible dimensions");
  if (m == 0) {
    // No equation: the minimum-norm solution is zero, rank 0, no singular value. The zeros
    // come straight from the allocator, so even a model of very many parameters (an order far
    // beyond the record) costs nothing here.
    nb::object x = is_1d ? std::move(rt::zeros<double>((std::size_t)n).obj)
                         : std::move(zeros_2d<double>(n, k).obj);
    return nb::make_tuple(x, rt::zeros<double>(0).obj, rt::np_int32(0), rt::zeros<double>(0).obj);
  }
  num::LstsqResult r;
  bool ok;
  {
    nb::gil_scoped_release unlocked;
    ok = num::lstsq(a.ptr, m, n, b.ptr, k, num::lstsq_default_rcond(m, n), r);
  }
  if (!ok)
    raise_linalg("SVD did not converge in Linear Least Squares");
  nb::object x;
  if (is_1d) {
    x = rt::to_array<double>(r.x);
  } else {
    rt::Array<double> x2 = zeros_2d<double>(n, k);
    std::copy(r.x.begin(), r.x.end(), x2.ptr);
    x = std::move(x2.obj);
  }
  nb::object res = rt::to_array<double>(r.residuals);
  nb::object s = rt::to_array<double>(r.s);
  return nb::make_tuple(x, res, rt::np_int32((std::int32_t)r.rank), s);
}

// ---------------------------------------------------------------------------------------------
// Filters

void check_filter(const rt::Array<double> &b, const rt::Array<double> &a) {
  auto shape = [](const rt::Array<double> &v) {
    nb::object t = rt::steal_or_throw(PyTuple_New(v.ndim));
    for (int i = 0; i < v.ndim; ++i)
      PyTuple_SET_ITEM(t.ptr(), i, rt::py_int(v.shape(i)).release().ptr());
    return t;
  };
  if (b.ndim != 1 || b.n == 0)
    rt::raise(PyExc_ValueError, "Parameter b is not a non-empty 1d array, since b.shape=%S!",
              shape(b).ptr());
  if (a.ndim != 1 || a.n == 0)
    rt::raise(PyExc_ValueError, "Parameter a is not a non-empty 1d array, since a.shape=%S!",
              shape(a).ptr());
  if (a.n > 1 && a.ptr[0] == 0.0)
    rt::raise(PyExc_ValueError, "BUG: filter coefficient a[0] == 0 not supported yet");
}

nb::object lfilter_rest(nb::handle b_obj, nb::handle a_obj, nb::handle x_obj) {
  nb::object f = lib.lfilter.get();
  if (!lib.lfilter.is_original(f))
    return call(f, {b_obj, a_obj, x_obj});
  rt::Array<double> b = rt::as_array<double>(b_obj);
  rt::Array<double> a = rt::as_array<double>(a_obj);
  rt::Array<double> x = as_series(x_obj, "x");
  check_filter(b, a);
  if (a.n == 1 && x.n == 0)
    rt::raise(PyExc_ValueError, "v cannot be empty");
  rt::Array<double> y = rt::new_array<double>(x.n);
  {
    nb::gil_scoped_release unlocked;
    num::lfilter(b.span(), a.span(), x.span(), {}, y.mut(), {});
  }
  return std::move(y.obj);
}

// ---------------------------------------------------------------------------------------------
// Calls

nb::object call_late_kw(const rt::LateName &name, rt::Body body,
                        std::initializer_list<nb::handle> args,
                        std::initializer_list<const char *> kwnames) {
  nb::object f = name.get();
  std::vector<PyObject *> v;
  v.reserve(args.size() + 1);
  v.push_back(nullptr);
  for (nb::handle h : args)
    v.push_back(h.ptr());
  if (name.is_original(f))
    return body(*reinterpret_cast<rt::FunctionObject *>(f.ptr()),
                rt::Args{v.data() + 1, args.size()});
  nb::object names;
  if (kwnames.size()) {
    names = rt::steal_or_throw(PyTuple_New((Py_ssize_t)kwnames.size()));
    Py_ssize_t i = 0;
    for (const char *kw : kwnames)
      PyTuple_SET_ITEM(names.ptr(), i++, rt::py_str(kw).release().ptr());
  }
  const std::size_t npos = args.size() - kwnames.size();
  return rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), v.data() + 1,
                                                npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                names.is_valid() ? names.ptr() : nullptr));
}

} // namespace lg::ident
