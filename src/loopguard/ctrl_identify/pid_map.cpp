// The map from PID gains (KP, KI, KD) to the coefficients b0, b1, b2 of the velocity-form
// controller dMV(k) = b0 e(k) + b1 e(k-1) + b2 e(k-2).
#include "loopguard/ctrl_identify/common.hpp"

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

// The leading rows x cols block of a 3 by 3 row-major map.
void copy_block(const double *full, int rows, int cols, double *block) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      block[i * cols + j] = full[i * 3 + j];
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Writes one entry of a float64 matrix as numpy's item assignment would: plain numbers
// directly, any other object through numpy (which converts or refuses it, its refusal naming
// the argument).
void put(rt::Array<double> &m, int row, int col, nb::handle v) {
  if (nb::isinstance<nb::float_>(v) || rt::is_exact<nb::int_>(v)) {
    // An int: correctly rounded, OverflowError when too large.
    m.ptr[row * m.shape(1) + col] = rt::as_double(v);
    return;
  }
  rt::converting(v, "must be a number", [&] { m.obj[nb::make_tuple(row, col)] = v; });
}

nb::object block(const rt::Array<double> &full, int rows, int cols) {
  rt::Array<double> b = rt::new_matrix<double>(rows, cols, false);
  copy_block(full.ptr, rows, cols, b.ptr);
  return std::move(b.obj);
}

} // namespace

namespace {

// The map written into what a replaced np.zeros((3, 3)) returns, the blocks sliced from it.
nb::object pid_matrix_through_library(nb::handle TS, nb::handle pid_type) {
  nb::object m = lib.zeros.call_object(nb::make_tuple(3, 3));
  nb::int_ one(1), minus_one(-1), minus_two(-2);
  m[nb::make_tuple(0, 0)] = one;
  m[nb::make_tuple(0, 1)] = TS;
  m[nb::make_tuple(0, 2)] = one / TS;
  m[nb::make_tuple(1, 0)] = minus_one;
  m[nb::make_tuple(1, 2)] = minus_two / TS;
  m[nb::make_tuple(2, 2)] = one / TS;
  auto rows = [](long n) { return nb::slice(nb::none(), nb::int_(n), nb::none()); };
  if (text_equals(pid_type, "PID"))
    return nb::make_tuple(3, m);
  if (text_equals(pid_type, "PI"))
    return nb::make_tuple(2, nb::object(m[nb::make_tuple(rows(2), rows(2))]));
  if (text_equals(pid_type, "P"))
    return nb::make_tuple(
        2, nb::object(m[nb::make_tuple(rows(2), nb::slice(nb::int_(0), nb::int_(1), nb::none()))]));
  return nb::none();
}

} // namespace

nb::object get_pid_matrix(nb::handle TS, nb::handle pid_type) {
  if (!all_original(lib.zeros))
    return pid_matrix_through_library(TS, pid_type);
  rt::Array<double> m = rt::new_matrix<double>(3, 3);
  // The full map is built before the type is looked at, divisions by TS included.
  nb::int_ one(1), minus_two(-2);
  m.ptr[0] = 1.0;
  put(m, 0, 1, TS);
  put(m, 0, 2, one / TS);
  m.ptr[3] = -1.0;
  put(m, 1, 2, minus_two / TS);
  put(m, 2, 2, one / TS);

  if (text_equals(pid_type, "PID"))
    return nb::make_tuple(3, m.obj);
  if (text_equals(pid_type, "PI"))
    return nb::make_tuple(2, block(m, 2, 2));
  if (text_equals(pid_type, "P"))
    return nb::make_tuple(2, block(m, 2, 1));
  return nb::none();
}

nb::object get_pid_matrix(FunctionObject &, Args a) { return get_pid_matrix(a[0], a[1]); }

} // namespace lg::ctrl_identify
