// Module setup in documented load order, and late-bound names.
#include "runtime/runtime.hpp"

#include "numeric/fft.hpp"

namespace lg::rt {

// Every module's load makes FFTW's planner thread-safe before any of its functions can plan.
ModuleSetup::ModuleSetup(nb::module_ m) : m_(std::move(m)) {
  name_ = m_.attr("__name__");
  num::setup_fft_planner();
}

nb::object ModuleSetup::import(const char *module_name) {
  // import_ of a dotted name returns the top package; fetch the leaf from sys.modules.
  nb::object top = steal_or_throw(PyImport_ImportModule(module_name));
  PyObject *mods = PyImport_GetModuleDict();
  PyObject *leaf = PyDict_GetItemString(mods, module_name);
  if (leaf)
    return nb::borrow(leaf);
  return top;
}

void ModuleSetup::bind(const char *name, nb::handle obj) {
  if (PyObject_SetAttrString(m_.ptr(), name, obj.ptr()) < 0)
    raise_current();
}

nb::object ModuleSetup::bind_import(const char *as, const char *module_name) {
  nb::object mod = import(module_name);
  bind(as, mod);
  return mod;
}

void ModuleSetup::bind_from(const char *module_name, std::initializer_list<const char *> names) {
  nb::object mod = import(module_name);
  for (const char *n : names) {
    PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
    if (!v) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module_name);
      }
      raise_current();
    }
    nb::object obj = nb::steal(v);
    bind(n, obj);
  }
}

nb::object ModuleSetup::def(FunctionSpec spec) {
  const char *name = spec.name;
  nb::object f = make_function(std::move(spec), name_);
  bind(name, f);
  return f;
}

nb::object ModuleSetup::def_task(FunctionSpec spec) {
  const char *name = spec.name;
  nb::object task = make_function(std::move(spec), name_);
  nb::object wrapper = attr("task_decorator2")(task);
  bind(name, wrapper);
  return wrapper;
}

nb::object ModuleSetup::attr(const char *name) const {
  return steal_or_throw(PyObject_GetAttrString(m_.ptr(), name));
}

nb::object new_dict() { return steal_or_throw(PyDict_New()); }

nb::object get_item(nb::handle obj, nb::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

nb::object get_item(nb::handle obj, const char *key) { return get_item(obj, py_str(key)); }

nb::object get_index(nb::handle obj, Py_ssize_t i) { return get_item(obj, py_int(i)); }

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0)
    raise_current();
}

void set_item(nb::handle obj, const char *key, nb::handle value) {
  set_item(obj, py_str(key), value);
}

nb::object pair(nb::handle first, nb::handle second) {
  return steal_or_throw(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

Py_ssize_t length_of(nb::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0)
    raise_current();
  return n;
}

void LateName::init(nb::handle module, const char *name) {
  PyObject *d = PyModule_GetDict(module.ptr()); // borrowed
  if (!d)
    raise_current();
  dict_ = Py_NewRef(d);
  name_ = PyUnicode_InternFromString(name);
  if (!name_)
    raise_current();
  PyObject *v = PyDict_GetItemWithError(dict_, name_);
  if (!v && PyErr_Occurred())
    raise_current();
  // Held for the life of the process, so that a later object can never reuse its address and
  // pass for the original.
  original_ = Py_XNewRef(v);
}

nb::object LateName::get() const {
  PyObject *v = PyDict_GetItemWithError(dict_, name_);
  if (v)
    return nb::borrow(v);
  if (PyErr_Occurred())
    raise_current();
  PyObject *builtins = PyEval_GetBuiltins();
  if (builtins) {
    v = PyDict_GetItemWithError(builtins, name_);
    if (v)
      return nb::borrow(v);
    if (PyErr_Occurred())
      raise_current();
  }
  raise(PyExc_NameError, "name '%U' is not defined", name_);
}

} // namespace lg::rt
