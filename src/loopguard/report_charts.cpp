// Result charts: matplotlib figures of a loop's signals, score bands and diagnosis data, for
// analysis. Every figure is built through pyplot's state machine and left open and current;
// only the raw-signal overview shows anything.
#include "runtime/numpy.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

namespace nb = nanobind;
namespace rt = lg::rt;
using rt::Args;
using rt::Check;
using rt::FunctionObject;
using rt::Param;
using rt::steal_or_throw;

// Names read from the module's namespace at call time.
rt::LateName late_plt, late_gridspec, late_font_size, late_fig_plot;

// Samples of the raw-signal overview: the first eight hours at one sample per second.
constexpr long long kOverviewSamples = 28800;

// ---------------------------------------------------------------------------------------------
// Python object helpers

nb::object get_item(nb::handle obj, const char *key) {
  nb::object k = rt::py_str(key);
  return steal_or_throw(PyObject_GetItem(obj.ptr(), k.ptr()));
}

nb::object get_index(nb::handle obj, Py_ssize_t i) {
  nb::object k = rt::py_int(i);
  return steal_or_throw(PyObject_GetItem(obj.ptr(), k.ptr()));
}

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0)
    rt::raise_current();
}

Py_ssize_t length_of(nb::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0)
    rt::raise_current();
  return n;
}

// obj[start:stop] for any object with item access; other objects are refused as unsliceable.
nb::object slice_of(nb::handle obj, nb::handle start, nb::handle stop) {
  PyMappingMethods *mp = Py_TYPE(obj.ptr())->tp_as_mapping;
  if (!mp || !mp->mp_subscript)
    rt::raise(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj.ptr())->tp_name);
  nb::object sl = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  return steal_or_throw(PyObject_GetItem(obj.ptr(), sl.ptr()));
}

// format(value, spec).
nb::object format(nb::handle value, const char *spec) {
  nb::object s = rt::py_str(spec);
  return steal_or_throw(PyObject_Format(value.ptr(), s.ptr()));
}

// The plain form of a value in a title: a text unchanged, a number in its ordinary decimal form,
// anything else through its empty format spec.
nb::object plain(nb::handle value) { return format(value, ""); }

nb::object quoted(nb::handle value) { return steal_or_throw(PyObject_Repr(value.ptr())); }

nb::object text_of(nb::handle value) { return steal_or_throw(PyObject_Str(value.ptr())); }

// An integer from a number (a float truncated toward zero), written in decimal. Texts and other
// non-numbers are refused, not parsed.
nb::object int_text(nb::handle value) {
  PyNumberMethods *nm = Py_TYPE(value.ptr())->tp_as_number;
  if (!PyLong_Check(value.ptr()) && !(nm && (nm->nb_int || nm->nb_index)))
    rt::raise(PyExc_TypeError, "an integer is required");
  nb::object i = steal_or_throw(PyNumber_Long(value.ptr()));
  return format(i, "d");
}

// Joins texts without separator.
nb::object join(std::initializer_list<nb::handle> parts) {
  nb::object list = steal_or_throw(PyList_New(0));
  for (nb::handle p : parts)
    if (PyList_Append(list.ptr(), p.ptr()) < 0)
      rt::raise_current();
  nb::object empty = rt::py_str("");
  return steal_or_throw(PyUnicode_Join(empty.ptr(), list.ptr()));
}

nb::object font_size() { return late_font_size.get(); }

// ---------------------------------------------------------------------------------------------
// Line-panel figure

// Unpacks one (label, data) entry of a line dictionary into its two items.
void unpack_pair(nb::handle entry, nb::object &first, nb::object &second) {
  if (PyTuple_CheckExact(entry.ptr()) || PyList_CheckExact(entry.ptr())) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(entry.ptr());
    if (n == 2) {
      first = nb::borrow(PySequence_Fast_GET_ITEM(entry.ptr(), 0));
      second = nb::borrow(PySequence_Fast_GET_ITEM(entry.ptr(), 1));
      return;
    }
    if (n > 2)
      rt::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    rt::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
  }
  nb::object it = steal_or_throw(PyObject_GetIter(entry.ptr()));
  nb::object items[2];
  for (Py_ssize_t k = 0; k < 2; ++k) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred())
        rt::raise_current();
      rt::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", k, k == 1 ? "" : "s");
    }
    items[k] = nb::steal(v);
  }
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    rt::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
  }
  if (PyErr_Occurred())
    rt::raise_current();
  first = std::move(items[0]);
  second = std::move(items[1]);
}

// One line of a panel: (x, y) over its own x, or (y,) over the sample index.
void plot_line(nb::handle ax, nb::handle line_name, nb::handle line_data) {
  const Py_ssize_t n = length_of(line_data);
  nb::object data_x, data_y;
  if (n == 2) {
    data_x = get_index(line_data, 0);
    data_y = get_index(line_data, 1);
  } else if (n == 1) {
    data_y = get_index(line_data, 0);
    data_x = steal_or_throw(
        PyObject_CallFunction((PyObject *)&PyRange_Type, "n", length_of(data_y)));
  } else {
    // Refused whatever the interpreter's assertion switch: no line may be drawn from the data
    // of another one.
    PyErr_SetNone(PyExc_AssertionError);
    rt::raise_current();
  }
  ax.attr("plot")(data_x, data_y, nb::arg("label") = line_name);
}

nb::object draw_fig_plot(nb::handle pp) {
  const Py_ssize_t n = PyDict_Size(pp.ptr());
  if (n == 0)
    rt::raise(PyExc_ValueError, "fig_plot() needs at least one panel, got an empty dict");
  // The panels as they are now: drawing must not depend on later changes to pp.
  nb::object panels = steal_or_throw(PyDict_Items(pp.ptr()));
  nb::object plt = late_plt.get();
  plt.attr("figure")(nb::arg("figsize") = nb::make_tuple(10, 3 * n),
                     nb::arg("facecolor") = "w", nb::arg("tight_layout") = true);
  nb::object gs = late_gridspec.get().attr("GridSpec")(n, 1);
  for (Py_ssize_t k = 0; k < n; ++k) {
    nb::handle panel = PyList_GET_ITEM(panels.ptr(), k);
    nb::handle fig_name = PyTuple_GET_ITEM(panel.ptr(), 0);
    nb::handle item = PyTuple_GET_ITEM(panel.ptr(), 1);
    nb::object ax = plt.attr("subplot")(get_index(gs, k));
    nb::object lines = item.attr("items")();
    nb::object it = steal_or_throw(PyObject_GetIter(lines.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
      nb::object entry = nb::steal(raw);
      nb::object line_name, line_data;
      unpack_pair(entry, line_name, line_data);
      plot_line(ax, line_name, line_data);
    }
    if (PyErr_Occurred())
      rt::raise_current();
    ax.attr("legend")(nb::arg("loc") = "best", nb::arg("fontsize") = font_size());
    ax.attr("set_title")(fig_name, nb::arg("fontsize") = font_size());
    plt.attr("yticks")(nb::arg("fontsize") = font_size());
    plt.attr("xticks")(nb::arg("fontsize") = font_size());
    ax.attr("grid")(true);
  }
  return nb::none();
}

nb::object fig_plot(FunctionObject &, Args a) { return draw_fig_plot(a[0]); }

// ---------------------------------------------------------------------------------------------
// Raw-signal overview

// Whether an optional signal is there to draw: a non-empty array, or any other value that is
// true (a non-empty list). Arrays have no truth value of their own.
bool signal_present(nb::handle v) {
  if (PyArray_Check(v.ptr()) && PyArray_NDIM((PyArrayObject *)v.ptr()) >= 1)
    return PyArray_DIM((PyArrayObject *)v.ptr(), 0) > 0;
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0)
    rt::raise_current();
  return t != 0;
}

nb::object plot_data(FunctionObject &, Args a) {
  nb::handle pid_dict = a[0];
  nb::object loop_info = get_item(pid_dict, "loop_info");
  nb::object loop_name = get_item(loop_info, "loop_name");
  nb::object loop_id = get_item(loop_info, "loop_id");
  nb::object loop_data = get_item(pid_dict, "loop_data");
  nb::object SP = get_item(loop_data, "SP");
  nb::object OP = get_item(loop_data, "OP");
  nb::object PV = get_item(loop_data, "PV");
  nb::object MODE = loop_data.attr("get")("MODE", nb::list());
  nb::object WPV = loop_data.attr("get")("WPV", nb::list());

  nb::object index1 = rt::py_int(0), index2 = rt::py_int(kOverviewSamples);
  auto cut = [&](nb::handle s) { return nb::make_tuple(slice_of(s, index1, index2)); };
  nb::object head = join({plain(loop_id), rt::py_str(", "), plain(loop_name)});
  auto title = [&](const char *suffix) { return join({head, rt::py_str(suffix)}); };

  nb::object pp = steal_or_throw(PyDict_New());
  nb::object pv_sp = steal_or_throw(PyDict_New());
  set_item(pv_sp, rt::py_str("PV"), cut(PV));
  set_item(pv_sp, rt::py_str("SP"), cut(SP));
  set_item(pp, title(", PV and SP"), pv_sp);
  nb::object op = steal_or_throw(PyDict_New());
  set_item(op, rt::py_str("OP"), cut(OP));
  set_item(pp, title(", OP"), op);
  if (signal_present(MODE)) {
    nb::object mode = steal_or_throw(PyDict_New());
    set_item(mode, rt::py_str("MODE"), cut(MODE));
    set_item(pp, title(", MODE"), mode);
  }
  if (signal_present(WPV)) {
    nb::object wpv = steal_or_throw(PyDict_New());
    set_item(wpv, rt::py_str("WPV"), cut(WPV));
    set_item(pp, title(", WPV"), wpv);
  }

  nb::object f = late_fig_plot.get();
  if (late_fig_plot.is_original(f))
    draw_fig_plot(pp);
  else
    f(pp);
  late_plt.get().attr("show")();
  return nb::none();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(report_charts, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_from("turtle", {"color"});
  nb::object matplotlib = mod.bind_import("matplotlib", "matplotlib");
  mod.bind_import("gridspec", "matplotlib.gridspec");
  nb::object plt = mod.bind_import("plt", "matplotlib.pyplot");
  mod.bind_import("np", "numpy");
  nb::object sans = steal_or_throw(Py_BuildValue("[s]", "SimHei"));
  set_item(matplotlib.attr("rcParams"), rt::py_str("font.sans-serif"), sans);
  set_item(plt.attr("rcParams"), rt::py_str("axes.unicode_minus"), rt::py_bool(false));
  mod.bind("FONT_SIZE", rt::py_int(12));

  const auto result_params = [] {
    return std::vector<Param>{Param("loop_info"), Param("loop_result"), Param("index1"),
                              Param("index2")};
  };
  mod.def({.name = "fig_plot", .params = {Param("pp").ann("dict", Check::exact_dict)},
           .body = fig_plot});
  mod.def({.name = "plot_data", .params = {Param("pid_dict").ann("dict", Check::exact_dict)},
           .body = plot_data});
  for (const char *name : {"comprehensive_score_plot", "auto_socre_plot", "PV_bias_benchmark_plot",
                           "oscillation_plot", "diagnosis_plot_1", "plot_results2"})
    mod.def({.name = name, .params = result_params(), .body = rt::not_implemented});

  late_plt.init(m, "plt");
  late_gridspec.init(m, "gridspec");
  late_font_size.init(m, "FONT_SIZE");
  late_fig_plot.init(m, "fig_plot");
}
