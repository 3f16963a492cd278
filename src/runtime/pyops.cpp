// Python-level operations the module bodies share.
#include "runtime/pyops.hpp"

namespace lg::rt {

// ---------------------------------------------------------------------------------------------
// Type probes

const char *type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// A str has a number table too (it serves `%`), so the table's presence proves nothing and the
// conversion slots themselves are tested. Neither slot is called here.
bool converts_to_int(nb::handle h) {
  PyNumberMethods *nm = Py_TYPE(h.ptr())->tp_as_number;
  return PyLong_Check(h.ptr()) || (nm && (nm->nb_int || nm->nb_index));
}

bool has_subscript(nb::handle h) {
  PyMappingMethods *mp = Py_TYPE(h.ptr())->tp_as_mapping;
  return mp && mp->mp_subscript;
}

// ---------------------------------------------------------------------------------------------
// Truth and comparison as an `if` statement takes them

bool truth(nb::handle h) {
  const int r = PyObject_IsTrue(h.ptr());
  // A negative result means the truth test itself failed, as numpy's does for an array of several
  // elements; that error is passed on instead of counting as true.
  if (r < 0)
    raise_current();
  return r != 0;
}

// Goes through the full comparison, not PyObject_RichCompareBool, which takes identical objects as
// equal without asking: a NaN compared with itself by Py_EQ must stay false.
bool if_compare(nb::handle a, nb::handle b, int op) {
  return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

nb::object compare(nb::handle a, nb::handle b, int op) {
  return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

nb::object matmul(nb::handle a, nb::handle b) {
  return steal_or_throw(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

bool contains(nb::handle container, nb::handle x) {
  const int r = PySequence_Contains(container.ptr(), x.ptr());
  if (r < 0)
    raise_current();
  return r != 0;
}

std::u32string code_points(nb::handle str) {
  PyObject *s = str.ptr();
  if (!PyUnicode_Check(s))
    raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s)->tp_name);
  // A str stores 1, 2 or 4 bytes per code point. The kind tells PyUnicode_READ which width to step
  // by, and each unit is widened to char32_t.
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  std::u32string out((std::size_t)PyUnicode_GET_LENGTH(s), U'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = PyUnicode_READ(kind, data, (Py_ssize_t)i);
  return out;
}

nb::str str_of(const std::u32string &code_points) {
  return nb::borrow<nb::str>(steal_or_throw(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, code_points.data(), (Py_ssize_t)code_points.size())));
}

bool is_alnum(char32_t c) { return Py_UNICODE_ISALNUM((Py_UCS4)c); }

bool int_equals(nb::handle x, long long v) {
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
  // -1 is both a possible value and the failure mark, so only a set exception makes it an error.
  // Overflow also returns -1 but sets none: for x = 2**70 and v = -1, r equals v and the overflow
  // flag alone makes the answer false.
  if (r == -1 && PyErr_Occurred())
    raise_current();
  return !overflow && r == v;
}

// ---------------------------------------------------------------------------------------------
// Items, containers, raising

nb::object item(nb::handle o, Py_ssize_t i) {
  // An exact list or tuple answers o[i] from its items, as its own subscript does; anything
  // else (and a position outside, for the error's text) through the object's subscript.
  PyObject *p = o.ptr();
  if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
    // With n = 3, i = -1 gives position 2, while i = -4 gives -1 and falls through to the
    // subscript below.
    const Py_ssize_t n = Py_SIZE(p), at = i < 0 ? i + n : i;
    if (at >= 0 && at < n)
      return nb::borrow(PyList_CheckExact(p) ? PyList_GET_ITEM(p, at) : PyTuple_GET_ITEM(p, at));
  }
  // The key is the caller's i, not the adjusted position, so that a mapping sees the key asked for
  // and an error comes from the object's own rule.
  nb::object key = steal_or_throw(PyLong_FromSsize_t(i));
  return steal_or_throw(PyObject_GetItem(p, key.ptr()));
}

void set_item(nb::handle o, Py_ssize_t i, nb::handle v) {
  nb::object key = steal_or_throw(PyLong_FromSsize_t(i));
  if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0)
    raise_current();
}

nb::list list_of(std::initializer_list<nb::handle> items) {
  // The slots of the new list are null until filled. PyList_SET_ITEM steals a reference, hence the
  // new one taken for each borrowed handle.
  nb::list l = nb::borrow<nb::list>(steal_or_throw(PyList_New((Py_ssize_t)items.size())));
  Py_ssize_t i = 0;
  for (nb::handle h : items)
    PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(h.ptr()));
  return l;
}

// PyGC_Disable returns the earlier state, so scopes nest: an inner one finds the collector off,
// notes false, and leaves the switching on to the outer one.
GcPause::GcPause(bool active) : was_enabled_(active && PyGC_Disable()) {}
GcPause::~GcPause() {
  if (was_enabled_)
    PyGC_Enable();
}

void raise_instance(nb::handle exc) {
  if (!PyExceptionInstance_Check(exc.ptr()))
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
  PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
  raise_current();
}

// ---------------------------------------------------------------------------------------------
// Unpacking

void check_unpackable(nb::handle obj) {
  // A type with only __getitem__ has no tp_iter but still iterates through the sequence protocol,
  // so it must pass.
  if (!Py_TYPE(obj.ptr())->tp_iter && !PySequence_Check(obj.ptr()))
    raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
}

static std::vector<nb::object> unpack_need_more(nb::handle obj, Py_ssize_t n);

std::vector<nb::object> unpack(nb::handle obj, Py_ssize_t n, Shortfall shortfall) {
  if (shortfall == Shortfall::need_more)
    return unpack_need_more(obj, n);
  std::vector<nb::object> out;
  check_unpackable(obj);
  nb::object it = steal_or_throw(PyObject_GetIter(obj.ptr()));
  while (PyObject *raw = PyIter_Next(it.ptr())) {
    // The count is tested before storing, so at most n + 1 items are read and an endless iterator
    // still ends in the error. The surplus item is released first because raise throws.
    if ((Py_ssize_t)out.size() == n) {
      Py_DECREF(raw);
      raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    }
    out.push_back(nb::steal(raw));
  }
  // PyIter_Next returns null at the end and on failure alike. This check must precede the count
  // below, or the iterator's own error would be replaced by "not enough values".
  if (PyErr_Occurred())
    raise_current();
  if ((Py_ssize_t)out.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
          (Py_ssize_t)out.size());
  return out;
}

namespace {

[[noreturn]] void too_many(Py_ssize_t expected) {
  raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}
[[noreturn]] void need_more(Py_ssize_t got) {
  // The precision only admits the plural letter: 1 gives "1 value", 0 and 2 give "values".
  raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

} // namespace

// Skips check_unpackable, so a non-iterable object gets PyObject_GetIter's own TypeError. n must
// not be negative, since reserve would read it as a huge size.
static std::vector<nb::object> unpack_need_more(nb::handle obj, Py_ssize_t n) {
  std::vector<nb::object> out;
  out.reserve((std::size_t)n);
  PyObject *o = obj.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t size = Py_SIZE(o);
    if (size > n)
      too_many(n);
    if (size < n)
      need_more(size);
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(
          nb::borrow(PyTuple_CheckExact(o) ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i)));
    return out;
  }
  nb::object it = steal_or_throw(PyObject_GetIter(o));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred())
        raise_current();
      need_more(i);
    }
    out.push_back(nb::steal(v));
  }
  // One read past the n targets tells an exact fit from a surplus; a null here may still be an
  // error, checked next.
  if (PyObject *extra = PyIter_Next(it.ptr())) {
    Py_DECREF(extra);
    too_many(n);
  }
  if (PyErr_Occurred())
    raise_current();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Slices and indexes

nb::object slice(nb::handle start, nb::handle stop, nb::handle step) {
  return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}

nb::object slice(Py_ssize_t start, Py_ssize_t stop) {
  return slice(nb::int_(start), nb::int_(stop));
}

nb::object slice_of(nb::handle obj, Py_ssize_t start, Py_ssize_t stop) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), slice(start, stop).ptr()));
}

void set_slice(nb::handle obj, Py_ssize_t start, Py_ssize_t stop, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), slice(start, stop).ptr(), value.ptr()) < 0)
    raise_current();
}

SliceIndices slice_indices(nb::handle slice, Py_ssize_t n) {
  SliceIndices s;
  if (PySlice_Unpack(slice.ptr(), &s.start, &s.stop, &s.step) < 0)
    raise_current();
  // Resolves negative and open bounds against n: slice(-3, None) with n = 10 becomes 7, 10, 1 and
  // length 3. With a negative step stop can end as -1, meaning before the first item, so it must
  // not be reused as a Python bound.
  s.length = PySlice_AdjustIndices(n, &s.start, &s.stop, s.step);
  return s;
}

// None has no __index__ and is refused like a float, so a caller has to settle an open bound
// beforehand.
Py_ssize_t slice_bound(nb::handle v) { return as_index(v, NotIndex::slice).clamped(); }

num::Span3 slice_span(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t n) {
  const Py_ssize_t len = PySlice_AdjustIndices(n, &start, &stop, 1);
  // The end is rebuilt from the length so that it never lies before start: 8, 3 with n = 10 gives
  // {8, 8, 0}, and -4, 100 gives {6, 10, 4}.
  return {start, start + len, len};
}

std::int64_t element_index(std::int64_t i, std::int64_t n) {
  const std::int64_t j = i < 0 ? i + n : i;
  // The error carries the index as given: i = -6 with n = 5 reports -6, not -1. With n = 0 no
  // index passes.
  if (j < 0 || j >= n)
    raise_out_of_bounds(i, n);
  return j;
}

// ---------------------------------------------------------------------------------------------
// numpy's messages

void raise_out_of_bounds(long long index, long long size) {
  raise(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld", index, size);
}

void raise_broadcast(Py_ssize_t a, Py_ssize_t b) {
  raise(PyExc_ValueError, "operands could not be broadcast together with shapes (%zd,) (%zd,) ", a,
        b);
}

void raise_assign_broadcast(Py_ssize_t from, Py_ssize_t into) {
  raise(PyExc_ValueError, "could not broadcast input array from shape (%zd,) into shape (%zd,)",
        from, into);
}

Py_ssize_t broadcast_length(Py_ssize_t a, Py_ssize_t b) {
  // Length 1 stretches to the other length even when that is 0: (1, 0) and (0, 1) both give 0.
  if (a == b || b == 1)
    return a;
  if (a == 1)
    return b;
  raise_broadcast(a, b);
}

void check_assignable(Py_ssize_t from, Py_ssize_t into) {
  // The rule is one-sided: one value into 0 samples passes and writes nothing, but 0 values into
  // one sample raises.
  if (from != into && from != 1)
    raise_assign_broadcast(from, into);
}

void raise_empty_reduction(const char *op) {
  raise(PyExc_ValueError, "zero-size array to reduction operation %s which has no identity", op);
}

} // namespace lg::rt
