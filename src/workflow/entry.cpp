// Errors that name the request entry at fault.
#include "workflow/entry.hpp"

#include "runtime/numpy.hpp"

namespace lg::wf {

namespace {

constexpr Py_ssize_t kLongestShownValue = 80; // characters of a repr shown in a text

} // namespace

nb::str describe(nb::handle value) {
  if (PyArray_Check(value.ptr()) && PyArray_NDIM((PyArrayObject *)value.ptr()) > 0)
    return nb::str("an array of shape {}").format(value.attr("shape"));
  PyObject *r = PyObject_Repr(value.ptr());
  if (!r) {
    PyErr_Clear();
    return nb::str("a {} object").format(nb::str(Py_TYPE(value.ptr())->tp_name));
  }
  nb::str text = nb::steal<nb::str>(r);
  if (PyUnicode_GetLength(text.ptr()) <= kLongestShownValue)
    return text;
  nb::object head = text[nb::slice(nb::int_(0), nb::int_(kLongestShownValue), nb::none())];
  return nb::str("{}...").format(head);
}

void raise_for_entry(PyObject *type, const Entry &entry, nb::handle value, nb::handle cause) {
  nb::str text =
      entry.shows == Entry::Shows::value
          ? nb::str("{} must be {}, got {}").format(entry.what, entry.expected, describe(value))
          : nb::str("{} must be {}: {}").format(entry.what, entry.expected, nb::str(cause));
  PyObject *exc = PyObject_CallOneArg(type, text.ptr());
  if (!exc)
    rt::raise_current();
  if (cause.is_valid()) {
    PyException_SetCause(exc, Py_NewRef(cause.ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.ptr()));
  }
  PyErr_SetRaisedException(exc);
  throw nb::python_error();
}

PyObject *entry_error_kind(nb::handle exc) {
  for (PyObject *kind :
       {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError})
    if (PyErr_GivenExceptionMatches(exc.ptr(), kind))
      return kind;
  return nullptr;
}

} // namespace lg::wf
