// Shared helpers of the package: the task decorator that merges task results into the workflow
// dictionaries, the run-time logging decorator, NaN repair, run search and analysis windows.
#include "numeric/nan_fill.hpp"
#include "numeric/runs.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace {

using namespace lg::prelude;

// Names the module reads at call time.
rt::LateName late_time, late_logger, late_functools, late_np;

// ---------------------------------------------------------------------------------------------
// NaN repair

nb::object full_slice() { return slice(nb::none(), nb::none()); }

// The repair's steps on any sequence, through numpy: used for everything but a writeable 1-D
// float64 array, so that other inputs pass or fail exactly as numpy decides.
void nan_fill_generic(nb::handle arr, Py_ssize_t n) {
  nb::object np = late_np.get();
  nb::object mask = np.attr("isnan")(arr);
  if (!rt::truth(mask.attr("any")()))
    return;
  nb::object valid = steal_or_throw(PyNumber_Invert(mask.ptr()));
  if (!rt::truth(valid.attr("any")())) {
    set_item(arr, full_slice(), rt::py_float(0.0));
    return;
  }
  nb::object idx = np.attr("where")(valid, np.attr("arange")(n), 0);
  np.attr("maximum").attr("accumulate")(idx, nb::arg("out") = idx);
  nb::object first_valid = valid.attr("argmax")();
  nb::object gathered = steal_or_throw(PyObject_GetItem(arr.ptr(), idx.ptr()));
  set_item(arr, full_slice(), gathered);
  if (rt::as_long_long(first_valid) > 0) {
    nb::object head = slice(nb::none(), first_valid);
    nb::object value = steal_or_throw(PyObject_GetItem(arr.ptr(), first_valid.ptr()));
    set_item(arr, head, value);
  }
}

nb::object nan_forward_fill_1d_inplace(FunctionObject &, Args a) {
  nb::handle arr = a[0];
  Py_ssize_t n = PyObject_Length(arr.ptr());
  if (n < 0)
    rt::raise_current();
  if (n == 0)
    return nb::none();
  if (PyArray_CheckExact(arr.ptr())) {
    auto *pa = (PyArrayObject *)arr.ptr();
    // The kernel reads native doubles: a byte-swapped float64 ('>f8' here) goes through numpy.
    if (PyArray_NDIM(pa) == 1 && PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(pa) &&
        PyArray_ISWRITEABLE(pa) && PyArray_ISALIGNED(pa) &&
        PyArray_STRIDE(pa, 0) % (npy_intp)sizeof(double) == 0) {
      lg::num::nan_forward_fill((double *)PyArray_DATA(pa), PyArray_DIM(pa, 0),
                                PyArray_STRIDE(pa, 0) / (npy_intp)sizeof(double));
      return nb::none();
    }
  }
  nan_fill_generic(arr, n);
  return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Task decorator

nb::object pop_or_zero(nb::handle d, const char *key) {
  return steal_or_throw(PyObject_CallMethod(d.ptr(), "pop", "si", key, 0));
}

// Adds the entry `key` of the task's dictionary (0 when absent) to d3[total_key].
void add_code(nb::handle d3, nb::handle task_dict, const char *total_key, const char *key) {
  nb::object total_name = rt::py_str(total_key);
  nb::object total = get_item(d3, total_name); // read before the removal
  nb::object code = pop_or_zero(task_dict, key);
  nb::object sum = steal_or_throw(PyNumber_Add(total.ptr(), code.ptr()));
  set_item(d3, total_name, sum);
}

// One call of the wrapper that task_decorator2 returns: run the task, then merge its codes into
// d3, its published values into d1 and its loop-property updates into d2, for each of the
// three dictionaries the caller passed under its keyword.
nb::object task_wrapper(FunctionObject &self, Args a) {
  nb::handle task = rt::closure_of(self);
  nb::handle args = a[0], kwargs = a[1];
  nb::object value = steal_or_throw(PyObject_Call(task.ptr(), args.ptr(), kwargs.ptr()));
  nb::object task_dict = get_item(value, rt::py_int(0));
  nb::object update = get_item(value, rt::py_int(1));

  if (PyObject *d3 = PyDict_GetItemString(kwargs.ptr(), "d3")) {
    add_code(d3, task_dict, "error_code_all", "error_code");
    add_code(d3, task_dict, "warning_code_all", "warning");
    nb::object ctrl = pop_or_zero(task_dict, "work_flow_ctrl");
    set_item(d3, rt::py_str("work_flow_ctrl"), ctrl);
  }
  if (PyObject *d1 = PyDict_GetItemString(kwargs.ptr(), "d1")) {
    nb::object keys_list = steal_or_throw(PySequence_List(nb::handle(d1).attr("keys")().ptr()));
    nb::object published = new_dict();
    for_each_item(task_dict.attr("items")(), [&](nb::object item) {
      nb::object k = get_item(item, rt::py_int(0));
      int found = PySequence_Contains(keys_list.ptr(), k.ptr());
      if (found < 0)
        rt::raise_current();
      if (found)
        set_item(published, k, get_item(item, rt::py_int(1)));
    });
    nb::handle(d1).attr("update")(published);
  }
  if (PyObject *d2 = PyDict_GetItemString(kwargs.ptr(), "d2")) {
    Py_ssize_t n = PyObject_Length(update.ptr());
    if (n < 0)
      rt::raise_current();
    if (n > 0)
      nb::handle(d2).attr("update")(update);
  }
  return value;
}

nb::object wraps(nb::handle wrapper, nb::handle wrapped) {
  nb::object functools = late_functools.get();
  return functools.attr("wraps")(wrapped)(wrapper);
}

nb::object task_decorator2(FunctionObject &self, Args a) {
  nb::handle task = a[0];
  nb::object wrapper =
      rt::make_function({.name = "wrapper",
                         .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
                         .body = task_wrapper,
                         .qualname = "task_decorator2.<locals>.wrapper",
                         .closure = nb::borrow(task)},
                        rt::module_of(self));
  return wraps(wrapper, task);
}

// ---------------------------------------------------------------------------------------------
// Run-time logging decorator

nb::object timer_wrapper(FunctionObject &self, Args a) {
  nb::handle func = rt::closure_of(self);
  nb::object begin = late_time.get().attr("perf_counter")();
  nb::object value = steal_or_throw(PyObject_Call(func.ptr(), a[0].ptr(), a[1].ptr()));
  nb::object end = late_time.get().attr("perf_counter")();
  nb::object run_time = steal_or_throw(PyNumber_Subtract(end.ptr(), begin.ptr()));
  nb::object name = steal_or_throw(PyObject_Str(func.attr("__name__").ptr()));
  nb::object logger = late_logger.get();
  nb::object limit = rt::py_float(0.1);
  const bool slow = compare(run_time, limit, Py_GT);
  if (slow) {
    nb::object fmt = rt::py_str(".2f");
    nb::object secs = steal_or_throw(PyObject_Format(run_time.ptr(), fmt.ptr()));
    nb::object text =
        steal_or_throw(PyUnicode_FromFormat("%U finished in %U seconds.", name.ptr(), secs.ptr()));
    logger.attr("info")(text);
  } else {
    nb::object text = steal_or_throw(PyUnicode_FromFormat("%U finished.", name.ptr()));
    logger.attr("debug")(text);
  }
  return value;
}

nb::object timer(FunctionObject &self, Args a) {
  nb::handle func = a[0];
  nb::object wrapper =
      rt::make_function({.name = "wrapper",
                         .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
                         .body = timer_wrapper,
                         .qualname = "timer.<locals>.wrapper",
                         .closure = nb::borrow(func)},
                        rt::module_of(self));
  return wraps(wrapper, func);
}

// ---------------------------------------------------------------------------------------------
// Run search: results as the Python run lists callers see.

using lg::num::RunSearch;
using lg::num::Span3;

constexpr double kExactIntLimit = 9007199254740992.0; // 2^53: integers exact in a double
bool asserts_enabled = true;                          // the interpreter's __debug__ at load
rt::LateName late_processing;                         // _start_end_index_processing

// Runs at least this long make the search worth releasing the GIL for.
constexpr std::size_t kReleaseGilAbove = std::size_t(1) << 15;

// A new numpy int64 scalar (np.int64 is the C long type on this platform).
static_assert(sizeof(long) == 8, "np.int64 must be the C long type");
nb::object i64(std::int64_t v) {
  PyObject *o = PyArrayScalar_New(Long);
  if (!o)
    rt::raise_current();
  PyArrayScalar_ASSIGN(o, Long, v);
  return nb::steal(o);
}

// A new reference to a numpy int64 scalar, for the raw list building below.
PyObject *i64_raw(std::int64_t v) {
  PyObject *o = PyArrayScalar_New(Long);
  if (!o)
    rt::raise_current();
  PyArrayScalar_ASSIGN(o, Long, v);
  return o;
}

// A list of three items, taking over the three new references (released on failure).
PyObject *list3_steal(PyObject *a, PyObject *b, PyObject *c) {
  PyObject *l = PyList_New(3);
  if (!l) {
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(c);
    rt::raise_current();
  }
  PyList_SET_ITEM(l, 0, a);
  PyList_SET_ITEM(l, 1, b);
  PyList_SET_ITEM(l, 2, c);
  return l;
}

// Holds the cyclic garbage collector off while many lists are created under the GIL: the
// lists built here cannot form cycles, and collecting young objects millions of times over
// would cost a third of the time. The previous state is restored.
class GcPause {
public:
  explicit GcPause(bool active) : was_enabled_(active && PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_)
      PyGC_Enable();
  }
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;

private:
  bool was_enabled_;
};

// The run-list triple of the current searches. Bounds that come from a run are np.int64, the
// record's edges 0 and n plain ints; a gap's length is np.int64 as soon as one bound is. A
// gap shares its bound objects with the neighbouring runs. Built on the raw C API: results of
// long records hold millions of objects.
nb::object runs_to_lists(const std::vector<Span3> &runs, std::int64_t n) {
  GcPause pause(runs.size() > 4096);
  nb::object run_list = steal_or_throw(PyList_New(Py_ssize_t(runs.size())));
  nb::object gap_list = new_list();
  nb::object zero = rt::py_int(0);
  PyObject *prev_end = zero.ptr(); // borrowed: from `zero` or from the last run's list
  std::int64_t prev_end_v = 0;
  std::int64_t total = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Span3 &r = runs[k];
    PyObject *start = i64_raw(r.start);
    PyObject *end, *len;
    try {
      end = i64_raw(r.end);
    } catch (...) {
      Py_DECREF(start);
      throw;
    }
    try {
      len = i64_raw(r.length);
    } catch (...) {
      Py_DECREF(start);
      Py_DECREF(end);
      throw;
    }
    PyObject *run = list3_steal(start, end, len);
    PyList_SET_ITEM(run_list.ptr(), Py_ssize_t(k), run); // the list owns start and end now
    if (r.start - prev_end_v > 0) {
      PyObject *gap_len = i64_raw(r.start - prev_end_v);
      Py_INCREF(prev_end);
      Py_INCREF(start);
      nb::object gap = nb::steal(list3_steal(prev_end, start, gap_len));
      list_append(gap_list, gap);
    }
    total += r.length;
    prev_end = end;
    prev_end_v = r.end;
  }
  if (n - prev_end_v > 0) {
    nb::object len = runs.empty() ? rt::py_int(n - prev_end_v) : nb::steal(i64_raw(n - prev_end_v));
    list_append(gap_list, list_of({prev_end, rt::py_int(n), len}));
  }
  nb::object total_obj = runs.empty() ? rt::py_int(0) : i64(total);
  return tuple_of({total_obj, run_list, gap_list});
}

// A plain number that the fast paths can use as a double exactly as numpy would compare or
// subtract it: a float, a numpy float64, an integer within +-2^53 (and a bool when allowed).
std::optional<double> plain_double(nb::handle o, bool allow_bool) {
  PyObject *p = o.ptr();
  if (PyFloat_CheckExact(p))
    return PyFloat_AS_DOUBLE(p);
  if (PyArray_IsScalar(p, Double))
    return PyArrayScalar_VAL(p, Double);
  if (PyBool_Check(p)) {
    if (!allow_bool)
      return std::nullopt;
    return p == Py_True ? 1.0 : 0.0;
  }
  long long v = 0;
  if (PyLong_CheckExact(p)) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow)
      return std::nullopt;
  } else if (PyArray_IsScalar(p, Long)) {
    v = PyArrayScalar_VAL(p, Long);
  } else {
    return std::nullopt;
  }
  if (double(v) > kExactIntLimit || double(v) < -kExactIntLimit)
    return std::nullopt;
  return double(v);
}

// An integer c that int64 samples can be compared with in integer arithmetic.
std::optional<std::int64_t> plain_int64(nb::handle o) {
  PyObject *p = o.ptr();
  if (PyLong_CheckExact(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow)
      return std::nullopt;
    return v;
  }
  if (PyArray_IsScalar(p, Long))
    return PyArrayScalar_VAL(p, Long);
  return std::nullopt;
}

// A minimum run length as a double that orders exactly like the object against any run
// length: plain numbers only; an integer too large for a double becomes +-infinity.
std::optional<double> length_value(nb::handle o) {
  PyObject *p = o.ptr();
  if (PyLong_CheckExact(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow)
      return overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    return double(v); // run lengths are below 2^53, so rounding cannot change an order
  }
  return plain_double(o, true);
}

// Keeps the candidate runs for which `x OP length_threshold` holds (x the run length as
// np.int64), or for which it fails when `negate` is set; plain numbers are compared in C++.
std::vector<Span3> filter_runs(const std::vector<Span3> &cand, nb::handle length_threshold, int op,
                               bool negate) {
  std::vector<Span3> kept;
  if (cand.empty())
    return kept;
  if (auto t = length_value(length_threshold)) {
    for (const Span3 &r : cand) {
      const double x = double(r.length);
      bool c = op == Py_GE ? x >= *t : x < *t;
      if (c != negate)
        kept.push_back(r);
    }
    return kept;
  }
  for (const Span3 &r : cand) {
    nb::object x = i64(r.length);
    if (compare(x, length_threshold, op) != negate)
      kept.push_back(r);
  }
  return kept;
}

// A record given as an exact ndarray of one dimension whose samples the kernels take as they
// are: float64 and bool as doubles, int64 as integers.
struct FastRecord {
  bool ok = false;
  bool is_int = false;
  rt::Array<double> d;
  rt::Array<std::int64_t> i;
  std::size_t size() const { return is_int ? i.n : d.n; }
};

FastRecord fast_record(nb::handle arr) {
  FastRecord r;
  if (!PyArray_CheckExact(arr.ptr()))
    return r;
  auto *pa = (PyArrayObject *)arr.ptr();
  if (PyArray_NDIM(pa) != 1)
    return r;
  const int t = PyArray_TYPE(pa);
  if (t == NPY_DOUBLE || t == NPY_BOOL) {
    r.d = rt::as_array<double>(arr);
    r.ok = true;
  } else if (t == NPY_LONG || t == NPY_LONGLONG) {
    r.i = rt::as_array<std::int64_t>(arr);
    r.ok = r.is_int = true;
  }
  return r;
}

// numpy.asarray(x) for anything that is not an ndarray already (numpy's own conversion).
nb::object as_any_array(nb::handle x) {
  if (PyArray_Check(x.ptr()))
    return nb::borrow(x);
  return steal_or_throw(PyArray_FromAny(x.ptr(), nullptr, 0, 0, 0, nullptr));
}

// A failed consistency assertion: bare, or with its message.
[[noreturn]] void assertion_failed(const char *message) {
  if (message)
    rt::raise(PyExc_AssertionError, "%s", message);
  PyErr_SetNone(PyExc_AssertionError);
  rt::raise_current();
}

// Candidate runs from the differences of 0-padded 0/1 flags: starts where the difference is
// 1, ends where it is -1 (plus end_shift), paired in order; unequal counts fail the
// assertion `count_message` (bare when null).
std::vector<Span3> runs_from_flag_diff(nb::handle flag_diff, std::int64_t end_shift,
                                       const char *count_message = nullptr) {
  rt::Array<std::int64_t> fd = rt::as_array<std::int64_t>(flag_diff);
  std::vector<std::int64_t> starts, ends;
  for (std::size_t k = 0; k < fd.n; ++k) {
    if (fd.ptr[k] == 1)
      starts.push_back(std::int64_t(k));
    else if (fd.ptr[k] == -1)
      ends.push_back(std::int64_t(k) + end_shift);
  }
  if (asserts_enabled && starts.size() != ends.size())
    assertion_failed(count_message);
  std::vector<Span3> cand;
  for (std::size_t k = 0; k < starts.size() && k < ends.size(); ++k)
    cand.push_back({starts[k], ends[k], ends[k] - starts[k]});
  return cand;
}

// The step flags of any record through numpy itself, for inputs the kernels do not take:
// np.where(np.abs(np.diff(s)) <= tol, 1, 0), padded with a 0 at each end, differenced.
std::vector<Span3> const_candidates_generic(nb::handle s, nb::handle tol,
                                            const char *count_message = nullptr) {
  nb::object np = late_np.get();
  nb::object absdiff = np.attr("abs")(np.attr("diff")(s));
  nb::object cond = steal_or_throw(PyObject_RichCompare(absdiff.ptr(), tol.ptr(), Py_LE));
  nb::object flag = np.attr("where")(cond, 1, 0);
  nb::object zero = rt::py_int(0);
  nb::object padded = np.attr("hstack")(nb::make_tuple(zero, flag, zero));
  return runs_from_flag_diff(np.attr("diff")(padded), 1, count_message);
}

// The sample flags of any record through numpy: np.where(np.abs(s - c) <= tol, 1, 0), padded
// by np.insert at both ends, differenced.
std::vector<Span3> equal_candidates_generic(nb::handle s, nb::handle c, nb::handle tol) {
  nb::object np = late_np.get();
  nb::object dev = steal_or_throw(PyNumber_Subtract(s.ptr(), c.ptr()));
  nb::object absdev = np.attr("abs")(dev);
  nb::object cond = steal_or_throw(PyObject_RichCompare(absdev.ptr(), tol.ptr(), Py_LE));
  nb::object flag = np.attr("where")(cond, 1, 0);
  nb::object where = nb::make_tuple(0, length_of(flag));
  nb::object padded =
      np.attr("insert")(flag, steal_or_throw(PySequence_List(where.ptr())), nb::make_tuple(0, 0));
  return runs_from_flag_diff(np.attr("diff")(padded), 0);
}

// Runs the kernel on a fast record, without the GIL when the record is long.
template <class F> RunSearch run_kernel(std::size_t n, F &&f) {
  if (n > kReleaseGilAbove) {
    nb::gil_scoped_release unlocked;
    return f();
  }
  return f();
}

// The search of a fast record: the kernels filter by length themselves when the threshold is
// a plain number; otherwise every candidate comes back and the caller filters.
std::optional<std::vector<Span3>> const_fast(const FastRecord &rec, nb::handle tol_obj,
                                             double length_threshold) {
  auto tol = plain_double(tol_obj, true);
  if (!rec.ok || !tol)
    return std::nullopt;
  RunSearch r = run_kernel(rec.size(), [&] {
    return rec.is_int ? lg::num::const_runs(rec.i.span(), length_threshold, *tol)
                      : lg::num::const_runs(rec.d.span(), length_threshold, *tol);
  });
  return std::move(r.runs);
}

std::optional<std::vector<Span3>> equal_fast(const FastRecord &rec, nb::handle c_obj,
                                             nb::handle tol_obj, double length_threshold) {
  auto tol = plain_double(tol_obj, true);
  if (!rec.ok || !tol)
    return std::nullopt;
  if (rec.is_int) {
    if (auto ci = plain_int64(c_obj)) {
      RunSearch r = run_kernel(rec.size(), [&] {
        return lg::num::equal_runs(rec.i.span(), *ci, length_threshold, *tol);
      });
      return std::move(r.runs);
    }
    if (auto cd = plain_double(c_obj, false)) {
      // int64 samples against a float (an integer c was taken above): numpy subtracts in
      // float64.
      RunSearch r = run_kernel(rec.size(), [&] {
        return lg::num::equal_runs_as_double(rec.i.span(), *cd, length_threshold, *tol);
      });
      return std::move(r.runs);
    }
    return std::nullopt;
  }
  auto cd = plain_double(c_obj, false);
  if (!cd)
    return std::nullopt;
  RunSearch r = run_kernel(
      rec.size(), [&] { return lg::num::equal_runs(rec.d.span(), *cd, length_threshold, *tol); });
  return std::move(r.runs);
}

nb::object int64_vector(const std::vector<std::int64_t> &v) {
  return rt::to_array<std::int64_t>(std::span<const std::int64_t>(v.data(), v.size()));
}

// _start_end_index_processing on candidate runs: the module's own function runs in C++; a
// replacement bound in the module is called with the start and end index arrays.
nb::object process_candidates(const std::vector<Span3> &cand, std::int64_t n,
                              nb::handle length_threshold) {
  nb::object f = late_processing.get();
  if (!late_processing.is_original(f)) {
    std::vector<std::int64_t> s, e;
    for (const Span3 &r : cand) {
      s.push_back(r.start);
      e.push_back(r.end);
    }
    return f(int64_vector(s), int64_vector(e), n, length_threshold);
  }
  return runs_to_lists(filter_runs(cand, length_threshold, Py_GE, false), n);
}

nb::object const_index_v6(FunctionObject &, Args a) {
  nb::handle s = a[0], length_threshold = a[1], tol = a[2];
  nb::object arr = as_any_array(s);
  FastRecord rec = fast_record(arr);
  auto thr = length_value(length_threshold);
  const bool own_processing = late_processing.is_original(late_processing.get());
  if (own_processing && thr) {
    if (auto runs = const_fast(rec, tol, *thr))
      return runs_to_lists(*runs, length_of(s));
  }
  std::vector<Span3> cand;
  if (auto runs = const_fast(rec, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = const_candidates_generic(arr, tol);
  return process_candidates(cand, length_of(s), length_threshold);
}

// Unpacks exactly three values, as `a, b, c = value` does.
nb::object unpack3(nb::handle value) {
  std::vector<nb::object> v = unpack(value, 3);
  return tuple_of({v[0], v[1], v[2]});
}

nb::object equal_index_v6(FunctionObject &, Args a) {
  nb::handle c = a[1], length_threshold = a[2], tol = a[3];
  nb::object s = nb::borrow(a[0]);
  if (Py_IS_TYPE(s.ptr(), &PyList_Type))
    s = steal_or_throw(PyArray_FromAny(s.ptr(), nullptr, 0, 0, NPY_ARRAY_ENSURECOPY, nullptr));
  FastRecord rec = fast_record(s);
  auto thr = length_value(length_threshold);
  const bool own_processing = late_processing.is_original(late_processing.get());
  if (own_processing && thr) {
    if (auto runs = equal_fast(rec, c, tol, *thr))
      return runs_to_lists(*runs, length_of(s));
  }
  std::vector<Span3> cand;
  if (auto runs = equal_fast(rec, c, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = equal_candidates_generic(s, c, tol);
  nb::object result = process_candidates(cand, length_of(s), length_threshold);
  return own_processing ? result : unpack3(result);
}

// _start_end_index_processing over any two sequences of run bounds, element by element, as
// the Python objects they hold.
nb::object start_end_index_processing(FunctionObject &, Args a) {
  nb::handle start_index = a[0], end_index = a[1], N = a[2], length_threshold = a[3];
  if (asserts_enabled && length_of(start_index) != length_of(end_index))
    assertion_failed(nullptr);
  nb::object total = rt::py_int(0);
  nb::object run_list = new_list();
  for_each_pair(start_index, end_index, [&](nb::object ks, nb::object ke) {
    nb::object x = steal_or_throw(PyNumber_Subtract(ke.ptr(), ks.ptr()));
    if (compare(x, length_threshold, Py_GE)) {
      list_append(run_list, list_of({ks, ke, x}));
      total = steal_or_throw(PyNumber_Add(total.ptr(), x.ptr()));
    }
  });
  // The record's edges as entries [-1, 0, 1] and [N, N + 1, 1] around the kept runs.
  nb::object one = rt::py_int(1);
  nb::object lead = list_of({rt::py_int(-1), rt::py_int(0), one});
  nb::object trail = list_of({N, steal_or_throw(PyNumber_Add(N.ptr(), one.ptr())), one});
  nb::object gap_list = new_list();
  const Py_ssize_t m = PyList_GET_SIZE(run_list.ptr());
  nb::object zero = rt::py_int(0);
  for (Py_ssize_t k = 0; k <= m; ++k) {
    nb::handle prev = k == 0 ? lead : nb::handle(PyList_GET_ITEM(run_list.ptr(), k - 1));
    nb::handle next = k == m ? trail : nb::handle(PyList_GET_ITEM(run_list.ptr(), k));
    nb::handle prev_end = PyList_GET_ITEM(prev.ptr(), 1);
    nb::handle next_start = PyList_GET_ITEM(next.ptr(), 0);
    nb::object d = steal_or_throw(PyNumber_Subtract(next_start.ptr(), prev_end.ptr()));
    if (compare(d, zero, Py_GT)) {
      nb::object len = steal_or_throw(PyNumber_Subtract(next_start.ptr(), prev_end.ptr()));
      list_append(gap_list, list_of({prev_end, next_start, len}));
    }
  }
  return tuple_of({total, run_list, gap_list});
}

// ---------------------------------------------------------------------------------------------
// Older run searches: the same flags, results as int64 arrays.

nb::object int64_rows(const std::vector<Span3> &rows) {
  npy_intp dims[2] = {npy_intp(rows.size()), 3};
  nb::object arr = steal_or_throw(PyArray_ZEROS(2, dims, NPY_INT64, 0));
  auto *p = (std::int64_t *)PyArray_DATA((PyArrayObject *)arr.ptr());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    p[3 * k] = rows[k].start;
    p[3 * k + 1] = rows[k].end;
    p[3 * k + 2] = rows[k].length;
  }
  return arr;
}

nb::object empty_int64_1d() {
  npy_intp dims[1] = {0};
  return steal_or_throw(PyArray_ZEROS(1, dims, NPY_INT64, 0));
}

// The gaps of [0, n) around runs in index order (touching runs leave none between them).
std::vector<Span3> gaps_of(const std::vector<Span3> &runs, std::int64_t n) {
  std::vector<std::int64_t> s, e;
  for (const Span3 &r : runs) {
    s.push_back(r.start);
    e.push_back(r.end);
  }
  return lg::num::keep_runs(s, e, n, -HUGE_VAL).gaps;
}

std::int64_t length_sum(const std::vector<Span3> &rows) {
  std::int64_t t = 0;
  for (const Span3 &r : rows)
    t += r.length;
  return t;
}

nb::object const_index_v5(FunctionObject &, Args a) {
  nb::handle U = a[0], length_threshold = a[1], tol = a[2];
  nb::object arr = as_any_array(U);
  FastRecord rec = fast_record(arr);
  std::vector<Span3> cand;
  if (auto runs = const_fast(rec, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = const_candidates_generic(arr, tol, "Error at const_index, NO. 002.");
  const std::int64_t n = length_of(U);
  // Short runs are those with length < length_threshold; every other run stays.
  std::vector<Span3> runs = filter_runs(cand, length_threshold, Py_LT, true);
  std::vector<Span3> gaps = gaps_of(runs, n);
  const std::int64_t total = length_sum(runs);
  if (asserts_enabled) {
    for (const Span3 &r : runs)
      if (!(r.start < r.end))
        assertion_failed("Error at const_index, NO. 003.");
    if (!gaps.empty() && length_sum(gaps) + total != n)
      assertion_failed("Error at const_index, NO. 004.");
    if (gaps.empty() && total != n)
      assertion_failed("Error at const_index, NO. 005.");
  }
  nb::object total_obj = runs.empty() ? rt::py_int(0) : i64(total);
  nb::object gap_obj = gaps.empty() ? empty_int64_1d() : int64_rows(gaps);
  return tuple_of({total_obj, int64_rows(runs), gap_obj});
}

// Candidate runs of samples equal to c, for the older searches (no list conversion).
std::vector<Span3> equal_candidates(nb::handle s, nb::handle c, nb::handle tol) {
  FastRecord rec = fast_record(s);
  if (auto runs = equal_fast(rec, c, tol, -HUGE_VAL))
    return std::move(*runs);
  return equal_candidates_generic(s, c, tol);
}

nb::object equal_index_v5(FunctionObject &, Args a) {
  nb::handle s = a[0], c = a[1], length_threshold = a[2], tol = a[3];
  std::vector<Span3> cand = equal_candidates(s, c, tol);
  const std::int64_t n = length_of(s);
  std::vector<Span3> runs = filter_runs(cand, length_threshold, Py_GE, false);
  std::vector<Span3> gaps = gaps_of(runs, n);
  return tuple_of({i64(length_sum(runs)), int64_rows(runs), int64_rows(gaps)});
}

nb::object equal_index_v3(FunctionObject &, Args a) {
  nb::handle s = a[0], num = a[1], tol = a[2];
  std::vector<Span3> runs = equal_candidates(s, num, tol);
  std::vector<Span3> gaps = gaps_of(runs, length_of(s));
  nb::object gap_obj = gaps.empty() ? empty_int64_1d() : int64_rows(gaps);
  return tuple_of({i64(length_sum(runs)), int64_rows(runs), gap_obj});
}

// ---------------------------------------------------------------------------------------------
// Analysis windows

bool fits_exact(long long v) { return double(v) <= kExactIntLimit && double(v) >= -kExactIntLimit; }

[[noreturn]] void negative_nperseg(nb::handle nperseg) {
  rt::raise(PyExc_ValueError, "nperseg must not be negative, got %S", nperseg.ptr());
}

// The window split for counts beyond 2^53, on the Python integers themselves.
nb::object windows_generic(nb::handle N, nb::handle nperseg, double ratio) {
  nb::object np = late_np.get();
  if (compare(nperseg, N, Py_GE))
    return nb::make_tuple(np.attr("array")(steal_or_throw(Py_BuildValue("[i]", 0))),
                          np.attr("array")(steal_or_throw(Py_BuildValue("[O]", N.ptr()))));
  nb::object zero = rt::py_int(0);
  if (compare(nperseg, zero, Py_LT))
    negative_nperseg(nperseg);
  const double clamped = ratio > 0 ? std::fmin(ratio, 0.99) : 0.0;
  nb::object prod = steal_or_throw(PyNumber_Multiply(rt::py_float(clamped).ptr(), nperseg.ptr()));
  nb::object noverlap = steal_or_throw(PyObject_CallMethod(prod.ptr(), "__round__", nullptr));
  nb::object span = steal_or_throw(PyNumber_Subtract(N.ptr(), nperseg.ptr()));
  nb::object step = steal_or_throw(PyNumber_Subtract(nperseg.ptr(), noverlap.ptr()));
  nb::object q = steal_or_throw(PyNumber_TrueDivide(span.ptr(), step.ptr()));
  nb::object ceil_q = steal_or_throw(PyNumber_Long(np.attr("ceil")(q).ptr()));
  nb::object num = steal_or_throw(PyNumber_Add(ceil_q.ptr(), rt::py_int(1).ptr()));
  nb::object start = np.attr("linspace")(0, span, num, nb::arg("endpoint") = true,
                                         nb::arg("dtype") = nb::handle((PyObject *)&PyLong_Type));
  nb::object end = steal_or_throw(PyNumber_Add(start.ptr(), nperseg.ptr()));
  return nb::make_tuple(start, end);
}

nb::object get_subN_start_end_array(FunctionObject &, Args a) {
  nb::handle N = a[0], nperseg = a[1];
  const double ratio = PyFloat_AsDouble(a[2].ptr());
  if (ratio == -1.0 && PyErr_Occurred())
    rt::raise_current();
  int o1 = 0, o2 = 0;
  const long long n = PyLong_AsLongLongAndOverflow(N.ptr(), &o1);
  const long long seg = PyLong_AsLongLongAndOverflow(nperseg.ptr(), &o2);
  if (PyErr_Occurred())
    rt::raise_current();
  if (o1 || o2 || !fits_exact(n) || !fits_exact(seg))
    return windows_generic(N, nperseg, ratio);
  const std::int64_t num = lg::num::window_count(n, seg, ratio);
  if (num < 0) {
    if (seg < 0)
      negative_nperseg(nperseg);
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  }
  rt::Array<std::int64_t> start = rt::new_array<std::int64_t>(std::size_t(num));
  rt::Array<std::int64_t> end = rt::new_array<std::int64_t>(std::size_t(num));
  if (num > std::int64_t(kReleaseGilAbove)) {
    nb::gil_scoped_release unlocked;
    lg::num::window_bounds(n, seg, num, start.ptr, end.ptr);
  } else {
    lg::num::window_bounds(n, seg, num, start.ptr, end.ptr);
  }
  return nb::make_tuple(start.obj, end.obj);
}

// ---------------------------------------------------------------------------------------------
// Moving mean and decimation

// Running sums of any input through numpy: np.cumsum(a, dtype=float).
rt::Array<double> running_sums(nb::handle a) {
  nb::object arr = as_any_array(a);
  if (PyArray_CheckExact(arr.ptr())) {
    const char kind = PyArray_DESCR((PyArrayObject *)arr.ptr())->kind;
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
      rt::Array<double> x = rt::as_array<double>(arr);
      rt::Array<double> ret = rt::new_array<double>(x.n);
      double acc = 0.0;
      for (std::size_t k = 0; k < x.n; ++k) {
        acc = k == 0 ? x.ptr[0] : acc + x.ptr[k];
        ret.ptr[k] = acc;
      }
      return ret;
    }
  }
  nb::object np = late_np.get();
  nb::object ret = np.attr("cumsum")(a, nb::arg("dtype") = nb::handle((PyObject *)&PyFloat_Type));
  return rt::as_array<double>(ret);
}

nb::object moving_average(FunctionObject &, Args a) {
  nb::handle n_obj = a[1];
  rt::Array<double> ret = running_sums(a[0]);
  if (!PyIndex_Check(n_obj.ptr()))
    rt::raise(PyExc_TypeError,
              "slice indices must be integers or None or have an __index__ method");
  nb::object n_index = steal_or_throw(PyNumber_Index(n_obj.ptr()));
  const Py_ssize_t n = PyNumber_AsSsize_t(n_index.ptr(), nullptr); // clamps huge values
  if (n == -1 && PyErr_Occurred())
    rt::raise_current();
  const auto L = (Py_ssize_t)ret.n;
  if (n < 0)
    rt::raise(PyExc_ValueError, "moving_average window n must not be negative, got %S",
              n_index.ptr());
  if (n == 0) {
    // ret[0:] - ret[:-0]: the whole record against an empty slice.
    if (L == 1)
      raise_assign_broadcast(0, 1);
    if (L > 1)
      raise_broadcast(L, 0);
    return std::move(rt::new_array<double>(0).obj);
  }
  const Py_ssize_t m = L >= n ? L - n + 1 : 0;
  rt::Array<double> out = rt::new_array<double>((std::size_t)m);
  const double dn = double(n);
  for (Py_ssize_t j = 0; j < m; ++j) {
    const double window_sum = j == 0 ? ret.ptr[n - 1] : ret.ptr[j + n - 1] - ret.ptr[j - 1];
    out.ptr[j] = window_sum / dn;
  }
  return std::move(out.obj);
}

nb::object XV_resample(FunctionObject &, Args a) {
  return get_item(a[0], slice(rt::py_int(0), nb::none(), a[1]));
}

const char *task_decorator2_doc =
    "将任务数据字典(task_return_dict)的同名key更新至最终输出字典(d1)。\n"
    "如果不想更新进输出字典，不要用同名的key。";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(utilities, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("time", "time");
  mod.bind_import("logging", "logging");
  mod.bind_import("functools", "functools");
  nb::object np = mod.bind_import("np", "numpy");
  nb::object logging = mod.attr("logging");
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"));

  mod.def({.name = "nan_forward_fill_1d_inplace",
           .params = {Param("arr").ann("np.ndarray")},
           .body = nan_forward_fill_1d_inplace,
           .return_annotation = "None"});
  nb::object small = rt::py_float(1e-05);
  mod.bind("SYS_SMALL_VALUE", small);
  mod.def({.name = "task_decorator2",
           .params = {Param("task")},
           .body = task_decorator2,
           .doc = task_decorator2_doc});
  mod.def({.name = "timer", .params = {Param("func")}, .body = timer});
  mod.def(
      {.name = "get_subN_start_end_array",
       .params = {Param("N").ann("int", Check::to_int), Param("nperseg").ann("int", Check::to_int),
                  Param("overlap_ratio", rt::py_float(0.5)).ann("float", Check::to_float)},
       .body = get_subN_start_end_array});
  mod.def({.name = "XV_resample",
           .params = {Param("XV"), Param("resampling_time", rt::py_int(60))},
           .body = XV_resample});
  mod.def({.name = "moving_average",
           .params = {Param("a"), Param("n", rt::py_int(3))},
           .body = moving_average});
  mod.def(
      {.name = "_start_end_index_processing",
       .params = {Param("start_index"), Param("end_index"), Param("N"), Param("length_threshold")},
       .body = start_end_index_processing});
  mod.def({.name = "const_index_v6",
           .params = {Param("s"), Param("length_threshold"),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = const_index_v6});
  mod.def({.name = "equal_index_v6",
           .params = {Param("s"), Param("c"), Param("length_threshold", rt::py_int(1)),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = equal_index_v6});
  mod.def({.name = "equal_index_v5",
           .params = {Param("s"), Param("c"), Param("length_threshold", rt::py_int(1)),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = equal_index_v5});
  mod.def({.name = "const_index_v5",
           .params = {Param("U"), Param("length_threshold"), Param("a_small_value", small)},
           .body = const_index_v5});
  mod.def({.name = "equal_index_v3",
           .params = {Param("a"), Param("num"), Param("a_small_value", small)},
           .body = equal_index_v3});

  mod.late(late_time, "time");
  mod.late(late_logger, "logger");
  mod.late(late_functools, "functools");
  mod.late(late_np, "np");
  mod.late(late_processing, "_start_end_index_processing");
  // Consistency assertions follow the interpreter's __debug__ as the module loads.
  nb::object flags = nb::borrow(PySys_GetObject("flags"));
  asserts_enabled = !flags.is_valid() || rt::as_long_long(flags.attr("optimize")) == 0;
}
