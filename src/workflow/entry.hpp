// Errors that name the request entry at fault. Where a step fails on a bad entry (a signal, a
// setting, an entry of a setting), the failure keeps its exception type, since hosts catch by
// type, and its text says which entry and what it must be; the step's own error stays attached
// as the cause.
#pragma once

#include "runtime/runtime.hpp"

#include <optional>

namespace lg::wf {

namespace nb = nanobind;

// What an entry must be: "<what> must be <expected>", followed by ", got <value>" or, for a
// failure inside a value (a sample of a signal), by ": <the step's own text>".
struct Entry {
  enum class Shows : unsigned char { value, reason };
  const char *what;     // "PV", "data_sampling_time", "WPV_High_Limit manual"
  const char *expected; // "a whole number of seconds"
  Shows shows = Shows::value;
};

// The value as the texts show it: an array by its shape, anything else by its repr, shortened.
nb::str describe(nb::handle value);

// Raises `type` with the entry's text; `cause`, when given, is chained as __cause__.
[[noreturn]] void raise_for_entry(PyObject *type, const Entry &entry, nb::handle value,
                                  nb::handle cause = nb::handle());

// The built-in kind of a step's failure that an entry's text replaces: TypeError, ValueError,
// OverflowError or AttributeError (numpy's subclasses of them included); null for any other
// exception, which passes unchanged.
PyObject *entry_error_kind(nb::handle exc);

// Runs f; a failure of one of the kinds above is raised again, of that built-in kind, with the
// entry's text and the failure as its cause.
template <class F> decltype(auto) for_entry(const Entry &entry, nb::handle value, F &&f) {
  try {
    return f();
  } catch (nb::python_error &e) {
    if (PyObject *kind = entry_error_kind(e.value()))
      raise_for_entry(kind, entry, value, e.value());
    throw;
  }
}

// A sample a step cannot take (infinite, or NaN where a step is called on its own) refused at
// that step: its exception type, a text naming the signal and the sample, and the step's own
// error as the cause. The texts:
//   "<signal> holds an infinite value (inf) at sample <at>; samples must be finite<advice>"
//   "<signal> holds NaN at sample <at>; samples must be finite"
// where the advice is ", or NaN for a missing sample" for a signal of the request (whose NaN
// the intake repairs) and empty for an argument that a function was given directly.
enum class Advice : unsigned char { finite, finite_or_missing };
[[noreturn]] void refuse_sample(PyObject *type, const char *signal, Py_ssize_t at, double value,
                                Advice advice, nb::handle cause);

// The sample that a refusal of refuse_sample names, and the step's own error (its cause): how a
// task that handed a function a series made from its own signals names the sample again as it
// knows it. None for any other exception.
struct RefusedSample {
  Py_ssize_t at;
  nb::object cause;
};
std::optional<RefusedSample> refused_sample(nb::handle exc);

} // namespace lg::wf

namespace lg::prelude {
namespace wf = lg::wf;
} // namespace lg::prelude
