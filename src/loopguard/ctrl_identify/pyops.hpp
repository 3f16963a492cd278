// Python-level glue that the PID identification bodies share: unpacking with the module's
// messages, numpy conversions with numpy's own casting rules, 2-D result arrays, numpy's error
// texts for the checks done in C++, and calls of module names with keywords.
#pragma once

#include "loopguard/ctrl_identify/bodies.hpp"
#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace lg::ident {

// Shared with the other modules: unpacking with the messages "too many values to unpack
// (expected n)" and "need more than k value(s) to unpack", truth and comparison, small
// containers and numpy's messages for index and broadcast checks.
using rt::compare;
using rt::dict_of;
using rt::raise_broadcast;
using rt::raise_out_of_bounds;
using rt::truth;
using rt::tuple_of;
using rt::unpack_n;

// np.array(x, dtype=<typenum>): a new C-contiguous array, unsafe casting allowed (fractions
// truncate, strings parse), numpy's own conversion errors.
nb::object np_array(nb::handle x, int typenum);
// np.asarray(x, dtype=<typenum>) made C-contiguous: no copy when x already fits.
nb::object np_asarray(nb::handle x, int typenum);

// Whether h is exactly a numpy array (no subclass) of the given type number and dimensions.
bool is_exact_array(nb::handle h, int typenum, int ndim);
// Whether h is a numpy array whose dtype is boolean, a signed or unsigned integer or a float.
bool is_real_array(nb::handle h);

// New C-contiguous 2-D arrays that own their memory.
nb::object new_matrix_object(npy_intp rows, npy_intp cols, int typenum);
template <class T> rt::Array<T> new_matrix(npy_intp rows, npy_intp cols) {
  return rt::wrap_array<T>(new_matrix_object(rows, cols, rt::npy_type_of<T>()));
}
// A 1-D float64 array filled with NaN (np.full_like of a float64 series with NaN).
rt::Array<double> nan_array(std::size_t n);

// h == "text".
bool text_equals(nb::handle h, const char *text);

// f(*args, **{names[i]: values[i]}).
nb::object call(nb::handle f, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<const char *, nb::handle>> kwargs = {});
// A module name called with the same arguments (always through the bound object, so that the
// binding of the callee applies: keywords, defaults, annotations).
inline nb::object
call_name(const rt::LateName &name, std::initializer_list<nb::handle> args,
          std::initializer_list<std::pair<const char *, nb::handle>> kwargs = {}) {
  return call(name.get(), args, kwargs);
}

// Binary arithmetic of Python objects (numpy scalars keep numpy's rules).
nb::object add(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);
nb::object mul(nb::handle a, nb::handle b);
nb::object div(nb::handle a, nb::handle b);
nb::object neg(nb::handle a);

// float(x) of a real scalar object; errors as float() raises.
double to_double(nb::handle x);

} // namespace lg::ident
