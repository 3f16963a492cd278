// Python-level glue shared by the PID identification bodies.
#include "loopguard/ctrl_identify/pyops.hpp"

#include <cmath>
#include <limits>

namespace lg::ident {

namespace {

[[noreturn]] void too_many(Py_ssize_t expected) {
  rt::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}
[[noreturn]] void need_more(Py_ssize_t got) {
  rt::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

} // namespace

std::vector<nb::object> unpack_n(nb::handle obj, Py_ssize_t n) {
  std::vector<nb::object> out;
  out.reserve((std::size_t)n);
  PyObject *o = obj.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    Py_ssize_t size = Py_SIZE(o);
    if (size > n)
      too_many(n);
    if (size < n)
      need_more(size);
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(
          nb::borrow(PyTuple_CheckExact(o) ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i)));
    return out;
  }
  nb::object it = rt::steal_or_throw(PyObject_GetIter(o));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred())
        rt::raise_current();
      need_more(i);
    }
    out.push_back(nb::steal(v));
  }
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    too_many(n);
  }
  if (PyErr_Occurred())
    rt::raise_current();
  return out;
}

nb::object np_array(nb::handle x, int typenum) {
  PyArray_Descr *descr = PyArray_DescrFromType(typenum); // stolen below
  if (!descr)
    rt::raise_current();
  return rt::steal_or_throw(
      PyArray_FromAny(x.ptr(), descr, 0, 0,
                      NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST, nullptr));
}

nb::object np_asarray(nb::handle x, int typenum) {
  PyArray_Descr *descr = PyArray_DescrFromType(typenum); // stolen below
  if (!descr)
    rt::raise_current();
  return rt::steal_or_throw(
      PyArray_FromAny(x.ptr(), descr, 0, 0,
                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
}

bool is_exact_array(nb::handle h, int typenum, int ndim) {
  if (!PyArray_CheckExact(h.ptr()))
    return false;
  auto *a = (PyArrayObject *)h.ptr();
  return PyArray_TYPE(a) == typenum && PyArray_NDIM(a) == ndim;
}

bool is_real_array(nb::handle h) {
  if (!PyArray_Check(h.ptr()))
    return false;
  int t = PyArray_TYPE((PyArrayObject *)h.ptr());
  return PyTypeNum_ISBOOL(t) || PyTypeNum_ISINTEGER(t) || PyTypeNum_ISFLOAT(t);
}

nb::object new_matrix_object(npy_intp rows, npy_intp cols, int typenum) {
  npy_intp dims[2] = {rows, cols};
  return rt::steal_or_throw(PyArray_SimpleNew(2, dims, typenum));
}

rt::Array<double> nan_array(std::size_t n) {
  rt::Array<double> a = rt::new_array<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    a.ptr[i] = std::numeric_limits<double>::quiet_NaN();
  return a;
}

void raise_out_of_bounds(long long index, long long size) {
  rt::raise(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld", index, size);
}

void raise_broadcast(npy_intp a, npy_intp b) {
  rt::raise(PyExc_ValueError, "operands could not be broadcast together with shapes (%zd,) (%zd,) ",
            (Py_ssize_t)a, (Py_ssize_t)b);
}

bool truth(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0)
    rt::raise_current();
  return r != 0;
}

bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0)
    rt::raise_current();
  return r != 0;
}

bool compare(nb::handle a, long long b, int op) { return compare(a, rt::py_int(b), op); }

bool text_equals(nb::handle h, const char *text) { return compare(h, rt::py_str(text), Py_EQ); }

nb::object call(nb::handle f, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
  std::vector<PyObject *> v;
  v.reserve(args.size() + kwargs.size() + 1);
  v.push_back(nullptr); // room for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (nb::handle h : args)
    v.push_back(h.ptr());
  nb::object names;
  if (kwargs.size()) {
    names = rt::steal_or_throw(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t i = 0;
    for (const auto &kw : kwargs) {
      PyObject *s = PyUnicode_InternFromString(kw.first);
      if (!s)
        rt::raise_current();
      PyTuple_SET_ITEM(names.ptr(), i++, s);
      v.push_back(kw.second.ptr());
    }
  }
  return rt::steal_or_throw(PyObject_Vectorcall(
      f.ptr(), v.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

nb::object dict_of(std::initializer_list<std::pair<const char *, nb::handle>> items) {
  nb::object d = rt::new_dict();
  for (const auto &kv : items)
    rt::set_item(d, kv.first, kv.second);
  return d;
}

nb::object tuple_of(std::initializer_list<nb::handle> items) {
  nb::object t = rt::steal_or_throw(PyTuple_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  for (nb::handle h : items)
    PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(h.ptr()));
  return t;
}

nb::object add(nb::handle a, nb::handle b) {
  return rt::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}
nb::object sub(nb::handle a, nb::handle b) {
  return rt::steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}
nb::object mul(nb::handle a, nb::handle b) {
  return rt::steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object div(nb::handle a, nb::handle b) {
  return rt::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
nb::object neg(nb::handle a) { return rt::steal_or_throw(PyNumber_Negative(a.ptr())); }

double to_double(nb::handle x) { return rt::as_double(x); }

} // namespace lg::ident
