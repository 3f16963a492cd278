// The package's entry: one call per control loop. Loopguard_main checks the host's request,
// prepares float copies of its signals (NaN repaired), settles the sample and display steps,
// saves the request on demand, creates the three workflow dictionaries and runs the assessment
// tasks in their fixed order, stopping early when one of the first three tasks asks for it.
#include "numeric/nan_fill.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

using namespace lg::prelude;

// Names read from the module namespace (then builtins) at the moment of use, so that a host's
// patch or a test's monkeypatch is the object called.
rt::LateName late_print, late_open, late_os, late_pickle, late_time, late_logger;
rt::LateName late_reply_forms, late_nan_fill, late_custom_error;

enum Task : int {
  T01A,
  T01B,
  T05,
  T03,
  T06,
  T11B,
  T19,
  T28,
  T31,
  T35,
  T41,
  T42,
  T45,
  T61,
  TROOT,
  N_TASKS
};
const char *const task_names[N_TASKS] = {"Task_01A",   "Task_01B",    "Task_05_v3",    "Task_03_v2",
                                         "Task_06_v2", "Task_11B_v2", "Task_19_v2",    "Task_28_v2",
                                         "Task_31_v2", "Task_35_v2",  "Task_41_v2",    "Task_42",
                                         "Task_45",    "Task_61_v2",  "Loop_rootcause"};
rt::LateName late_task[N_TASKS];

// The exception class of malformed requests (kept for the life of the process).
PyObject *custom_error_type = nullptr;

// ---------------------------------------------------------------------------------------------
// Small Python helpers

nb::object key(const char *k) { return rt::py_str(k); }

// d.get(k, default) of an exact dict.
nb::object dict_get(nb::handle d, const char *k, nb::handle default_value) {
  PyObject *v = PyDict_GetItemWithError(d.ptr(), key(k).ptr());
  if (v)
    return nb::borrow(v);
  if (PyErr_Occurred())
    rt::raise_current();
  return nb::borrow(default_value);
}

// Declared dict (or None) values: anything else, a dict subclass included, is refused.
void expect_dict_or_none(nb::handle v) {
  if (!PyDict_CheckExact(v.ptr()) && !v.is_none())
    rt::raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
}

// ---------------------------------------------------------------------------------------------
// Request intake

// numpy.array(value, dtype=float): always a new float64 array, so the host's sequence is never
// changed by the repair. Like numpy.array it casts whatever float() takes (an object array of
// numbers, None as NaN, numeric text); numpy's own errors for values it cannot convert. A
// signal of more than one dimension (a column or row of a table) is refused, naming it.
nb::object float_array_copy(nb::handle value, const char *name) {
  PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT64); // reference stolen below
  if (!descr)
    rt::raise_current();
  nb::object arr = steal_or_throw(PyArray_FromAny(value.ptr(), descr, 0, 0,
                                                  NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSURECOPY |
                                                      NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST,
                                                  nullptr));
  auto *pa = (PyArrayObject *)arr.ptr();
  if (PyArray_NDIM(pa) > 1) {
    nb::object shape = steal_or_throw(PyObject_GetAttrString(arr.ptr(), "shape"));
    rt::raise(PyExc_ValueError,
              "%s must be a one-dimensional sequence of samples, got an array of shape %S", name,
              shape.ptr());
  }
  return arr;
}

nb::object empty_float_array() { return rt::new_array_object(0, NPY_FLOAT64, true); }

// loop_data.get(name, []): a missing key counts as an empty list; None has no `get`.
nb::object data_entry(nb::handle loop_data, const char *name) {
  nb::object empty = new_list();
  return steal_or_throw(PyObject_CallMethod(loop_data.ptr(), "get", "sO", name, empty.ptr()));
}

// MODE and WPV: None counts as empty.
nb::object optional_signal(nb::handle loop_data, const char *name) {
  nb::object v = data_entry(loop_data, name);
  if (v.is_none())
    return empty_float_array();
  return float_array_copy(v, name);
}

[[noreturn]] void raise_custom_error(const char *message, long code) {
  nb::object cls = late_custom_error.get();
  nb::object exc = call(cls, {rt::py_str(message)}, dict_of({{"error_code", rt::py_int(code)}}));
  if (PyExceptionInstance_Check(exc.ptr()))
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
  else
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  rt::raise_current();
}

// nan_forward_fill_1d_inplace(arr). While the name is still the helper bound at load, our own
// fresh 1-D float64 arrays are repaired by the kernel directly.
// The prepared signals screened and repaired: the first sample of SP, OP, PV and WPV (in this
// order) that is +-inf is refused, naming the signal and the sample, since no assessment step
// can use it (NaN marks a missing sample); then NaN is repaired in SP, OP, PV, WPV and a
// non-empty MODE by nan_forward_fill_1d_inplace through the module's current name. The signals
// are the call's own float64 copies: while the name is the original, the search and the repair
// run in C++ in one stretch without the GIL (repairing before refusing changes nothing the host
// sees: a refused call's copies are dropped).
void screen_and_repair(nb::handle SP, nb::handle OP, nb::handle PV, nb::handle WPV,
                       nb::handle MODE) {
  struct Signal {
    nb::handle arr;
    const char *name;
  };
  const Signal screened[4] = {{SP, "SP"}, {OP, "OP"}, {PV, "PV"}, {WPV, "WPV"}};
  std::vector<std::pair<const double *, npy_intp>> data;
  for (const Signal &sig : screened)
    data.emplace_back((const double *)PyArray_DATA((PyArrayObject *)sig.arr.ptr()),
                      PyArray_DIM((PyArrayObject *)sig.arr.ptr(), 0));

  nb::object f = late_nan_fill.get();
  const bool native = late_nan_fill.is_original(f);
  std::vector<nb::handle> repaired = {SP, OP, PV, WPV};
  if (length_of(MODE) > 0)
    repaired.push_back(MODE);
  std::vector<std::pair<double *, npy_intp>> own;
  std::vector<nb::handle> through_python;
  for (nb::handle arr : repaired) {
    auto *pa = (PyArrayObject *)arr.ptr();
    if (native && PyArray_CheckExact(arr.ptr()) && PyArray_NDIM(pa) == 1 &&
        PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_ISCARRAY(pa))
      own.emplace_back((double *)PyArray_DATA(pa), PyArray_DIM(pa, 0));
    else
      through_python.push_back(arr);
  }

  const char *found = nullptr;
  npy_intp at = -1;
  double value = 0.0;
  {
    nb::gil_scoped_release unlocked;
    for (std::size_t k = 0; k < 4 && !found; ++k) {
      const auto [x, n] = data[k];
      for (npy_intp i = 0; i < n; ++i)
        if (std::isinf(x[i])) {
          found = screened[k].name;
          at = i;
          value = x[i];
          break;
        }
    }
    if (!found)
      for (const auto &[x, n] : own)
        lg::num::nan_forward_fill(x, n, 1);
  }
  if (found)
    rt::raise(PyExc_ValueError,
              "%s holds an infinite value (%s) at sample %zd; samples must be finite, or NaN "
              "for a missing sample",
              found, value > 0 ? "inf" : "-inf", (Py_ssize_t)at);
  for (nb::handle arr : through_python)
    f(arr);
}

// numpy.arange(0, n)[::step] as an int64 array that owns its memory; a zero step raises the
// slice's ValueError.
nb::object display_axis(Py_ssize_t n, nb::handle step) {
  const rt::SliceIndices s = rt::slice_indices(slice(nb::none(), nb::none(), step), n);
  rt::Array<std::int64_t> axis = rt::new_array<std::int64_t>((std::size_t)s.length);
  for (Py_ssize_t i = 0; i < s.length; ++i)
    axis.ptr[i] = (std::int64_t)(s.start + i * s.step);
  return std::move(axis.obj);
}

// ---------------------------------------------------------------------------------------------
// Request export file

std::atomic<unsigned long long> export_counter{0};

// Runs f, swallowing any failure: cleanup after an error must not replace that error.
template <class F> void quietly(F &&f) {
  try {
    f();
  } catch (...) {
  }
  PyErr_Clear();
}

// Saves the whole request with pickle into csv/<loop name>_ID<loop id>_<local time>_<N>_1s.bin
// under the working directory. The request is dumped into a temporary file of the same folder
// that replaces the final name only after the dump, flush and close succeeded: a failed dump
// leaves neither a truncated file nor a damaged earlier export.
void export_request(nb::handle request, nb::handle loop_info, Py_ssize_t n) {
  nb::object os = late_os.get();
  nb::object os_path = os.attr("path");
  nb::object folder = os_path.attr("join")(os.attr("getcwd")(), "csv");
  if (!truth(os_path.attr("exists")(folder))) {
    try {
      os.attr("mkdir")(folder);
    } catch (nb::python_error &e) {
      // Another thread or process may have made it in between: that is not a failure.
      if (!e.matches(PyExc_FileExistsError) || !truth(os_path.attr("isdir")(folder)))
        throw;
    }
  }

  nb::object time = late_time.get();
  nb::object time_str = time.attr("strftime")("%Y_%m_%d_%H_%M_%S", time.attr("localtime")());

  // Path separators in the loop's name and id are written as "_": the file always lands
  // directly inside the folder.
  nb::object slash = rt::py_str("/"), underscore = rt::py_str("_");
  auto no_slash = [&](nb::handle s) {
    return steal_or_throw(PyUnicode_Replace(s.ptr(), slash.ptr(), underscore.ptr(), -1));
  };
  nb::object loop_name = get_item(loop_info, "loop_name");
  nb::object loop_id = get_item(loop_info, "loop_id");
  nb::object head = steal_or_throw(PyNumber_Add(loop_name.ptr(), key("_ID").ptr()));
  nb::object id_text = str_of(loop_id);
  nb::object name = steal_or_throw(PyUnicode_FromFormat(
      "%U%U_%S_%zd_1s.bin", no_slash(head).ptr(), no_slash(id_text).ptr(), time_str.ptr(), n));
  // A NUL would cut the path short in the operating system: refuse it.
  Py_ssize_t nul = PyUnicode_FindChar(name.ptr(), 0, 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
  if (nul == -2)
    rt::raise_current();
  if (nul >= 0)
    rt::raise(PyExc_ValueError, "export file name contains a NUL character: %R", name.ptr());

  nb::object final_path = os_path.attr("join")(folder, name);
  nb::object tmp_name = steal_or_throw(PyUnicode_FromFormat(
      ".export_%S_%llu.tmp", os.attr("getpid")().ptr(), export_counter.fetch_add(1) + 1));
  nb::object tmp_path = os_path.attr("join")(folder, tmp_name);

  nb::object file = late_open.get()(tmp_path, "wb");
  try {
    late_pickle.get().attr("dump")(request, file);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
  } catch (...) {
    quietly([&] { file.attr("close")(); });
    quietly([&] { os.attr("remove")(tmp_path); });
    throw;
  }
  try {
    file.attr("close")();
    os.attr("replace")(tmp_path, final_path);
  } catch (...) {
    quietly([&] { os.attr("remove")(tmp_path); });
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Task workflow

struct Workflow {
  nb::object d1, d2, d3; // tasks_return_all, tasks_update_all, tasks_state_all
};

// Calls a task: its own positional arguments, its own keywords, then d1, d2, d3 as keywords;
// unpacks the result pair as `a, b = result` does and returns the task's result dictionary.
nb::object call_task(nb::handle task, nb::handle args, nb::handle own_kwargs, const Workflow &w) {
  nb::object kwargs = own_kwargs.is_valid() ? nb::borrow(own_kwargs) : new_dict();
  set_item(kwargs, "d1", w.d1);
  set_item(kwargs, "d2", w.d2);
  set_item(kwargs, "d3", w.d3);
  nb::object value = steal_or_throw(PyObject_Call(task.ptr(), args.ptr(), kwargs.ptr()));

  PyObject *it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyTypeObject *tp = Py_TYPE(value.ptr());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      rt::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", tp->tp_name);
    }
    rt::raise_current();
  }
  nb::object iter = nb::steal(it);
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject *v = PyIter_Next(it);
    if (!v) {
      if (PyErr_Occurred())
        rt::raise_current();
      rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
    items[i] = nb::steal(v);
  }
  if (PyObject *extra = PyIter_Next(it)) {
    Py_DECREF(extra);
    rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred())
    rt::raise_current();
  return items[0]; // items[1], the loop-property update, is already merged into d2
}

// Stop test after each of the first three tasks: d3 work_flow_ctrl >= 2.
bool stop_requested(const Workflow &w) {
  nb::object ctrl = get_item(w.d3, "work_flow_ctrl");
  return if_compare(ctrl, rt::py_int(2), Py_GE);
}

// reply_forms.task_return_normal(loop_info, d1, d2, d3), which must give a dict or None.
nb::object respond(nb::handle loop_info, const Workflow &w) {
  nb::object forms = late_reply_forms.get();
  nb::object r = forms.attr("task_return_normal")(loop_info, w.d1, w.d2, w.d3);
  expect_dict_or_none(r);
  return r;
}

struct Signals {
  nb::object SP, OP, PV, WPV, MODE;
  nb::object data_sampling_time; // int
};

nb::object run_workflow(const Signals &s, nb::handle loop_info, nb::handle loop_property,
                        nb::handle diagnosis_flag, const Workflow &w) {
  auto task = [](Task t) { return late_task[t].get(); };
  auto d1 = [&](const char *k) { return get_item(w.d1, k); };
  nb::object none;

  // Screening, mask and mode, each followed by the stop test.
  nb::object f = task(T01A);
  call_task(f, tuple_of({s.PV, s.data_sampling_time}), none, w);
  if (stop_requested(w))
    return respond(loop_info, w);

  f = task(T01B);
  call_task(f, tuple_of({s.PV, s.OP, s.WPV, s.data_sampling_time, loop_property}), none, w);
  if (stop_requested(w))
    return respond(loop_info, w);

  f = task(T05);
  nb::object r05 =
      call_task(f, tuple_of({s.SP, s.OP, s.PV, s.MODE, d1("Loop_state_array")}), none, w);
  if (stop_requested(w))
    return respond(loop_info, w);

  // Assessment: no stop test from here on.
  f = task(T03);
  call_task(f, tuple_of({s.PV, s.WPV, d1("Loop_state_array"), loop_property}), none, w);

  f = task(T06);
  {
    nb::object mask = d1("Loop_state_array");
    nb::object step = get_item(w.d3, "disp_sampling_time");
    call_task(f, tuple_of({s.SP, s.OP, s.PV, mask, step}), none, w);
  }

  f = task(T11B);
  nb::object r11 = call_task(f, tuple_of({s.OP, r05, d1("Loop_state_array")}), none, w);

  f = task(T19);
  nb::object r19 = call_task(f, tuple_of({s.SP, s.OP, s.PV, d1("Loop_state_array")}), none, w);

  f = task(T28);
  nb::object r28;
  {
    nb::object mask = d1("Loop_state_array");
    nb::object state = d1("Loop_operating_state");
    r28 = call_task(f, tuple_of({s.SP, s.OP, s.PV, mask, state}), none, w);
  }

  f = task(T31);
  nb::object r31 =
      call_task(f, tuple_of({s.SP, s.OP, s.PV, d1("Loop_state_array"), loop_property}), none, w);

  f = task(T35);
  nb::object r35 =
      call_task(f, tuple_of({s.SP, s.PV, s.OP, get_item(r05, "mode_est_auto_rate")}), none, w);

  f = task(T41);
  {
    nb::object bias = get_item(r28, "PV_bias_array");
    nb::object osc = get_item(r19, "LOOP_oscillation_score_array");
    nb::object bench = get_item(r31, "PV_benchmark_array");
    nb::object mask = d1("Loop_state_array");
    call_task(f, tuple_of({}),
              dict_of({{"PV_bias_array", bias},
                       {"oscillation_array", osc},
                       {"PV_benchmark_array", bench},
                       {"loop_state_array", mask}}),
              w);
  }

  f = task(T42);
  {
    nb::object state = d1("Loop_operating_state");
    nb::object tracking = get_item(r28, "SP_tracking_flag_array");
    nb::object saturation = get_item(r11, "OP_saturation_array");
    nb::object bias = get_item(r28, "PV_bias_array");
    nb::object side = get_item(r28, "overall_bias_flag");
    call_task(f, tuple_of({}),
              dict_of({{"Loop_operating_state", state},
                       {"SP_tracking_flag_array", tracking},
                       {"OP_saturation_array", saturation},
                       {"PV_bias_score_array", bias},
                       {"overall_bias_flag", side}}),
              w);
  }

  f = task(T45);
  nb::object r45;
  {
    nb::object mode = d1("MODE_EST");
    nb::object mask = d1("Loop_state_array");
    r45 = call_task(f, tuple_of({s.SP, s.OP, s.PV}),
                    dict_of({{"MODE", mode}, {"loop_state_array", mask}}), w);
  }

  // Message join: the fragments of 05, 11, 28, 19, 35 and 45, in this order, Chinese first.
  for (const char *lang : {"CN", "EN"}) {
    std::string msg_key = std::string("task_msg_") + lang;
    std::string join_key = std::string("Monitor_Res_Msg_") + lang;
    f = task(T61);
    nb::object fragments[6];
    const nb::object *sources[6] = {&r05, &r11, &r28, &r19, &r35, &r45};
    for (int i = 0; i < 6; ++i)
      fragments[i] = get_item(*sources[i], msg_key.c_str());
    call_task(f,
              tuple_of({fragments[0], fragments[1], fragments[2], fragments[3], fragments[4],
                        fragments[5]}),
              dict_of({{"key", rt::py_str(join_key)}}), w);
  }

  if (truth(diagnosis_flag)) {
    f = task(TROOT);
    nb::object mask = d1("Loop_state_array");
    nb::object state = d1("Loop_operating_state");
    call_task(f, tuple_of({s.SP, s.OP, s.PV, mask, state}), none, w);
  }

  // One log line per completed workflow: "ID <loop id>: <Chinese result message>".
  {
    nb::object loop_id = dict_get(loop_info, "loop_id", rt::py_int(9999));
    nb::object msg = d1("Monitor_Res_Msg_CN");
    nb::object empty = rt::py_str("");
    nb::object id_text = steal_or_throw(PyObject_Format(loop_id.ptr(), empty.ptr()));
    nb::object msg_text = steal_or_throw(PyObject_Format(msg.ptr(), empty.ptr()));
    nb::object line =
        steal_or_throw(PyUnicode_FromFormat("ID %U: %U", id_text.ptr(), msg_text.ptr()));
    late_logger.get().attr("info")(line);
  }

  return respond(loop_info, w);
}

// ---------------------------------------------------------------------------------------------
// Loopguard_main

nb::object Loopguard_main(FunctionObject &, Args a) {
  nb::handle request = a[0], diagnosis_flag = a[1];

  nb::object loop_info = get_item(request, "loop_info");
  expect_dict_or_none(loop_info);
  nb::object loop_data = get_item(request, "loop_data");
  expect_dict_or_none(loop_data);
  nb::object loop_property = get_item(request, "loop_property");
  expect_dict_or_none(loop_property);

  // The raw MODE and WPV entries, before anything is converted.
  nb::object print = late_print.get();
  print(data_entry(loop_data, "MODE"));
  print(data_entry(loop_data, "WPV"));

  Signals s;
  s.SP = float_array_copy(data_entry(loop_data, "SP"), "SP");
  s.OP = float_array_copy(data_entry(loop_data, "OP"), "OP");
  s.PV = float_array_copy(data_entry(loop_data, "PV"), "PV");
  s.MODE = optional_signal(loop_data, "MODE");
  s.WPV = optional_signal(loop_data, "WPV");
  if (length_of(s.WPV) == 0)
    s.WPV = steal_or_throw(PyArray_NewCopy((PyArrayObject *)s.PV.ptr(), NPY_CORDER));

  Py_ssize_t n_sp = length_of(s.SP);
  if (n_sp != length_of(s.OP) || n_sp != length_of(s.PV) || n_sp != length_of(s.WPV))
    raise_custom_error("SP, OP, PV, WPV数据长度不一致。", 1003);
  Py_ssize_t n_mode = length_of(s.MODE);
  if (n_mode > 0 && n_mode != length_of(s.SP))
    raise_custom_error("MODE数据长度不正确，应为0或与其它数据长度一致。", 1004);

  screen_and_repair(s.SP, s.OP, s.PV, s.WPV, s.MODE);

  // Sample step and display step; a display step below the sample step is raised to the larger
  // of the sample step and N // 512 and written back into the host's loop_info.
  auto int_entry = [&](const char *k) {
    return steal_or_throw(PyNumber_Long(get_item(loop_info, k).ptr()));
  };
  s.data_sampling_time = int_entry("data_sampling_time");
  // Every duration the tasks derive from the sample step divides by it: a step that int() makes
  // 0 or negative (a 0.5 s sampling) is refused before anything is written.
  if (if_compare(s.data_sampling_time, rt::py_int(1), Py_LT)) {
    nb::object given = get_item(loop_info, "data_sampling_time");
    rt::raise(PyExc_ValueError,
              "data_sampling_time must be a whole number of seconds of at least 1, got %R",
              given.ptr());
  }
  nb::object disp = int_entry("disp_sampling_time");
  Py_ssize_t n = length_of(s.PV);
  if (!if_compare(disp, s.data_sampling_time, Py_GE)) {
    nb::object coarse = rt::py_int((long long)(n / 512));
    disp = if_compare(coarse, s.data_sampling_time, Py_GT) ? coarse : s.data_sampling_time;
    disp = steal_or_throw(PyNumber_Long(disp.ptr()));
    set_item(loop_info, "disp_sampling_time", disp);
  }

  nb::object mode_text_default = rt::py_str("None");
  auto remark_is = [&](const char *text) {
    nb::object remark = dict_get(loop_info, "loop_remark_1", mode_text_default);
    return if_compare(remark, rt::py_str(text), Py_EQ);
  };
  if (truth(dict_get(loop_info, "save_csv", rt::py_int(0))) || remark_is("export_data_only"))
    export_request(request, loop_info, n);

  Workflow w;
  nb::object forms = late_reply_forms.get();
  w.d3 = forms.attr("task_state_ini")();
  set_item(w.d3, "data_sampling_time", s.data_sampling_time);
  set_item(w.d3, "disp_sampling_time", disp);
  set_item(w.d3, "data_length", rt::py_int(n));

  forms = late_reply_forms.get();
  w.d1 = forms.attr("task_return_ini")(nb::arg("array_length") = get_item(w.d3, "data_length"));
  set_item(w.d1, "SP", s.SP);
  set_item(w.d1, "OP", s.OP);
  set_item(w.d1, "PV", s.PV);
  set_item(w.d1, "MODE", s.MODE);
  set_item(w.d1, "disp_x_axis", display_axis(n, disp));

  w.d2 = new_dict();

  if (remark_is("export_data_only") || remark_is("get_data_only"))
    return respond(loop_info, w);

  return run_workflow(s, loop_info, loop_property, diagnosis_flag, w);
}

// ---------------------------------------------------------------------------------------------
// CustomError(message, error_code)

nb::object custom_error_init(FunctionObject &, Args a) {
  nb::handle self = a[0], message = a[1], error_code = a[2];
  nb::object base = steal_or_throw(PyObject_CallFunctionObjArgs(
      (PyObject *)&PySuper_Type, custom_error_type, self.ptr(), nullptr));
  base.attr("__init__")(message);
  if (PyObject_SetAttrString(self.ptr(), "error_code", error_code.ptr()) < 0)
    rt::raise_current();
  return nb::none();
}

nb::object make_custom_error(rt::ModuleSetup &mod) {
  nb::object init =
      rt::make_function({.name = "__init__",
                         .params = {Param("self"), Param("message"), Param("error_code")},
                         .body = custom_error_init,
                         .qualname = "CustomError.__init__"},
                        mod.name());
  nb::object ns = new_dict();
  set_item(ns, "__module__", mod.name());
  set_item(ns, "__qualname__", rt::py_str("CustomError"));
  set_item(ns, "__doc__",
           rt::py_str("A malformed request: the message and an integer error_code (1003: SP, "
                      "OP, PV, WPV of different lengths; 1004: MODE of a wrong length)."));
  set_item(ns, "__init__", init);
  nb::object cls = steal_or_throw(PyObject_CallFunction((PyObject *)&PyType_Type, "s(O)O",
                                                        "CustomError", PyExc_Exception, ns.ptr()));
  custom_error_type = Py_NewRef(cls.ptr());
  return cls;
}

const char *Loopguard_main_doc =
    "Assess one control loop.\n\n"
    "loopguard_request holds loop_info, loop_data (SP, OP, PV, optional WPV and MODE) and\n"
    "loop_property. Returns the response built by reply_forms.task_return_normal. Raises\n"
    "CustomError 1003 or 1004 for signals of inconsistent lengths, and ValueError for a\n"
    "signal of more than one dimension, an infinite sample or a data_sampling_time below\n"
    "one second.";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(loop_dispatch, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_import("pickle", "pickle");
  mod.bind_import("time", "time");
  mod.bind_import("os", "os");
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"));
  mod.bind_from("loopguard.utilities", {"timer"});
  mod.bind_import("reply_forms", "loopguard.reply_forms");
  mod.bind_from("loopguard.cycle_scan", {"Task_19_v2"});
  mod.bind_from("loopguard.runstate_infer", {"Task_05_v3"});
  mod.bind_from("loopguard.offset_watch", {"Task_28_v2"});
  mod.bind_from("loopguard.spread_rating", {"Task_31_v2"});
  mod.bind_from("loopguard.misc_checks",
                {"Task_41_v2", "Task_03_v2", "Task_06_v2", "Task_61_v2", "Task_42"});
  mod.bind_from("loopguard.endstop_scan", {"Task_11B_v2"});
  mod.bind_from("loopguard.input_screen", {"Task_01A", "Task_01B"});
  mod.bind_from("loopguard.rootcause", {"Loop_rootcause"});
  mod.bind_from("loopguard.ctrl_identify", {"Task_43"});
  mod.bind_from("loopguard.reset_excess", {"Task_35_v2"});
  mod.bind_from("loopguard.curve_probe", {"Task_45"});
  mod.bind_from("loopguard.utilities", {"nan_forward_fill_1d_inplace"});
  mod.bind("CustomError", make_custom_error(mod));
  mod.def({.name = "Loopguard_main",
           .params = {Param("loopguard_request").ann("dict", rt::Check::exact_dict),
                      Param("diagnosis_flag", rt::py_bool(false)).ann("bool")},
           .body = Loopguard_main,
           .doc = Loopguard_main_doc,
           .return_annotation = "dict"});

  mod.late(late_print, "print");
  mod.late(late_open, "open");
  mod.late(late_os, "os");
  mod.late(late_pickle, "pickle");
  mod.late(late_time, "time");
  mod.late(late_logger, "logger");
  mod.late(late_reply_forms, "reply_forms");
  mod.late(late_nan_fill, "nan_forward_fill_1d_inplace");
  mod.late(late_custom_error, "CustomError");
  for (int t = 0; t < N_TASKS; ++t)
    mod.late(late_task[t], task_names[t]);
}
