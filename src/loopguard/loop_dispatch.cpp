// The package's entry: one call per control loop. Loopguard_main checks the host's request,
// prepares float copies of its signals (NaN repaired), settles the sample and display steps,
// saves the request on demand, creates the three workflow dictionaries and runs the assessment
// tasks in their fixed order, stopping early when one of the first three tasks asks for it.
#include "numeric/nan_fill.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/entry.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr long kErrorLengths = 1003;         // SP, OP, PV, WPV of different lengths
constexpr long kErrorModeLength = 1004;      // MODE neither empty nor as long as the others
constexpr long long kDisplayPoints = 512;    // a raised display step shows at most this many
constexpr long long kStopLevel = 2;          // work_flow_ctrl from which the workflow stops
constexpr long long kLoopIdFallback = 9999;  // loop id of the log line when none is given
constexpr long long kShortestSampleStep = 1; // seconds

// numpy.arange(0, n)[start::step] for the indices a slice selected: start + i * step.
void fill_axis(std::span<std::int64_t> axis, Py_ssize_t start, Py_ssize_t step) {
  for (std::size_t i = 0; i < axis.size(); ++i)
    axis[i] = (std::int64_t)(start + (Py_ssize_t)i * step);
}

// ---------------------------------------------------------------------------------------------
// Python surface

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

// Names read from the module namespace (then builtins) at the moment of use, so that a host's
// patch or a test's monkeypatch is the object called.
rt::LateName late_print, late_open, late_os, late_pickle, late_time, late_logger;
rt::LateName late_reply_forms, late_nan_fill, late_custom_error;
rt::LateName late_task[N_TASKS];

// Kept for the life of the process: the exception class of malformed requests (its __init__
// calls super() with it).
nb::handle custom_error_type;

// Declared dict (or None) values: anything else, a dict subclass included, is refused.
void expect_dict_or_none(nb::handle v) {
  if (!rt::is_exact<nb::dict>(v) && !v.is_none())
    rt::raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", rt::type_name(v));
}

// numpy.array(value, dtype=float) through the array converter: always a new float64 array, so
// the host's sequence is never changed by the repair. It casts whatever float() takes (an object
// array of numbers, None as NaN, numeric text); what numpy cannot convert is refused with numpy's
// own exception, its text naming the signal. A signal of more than one dimension (a column or row
// of a table) is refused, naming it.
nb::object float_array_copy(nb::handle value, const char *name) {
  const wf::Entry entry{name, "a sequence of numbers (NaN or None for a missing sample)",
                        wf::Entry::Shows::reason};
  rt::Array<double> arr =
      wf::for_entry(entry, value, [&] { return rt::as_array<double>(value, rt::Convert::copy); });
  if (arr.ndim > 1) {
    nb::object shape = arr.obj.attr("shape");
    rt::raise(PyExc_ValueError,
              "%s must be a one-dimensional sequence of samples, got an array of shape %S", name,
              shape.ptr());
  }
  return std::move(arr.obj);
}

// The number of samples of a prepared signal. A single value (a number, or None for SP, OP or
// PV) gives a zero-dimensional array, which has no length: TypeError, naming the signal.
std::size_t samples_of(nb::handle arr, const char *name, nb::handle given) {
  if (rt::array_info(arr)->ndim == 0)
    wf::raise_for_entry(PyExc_TypeError, {name, "a one-dimensional sequence of samples"}, given);
  return nb::len(arr);
}

// loop_data.get(name, []): a missing key counts as an empty list; None has no `get`.
nb::object data_entry(nb::handle loop_data, const char *name) {
  const wf::Entry entry{"loop_data",
                        "a dict of the signals SP, OP, PV and optionally WPV and MODE"};
  return wf::for_entry(entry, loop_data, [&] { return loop_data.attr("get")(name, nb::list()); });
}

// MODE and WPV: None counts as empty.
nb::object optional_signal(nb::handle given, const char *name) {
  if (given.is_none())
    return std::move(rt::zeros<double>(0).obj);
  return float_array_copy(given, name);
}

// raise CustomError(message, error_code=code), as the statement raises what the name gives.
[[noreturn]] void raise_custom_error(const char *message, long code) {
  rt::raise_instance(late_custom_error.call_object(message, "error_code"_a = code));
}

struct Signals {
  nb::object SP, OP, PV, WPV, MODE;
  nb::object data_sampling_time; // int
};

// NaN repaired in SP, OP, PV, WPV and a non-empty MODE by nan_forward_fill_1d_inplace through
// the module's current name. The signals are the call's own one-dimensional float64 copies:
// while the name is the original, each repair runs in C++ without the GIL.
void repair(const Signals &s) {
  std::vector<nb::handle> repaired = {s.SP, s.OP, s.PV, s.WPV};
  if (nb::len(s.MODE) > 0)
    repaired.push_back(s.MODE);
  for (nb::handle arr : repaired)
    late_nan_fill.call(
        [&] {
          rt::Array<double> a = rt::as_array<double>(arr); // the copy itself: already float64
          nb::gil_scoped_release unlocked;
          lg::num::nan_forward_fill(a.ptr, (std::ptrdiff_t)a.n, 1);
          return nb::object();
        },
        arr);
}

// numpy.arange(0, n)[::step] as an int64 array that owns its memory; a zero step raises the
// slice's ValueError.
nb::object display_axis(Py_ssize_t n, nb::handle step) {
  auto [start, stop, by, length] = nb::slice(nb::none(), nb::none(), step).compute((size_t)n);
  rt::Array<std::int64_t> axis = rt::new_array<std::int64_t>(length);
  fill_axis(axis.mut(), start, by);
  return std::move(axis.obj);
}

// Runs f, swallowing any failure: cleanup after an error must not replace that error.
template <class F> void quietly(F &&f) {
  try {
    f();
  } catch (...) {
  }
}

std::atomic<unsigned long long> export_counter{0};

// Saves the whole request with pickle into csv/<loop name>_ID<loop id>_<local time>_<N>_1s.bin
// under the working directory. The request is dumped into a temporary file of the same folder
// that replaces the final name only after the dump, flush and close succeeded: a failed dump
// leaves neither a truncated file nor a damaged earlier export.
void export_request(nb::handle request, nb::handle loop_info, Py_ssize_t n) {
  const rt::Reached os = late_os.reach();
  const rt::Reached os_path = os.attr("path");
  nb::object folder = os_path.attr("join")(os.attr("getcwd")(), "csv").object();
  if (!truth(os_path.attr("exists")(folder).object())) {
    try {
      os.attr("mkdir")(folder);
    } catch (nb::python_error &e) {
      // Another thread or process may have made it in between: that is not a failure.
      if (!e.matches(PyExc_FileExistsError) || !truth(os_path.attr("isdir")(folder).object()))
        throw;
    }
  }

  const rt::Reached time = late_time.reach();
  nb::object time_str =
      time.attr("strftime")("%Y_%m_%d_%H_%M_%S", time.attr("localtime")()).object();

  // Path separators in the loop's name and id are written as "_": the file always lands
  // directly inside the folder.
  auto no_slash = [](nb::handle s) { return s.attr("replace")("/", "_"); };
  nb::object loop_name = loop_info["loop_name"];
  nb::object loop_id = loop_info["loop_id"];
  nb::object head = wf::for_entry({"loop_name", "a text"}, loop_name,
                                  [&] { return nb::object(loop_name + nb::str("_ID")); });
  nb::str id_text(loop_id);
  nb::object name =
      nb::str("{}{}_{}_{}_1s.bin").format(no_slash(head), no_slash(id_text), nb::str(time_str), n);
  // A NUL would cut the path short in the operating system: refuse it.
  if (truth(name.attr("__contains__")(nb::str("\0", 1))))
    rt::raise(PyExc_ValueError, "export file name contains a NUL character: %R", name.ptr());

  nb::object final_path = os_path.attr("join")(folder, name).object();
  nb::object tmp_name =
      nb::str(".export_{}_{}.tmp")
          .format(nb::str(os.attr("getpid")().object()), export_counter.fetch_add(1) + 1);
  nb::object tmp_path = os_path.attr("join")(folder, tmp_name).object();

  // A file of the host's open is the host's; pickling runs the host objects' own reduction.
  const rt::Reached file = late_open.reach()(tmp_path, "wb");
  try {
    late_pickle.attr("dump").host()(request, file);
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

struct Workflow {
  nb::object d1, d2, d3; // tasks_return_all, tasks_update_all, tasks_state_all
};

// Calls a task as bound now: its own positional arguments, its own keywords, then d1, d2, d3 as
// keywords; unpacks the result pair and returns the task's result dictionary (the second item,
// the loop-property update, is already merged into d2).
nb::object run_task(Task t, const Workflow &w, nb::tuple args, nb::dict kwargs = nb::dict()) {
  const rt::Reached task = late_task[t].reach();
  kwargs["d1"] = w.d1;
  kwargs["d2"] = w.d2;
  kwargs["d3"] = w.d3;
  return unpack(task.call_object(*args, **kwargs), 2)[0];
}

// Stop test after each of the first three tasks: d3 work_flow_ctrl >= 2.
bool stop_requested(const Workflow &w) {
  return if_compare(w.d3["work_flow_ctrl"], nb::int_(kStopLevel), Py_GE);
}

// reply_forms.<name>(args...): the host's own module, host code.
template <class... A> nb::object reply_forms(const char *name, A &&...args) {
  nb::object forms = late_reply_forms.get();
  const rt::HostCall host;
  return forms.attr(name)(std::forward<A>(args)...);
}

// reply_forms.task_return_normal(loop_info, d1, d2, d3), which must give a dict or None.
nb::object respond(nb::handle loop_info, const Workflow &w) {
  nb::object r = reply_forms("task_return_normal", loop_info, w.d1, w.d2, w.d3);
  expect_dict_or_none(r);
  return r;
}

nb::object run_workflow(const Signals &s, nb::handle loop_info, nb::handle loop_property,
                        nb::handle diagnosis_flag, const Workflow &w) {
  auto d1 = [&](const char *k) -> nb::object { return w.d1[k]; };

  // Screening, mask and mode, each followed by the stop test.
  run_task(T01A, w, nb::make_tuple(s.PV, s.data_sampling_time));
  if (stop_requested(w))
    return respond(loop_info, w);
  run_task(T01B, w, nb::make_tuple(s.PV, s.OP, s.WPV, s.data_sampling_time, loop_property));
  if (stop_requested(w))
    return respond(loop_info, w);
  nb::object r05 =
      run_task(T05, w, nb::make_tuple(s.SP, s.OP, s.PV, s.MODE, d1("Loop_state_array")));
  if (stop_requested(w))
    return respond(loop_info, w);

  // Assessment: no stop test from here on.
  run_task(T03, w, nb::make_tuple(s.PV, s.WPV, d1("Loop_state_array"), loop_property));
  {
    nb::object mask = d1("Loop_state_array");
    nb::object step = w.d3["disp_sampling_time"];
    run_task(T06, w, nb::make_tuple(s.SP, s.OP, s.PV, mask, step));
  }
  nb::object r11 = run_task(T11B, w, nb::make_tuple(s.OP, r05, d1("Loop_state_array")));
  nb::object r19 = run_task(T19, w, nb::make_tuple(s.SP, s.OP, s.PV, d1("Loop_state_array")));
  nb::object r28;
  {
    nb::object mask = d1("Loop_state_array");
    nb::object state = d1("Loop_operating_state");
    r28 = run_task(T28, w, nb::make_tuple(s.SP, s.OP, s.PV, mask, state));
  }
  nb::object r31 =
      run_task(T31, w, nb::make_tuple(s.SP, s.OP, s.PV, d1("Loop_state_array"), loop_property));
  nb::object r35 = run_task(T35, w, nb::make_tuple(s.SP, s.PV, s.OP, r05["mode_est_auto_rate"]));
  {
    nb::dict kw;
    kw["PV_bias_array"] = r28["PV_bias_array"];
    kw["oscillation_array"] = r19["LOOP_oscillation_score_array"];
    kw["PV_benchmark_array"] = r31["PV_benchmark_array"];
    kw["loop_state_array"] = d1("Loop_state_array");
    run_task(T41, w, nb::tuple(), kw);
  }
  {
    nb::dict kw;
    kw["Loop_operating_state"] = d1("Loop_operating_state");
    kw["SP_tracking_flag_array"] = r28["SP_tracking_flag_array"];
    kw["OP_saturation_array"] = r11["OP_saturation_array"];
    kw["PV_bias_score_array"] = r28["PV_bias_array"];
    kw["overall_bias_flag"] = r28["overall_bias_flag"];
    run_task(T42, w, nb::tuple(), kw);
  }
  nb::object r45;
  {
    nb::dict kw;
    kw["MODE"] = d1("MODE_EST");
    kw["loop_state_array"] = d1("Loop_state_array");
    r45 = run_task(T45, w, nb::make_tuple(s.SP, s.OP, s.PV), kw);
  }

  // Message join: the fragments of 05, 11, 28, 19, 35 and 45, in this order, Chinese first.
  for (const char *lang : {"CN", "EN"}) {
    nb::str msg_key = nb::str("task_msg_{}").format(lang);
    nb::dict kw;
    kw["key"] = nb::str("Monitor_Res_Msg_{}").format(lang);
    nb::object fragments[6];
    const nb::object *sources[6] = {&r05, &r11, &r28, &r19, &r35, &r45};
    for (int i = 0; i < 6; ++i)
      fragments[i] = (*sources[i])[msg_key];
    run_task(T61, w,
             nb::make_tuple(fragments[0], fragments[1], fragments[2], fragments[3], fragments[4],
                            fragments[5]),
             kw);
  }

  if (truth(diagnosis_flag)) {
    nb::object mask = d1("Loop_state_array");
    nb::object state = d1("Loop_operating_state");
    run_task(TROOT, w, nb::make_tuple(s.SP, s.OP, s.PV, mask, state));
  }

  // One log line per completed workflow: "ID <loop id>: <Chinese result message>".
  nb::object loop_id = loop_info.attr("get")("loop_id", kLoopIdFallback);
  nb::object line = nb::str("ID {}: {}").format(loop_id, d1("Monitor_Res_Msg_CN"));
  nb::object logger = late_logger.get();
  {
    const rt::HostCall host; // the host's handlers
    logger.attr("info")(line);
  }

  return respond(loop_info, w);
}

nb::object Loopguard_main(FunctionObject &, Args a) {
  nb::handle request = a[0], diagnosis_flag = a[1];

  nb::object loop_info = request["loop_info"];
  expect_dict_or_none(loop_info);
  nb::object loop_data = request["loop_data"];
  expect_dict_or_none(loop_data);
  nb::object loop_property = request["loop_property"];
  expect_dict_or_none(loop_property);

  // The raw MODE and WPV entries, before anything is converted.
  // print writes to the host's stream (sys.stdout as the host has set it): host code.
  const rt::Reached print = late_print.reach();
  for (const char *name : {"MODE", "WPV"}) {
    nb::object entry = data_entry(loop_data, name);
    const rt::HostCall host;
    print.call_object(entry);
  }

  nb::object given_SP = data_entry(loop_data, "SP"), given_OP = data_entry(loop_data, "OP");
  nb::object given_PV = data_entry(loop_data, "PV"), given_MODE = data_entry(loop_data, "MODE");
  nb::object given_WPV = data_entry(loop_data, "WPV");
  Signals s;
  s.SP = float_array_copy(given_SP, "SP");
  s.OP = float_array_copy(given_OP, "OP");
  s.PV = float_array_copy(given_PV, "PV");
  s.MODE = optional_signal(given_MODE, "MODE");
  s.WPV = optional_signal(given_WPV, "WPV");
  if (samples_of(s.WPV, "WPV", given_WPV) == 0)
    s.WPV = s.PV.attr("copy")();

  // Lengths are taken as the comparisons need them, so a single value is refused only where its
  // length is asked for.
  const std::size_t n_sp = samples_of(s.SP, "SP", given_SP);
  if (n_sp != samples_of(s.OP, "OP", given_OP) || n_sp != samples_of(s.PV, "PV", given_PV) ||
      n_sp != nb::len(s.WPV))
    raise_custom_error("SP, OP, PV, WPV数据长度不一致。", kErrorLengths);
  const std::size_t n_mode = samples_of(s.MODE, "MODE", given_MODE);
  if (n_mode > 0 && n_mode != n_sp)
    raise_custom_error("MODE数据长度不正确，应为0或与其它数据长度一致。", kErrorModeLength);

  repair(s);

  // Sample step and display step; a display step below the sample step is raised to the larger
  // of the sample step and N // 512 and written back into the host's loop_info.
  const wf::Entry info_entry{"loop_info", "a dict of the loop's settings"};
  nb::object given_step = wf::for_entry(
      info_entry, loop_info, [&] { return nb::object(loop_info["data_sampling_time"]); });
  s.data_sampling_time = wf::for_entry({"data_sampling_time", "a whole number of seconds"},
                                       given_step, [&] { return nb::int_(given_step); });
  nb::object given_disp = loop_info["disp_sampling_time"];
  nb::object disp = wf::for_entry({"disp_sampling_time", "a whole number of seconds"}, given_disp,
                                  [&] { return nb::int_(given_disp); });
  const Py_ssize_t n = (Py_ssize_t)nb::len(s.PV);
  if (!if_compare(disp, s.data_sampling_time, Py_GE)) {
    nb::object coarse = nb::int_(n / kDisplayPoints);
    disp =
        nb::int_(if_compare(coarse, s.data_sampling_time, Py_GT) ? coarse : s.data_sampling_time);
    loop_info["disp_sampling_time"] = disp;
  }

  auto remark_is = [&](const char *text) {
    nb::object remark = loop_info.attr("get")("loop_remark_1", "None");
    return wf::for_entry({"loop_remark_1", "a text naming the mode"}, remark,
                         [&] { return if_compare(remark, nb::str(text), Py_EQ); });
  };
  nb::object save_csv = loop_info.attr("get")("save_csv", 0);
  if (wf::for_entry({"save_csv", "a truth value"}, save_csv, [&] { return truth(save_csv); }) ||
      remark_is("export_data_only"))
    export_request(request, loop_info, n);

  Workflow w;
  w.d3 = reply_forms("task_state_ini");
  w.d3["data_sampling_time"] = s.data_sampling_time;
  w.d3["disp_sampling_time"] = disp;
  w.d3["data_length"] = nb::int_(n);

  w.d1 = reply_forms("task_return_ini", "array_length"_a = w.d3["data_length"]);
  w.d1["SP"] = s.SP;
  w.d1["OP"] = s.OP;
  w.d1["PV"] = s.PV;
  w.d1["MODE"] = s.MODE;
  // A display step of 0 comes only from a sample step below one second.
  if (int_equals(disp, 0))
    rt::raise(PyExc_ValueError,
              "disp_sampling_time %R with data_sampling_time %R gives a display step of 0; the "
              "display step must be at least 1 sample",
              given_disp.ptr(), given_step.ptr());
  w.d1["disp_x_axis"] = display_axis(n, disp);

  w.d2 = nb::dict();

  if (remark_is("export_data_only") || remark_is("get_data_only"))
    return respond(loop_info, w);

  // Every duration the tasks derive from the sample step divides by it: a step that int() makes
  // 0 or negative (a 0.5 s sampling) cannot be assessed. The data-only answers and the export
  // above do not use it.
  if (if_compare(s.data_sampling_time, nb::int_(kShortestSampleStep), Py_LT))
    rt::raise(PyExc_ValueError,
              "data_sampling_time must be a whole number of seconds of at least 1, got %R",
              given_step.ptr());

  return run_workflow(s, loop_info, loop_property, diagnosis_flag, w);
}

const char *const kLoopguardMainDoc =
    "Assess one control loop.\n\n"
    "loopguard_request holds loop_info, loop_data (SP, OP, PV, optional WPV and MODE) and\n"
    "loop_property. Returns the response built by reply_forms.task_return_normal. Raises\n"
    "CustomError 1003 or 1004 for signals of inconsistent lengths; an entry that cannot be\n"
    "used raises an exception whose text names it. Before the assessment, ValueError refuses\n"
    "a data_sampling_time below one second. An infinite sample is assessed where the steps take\n"
    "it; a step that cannot take one fails there, with its own exception type (ValueError for a\n"
    "spectrum, numpy.linalg.LinAlgError for the integral check) and a text naming the signal\n"
    "and the sample, after the earlier tasks.";

// CustomError(message, error_code): super().__init__(message), then the code as an attribute.
nb::object custom_error_init(FunctionObject &, Args a) {
  nb::handle self = a[0], message = a[1], error_code = a[2];
  nb::handle super((PyObject *)&PySuper_Type);
  super(custom_error_type, self).attr("__init__")(message);
  nb::setattr(self, "error_code", error_code);
  return nb::none();
}

// CustomError.__reduce__: rebuilt as CustomError(message, error_code), then given the instance's
// attributes (error_code among them), so that the error survives pickle, copy and deepcopy (the
// interpreter's own reduction calls the class with args alone, which the two required arguments
// refuse). args other than the message alone travel with the attributes.
nb::object custom_error_reduce(FunctionObject &, Args a) {
  nb::handle self = a[0];
  nb::object args = self.attr("args");
  nb::dict state; // a copy: the instance's own attributes stay as they are
  state.update(self.attr("__dict__"));
  nb::object message = nb::len(args) == 1 ? rt::item(args, 0) : nb::none();
  if (!args.equal(nb::make_tuple(message)))
    state["args"] = args;
  nb::object code = state.contains("error_code") ? nb::object(state["error_code"]) : nb::none();
  return nb::make_tuple(self.type(), nb::make_tuple(message, code), state);
}

// class CustomError(Exception), its __init__ and __reduce__ functions of the module's own kind.
nb::object make_custom_error(rt::ModuleSetup &mod) {
  nb::dict ns;
  ns["__module__"] = mod.name();
  ns["__qualname__"] = "CustomError";
  ns["__doc__"] = "A malformed request: the message and an integer error_code (1003: SP, OP, "
                  "PV, WPV of different lengths; 1004: MODE of a wrong length).";
  ns["__init__"] =
      rt::make_function({.name = "__init__",
                         .params = {Param("self"), Param("message"), Param("error_code")},
                         .body = custom_error_init,
                         .qualname = "CustomError.__init__"},
                        mod.name());
  ns["__reduce__"] = rt::make_function({.name = "__reduce__",
                                        .params = {Param("self")},
                                        .body = custom_error_reduce,
                                        .qualname = "CustomError.__reduce__"},
                                       mod.name());
  nb::handle type((PyObject *)&PyType_Type);
  nb::object cls = type("CustomError", nb::make_tuple(nb::handle(PyExc_Exception)), ns);
  custom_error_type = nb::object(cls).release();
  return cls;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(loop_dispatch, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_import("pickle", "pickle", &late_pickle);
  mod.bind_import("time", "time", &late_time);
  mod.bind_import("os", "os", &late_os);
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"), &late_logger);
  mod.bind_from("loopguard.utilities", {"timer"});
  mod.bind_import("reply_forms", "loopguard.reply_forms", &late_reply_forms);
  mod.bind_from("loopguard.cycle_scan", {{"Task_19_v2", late_task[T19]}});
  mod.bind_from("loopguard.runstate_infer", {{"Task_05_v3", late_task[T05]}});
  mod.bind_from("loopguard.offset_watch", {{"Task_28_v2", late_task[T28]}});
  mod.bind_from("loopguard.spread_rating", {{"Task_31_v2", late_task[T31]}});
  mod.bind_from("loopguard.misc_checks", {{"Task_41_v2", late_task[T41]},
                                          {"Task_03_v2", late_task[T03]},
                                          {"Task_06_v2", late_task[T06]},
                                          {"Task_61_v2", late_task[T61]},
                                          {"Task_42", late_task[T42]}});
  mod.bind_from("loopguard.endstop_scan", {{"Task_11B_v2", late_task[T11B]}});
  mod.bind_from("loopguard.input_screen",
                {{"Task_01A", late_task[T01A]}, {"Task_01B", late_task[T01B]}});
  mod.bind_from("loopguard.rootcause", {{"Loop_rootcause", late_task[TROOT]}});
  mod.bind_from("loopguard.ctrl_identify", {"Task_43"});
  mod.bind_from("loopguard.reset_excess", {{"Task_35_v2", late_task[T35]}});
  mod.bind_from("loopguard.curve_probe", {{"Task_45", late_task[T45]}});
  mod.bind_from("loopguard.utilities", {{"nan_forward_fill_1d_inplace", late_nan_fill}});
  mod.bind("CustomError", make_custom_error(mod), &late_custom_error);
  mod.def({.name = "Loopguard_main",
           .params = {Param("loopguard_request").ann("dict", rt::Check::exact_dict),
                      Param("diagnosis_flag", nb::bool_(false)).ann("bool")},
           .body = Loopguard_main,
           .doc = kLoopguardMainDoc,
           .return_annotation = "dict"});

  mod.late(late_print, "print");
  mod.late(late_open, "open");
}
