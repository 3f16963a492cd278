// numpy conversions shared by every module: arrays in through numpy's own conversion, arrays
// out as numpy arrays that own their memory, numpy scalars.
#pragma once

#include "runtime/runtime.hpp"

// One numpy C-API table for the package, in the runtime library (visible to every module);
// runtime/numpy.cpp fills it when the first module loads.
#define PY_ARRAY_UNIQUE_SYMBOL lg_rt_numpy_api
#define NPY_API_SYMBOL_ATTRIBUTE __attribute__((visibility("default")))
#ifndef LG_RT_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>

namespace lg::rt {

// Loads numpy's C API (once for the package); call first in every module's load steps.
LG_RT_API void init_numpy();

template <class T> constexpr int npy_type_of();
template <> constexpr int npy_type_of<double>() { return NPY_FLOAT64; }
template <> constexpr int npy_type_of<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_type_of<std::int64_t>() { return NPY_INT64; }
template <> constexpr int npy_type_of<std::int32_t>() { return NPY_INT32; }
template <> constexpr int npy_type_of<std::uint8_t>() { return NPY_UINT8; }
template <> constexpr int npy_type_of<bool>() { return NPY_BOOL; }
template <> constexpr int npy_type_of<std::complex<double>>() { return NPY_COMPLEX128; }

// A C-contiguous, aligned numpy array of element type T, holding a reference to its owner.
// For input conversions the data may belong to the caller's array (no copy was needed).
template <class T> struct Array {
  nb::object obj;
  T *ptr = nullptr;
  std::size_t n = 0; // number of elements
  int ndim = 0;

  std::span<const T> span() const { return {ptr, n}; }
  std::span<T> mut() { return {ptr, n}; }
  PyArrayObject *arr() const { return (PyArrayObject *)obj.ptr(); }
  npy_intp shape(int i) const { return PyArray_DIM(arr(), i); }
};

// How an argument becomes an array of the wanted type, always through numpy's own conversion
// and with its errors:
enum class Convert : std::uint8_t {
  asarray, // numpy.asarray(x, dtype=T) made C-contiguous: no copy when x already is such an
           // array; only the casts numpy makes safely
  cast,    // the same with numpy's unsafe casting (fractions truncate, text parses)
  copy,    // numpy.array(x, dtype=T): always a new base-class array, unsafe casting
};
// The one array converter.
template <class T> Array<T> as_array(nb::handle x, Convert how = Convert::asarray);
// The same for a given numpy type number, as a generic array object.
LG_RT_API nb::object as_array_object(nb::handle x, int typenum, Convert how = Convert::asarray);

// Where a one-dimensional record argument takes its length from first.
enum class LenOf : std::uint8_t {
  object, // len(x) of the argument as given: anything without a length is refused by len()
  array,  // the converted array: a zero-dimensional one is refused as len() refuses it
};
// A record argument as a one-dimensional float64 array: its length checked as `len` says, then
// numpy's own conversion; another number of dimensions raises ValueError naming it `what`.
LG_RT_API Array<double> as_1d(nb::handle x, const char *what, LenOf len = LenOf::object);

// A new C-contiguous 2-D array that owns its memory, zero-filled or not.
LG_RT_API nb::object new_matrix_object(std::int64_t rows, std::int64_t cols, int typenum,
                                       bool zero);
template <class T> Array<T> new_matrix(std::int64_t rows, std::int64_t cols, bool zero = true);

// A new 1-D array of n elements that owns its memory (uninitialised / zero-filled).
template <class T> Array<T> new_array(std::size_t n);
template <class T> Array<T> zeros(std::size_t n);
// numpy.full(n, v).
template <class T> Array<T> full(std::size_t n, T v);
// A new array copying a buffer.
template <class T> nb::object to_array(std::span<const T> v) {
  Array<T> a = new_array<T>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    a.ptr[i] = v[i];
  return std::move(a.obj);
}

// Whether h is a Python float or int (bool included) or a numpy floating, integer or bool
// scalar: a plain number that compares with float64 samples as a double.
LG_RT_API bool is_real_scalar(nb::handle h);

// numpy scalars.
LG_RT_API nb::object np_float64(double v);
LG_RT_API nb::object np_int64(std::int64_t v);
LG_RT_API nb::object np_int32(std::int32_t v);
LG_RT_API nb::object np_bool(bool v);

// ---------------------------------------------------------------------------------------------
template <class T> Array<T> wrap_array(nb::object obj) {
  Array<T> a;
  auto *arr = (PyArrayObject *)obj.ptr();
  a.ptr = (T *)PyArray_DATA(arr);
  a.n = (std::size_t)PyArray_SIZE(arr);
  a.ndim = PyArray_NDIM(arr);
  a.obj = std::move(obj);
  return a;
}

template <class T> Array<T> as_array(nb::handle x, Convert how) {
  return wrap_array<T>(as_array_object(x, npy_type_of<T>(), how));
}

LG_RT_API nb::object new_array_object(std::size_t n, int typenum, bool zero);

template <class T> Array<T> new_matrix(std::int64_t rows, std::int64_t cols, bool zero) {
  return wrap_array<T>(new_matrix_object(rows, cols, npy_type_of<T>(), zero));
}

template <class T> Array<T> new_array(std::size_t n) {
  return wrap_array<T>(new_array_object(n, npy_type_of<T>(), false));
}
// Arrays of at least this many elements are filled without the GIL (numpy's zeroed allocation
// of a reused heap block clears it under the GIL otherwise).
inline constexpr std::size_t fill_unlocked_from = 1 << 15;

template <class T> Array<T> full(std::size_t n, T v) {
  Array<T> a = new_array<T>(n);
  if (n >= fill_unlocked_from) {
    nb::gil_scoped_release unlocked;
    std::fill(a.ptr, a.ptr + n, v);
  } else {
    std::fill(a.ptr, a.ptr + n, v);
  }
  return a;
}
template <class T> Array<T> zeros(std::size_t n) {
  if (n >= fill_unlocked_from)
    return full<T>(n, T{});
  return wrap_array<T>(new_array_object(n, npy_type_of<T>(), true));
}

} // namespace lg::rt
