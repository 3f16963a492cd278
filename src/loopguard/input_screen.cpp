// Input screening (record length, PV movement) and the per-sample validity mask.
#include "numeric/pool.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/entry.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace lg::prelude;

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr double kPvMinimumMove = 1e-05;     // a PV step counts as movement above this (exclusive)
constexpr double kOpMinimumMove = 0.00001;   // an OP step counts as movement from this on
constexpr std::int64_t kOpLeastMoves = 2;    // OP moving at most this often: record unusable
constexpr std::int64_t kShortestSpan = 1800; // seconds: shortest record, shortest usable stretch

// Warning codes of the validity mask.
constexpr std::int64_t kWarnOpIdle = 2;
constexpr std::int64_t kWarnNothingInLimits = 4;
constexpr std::int64_t kWarnPvConstantRun = 8;

constexpr auto kPvMoves = [](double step) { return step > kPvMinimumMove; };
constexpr auto kOpMoves = [](double step) { return step >= kOpMinimumMove; };

// Python's floor division of integers; b != 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// 1 where low <= wpv <= high (both inclusive; NaN is outside), else 0.
void in_limit_mask(std::span<const double> wpv, double low, double high,
                   std::span<std::int64_t> mask) {
  for (std::size_t i = 0; i < wpv.size(); ++i)
    mask[i] = (wpv[i] >= low && wpv[i] <= high) ? 1 : 0;
}

// The in-limit runs of the mask (runs of samples equal to 1), in index order.
num::pooled_vector<num::Span3> in_limit_runs(std::span<const std::int64_t> mask) {
  return num::equal_runs(mask, std::int64_t{1}).runs;
}

void zero_run(std::span<std::int64_t> mask, const num::Span3 &run) {
  for (std::int64_t i = run.start; i < run.end; ++i)
    mask[(std::size_t)i] = 0;
}

// PV moves within [start, end) of the record, clamped to its length as slicing does.
bool pv_moves_within(std::span<const double> pv, const num::Span3 &run) {
  const auto n = (std::int64_t)pv.size();
  const std::int64_t b = std::min(run.start, n), e = std::min(run.end, n);
  if (e - b < 2)
    return false;
  return num::count_steps(pv.data() + b, (std::size_t)(e - b), (std::size_t)(e - b), kPvMoves) > 0;
}

// ---------------------------------------------------------------------------------------------
// Python surface

const char *const kMsgShortCN = "回路无效。数据长度过短。";
const char *const kMsgShortEN = "The loop is invalid. The data length is too short. ";
const char *const kMsgPvConstCN = "回路无效。PV长时间为常数。";
const char *const kMsgPvConstEN = "The loop is invalid. The PV is constant for a long time. ";
const char *const kMsgOpIdleCN = "回路无效。操作变量动作过少。";
const char *const kMsgOpIdleEN = "The loop is invalid. The OP moves too little. ";
const char *const kMsgOutOfLimitsCN = "负荷数据在界线外。";
const char *const kMsgOutOfLimitsEN = "The load data is outside the boundary. ";

// Names the module reads at call time.
rt::LateName late_loop_state_estimation;

// Number of samples whose step to the previous one passes `moves`, along the last axis.
template <class Moves> std::int64_t movement_count(nb::handle x, Moves moves) {
  return wf::movement_count(wf::as_diff_input(x), moves);
}

nb::object Task_01A(FunctionObject &, Args a) {
  nb::handle PV = a[0], data_sampling_time = a[1];
  nb::str empty("");
  nb::object task_return_dict =
      wf::task_dict({{"Monitor_Res_Msg_CN", empty}, {"Monitor_Res_Msg_EN", empty}});

  // Record length: 1800 seconds in samples, rounded down.
  nb::int_ length(nb::len(PV));
  nb::object shortest = nb::int_(kShortestSpan).floor_div(data_sampling_time);
  if (length < shortest) {
    task_return_dict["error_code"] = nb::int_(2);
    task_return_dict["work_flow_ctrl"] = nb::int_(2);
    task_return_dict["Monitor_Res_Msg_CN"] = nb::str(kMsgShortCN);
    task_return_dict["Monitor_Res_Msg_EN"] = nb::str(kMsgShortEN);
    return wf::task_return(task_return_dict);
  }

  const std::int64_t PV_movement_count = movement_count(PV, kPvMoves);
  if (PV_movement_count == 0) {
    task_return_dict["warning"] = nb::int_(1);
    task_return_dict["work_flow_ctrl"] = nb::int_(2);
    task_return_dict["Monitor_Res_Msg_CN"] = nb::str(kMsgPvConstCN);
    task_return_dict["Monitor_Res_Msg_EN"] = nb::str(kMsgPvConstEN);
  }
  return wf::task_return(task_return_dict);
}

// Decides run by run whether an in-limit run is too short: its length and 1800, both
// floor-divided by the sampling time. Plain integers (exactly int: a subclass may divide its own
// way) are divided here; any other sampling time goes through Python's own arithmetic.
class RunLengthTest {
public:
  explicit RunLengthTest(nb::handle data_sampling_time)
      : dst_(data_sampling_time),
        plain_(rt::is_exact<nb::int_>(dst_) && nb::try_cast<std::int64_t>(dst_, value_)) {}

  bool too_short(std::int64_t run_length) const {
    if (plain_) {
      if (value_ == 0)
        rt::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
      return floor_div(run_length, value_) < floor_div(kShortestSpan, value_);
    }
    return nb::int_(run_length).floor_div(dst_) < nb::int_(kShortestSpan).floor_div(dst_);
  }

private:
  nb::handle dst_;
  std::int64_t value_ = 0;
  bool plain_;
};

// The result of a mask function as Task_01B reads it: items 0 to 4, each as `result[i]` takes
// it (a mapping's items too: the keys are Python ints).
struct MaskReply {
  nb::object error_code, warning, mask, msg_CN, msg_EN;
};

} // namespace

template <> struct lg::rt::FromPy<MaskReply> {
  static MaskReply convert(nb::object r) {
    auto item = [&](Py_ssize_t i) { return rt::item(r, i); };
    return {item(0), item(1), item(2), item(3), item(4)};
  }
};

namespace {

// The load limits as the texts of a failure name them.
const wf::Entry kHighLimits{"WPV_High_Limit", "a dict holding the manual upper load limit"};
const wf::Entry kLowLimits{"WPV_Low_Limit", "a dict holding the manual lower load limit"};
const wf::Entry kHighManual{"WPV_High_Limit manual", "a number (the upper load limit)"};
const wf::Entry kLowManual{"WPV_Low_Limit manual", "a number (the lower load limit)"};

// limits["manual"], a failure to subscript the limits naming them.
nb::object manual_limit(nb::handle limits, const wf::Entry &entry) {
  return wf::for_entry(entry, limits, [&] { return nb::object(limits["manual"]); });
}

// high <= low, the choice of path. When the limits cannot be compared, the failure names the
// limit that is not a plain number (of two such, a None first, else the upper one).
bool without_limits(nb::handle high, nb::handle low) {
  try {
    return high <= low;
  } catch (nb::python_error &e) {
    if (PyObject *kind = wf::entry_error_kind(e.value())) {
      const bool high_plain = rt::is_real_scalar(high), low_plain = rt::is_real_scalar(low);
      const bool blame_low = high_plain || (!low_plain && low.is_none() && !high.is_none());
      wf::raise_for_entry(kind, blame_low ? kLowManual : kHighManual, blame_low ? low : high,
                          e.value());
    }
    throw;
  }
}

MaskReply loop_state_estimation_impl(nb::handle PV, nb::handle OP, nb::handle WPV,
                                     nb::handle data_sampling_time, nb::handle high_dict,
                                     nb::handle low_dict) {
  std::int64_t warning = 0;
  const char *msg_CN = "", *msg_EN = "";
  auto reply = [&](nb::object mask) {
    return MaskReply{nb::int_(0), nb::int_(warning), std::move(mask), nb::str(msg_CN),
                     nb::str(msg_EN)};
  };
  nb::object high = manual_limit(high_dict, kHighLimits);
  nb::object low = manual_limit(low_dict, kLowLimits);

  if (without_limits(high, low)) {
    // Without load limits the whole record is usable when OP moved more than twice.
    const std::int64_t OP_movement_count = movement_count(OP, kOpMoves);
    const std::size_t n = nb::len(OP);
    rt::Array<double> mask = rt::new_array<double>(n);
    {
      nb::gil_scoped_release unlocked;
      std::fill(mask.ptr, mask.ptr + n, OP_movement_count > kOpLeastMoves ? 1.0 : 0.0);
    }
    if (OP_movement_count <= kOpLeastMoves) {
      warning += kWarnOpIdle;
      msg_CN = kMsgOpIdleCN;
      msg_EN = kMsgOpIdleEN;
    }
    return reply(std::move(mask.obj));
  }

  // With load limits: usable where WPV lies within them, in long enough stretches where PV moves.
  rt::Array<double> wpv = as_1d(WPV, "WPV", LenOf::array);
  const double lo = wf::for_entry(kLowManual, low, [&] { return rt::as_double(low); });
  const double hi = wf::for_entry(kHighManual, high, [&] { return rt::as_double(high); });
  rt::Array<std::int64_t> mask = rt::new_array<std::int64_t>(wpv.n);
  num::pooled_vector<num::Span3> equal_period;
  {
    nb::gil_scoped_release unlocked;
    in_limit_mask(wpv.span(), lo, hi, mask.mut());
    equal_period = in_limit_runs(mask.span());
  }

  // Runs too short are dropped without a code; the others are kept for the PV test.
  const RunLengthTest length_test(data_sampling_time);
  num::pooled_vector<num::Span3> long_runs;
  for (const num::Span3 &item : equal_period) {
    if (length_test.too_short(item.length))
      zero_run(mask.mut(), item);
    else
      long_runs.push_back(item);
  }

  std::int64_t marked = 0;
  if (!long_runs.empty()) {
    rt::Array<double> pv = as_1d(PV, "PV", LenOf::array);
    std::int64_t dropped = 0;
    nb::gil_scoped_release unlocked;
    for (const num::Span3 &item : long_runs) {
      if (!pv_moves_within(pv.span(), item)) {
        zero_run(mask.mut(), item);
        ++dropped;
      }
    }
    warning += kWarnPvConstantRun * dropped;
    for (std::int64_t v : mask.span())
      marked += v;
  }
  if (marked == 0) {
    warning += kWarnNothingInLimits;
    msg_CN = kMsgOutOfLimitsCN;
    msg_EN = kMsgOutOfLimitsEN;
  }
  return reply(std::move(mask.obj));
}

nb::object loop_state_estimation(FunctionObject &, Args a) {
  MaskReply r = loop_state_estimation_impl(a[0], a[1], a[2], a[3], a[4], a[5]);
  return nb::make_tuple(r.error_code, r.warning, r.mask, r.msg_CN, r.msg_EN);
}

nb::object Task_01B(FunctionObject &, Args a) {
  nb::handle PV = a[0], OP = a[1], WPV = a[2], data_sampling_time = a[3];
  nb::handle loop_property_dict = a[4];
  nb::object task_return_dict = wf::task_dict();
  const wf::Entry property{"loop_property", "a dict holding WPV_High_Limit and WPV_Low_Limit"};
  auto limits = [&](const char *key) {
    return wf::for_entry(property, loop_property_dict,
                         [&] { return nb::object(loop_property_dict[key]); });
  };
  nb::object WPV_High_Limit_dict = limits("WPV_High_Limit");
  nb::object WPV_Low_Limit_dict = limits("WPV_Low_Limit");

  MaskReply r = late_loop_state_estimation.call<MaskReply>(
      [&] {
        return loop_state_estimation_impl(PV, OP, WPV, data_sampling_time, WPV_High_Limit_dict,
                                          WPV_Low_Limit_dict);
      },
      PV, OP, WPV, data_sampling_time, WPV_High_Limit_dict, WPV_Low_Limit_dict);
  nb::int_ zero(0);
  task_return_dict["error_code"] = zero + r.error_code;
  task_return_dict["warning"] = zero + r.warning;
  task_return_dict["Loop_state_array"] = r.mask;
  task_return_dict["Monitor_Res_Msg_CN"] = r.msg_CN;
  task_return_dict["Monitor_Res_Msg_EN"] = r.msg_EN;
  return wf::task_return(task_return_dict);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(input_screen, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6",
                                        "get_subN_start_end_array", "task_decorator2"});
  mod.def_task({.name = "Task_01A",
                .params = {Param("PV"), Param("data_sampling_time"), dict_param("d1"),
                           dict_param("d2"), dict_param("d3")},
                .body = Task_01A});
  mod.def_task({.name = "Task_01B",
                .params = {Param("PV"), Param("OP"), Param("WPV"), Param("data_sampling_time"),
                           Param("loop_property_dict"), dict_param("d1"), dict_param("d2"),
                           dict_param("d3")},
                .body = Task_01B});
  mod.def({.name = "loop_state_estimation",
           .params = {Param("PV"), Param("OP"), Param("WPV"), Param("data_sampling_time"),
                      Param("WPV_High_Limit_dict"), Param("WPV_Low_Limit_dict")},
           .body = loop_state_estimation,
           .late = &late_loop_state_estimation});
}
