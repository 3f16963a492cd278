// The function type: argument binding, enforced annotations and the attributes that make a
// runtime function look like a Python function to functools and inspect.
#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

#include "numeric/pool.hpp"
#include "runtime/numpy.hpp"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace lg::rt {

// ---------------------------------------------------------------------------------------------
// Errors

void raise(PyObject *type, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PyErr_FormatV(type, fmt, ap);
  va_end(ap);
  throw nb::python_error();
}

void raise_current() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

void raise_wrong_type(const char *param, const char *expected, PyObject *value,
                      bool subclass_note) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
               expected, Py_TYPE(value)->tp_name);
  if (subclass_note) {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *r = PyObject_CallMethod(
        exc, "add_note", "s",
        "Subclasses of built-in types are rejected: pass an exact instance of the type.");
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
  }
  throw nb::python_error();
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error &e) {
    e.restore();
  } catch (nb::builtin_exception &e) {
    PyObject *type = PyExc_RuntimeError;
    switch (e.type()) {
    case nb::exception_type::stop_iteration:
      type = PyExc_StopIteration;
      break;
    case nb::exception_type::index_error:
      type = PyExc_IndexError;
      break;
    case nb::exception_type::key_error:
      type = PyExc_KeyError;
      break;
    case nb::exception_type::value_error:
      type = PyExc_ValueError;
      break;
    case nb::exception_type::type_error:
      type = PyExc_TypeError;
      break;
    case nb::exception_type::buffer_error:
      type = PyExc_BufferError;
      break;
    case nb::exception_type::import_error:
      type = PyExc_ImportError;
      break;
    case nb::exception_type::attribute_error:
      type = PyExc_AttributeError;
      break;
    default:
      break;
    }
    PyErr_SetString(type, e.what());
  } catch (nb::cast_error &) {
    PyErr_SetString(PyExc_TypeError, "unexpected type in conversion");
  } catch (std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Scalars

nb::object py_int_from_double(double v) { return steal_or_throw(PyLong_FromDouble(v)); }

namespace {
// Which of v's own number methods a conversion runs.
enum class Method : std::uint8_t { to_float, to_int, index };

// Whether the conversion runs a method of v's own (an array's refusal to stand for one number),
// rather than the interpreter refusing v's type.
bool converts_itself(nb::handle v, Method m) {
  const PyNumberMethods *nm = Py_TYPE(v.ptr())->tp_as_number;
  if (!nm)
    return false;
  switch (m) {
  case Method::to_float:
    return nm->nb_float || nm->nb_index;
  case Method::to_int:
    return nm->nb_int || nm->nb_index;
  case Method::index:
    return nm->nb_index;
  }
  return false;
}

// The error in flight, of a number conversion of v that failed, raised again named
// (name_failure) where v's own method refused; the interpreter's texts for a value of the wrong
// type stay as they are.
[[noreturn]] void raise_failed(nb::handle v, Method m, const char *predicate) {
  try {
    raise_current();
  } catch (nb::python_error &e) {
    if (converts_itself(v, m))
      name_failure(e, v, predicate);
    throw;
  }
}
} // namespace

long long as_long_long(nb::handle v) {
  PyObject *i = PyNumber_Long(v.ptr());
  if (!i)
    raise_failed(v, Method::to_int, "must be a number");
  nb::object owned = nb::steal(i);
  long long r = PyLong_AsLongLong(i);
  if (r == -1 && PyErr_Occurred())
    raise_failed(v, Method::to_int, "must be a number");
  return r;
}

double as_double(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred())
    raise_failed(v, Method::to_float, "must be a number");
  return d;
}

static_assert(sizeof(Py_ssize_t) == sizeof(long long), "an index is a long long");

bool has_index(nb::handle v) { return PyIndex_Check(v.ptr()); }

Index as_index(nb::handle v, NotIndex refused) {
  if (refused == NotIndex::slice && !PyIndex_Check(v.ptr())) {
    PyErr_SetString(PyExc_TypeError,
                    "slice indices must be integers or None or have an __index__ method");
    raise_failed(v, Method::index, "must be an integer");
  }
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i)
    raise_failed(v, Method::index, "must be an integer");
  Index r{v, nb::steal(i), 0, 0};
  r.value = PyLong_AsLongLongAndOverflow(r.obj.ptr(), &r.overflow);
  if (r.value == -1 && PyErr_Occurred())
    raise_failed(v, Method::index, "must be an integer");
  if (r.overflow)
    r.value = r.overflow > 0 ? PY_LLONG_MAX : PY_LLONG_MIN;
  return r;
}

long long Index::exact() const {
  if (overflow)
    raise(PyExc_OverflowError, "int too big to convert");
  return value;
}

Py_ssize_t Index::sized(PyObject *error) const {
  if (overflow)
    raise(error, "cannot fit '%.200s' into an index-sized integer", Py_TYPE(given.ptr())->tp_name);
  return (Py_ssize_t)value;
}

// ---------------------------------------------------------------------------------------------
// Function objects

namespace {

struct ParamInfo {
  PyObject *name;       // interned str, owned
  PyObject *default_;   // owned, or null when required
  PyObject *annotation; // str, owned, or null
  Check check;
  Kind kind;
};

// Owns every reference it holds, so that a function made halfway releases what it got.
struct FunctionData {
  FunctionData() = default;
  FunctionData(const FunctionData &) = delete;
  FunctionData &operator=(const FunctionData &) = delete;
  ~FunctionData() {
    for (ParamInfo &p : params) {
      Py_XDECREF(p.name);
      Py_XDECREF(p.default_);
      Py_XDECREF(p.annotation);
    }
    Py_XDECREF(return_annotation);
  }

  std::vector<ParamInfo> params;
  Body body;
  PyObject *return_annotation = nullptr; // str or null
  Py_ssize_t n_pos = 0;                  // positional-or-keyword parameters
  Py_ssize_t n_required = 0;             // of those, without default
  Py_ssize_t varargs = -1;               // slot of *args, or -1
  Py_ssize_t varkw = -1;                 // slot of **kwargs, or -1
  std::string name_utf8;                 // for the binding messages
};

} // namespace

struct FunctionObject {
  PyObject_HEAD PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *dict;
  PyObject *annotations; // created at first read
  PyObject *code;        // created at first read
  PyObject *closure;
  PyObject *weakreflist;
  FunctionData *data;
};

nb::handle closure_of(FunctionObject &self) { return self.closure ? self.closure : Py_None; }

nb::handle module_of(FunctionObject &self) { return self.module ? self.module : Py_None; }

// ---------------------------------------------------------------------------------------------
// Argument names

namespace {

// The host's call in this thread while it runs: its parameters, the objects bound to them, and
// the NamedValue scopes open before it (an outer host's call's, not its own). A call whose
// parameters are only *args and **kwargs (a decorator's wrapper) hands its arguments on: the
// call it makes with them is noted in its place.
struct HostArguments {
  const FunctionData *d;
  PyObject *const *values;
  NamedValue *named_before;
  HostArguments *outer;
  bool hands_on;
};

thread_local HostArguments *host_arguments = nullptr;
thread_local NamedValue *named_values = nullptr;

bool hands_on(const FunctionData &d) {
  for (const ParamInfo &p : d.params)
    if (p.kind != Kind::var_positional && p.kind != Kind::var_keyword)
      return false;
  return true;
}

// Notes the arguments of the host's call for its time.
class NotedArguments {
public:
  NotedArguments(const FunctionData &d, PyObject *const *values) noexcept
      : noted_{&d, values, named_values, host_arguments, hands_on(d)} {
    host_arguments = &noted_;
  }
  // Whether a call of the package, `outermost` or not, is the host's call as the texts name it.
  static bool notes(bool outermost) {
    return outermost || (host_arguments && host_arguments->hands_on);
  }
  ~NotedArguments() { host_arguments = noted_.outer; }
  NotedArguments(const NotedArguments &) = delete;
  NotedArguments &operator=(const NotedArguments &) = delete;

private:
  HostArguments noted_;
};

// The built-in type of a conversion's failure that a named error keeps; null for any other.
PyObject *named_kind(nb::handle type) {
  for (PyObject *kind : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError})
    if (PyType_IsSubtype((PyTypeObject *)type.ptr(), (PyTypeObject *)kind))
      return kind;
  return nullptr;
}

// Marks a named error, so that an outer conversion of the same value leaves it as it is.
constexpr const char *kNamedArgument = "_argument";

[[noreturn]] void raise_named(const nb::python_error &e, PyObject *kind, const char *name,
                              const char *predicate) {
  nb::object exc = nb::handle(kind)(nb::str("{} {}: {}").format(name, predicate, e.value()));
  exc.attr(kNamedArgument) = nb::str(name);
  exc.attr("__cause__") = e.value(); // also suppresses the context in tracebacks
  exc.attr("__context__") = e.value();
  PyErr_SetRaisedException(exc.release().ptr());
  throw nb::python_error();
}

// The error in flight, of an enforced annotation's conversion of v for parameter p, named where
// v's own conversion refused (see raise_failed).
[[noreturn]] void raise_param_failure(const ParamInfo &p, nb::handle v, Method m,
                                      const char *predicate) {
  try {
    raise_current();
  } catch (nb::python_error &e) {
    if (PyObject *kind = named_kind(e.type()); kind && converts_itself(v, m))
      raise_named(e, kind, PyUnicode_AsUTF8(p.name), predicate);
    throw;
  }
}

} // namespace

NamedValue::NamedValue(nb::handle value, const char *name) noexcept
    : value_(value.ptr()), name_(name), outer_(named_values) {
  named_values = this;
}

NamedValue::~NamedValue() { named_values = outer_; }

const char *argument_name(nb::handle h, const char *fallback) {
  PyObject *o = h.ptr();
  // None and the truth values are shared by every argument that holds them: they name none.
  if (!o || o == Py_None || PyBool_Check(o))
    return fallback;
  const HostArguments *host = host_arguments;
  for (const NamedValue *n = named_values; n && (!host || n != host->named_before); n = n->outer_)
    if (n->value_ == o)
      return n->name_;
  if (!host)
    return fallback;
  const char *first = nullptr;
  for (std::size_t i = 0; i < host->d->params.size(); ++i) {
    const ParamInfo &p = host->d->params[i];
    if (host->values[i] != o || p.kind == Kind::var_positional || p.kind == Kind::var_keyword)
      continue;
    const char *name = PyUnicode_AsUTF8(p.name);
    if (!name) {
      PyErr_Clear();
      continue;
    }
    if (fallback && std::strcmp(name, fallback) == 0)
      return fallback;
    if (!first)
      first = name;
  }
  return first ? first : fallback;
}

void name_failure(const nb::python_error &e, nb::handle h, const char *predicate,
                  const char *fallback) {
  PyObject *kind = named_kind(e.type());
  if (!kind || PyObject_HasAttrString(e.value().ptr(), kNamedArgument))
    return;
  if (const char *name = argument_name(h, fallback))
    raise_named(e, kind, name, predicate);
}

namespace {

PyTypeObject *function_type = nullptr;

// Rebuilds the first binding message the way the package has always worded it.
[[noreturn]] void raise_argtuple(const FunctionData &d, Py_ssize_t given) {
  bool exact = d.n_required == d.n_pos && d.varargs < 0;
  const char *how;
  Py_ssize_t count;
  if (given < d.n_required) {
    how = "at least";
    count = d.n_required;
  } else {
    how = "at most";
    count = d.n_pos;
  }
  if (exact)
    how = "exactly";
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
        d.name_utf8.c_str(), how, count, count == 1 ? "" : "s", given);
}

// Applies an enforced annotation; returns a new reference to the value to bind.
PyObject *apply_check(const ParamInfo &p, PyObject *v) {
  const char *pname = PyUnicode_AsUTF8(p.name);
  switch (p.check) {
  case Check::none:
    return Py_NewRef(v);
  case Check::exact_dict:
    if (!PyDict_CheckExact(v))
      raise_wrong_type(pname, "dict", v, PyDict_Check(v));
    return Py_NewRef(v);
  case Check::exact_str:
    if (!PyUnicode_CheckExact(v))
      raise_wrong_type(pname, "str", v, PyUnicode_Check(v));
    return Py_NewRef(v);
  case Check::to_int: {
    if (PyLong_CheckExact(v))
      return Py_NewRef(v);
    if (!converts_to_int(v))
      raise_wrong_type(pname, "int", v, false);
    PyObject *r = PyNumber_Long(v);
    if (!r)
      raise_param_failure(p, v, Method::to_int, "must be an integer");
    return r;
  }
  case Check::to_float: {
    if (PyFloat_CheckExact(v))
      return Py_NewRef(v);
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred())
      raise_param_failure(p, v, Method::to_float, "must be a number");
    return PyFloat_FromDouble(d);
  }
  }
  return Py_NewRef(v);
}

// Owned references of the bound slots.
struct Slots {
  std::vector<PyObject *> v;
  explicit Slots(std::size_t n) : v(n, nullptr) {}
  ~Slots() {
    for (PyObject *o : v)
      Py_XDECREF(o);
  }
  void set(std::size_t i, PyObject *owned) {
    Py_XDECREF(v[i]);
    v[i] = owned;
  }
};

// Keyword-only parameters without a default that no keyword gave: the interpreter's TypeError,
// listing them all ('a'; 'a' and 'b'; 'a', 'b', and 'c').
void raise_missing_keyword_only(const FunctionData &d, const Slots &slots) {
  std::vector<const char *> missing;
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    const ParamInfo &p = d.params[i];
    if (p.kind == Kind::keyword_only && !slots.v[i] && !p.default_) {
      const char *name = PyUnicode_AsUTF8(p.name);
      if (!name)
        raise_current();
      missing.push_back(name);
    }
  }
  const std::size_t n = missing.size();
  if (n == 0)
    return;
  std::string names;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0)
      names += n == 2 ? " and " : k + 1 == n ? ", and " : ", ";
    names += '\'';
    names += missing[k];
    names += '\'';
  }
  raise(PyExc_TypeError, "%s() missing %zd required keyword-only argument%s: %s",
        d.name_utf8.c_str(), (Py_ssize_t)n, n == 1 ? "" : "s", names.c_str());
}

// Binds (args, kwargs) to the parameters of d.
void bind(const FunctionData &d, PyObject *args, PyObject *kwargs, Slots &slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const bool have_kw = kwargs && PyDict_GET_SIZE(kwargs) > 0;

  if (nargs > d.n_pos && d.varargs < 0)
    raise_argtuple(d, nargs);
  if (!have_kw && nargs < d.n_required)
    raise_argtuple(d, nargs);

  const Py_ssize_t npos_given = nargs < d.n_pos ? nargs : d.n_pos;
  for (Py_ssize_t i = 0; i < npos_given; ++i)
    slots.set(i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  if (d.varargs >= 0)
    slots.set(d.varargs, PyTuple_GetSlice(args, npos_given, nargs));
  if (d.varkw >= 0)
    slots.set(d.varkw, PyDict_New());

  if (have_kw) {
    Py_ssize_t remaining = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t i = nargs; i < d.n_pos; ++i) {
      PyObject *v = PyDict_GetItemWithError(kwargs, d.params[i].name);
      if (v) {
        slots.set(i, Py_NewRef(v));
        --remaining;
      } else if (PyErr_Occurred()) {
        raise_current();
      } else if (!d.params[i].default_) {
        raise_argtuple(d, i);
      }
    }
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      const ParamInfo &p = d.params[i];
      if (p.kind != Kind::keyword_only)
        continue;
      PyObject *v = PyDict_GetItemWithError(kwargs, p.name);
      if (v) {
        slots.set(i, Py_NewRef(v));
        --remaining;
      } else if (PyErr_Occurred()) {
        raise_current();
      }
    }
    if (remaining > 0) {
      // Every keyword left is either a repeat of a positional argument, unknown, or bound for
      // **kwargs; the first offender in the caller's order decides the message.
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
          raise(PyExc_TypeError, "%.200s() keywords must be strings", d.name_utf8.c_str());
        bool matched = false, repeated = false;
        for (std::size_t i = 0; i < d.params.size(); ++i) {
          const ParamInfo &p = d.params[i];
          if (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)
            continue;
          int eq = PyUnicode_Compare(key, p.name) == 0;
          if (!eq)
            continue;
          if (p.kind == Kind::positional && (Py_ssize_t)i < nargs)
            repeated = true;
          else
            matched = true;
          break;
        }
        if (matched)
          continue;
        if (repeated)
          raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                d.name_utf8.c_str(), key);
        if (d.varkw < 0)
          raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                d.name_utf8.c_str(), key);
        if (PyDict_SetItem(slots.v[d.varkw], key, value) < 0)
          raise_current();
      }
    }
  }

  raise_missing_keyword_only(d, slots);
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (!slots.v[i])
      slots.set(i, Py_NewRef(d.params[i].default_)); // every empty slot has a default here
  }
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    const ParamInfo &p = d.params[i];
    if (p.check != Check::none)
      slots.set(i, apply_check(p, slots.v[i]));
  }
}

PyObject *function_call(PyObject *self_obj, PyObject *args, PyObject *kwargs) {
  auto *self = (FunctionObject *)self_obj;
  const FunctionData &d = *self->data;
  // The working storage a call kept beyond the pool's bound goes back when the host's call ends;
  // until then, the arrays numpy makes for the call hold their data in the pool.
  const lg::num::CallScope scope;
  try {
    std::optional<PooledArrays> pooled;
    if (scope.outermost())
      pooled.emplace();
    Slots slots(d.params.size());
    bind(d, args, kwargs, slots);
    std::optional<NotedArguments> noted;
    if (NotedArguments::notes(scope.outermost()))
      noted.emplace(d, slots.v.data());
    nb::object r = d.body(*self, Args{slots.v.data(), slots.v.size()});
    if (!r.is_valid())
      return Py_NewRef(Py_None);
    return r.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// Bound as a method when stored on a class, as Python functions are.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None)
    return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self_obj) {
  auto *self = (FunctionObject *)self_obj;
  return PyUnicode_FromFormat("<function %U at %p>", self->qualname, self_obj);
}

int function_traverse(PyObject *self_obj, visitproc visit, void *arg) {
  auto *self = (FunctionObject *)self_obj;
  Py_VISIT(Py_TYPE(self_obj));
  Py_VISIT(self->name);
  Py_VISIT(self->qualname);
  Py_VISIT(self->module);
  Py_VISIT(self->doc);
  Py_VISIT(self->dict);
  Py_VISIT(self->annotations);
  Py_VISIT(self->code);
  Py_VISIT(self->closure);
  if (self->data)
    for (const ParamInfo &p : self->data->params)
      Py_VISIT(p.default_);
  return 0;
}

int function_clear(PyObject *self_obj) {
  auto *self = (FunctionObject *)self_obj;
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  Py_CLEAR(self->module);
  Py_CLEAR(self->doc);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->annotations);
  Py_CLEAR(self->code);
  Py_CLEAR(self->closure);
  if (self->data)
    for (ParamInfo &p : self->data->params)
      Py_CLEAR(p.default_);
  return 0;
}

void function_dealloc(PyObject *self_obj) {
  auto *self = (FunctionObject *)self_obj;
  PyTypeObject *tp = Py_TYPE(self_obj);
  PyObject_GC_UnTrack(self_obj);
  if (self->weakreflist)
    PyObject_ClearWeakRefs(self_obj);
  function_clear(self_obj);
  delete self->data;
  self->data = nullptr;
  tp->tp_free(self_obj);
  Py_DECREF(tp);
}

// Settable text/object attributes, as on Python functions.
template <std::size_t Offset> PyObject *get_member(PyObject *self, void *) {
  PyObject *v = *(PyObject **)((char *)self + Offset);
  return Py_NewRef(v ? v : Py_None);
}

int set_str_member(PyObject *value, PyObject **slot, const char *what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->name); }
int set_name(PyObject *self, PyObject *v, void *) {
  return set_str_member(v, &((FunctionObject *)self)->name, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) {
  return Py_NewRef(((FunctionObject *)self)->qualname);
}
int set_qualname(PyObject *self, PyObject *v, void *) {
  return set_str_member(v, &((FunctionObject *)self)->qualname, "__qualname__");
}
PyObject *get_module(PyObject *self, void *) {
  PyObject *m = ((FunctionObject *)self)->module;
  return Py_NewRef(m ? m : Py_None);
}
int set_module(PyObject *self, PyObject *v, void *) {
  Py_XSETREF(((FunctionObject *)self)->module, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject *get_doc(PyObject *self, void *) {
  PyObject *d = ((FunctionObject *)self)->doc;
  return Py_NewRef(d ? d : Py_None);
}
int set_doc(PyObject *self, PyObject *v, void *) {
  Py_XSETREF(((FunctionObject *)self)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}

PyObject *get_defaults(PyObject *self_obj, void *) {
  const FunctionData &d = *((FunctionObject *)self_obj)->data;
  Py_ssize_t first = d.n_required;
  if (first >= d.n_pos)
    Py_RETURN_NONE;
  PyObject *t = PyTuple_New(d.n_pos - first);
  if (!t)
    return nullptr;
  for (Py_ssize_t i = first; i < d.n_pos; ++i)
    PyTuple_SET_ITEM(t, i - first, Py_NewRef(d.params[i].default_));
  return t;
}

PyObject *get_kwdefaults(PyObject *self_obj, void *) {
  const FunctionData &d = *((FunctionObject *)self_obj)->data;
  PyObject *r = nullptr;
  for (const ParamInfo &p : d.params) {
    if (p.kind != Kind::keyword_only || !p.default_)
      continue;
    if (!r && !(r = PyDict_New()))
      return nullptr;
    if (PyDict_SetItem(r, p.name, p.default_) < 0) {
      Py_DECREF(r);
      return nullptr;
    }
  }
  if (!r)
    Py_RETURN_NONE;
  return r;
}

PyObject *get_annotations(PyObject *self_obj, void *) {
  auto *self = (FunctionObject *)self_obj;
  if (!self->annotations) {
    PyObject *a = PyDict_New();
    if (!a)
      return nullptr;
    const FunctionData &d = *self->data;
    for (const ParamInfo &p : d.params)
      if (p.annotation && PyDict_SetItem(a, p.name, p.annotation) < 0) {
        Py_DECREF(a);
        return nullptr;
      }
    if (d.return_annotation && PyDict_SetItemString(a, "return", d.return_annotation) < 0) {
      Py_DECREF(a);
      return nullptr;
    }
    self->annotations = a;
  }
  return Py_NewRef(self->annotations);
}

int set_annotations(PyObject *self_obj, PyObject *v, void *) {
  auto *self = (FunctionObject *)self_obj;
  if (v == nullptr || v == Py_None) {
    Py_CLEAR(self->annotations);
    return 0;
  }
  if (!PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(self->annotations, Py_NewRef(v));
  return 0;
}

// The parameter list as a code object describes a Python function's: argument counts, the
// names in the order positional, keyword-only, *args, **kwargs, and the flags of *args and
// **kwargs (the body is empty and never runs). inspect.signature builds the signature of a
// function-like object from it with __defaults__, __kwdefaults__ and __annotations__, as for a
// Python function; a wrapper made by functools.wraps then shows its own (*args, **kwargs), or,
// following __wrapped__, the signature of what it wraps.
PyObject *get_code(PyObject *self_obj, void *) {
  auto *self = (FunctionObject *)self_obj;
  if (self->code)
    return Py_NewRef(self->code);
  try {
    const FunctionData &d = *self->data;
    nb::list names;
    Py_ssize_t n_kwonly = 0;
    for (const ParamInfo &p : d.params)
      if (p.kind == Kind::positional)
        names.append(nb::handle(p.name));
    for (const ParamInfo &p : d.params)
      if (p.kind == Kind::keyword_only) {
        names.append(nb::handle(p.name));
        ++n_kwonly;
      }
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (d.varargs >= 0) {
      names.append(nb::handle(d.params[d.varargs].name));
      flags |= CO_VARARGS;
    }
    if (d.varkw >= 0) {
      names.append(nb::handle(d.params[d.varkw].name));
      flags |= CO_VARKEYWORDS;
    }
    nb::object module = nb::borrow(module_of(*self));
    nb::str filename = nb::str("<{}>").format(module);
    nb::object empty =
        steal_or_throw((PyObject *)PyCode_NewEmpty(filename.c_str(), d.name_utf8.c_str(), 1));
    nb::object code = empty.attr("replace")(
        nb::arg("co_argcount") = d.n_pos, nb::arg("co_posonlyargcount") = 0,
        nb::arg("co_kwonlyargcount") = n_kwonly, nb::arg("co_nlocals") = nb::len(names),
        nb::arg("co_varnames") = nb::tuple(names), nb::arg("co_flags") = flags,
        nb::arg("co_qualname") = nb::handle(self->qualname));
    self->code = code.release().ptr();
    return Py_NewRef(self->code);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled and copied as Python functions are: by reference, pickle storing the module and the
// qualified name and checking that they lead back to this very object (PicklingError when they
// do not), copy and deepcopy giving the function itself.
PyObject *function_reduce(PyObject *self_obj, PyObject *) {
  return Py_NewRef(((FunctionObject *)self_obj)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *get_function_type() {
  if (function_type)
    return function_type;
  static PyType_Slot slots[] = {
      {Py_tp_call, (void *)function_call},       {Py_tp_descr_get, (void *)function_descr_get},
      {Py_tp_repr, (void *)function_repr},       {Py_tp_traverse, (void *)function_traverse},
      {Py_tp_clear, (void *)function_clear},     {Py_tp_dealloc, (void *)function_dealloc},
      {Py_tp_getset, (void *)function_getset},   {Py_tp_methods, (void *)function_methods},
      {Py_tp_members, (void *)function_members}, {0, nullptr},
  };
  // No vectorcall: calls with a dict of keywords must reach the binder, which words the
  // message for keywords that are not text.
  static PyType_Spec spec = {
      "loopguard.function",
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
          Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_METHOD_DESCRIPTOR,
      slots,
  };
  PyObject *t = PyType_FromSpec(&spec);
  if (!t)
    raise_current();
  function_type = (PyTypeObject *)t; // kept for the life of the process
  return function_type;
}

PyObject *intern(const char *s) {
  PyObject *o = PyUnicode_InternFromString(s);
  if (!o)
    raise_current();
  return o;
}

// Refuses a row that would bind wrongly or crash when called.
void check_row(const FunctionSpec &spec, nb::handle module_name) {
  nb::handle module = module_name.is_valid() ? module_name : nb::none();
  auto refuse = [&](const char *what, const char *param) {
    raise(PyExc_RuntimeError, "%S: malformed function table row %s(): %s%s%s%s", module.ptr(),
          spec.name ? spec.name : "<no name>", what, param ? " '" : "", param ? param : "",
          param ? "'" : "");
  };
  if (!spec.name || !*spec.name)
    refuse("no name", nullptr);
  if (!spec.body)
    refuse("no body", nullptr);
  int last_kind = 0;
  bool seen_default = false;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const Param &p = spec.params[i];
    if (!p.name || !*p.name)
      refuse("a parameter without a name", nullptr);
    for (std::size_t j = 0; j < i; ++j)
      if (std::strcmp(spec.params[j].name, p.name) == 0)
        refuse("parameter named twice:", p.name);
    // Kinds in the order positional, *args, keyword-only, **kwargs; one *args, one **kwargs.
    const int kind = (int)p.kind;
    const bool single = p.kind == Kind::var_positional || p.kind == Kind::var_keyword;
    if (kind < last_kind || (single && kind == last_kind))
      refuse("parameter out of the order positional, *args, keyword-only, **kwargs:", p.name);
    last_kind = kind;
    if (single && (p.default_value.is_valid() || p.check != Check::none))
      refuse("a default or an enforced annotation on", p.name);
    if (p.kind == Kind::positional) {
      if (p.default_value.is_valid())
        seen_default = true;
      else if (seen_default)
        refuse("required parameter after one with a default:", p.name);
    }
  }
}

// A new str, throwing on failure.
PyObject *new_text(const char *s) {
  PyObject *o = PyUnicode_FromString(s);
  if (!o)
    raise_current();
  return o;
}

} // namespace

bool is_function(nb::handle h) { return function_type && Py_TYPE(h.ptr()) == function_type; }

nb::object make_function(FunctionSpec spec, nb::handle module_name) {
  check_row(spec, module_name);
  PyTypeObject *tp = get_function_type();
  // Every reference is owned by data or an nb::object until the function object takes it, so
  // that any failure on the way releases what was made.
  auto data = std::make_unique<FunctionData>();
  data->body = spec.body;
  data->name_utf8 = spec.name;
  data->params.reserve(spec.params.size());
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    Param &p = spec.params[i];
    ParamInfo &info =
        data->params.emplace_back(ParamInfo{nullptr, nullptr, nullptr, p.check, p.kind});
    info.name = intern(p.name);
    if (p.default_value.is_valid())
      info.default_ = p.default_value.release().ptr();
    if (p.annotation)
      info.annotation = new_text(p.annotation);
    switch (p.kind) {
    case Kind::positional:
      ++data->n_pos;
      if (!info.default_)
        ++data->n_required;
      break;
    case Kind::var_positional:
      data->varargs = (Py_ssize_t)i;
      break;
    case Kind::keyword_only:
      break;
    case Kind::var_keyword:
      data->varkw = (Py_ssize_t)i;
      break;
    }
  }
  if (spec.return_annotation)
    data->return_annotation = new_text(spec.return_annotation);

  nb::object name = nb::steal(new_text(spec.name));
  nb::object qualname = nb::steal(new_text(spec.qualname ? spec.qualname : spec.name));
  nb::object doc = spec.doc ? nb::steal(new_text(spec.doc)) : nb::object(nb::none());
  nb::object module = nb::borrow(module_name.is_valid() ? module_name : nb::none());
  nb::object closure = std::move(spec.closure);

  auto *f = PyObject_GC_New(FunctionObject, tp);
  if (!f)
    raise_current();
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->module = module.release().ptr();
  f->doc = doc.release().ptr();
  f->dict = nullptr;
  f->annotations = nullptr;
  f->code = nullptr;
  f->closure = closure.is_valid() ? closure.release().ptr() : nullptr;
  f->weakreflist = nullptr;
  f->data = data.release();
  PyObject_GC_Track((PyObject *)f);
  return nb::steal((PyObject *)f);
}

} // namespace lg::rt
