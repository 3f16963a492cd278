// The Python surface shared by every loopguard extension module.
//
// A module describes each of its public functions by a table row (FunctionSpec): name,
// parameters with defaults, annotation texts and enforcement, docstring and a C++ body.
// make_function turns a row into a callable object that binds arguments exactly like the
// package's functions always have (same TypeError texts), exposes __defaults__,
// __annotations__, __code__ and friends for inspect, carries a __dict__ so functools.wraps
// works, and pickles and copies by reference as Python functions do. Every module's functions
// are of one type, since the runtime is one library for the whole package.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// What the runtime library offers the modules; everything else in it stays its own. A function
// of the runtime's .cpp files that a module calls needs it (nanobind's types are hidden, and
// so is any function whose parameters name one), or the module fails to load.
#define LG_RT_API [[gnu::visibility("default")]]

namespace lg::rt {

namespace nb = nanobind;

// ---------------------------------------------------------------------------------------------
// Errors. Bodies report failures by throwing; the function type turns every C++ exception into
// the intended Python exception before returning to the interpreter.

// Sets a Python exception with a printf-style message (PyErr_Format rules) and throws.
[[noreturn]] LG_RT_API void raise(PyObject *type, const char *fmt, ...);
// Throws for the Python exception that is already set.
[[noreturn]] LG_RT_API void raise_current();
// Steals a new reference, throwing when it is null (the C API reported an error).
inline nb::object steal_or_throw(PyObject *p) {
  if (!p)
    raise_current();
  return nb::steal(p);
}
// The TypeError of an enforced annotation: "Argument 'param' has incorrect type (expected
// <expected>, got <type of value>)", with a note that subclasses are refused when subclass_note.
[[noreturn]] LG_RT_API void raise_wrong_type(const char *param, const char *expected,
                                             PyObject *value, bool subclass_note);
// Converts the C++ exception in flight into the matching Python exception (call in a catch).
LG_RT_API void set_python_error_from_current_exception() noexcept;

// The interpreter's assertion switch (__debug__: off when it runs optimised, -O), read when the
// module loads, as for an assert statement of the module's own.
LG_RT_API bool asserts_enabled();
// A failing assert statement: AssertionError with the message, or bare (nullptr).
[[noreturn]] LG_RT_API void assertion_failed(const char *message = nullptr);

// ---------------------------------------------------------------------------------------------
// Argument names in errors. A conversion that fails on an argument (numpy's refusal of its
// values, a sequence of the wrong dimensions, an array where a number belongs) names the
// argument as the caller knows it, keeps the built-in type of its error and chains the error as
// the cause. The function type notes the arguments of the host's call (the outermost call of the
// package in the thread) under their parameter names; a function that hands on a value made
// from its arguments (a slice of a signal, SP - PV, an entry of a setting) names the value with
// a NamedValue for that time.

class NamedValue {
public:
  // Borrows: `value` and `name` must outlive the scope (nothing is released when it ends, so
  // that ending it needs no thread state).
  LG_RT_API NamedValue(nb::handle value, const char *name) noexcept;
  LG_RT_API ~NamedValue();
  NamedValue(const NamedValue &) = delete;
  NamedValue &operator=(const NamedValue &) = delete;

private:
  friend const char *argument_name(nb::handle h, const char *fallback);
  PyObject *value_;
  const char *name_;
  NamedValue *outer_;
};

// The name of h for an error: the innermost NamedValue's of the host's call, else the parameter
// of the host's call that h is bound to (`fallback` when it names one of several such
// parameters), else `fallback` (null: h has no name).
LG_RT_API const char *argument_name(nb::handle h, const char *fallback = nullptr);

// In the catch block of a failed conversion of h: when the error is a TypeError, ValueError or
// OverflowError (numpy's subclasses included) and h has a name (argument_name(h, fallback)),
// raises "<name> <predicate>: <the error's text>" of that built-in type, the error as its
// cause; otherwise returns, for the caller to rethrow. The predicate says what h must be: "must
// be a number", "must hold real numbers".
LG_RT_API void name_failure(const nb::python_error &e, nb::handle h, const char *predicate,
                            const char *fallback = nullptr);
// Runs f, a conversion of h, its failure named as name_failure names it.
template <class F>
decltype(auto) converting(nb::handle h, const char *predicate, F &&f,
                          const char *fallback = nullptr) {
  try {
    return std::forward<F>(f)();
  } catch (nb::python_error &e) {
    name_failure(e, h, predicate, fallback);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Function table rows.

enum class Kind : std::uint8_t { positional, var_positional, keyword_only, var_keyword };

// What binding does with an argument before the body runs (enforced annotations).
enum class Check : std::uint8_t {
  none,       // any object
  exact_dict, // exactly dict, no subclass, not None
  exact_str,  // exactly str
  to_int,     // int as is; another number through int(), truncating; text and None refused
  to_float,   // converted to a double through float(); the body receives a Python float
};

struct Param {
  const char *name;
  nb::object default_value; // empty: required
  const char *annotation = nullptr;
  Check check = Check::none;
  Kind kind = Kind::positional;

  Param(const char *n) : name(n) {}
  Param(const char *n, nb::object d) : name(n), default_value(std::move(d)) {}
  // Annotation text, optionally enforced.
  Param &&ann(const char *text, Check c = Check::none) && {
    annotation = text;
    check = c;
    return std::move(*this);
  }
  Param &&as(Kind k) && {
    kind = k;
    return std::move(*this);
  }
};

// Shorthands for table rows. A required keyword-only parameter is
// Param(name).as(Kind::keyword_only).
inline Param var_args(const char *name) { return Param(name).as(Kind::var_positional); }
inline Param var_kwargs(const char *name) { return Param(name).as(Kind::var_keyword); }
inline Param kw_only(const char *name, nb::object d) {
  return Param(name, std::move(d)).as(Kind::keyword_only);
}

// A parameter that must be exactly a dict (the workflow dictionaries d1, d2, d3 ...).
inline Param dict_param(const char *name) { return Param(name).ann("dict", Check::exact_dict); }

struct FunctionObject;
class LateName;

// The bound arguments in parameter order: positional parameters, then the *args tuple, the
// keyword-only parameters and the **kwargs dict where the function has them. Every slot holds
// an object (defaults filled in, enforced annotations applied).
struct Args {
  PyObject *const *items;
  std::size_t size;
  nb::handle operator[](std::size_t i) const { return items[i]; }
};

using Body = nb::object (*)(FunctionObject &self, Args args);

struct FunctionSpec {
  const char *name;
  std::vector<Param> params;
  Body body;
  const char *doc = nullptr;
  const char *return_annotation = nullptr;
  const char *qualname = nullptr; // defaults to name
  nb::object closure = {};        // what the body closes over (the task of a decorator ...)
  LateName *late = nullptr;       // the late name that calls this function by its name
};

// Creates the function object; module_name becomes __module__. A malformed row (no name or
// body, a parameter without a name or named twice, kinds out of the order positional, *args,
// keyword-only, **kwargs, a required positional parameter after one with a default, a default
// or an enforced annotation on *args or **kwargs) raises RuntimeError naming module and row.
LG_RT_API nb::object make_function(FunctionSpec spec, nb::handle module_name);
// The closure object of a function made by make_function (None when it has none).
LG_RT_API nb::handle closure_of(FunctionObject &self);
// Its __module__ as it is bound now.
LG_RT_API nb::handle module_of(FunctionObject &self);

// ---------------------------------------------------------------------------------------------
// Module setup: binds a module's attributes in the order its load steps give.
//
// The runtime is one library for every module of the package; what belongs to one extension
// module (its late names, nanobind's state it was loaded with) is handed over by the module's
// own code, inline below.
//
// Every module's load creates one first thing. A late name is named by the
// binding step of the name it stands for (the row of a function, an import, a binding), and
// set up when the load steps end (the setup goes out of scope without an exception in flight),
// with the object bound under that name then as its original. The load is refused with a
// RuntimeError naming the module when a late name is named by no step of the load, or names
// something bound nowhere (neither in its namespace nor among the builtins), so a forgotten or
// misspelt late name fails at import, never at first use.

// A name a `from ... import` step binds, and the late name that stands for it, if any.
struct Imported {
  const char *name;
  LateName *late = nullptr;
  Imported(const char *n) : name(n) {}
  Imported(const char *n, LateName &l) : name(n), late(&l) {}
};

namespace detail {
// The late names declared in the extension module that compiles this: hidden, so that every
// module has a list of its own.
[[gnu::visibility("hidden")]] inline LateName *module_late_names = nullptr;
} // namespace detail

class ModuleSetup {
public:
  explicit ModuleSetup(nb::module_ m)
      : ModuleSetup(std::move(m), detail::module_late_names, nb::detail::internals) {}
  ModuleSetup(const ModuleSetup &) = delete;
  ModuleSetup &operator=(const ModuleSetup &) = delete;
  LG_RT_API ~ModuleSetup() noexcept(false);
  nb::module_ &module() { return m_; }
  nb::handle name() const { return name_; }
  // import module_name (a dotted name); returns the module object (the leaf for dotted names).
  LG_RT_API static nb::object import(const char *module_name);
  // Binds obj as attribute name.
  LG_RT_API void bind(const char *name, nb::handle obj, LateName *late = nullptr);
  // import module_name and bind it as `as`.
  LG_RT_API nb::object bind_import(const char *as, const char *module_name,
                                   LateName *late = nullptr);
  // from module_name import names..., each bound under its own name, in order.
  LG_RT_API void bind_from(const char *module_name, std::initializer_list<Imported> names);
  // Creates the function of a table row and binds it under its name.
  LG_RT_API nb::object def(FunctionSpec spec);
  // Creates a task function, wraps it once with the module's bound task_decorator2 and binds
  // the wrapper under the task's name; returns the wrapper.
  LG_RT_API nb::object def_task(FunctionSpec spec);
  // A late name for a name no step of this load binds: a builtin (print, open), a name bound
  // only on some paths of the load (Unbound::allowed: calling it while unbound raises
  // NameError as Python does), or an attribute of another module's namespace, looked up there
  // at each call.
  enum class Unbound : std::uint8_t { refused, allowed };
  LG_RT_API void late(LateName &late, const char *name, Unbound unbound = Unbound::refused);
  LG_RT_API void late(LateName &late, nb::handle module, const char *name);
  // Reads an attribute of the module as it is bound now.
  LG_RT_API nb::object attr(const char *name) const;

private:
  LG_RT_API ModuleSetup(nb::module_ m, LateName *&late_names, nb::detail::nb_internals *nanobind);

  struct Pending {
    LateName *late;
    nb::object module; // empty: this module
    const char *name;
    Unbound unbound;
  };
  void name_late(LateName *late, const char *name, nb::handle module = {},
                 Unbound unbound = Unbound::refused);
  void set_up_late_names();

  nb::module_ m_;
  nb::object name_;
  LateName *&late_names_;
  int exceptions_at_start_;
  std::vector<Pending> pending_;
};

// ---------------------------------------------------------------------------------------------
// Host code called back. The pool's scope (numpy's allocation policy over the pool, the release
// of its surplus when the host's call ends) is the package's own work: while the package calls
// the host's code (a function it was given, a name the host replaced, the host's own modules,
// loggers and streams), numpy's policy is the one the host had, and the thread counts as outside
// the package. The host's arrays are then its own, a call of the package made there is a host's
// call (it ends with the pool within its bound), and what the host drops goes back at once.

// Whether h is a function of the package (made by make_function): calling it runs no host code.
LG_RT_API bool is_function(nb::handle h);

// The scope of one call of host code: everything set back as it was when it ends, an error in
// flight kept as it is. Outside any call of the package it does nothing.
class HostCall {
public:
  HostCall() { enter(); }
  // A call of `callee`: nothing to do when it is a function of the package.
  explicit HostCall(nb::handle callee) {
    if (!is_function(callee))
      enter();
  }
  ~HostCall() {
    if (active_)
      leave();
  }
  HostCall(const HostCall &) = delete;
  HostCall &operator=(const HostCall &) = delete;

private:
  LG_RT_API void enter();
  LG_RT_API void leave() noexcept;

  bool active_ = false;
  int depth_ = 0;              // the thread's depth of package calls before the scope
  PyObject *pooled_ = nullptr; // numpy's policy before the scope, set back after it
  PyObject *host_ = nullptr;   // the host's policy the thread had noted before the scope
};

// ---------------------------------------------------------------------------------------------
// Late binding: a name the module looks up in its own namespace at call time, so that a
// replaced module attribute (a host's patch, a test's monkeypatch) is the one called. While
// the attribute is still the object bound at load, callers take their direct C++ path.
//
// A LateName is declared once, at namespace scope, and named by the load step that binds its
// name (see ModuleSetup). Every LateName of an extension module is listed in that module's list
// from its construction to its destruction, with the place of its declaration, so that the
// module's load can refuse one that no step names.

// How an object path's result is read as the C++ path's result type R: one specialisation per
// result type, the one place where such a result is converted. The default is nanobind's cast.
template <class R> struct FromPy {
  static R convert(nb::object o) { return nb::cast<R>(o); }
};
template <> struct FromPy<nb::object> {
  static nb::object convert(nb::object o) { return o; }
};

// A keyword argument of an object-path call that is made only when the object path is taken:
// keyword("weights", [&] { return ...; }) beside the positional lambdas.
template <class F> struct Keyword {
  const char *name;
  F make;
};
template <class F> Keyword<F> keyword(const char *name, F make) { return {name, std::move(make)}; }

class Reached;

namespace detail {
template <class T> struct is_keyword : std::false_type {};
template <class F> struct is_keyword<Keyword<F>> : std::true_type {};
template <class T> struct is_accessor : std::false_type {};
template <class Impl> struct is_accessor<nb::detail::accessor<Impl>> : std::true_type {};
// Whether an argument of an object-path call is a C++ callable without parameters that makes
// the argument (a lambda): Python objects, nanobind's accessors and objects reached through a
// late name are callable too, and are passed as they are.
template <class A>
inline constexpr bool makes_argument =
    std::is_invocable_v<A &> && !std::is_base_of_v<nb::handle, A> && !is_accessor<A>::value &&
    !std::is_same_v<A, Reached>;
// An argument of an object-path call: given as a lambda, it is made only when the object path
// is taken; given as an object reached through a late name, it is that object.
template <class A> decltype(auto) made(A &&a) {
  if constexpr (is_keyword<std::remove_cvref_t<A>>::value)
    return nb::arg(a.name) = a.make();
  else if constexpr (std::is_same_v<std::remove_cvref_t<A>, Reached>)
    return nb::object(a.object());
  else if constexpr (makes_argument<std::remove_cvref_t<A>>)
    return std::forward<A>(a)();
  else
    return std::forward<A>(a);
}
} // namespace detail

// Calls a Python object with args (nanobind arguments, keywords as "kw"_a = v), made left to
// right as Python evaluates a call's arguments (a C++ lambda among them is made here); its
// result read by FromPy<R>. The call itself (not the making of its arguments, nor the reading of
// its result) is host code unless `f` is the `original` object of a late name or a function of
// the package.
template <class R = nb::object, class... A> R call_made(nb::handle f, bool original, A &&...args) {
  std::tuple<decltype(detail::made(std::forward<A>(args)))...> made{
      detail::made(std::forward<A>(args))...};
  nb::object result;
  if (original) {
    result = std::apply(f, std::move(made));
  } else {
    const HostCall host(f);
    result = std::apply(f, std::move(made));
  }
  return FromPy<R>::convert(std::move(result));
}

// The object a late name stands for at one moment, or an object reached from it (an attribute,
// what a call returned), and whether it is the package's own: the original, or reached from the
// original. What is not the package's own is host code: its attributes are read, and it is
// called, in a HostCall. This is the one way to reach an attribute or a method through a late
// name (late.attr(name), or reach() for a step that uses the name several times), so that a
// name the host replaced never runs in the package's scope; on the original it costs nothing
// beyond the attribute read itself.
class Reached {
public:
  Reached(nb::object f, bool original) : f_(std::move(f)), original_(original) {}
  bool is_original() const { return original_; }
  const nb::object &object() const { return f_; }

  // As LateCalls::call and LateCalls::call_object, on the object reached.
  template <class R = nb::object, class Native, class... A>
  R call(Native &&native, A &&...args) const {
    if (original_)
      return std::forward<Native>(native)();
    return call_made<R>(f_, false, std::forward<A>(args)...);
  }
  template <class R = nb::object, class... A> R call_object(A &&...args) const {
    return call_made<R>(f_, original_, std::forward<A>(args)...);
  }

  // The attribute `name`, with getattr's own errors: the package's own when this is, else read
  // in a HostCall (a property, a module's __getattr__) and host code to call.
  LG_RT_API Reached attr(const char *name) const;
  // Calls the object as call_object does; what it returns is the package's own when this is (a
  // figure of pyplot, a parser of configparser, a file of open), else the host's.
  template <class... A> Reached operator()(A &&...args) const {
    return {call_made(f_, original_, std::forward<A>(args)...), original_};
  }
  // The same object as host code, whatever it is: a function that runs host code it is handed or
  // has been set up with (pickle.dump of the host's objects, the GUI loop of pyplot.show).
  Reached host() const { return {f_, false}; }

private:
  nb::object f_;
  bool original_;
};

// An object that is the host's by nature (one it gave, one its code returned): everything reached
// through it is host code.
inline Reached host_object(nb::handle obj) { return {nb::borrow(obj), false}; }

// How a late name is called: the one protocol of LateName (a name of the module namespace) and
// LateAttr (a library function reached through one). Self provides get() (the object bound now)
// and original_now(f) (whether it is the original now; f receives the object bound now).
//
// - call<R>(native, args...): native() while the name is the original, else the bound object
//   called with args (keywords as "kw"_a = v; an argument given as a callable without
//   parameters, or a keyword as keyword(name, callable), is made only then), its result read
//   by FromPy<R>: the typed call, for a step with a C++ path of its own. An object other than
//   the original is host code, called in a HostCall (call_object and reach() alike).
// - call_object<R>(args...): always the bound object, its result read by FromPy<R>: for a step
//   whose C++ path is not the call itself (a loop over candidates, a helper run for its result).
// - reach(): the object and whether it is the original, for a step that calls it repeatedly.
// - attr(name): an attribute or method of the object bound now, host code unless the name is the
//   original (see Reached).
// - all_original(a, b, ...) (below): whether every one of several names is its original now, for
//   a step that picks a whole algorithm by them.
//
// A module writes an is_original() branch only where the two paths do something other than
// calling the name (a cache, a check made in advance), with a one-line reason.
template <class Self> class LateCalls {
public:
  template <class R = nb::object, class Native, class... A>
  R call(Native &&native, A &&...args) const {
    nb::object f;
    if (self().original_now(f))
      return std::forward<Native>(native)();
    return call_made<R>(f, false, std::forward<A>(args)...);
  }
  template <class R = nb::object, class... A> R call_object(A &&...args) const {
    nb::object f;
    const bool original = self().original_now(f);
    return call_made<R>(f, original, std::forward<A>(args)...);
  }
  Reached reach() const {
    nb::object f;
    const bool original = self().original_now(f);
    return {std::move(f), original};
  }
  // reach().attr(name): an attribute or method of the object bound now (see Reached).
  Reached attr(const char *name) const { return reach().attr(name); }
  // Whether the name is bound now to its original.
  bool is_original() const {
    nb::object f;
    return self().original_now(f);
  }

private:
  const Self &self() const { return static_cast<const Self &>(*this); }
};

// Whether every one of the late names (LateName, LateAttr, Reached) is its original now; the
// first that is not ends the check.
template <class... L> bool all_original(const L &...late) { return (late.is_original() && ...); }

class LateName : public LateCalls<LateName> {
public:
  LateName(std::source_location declared = std::source_location::current())
      : LateName(detail::module_late_names, declared) {}
  LateName(const LateName &) = delete;
  LateName &operator=(const LateName &) = delete;
  LG_RT_API ~LateName();
  // The object bound under the name now (module namespace, then builtins); NameError if none.
  // A value to read or pass on; its attributes and methods are reached through attr() or reach().
  LG_RT_API nb::object get() const;
  bool is_original(nb::handle h) const { return h.ptr() == original_; }
  using LateCalls::is_original;
  bool original_now(nb::object &f) const {
    f = get();
    return is_original(f);
  }
  nb::handle name() const { return name_; }
  bool is_set() const { return dict_ != nullptr; }

private:
  friend class ModuleSetup;
  LG_RT_API LateName(LateName *&list, std::source_location declared);
  // Remembers the namespace, the name and the object bound now as the original.
  void init(nb::handle module, const char *name);

  PyObject *dict_ = nullptr; // kept for the life of the process
  PyObject *name_ = nullptr;
  PyObject *original_ = nullptr;
  std::source_location declared_;
  LateName **list_;                            // the extension module's list, newest first
  LateName *prev_ = nullptr, *next_ = nullptr; // neighbours in it
};

// A library function reached through a late name at the call: a dotted attribute path below the
// name (linalg.lstsq below the module's `np`, csd below its `signal`), looked up each time as the
// module's own names are. While the object reached is the one reached at load, the step's C++
// path serves the call; otherwise the object reached is called. The check costs a dictionary
// look-up per step where the path runs through plain modules, and a pointer compare.
class LateAttr : public LateCalls<LateAttr> {
public:
  using Reached = lg::rt::Reached;
  LateAttr() = default;
  LateAttr(const LateAttr &) = delete;
  LateAttr &operator=(const LateAttr &) = delete;
  // Names the path below base; the object reached now becomes the original (the AttributeError
  // Python raises when a step is missing).
  LG_RT_API void init(const LateName &base, const char *path);
  // The object reached now, with getattr's own errors.
  LG_RT_API nb::object get() const;
  bool is_original(nb::handle f) const { return f.ptr() == original_.ptr(); }
  using LateCalls::is_original;
  LG_RT_API bool original_now(nb::object &f) const;

private:
  const LateName *base_ = nullptr;
  // Held for the life of the process: interned attribute names, and the object reached at load
  // (so that no later object can take its address).
  std::vector<nb::handle> path_;
  nb::handle original_;
};

// ---------------------------------------------------------------------------------------------
// Scalars.

// A Python int from a double that holds an integral value; NaN and infinity raise as int()
// does (ValueError, OverflowError).
LG_RT_API nb::object py_int_from_double(double v);
// int(v) of a Python number object (truncating), as a C++ integer; errors as int() raises.
LG_RT_API long long as_long_long(nb::handle v);
// float(v) of a Python object, errors as float() raises.
LG_RT_API double as_double(nb::handle v);

// The one __index__ conversion: operator.index(v), the integer an object stands for (an int as
// it is, another object through its __index__; a float or a text is refused). Each use reads the
// value by the rule it needs.
struct Index {
  nb::handle given; // the object converted
  nb::object obj;   // operator.index(given), a Python int
  long long value;  // its value, saturated to the long long range
  int overflow;     // -1 or 1 when the int lies below or above that range, else 0

  // The value, or OverflowError "int too big to convert" beyond the range (the rule of a
  // conversion to a C++ integer).
  LG_RT_API long long exact() const;
  // The value clamped to the index range (the slice-bound rule).
  Py_ssize_t clamped() const { return (Py_ssize_t)value; }
  // The value as an index-sized integer; beyond the range `error` (IndexError, OverflowError ...)
  // "cannot fit 'T' into an index-sized integer", T the type of the object given.
  LG_RT_API Py_ssize_t sized(PyObject *error) const;
};
// The TypeError for an object without __index__.
enum class NotIndex : std::uint8_t {
  interpreter, // "'T' object cannot be interpreted as an integer" (operator.index)
  slice,       // "slice indices must be integers or None or have an __index__ method"
};
LG_RT_API Index as_index(nb::handle v, NotIndex refused = NotIndex::interpreter);
// Whether v has __index__ (operator.index takes it).
LG_RT_API bool has_index(nb::handle v);

// ---------------------------------------------------------------------------------------------
// Threads: numeric work runs without the GIL, so that a host's threads assess loops in parallel.
//
// Work that is numeric from end to end releases the GIL for its whole body with a scoped block,
// `{ nb::gil_scoped_release unlocked; ... }` (nanobind's own guard: the scope shows what runs
// unlocked, and an exception leaves it with the GIL held again). Work whose size decides goes
// through unlocked_for, the one size rule.

// Work on at least this many elements runs without the GIL; on fewer, releasing and taking the
// GIL back costs more than other threads gain.
inline constexpr std::size_t kUnlockedFrom = std::size_t(1) << 15;
// f() and its result, with the GIL released while it runs when the work covers at least
// kUnlockedFrom elements. f touches no Python object.
template <class F> decltype(auto) unlocked_for(std::size_t elements, F &&f) {
  if (elements < kUnlockedFrom)
    return std::forward<F>(f)();
  nb::gil_scoped_release unlocked;
  return std::forward<F>(f)();
}

} // namespace lg::rt
