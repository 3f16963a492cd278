// Setpoint tracking and static offset of PV against SP.
//
// The numeric work runs in C++ over float64 buffers. Names that the functions call through the
// module namespace (the run searches, the window split and the module's own functions) are
// looked up at each call; while a name is bound to its original object the work stays in C++,
// a rebound name is called as a Python object with what the original would have received.
#include "numeric/offset.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/runs.hpp"
#include "runtime/numpy.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

namespace nb = nanobind;
namespace rt = lg::rt;
namespace num = lg::num;
using rt::Args;
using rt::Check;
using rt::FunctionObject;
using rt::Param;
using rt::steal_or_throw;
using num::Span3;

// Names the module reads at call time.
rt::LateName late_const_index, late_equal_index, late_windows, late_tracking, late_bias,
    late_offset, late_position;

// ---------------------------------------------------------------------------------------------
// Small Python helpers

nb::object get_item(nb::handle obj, nb::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
nb::object get_index(nb::handle obj, Py_ssize_t i) { return get_item(obj, rt::py_int(i)); }

// obj[s1:s2]
nb::object slice_of(nb::handle obj, Py_ssize_t s1, Py_ssize_t s2) {
  nb::object sl = steal_or_throw(PySlice_New(rt::py_int(s1).ptr(), rt::py_int(s2).ptr(), nullptr));
  return get_item(obj, sl);
}

// A slice bound as Python converts one: an integer (__index__), clamped to the Py_ssize_t range.
Py_ssize_t slice_bound(nb::handle v) {
  if (!PyIndex_Check(v.ptr()))
    rt::raise(PyExc_TypeError,
              "slice indices must be integers or None or have an __index__ method");
  Py_ssize_t r = PyNumber_AsSsize_t(v.ptr(), nullptr);
  if (r == -1 && PyErr_Occurred())
    rt::raise_current();
  return r;
}

// [start, end) of x[s1:s2] for a record of n samples (Python slice semantics).
Span3 clip(Py_ssize_t s1, Py_ssize_t s2, Py_ssize_t n) {
  Py_ssize_t a = s1, b = s2;
  Py_ssize_t len = PySlice_AdjustIndices(n, &a, &b, 1);
  return {a, a + len, len};
}

// Calls f over every item of an iterable.
template <class F> void for_each_item(nb::handle iterable, F &&f) {
  nb::object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
  while (PyObject *raw = PyIter_Next(it.ptr()))
    f(nb::steal(raw));
  if (PyErr_Occurred())
    rt::raise_current();
}

// The [start, end, length] triples of a run list as a rebound search returns it, with start and
// end as the slices of a record of n samples take them.
void read_runs(nb::handle runs, Py_ssize_t n, std::vector<Span3> &out) {
  for_each_item(runs, [&](nb::object item) {
    out.push_back(clip(slice_bound(get_index(item, 0)), slice_bound(get_index(item, 1)), n));
  });
}

// ---------------------------------------------------------------------------------------------
// Arrays

// An array argument as a one-dimensional float64 buffer: len() as Python takes it, then numpy's
// own conversion. Records of other than one dimension are refused.
rt::Array<double> as_1d(nb::handle x, const char *what) {
  if (PyObject_Length(x.ptr()) < 0)
    rt::raise_current();
  rt::Array<double> a = rt::as_array<double>(x);
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", what, a.ndim);
  return a;
}

void check_same_length(const rt::Array<double> &sp, const rt::Array<double> &pv) {
  if (sp.n != pv.n)
    rt::raise(PyExc_ValueError, "SP and PV must have the same length, got %zd and %zd",
              (Py_ssize_t)sp.n, (Py_ssize_t)pv.n);
}

// A stretch of SP and PV: the float64 samples, and the same samples as the Python objects that a
// rebound helper receives (made only when one is needed).
struct Pair {
  std::span<const double> sp, pv;
  std::function<nb::object()> sp_obj, pv_obj;
};

// ---------------------------------------------------------------------------------------------
// SP tracking detection

// The stretches of const_index_v6(SP, 120): runs and gaps in index order.
std::vector<Span3> tracking_stretches(const Pair &p) {
  nb::object f = late_const_index.get();
  if (late_const_index.is_original(f)) {
    nb::gil_scoped_release unlocked;
    return num::setpoint_stretches(p.sp);
  }
  nb::object res = f(p.sp_obj(), rt::py_int(120));
  const Py_ssize_t n = (Py_ssize_t)p.sp.size();
  std::vector<Span3> all;
  read_runs(get_index(res, 1), n, all);
  read_runs(get_index(res, 2), n, all);
  std::stable_sort(all.begin(), all.end(),
                   [](const Span3 &a, const Span3 &b) { return a.start < b.start; });
  return all;
}

nb::object tracking_direct(const Pair &p) {
  if (p.sp.size() != p.pv.size())
    rt::raise(PyExc_ValueError, "SP and PV must have the same length, got %zd and %zd",
              (Py_ssize_t)p.sp.size(), (Py_ssize_t)p.pv.size());
  std::vector<Span3> stretches = tracking_stretches(p);
  rt::Array<std::int64_t> state = rt::zeros<std::int64_t>(p.sp.size());
  {
    nb::gil_scoped_release unlocked;
    num::mark_tracking(p.sp, p.pv, stretches, state.ptr);
  }
  return std::move(state.obj);
}

nb::object SP_tracking_detection_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], PV = a[1];
  rt::Array<double> sp = as_1d(SP, "SP");
  rt::Array<double> pv = as_1d(PV, "PV");
  return tracking_direct({sp.span(), pv.span(), [&] { return nb::borrow(SP); },
                          [&] { return nb::borrow(PV); }});
}

Param dict_param(const char *name) { return Param(name).ann("dict", Check::exact_dict); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(offset_watch, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {"const_index_v6", "equal_index_v6",
                                        "get_subN_start_end_array", "task_decorator2"});

  nb::object task = rt::make_function(
      {.name = "Task_28_v2",
       .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                  Param("loop_state").ann("int", Check::to_int), dict_param("d1"),
                  dict_param("d2"), dict_param("d3")},
       .body = rt::not_implemented},
      mod.name());
  mod.bind("Task_28_v2", mod.attr("task_decorator2")(task));

  nb::object one = rt::py_int(1);
  mod.def({.name = "SP_tracking_detection_v2",
           .params = {Param("SP"), Param("PV")},
           .body = SP_tracking_detection_v2});
  mod.def({.name = "get_PV_bias_score_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = rt::not_implemented});
  mod.def({.name = "offset_watch_v7",
           .params = {Param("SP"), Param("PV"), Param("data_sampling_time", one)},
           .body = rt::not_implemented});
  mod.def({.name = "SP_PV_position_flag",
           .params = {Param("SP"), Param("PV")},
           .body = rt::not_implemented});

  late_const_index.init(m, "const_index_v6");
  late_equal_index.init(m, "equal_index_v6");
  late_windows.init(m, "get_subN_start_end_array");
  late_tracking.init(m, "SP_tracking_detection_v2");
  late_bias.init(m, "get_PV_bias_score_v7");
  late_offset.init(m, "offset_watch_v7");
  late_position.init(m, "SP_PV_position_flag");
}
