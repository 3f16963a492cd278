// Shared helpers of the package: the task decorator that merges task results into the workflow
// dictionaries, the run-time logging decorator, NaN repair, run search and analysis windows.
#include "numeric/nan_fill.hpp"
#include "runtime/numpy.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace nb = nanobind;
namespace rt = lg::rt;
using rt::Args;
using rt::Check;
using rt::FunctionObject;
using rt::Param;
using rt::steal_or_throw;

// Names the module reads at call time.
rt::LateName late_time, late_logger, late_functools, late_np;

// ---------------------------------------------------------------------------------------------
// NaN repair

nb::object full_slice() { return steal_or_throw(PySlice_New(nullptr, nullptr, nullptr)); }

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0)
    rt::raise_current();
}

// The repair's steps on any sequence, through numpy: used for everything but a writeable 1-D
// float64 array, so that other inputs pass or fail exactly as numpy decides.
void nan_fill_generic(nb::handle arr, Py_ssize_t n) {
  nb::object np = late_np.get();
  nb::object mask = np.attr("isnan")(arr);
  if (!PyObject_IsTrue(mask.attr("any")().ptr()))
    return;
  nb::object valid = steal_or_throw(PyNumber_Invert(mask.ptr()));
  if (!PyObject_IsTrue(valid.attr("any")().ptr())) {
    set_item(arr, full_slice(), rt::py_float(0.0));
    return;
  }
  nb::object idx = np.attr("where")(valid, np.attr("arange")(n), 0);
  np.attr("maximum").attr("accumulate")(idx, nb::arg("out") = idx);
  nb::object first_valid = valid.attr("argmax")();
  nb::object gathered = steal_or_throw(PyObject_GetItem(arr.ptr(), idx.ptr()));
  set_item(arr, full_slice(), gathered);
  if (rt::as_long_long(first_valid) > 0) {
    nb::object head = steal_or_throw(PySlice_New(nullptr, first_valid.ptr(), nullptr));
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
    if (PyArray_NDIM(pa) == 1 && PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_ISWRITEABLE(pa) &&
        PyArray_ISALIGNED(pa) && PyArray_STRIDE(pa, 0) % (npy_intp)sizeof(double) == 0) {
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

nb::object get_item(nb::handle obj, nb::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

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
    nb::object published = steal_or_throw(PyDict_New());
    nb::object items = task_dict.attr("items")();
    nb::object it = steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
      nb::object item = nb::steal(raw);
      nb::object k = get_item(item, rt::py_int(0));
      int found = PySequence_Contains(keys_list.ptr(), k.ptr());
      if (found < 0)
        rt::raise_current();
      if (found)
        set_item(published, k, get_item(item, rt::py_int(1)));
    }
    if (PyErr_Occurred())
      rt::raise_current();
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
  nb::object wrapper = rt::make_function(
      {.name = "wrapper",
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
  int slow = PyObject_RichCompareBool(run_time.ptr(), limit.ptr(), Py_GT);
  if (slow < 0)
    rt::raise_current();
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
  nb::object wrapper = rt::make_function({.name = "wrapper",
                                          .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
                                          .body = timer_wrapper,
                                          .qualname = "timer.<locals>.wrapper",
                                          .closure = nb::borrow(func)},
                                         rt::module_of(self));
  return wraps(wrapper, func);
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
  mod.def({.name = "get_subN_start_end_array",
           .params = {Param("N").ann("int", Check::to_int),
                      Param("nperseg").ann("int", Check::to_int),
                      Param("overlap_ratio", rt::py_float(0.5)).ann("float", Check::to_float)},
           .body = rt::not_implemented});
  mod.def({.name = "XV_resample",
           .params = {Param("XV"), Param("resampling_time", rt::py_int(60))},
           .body = rt::not_implemented});
  mod.def({.name = "moving_average",
           .params = {Param("a"), Param("n", rt::py_int(3))},
           .body = rt::not_implemented});
  mod.def({.name = "_start_end_index_processing",
           .params = {Param("start_index"), Param("end_index"), Param("N"),
                      Param("length_threshold")},
           .body = rt::not_implemented});
  mod.def({.name = "const_index_v6",
           .params = {Param("s"), Param("length_threshold"),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = rt::not_implemented});
  mod.def({.name = "equal_index_v6",
           .params = {Param("s"), Param("c"), Param("length_threshold", rt::py_int(1)),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = rt::not_implemented});
  mod.def({.name = "equal_index_v5",
           .params = {Param("s"), Param("c"), Param("length_threshold", rt::py_int(1)),
                      Param("const_threshold", rt::py_float(1e-05))},
           .body = rt::not_implemented});
  mod.def({.name = "const_index_v5",
           .params = {Param("U"), Param("length_threshold"), Param("a_small_value", small)},
           .body = rt::not_implemented});
  mod.def({.name = "equal_index_v3",
           .params = {Param("a"), Param("num"), Param("a_small_value", small)},
           .body = rt::not_implemented});

  late_time.init(m, "time");
  late_logger.init(m, "logger");
  late_functools.init(m, "functools");
  late_np.init(m, "np");
}
