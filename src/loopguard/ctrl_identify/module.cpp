// Closed-loop controller identification: the module's function table and load steps.
#include "loopguard/ctrl_identify/common.hpp"

namespace lg::ctrl_identify {

// ---------------------------------------------------------------------------------------------
// Names the bodies look up at the call, each named by the load step that binds it.

rt::LateName late_np, late_signal;
// Each of these is unset until the load step below that names it in .late has run. The bodies read
// them only when called, so the order of the defs puts no limit on which function may use which.
// _model_fit shows the pattern: it calls late__model_sim with a native body and also with the
// Python arguments, which serve when the module's name has been replaced.
rt::LateName late_arx_FAI_gen2, late_arx_sliced_FAI_gen2, late_arx_sliced_FAI_gen3;
rt::LateName late_get_pid_matrix, late__estimate_PID_param, late_estimate_PID_param;
rt::LateName late__dMVsim_Integral, late_join_nan_array, late_PID_estimator;
rt::LateName late__model_sim, late__model_fit, late__model_fit2;
rt::LateName late_integral_controller_esitmator, late__fit2pid, late_find_typical_freq2;
// These two are bound by bind_from, out of loopguard.utilities, and not by a def of this module.
rt::LateName late_const_index_v6, late_equal_index_v6;

// A bare handle and not an nb::object: it has no destructor, so no reference is dropped at process
// exit, when the interpreter may already be gone. It is null until resolve_builtins has run.
nb::handle builtin_round;

namespace {

// The built-in functions sum, min and round, resolved once (a missing one stops the load);
// round is kept for the life of the process.
void resolve_builtins() {
  nb::dict builtins = nb::builtins();
  // sum and min are only checked for presence here; round is the one that is stored.
  for (const char *name : {"sum", "min", "round"})
    if (!builtins.contains(name))
      rt::raise(PyExc_NameError, "name '%s' is not defined", name);
  // release() gives up ownership without lowering the reference count, so the handle stays valid
  // even if builtins.round is rebound later. Such a rebinding is not seen through this handle.
  builtin_round = nb::object(builtins["round"]).release();
}

} // namespace

} // namespace lg::ctrl_identify

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(ctrl_identify, m) {
  using namespace lg::ctrl_identify;
  // numpy's C API has to be loaded before array code can use it, so this precedes the other steps.
  rt::init_numpy();
  rt::ModuleSetup mod(m);

  // Built-ins kept by the module, and its constants.
  resolve_builtins();
  // These defaults are immutable, so one object can serve many parameters, unlike the list
  // defaults below.
  nb::object none = nb::none();
  nb::object one = nb::int_(1);
  nb::object zero = nb::int_(0);
  nb::object pid = nb::str("PID");

  // numpy and scipy's signal.
  mod.bind_import("np", "numpy", &late_np);
  mod.bind_import("signal", "scipy.signal", &late_signal);

  // The module's functions up to find_typical_freq2. A list default is one list, created here
  // and shared by every call.
  auto shared_list = [] { return nb::object(nb::list()); };
  mod.def({.name = "arx_FAI_gen2",
           .params = {Param("data_y"), Param("data_u"), Param("order")},
           .body = arx_FAI_gen2,
           .late = &late_arx_FAI_gen2});
  mod.def({.name = "arx_sliced_FAI_gen2",
           .params = {Param("data_y"), Param("data_u"), Param("order"), Param("sliceArr", none)},
           .body = arx_sliced_FAI_gen2,
           .late = &late_arx_sliced_FAI_gen2});
  // Every shared_list() call makes a new list, so this default is shared between calls of this
  // function but not with the other functions.
  mod.def({.name = "arx_sliced_FAI_gen3",
           .params = {Param("data_y"), Param("data_u"), Param("order"),
                      Param("slice_list", shared_list()), Param("detrend_type", none)},
           .body = arx_sliced_FAI_gen3,
           .late = &late_arx_sliced_FAI_gen3});
  mod.def({.name = "get_pid_matrix",
           .params = {Param("TS", one), Param("pid_type", pid)},
           .body = get_pid_matrix,
           .late = &late_get_pid_matrix});
  mod.def({.name = "_estimate_PID_param",
           .params = {Param("dMVarr"), Param("ERRarr"), Param("TS"), Param("sliceArr"),
                      Param("pid_type"), Param("controller_delay", zero)},
           .body = _estimate_PID_param,
           .late = &late__estimate_PID_param});
  mod.def({.name = "estimate_PID_param",
           .params = {Param("dMVarr"), Param("ERRarr"), Param("TS"), Param("sliceArr"),
                      Param("pid_type", pid)},
           .body = estimate_PID_param,
           .late = &late_estimate_PID_param});
  // The name is overloaded, and .body takes the (FunctionObject &, Args) form. That form reads its
  // arguments by position (a[0], a[1], a[2]), so reordering .params means changing the wrapper
  // too.
  mod.def({.name = "_dMVsim_Integral",
           .params = {Param("MVarr"), Param("Y_index"), Param("dMVsim")},
           .body = _dMVsim_Integral,
           .late = &late__dMVsim_Integral});
  // With the default "unbias", [1, 2, NaN, 5, 6] joins to [1, 2, 2, 3] with index [0, 1, 3, 4]:
  // the stretch after the gap is lowered by 5 - 2 = 3. A method other than "unbias" or "normal"
  // returns None.
  mod.def({.name = "join_nan_array",
           .params = {Param("arr"), Param("method", nb::str("unbias"))},
           .body = join_nan_array,
           .late = &late_join_nan_array});
  mod.def({.name = "PID_estimator",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("slice_list", none)},
           .body = PID_estimator,
           .late = &late_PID_estimator});
  // The default order is the list [10, 10, 0]. It is one object for all calls, so a change made to
  // it in place would carry over to later calls.
  nb::list order_default;
  order_default.append(10);
  order_default.append(10);
  order_default.append(0);
  mod.def(
      {.name = "controller_esitmator",
       .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("order", order_default),
                  Param("slice_list", shared_list()), Param("detrend_type", none)},
       .body = controller_esitmator});
  // An empty slice_list is false, and runs_or_whole then takes the whole record as one run: 1000
  // samples of u give [[0, 1000]].
  mod.def({.name = "_model_sim",
           .params = {Param("num"), Param("den"), Param("u"), Param("slice_list", shared_list())},
           .body = _model_sim,
           .late = &late__model_sim});
  mod.def({.name = "_model_fit",
           .params = {Param("num"), Param("den"), Param("u"), Param("yo"),
                      Param("slice_list", shared_list())},
           .body = _model_fit,
           .late = &late__model_fit});
  mod.def({.name = "_model_fit2",
           .params = {Param("num"), Param("den"), Param("u"), Param("yo"),
                      Param("slice_list", shared_list())},
           .body = _model_fit2,
           .late = &late__model_fit2});
  // "nb" is the Python parameter name, unrelated to the C++ namespace.
  // controller_typical_angle_detection passes 50 in this position instead of the default 3.
  mod.def({.name = "integral_controller_esitmator",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("nb", nb::int_(3)),
                      Param("slice_list", shared_list())},
           .body = integral_controller_esitmator,
           .late = &late_integral_controller_esitmator});
  mod.def({.name = "_fit2pid",
           .params = {Param("controller_irf").ann("np.ndarray"),
                      Param("TS", one).ann("int", Check::to_int),
                      Param("controller_delay", zero).ann("int", Check::to_int),
                      Param("controller_type", pid).ann("str", Check::exact_str)},
           .body = _fit2pid,
           .late = &late__fit2pid});
  mod.def({.name = "pid_esitmator2",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one), Param("slice_list", none)},
           .body = pid_esitmator2});
  mod.def({.name = "standard_PID_sim",
           .params = {Param("EVarr"), Param("KP"), Param("TI"), Param("TD"), Param("TS", one),
                      Param("delay", zero), Param("slice_list", none)},
           .body = standard_PID_sim});
  // MVarr comes second here, so KP, TI and TD are at positions 2 to 4, against 1 to 3 in
  // standard_PID_sim.
  mod.def({.name = "standard_PID_fit",
           .params = {Param("EVarr"), Param("MVarr"), Param("KP"), Param("TI"), Param("TD"),
                      Param("TS", one), Param("delay", zero), Param("slice_list", none)},
           .body = standard_PID_fit});
  mod.def({.name = "find_typical_freq",
           .params = {Param("yarr").ann("np.ndarray"),
                      Param("threshold", nb::float_(0.8)).ann("float", Check::to_float),
                      Param("TS", one).ann("int", Check::to_int),
                      Param("min_omega", nb::float_(0.0)).ann("float", Check::to_float)},
           .body = find_typical_freq});
  // controller_typical_angle_detection passes threshold and f_min by keyword to a replaced
  // function, so these names are part of the contract. It sends 0.7 and 1 / (7200 / TS), which is
  // 1/1440 for a TS of 5, and leaves f_max out.
  mod.def({.name = "find_typical_freq2",
           .params = {Param("x"), Param("y"), Param("TS", one), Param("threshold", nb::float_(0.0)),
                      Param("f_min", none), Param("f_max", none)},
           .body = find_typical_freq2,
           .late = &late_find_typical_freq2});

  // Helpers of the shared module.
  mod.bind_from("loopguard.utilities", {{"const_index_v6", late_const_index_v6},
                                        {"equal_index_v6", late_equal_index_v6},
                                        "task_decorator2"});

  // The controller phase analysis.
  mod.def({.name = "controller_typical_angle_detection",
           .params = {Param("EVarr"), Param("MVarr"), Param("TS", one),
                      Param("manual_data_slice", none), Param("manual_period", none)},
           .body = controller_typical_angle_detection});

  // The PID estimation task, wrapped once by the task decorator.
  mod.def_task({.name = "Task_43",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("MODE"),
                           Param("OP_saturation_array").ann("np.ndarray"), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Task_43});

  // The numpy and scipy functions the bodies reach through np and signal.
  init_lib_functions();
}
