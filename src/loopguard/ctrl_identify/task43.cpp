// PID estimation task: the controller is identified on the long stretches where its output was
// not saturated, and its parameters are published when the fit is good.
#include "loopguard/ctrl_identify/common.hpp"
#include "workflow/tasks.hpp"

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Constants

constexpr long long kUnsaturated = 100;    // saturation score of a sample not saturated
constexpr long long kLeastRun = 600;       // samples: shortest unsaturated run used
constexpr long long kMostFitErrorPct = 10; // fit error below which the PID is published

} // namespace

// ---------------------------------------------------------------------------------------------
// Python surface

nb::object Task_43(FunctionObject &, Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], OP_saturation_array = a[4];
  // a[3] (MODE) is accepted and not used; d1, d2, d3 are merged by the task decorator.
  nb::dict inner, task_return_dict;
  task_return_dict["CTRL_identify"] = inner;

  // Runs of at least 600 samples without saturation.
  nb::object search = late_equal_index_v6.call_object(OP_saturation_array, kUnsaturated, kLeastRun);
  nb::object slice_list = rt::item(search, 1);
  if (rt::truth(slice_list)) {
    nb::object ev = SP - PV;
    const rt::NamedValue ev_named(ev, "SP - PV"); // for the estimator's refusals
    nb::int_ TS(1);
    nb::object d = late_PID_estimator.call([&] { return PID_estimator(ev, OP, TS, slice_list); },
                                           ev, OP, TS, slice_list);
    if (nb::object(d["MV_fit_error_pct"]) < nb::int_(kMostFitErrorPct)) {
      auto p = rt::unpack(nb::object(d["param2"]), 3, rt::Shortfall::need_more);
      inner["P"] = builtin_round(p[0], 3);
      inner["I"] = builtin_round(p[1], 2);
      inner["D"] = builtin_round(p[2], 2);
      inner["DCSType"] = nb::str("Estimated PID (ERR: {:.2f}%)").format(d["MV_fit_error_pct"]);
      for (const char *key : {"MVsim_var", "MVsim_P_var", "MVsim_I_var", "MVsim_D_var"})
        inner[key] = nb::object(d[key]);
    }
  }
  return wf::task_return(task_return_dict);
}

} // namespace lg::ctrl_identify
