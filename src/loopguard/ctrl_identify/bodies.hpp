// Closed-loop controller identification: the bodies of the module's public functions and the
// names they look up in the module namespace at call time.
//
// One declaration per public function; each body lives in the source file of its own topic.
// module.cpp binds them in the module's load order.
#pragma once

#include "runtime/runtime.hpp"

namespace lg::ident {

namespace nb = nanobind;
namespace rt = lg::rt;

nb::object body_arx_FAI_gen2(rt::FunctionObject &, rt::Args);
nb::object body_arx_sliced_FAI_gen2(rt::FunctionObject &, rt::Args);
nb::object body_arx_sliced_FAI_gen3(rt::FunctionObject &, rt::Args);
nb::object body_get_pid_matrix(rt::FunctionObject &, rt::Args);
nb::object body__estimate_PID_param(rt::FunctionObject &, rt::Args);
nb::object body_estimate_PID_param(rt::FunctionObject &, rt::Args);
nb::object body__dMVsim_Integral(rt::FunctionObject &, rt::Args);
nb::object body_join_nan_array(rt::FunctionObject &, rt::Args);
nb::object body_PID_estimator(rt::FunctionObject &, rt::Args);
nb::object body_controller_esitmator(rt::FunctionObject &, rt::Args);
nb::object body__model_sim(rt::FunctionObject &, rt::Args);
nb::object body__model_fit(rt::FunctionObject &, rt::Args);
nb::object body__model_fit2(rt::FunctionObject &, rt::Args);
nb::object body_integral_controller_esitmator(rt::FunctionObject &, rt::Args);
nb::object body__fit2pid(rt::FunctionObject &, rt::Args);
nb::object body_pid_esitmator2(rt::FunctionObject &, rt::Args);
nb::object body_standard_PID_sim(rt::FunctionObject &, rt::Args);
nb::object body_standard_PID_fit(rt::FunctionObject &, rt::Args);
nb::object body_find_typical_freq(rt::FunctionObject &, rt::Args);
nb::object body_find_typical_freq2(rt::FunctionObject &, rt::Args);
nb::object body_controller_typical_angle_detection(rt::FunctionObject &, rt::Args);
nb::object body_Task_43(rt::FunctionObject &, rt::Args);

// Names looked up in the module namespace when a body uses them (a replaced module attribute
// is the one called). Bound once the module has loaded.
struct LateNames {
  rt::LateName np, signal;
  rt::LateName arx_FAI_gen2, arx_sliced_FAI_gen2, arx_sliced_FAI_gen3, get_pid_matrix;
  rt::LateName _estimate_PID_param, estimate_PID_param, _dMVsim_Integral, join_nan_array;
  rt::LateName PID_estimator, controller_esitmator, _model_sim, _model_fit, _model_fit2;
  rt::LateName integral_controller_esitmator, _fit2pid, pid_esitmator2, standard_PID_sim;
  rt::LateName standard_PID_fit, find_typical_freq, find_typical_freq2;
  rt::LateName const_index_v6, equal_index_v6, task_decorator2;
  rt::LateName controller_typical_angle_detection;
};
extern LateNames late;

// The built-in functions sum, min and round, resolved once while the module loads.
struct Builtins {
  PyObject *sum = nullptr, *min = nullptr, *round = nullptr;
};
extern Builtins builtins;

// Calls a module-level name with positional arguments: the C++ body directly while the name is
// still bound to the function made at load, the bound object otherwise. Every parameter must
// be given (the direct path fills no defaults and applies no annotation).
nb::object call_late(const rt::LateName &name, rt::Body body,
                     std::initializer_list<nb::handle> args);

} // namespace lg::ident
