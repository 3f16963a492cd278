// Errors that name the request entry at fault.
#include "workflow/entry.hpp"

#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"

#include <cmath>
#include <optional>

namespace lg::wf {

namespace {

constexpr Py_ssize_t kLongestShownValue = 80; // characters of a repr shown in a text
// The attribute of a refusal that holds its sample's index, for the tasks that name it again.
constexpr const char *kRefusedAt = "_refused_sample";

// Raises exc as it is, with `cause` as its cause: raising through PyErr_SetObject
// (rt::raise_instance) would make an exception the caller is handling its context instead.
[[noreturn]] void raise_caused(nb::object exc, nb::handle cause) {
  if (cause.is_valid()) {
    exc.attr("__cause__") = cause;
    exc.attr("__context__") = cause;
  }
  PyErr_SetRaisedException(exc.release().ptr());
  throw nb::python_error();
}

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
  raise_caused(nb::handle(type)(text), cause);
}

PyObject *entry_error_kind(nb::handle exc) {
  for (PyObject *kind :
       {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError})
    if (nb::issubclass(exc.type(), kind))
      return kind;
  return nullptr;
}

void refuse_sample(PyObject *type, const char *signal, Py_ssize_t at, double value, Advice advice,
                   nb::handle cause) {
  nb::str text =
      std::isnan(value)
          ? nb::str("{} holds NaN at sample {}; samples must be finite").format(signal, at)
          : nb::str("{} holds an infinite value ({}) at sample {}; samples must be finite{}")
                .format(signal, value > 0 ? "inf" : "-inf", at,
                        advice == Advice::finite_or_missing ? ", or NaN for a missing sample" : "");
  nb::object exc = nb::handle(type)(text);
  exc.attr(kRefusedAt) = nb::int_(at);
  raise_caused(std::move(exc), cause);
}

std::optional<RefusedSample> refused_sample(nb::handle exc) {
  if (!exc.is_valid() || !nb::hasattr(exc, kRefusedAt))
    return std::nullopt;
  nb::object at = exc.attr(kRefusedAt);
  if (!nb::isinstance<nb::int_>(at))
    return std::nullopt;
  return RefusedSample{nb::cast<Py_ssize_t>(at), exc.attr("__cause__")};
}

} // namespace lg::wf
