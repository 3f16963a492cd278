"""Result charts: figures are inspected through matplotlib's object model (axes, lines, titles,
legends, fill bands) on small synthetic request and result dictionaries. Never opens a window:
the Agg backend is selected before pyplot is imported."""

import contextlib
import copy
import importlib.util
import io
import logging
import os
import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib import font_manager  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.text import Text  # noqa: E402

import loopguard.loop_dispatch as ld  # noqa: E402
import loopguard.report_charts as rc  # noqa: E402

pytestmark = [
    pytest.mark.filterwarnings("ignore:No artists with labels found to put in legend"),
    pytest.mark.filterwarnings("ignore:FigureCanvasAgg is non-interactive"),
]

TYPE_TEXT = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture(autouse=True)
def close_figures():
    """Every test starts without open figures; whatever it leaves open is closed."""
    plt.close("all")
    yield
    plt.close("all")


def only_figure():
    nums = plt.get_fignums()
    assert len(nums) == 1
    return plt.figure(nums[0])


def legend_texts(ax):
    leg = ax.get_legend()
    return None if leg is None else [t.get_text() for t in leg.get_texts()]


def grid_on(ax):
    lines = ax.get_xgridlines() + ax.get_ygridlines()
    return bool(lines) and all(g.get_visible() for g in lines)


def top_to_bottom(fig):
    return sorted(fig.axes, key=lambda ax: -ax.get_position().y0)


# --------------------------------------------------------------------------------------------
# Module load


def test_load_binds_names_in_order_and_sets_chart_settings():
    names = [n for n in vars(rc) if not n.startswith("__")]
    assert names == ["color", "matplotlib", "gridspec", "plt", "np", "FONT_SIZE", "fig_plot",
                     "plot_data", "comprehensive_score_plot", "auto_socre_plot",
                     "PV_bias_benchmark_plot", "oscillation_plot", "diagnosis_plot_1",
                     "plot_results2"]
    import turtle

    import matplotlib.gridspec
    assert rc.color is turtle.color
    assert rc.matplotlib is matplotlib and rc.gridspec is matplotlib.gridspec
    assert rc.plt is plt and rc.np is np
    assert rc.FONT_SIZE == 12 and type(rc.FONT_SIZE) is int
    # SimHei first, then CJK fonts of Linux, macOS and Windows, then matplotlib's own list
    sans = matplotlib.rcParams["font.sans-serif"]
    default = matplotlib.rcParamsDefault["font.sans-serif"]
    assert sans[0] == "SimHei" and sans[-len(default):] == default
    assert {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "PingFang SC", "Microsoft YaHei"} <= set(
        cjk_families())
    assert matplotlib.rcParams["axes.unicode_minus"] is False


def cjk_families():
    """The CJK part of the sans-serif list: what comes before matplotlib's default list."""
    sans = matplotlib.rcParams["font.sans-serif"]
    return sans[:len(sans) - len(matplotlib.rcParamsDefault["font.sans-serif"])]


# --------------------------------------------------------------------------------------------
# Line-panel figure


def test_fig_plot_one_panel_of_one_item_line():
    y = np.sin(np.arange(500) / 7.0)
    assert rc.fig_plot({"loop PV": {"PV": (y,)}}) is None
    fig = only_figure()
    assert plt.gcf() is fig
    assert tuple(fig.get_size_inches()) == (10, 3)
    assert fig.get_facecolor() == to_rgba("w") and fig.get_tight_layout()
    (ax,) = fig.axes
    assert ax.get_title() == "loop PV"
    (line,) = ax.lines
    assert line.get_label() == "PV"
    np.testing.assert_array_equal(line.get_xdata(), np.arange(500))
    np.testing.assert_array_equal(line.get_ydata(), y)
    assert legend_texts(ax) == ["PV"]
    assert grid_on(ax)
    assert ax.title.get_fontsize() == 12
    assert [t.get_fontsize() for t in ax.get_legend().get_texts()] == [12]
    assert {t.get_fontsize() for t in ax.get_xticklabels() + ax.get_yticklabels()} == {12}


def test_fig_plot_panels_top_to_bottom_and_line_forms():
    x = np.array([5.0, 6.0, 7.0])
    pp = {"first": {"a": ([1.0, 2.0, 3.0],), "b": (x, [4.0, 5.0, 6.0])},
          "second": {"c": [[9.0, 8.0]]},
          "third": {}}
    rc.fig_plot(pp)
    fig = only_figure()
    assert tuple(fig.get_size_inches()) == (10, 9)
    axes = top_to_bottom(fig)
    assert [ax.get_title() for ax in axes] == ["first", "second", "third"]
    a, b = axes[0].lines
    np.testing.assert_array_equal(a.get_xdata(), [0, 1, 2])
    np.testing.assert_array_equal(b.get_xdata(), x)
    np.testing.assert_array_equal(b.get_ydata(), [4.0, 5.0, 6.0])
    # default colour cycle, legend in drawing order
    assert to_rgba(a.get_color()) == to_rgba("C0") and to_rgba(b.get_color()) == to_rgba("C1")
    assert legend_texts(axes[0]) == ["a", "b"]
    np.testing.assert_array_equal(axes[1].lines[0].get_xdata(), [0, 1])
    # an empty panel keeps its title and grid, no line
    assert len(axes[2].lines) == 0 and grid_on(axes[2])


def test_fig_plot_reads_font_size_at_each_call(monkeypatch):
    monkeypatch.setattr(rc, "FONT_SIZE", 7)
    rc.fig_plot({"p": {"PV": ([1.0, 2.0],)}})
    (ax,) = only_figure().axes
    assert ax.title.get_fontsize() == 7
    assert ax.get_legend().get_texts()[0].get_fontsize() == 7
    assert {t.get_fontsize() for t in ax.get_xticklabels() + ax.get_yticklabels()} == {7}


def test_fig_plot_line_dict_may_be_any_object_with_items():
    class Lines:
        def items(self):
            return iter([("PV", ([3.0, 1.0],))])

    rc.fig_plot(pp={"p": Lines()})
    assert only_figure().axes[0].lines[0].get_label() == "PV"


@pytest.mark.parametrize("bad", [(), ([1.0], [2.0], [3.0]), np.zeros(4)])
def test_fig_plot_line_of_wrong_length_is_an_assertion_error(bad):
    pp = {"good": {"PV": ([1.0, 2.0],)}, "bad": {"x": bad}}
    with pytest.raises(AssertionError) as exc:
        rc.fig_plot(pp)
    assert str(exc.value) == ""
    fig = only_figure()  # what was drawn stays open
    assert [ax.get_title() for ax in top_to_bottom(fig)][0] == "good"
    assert len(fig.axes) == 2 and len(fig.axes[1].lines) == 0


@pytest.mark.parametrize("pp, exc, text", [
    ({"p": None}, AttributeError, "'NoneType' object has no attribute 'items'"),
    ({"p": [("a", "b", "c")]}, AttributeError, "'list' object has no attribute 'items'"),
])
def test_fig_plot_bad_line_dict(pp, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        rc.fig_plot(pp)


@pytest.mark.parametrize("entries, text", [
    ([("a", ([1.0],), "extra")], "too many values to unpack (expected 2)"),
    ([("a",)], "need more than 1 value to unpack"),
    ([()], "need more than 0 values to unpack"),
    ([iter(["a"])], "need more than 1 value to unpack"),
    ([iter(["a", ([1.0],), 3])], "too many values to unpack (expected 2)"),
])
def test_fig_plot_entries_that_are_not_pairs(entries, text):
    class Lines:
        def items(self):
            return entries

    with pytest.raises(ValueError) as exc:
        rc.fig_plot({"p": Lines()})
    assert str(exc.value) == text


def run_python(flags, code):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)


def test_fig_plot_refuses_a_bad_line_also_without_assertions():
    code = ("import loopguard.report_charts as rc\n"
            "try:\n"
            "    rc.fig_plot({'p': {'a': ([1.0, 2.0],), 'b': ([1.0], [2.0], [3.0])}})\n"
            "except AssertionError as e:\n"
            "    print('refused', repr(str(e)))\n")
    out = run_python(["-O"], code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "refused ''"


def test_module_cannot_load_without_turtle():
    out = run_python([], "import sys; sys.modules['turtle'] = None\n"
                         "import loopguard.report_charts")
    assert out.returncode != 0 and "ImportError" in out.stderr


def test_fig_plot_empty_dict_is_refused_before_a_figure_exists():
    with pytest.raises(ValueError, match="at least one panel"):
        rc.fig_plot({})
    assert plt.get_fignums() == []


class DictSub(dict):
    pass


@pytest.mark.parametrize("func, name", [(rc.fig_plot, "pp"), (rc.plot_data, "pid_dict")])
@pytest.mark.parametrize("value, tname", [([], "list"), (DictSub(), "DictSub"), (None, "NoneType")])
def test_dict_arguments_are_exact_dicts(func, name, value, tname):
    with pytest.raises(TypeError) as exc:
        func(value)
    assert str(exc.value) == TYPE_TEXT.format(name, "dict", tname)
    assert plt.get_fignums() == []


def test_matplotlib_errors_pass_unchanged():
    with pytest.raises(ValueError, match="same first dimension"):
        rc.fig_plot({"p": {"a": ([1.0, 2.0], [1.0, 2.0, 3.0])}})
    assert len(plt.get_fignums()) == 1


# --------------------------------------------------------------------------------------------
# Raw-signal overview


def request(n=1000, loop_id=17, loop_name="FIC101", **extra):
    t = np.arange(n, dtype=float)
    data = {"SP": list(50.0 + 0 * t), "OP": list(40.0 + np.cos(t / 9.0)),
            "PV": list(50.0 + np.sin(t / 11.0))}
    data.update(extra)
    return {"loop_info": {"loop_name": loop_name, "loop_id": loop_id}, "loop_data": data,
            "loop_property": {}}


@pytest.fixture
def shown(monkeypatch):
    """Records each call of pyplot's show with the figures open at that moment."""
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append((a, k, plt.get_fignums())))
    return calls


def test_plot_data_two_panels_and_show(shown):
    req = request()
    assert rc.plot_data(req) is None
    fig = only_figure()
    assert tuple(fig.get_size_inches()) == (10, 6)
    assert shown == [((), {}, [fig.number])]
    top, bottom = top_to_bottom(fig)
    assert top.get_title() == "17, FIC101, PV and SP"
    assert bottom.get_title() == "17, FIC101, OP"
    assert legend_texts(top) == ["PV", "SP"]
    np.testing.assert_array_equal(top.lines[0].get_xdata(), np.arange(1000))
    np.testing.assert_array_equal(top.lines[0].get_ydata(), req["loop_data"]["PV"])
    np.testing.assert_array_equal(top.lines[1].get_ydata(), req["loop_data"]["SP"])
    np.testing.assert_array_equal(bottom.lines[0].get_ydata(), req["loop_data"]["OP"])


@pytest.mark.parametrize("extra, titles", [
    ({"MODE": []}, ["PV and SP", "OP"]),
    ({"MODE": None, "WPV": []}, ["PV and SP", "OP"]),
    ({"WPV": [1.0, 2.0]}, ["PV and SP", "OP", "WPV"]),
    ({"MODE": [1, 0, 1], "WPV": [3.0]}, ["PV and SP", "OP", "MODE", "WPV"]),
    # arrays: drawn when they hold samples (no truth test of the array itself)
    ({"MODE": np.array([0.0, 1.0, 1.0])}, ["PV and SP", "OP", "MODE"]),
    ({"MODE": np.array([0.0])}, ["PV and SP", "OP", "MODE"]),
    ({"MODE": np.array([]), "WPV": np.ones(5)}, ["PV and SP", "OP", "WPV"]),
])
def test_plot_data_optional_panels(shown, extra, titles):
    rc.plot_data(request(loop_id=3, loop_name="L", **extra))
    fig = only_figure()
    assert tuple(fig.get_size_inches()) == (10, 3 * len(titles))
    assert [ax.get_title() for ax in top_to_bottom(fig)] == ["3, L, " + t for t in titles]
    for ax, t in zip(top_to_bottom(fig)[2:], titles[2:]):
        assert legend_texts(ax) == [t]
        np.testing.assert_array_equal(ax.lines[0].get_ydata(), extra[t])


def test_plot_data_cuts_each_signal_to_the_first_28800_samples(shown):
    req = request(n=30000, WPV=list(range(100)))
    req["loop_data"]["OP"] = np.asarray(req["loop_data"]["OP"])
    rc.plot_data(req)
    top, op, wpv = top_to_bottom(only_figure())
    for line in top.lines + op.lines:
        np.testing.assert_array_equal(line.get_xdata(), np.arange(28800))
    np.testing.assert_array_equal(top.lines[0].get_ydata(), req["loop_data"]["PV"][:28800])
    np.testing.assert_array_equal(op.lines[0].get_ydata(), req["loop_data"]["OP"][:28800])
    np.testing.assert_array_equal(wpv.lines[0].get_xdata(), np.arange(100))


@pytest.mark.parametrize("loop_id, loop_name, head", [
    (17.0, "FIC101", "17.0, FIC101"),
    ("A-7", 5, "A-7, 5"),
])
def test_plot_data_title_text_forms(shown, loop_id, loop_name, head):
    rc.plot_data(request(loop_id=loop_id, loop_name=loop_name))
    assert top_to_bottom(only_figure())[0].get_title() == head + ", PV and SP"


def test_plot_data_hands_the_panel_dict_to_fig_plot_as_bound_now(shown, monkeypatch):
    seen = []
    monkeypatch.setattr(rc, "fig_plot", lambda pp: seen.append(pp))
    req = request(n=4, WPV=[1.0, 2.0])
    rc.plot_data(req)
    (pp,) = seen
    assert list(pp) == ["17, FIC101, PV and SP", "17, FIC101, OP", "17, FIC101, WPV"]
    assert list(pp["17, FIC101, PV and SP"]) == ["PV", "SP"]
    assert pp["17, FIC101, OP"]["OP"] == (req["loop_data"]["OP"],)
    assert len(shown) == 1 and shown[0][2] == []


class ItemsOnly:
    """Item access without get."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]


@pytest.mark.parametrize("mutate, exc, text", [
    (lambda r: r.pop("loop_info"), KeyError, "'loop_info'"),
    (lambda r: r.pop("loop_data"), KeyError, "'loop_data'"),
    (lambda r: r["loop_info"].pop("loop_id"), KeyError, "'loop_id'"),
    (lambda r: r["loop_data"].pop("PV"), KeyError, "'PV'"),
    (lambda r: r["loop_data"].update(OP=5), TypeError, "'int' object is unsliceable"),
    (lambda r: r.update(loop_data=ItemsOnly(r["loop_data"])), AttributeError,
     "'ItemsOnly' object has no attribute 'get'"),
])
def test_plot_data_bad_requests_fail_before_drawing(shown, mutate, exc, text):
    req = request()
    mutate(req)
    with pytest.raises(exc) as e:
        rc.plot_data(req)
    assert str(e.value) == text
    assert plt.get_fignums() == [] and shown == []


def test_plot_data_failure_in_fig_plot_skips_show(shown):
    req = request()
    req["loop_data"]["SP"] = [1.0, 2.0]
    req["loop_data"]["PV"] = np.zeros((3, 2, 2))
    with pytest.raises(ValueError):
        rc.plot_data(req)
    assert shown == [] and len(plt.get_fignums()) == 1


# --------------------------------------------------------------------------------------------
# Result figures


N = 60
INFO = {"loop_name": "FIC101", "loop_id": 12}
RED = (1.0, 0.0, 0.0, 0.35)


def score_array(seed):
    """Scores 1..100 inside load periods, 0 outside."""
    a = (np.arange(N) * seed) % 100 + 1
    a[:5] = 0
    a[40:45] = 0
    return a.astype(np.int32)


def result():
    t = np.arange(N, dtype=float)
    return {
        "SP": 50.0 + 0.01 * t, "OP": 30.0 + np.cos(t / 5.0), "PV": 50.0 + np.sin(t / 3.0),
        "MODE": np.where(t < 20, 0.0, 1.0),
        "Monitor_Res_Msg_CN": "回路振荡。", "Monitor_Res_Msg_EN": "Loop oscillates. ",
        "loop_state_str": "自控", "loop_state_str_EN": "auto",
        "comprehensive_score": 87, "LOOP_oscillation_score": 90, "PV_bias_score": 80,
        "PV_benchmark_score": 91, "Three_Sigma_num": 0.5,
        "comprehensive_score_array": score_array(3),
        "device_load_score": 87, "device_load_array": score_array(7),
        "mode_est_auto_rate": 86.5, "auto_est_score_array": score_array(11),
        "OP_saturation_score": 93, "OP_saturation_array": score_array(13),
        "PV_bias_array": score_array(17), "PV_benchmark_array": score_array(19),
        "PV_oscillation_score": 87.5, "PV_oscillation_score_array": score_array(23),
        "OP_oscillation_score": 60, "OP_oscillation_score_array": score_array(29),
        "Diagnosis_Msg_Str_1": "死区约 2.1%", "Diagnosis_freqs": np.linspace(0, 0.5, 6),
        "Diagnosis_PVfft": np.array([0.0, 0.3, 0.1, 0.05, 0.02, 0.01]),
        "Diagnosis_OPfft": np.array([0.0, 0.2, 0.4, 0.05, 0.02, 0.0]),
        "Diagnosis_Scatter_OP": np.array([1.0, 2.0, 3.0, 4.0]),
        "Diagnosis_Scatter_PV": np.array([2.0, 2.5, 3.5, 3.9]),
        "Diagnosis_Scatter_PrdLine_OP": np.array([1.0, 2.5, 4.0]),
        "Diagnosis_Scatter_PrdLine_PV": np.array([2.1, 3.0, 3.8]),
        "Diagnosis_Valve_Stiction_x": np.array([0.0, 1.0, 1.0, 0.0, 0.0]),
        "Diagnosis_Valve_Stiction_y": np.array([0.0, 0.0, 1.0, 1.0, 0.0]),
    }


def check_curves(ax, res, keys, i1, i2):
    assert [ln.get_label() for ln in ax.lines] == list(keys)
    for ln, key in zip(ax.lines, keys):
        np.testing.assert_array_equal(ln.get_xdata(), np.arange(i1, i2))
        np.testing.assert_array_equal(ln.get_ydata(), res[key][i1:i2])
        assert ln.get_linestyle() == "-" and ln.get_marker() == "None"
    assert legend_texts(ax) == list(keys)


def check_band(ax, res, key, label, i1, i2, legend):
    (band,) = ax.collections
    assert band.get_label() == label
    assert tuple(band.get_facecolor()[0]) == RED
    verts = {tuple(v) for v in band.get_paths()[0].vertices} if i2 > i1 else set()
    for x, y in zip(range(i1, i2), res[key][i1:i2]):
        assert (x, y) in verts and (x, 0) in verts
    assert ax.get_ylim() == (0, 100)
    assert legend_texts(ax) == ([label] if legend else None)
    assert ax.xaxis.get_tick_params()["labelcolor"] == "k"


def check_panel_frame(sig, band, row, font=12):
    """Signal axes over sub-rows 0-1, band axes on sub-row 2 of grid row `row`, hspace 0.05;
    the signal axes loses its x tick labels, the band axes keeps them."""
    for ax, rows in ((sig, range(0, 2)), (band, range(2, 3))):
        spec = ax.get_subplotspec()
        assert spec.rowspan == rows
        assert spec.get_topmost_subplotspec().rowspan == range(row, row + 1)
        assert spec.get_gridspec().get_subplot_params(ax.figure).hspace == 0.05
        assert grid_on(ax)
        assert ax.xaxis.get_tick_params()["labelsize"] == font
    assert sig.xaxis.get_tick_params()["labelbottom"] is False
    assert band.xaxis.get_tick_params()["labelbottom"] is True
    assert sig.title.get_fontsize() == font
    assert {t.get_fontsize() for t in sig.get_legend().get_texts()} == {font}


MAIN_TITLE = ("loop_id = 12, loop_name = 'FIC101'\n    回路综合得分 = 87 (振荡90, 偏差80, 性能91 "
              "(基准: ±0.50) )\n    分类: 自控; 评价: 回路振荡。\n    Classify: auto; "
              "Evaluate: Loop oscillates. ")


@pytest.mark.parametrize("i1, i2", [(10, 50), (0, N), (7, 7)])
def test_comprehensive_score_plot(i1, i2):
    res = result()
    assert rc.comprehensive_score_plot(INFO, res, i1, i2) is None
    fig = only_figure()
    assert plt.gcf() is fig
    assert tuple(fig.get_size_inches()) == (10, 9)
    assert fig.get_facecolor() == to_rgba("w") and fig.get_tight_layout()
    sig0, band0, op, sig2, band2 = fig.axes

    assert sig0.get_title() == MAIN_TITLE
    check_curves(sig0, res, ["PV", "SP"], i1, i2)
    check_band(band0, res, "comprehensive_score_array", "综合得分(平均值87)", i1, i2, True)
    check_panel_frame(sig0, band0, 0)

    assert op.get_title() == "12 -- FIC101 OP"
    check_curves(op, res, ["OP"], i1, i2)
    assert op.get_subplotspec().rowspan == range(1, 2) and grid_on(op)
    assert op.xaxis.get_tick_params()["labelbottom"] is True
    assert op.title.get_fontsize() == 12 and op.xaxis.get_tick_params()["labelsize"] == 12

    assert sig2.get_title() == "MODE & device_load_array \n device_load_score = 87.000000"
    check_curves(sig2, res, ["MODE"], i1, i2)
    check_band(band2, res, "device_load_array", "负荷标志(平均值87)", i1, i2, True)
    check_panel_frame(sig2, band2, 2)

    shared = sig0.get_shared_x_axes()
    assert all(shared.joined(sig0, ax) for ax in fig.axes)


@pytest.mark.parametrize("info, scores, main, op_title, band", [
    ({"loop_name": "FIC101", "loop_id": 12.7}, {},
     "loop_id = 12.7, loop_name = 'FIC101'", "12 -- FIC101 OP", "综合得分(平均值87)"),
    ({"loop_name": 5, "loop_id": np.int64(-3)}, {"comprehensive_score": 86.5},
     "loop_id = np.int64(-3), loop_name = 5", "-3 -- 5 OP", "综合得分(平均值86.5)"),
    ({"loop_name": "L", "loop_id": True}, {"comprehensive_score": np.float64(70.25)},
     "loop_id = True, loop_name = 'L'", "1 -- L OP", "综合得分(平均值70.25)"),
])
def test_comprehensive_title_forms(info, scores, main, op_title, band):
    res = result()
    res.update(scores)
    rc.comprehensive_score_plot(info, res, 0, N)
    sig0, band0, op = only_figure().axes[:3]
    title = sig0.get_title().split("\n")
    assert title[0] == main
    assert title[1].startswith("    回路综合得分 = " + format(res["comprehensive_score"], "") + " (")
    assert op.get_title() == op_title
    assert band0.collections[0].get_label() == band


def test_comprehensive_text_id_fails_at_the_op_title():
    info = {"loop_name": "FIC101", "loop_id": "A12"}
    with pytest.raises(TypeError) as exc:
        rc.comprehensive_score_plot(info, result(), 0, N)
    assert str(exc.value) == "an integer is required"
    fig = only_figure()
    assert fig.axes[0].get_title().startswith("loop_id = 'A12', loop_name = 'FIC101'\n")
    assert len(fig.axes) == 3 and fig.axes[2].get_title() == ""


def test_comprehensive_reads_font_size_at_each_call(monkeypatch):
    monkeypatch.setattr(rc, "FONT_SIZE", 9)
    rc.comprehensive_score_plot(INFO, result(), 0, N)
    sig0, band0, op, sig2, band2 = only_figure().axes
    check_panel_frame(sig0, band0, 0, font=9)
    check_panel_frame(sig2, band2, 2, font=9)
    assert op.title.get_fontsize() == 9
    assert {t.get_fontsize() for t in band0.get_legend().get_texts()} == {9}


@pytest.mark.parametrize("drop, figures", [
    ("loop_state_str_EN", 0), ("Monitor_Res_Msg_CN", 0),
    ("Three_Sigma_num", 1), ("comprehensive_score_array", 1), ("OP", 1), ("device_load_array", 1),
])
def test_comprehensive_missing_key(drop, figures):
    res = result()
    del res[drop]
    with pytest.raises(KeyError, match=drop):
        rc.comprehensive_score_plot(INFO, res, 0, N)
    assert len(plt.get_fignums()) == figures


@pytest.mark.parametrize("change, exc", [
    ({"Three_Sigma_num": "wide"}, ValueError),
    ({"Three_Sigma_num": None}, TypeError),
    ({"device_load_score": "87"}, TypeError),
])
def test_comprehensive_non_numeric_scores(change, exc):
    res = result()
    res.update(change)
    with pytest.raises(exc):
        rc.comprehensive_score_plot(INFO, res, 0, N)


@pytest.mark.parametrize("func", [rc.comprehensive_score_plot, rc.auto_socre_plot,
                                  rc.PV_bias_benchmark_plot, rc.oscillation_plot])
@pytest.mark.parametrize("i1, i2, text", [
    (1.0, 5, "'float' object cannot be interpreted as an integer"),
    (0, "5", "'str' object cannot be interpreted as an integer"),
    (0, None, "'NoneType' object cannot be interpreted as an integer"),
])
def test_window_bounds_must_be_integers(func, i1, i2, text):
    with pytest.raises(TypeError) as exc:
        func(INFO, result(), i1, i2)
    assert str(exc.value) == text
    assert plt.get_fignums() == []


@pytest.mark.parametrize("func", [rc.comprehensive_score_plot, rc.auto_socre_plot,
                                  rc.PV_bias_benchmark_plot, rc.oscillation_plot])
@pytest.mark.parametrize("i1, i2, shapes", [
    (N - 5, N + 5, "(10,) and (5,)"),
    # refused before x values for the whole window are made
    (0, 10**15, f"({10**15},) and ({N},)"),
])
def test_window_past_the_end_is_refused(func, i1, i2, shapes):
    with pytest.raises(ValueError) as exc:
        func(INFO, result(), i1, i2)
    assert str(exc.value) == "x and y must have same first dimension, but have shapes " + shapes


# Two-band figures: function, then per panel (curve keys, title, score array key, band label).
TWO_BAND = [
    (rc.auto_socre_plot, [
        (["OP"], "12 -- FIC101 OP, auto_est_score_array\n 自控投运率得分 = 86",
         "auto_est_score_array", "得分(平均值86.5)"),
        (["OP"], "12 -- FIC101 OP, OP_saturation_array\n OP饱和得分 = 93",
         "OP_saturation_array", "得分(平均值93)")]),
    (rc.PV_bias_benchmark_plot, [
        (["PV", "SP"], "12 -- FIC101 SP, PV, PV_bias_array\n PV静态偏差得分 = 80",
         "PV_bias_array", "得分(平均值80)"),
        (["PV", "SP"], "ID = 12, PV自控性能得分 = 91\n    3Sigma_benchmark = 0.50",
         "PV_benchmark_array", "得分(平均值91)")]),
    (rc.oscillation_plot, [
        (["PV"], "12 -- FIC101 PV, PV_oscillation_score\n PV振荡得分 = 88",
         "PV_oscillation_score_array", "得分(平均值87.5)"),
        (["OP"], "12 -- FIC101 OP, OP_oscillation_score_array\n OP振荡得分 = 60",
         "OP_oscillation_score_array", "得分(平均值60)")]),
]


@pytest.mark.parametrize("func, panels", TWO_BAND)
@pytest.mark.parametrize("i1, i2", [(10, 50), (7, 7)])
def test_two_band_figures(func, panels, i1, i2):
    res = result()
    assert func(INFO, res, i1, i2) is None
    fig = only_figure()
    assert plt.gcf() is fig
    assert tuple(fig.get_size_inches()) == (10, 6)
    assert fig.get_facecolor() == to_rgba("w") and fig.get_tight_layout()
    assert len(fig.axes) == 4
    for row, (keys, title, array_key, label) in enumerate(panels):
        sig, band = fig.axes[2 * row: 2 * row + 2]
        assert sig.get_title() == title
        check_curves(sig, res, keys, i1, i2)
        check_band(band, res, array_key, label, i1, i2, False)
        check_panel_frame(sig, band, row)
        assert sig.get_shared_x_axes().joined(sig, band)
    upper, lower = fig.axes[0], fig.axes[2]
    assert not upper.get_shared_x_axes().joined(upper, lower)


@pytest.mark.parametrize("func, panels", TWO_BAND)
def test_two_band_title_forms(func, panels):
    info = {"loop_name": "FIC101", "loop_id": 12.7}
    res = result()
    res.update(mode_est_auto_rate=87.5, OP_saturation_score=np.float64(92.5),
               PV_bias_score=86.5, PV_oscillation_score=np.int64(41),
               PV_benchmark_score=91.25, Three_Sigma_num=np.float64(1.005))
    func(info, res, 0, N)
    titles = [ax.get_title() for ax in only_figure().axes[::2]]
    expected = {
        rc.auto_socre_plot: ["12 -- FIC101 OP, auto_est_score_array\n 自控投运率得分 = 88",
                             "12 -- FIC101 OP, OP_saturation_array\n OP饱和得分 = 92"],
        rc.PV_bias_benchmark_plot: ["12 -- FIC101 SP, PV, PV_bias_array\n PV静态偏差得分 = 86",
                                    "ID = 12.7, PV自控性能得分 = 91.25\n    3Sigma_benchmark = "
                                    + format(1.005, ".2f")],
        rc.oscillation_plot: ["12 -- FIC101 PV, PV_oscillation_score\n PV振荡得分 = 41",
                              "12 -- FIC101 OP, OP_oscillation_score_array\n OP振荡得分 = 60"],
    }[func]
    assert titles == expected


@pytest.mark.parametrize("func", [rc.auto_socre_plot, rc.PV_bias_benchmark_plot,
                                  rc.oscillation_plot])
def test_two_band_text_id_fails_after_the_upper_curves(func):
    with pytest.raises(TypeError, match="^an integer is required$"):
        func({"loop_name": "FIC101", "loop_id": "12"}, result(), 0, N)
    (sig,) = only_figure().axes
    assert len(sig.lines) >= 1 and sig.get_legend() is not None and sig.get_title() == ""


@pytest.mark.parametrize("func, drop, figures", [
    (rc.auto_socre_plot, "loop_name", 0),
    (rc.auto_socre_plot, "OP_saturation_array", 1),
    (rc.PV_bias_benchmark_plot, "Three_Sigma_num", 1),
    (rc.oscillation_plot, "PV_oscillation_score", 1),
])
def test_two_band_missing_key(func, drop, figures):
    info, res = dict(INFO), result()
    (info if drop in info else res).pop(drop)
    with pytest.raises(KeyError, match=drop):
        func(info, res, 0, N)
    assert len(plt.get_fignums()) == figures


def test_two_band_font_size_read_at_each_call(monkeypatch):
    monkeypatch.setattr(rc, "FONT_SIZE", 15)
    rc.oscillation_plot(INFO, result(), 0, N)
    axes = only_figure().axes
    check_panel_frame(axes[0], axes[1], 0, font=15)
    check_panel_frame(axes[2], axes[3], 1, font=15)


# Diagnosis figure


@pytest.mark.parametrize("i1, i2", [(0, N), (None, "x"), (-5, 10**9)])
def test_diagnosis_plot(i1, i2):
    res = result()
    assert rc.diagnosis_plot_1(INFO, res, i1, i2) is None
    fig = only_figure()
    assert tuple(fig.get_size_inches()) == (8, 8)
    assert fig.get_facecolor() == to_rgba("w") and fig.get_tight_layout()
    cells = [
        ("PV频谱", [("Diagnosis_freqs", "Diagnosis_PVfft", "-", "None", "PVfft")]),
        ("OP/PV散点与拟合", [
            ("Diagnosis_Scatter_OP", "Diagnosis_Scatter_PV", "None", ".", "OP-PV"),
            ("Diagnosis_Scatter_PrdLine_OP", "Diagnosis_Scatter_PrdLine_PV", "-", "None",
             "prdline")]),
        ("OP频谱", [("Diagnosis_freqs", "Diagnosis_OPfft", "-", "None", "OPfft")]),
        ("阀门线性度", [("Diagnosis_Valve_Stiction_x", "Diagnosis_Valve_Stiction_y", "-", "None",
                    "Valve_Stiction")]),
    ]
    assert len(fig.axes) == 4
    for k, (ax, (title, lines)) in enumerate(zip(fig.axes, cells)):
        spec = ax.get_subplotspec()
        assert (spec.rowspan, spec.colspan) == (range(k // 2, k // 2 + 1), range(k % 2, k % 2 + 1))
        assert spec.get_gridspec().get_geometry() == (2, 2)
        assert ax.get_title() == title and ax.get_legend() is None and grid_on(ax)
        assert len(ax.lines) == len(lines)
        for n, (ln, (xk, yk, style, marker, label)) in enumerate(zip(ax.lines, lines)):
            np.testing.assert_array_equal(ln.get_xdata(), res[xk])
            np.testing.assert_array_equal(ln.get_ydata(), res[yk])
            assert (ln.get_linestyle(), ln.get_marker(), ln.get_label()) == (style, marker, label)
            assert to_rgba(ln.get_color()) == to_rgba(f"C{n}")


def test_diagnosis_title_size_is_matplotlibs_default(monkeypatch):
    monkeypatch.setattr(rc, "FONT_SIZE", 30)
    rc.diagnosis_plot_1(INFO, result(), 0, N)
    default = plt.figure().add_subplot().title.get_fontsize()
    assert {ax.title.get_fontsize() for ax in plt.figure(1).axes} == {default}


def test_diagnosis_empty_scatter_keeps_title_and_grid():
    res = result()
    for k in ("Diagnosis_Scatter_OP", "Diagnosis_Scatter_PV"):
        res[k] = np.array([])
    rc.diagnosis_plot_1(INFO, res, 0, N)
    ax = only_figure().axes[1]
    assert ax.get_title() == "OP/PV散点与拟合" and grid_on(ax)
    assert len(ax.lines[0].get_xdata()) == 0 and ax.lines[1].get_label() == "prdline"


@pytest.mark.parametrize("drop, figures, axes", [
    ("loop_id", 0, 0), ("Diagnosis_Msg_Str_1", 0, 0), ("Diagnosis_OPfft", 1, 3),
    ("Diagnosis_Valve_Stiction_y", 1, 4),
])
def test_diagnosis_missing_key(drop, figures, axes):
    info, res = dict(INFO), result()
    (info if drop in info else res).pop(drop)
    with pytest.raises(KeyError, match=drop):
        rc.diagnosis_plot_1(info, res, 0, N)
    assert len(plt.get_fignums()) == figures
    if figures:
        assert len(only_figure().axes) == axes


# Result figure set


RESULT_FUNCS = ["comprehensive_score_plot", "auto_socre_plot", "PV_bias_benchmark_plot",
                "oscillation_plot", "diagnosis_plot_1", "plot_results2"]


@pytest.mark.parametrize("name", RESULT_FUNCS)
def test_result_function_signatures(name):
    import inspect
    func = getattr(rc, name)
    assert str(inspect.signature(func)) == "(loop_info, loop_result, index1, index2)"
    with pytest.raises(TypeError):
        func(INFO, result(), 0)
    with pytest.raises(TypeError):
        func(INFO, result(), 0, N, window=1)


def test_plot_results2_draws_the_five_figures_in_order(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda *a, **k: pytest.fail("shown"))
    res = result()
    assert rc.plot_results2(loop_info=INFO, loop_result=res, index1=5, index2=55) is None
    figs = [plt.figure(n) for n in plt.get_fignums()]
    assert [tuple(f.get_size_inches()) for f in figs] == [(10, 9), (10, 6), (10, 6), (10, 6),
                                                           (8, 8)]
    assert figs[0].axes[0].get_title() == MAIN_TITLE
    assert [f.axes[0].get_title().split("\n")[0] for f in figs[1:4]] == [
        "12 -- FIC101 OP, auto_est_score_array", "12 -- FIC101 SP, PV, PV_bias_array",
        "12 -- FIC101 PV, PV_oscillation_score"]
    assert figs[4].axes[0].get_title() == "PV频谱"
    np.testing.assert_array_equal(figs[3].axes[0].lines[0].get_xdata(), np.arange(5, 55))
    assert plt.gcf() is figs[4]


def test_plot_results2_stops_at_the_first_failure():
    res = result()
    del res["Diagnosis_freqs"]
    with pytest.raises(KeyError, match="Diagnosis_freqs"):
        rc.plot_results2(INFO, res, 0, N)
    assert len(plt.get_fignums()) == 5  # the diagnosis figure holds its first, empty cell
    (ax,) = plt.figure(5).axes
    assert len(ax.lines) == 0
    res = result()
    del res["PV_bias_array"]
    plt.close("all")
    with pytest.raises(KeyError, match="PV_bias_array"):
        rc.plot_results2(INFO, res, 0, N)
    assert len(plt.get_fignums()) == 3


def test_plot_results2_looks_figures_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(rc, "oscillation_plot", lambda *a, **k: calls.append((a, k)))
    res = result()
    rc.plot_results2(INFO, res, 2, 9)
    assert len(calls) == 1
    args, kwargs = calls[0]
    assert kwargs == {} and args[0] is INFO and args[1] is res and args[2:] == (2, 9)
    assert len(plt.get_fignums()) == 4


# --------------------------------------------------------------------------------------------
# Rendering: the figures of a realistic loop saved as PNG, Chinese text drawn with a CJK font


STANDINS = Path(__file__).parent / "standins"


@pytest.fixture(scope="module")
def assessed():
    """The stand-in test loop (two hours of a PI loop whose valve closes slower than it opens),
    with a Chinese loop name as plants often use, and its response assessed with diagnosis."""
    path = STANDINS / "VexalonTest" / "test_data" / "trial_store.py"
    spec = importlib.util.spec_from_file_location("trial_store_for_charts", path)
    store = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(store)
    request = store.get_loop_csv_file2(store.data_store_20, 3)
    request["loop_info"]["loop_name"] = "加热炉出口温度"
    with contextlib.redirect_stdout(io.StringIO()):
        response = ld.Loopguard_main(copy.deepcopy(request), diagnosis_flag=True)
    assert response["work_flow_ctrl"] == 0 and response["loop_result"]["Diagnosis_Msg_Str_1"]
    return request, response


def result_args(response):
    res = response["loop_result"]
    return response["loop_info"], res, 0, len(res["PV"])


# Each drawing call and the number of figures it leaves open.
RENDERED = [
    ("fig_plot", lambda req, resp: rc.fig_plot(
        {"出口温度 PV与SP": {"PV": (req["loop_data"]["PV"],), "SP": (req["loop_data"]["SP"],)},
         "阀位 OP": {"OP": (req["loop_data"]["OP"],)}}), 1),
    ("plot_data", lambda req, resp: rc.plot_data(req), 1),
    ("comprehensive_score_plot", lambda req, resp: rc.comprehensive_score_plot(
        *result_args(resp)), 1),
    ("auto_socre_plot", lambda req, resp: rc.auto_socre_plot(*result_args(resp)), 1),
    ("PV_bias_benchmark_plot", lambda req, resp: rc.PV_bias_benchmark_plot(
        *result_args(resp)), 1),
    ("oscillation_plot", lambda req, resp: rc.oscillation_plot(*result_args(resp)), 1),
    ("diagnosis_plot_1", lambda req, resp: rc.diagnosis_plot_1(*result_args(resp)), 1),
    ("plot_results2", lambda req, resp: rc.plot_results2(*result_args(resp)), 5),
]


def chinese_texts(fig):
    return [t for t in fig.findobj(Text) if any(ord(c) >= 0x3000 for c in t.get_text())]


@pytest.mark.parametrize("draw, figures", [r[1:] for r in RENDERED], ids=[r[0] for r in RENDERED])
def test_figures_render_chinese_with_a_cjk_font(cjk_fonts, assessed, shown, tmp_path, caplog,
                                                draw, figures):
    request, response = assessed
    with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.WARNING):
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "FigureCanvasAgg is non-interactive")
        draw(request, response)
        figs = [plt.figure(n) for n in plt.get_fignums()]
        assert len(figs) == figures
        for k, fig in enumerate(figs):
            fig.savefig(tmp_path / f"{k}.png")
    # no missing glyph, no font lookup that failed
    assert [str(w.message) for w in caught] == []
    assert [r.getMessage() for r in caplog.records] == []
    for k, fig in enumerate(figs):
        png = matplotlib.image.imread(tmp_path / f"{k}.png")
        width, height = fig.get_size_inches() * fig.dpi
        assert png.shape[:2] == (round(height), round(width))
        texts = chinese_texts(fig)
        assert texts
        for text in texts:
            # the font the text is laid out with has a glyph for each of its characters
            font = font_manager.get_font(font_manager.findfont(text.get_fontproperties()))
            assert font.family_name in cjk_fonts
            missing = [c for c in text.get_text()
                       if not c.isspace() and font.get_char_index(ord(c)) == 0]
            assert missing == [], text.get_text()


# Draws and saves the whole figure set in a process whose font list holds none of the CJK
# fonts, with the interpreter's default warning and logging set-up.
NO_CJK_HOST = """
import pickle, sys
import matplotlib
matplotlib.use("Agg")
from matplotlib import font_manager
hidden = set(sys.argv[1].split(","))
font_manager.fontManager.ttflist = [f for f in font_manager.fontManager.ttflist
                                    if f.name not in hidden]
import matplotlib.pyplot as plt
import loopguard.report_charts as rc
with open(sys.argv[2], "rb") as f:
    info, res, n = pickle.load(f)
rc.plot_results2(info, res, 0, n)
for num in plt.get_fignums():
    plt.figure(num).savefig(sys.argv[3] + f"/{num}.png")
print(font_manager.findfont(font_manager.FontProperties(family=["sans-serif"])))
"""


def test_host_without_cjk_font_gets_one_warning(tmp_path):
    data = tmp_path / "result.pkl"
    with open(data, "wb") as f:
        pickle.dump(({"loop_name": "出口温度", "loop_id": 12}, result(), N), f)
    proc = subprocess.run(
        [sys.executable, "-c", NO_CJK_HOST, ",".join(cjk_families()), str(data), str(tmp_path)],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("report_charts: no CJK font is installed (none of SimHei, ")
    assert "fonts-wqy-microhei" in lines[0]
    # the text falls back to matplotlib's own font, and every figure is still written
    assert Path(proc.stdout.strip()).name.startswith("DejaVuSans")
    assert len(list(tmp_path.glob("*.png"))) == 5
