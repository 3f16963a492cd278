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
#include <optional>
#include <span>
#include <type_traits>

namespace lg::rt {

// Loads numpy's C API (once for the package); call first in every module's load steps.
LG_RT_API void init_numpy();

// The arrays numpy makes within this scope, in this thread, keep their data in the package's pool
// of working storage (numpy's allocation policy for array data is the pool's until the scope
// ends, then the one before it again). They own their data as any array does and give it back
// to the pool when they go, whenever that is. Every call of the package runs in such a scope:
// so a call's record-long arrays, those it hands back included, take pages that earlier calls
// used, and the host's own allocator is left as it was. Host code that a call runs (HostCall)
// has the host's policy again.
class LG_RT_API PooledArrays {
public:
  PooledArrays();
  ~PooledArrays();
  PooledArrays(const PooledArrays &) = delete;
  PooledArrays &operator=(const PooledArrays &) = delete;

private:
  PyObject *previous_;
  PyObject *outer_host_; // the host's policy noted before the scope
};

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

// How an argument becomes an array, always through numpy's own conversion and with its errors:
enum class Convert : std::uint8_t {
  asarray,   // numpy.asarray(x, dtype=T) made C-contiguous: no copy when x already is such an
             // array; only the casts numpy makes safely, and for float64 also an object array
             // (each element as float() takes it, as in a list) and a wider float
  cast,      // the same with numpy's unsafe casting (fractions truncate, text parses)
  copy,      // numpy.array(x, dtype=T): always a new base-class array, unsafe casting
  keep,      // numpy.asanyarray(x): the type numpy chooses; x itself when it is an array (a
             // subclass included)
  keep_copy, // numpy.array(x, subok=True): a new array of the type numpy chooses
};
// The one array converter. A refusal of an argument's values names it (rt::name_failure).
template <class T> Array<T> as_array(nb::handle x, Convert how = Convert::asarray);
// The same for a given numpy type number, as a generic array object; with Convert::keep and
// keep_copy the type number is not read (NPY_NOTYPE).
LG_RT_API nb::object as_array_object(nb::handle x, int typenum, Convert how = Convert::asarray);
// numpy.asanyarray(x), or numpy.array(x, subok=True) with Convert::keep_copy.
inline nb::object as_any_array(nb::handle x, Convert how = Convert::keep) {
  return as_array_object(x, NPY_NOTYPE, how);
}

// ---------------------------------------------------------------------------------------------
// Typed probes: what an argument is before anything converts it, so that a C++ path takes the
// inputs it serves as they are and leaves every other input to numpy.

// What a probe asks of an array's memory.
enum class Layout : std::uint8_t {
  any,    // any layout and byte order
  native, // native byte order, any layout
};
// Whether h is exactly a numpy array (no subclass) of element type T (its type number or an
// equivalent one: int64 is numpy's long and long long alike) with ndim dimensions, its memory as
// `layout` asks: its values are then read with as_array<T>(h), which copies only where it must.
template <class T> bool is_exact_array(nb::handle h, int ndim = 1, Layout layout = Layout::any);
// The same array as a view of its own memory, when it is also C-contiguous, aligned and in native
// byte order (nothing is copied); nothing otherwise.
template <class T> std::optional<Array<T>> exact_array(nb::handle h, int ndim = 1);
// A one-dimensional array written in place: n elements, `stride` elements apart.
template <class T> struct Strided {
  T *ptr;
  std::ptrdiff_t n, stride;
};
// The same for writing in place: a one-dimensional exact array of T that is writeable, aligned
// and in native byte order, of any stride that is a whole number of elements.
template <class T> std::optional<Strided<T>> exact_strided(nb::handle h);

// What a numpy array (a subclass included) is, read without converting it: the kind of its
// dtype ('b' bool, 'i' signed and 'u' unsigned integers, 'f' floats, 'c' complex, 'O' objects
// ...), the size of an element, the number of dimensions, the lengths of the first two (0 where
// it has fewer) and whether it is exactly an ndarray; nothing for any other object.
struct ArrayInfo {
  char kind;
  int itemsize;
  int ndim;
  std::size_t shape[2];
  bool exact;
  std::size_t len() const { return shape[0]; }
  bool real() const { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }
  bool integer() const { return kind == 'i' || kind == 'u'; }
};
LG_RT_API std::optional<ArrayInfo> array_info(nb::handle h);

// The value of h when it is a numpy scalar of T's type (numpy.float64 for double, numpy.int64
// for std::int64_t; their subclasses too); nothing otherwise.
template <class T> std::optional<T> np_scalar(nb::handle h);
// Whether h is a numpy integer scalar (numpy.int64, numpy.uint8 ...).
LG_RT_API bool is_np_integer(nb::handle h);

// Where a one-dimensional record argument takes its length from first.
enum class LenOf : std::uint8_t {
  object, // len(x) of the argument as given: anything without a length is refused by len()
  array,  // the converted array: a zero-dimensional one is refused as len() refuses it
};
// A record argument as a one-dimensional float64 array: its length checked as `len` says, then
// numpy's own conversion; another number of dimensions raises ValueError. Both failures name it
// as the caller knows it (rt::argument_name), else `what`.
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

namespace detail {
// The array h when it is exactly a numpy array of the type number (or an equivalent one) with
// ndim dimensions whose flags include `flags` and whose byte order is native (when asked);
// nullptr otherwise.
LG_RT_API PyArrayObject *exact_probe(nb::handle h, int typenum, int ndim, int flags, bool native);
} // namespace detail

template <class T> bool is_exact_array(nb::handle h, int ndim, Layout layout) {
  return detail::exact_probe(h, npy_type_of<T>(), ndim, 0, layout == Layout::native) != nullptr;
}

template <class T> std::optional<Array<T>> exact_array(nb::handle h, int ndim) {
  if (!detail::exact_probe(h, npy_type_of<T>(), ndim, NPY_ARRAY_CARRAY_RO, true))
    return std::nullopt;
  return wrap_array<T>(nb::borrow(h));
}

template <class T> std::optional<Strided<T>> exact_strided(nb::handle h) {
  PyArrayObject *a =
      detail::exact_probe(h, npy_type_of<T>(), 1, NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE, true);
  if (!a || PyArray_STRIDE(a, 0) % (npy_intp)sizeof(T) != 0)
    return std::nullopt;
  return Strided<T>{(T *)PyArray_DATA(a), PyArray_DIM(a, 0),
                    PyArray_STRIDE(a, 0) / (npy_intp)sizeof(T)};
}

template <class T> std::optional<T> np_scalar(nb::handle h) {
  PyObject *p = h.ptr();
  if constexpr (std::is_same_v<T, double>) {
    if (PyArray_IsScalar(p, Double))
      return PyArrayScalar_VAL(p, Double);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    static_assert(sizeof(long) == sizeof(std::int64_t), "np.int64 is the C long type");
    if (PyArray_IsScalar(p, Long))
      return PyArrayScalar_VAL(p, Long);
  } else {
    static_assert(sizeof(T) == 0, "np_scalar reads numpy.float64 and numpy.int64");
  }
  return std::nullopt;
}

template <class T> Array<T> new_matrix(std::int64_t rows, std::int64_t cols, bool zero) {
  return wrap_array<T>(new_matrix_object(rows, cols, npy_type_of<T>(), zero));
}

template <class T> Array<T> new_array(std::size_t n) {
  return wrap_array<T>(new_array_object(n, npy_type_of<T>(), false));
}
template <class T> Array<T> full(std::size_t n, T v) {
  Array<T> a = new_array<T>(n);
  unlocked_for(n, [&] { std::fill(a.ptr, a.ptr + n, v); });
  return a;
}
// Large arrays are filled without the GIL: numpy's zeroed allocation of a reused heap block
// would clear it under the GIL.
template <class T> Array<T> zeros(std::size_t n) {
  if (n >= kUnlockedFrom)
    return full<T>(n, T{});
  return wrap_array<T>(new_array_object(n, npy_type_of<T>(), true));
}

} // namespace lg::rt
