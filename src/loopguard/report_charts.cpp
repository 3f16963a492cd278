// Result charts: matplotlib figures of a loop's signals, score bands and diagnosis data, for
// analysis. Every figure is built through pyplot's state machine and left open and current;
// only the raw-signal overview shows anything.
#include "numeric/pool.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Constants

constexpr long long kFontSize = 12; // points: the charts' FONT_SIZE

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
// Algorithms

// The x values of a window: start, start + 1, ...
void fill_window_axis(std::span<std::int64_t> x, long long start) {
  for (std::size_t k = 0; k < x.size(); ++k)
    x[k] = start + (long long)k;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names read from the module's namespace at call time.
rt::LateName late_plt, late_gridspec, late_font_size, late_fig_plot;

// obj[start:stop] for any object with item access; other objects are refused as unsliceable.
nb::object slice_of(nb::handle obj, nb::handle start, nb::handle stop) {
  if (!rt::has_subscript(obj))
    rt::raise(PyExc_TypeError, "'%.200s' object is unsliceable", rt::type_name(obj));
  return obj[nb::slice(start, stop, nb::none())];
}

// format(value, spec).
nb::object format(nb::handle value, const char *spec) {
  return nb::str("{:{}}").format(value, spec);
}

// The plain form of a value in a title: a text unchanged, a number in its ordinary decimal form,
// anything else through its empty format spec.
nb::object plain(nb::handle value) { return format(value, ""); }

// An integer from a number (a float truncated toward zero), written in decimal. Texts and other
// non-numbers are refused, not parsed.
nb::object int_text(nb::handle value) {
  if (!rt::converts_to_int(value))
    rt::raise(PyExc_TypeError, "an integer is required");
  return format(nb::int_(value), "d");
}

// Joins texts without separator.
nb::object join(std::initializer_list<nb::handle> parts) {
  nb::list list;
  for (nb::handle p : parts)
    list.append(p);
  return nb::str("").attr("join")(list);
}

nb::object font_size() { return late_font_size.get(); }

// pyplot.show(): an interactive backend runs its GUI loop here, with the host's callbacks, so it
// is host code whatever `plt` is bound to.
void show() { late_plt.attr("show").host()(); }

// --- Chart settings

nb::list cjk_families() {
  nb::list list;
  for (const char *family : kCjkSansSerif)
    list.append(family);
  return list;
}

// The sans-serif list: the CJK fonts, then matplotlib's default list.
nb::object sans_serif_list(nb::handle matplotlib) {
  nb::list list = cjk_families();
  nb::object defaults = matplotlib.attr("rcParamsDefault")["font.sans-serif"];
  for (nb::handle family : defaults)
    list.append(family);
  return list;
}

// A host without any of the CJK fonts gets one warning at load instead of one for every Chinese
// character drawn: the package logger says why the labels are boxes, and matplotlib's warnings
// for the missing CJK glyphs are ignored from then on.
void warn_once_without_cjk_font(nb::handle matplotlib) {
  nb::object installed = nb::builtins()["set"](
      nb::module_::import_("matplotlib.font_manager").attr("get_font_names")());
  nb::list cjk = cjk_families();
  bool any = false;
  for (nb::handle family : cjk)
    any = truth(installed.attr("__contains__")(family)) || any;
  if (any)
    return;
  nb::object names = nb::str(", ").attr("join")(cjk);
  nb::module_::import_("logging")
      .attr("getLogger")("kx4.loopguard")
      .attr("warning")("report_charts: no CJK font is installed (none of %s), so Chinese chart "
                       "text is drawn as empty boxes. Install one, e.g. the Debian package "
                       "fonts-wqy-microhei; matplotlib sees a newly installed font once its font "
                       "list (fontlist-*.json in %s) is removed.",
                       names, matplotlib.attr("get_cachedir")());
  nb::module_::import_("warnings")
      .attr("filterwarnings")("ignore", "message"_a = kCjkGlyphMissing,
                              "category"_a = nb::handle(PyExc_UserWarning), "append"_a = true);
}

// --- Line-panel figure

// One line of a panel: (x, y) over its own x, or (y,) over the sample index.
void plot_line(const rt::Reached &ax, nb::handle line_name, nb::handle line_data) {
  const std::size_t n = nb::len(line_data);
  nb::object data_x, data_y;
  if (n == 2) {
    data_x = rt::item(line_data, 0);
    data_y = rt::item(line_data, 1);
  } else if (n == 1) {
    data_y = rt::item(line_data, 0);
    data_x = nb::handle((PyObject *)&PyRange_Type)(nb::len(data_y));
  } else {
    // Refused whatever the interpreter's assertion switch: no line may be drawn from the data
    // of another one.
    rt::assertion_failed();
  }
  ax.attr("plot")(data_x, data_y, "label"_a = line_name);
}

nb::object draw_fig_plot(nb::handle pp) {
  const std::size_t n = nb::len(pp);
  if (n == 0)
    rt::raise(PyExc_ValueError, "fig_plot() needs at least one panel, got an empty dict");
  // The panels as they are now: drawing must not depend on later changes to pp.
  nb::list panels = nb::borrow<nb::dict>(pp).items();
  const rt::Reached plt = late_plt.reach();
  plt.attr("figure")("figsize"_a = nb::make_tuple(10, 3 * n), "facecolor"_a = "w",
                     "tight_layout"_a = true);
  const rt::Reached gs = late_gridspec.attr("GridSpec")(n, 1);
  for (std::size_t k = 0; k < n; ++k) {
    nb::object panel = panels[k];
    nb::object fig_name = rt::item(panel, 0), item = rt::item(panel, 1);
    const rt::Reached ax = plt.attr("subplot")(rt::item(gs.object(), (Py_ssize_t)k));
    for (nb::handle entry : item.attr("items")()) {
      // The (label, data) entry of a line dictionary, with the texts "need more than k
      // value(s) to unpack" of the function's original unpacking.
      std::vector<nb::object> line = rt::unpack(entry, 2, rt::Shortfall::need_more);
      plot_line(ax, line[0], line[1]);
    }
    ax.attr("legend")("loc"_a = "best", "fontsize"_a = font_size());
    ax.attr("set_title")(fig_name, "fontsize"_a = font_size());
    plt.attr("yticks")("fontsize"_a = font_size());
    plt.attr("xticks")("fontsize"_a = font_size());
    ax.attr("grid")(true);
  }
  return nb::none();
}

nb::object fig_plot(FunctionObject &, Args a) { return draw_fig_plot(a[0]); }

// --- Raw-signal overview

// Whether an optional signal is there to draw: a non-empty array, or any other value that is
// true (a non-empty list). Arrays have no truth value of their own.
bool signal_present(nb::handle v) {
  if (const std::optional<rt::ArrayInfo> info = rt::array_info(v); info && info->ndim >= 1)
    return info->len() > 0;
  return truth(v);
}

nb::object plot_data(FunctionObject &, Args a) {
  nb::handle pid_dict = a[0];
  nb::object loop_info = pid_dict["loop_info"];
  nb::object loop_name = loop_info["loop_name"];
  nb::object loop_id = loop_info["loop_id"];
  nb::object loop_data = pid_dict["loop_data"];
  nb::object SP = loop_data["SP"];
  nb::object OP = loop_data["OP"];
  nb::object PV = loop_data["PV"];
  nb::object MODE = loop_data.attr("get")("MODE", nb::list());
  nb::object WPV = loop_data.attr("get")("WPV", nb::list());

  nb::int_ index1(0), index2(kOverviewSamples);
  auto cut = [&](nb::handle s) { return nb::make_tuple(slice_of(s, index1, index2)); };
  nb::object head = join({plain(loop_id), nb::str(", "), plain(loop_name)});
  auto title = [&](const char *suffix) { return join({head, nb::str(suffix)}); };
  // One panel of one line.
  auto panel = [&](const char *suffix, const char *name, nb::handle s) {
    nb::dict lines;
    lines[name] = cut(s);
    return std::pair{title(suffix), lines};
  };

  nb::dict pp;
  {
    nb::dict pv_sp;
    pv_sp["PV"] = cut(PV);
    pv_sp["SP"] = cut(SP);
    pp[title(", PV and SP")] = pv_sp;
  }
  {
    auto [key, lines] = panel(", OP", "OP", OP);
    pp[key] = lines;
  }
  if (signal_present(MODE)) {
    auto [key, lines] = panel(", MODE", "MODE", MODE);
    pp[key] = lines;
  }
  if (signal_present(WPV)) {
    auto [key, lines] = panel(", WPV", "WPV", WPV);
    pp[key] = lines;
  }

  late_fig_plot.call([&] { return draw_fig_plot(pp); }, pp);
  show();
  return nb::none();
}

// --- Result figures: shared pieces

// The plotted window: samples index1 .. index2 - 1 of each array, over x = index1 .. index2 - 1.
// The x values are made when the first curve is drawn, once the window is known to fit it.
class Window {
public:
  // The bounds are taken as range() takes them (integers or objects with __index__), so that a
  // float is refused with range's own type error.
  Window(nb::handle index1, nb::handle index2) : index1_(index1), index2_(index2) {
    nb::object r = nb::handle((PyObject *)&PyRange_Type)(index1, index2);
    n_ = nb::len(r);
    start_ = rt::as_long_long(r.attr("start"));
  }

  nb::object slice(nb::handle array) const { return slice_of(array, index1_, index2_); }

  // The x values (an int64 array) to draw y over. A window longer than the first curve is
  // refused as matplotlib refuses x and y of different lengths, before a window reaching far
  // past the record is allocated.
  nb::handle x_for(nb::handle y) const {
    if (!x_.is_valid()) {
      std::optional<std::size_t> len;
      try {
        len = nb::len(y);
      } catch (nb::python_error &) {
        // no length: matplotlib decides
      }
      if (len && *len != n_) {
        nb::object shape = nb::module_::import_("numpy").attr("shape")(y);
        rt::raise(PyExc_ValueError,
                  "x and y must have same first dimension, but have shapes (%zd,) and %S",
                  (Py_ssize_t)n_, shape.ptr());
      }
      rt::Array<std::int64_t> x = rt::new_array<std::int64_t>(n_);
      fill_window_axis(x.mut(), start_);
      x_ = std::move(x.obj);
    }
    return x_;
  }

private:
  nb::handle index1_, index2_;
  std::size_t n_ = 0;
  long long start_ = 0;
  mutable nb::object x_;
};

// What every result figure draws into.
struct Figure {
  rt::Reached fig;
  nb::handle loop_result;
  const Window &window;
  rt::Reached gridspec;

  nb::object result(const char *key) const { return loop_result[key]; }
  nb::object windowed(const char *key) const { return window.slice(result(key)); }
  // One curve of `key` over the window.
  void plot(const rt::Reached &ax, const char *key, const char *label) const {
    nb::object y = windowed(key);
    ax.attr("plot")(window.x_for(y), y, "label"_a = label);
  }
};

rt::Reached new_figure(double width, double height) {
  return late_plt.attr("figure")("figsize"_a = nb::make_tuple(width, height), "facecolor"_a = "w",
                                 "tight_layout"_a = true);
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
  num::pooled_vector<Curve> curves;
  TitleFn title;
  const void *title_context;
  const char *score_array_key;
  const char *score_key;
  const char *band_lead; // leading text of the band's label
  bool band_legend;
};

// Draws the panel; returns its signal axes.
rt::Reached draw_band_panel(const Figure &f, const BandPanel &p) {
  const rt::Reached sub = f.gridspec.attr("GridSpecFromSubplotSpec")(
      3, 1, "subplot_spec"_a = p.cell, "hspace"_a = 0.05);
  nb::object top_rows = slice_of(sub.object(), nb::int_(0), nb::int_(2));
  const rt::Reached sig = p.ref.is_valid() ? f.fig.attr("add_subplot")(top_rows, "sharex"_a = p.ref)
                                           : f.fig.attr("add_subplot")(top_rows);
  for (const Curve &c : p.curves)
    f.plot(sig, c.key, c.label);
  sig.attr("legend")("loc"_a = "best", "fontsize"_a = font_size());
  sig.attr("set_title")(p.title(f, p.title_context), "fontsize"_a = font_size());
  sig.attr("tick_params")("labelsize"_a = font_size());
  sig.attr("grid")(true);

  const rt::Reached band = f.fig.attr("add_subplot")(
      rt::item(sub.object(), 2), "sharex"_a = p.ref.is_valid() ? p.ref : nb::handle(sig.object()));
  nb::object scores = f.windowed(p.score_array_key);
  nb::object label = join({nb::str(p.band_lead), plain(f.result(p.score_key)), nb::str(")")});
  band.attr("fill_between")(f.window.x_for(scores), 0, scores, "facecolor"_a = "r",
                            "alpha"_a = 0.35, "label"_a = label);
  nb::list y_range;
  y_range.append(0);
  y_range.append(100);
  band.attr("set_ylim")(y_range);
  band.attr("tick_params")("labelcolor"_a = "k", "labelsize"_a = font_size());
  if (p.band_legend)
    band.attr("legend")("loc"_a = "best", "fontsize"_a = font_size());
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
  nb::object name = loop_info["loop_name"];
  nb::object id = loop_info["loop_id"];
  return {std::move(name), std::move(id)};
}

// --- Overall-score figure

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
  return join({nb::str("loop_id = "),
               nb::repr(t.id.loop_id),
               nb::str(", loop_name = "),
               nb::repr(t.id.loop_name),
               nb::str("\n    回路综合得分 = "),
               score,
               nb::str(" (振荡"),
               osc,
               nb::str(", 偏差"),
               bias,
               nb::str(", 性能"),
               bench,
               nb::str(" (基准: ±"),
               sigma,
               nb::str(") )\n    分类: "),
               plain(t.state_CN),
               nb::str("; 评价: "),
               plain(t.msg_CN),
               nb::str("\n    Classify: "),
               plain(t.state_EN),
               nb::str("; Evaluate: "),
               plain(t.msg_EN)});
}

nb::object load_title(const Figure &f, const void *) {
  nb::str fmt("MODE & device_load_array \n device_load_score = %f");
  return fmt.attr("__mod__")(nb::make_tuple(f.result("device_load_score")));
}

nb::object draw_comprehensive(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                              nb::handle index2) {
  const SummaryTexts t{read_identity(loop_info), loop_result["Monitor_Res_Msg_CN"],
                       loop_result["Monitor_Res_Msg_EN"], loop_result["loop_state_str"],
                       loop_result["loop_state_str_EN"]};
  const Window w(index1, index2);

  const rt::Reached fig = new_figure(10.0, 9.0);
  const rt::Reached gridspec = late_gridspec.reach();
  const rt::Reached gs = gridspec.attr("GridSpec")(3, 1, "figure"_a = fig.object());
  const Figure f{fig, loop_result, w, gridspec};

  const rt::Reached ref = draw_band_panel(f, {.cell = rt::item(gs.object(), 0),
                                              .ref = nb::handle(),
                                              .curves = {{"PV", "PV"}, {"SP", "SP"}},
                                              .title = main_title,
                                              .title_context = &t,
                                              .score_array_key = "comprehensive_score_array",
                                              .score_key = "comprehensive_score",
                                              .band_lead = "综合得分(平均值",
                                              .band_legend = true});

  const rt::Reached ax =
      fig.attr("add_subplot")(rt::item(gs.object(), 1), "sharex"_a = ref.object());
  f.plot(ax, "OP", "OP");
  ax.attr("tick_params")("labelsize"_a = font_size());
  ax.attr("legend")("loc"_a = "best", "fontsize"_a = font_size());
  nb::object op_title =
      join({int_text(t.id.loop_id), nb::str(" -- "), nb::str(t.id.loop_name), nb::str(" OP")});
  ax.attr("set_title")(op_title, "fontsize"_a = font_size());
  ax.attr("grid")(true);

  draw_band_panel(f, {.cell = rt::item(gs.object(), 2),
                      .ref = ref.object(),
                      .curves = {{"MODE", "MODE"}},
                      .title = load_title,
                      .title_context = nullptr,
                      .score_array_key = "device_load_array",
                      .score_key = "device_load_score",
                      .band_lead = "负荷标志(平均值",
                      .band_legend = true});
  return nb::none();
}

// --- Two-band score figures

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
  nb::object name = nb::str(t.id->loop_name);
  nb::object score = format(f.result(t.score_key), ".0f");
  return join({id, nb::str(" -- "), name, nb::str(t.suffix), score});
}

nb::object benchmark_title(const Figure &f, const void *context) {
  const auto &id = *static_cast<const Identity *>(context);
  nb::object score = plain(f.result("PV_benchmark_score"));
  nb::object sigma = format(f.result("Three_Sigma_num"), ".2f");
  return join({nb::str("ID = "), plain(id.loop_id), nb::str(", PV自控性能得分 = "), score,
               nb::str("\n    3Sigma_benchmark = "), sigma});
}

struct TwoBandPanel {
  num::pooled_vector<Curve> curves;
  const char *suffix; // identity title suffix; none: the benchmark title
  const char *score_array_key;
  const char *score_key;
};

nb::object draw_two_band(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                         nb::handle index2, const TwoBandPanel (&panels)[2]) {
  const Identity id = read_identity(loop_info);
  const Window w(index1, index2);
  const rt::Reached fig = new_figure(10.0, 6.0);
  const rt::Reached gridspec = late_gridspec.reach();
  const rt::Reached gs = gridspec.attr("GridSpec")(2, 1, "figure"_a = fig.object());
  const Figure f{fig, loop_result, w, gridspec};
  for (int row = 0; row < 2; ++row) {
    const TwoBandPanel &p = panels[row];
    const IdentityTitle it{&id, p.suffix, p.score_key};
    draw_band_panel(f, {.cell = rt::item(gs.object(), row),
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
  static const TwoBandPanel kPanels[2] = {{{{"OP", "OP"}},
                                           " OP, auto_est_score_array\n 自控投运率得分 = ",
                                           "auto_est_score_array",
                                           "mode_est_auto_rate"},
                                          {{{"OP", "OP"}},
                                           " OP, OP_saturation_array\n OP饱和得分 = ",
                                           "OP_saturation_array",
                                           "OP_saturation_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, kPanels);
}

nb::object draw_bias_benchmark(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                               nb::handle index2) {
  static const TwoBandPanel kPanels[2] = {
      {{{"PV", "PV"}, {"SP", "SP"}},
       " SP, PV, PV_bias_array\n PV静态偏差得分 = ",
       "PV_bias_array",
       "PV_bias_score"},
      {{{"PV", "PV"}, {"SP", "SP"}}, nullptr, "PV_benchmark_array", "PV_benchmark_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, kPanels);
}

nb::object draw_oscillation(nb::handle loop_info, nb::handle loop_result, nb::handle index1,
                            nb::handle index2) {
  static const TwoBandPanel kPanels[2] = {{{{"PV", "PV"}},
                                           " PV, PV_oscillation_score\n PV振荡得分 = ",
                                           "PV_oscillation_score_array",
                                           "PV_oscillation_score"},
                                          {{{"OP", "OP"}},
                                           " OP, OP_oscillation_score_array\n OP振荡得分 = ",
                                           "OP_oscillation_score_array",
                                           "OP_oscillation_score"}};
  return draw_two_band(loop_info, loop_result, index1, index2, kPanels);
}

// --- Diagnosis figure

struct DiagnosisLine {
  const char *x_key, *y_key, *fmt, *label;
};

struct DiagnosisCell {
  const char *title;
  num::pooled_vector<DiagnosisLine> lines;
};

nb::object draw_diagnosis(nb::handle loop_info, nb::handle loop_result, nb::handle, nb::handle) {
  static const DiagnosisCell kCells[4] = {
      {"PV频谱", {{"Diagnosis_freqs", "Diagnosis_PVfft", "-", "PVfft"}}},
      {"OP/PV散点与拟合",
       {{"Diagnosis_Scatter_OP", "Diagnosis_Scatter_PV", ".", "OP-PV"},
        {"Diagnosis_Scatter_PrdLine_OP", "Diagnosis_Scatter_PrdLine_PV", "-", "prdline"}}},
      {"OP频谱", {{"Diagnosis_freqs", "Diagnosis_OPfft", "-", "OPfft"}}},
      {"阀门线性度",
       {{"Diagnosis_Valve_Stiction_x", "Diagnosis_Valve_Stiction_y", "-", "Valve_Stiction"}}}};
  read_identity(loop_info);
  nb::object message = loop_result["Diagnosis_Msg_Str_1"]; // read, not drawn
  const rt::Reached fig = new_figure(8.0, 8.0);
  const rt::Reached gs = late_gridspec.attr("GridSpec")(2, 2, "figure"_a = fig.object());
  for (int k = 0; k < 4; ++k) {
    const rt::Reached ax = late_plt.attr("subplot")(rt::item(gs.object(), k));
    for (const DiagnosisLine &l : kCells[k].lines) {
      nb::object x = loop_result[l.x_key];
      nb::object y = loop_result[l.y_key];
      ax.attr("plot")(x, y, l.fmt, "label"_a = l.label);
    }
    ax.attr("set_title")(kCells[k].title);
    ax.attr("grid")(true);
  }
  return nb::none();
}

// --- The result figures and the figure set

using Draw = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);

template <Draw draw> nb::object result_figure(FunctionObject &, Args a) {
  return draw(a[0], a[1], a[2], a[3]);
}

struct ResultFigure {
  const char *name;
  Draw draw;
  rt::Body body;
  rt::LateName late;
};

// In the order the figure set draws them.
ResultFigure result_figures[] = {
    {"comprehensive_score_plot", draw_comprehensive, result_figure<draw_comprehensive>, {}},
    {"auto_socre_plot", draw_auto_score, result_figure<draw_auto_score>, {}},
    {"PV_bias_benchmark_plot", draw_bias_benchmark, result_figure<draw_bias_benchmark>, {}},
    {"oscillation_plot", draw_oscillation, result_figure<draw_oscillation>, {}},
    {"diagnosis_plot_1", draw_diagnosis, result_figure<draw_diagnosis>, {}}};

// Each figure of the set through the module's name for it as bound now.
nb::object plot_results2(FunctionObject &, Args a) {
  for (ResultFigure &r : result_figures)
    r.late.call([&] { return r.draw(a[0], a[1], a[2], a[3]); }, a[0], a[1], a[2], a[3]);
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
  mod.bind_import("gridspec", "matplotlib.gridspec", &late_gridspec);
  nb::object plt = mod.bind_import("plt", "matplotlib.pyplot", &late_plt);
  mod.bind_import("np", "numpy");
  nb::object(matplotlib.attr("rcParams"))["font.sans-serif"] = sans_serif_list(matplotlib);
  nb::object(plt.attr("rcParams"))["axes.unicode_minus"] = false;
  warn_once_without_cjk_font(matplotlib);
  mod.bind("FONT_SIZE", nb::int_(kFontSize), &late_font_size);

  const auto result_params = [] {
    return std::vector<Param>{Param("loop_info"), Param("loop_result"), Param("index1"),
                              Param("index2")};
  };
  mod.def({.name = "fig_plot",
           .params = {Param("pp").ann("dict", Check::exact_dict)},
           .body = fig_plot,
           .late = &late_fig_plot});
  mod.def({.name = "plot_data",
           .params = {Param("pid_dict").ann("dict", Check::exact_dict)},
           .body = plot_data});
  for (ResultFigure &r : result_figures)
    mod.def({.name = r.name, .params = result_params(), .body = r.body, .late = &r.late});
  mod.def({.name = "plot_results2", .params = result_params(), .body = plot_results2});
}
