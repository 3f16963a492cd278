// Python-level operations the module bodies share: truth, comparison and text, calls, small
// containers, iteration and unpacking, slices as Python takes them, and numpy's broadcasting
// rules and messages for the checks the modules do in C++. Each throws on failure, with the error
// Python (or numpy) would raise.
#pragma once

#include "numeric/runs.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace lg::rt {

// ---------------------------------------------------------------------------------------------
// Type probes: what an object is, without converting it

// Whether h's type is exactly T's built-in type, no subclass (bool is no int here):
// nb::int_, nb::float_, nb::str, nb::list, nb::tuple, nb::dict.
template <class T> bool is_exact(nb::handle h);
namespace detail {
template <class T> PyTypeObject *exact_type();
template <> inline PyTypeObject *exact_type<nb::int_>() { return &PyLong_Type; }
template <> inline PyTypeObject *exact_type<nb::float_>() { return &PyFloat_Type; }
template <> inline PyTypeObject *exact_type<nb::str>() { return &PyUnicode_Type; }
template <> inline PyTypeObject *exact_type<nb::list>() { return &PyList_Type; }
template <> inline PyTypeObject *exact_type<nb::tuple>() { return &PyTuple_Type; }
template <> inline PyTypeObject *exact_type<nb::dict>() { return &PyDict_Type; }
} // namespace detail
template <class T> bool is_exact(nb::handle h) {
  return Py_IS_TYPE(h.ptr(), detail::exact_type<T>());
}
// The name of h's type, as the interpreter's texts show it ("int", "numpy.ndarray").
LG_RT_API const char *type_name(nb::handle h);
// Whether int(h) takes h as a number (an int, or a type with __int__ or __index__), not by
// parsing a text.
LG_RT_API bool converts_to_int(nb::handle h);
// Whether h has item access of its own (the mapping protocol's subscript: slices and keys).
LG_RT_API bool has_subscript(nb::handle h);

// ---------------------------------------------------------------------------------------------
// Truth, comparison and text

// bool(h).
LG_RT_API bool truth(nb::handle h);
// The truth of `a <op> b` as an `if` statement takes it: the comparison is always made.
LG_RT_API bool if_compare(nb::handle a, nb::handle b, int op);
// `a <op> b` as an expression gives it (op Py_LT ... Py_GE): numpy's element-wise result for
// arrays, where nanobind's comparison operators take its truth.
LG_RT_API nb::object compare(nb::handle a, nb::handle b, int op);
// `a @ b`.
LG_RT_API nb::object matmul(nb::handle a, nb::handle b);
// Whether a Python int equals v (an int too large for long long equals none).
LG_RT_API bool int_equals(nb::handle x, long long v);
// `x in container`, as the `in` operator takes it.
LG_RT_API bool contains(nb::handle container, nb::handle x);
// The code points of a str, and a new str of code points.
LG_RT_API std::u32string code_points(nb::handle str);
LG_RT_API nb::str str_of(const std::u32string &code_points);
// Whether a code point is a letter or a digit, as str.isalnum() decides it.
LG_RT_API bool is_alnum(char32_t c);

// ---------------------------------------------------------------------------------------------
// Items: how module code indexes a Python object
//
// The item rule: an element of an object that comes from outside is read as Python's `o[i]`
// reads it, with item(o, i) (set_item(o, i, v) for `o[i] = v`): the object's own item access
// with an int key, so a mapping's int keys, a sequence's or an array's positions and negative
// positions behave as the object defines them. nanobind's o[i] on an object is the sequence
// protocol instead (no mapping; a negative position counted from the end first) and is used only
// on a list or tuple the module made itself. Keys other than integers (texts, slices, tuples)
// are nanobind's o[key].

LG_RT_API nb::object item(nb::handle o, Py_ssize_t i);
LG_RT_API void set_item(nb::handle o, Py_ssize_t i, nb::handle v);

// ---------------------------------------------------------------------------------------------
// Containers made here

// A new list of the given items, made at its final size (run lists hold millions of rows).
LG_RT_API nb::list list_of(std::initializer_list<nb::handle> items);

// Holds the cyclic garbage collector off while many containers are made under the GIL, when
// `active`: lists of numbers cannot form cycles, and collecting young objects millions of times
// over would cost more than the lists. The previous state is restored.
class GcPause {
public:
  LG_RT_API explicit GcPause(bool active);
  LG_RT_API ~GcPause();
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;

private:
  bool was_enabled_;
};

// ---------------------------------------------------------------------------------------------
// Raising

// `raise exc` of an object: an exception instance is raised as it is; anything else gives the
// statement's TypeError "exceptions must derive from BaseException".
[[noreturn]] LG_RT_API void raise_instance(nb::handle exc);

// ---------------------------------------------------------------------------------------------
// Iteration and unpacking

// Calls f(x, y) for every pair of zip(a, b); the shorter iterable ends the pairs.
template <class F> void for_each_pair(nb::handle a, nb::handle b, F &&f) {
  nb::object ia = steal_or_throw(PyObject_GetIter(a.ptr()));
  nb::object ib = steal_or_throw(PyObject_GetIter(b.ptr()));
  for (;;) {
    nb::object x = nb::steal(PyIter_Next(ia.ptr()));
    if (!x.is_valid())
      break;
    nb::object y = nb::steal(PyIter_Next(ib.ptr()));
    if (!y.is_valid())
      break;
    f(std::move(x), std::move(y));
  }
  if (PyErr_Occurred())
    raise_current();
}

// The texts of a short or long unpacking.
enum class Shortfall : std::uint8_t {
  interpreter, // "not enough values to unpack (expected n, got k)"
  need_more,   // "need more than k value(s) to unpack", tuples and lists read without an
               // iterator (the texts some functions have always given)
};
// `a, b, ... = obj` for exactly n targets, with the interpreter's texts: TypeError "cannot
// unpack non-iterable X object" and ValueError "too many values to unpack (expected n)"; too
// few values as `shortfall` says.
LG_RT_API std::vector<nb::object> unpack(nb::handle obj, Py_ssize_t n,
                                         Shortfall shortfall = Shortfall::interpreter);
// The first check of an unpacking: TypeError "cannot unpack non-iterable X object" for an object
// that is neither iterable nor a sequence.
LG_RT_API void check_unpackable(nb::handle obj);

// ---------------------------------------------------------------------------------------------
// Slices and indexes

// slice(start, stop, step); an empty step is None.
LG_RT_API nb::object slice(nb::handle start, nb::handle stop, nb::handle step = {});
// slice(start, stop) of two integers.
LG_RT_API nb::object slice(Py_ssize_t start, Py_ssize_t stop);
// obj[start:stop] and obj[start:stop] = value, with the object's own rules (numpy's for arrays).
LG_RT_API nb::object slice_of(nb::handle obj, Py_ssize_t start, Py_ssize_t stop);
LG_RT_API void set_slice(nb::handle obj, Py_ssize_t start, Py_ssize_t stop, nb::handle value);

// The indices a slice object selects from a sequence of n items (Python's slice rules, its
// errors for a bad slice); length counts them.
struct SliceIndices {
  Py_ssize_t start, stop, step, length;
};
LG_RT_API SliceIndices slice_indices(nb::handle slice, Py_ssize_t n);

// A slice bound as Python converts one: an integer (__index__), clamped to the Py_ssize_t range;
// anything else raises the slice's TypeError (as_index(v, NotIndex::slice).clamped()).
LG_RT_API Py_ssize_t slice_bound(nb::handle v);
// [start, end) and the length of x[start:stop] for a record of n samples (Python's slice rules).
LG_RT_API num::Span3 slice_span(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t n);
// The position x[i] takes in a record of n samples with numpy's rule: a negative i counts from
// the end; outside the record IndexError.
LG_RT_API std::int64_t element_index(std::int64_t i, std::int64_t n);

// ---------------------------------------------------------------------------------------------
// numpy's broadcasting rules and messages for the checks done in C++

// IndexError "index i is out of bounds for axis 0 with size n".
[[noreturn]] LG_RT_API void raise_out_of_bounds(long long index, long long size);
// ValueError "operands could not be broadcast together with shapes (a,) (b,) ".
[[noreturn]] LG_RT_API void raise_broadcast(Py_ssize_t a, Py_ssize_t b);
// ValueError "could not broadcast input array from shape (m,) into shape (n,)".
[[noreturn]] LG_RT_API void raise_assign_broadcast(Py_ssize_t from, Py_ssize_t into);
// ValueError "zero-size array to reduction operation <op> which has no identity".
[[noreturn]] LG_RT_API void raise_empty_reduction(const char *op);

// The length two one-dimensional operands of lengths a and b broadcast to (equal lengths, or
// one of them 1); raise_broadcast otherwise.
LG_RT_API Py_ssize_t broadcast_length(Py_ssize_t a, Py_ssize_t b);
// Whether `from` values can be assigned to a slice of `into` samples (numpy's assignment
// broadcasting: equal lengths, or a single value that fills the slice); raise_assign_broadcast
// otherwise.
LG_RT_API void check_assignable(Py_ssize_t from, Py_ssize_t into);
// dst[0:into] = src[0:from] with numpy's assignment broadcasting.
template <class T> void paste(T *dst, Py_ssize_t into, const T *src, Py_ssize_t from) {
  check_assignable(from, into);
  for (Py_ssize_t i = 0; i < into; ++i)
    dst[i] = src[from == 1 ? 0 : i];
}

} // namespace lg::rt
