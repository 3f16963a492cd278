"""Result charts: figures are inspected through matplotlib's object model (axes, lines, titles,
legends, fill bands) on small synthetic request and result dictionaries. Never opens a window:
the Agg backend is selected before pyplot is imported."""

import logging

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402

import loopguard.report_charts as rc  # noqa: E402

# SimHei is not installed on test machines: matplotlib falls back and says so.
pytestmark = [
    pytest.mark.filterwarnings("ignore:Glyph .* missing from font"),
    pytest.mark.filterwarnings("ignore:findfont"),
    pytest.mark.filterwarnings("ignore:No artists with labels found to put in legend"),
    pytest.mark.filterwarnings("ignore:FigureCanvasAgg is non-interactive"),
]
logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)

TYPE_TEXT = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture(autouse=True)
def figures():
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
    assert matplotlib.rcParams["font.sans-serif"] == ["SimHei"]
    assert matplotlib.rcParams["axes.unicode_minus"] is False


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
