// Python-level glue shared by the PID identification bodies.
#include "loopguard/ctrl_identify/pyops.hpp"

#include <cmath>
#include <limits>

namespace lg::ident {

// The zero depth limits accept input of any number of dimensions, a scalar included. The copy flag
// keeps later writes to the result from reaching x.
nb::object np_array(nb::handle x, int typenum) {
  PyArray_Descr *descr = PyArray_DescrFromType(typenum); // stolen below
  if (!descr)
    rt::raise_current();
  // PyArray_FromAny takes over the descr reference even when it fails, so releasing it here would
  // be one release too many.
  return rt::steal_or_throw(
      PyArray_FromAny(x.ptr(), descr, 0, 0,
                      NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST, nullptr));
}

// Without the copy flag the result may be x itself, so writing to it can change the caller's
// array.
nb::object np_asarray(nb::handle x, int typenum) {
  PyArray_Descr *descr = PyArray_DescrFromType(typenum); // stolen below
  if (!descr)
    rt::raise_current();
  return rt::steal_or_throw(
      PyArray_FromAny(x.ptr(), descr, 0, 0,
                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
}

// The type number says nothing of strides or byte order, so a true result alone does not permit
// reading the data as a packed block.
bool is_exact_array(nb::handle h, int typenum, int ndim) {
  if (!PyArray_CheckExact(h.ptr()))
    return false;
  auto *a = (PyArrayObject *)h.ptr();
  return PyArray_TYPE(a) == typenum && PyArray_NDIM(a) == ndim;
}

// Array subclasses pass here, unlike in is_exact_array; complex, object and string arrays do not.
bool is_real_array(nb::handle h) {
  if (!PyArray_Check(h.ptr()))
    return false;
  int t = PyArray_TYPE((PyArrayObject *)h.ptr());
  return PyTypeNum_ISBOOL(t) || PyTypeNum_ISINTEGER(t) || PyTypeNum_ISFLOAT(t);
}

// The entries start uninitialized, so the caller must fill each one before the array is read.
nb::object new_matrix_object(npy_intp rows, npy_intp cols, int typenum) {
  npy_intp dims[2] = {rows, cols};
  return rt::steal_or_throw(PyArray_SimpleNew(2, dims, typenum));
}

rt::Array<double> nan_array(std::size_t n) {
  return rt::full(n, std::numeric_limits<double>::quiet_NaN());
}

bool text_equals(nb::handle h, const char *text) { return compare(h, rt::py_str(text), Py_EQ); }

// Builds one vectorcall buffer: a spare slot, the positional arguments, then the keyword values in
// the order of their names. Two arguments and one keyword give four slots, a count of 2 and a
// one-name tuple.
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
      // The tuple takes over the reference to s, so it is not released here.
      PyTuple_SET_ITEM(names.ptr(), i++, s);
      v.push_back(kw.second.ptr());
    }
  }
  // The count covers positional arguments only, and the flag lets the callee temporarily overwrite
  // the slot before them. Without keywords, names stays null.
  return rt::steal_or_throw(PyObject_Vectorcall(
      f.ptr(), v.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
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
// True division, so the integers 1 and 2 give 0.5.
nb::object div(nb::handle a, nb::handle b) {
  return rt::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
nb::object neg(nb::handle a) { return rt::steal_or_throw(PyNumber_Negative(a.ptr())); }

double to_double(nb::handle x) { return rt::as_double(x); }

} // namespace lg::ident
