// The map from PID gains (KP, KI, KD) to the coefficients b0, b1, b2 of the velocity-form
// controller dMV(k) = b0 e(k) + b1 e(k-1) + b2 e(k-2).
#include "loopguard/ctrl_identify/pyops.hpp"

namespace lg::ident {

namespace {

// Writes one entry of a float64 matrix as numpy's item assignment would: plain numbers
// directly, any other object through numpy (which converts or refuses it).
void put(rt::Array<double> &m, int row, int col, nb::handle v) {
  PyObject *p = v.ptr();
  if (PyFloat_Check(p) || PyLong_CheckExact(p)) {
    double d = PyFloat_AsDouble(p); // int: correctly rounded, OverflowError when too large
    if (d == -1.0 && PyErr_Occurred())
      rt::raise_current();
    m.ptr[row * m.shape(1) + col] = d;
    return;
  }
  nb::object key = tuple_of({rt::py_int(row), rt::py_int(col)});
  rt::set_item(m.obj, key, v);
}

// The leading rows x cols block of the 3 by 3 map, as a matrix of its own.
nb::object block(const rt::Array<double> &full, int rows, int cols) {
  rt::Array<double> b = new_matrix<double>(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      b.ptr[i * cols + j] = full.ptr[i * 3 + j];
  return std::move(b.obj);
}

} // namespace

nb::object body_get_pid_matrix(rt::FunctionObject &, rt::Args a) {
  nb::handle TS = a[0], pid_type = a[1];
  rt::Array<double> m = rt::wrap_array<double>(new_matrix_object(3, 3, NPY_FLOAT64));
  for (int i = 0; i < 9; ++i)
    m.ptr[i] = 0.0;
  // The full map is built before the type is looked at, divisions by TS included.
  nb::object one = rt::py_int(1), minus_two = rt::py_int(-2);
  m.ptr[0] = 1.0;
  put(m, 0, 1, TS);
  put(m, 0, 2, div(one, TS));
  m.ptr[3] = -1.0;
  put(m, 1, 2, div(minus_two, TS));
  put(m, 2, 2, div(one, TS));

  if (text_equals(pid_type, "PID"))
    return tuple_of({rt::py_int(3), m.obj});
  if (text_equals(pid_type, "PI"))
    return tuple_of({rt::py_int(2), block(m, 2, 2)});
  if (text_equals(pid_type, "P"))
    return tuple_of({rt::py_int(2), block(m, 2, 1)});
  return nb::none();
}

} // namespace lg::ident
