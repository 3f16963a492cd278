// Module setup in the order of a module's load steps, and late-bound names.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>

namespace lg::rt {

namespace {

// The declaring source file from the package's source folder on, without the build's path.
const char *source_path(const std::source_location &where) {
  const char *file = where.file_name();
  const char *src = nullptr;
  for (const char *p = std::strstr(file, "src/"); p; p = std::strstr(p + 1, "src/"))
    src = p;
  return src ? src + 4 : file;
}

// The interpreter's assertion switch, read by every module's load (one interpreter, one value).
bool debug_at_load = true;

} // namespace

bool asserts_enabled() { return debug_at_load; }

void assertion_failed(const char *message) {
  if (message)
    raise(PyExc_AssertionError, "%s", message);
  PyErr_SetNone(PyExc_AssertionError);
  raise_current();
}

ModuleSetup::ModuleSetup(nb::module_ m, LateName *&late_names, nb::detail::nb_internals *nanobind)
    : m_(std::move(m)), late_names_(late_names), exceptions_at_start_(std::uncaught_exceptions()) {
  // The runtime's own use of nanobind runs on the state the modules share (one per interpreter).
  nb::detail::internals = nanobind;
  name_ = m_.attr("__name__");
  debug_at_load = nb::module_::import_("sys").attr("flags").attr("optimize").equal(nb::int_(0));
}

// A late name is usable from the step that names it (a later load step may call it); its
// original is taken again when the load ends.
void ModuleSetup::name_late(LateName *late, const char *name, nb::handle module, Unbound unbound) {
  if (!late)
    return;
  late->init(module ? module : nb::handle(m_), name);
  pending_.push_back({late, module ? nb::borrow(module) : nb::object(), name, unbound});
}

// Each named late name takes the object bound under its name at the end of the load as its
// original; a name bound nowhere is refused (a misspelt name or a missing binding step).
void ModuleSetup::set_up_late_names() {
  for (auto p = pending_.begin(); p != pending_.end(); ++p)
    if (std::any_of(pending_.begin(), p, [&](const Pending &q) { return q.late == p->late; }))
      raise(PyExc_RuntimeError, "%U: late-bound name '%s' is named by more than one load step",
            name_.ptr(), p->name);
  for (const Pending &p : pending_) {
    nb::handle ns = p.module ? nb::handle(p.module) : nb::handle(m_);
    p.late->init(ns, p.name);
    if (!p.late->original_ && p.unbound == Unbound::refused &&
        !PyDict_GetItemString(PyEval_GetBuiltins(), p.name))
      raise(PyExc_RuntimeError, "%U: late-bound name '%s' is bound neither in %U nor as a builtin",
            name_.ptr(), p.name, nb::object(ns.attr("__name__")).ptr());
  }
}

ModuleSetup::~ModuleSetup() noexcept(false) {
  if (std::uncaught_exceptions() != exceptions_at_start_)
    return; // the load already fails with its own error
  set_up_late_names();
  // The list is newest first: report the first one constructed.
  const LateName *unset = nullptr;
  for (const LateName *n = late_names_; n; n = n->next_)
    if (!n->is_set())
      unset = n;
  if (!unset)
    return;
  // Members of one struct or array share their declaration's place: count them in address
  // order, which is their order of declaration.
  const std::source_location &at = unset->declared_;
  unsigned same_place = 0, before = 0;
  for (const LateName *n = late_names_; n; n = n->next_) {
    if (n->declared_.line() != at.line() || n->declared_.column() != at.column() ||
        std::strcmp(n->declared_.file_name(), at.file_name()) != 0)
      continue;
    ++same_place;
    if (std::less<const LateName *>()(n, unset))
      ++before;
  }
  if (same_place == 1)
    raise(PyExc_RuntimeError,
          "%U: the late-bound name declared at %s:%u:%u is named by no step of the module's load",
          name_.ptr(), source_path(at), (unsigned)at.line(), (unsigned)at.column());
  raise(PyExc_RuntimeError,
        "%U: late-bound name %u of the %u declared at %s:%u:%u is named by no step of the "
        "module's load",
        name_.ptr(), before + 1, same_place, source_path(at), (unsigned)at.line(),
        (unsigned)at.column());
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

void ModuleSetup::bind(const char *name, nb::handle obj, LateName *late) {
  if (PyObject_SetAttrString(m_.ptr(), name, obj.ptr()) < 0)
    raise_current();
  name_late(late, name);
}

nb::object ModuleSetup::bind_import(const char *as, const char *module_name, LateName *late) {
  nb::object mod = import(module_name);
  bind(as, mod, late);
  return mod;
}

void ModuleSetup::bind_from(const char *module_name, std::initializer_list<Imported> names) {
  nb::object mod = import(module_name);
  for (const Imported &imported : names) {
    const char *n = imported.name;
    PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
    if (!v) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module_name);
      }
      raise_current();
    }
    nb::object obj = nb::steal(v);
    bind(n, obj, imported.late);
  }
}

void ModuleSetup::late(LateName &late, const char *name, Unbound unbound) {
  name_late(&late, name, {}, unbound);
}

void ModuleSetup::late(LateName &late, nb::handle module, const char *name) {
  name_late(&late, name, module);
}

nb::object ModuleSetup::def(FunctionSpec spec) {
  const char *name = spec.name;
  LateName *late = spec.late;
  nb::object f = make_function(std::move(spec), name_);
  bind(name, f, late);
  return f;
}

nb::object ModuleSetup::def_task(FunctionSpec spec) {
  const char *name = spec.name;
  LateName *late = spec.late;
  nb::object task = make_function(std::move(spec), name_);
  nb::object wrapper = attr("task_decorator2")(task);
  bind(name, wrapper, late);
  return wrapper;
}

nb::object ModuleSetup::attr(const char *name) const {
  return steal_or_throw(PyObject_GetAttrString(m_.ptr(), name));
}

LateName::LateName(LateName *&list, std::source_location declared)
    : declared_(declared), list_(&list) {
  next_ = list;
  if (next_)
    next_->prev_ = this;
  list = this;
}

// The references stay: a LateName of static storage is destroyed after the interpreter.
LateName::~LateName() {
  if (prev_)
    prev_->next_ = next_;
  else
    *list_ = next_;
  if (next_)
    next_->prev_ = prev_;
}

void LateName::init(nb::handle module, const char *name) {
  PyObject *d = PyModule_GetDict(module.ptr()); // borrowed
  if (!d)
    raise_current();
  nb::object n = steal_or_throw(PyUnicode_InternFromString(name));
  PyObject *v = PyDict_GetItemWithError(d, n.ptr());
  if (!v && PyErr_Occurred())
    raise_current();
  // Held for the life of the process, so that a later object can never reuse its address and
  // pass for the original. Set only once every step has succeeded.
  name_ = n.release().ptr();
  original_ = Py_XNewRef(v);
  dict_ = Py_NewRef(d);
}

nb::object LateName::get() const {
  if (!dict_) // refused at load; a LateName made later must be set up before use
    raise(PyExc_SystemError, "late-bound name used before it was set up");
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

namespace lg::rt {

void LateAttr::init(const LateName &base, const char *path) {
  base_ = &base;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t dot = rest.find('.');
    const std::string_view step = rest.substr(0, dot);
    PyObject *name = PyUnicode_FromStringAndSize(step.data(), (Py_ssize_t)step.size());
    if (!name)
      raise_current();
    PyUnicode_InternInPlace(&name); // interned: attribute reads compare names by address
    path_.push_back(name);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  original_ = get().release();
}

Reached Reached::attr(const char *name) const {
  if (original_)
    return {f_.attr(name), true};
  nb::object v;
  {
    const HostCall host(f_);
    v = f_.attr(name);
  }
  return {std::move(v), false};
}

nb::object LateAttr::get() const {
  nb::object v = base_->get();
  for (nb::handle name : path_)
    v = v.attr(name);
  return v;
}

namespace {

// What getattr(v, name) finds, without a new reference, when v is a plain module whose
// namespace holds name (a module's type has no data descriptor of these names, so its
// namespace decides); nullptr otherwise.
PyObject *module_member(PyObject *v, PyObject *name) {
  if (!PyModule_CheckExact(v))
    return nullptr;
  PyObject *d = PyModule_GetDict(v);
  return d ? PyDict_GetItem(d, name) : nullptr; // interned text keys: no Python code runs
}

} // namespace

bool LateAttr::original_now(nb::object &f) const {
  nb::object base = base_->get();
  PyObject *v = base.ptr();
  for (nb::handle name : path_) {
    v = module_member(v, name.ptr());
    if (!v) { // the general look-up, with getattr's own errors
      f = get();
      return is_original(f);
    }
  }
  f = nb::borrow(v);
  return v == original_.ptr();
}

} // namespace lg::rt
