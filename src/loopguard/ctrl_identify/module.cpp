// Closed-loop controller identification: the module's function table and load steps.
#include "loopguard/ctrl_identify/common.hpp"
#include "runtime/numpy.hpp"

namespace lg::ident {

LateNames late;
Builtins builtins;

nb::object call_late(const rt::LateName &name, rt::Body body,
                     std::initializer_list<nb::handle> args) {
  return call_late_kw(name, body, args, {});
}

} // namespace lg::ident

namespace {

namespace nb = nanobind;
namespace rt = lg::rt;
using rt::Check;
using rt::Param;
using namespace lg::ident;

PyObject *resolve_builtin(const char *name) {
  PyObject *b = PyEval_GetBuiltins(); // borrowed
  PyObject *v = b ? PyDict_GetItemString(b, name) : nullptr;
  if (!v)
    rt::raise(PyExc_NameError, "name '%s' is not defined", name);
  return Py_NewRef(v); // kept for the life of the process
}

} // namespace

NB_MODULE(ctrl_identify, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);

  // 1. Built-ins kept by the module, and its constants.
  builtins.sum = resolve_builtin("sum");
  builtins.min = resolve_builtin("min");
  builtins.round = resolve_builtin("round");
  nb::object none = nb::none();
  nb::object one = rt::py_int(1);
  nb::object zero = rt::py_int(0);
  nb::object pid = rt::py_str("PID");

  // 2-3. numpy and scipy's signal.
  mod.bind_import("np", "numpy");
  mod.bind_import("signal", "scipy.signal");

  // 4. Rows 1 to 20. A list default is one list, created here and shared by every call.
  auto shared_list = [] { return nb::object(nb::list()); };
  mod.def({.name = "arx_FAI_gen2",
           .params = {Param("data_y"), Param("data_u"), Param("order")},
           .body = body_arx_FAI_gen2});
  mod.def({.name = "arx_sliced_FAI_gen2",
           .params = {Param("data_y"), Param("data_u"), Param("order"), Param("sliceArr", none)},
           .body = body_arx_sliced_FAI_gen2});
  mod.def({.name = "arx_sliced_FAI_gen3",
           .params = {Param("data_y"), Param("data_u"), Param("order"),
                      Param("slice_list", shared_list()), Param("detrend_type", none)},
           .body = body_arx_sliced_FAI_gen3});
  mod.def({.name = "get_pid_matrix",
           .params = {Param("TS", one), Param("pid_type", pid)},
           .body = body_get_pid_matrix});
  mod.def({.name = "_estimate_PID_param",
           .params = {Param("dMVarr"), Param("ERRarr"), Param("TS"), Param("sliceArr"),
                      Param("pid_type"), Param("controller_delay", zero)},
           .body = body__estimate_PID_param});
  mod.def({.name = "estimate_PID_param",
           .params = {Param("dMVarr"), Param("ERRarr"), Param("TS"), Param("sliceArr"),
                      Param("pid_type", pid)},
           .body = body_estimate_PID_param});
  mod.def({.name = "_dMVsim_Integral",
           .params = {Param("MVarr"), Param("Y_index"), Param("dMVsim")},
           .body = body__dMVsim_Integral});
  mod.def({.name = "join_nan_array",
           .params = {Param("arr"), Param("method", rt::py_str("unbias"))},
           .body = body_join_nan_array});
  mod.def({.name = "PID_estimator",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("slice_list", none)},
           .body = body_PID_estimator});
  nb::list order_default;
  order_default.append(10);
  order_default.append(10);
  order_default.append(0);
  mod.def(
      {.name = "controller_esitmator",
       .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("order", order_default),
                  Param("slice_list", shared_list()), Param("detrend_type", none)},
       .body = body_controller_esitmator});
  mod.def({.name = "_model_sim",
           .params = {Param("num"), Param("den"), Param("u"), Param("slice_list", shared_list())},
           .body = body__model_sim});
  mod.def({.name = "_model_fit",
           .params = {Param("num"), Param("den"), Param("u"), Param("yo"),
                      Param("slice_list", shared_list())},
           .body = body__model_fit});
  mod.def({.name = "_model_fit2",
           .params = {Param("num"), Param("den"), Param("u"), Param("yo"),
                      Param("slice_list", shared_list())},
           .body = body__model_fit2});
  mod.def({.name = "integral_controller_esitmator",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("nb", rt::py_int(3)),
                      Param("slice_list", shared_list())},
           .body = body_integral_controller_esitmator});
  mod.def({.name = "_fit2pid",
           .params = {Param("controller_irf").ann("np.ndarray"),
                      Param("TS", one).ann("int", Check::to_int),
                      Param("controller_delay", zero).ann("int", Check::to_int),
                      Param("controller_type", pid).ann("str", Check::exact_str)},
           .body = body__fit2pid});
  mod.def({.name = "pid_esitmator2",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("slice_list", none)},
           .body = body_pid_esitmator2});
  mod.def({.name = "standard_PID_sim",
           .params = {Param("EVarr"), Param("KP"), Param("TI"), Param("TD"), Param("TS", one),
                      Param("delay", zero), Param("slice_list", none)},
           .body = body_standard_PID_sim});
  mod.def({.name = "standard_PID_fit",
           .params = {Param("EVarr"), Param("MVarr"), Param("KP"), Param("TI"), Param("TD"),
                      Param("TS", one), Param("delay", zero), Param("slice_list", none)},
           .body = body_standard_PID_fit});
  mod.def({.name = "find_typical_freq",
           .params = {Param("yarr").ann("np.ndarray"),
                      Param("threshold", rt::py_float(0.8)).ann("float", Check::to_float),
                      Param("TS", one).ann("int", Check::to_int),
                      Param("min_omega", rt::py_float(0.0)).ann("float", Check::to_float)},
           .body = body_find_typical_freq});
  mod.def(
      {.name = "find_typical_freq2",
       .params = {Param("x"), Param("y"), Param("TS", one), Param("threshold", rt::py_float(0.0)),
                  Param("f_min", none), Param("f_max", none)},
       .body = body_find_typical_freq2});

  // 5. Helpers of the shared module.
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6", "task_decorator2"});

  // 6. The controller phase analysis.
  mod.def({.name = "controller_typical_angle_detection",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one),
                      Param("manual_data_slice", none), Param("manual_period", none)},
           .body = body_controller_typical_angle_detection});

  // 7. The PID estimation task, wrapped once by the task decorator.
  auto dict_param = [](const char *name) { return Param(name).ann("dict", Check::exact_dict); };
  nb::object task =
      rt::make_function({.name = "Task_43",
                         .params = {Param("SP"), Param("OP"), Param("PV"), Param("MODE"),
                                    Param("OP_saturation_array").ann("np.ndarray"),
                                    dict_param("d1"), dict_param("d2"), dict_param("d3")},
                         .body = body_Task_43},
                        mod.name());
  mod.bind("Task_43", mod.attr("task_decorator2")(task));

  // Names the bodies look up at call time.
  mod.late(late.np, "np");
  mod.late(late.signal, "signal");
  mod.late(late.arx_FAI_gen2, "arx_FAI_gen2");
  mod.late(late.arx_sliced_FAI_gen2, "arx_sliced_FAI_gen2");
  mod.late(late.arx_sliced_FAI_gen3, "arx_sliced_FAI_gen3");
  mod.late(late.get_pid_matrix, "get_pid_matrix");
  mod.late(late._estimate_PID_param, "_estimate_PID_param");
  mod.late(late.estimate_PID_param, "estimate_PID_param");
  mod.late(late._dMVsim_Integral, "_dMVsim_Integral");
  mod.late(late.join_nan_array, "join_nan_array");
  mod.late(late.PID_estimator, "PID_estimator");
  mod.late(late.controller_esitmator, "controller_esitmator");
  mod.late(late._model_sim, "_model_sim");
  mod.late(late._model_fit, "_model_fit");
  mod.late(late._model_fit2, "_model_fit2");
  mod.late(late.integral_controller_esitmator, "integral_controller_esitmator");
  mod.late(late._fit2pid, "_fit2pid");
  mod.late(late.pid_esitmator2, "pid_esitmator2");
  mod.late(late.standard_PID_sim, "standard_PID_sim");
  mod.late(late.standard_PID_fit, "standard_PID_fit");
  mod.late(late.find_typical_freq, "find_typical_freq");
  mod.late(late.find_typical_freq2, "find_typical_freq2");
  mod.late(late.const_index_v6, "const_index_v6");
  mod.late(late.equal_index_v6, "equal_index_v6");
  mod.late(late.task_decorator2, "task_decorator2");
  mod.late(late.controller_typical_angle_detection, "controller_typical_angle_detection");
  init_lib_functions();
}
