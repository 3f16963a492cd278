// PID estimation task: the controller is identified on the long stretches where its output was
// not saturated, and its parameters are published when the fit is good.
#include "loopguard/ctrl_identify/pyops.hpp"

namespace lg::ident {

nb::object body_Task_43(rt::FunctionObject &, rt::Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], OP_saturation_array = a[4];
  // a[3] (MODE) is accepted and not used; d1, d2, d3 are merged by the task decorator.
  nb::object inner = rt::new_dict();
  nb::object task_return_dict = dict_of({{"CTRL_identify", inner}});

  // Runs of at least 600 samples without saturation (score 100).
  nb::object search =
      call_name(late.equal_index_v6, {OP_saturation_array, rt::py_int(100), rt::py_int(600)});
  nb::object slice_list = rt::get_index(search, 1);
  if (truth(slice_list)) {
    nb::object ev = sub(SP, PV);
    nb::object d =
        call_late(late.PID_estimator, body_PID_estimator, {ev, OP, rt::py_int(1), slice_list});
    if (compare(rt::get_item(d, "MV_fit_error_pct"), 10, Py_LT)) {
      auto p = unpack_n(rt::get_item(d, "param2"), 3);
      auto rounded = [&](nb::handle v, int digits) {
        return rt::steal_or_throw(PyObject_CallFunction(builtins.round, "Oi", v.ptr(), digits));
      };
      rt::set_item(inner, "P", rounded(p[0], 3));
      rt::set_item(inner, "I", rounded(p[1], 2));
      rt::set_item(inner, "D", rounded(p[2], 2));
      nb::object err = rt::steal_or_throw(
          PyObject_Format(rt::get_item(d, "MV_fit_error_pct").ptr(), rt::py_str(".2f").ptr()));
      nb::object text =
          rt::steal_or_throw(PyUnicode_FromFormat("Estimated PID (ERR: %U%%)", err.ptr()));
      rt::set_item(inner, "DCSType", text);
      for (const char *key : {"MVsim_var", "MVsim_P_var", "MVsim_I_var", "MVsim_D_var"})
        rt::set_item(inner, key, rt::get_item(d, key));
    }
  }
  return tuple_of({task_return_dict, rt::new_dict()});
}

} // namespace lg::ident
