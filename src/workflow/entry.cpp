// Errors that name the request entry at fault.
#include "workflow/entry.hpp"

#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"

#include <optional>

namespace lg::wf {

namespace {

constexpr Py_ssize_t kLongestShownValue = 80; // characters of a repr shown in a text

} // namespace

nb::str describe(nb::handle value) {
  if (const std::optional<rt::ArrayInfo> info = rt::array_info(value); info && info->ndim > 0)
    return nb::str("an array of shape {}").format(value.attr("shape"));
  nb::str text;
  try {
    text = nb::repr(value);
  } catch (nb::python_error &) { // a repr that fails is not shown
    return nb::str("a {} object").format(nb::str(rt::type_name(value)));
  }
  if ((Py_ssize_t)nb::len(text) <= kLongestShownValue)
    return text;
  return nb::str("{}...").format(rt::slice_of(text, 0, kLongestShownValue));
}

void raise_for_entry(PyObject *type, const Entry &entry, nb::handle value, nb::handle cause) {
  nb::str text =
      entry.shows == Entry::Shows::value
          ? nb::str("{} must be {}, got {}").format(entry.what, entry.expected, describe(value))
          : nb::str("{} must be {}: {}").format(entry.what, entry.expected, nb::str(cause));
  nb::object exc = nb::handle(type)(text);
  if (cause.is_valid()) {
    exc.attr("__cause__") = cause;
    exc.attr("__context__") = cause;
  }
  // Raised as it is: raising through PyErr_SetObject (rt::raise_instance) would make an exception
  // the caller is handling its context instead of the cause.
  PyErr_SetRaisedException(exc.release().ptr());
  throw nb::python_error();
}

PyObject *entry_error_kind(nb::handle exc) {
  for (PyObject *kind :
       {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError})
    if (nb::issubclass(exc.type(), kind))
      return kind;
  return nullptr;
}

} // namespace lg::wf
