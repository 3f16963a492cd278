// Result charts: matplotlib figures of a loop's signals, score bands and diagnosis data, for
// analysis. Every figure is built through pyplot's state machine and left open and current;
// only the raw-signal overview shows anything.
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using namespace lg::prelude;

// Names read from the module's namespace at call time.
rt::LateName late_plt, late_gridspec, late_font_size, late_fig_plot;

// Samples of the raw-signal overview: the first eight hours at one sample per second.
constexpr long long kOverviewSamples = 28800;

// Sans-serif fonts with Chinese glyphs, in order of preference: SimHei first, so a host that has
// it draws as before, then the common ones of Linux, macOS and Windows. matplotlib takes the
// first installed family of the list; its own default list follows, so a font is always found.
constexpr const char *kCjkSansSerif[] = {
    "SimHei",
    // Linux
    "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "Source Han Sans CN",
    "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback",
    // macOS
    "PingFang SC", "Hiragino Sans GB", "Heiti SC", "STHeiti", "Arial Unicode MS",
    // Windows
    "Microsoft YaHei", "DengXian"};

// Matches matplotlib's warning for a CJK character that no font of the text has (the Unicode
// names of CJK characters start with these words), e.g. "Glyph 22238 (\N{CJK UNIFIED
// IDEOGRAPH-56DE}) missing from font(s) DejaVu Sans."
constexpr const char *kCjkGlyphMissing =
    R"(Glyph \d+ \(\\N\{(CJK|IDEOGRAPHIC|FULLWIDTH|HALFWIDTH) .*\) missing from font)";

// ---------------------------------------------------------------------------------------------
// Python object helpers

// obj[start:stop] for any object with item access; other objects are refused as unsliceable.
nb::object slice_of(nb::handle obj, nb::handle start, nb::handle stop) {
  PyMappingMethods *mp = Py_TYPE(obj.ptr())->tp_as_mapping;
  if (!mp || !mp->mp_subscript)
    rt::raise(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj.ptr())->tp_name);
  return get_item(obj, slice(start, stop));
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
  nb::object list = new_list();
  for (nb::handle p : parts)
    if (PyList_Append(list.ptr(), p.ptr()) < 0)
      rt::raise_current();
  nb::object empty = rt::py_str("");
  return steal_or_throw(PyUnicode_Join(empty.ptr(), list.ptr()));
}

nb::object font_size() { return late_font_size.get(); }

// ---------------------------------------------------------------------------------------------
// Chart settings

nb::object cjk_families() {
  nb::object list = new_list();
  for (const char *family : kCjkSansSerif)
    list_append(list, rt::py_str(family));
  return list;
}

// The sans-serif list: the CJK fonts, then matplotlib's default list.
nb::object sans_serif_list(nb::handle matplotlib) {
  nb::object list = cjk_families();
  for_each_item(get_item(matplotlib.attr("rcParamsDefault"), "font.sans-serif"),
                [&](nb::object family) { list_append(list, family); });
  return list;
}

// A host without any of the CJK fonts gets one warning at load instead of one for every Chinese
// character drawn: the package logger says why the labels are boxes, and matplotlib's warnings
// for the missing CJK glyphs are ignored from then on.
void warn_once_without_cjk_font(nb::handle matplotlib) {
  nb::object installed = steal_or_throw(
      PySet_New(nb::module_::import_("matplotlib.font_manager").attr("get_font_names")().ptr()));
  nb::object cjk = cjk_families();
  bool any = false;
  for_each_item(cjk, [&](nb::object family) {
    int has = PySet_Contains(installed.ptr(), family.ptr());
    if (has < 0)
      rt::raise_current();
    any = any || has;
  });
  if (any)
    return;
  nb::object names = steal_or_throw(PyUnicode_Join(rt::py_str(", ").ptr(), cjk.ptr()));
  nb::module_::import_("logging")
      .attr("getLogger")("kx4.loopguard")
      .attr("warning")("report_charts: no CJK font is installed (none of %s), so Chinese chart "
                       "text is drawn as empty boxes. Install one, e.g. the Debian package "
                       "fonts-wqy-microhei; matplotlib sees a newly installed font once its font "
                       "list (fontlist-*.json in %s) is removed.",
                       names, matplotlib.attr("get_cachedir")());
  nb::module_::import_("warnings")
      .attr("filterwarnings")("ignore", nb::arg("message") = kCjkGlyphMissing,
                              nb::arg("category") = nb::handle(PyExc_UserWarning),
                              nb::arg("append") = true);
}

// ---------------------------------------------------------------------------------------------
// Line-panel figure

// One line of a panel: (x, y) over its own x, or (y,) over the sample index.
void plot_line(nb::handle ax, nb::handle line_name, nb::handle line_data) {
  const Py_ssize_t n = length_of(line_data);
  nb::object data_x, data_y;
  if (n == 2) {
    data_x = get_index(line_data, 0);
    data_y = get_index(line_data, 1);
  } else if (n == 1) {
    data_y = get_index(line_data, 0);
    data_x =
        steal_or_throw(PyObject_CallFunction((PyObject *)&PyRange_Type, "n", length_of(data_y)));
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
  plt.attr("figure")(nb::arg("figsize") = nb::make_tuple(10, 3 * n), nb::arg("facecolor") = "w",
                     nb::arg("tight_layout") = true);
  nb::object gs = late_gridspec.get().attr("GridSpec")(n, 1);
  for (Py_ssize_t k = 0; k < n; ++k) {
    nb::handle panel = PyList_GET_ITEM(panels.ptr(), k);
    nb::handle fig_name = PyTuple_GET_ITEM(panel.ptr(), 0);
    nb::handle item = PyTuple_GET_ITEM(panel.ptr(), 1);
    nb::object ax = plt.attr("subplot")(get_index(gs, k));
    for_each_item(item.attr("items")(), [&](nb::object entry) {
      // The (label, data) entry of a line dictionary.
      std::vector<nb::object> line = rt::unpack_n(entry, 2);
      plot_line(ax, line[0], line[1]);
    });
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
  return truth(v);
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

  nb::object pp = new_dict();
  nb::object pv_sp = dict_of({{"PV", cut(PV)}, {"SP", cut(SP)}});
  set_item(pp, title(", PV and SP"), pv_sp);
  nb::object op = dict_of({{"OP", cut(OP)}});
  set_item(pp, title(", OP"), op);
  if (signal_present(MODE)) {
    nb::object mode = dict_of({{"MODE", cut(MODE)}});
    set_item(pp, title(", MODE"), mode);
  }
  if (signal_present(WPV)) {
    nb::object wpv = dict_of({{"WPV", cut(WPV)}});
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

// ---------------------------------------------------------------------------------------------
// Result figures: shared pieces

// The plotted window: samples index1 .. index2 - 1 of each array, over x = index1 .. index2 - 1.
// The x values are made when the first curve is drawn, once the window is known to fit it.
class Window {
public:
  // The bounds are taken as range() takes them (integers or objects with __index__), so that a
  // float is refused with range's own type error.
  Window(nb::handle index1, nb::handle index2) : index1_(index1), index2_(index2) {
    nb::object r = steal_or_throw(PyObject_CallFunctionObjArgs(
        (PyObject *)&PyRange_Type, index1.ptr(), index2.ptr(), nullptr));
    n_ = length_of(r);
    nb::object start = r.attr("start");
    start_ = PyLong_AsLongLong(start.ptr());
    if (start_ == -1 && PyErr_Occurred())
      rt::raise_current();
  }

  nb::object slice(nb::handle array) const { return slice_of(array, index1_, index2_); }

  // The x values (an int64 array) to draw y over. A window longer than the first curve is
  // refused as matplotlib refuses x and y of different lengths, before a window reaching far
  // past the record is allocated.
  nb::handle x_for(nb::handle y) const {
    if (!x_.is_valid()) {
      Py_ssize_t len = PyObject_Length(y.ptr());
      if (len < 0)
        PyErr_Clear(); // no length: matplotlib decides
      else if (len != n_) {
        nb::object shape = nb::module_::import_("numpy").attr("shape")(y);
        rt::raise(PyExc_ValueError,
                  "x and y must have same first dimension, but have shapes (%zd,) and %S", n_,
                  shape.ptr());
      }
      rt::Array<std::int64_t> x = rt::new_array<std::int64_t>((std::size_t)n_);
      for (Py_ssize_t k = 0; k < n_; ++k)
        x.ptr[k] = start_ + k;
      x_ = std::move(x.obj);
    }
    return x_;
  }

private:
  nb::handle index1_, index2_;
  Py_ssize_t n_ = 0;
  long long start_ = 0;
  mutable nb::object x_;
};

// What every result figure draws into.
struct Figure {
  nb::object fig;
  nb::handle loop_result;
  const Window &window;
  nb::object gridspec;

  nb::object result(const char *key) const { return get_item(loop_result, key); }
  nb::object windowed(const char *key) const { return window.slice(result(key)); }
  // One curve of `key` over the window.
  void plot(nb::handle ax, const char *key, const char *label) const {
    nb::object y = windowed(key);
    ax.attr("plot")(window.x_for(y), y, nb::arg("label") = label);
  }
};

nb::object new_figure(double width, double height) {
  return late_plt.get().attr("figure")(nb::arg("figsize") = nb::make_tuple(width, height),
                                       nb::arg("facecolor") = "w", nb::arg("tight_layout") = true);
}

struct Curve {
  const char *key;
  const char *label;
};

// A title built when it is set, after the curves and the legend are drawn.
using TitleFn = nb::object (*)(const Figure &, const void *context);

// A score band panel: a signal axes over two of three sub-rows and, beneath it, the per-sample
// score array filled as a red band from 0 on a fixed 0..100 axis.
struct BandPanel {
  nb::handle cell;
  nb::handle ref; // the figure's reference axes for a shared x, or none
  std::vector<Curve> curves;
  TitleFn title;
  const void *title_context;
  const char *score_array_key;
  const char *score_key;
  const char *band_lead; // leading text of the band's label
  bool band_legend;
};

// Draws the panel; returns its signal axes.
nb::object draw_band_panel(const Figure &f, const BandPanel &p) {
  nb::object sub = f.gridspec.attr("GridSpecFromSubplotSpec")(
      3, 1, nb::arg("subplot_spec") = p.cell, nb::arg("hspace") = 0.05);
  nb::object top_rows = slice_of(sub, rt::py_int(0), rt::py_int(2));
  nb::object sig = p.ref.is_valid() ? f.fig.attr("add_subplot")(top_rows, nb::arg("sharex") = p.ref)
                                    : f.fig.attr("add_subplot")(top_rows);
  for (const Curve &c : p.curves)
    f.plot(sig, c.key, c.label);
  sig.attr("legend")(nb::arg("loc") = "best", nb::arg("fontsize") = font_size());
  sig.attr("set_title")(p.title(f, p.title_context), nb::arg("fontsize") = font_size());
  sig.attr("tick_params")(nb::arg("labelsize") = font_size());
  sig.attr("grid")(true);

  nb::object band = f.fig.attr("add_subplot")(
      get_index(sub, 2), nb::arg("sharex") = p.ref.is_valid() ? p.ref : nb::handle(sig));
  nb::object scores = f.windowed(p.score_array_key);
  nb::object label = join({rt::py_str(p.band_lead), plain(f.result(p.score_key)), rt::py_str(")")});
  band.attr("fill_between")(f.window.x_for(scores), 0, scores, nb::arg("facecolor") = "r",
                            nb::arg("alpha") = 0.35, nb::arg("label") = label);
  band.attr("set_ylim")(steal_or_throw(Py_BuildValue("[ii]", 0, 100)));
  band.attr("tick_params")(nb::arg("labelcolor") = "k", nb::arg("labelsize") = font_size());
  if (p.band_legend)
    band.attr("legend")(nb::arg("loc") = "best", nb::arg("fontsize") = font_size());
  band.attr("grid")(true);
  sig.attr("label_outer")();
  band.attr("label_outer")();
  return sig;
}

// The loop identity read by every result figure, name first.
struct Identity {
  nb::object loop_name, loop_id;
};

Identity read_identity(nb::handle loop_info) {
  nb::object name = get_item(loop_info, "loop_name");
  nb::object id = get_item(loop_info, "loop_id");
  return {std::move(name), std::move(id)};
}

// ---------------------------------------------------------------------------------------------
// Overall-score figure

struct SummaryTexts {
  Identity id;
  nb::object msg_CN, msg_EN, state_CN, state_EN;
};

nb::object main_title(const Figure &f, const void *context) {
  const auto &t = *static_cast<const SummaryTexts *>(context);
  nb::object score = plain(f.result("comprehensive_score"));
  nb::object osc = plain(f.result("LOOP_oscillation_score"));
  nb::object bias = plain(f.result("PV_bias_score"));
  nb::object bench = plain(f.result("PV_benchmark_score"));
  nb::object sigma = format(f.result("Three_Sigma_num"), ".2f");
  return join({rt::py_str("loop_id = "),
               quoted(t.id.loop_id),
               rt::py_str(", loop_name = "),
               quoted(t.id.loop_name),
               rt::py_str("\n    回路综合得分 = "),
               score,
               rt::py_str(" (振荡"),
               osc,
               rt::py_str(", 偏差"),
               bias,
               rt::py_str(", 性能"),
               bench,
               rt::py_str(" (基准: ±"),
               sigma,
               rt::py_str(") )\n    分类: "),
               plain(t.state_CN),
               rt::py_str("; 评价: "),
               plain(t.msg_CN),
               rt::py_str("\n    Classify: "),
               plain(t.state_EN),
               rt::py_str("; Evaluate: "),
               plain(t.msg_EN)});
}

nb::object load_title(const Figure &f, const void *) {
  nb::object fmt = rt::py_str("MODE & device_load_array \n device_load_score = %f");
  nb::object args = nb::make_tuple(f.result("device_load_score"));
  return steal_or_throw(PyUnicode_Format(fmt.ptr(), args.ptr()));
}

nb::object draw_comprehensive(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                              nb::handle index2) {
  const SummaryTexts t{read_identity(loop_info), get_item(loop_result, "Monitor_Res_Msg_CN"),
                       get_item(loop_result, "Monitor_Res_Msg_EN"),
                       get_item(loop_result, "loop_state_str"),
                       get_item(loop_result, "loop_state_str_EN")};
  const Window w(index1, index2);

  nb::object fig = new_figure(10.0, 9.0);
  nb::object gridspec = late_gridspec.get();
  nb::object gs = gridspec.attr("GridSpec")(3, 1, nb::arg("figure") = fig);
  const Figure f{fig, loop_result, w, gridspec};

  nb::object ref = draw_band_panel(f, {.cell = get_index(gs, 0),
                                       .ref = nb::handle(),
                                       .curves = {{"PV", "PV"}, {"SP", "SP"}},
                                       .title = main_title,
                                       .title_context = &t,
                                       .score_array_key = "comprehensive_score_array",
                                       .score_key = "comprehensive_score",
                                       .band_lead = "综合得分(平均值",
                                       .band_legend = true});

  nb::object ax = fig.attr("add_subplot")(get_index(gs, 1), nb::arg("sharex") = ref);
  f.plot(ax, "OP", "OP");
  ax.attr("tick_params")(nb::arg("labelsize") = font_size());
  ax.attr("legend")(nb::arg("loc") = "best", nb::arg("fontsize") = font_size());
  nb::object op_title =
      join({int_text(t.id.loop_id), rt::py_str(" -- "), str_of(t.id.loop_name), rt::py_str(" OP")});
  ax.attr("set_title")(op_title, nb::arg("fontsize") = font_size());
  ax.attr("grid")(true);

  draw_band_panel(f, {.cell = get_index(gs, 2),
                      .ref = ref,
                      .curves = {{"MODE", "MODE"}},
                      .title = load_title,
                      .title_context = nullptr,
                      .score_array_key = "device_load_array",
                      .score_key = "device_load_score",
                      .band_lead = "负荷标志(平均值",
                      .band_legend = true});
  return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Two-band score figures

struct IdentityTitle {
  const Identity *id;
  const char *suffix;
  const char *score_key;
};

// Loop id as an integer, " -- ", the loop name, the panel's suffix and its overall score rounded
// to a whole number.
nb::object identity_title(const Figure &f, const void *context) {
  const auto &t = *static_cast<const IdentityTitle *>(context);
  nb::object id = int_text(t.id->loop_id);
  nb::object name = str_of(t.id->loop_name);
  nb::object score = format(f.result(t.score_key), ".0f");
  return join({id, rt::py_str(" -- "), name, rt::py_str(t.suffix), score});
}

nb::object benchmark_title(const Figure &f, const void *context) {
  const auto &id = *static_cast<const Identity *>(context);
  nb::object score = plain(f.result("PV_benchmark_score"));
  nb::object sigma = format(f.result("Three_Sigma_num"), ".2f");
  return join({rt::py_str("ID = "), plain(id.loop_id), rt::py_str(", PV自控性能得分 = "), score,
               rt::py_str("\n    3Sigma_benchmark = "), sigma});
}

struct TwoBandPanel {
  std::vector<Curve> curves;
  const char *suffix; // identity title suffix; none: the benchmark title
  const char *score_array_key;
  const char *score_key;
};

nb::object draw_two_band(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                         nb::handle index2, const TwoBandPanel (&panels)[2]) {
  const Identity id = read_identity(loop_info);
  const Window w(index1, index2);
  nb::object fig = new_figure(10.0, 6.0);
  nb::object gridspec = late_gridspec.get();
  nb::object gs = gridspec.attr("GridSpec")(2, 1, nb::arg("figure") = fig);
  const Figure f{fig, loop_result, w, gridspec};
  for (int row = 0; row < 2; ++row) {
    const TwoBandPanel &p = panels[row];
    const IdentityTitle it{&id, p.suffix, p.score_key};
    draw_band_panel(f, {.cell = get_index(gs, row),
                        .ref = nb::handle(),
                        .curves = p.curves,
                        .title = p.suffix ? identity_title : benchmark_title,
                        .title_context = p.suffix ? static_cast<const void *>(&it) : &id,
                        .score_array_key = p.score_array_key,
                        .score_key = p.score_key,
                        .band_lead = "得分(平均值",
                        .band_legend = false});
  }
  return nb::none();
}

nb::object draw_auto_score(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                           nb::handle index2) {
  static const TwoBandPanel panels[2] = {{{{"OP", "OP"}},
                                          " OP, auto_est_score_array\n 自控投运率得分 = ",
                                          "auto_est_score_array",
                                          "mode_est_auto_rate"},
                                         {{{"OP", "OP"}},
                                          " OP, OP_saturation_array\n OP饱和得分 = ",
                                          "OP_saturation_array",
                                          "OP_saturation_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, panels);
}

nb::object draw_bias_benchmark(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                               nb::handle index2) {
  static const TwoBandPanel panels[2] = {
      {{{"PV", "PV"}, {"SP", "SP"}},
       " SP, PV, PV_bias_array\n PV静态偏差得分 = ",
       "PV_bias_array",
       "PV_bias_score"},
      {{{"PV", "PV"}, {"SP", "SP"}}, nullptr, "PV_benchmark_array", "PV_benchmark_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, panels);
}

nb::object draw_oscillation(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                            nb::handle index2) {
  static const TwoBandPanel panels[2] = {{{{"PV", "PV"}},
                                          " PV, PV_oscillation_score\n PV振荡得分 = ",
                                          "PV_oscillation_score_array",
                                          "PV_oscillation_score"},
                                         {{{"OP", "OP"}},
                                          " OP, OP_oscillation_score_array\n OP振荡得分 = ",
                                          "OP_oscillation_score_array",
                                          "OP_oscillation_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, panels);
}

// ---------------------------------------------------------------------------------------------
// Diagnosis figure

struct DiagnosisLine {
  const char *x_key, *y_key, *fmt, *label;
};

struct DiagnosisCell {
  const char *title;
  std::vector<DiagnosisLine> lines;
};

nb::object draw_diagnosis(nb::handle loop_info, nb::handle loop_result, nb::handle, nb::handle) {
  static const DiagnosisCell cells[4] = {
      {"PV频谱", {{"Diagnosis_freqs", "Diagnosis_PVfft", "-", "PVfft"}}},
      {"OP/PV散点与拟合",
       {{"Diagnosis_Scatter_OP", "Diagnosis_Scatter_PV", ".", "OP-PV"},
        {"Diagnosis_Scatter_PrdLine_OP", "Diagnosis_Scatter_PrdLine_PV", "-", "prdline"}}},
      {"OP频谱", {{"Diagnosis_freqs", "Diagnosis_OPfft", "-", "OPfft"}}},
      {"阀门线性度",
       {{"Diagnosis_Valve_Stiction_x", "Diagnosis_Valve_Stiction_y", "-", "Valve_Stiction"}}}};
  read_identity(loop_info);
  get_item(loop_result, "Diagnosis_Msg_Str_1");
  nb::object fig = new_figure(8.0, 8.0);
  nb::object gs = late_gridspec.get().attr("GridSpec")(2, 2, nb::arg("figure") = fig);
  for (int k = 0; k < 4; ++k) {
    nb::object ax = late_plt.get().attr("subplot")(get_index(gs, k));
    for (const DiagnosisLine &l : cells[k].lines) {
      nb::object x = get_item(loop_result, l.x_key);
      nb::object y = get_item(loop_result, l.y_key);
      ax.attr("plot")(x, y, l.fmt, nb::arg("label") = l.label);
    }
    ax.attr("set_title")(cells[k].title);
    ax.attr("grid")(true);
  }
  return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Table of the result figures and the figure set

using Draw = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);

struct ResultFigure {
  const char *name;
  Draw draw;
  rt::LateName late;
};

// In the order the figure set draws them.
ResultFigure result_figures[] = {{"comprehensive_score_plot", draw_comprehensive, {}},
                                 {"auto_socre_plot", draw_auto_score, {}},
                                 {"PV_bias_benchmark_plot", draw_bias_benchmark, {}},
                                 {"oscillation_plot", draw_oscillation, {}},
                                 {"diagnosis_plot_1", draw_diagnosis, {}}};

template <Draw draw> nb::object result_figure(FunctionObject &, Args a) {
  return draw(a[0], a[1], a[2], a[3]);
}

nb::object plot_results2(FunctionObject &, Args a) {
  for (ResultFigure &r : result_figures) {
    nb::object f = r.late.get();
    if (r.late.is_original(f))
      r.draw(a[0], a[1], a[2], a[3]);
    else
      f(a[0], a[1], a[2], a[3]);
  }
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
  set_item(matplotlib.attr("rcParams"), rt::py_str("font.sans-serif"), sans_serif_list(matplotlib));
  set_item(plt.attr("rcParams"), rt::py_str("axes.unicode_minus"), rt::py_bool(false));
  warn_once_without_cjk_font(matplotlib);
  mod.bind("FONT_SIZE", rt::py_int(12));

  const auto result_params = [] {
    return std::vector<Param>{Param("loop_info"), Param("loop_result"), Param("index1"),
                              Param("index2")};
  };
  mod.def({.name = "fig_plot",
           .params = {Param("pp").ann("dict", Check::exact_dict)},
           .body = fig_plot});
  mod.def({.name = "plot_data",
           .params = {Param("pid_dict").ann("dict", Check::exact_dict)},
           .body = plot_data});
  mod.def({.name = "comprehensive_score_plot",
           .params = result_params(),
           .body = result_figure<draw_comprehensive>});
  mod.def({.name = "auto_socre_plot",
           .params = result_params(),
           .body = result_figure<draw_auto_score>});
  mod.def({.name = "PV_bias_benchmark_plot",
           .params = result_params(),
           .body = result_figure<draw_bias_benchmark>});
  mod.def({.name = "oscillation_plot",
           .params = result_params(),
           .body = result_figure<draw_oscillation>});
  mod.def({.name = "diagnosis_plot_1",
           .params = result_params(),
           .body = result_figure<draw_diagnosis>});
  mod.def({.name = "plot_results2", .params = result_params(), .body = plot_results2});

  late_plt.init(m, "plt");
  late_gridspec.init(m, "gridspec");
  late_font_size.init(m, "FONT_SIZE");
  late_fig_plot.init(m, "fig_plot");
  for (ResultFigure &r : result_figures)
    r.late.init(m, r.name);
}
