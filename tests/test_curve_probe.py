"""Nonlinearity ratio, its zero-phase filter, the nonlinearity task and the project-root search.
Oracles are numpy/scipy formulations of the documented steps, computed in the tests."""

import inspect

import numpy as np
import pytest
from scipy import signal

import loopguard.curve_probe as cp
from compare import arrays_equal_or_both_none
from oracles import ref_periods

# --------------------------------------------------------------------------------------------
# numpy/scipy oracles: the documented steps, literally


def ref_two_sides_filter(b, a, y):
    y = np.array(y, dtype=np.float64)
    yf1_r = (signal.lfilter(b, a, y - y[0]) + y[0])[::-1]
    yf2 = (signal.lfilter(b, a, yf1_r - yf1_r[0]) + yf1_r[0])[::-1]
    return yf2


def ref_nonlinear_ratio(XV, resample_rate=60, threshold=0.1, Bs=(1,), As=(1, 1)):
    XV_slow = XV[::resample_rate]
    Bz, Az, _ = signal.cont2discrete((list(Bs), list(As)), dt=1)
    filtered = ref_two_sides_filter(Bz[0], Az, XV_slow)
    steps = np.diff(filtered, prepend=filtered[0])
    thr = threshold * np.std(steps)
    up, down = steps[steps > thr], steps[steps < -thr]
    up_m = np.abs(np.mean(up)) * 60 / resample_rate if len(up) else None
    down_m = np.abs(np.mean(down)) * 60 / resample_rate if len(down) else None
    if up_m is None or down_m is None:
        return -1, up_m, down_m
    return max(up_m, down_m) / min(up_m, down_m), up_m, down_m


def ref_rate(SP, OP, PV, MODE):
    """Loop_nonlinear_rate and the English fragment of the task, by the documented steps."""
    best = (0, 0)
    for s, e in ref_periods(MODE):
        if e - s > best[1] - best[0]:
            best = (s, e)
    if best[1] - best[0] < 1800:
        return -1, ""
    s, e = best
    ratios = [ref_nonlinear_ratio(x, As=As)[0]
              for x, As in [(SP[s:e] - PV[s:e], (1, 1)), (OP[s:e], (1, 1)),
                            (SP[s:e] - PV[s:e], (5, 1)), (OP[s:e], (5, 1))]]
    rate = max(ratios)
    rate = rate if rate == -1 else round(rate, 2)
    msg = f"The loop behaves nonlinear. (nonlinear_rate={rate}) " if rate > 1.5 else ""
    return rate, msg


# --------------------------------------------------------------------------------------------
# signals


def sawtooth(n, rise=300, fall=60, seed=0):
    """Slow rises and fast falls with some noise."""
    rng = np.random.default_rng(seed)
    period = rise + fall
    t = np.arange(n) % period
    wave = np.where(t < rise, t / rise, (period - t) / fall) * 10.0
    return wave + rng.normal(0, 0.05, n)


def random_walk(n, seed=1):
    return np.cumsum(np.random.default_rng(seed).normal(0, 1, n))


# --------------------------------------------------------------------------------------------
# two_sides_filter


def coefficient_cases():
    rng = np.random.default_rng(5)
    cases = []
    for nb, na, a0 in [(1, 2, 1.0), (2, 2, 1.0), (3, 2, 2.5), (2, 4, -0.3), (5, 3, 1.7)]:
        b = rng.normal(size=nb)
        a = np.r_[a0, rng.normal(0, 0.3, na - 1)]
        cases.append((b, a))
    return cases


@pytest.mark.parametrize("b, a", coefficient_cases())
@pytest.mark.parametrize("n", [1, 2, 17, 400])
def test_two_sides_filter_matches_scipy(b, a, n):
    y = random_walk(n, seed=n)
    out = cp.two_sides_filter(b, a, y)
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.owndata
    assert np.array_equal(out, ref_two_sides_filter(b, a, y))


@pytest.mark.parametrize("b, a, y", [
    ([0, 0.5], [1, -0.5], [3, 1, 4, 1, 5, 9, 2, 6]),           # lists of ints
    ((0.2,), (1.0, -0.8), np.arange(10, dtype=np.float32)),      # float32 data
    ([1.0 + 0.5j, 0.2], [1, -0.5], random_walk(30)),             # complex: scipy's own path
    ([0.3, 0.2], [2.0], random_walk(30)),                        # one denominator coefficient
    (np.array([True, True]), [2, -1], random_walk(12)),          # boolean numerator
])
def test_two_sides_filter_other_inputs(b, a, y):
    expected = ref_two_sides_filter(b, a, y)
    out = cp.two_sides_filter(b, a, y)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


def test_two_sides_filter_keeps_a_constant_and_its_input():
    y = np.full(50, 7.25)
    kept = y.copy()
    Bz, Az, _ = signal.cont2discrete(([1], [5, 1]), dt=1)
    assert np.array_equal(cp.two_sides_filter(Bz[0], Az, y), y)
    assert np.array_equal(y, kept)


@pytest.mark.parametrize("b, a, y, error", [
    ([0, 1], [1, -0.5], [], IndexError),
    ([0, 1], [1, -0.5], 3.0, IndexError),
    ([0, 1], [0, 1], [1.0, 2.0], ValueError),          # scipy refuses a[0] == 0
    ([], [1, -0.5], [1.0, 2.0], ValueError),           # scipy refuses an empty numerator
    ([0, 1], [1, -0.5], ["a", "b"], ValueError),       # numpy's conversion
])
def test_two_sides_filter_errors(b, a, y, error):
    with pytest.raises(error):
        cp.two_sides_filter(b, a, y)


# --------------------------------------------------------------------------------------------
# nonlinear_ratio


@pytest.mark.parametrize("XV, kwargs", [
    (sawtooth(6000), {}),
    (sawtooth(6000, rise=60, fall=400, seed=3), {}),
    (sawtooth(6000), {"As": [5, 1]}),
    (sawtooth(3000), {"resample_rate": 1}),
    (sawtooth(3001), {"resample_rate": 7, "threshold": 0.5}),
    (random_walk(5000), {"threshold": 0.0}),
    (random_walk(5000), {"As": [2.5, 1.0], "Bs": [1.0]}),
    (list(random_walk(700)), {"resample_rate": 3}),
    (np.round(random_walk(4000) * 10).astype(np.int64), {}),
    (np.sin(np.arange(7200) * 2 * np.pi / 900), {}),
])
def test_nonlinear_ratio_matches_reference(XV, kwargs):
    got = cp.nonlinear_ratio(XV, **kwargs)
    expected = ref_nonlinear_ratio(XV, **kwargs)
    assert isinstance(got, tuple) and len(got) == 3
    for g, e in zip(got, expected):
        assert arrays_equal_or_both_none(g, e), (got, expected)
    ratio = got[0]
    assert ratio == -1 or ratio >= 1


def test_nonlinear_ratio_sides():
    ramp = np.linspace(0, 100, 3600)
    r, up, down = cp.nonlinear_ratio(ramp)
    assert r == -1 and type(r) is int and down is None
    assert arrays_equal_or_both_none(up, ref_nonlinear_ratio(ramp)[1])
    r, up, down = cp.nonlinear_ratio(ramp[::-1])
    assert r == -1 and up is None
    assert arrays_equal_or_both_none(down, ref_nonlinear_ratio(ramp[::-1])[2])


@pytest.mark.parametrize("XV", [np.full(600, 3.5), np.array([2.0]), np.r_[1.0, np.nan, 2.0]])
def test_nonlinear_ratio_without_sides(XV):
    assert cp.nonlinear_ratio(XV, resample_rate=1) == (-1, None, None)


def test_nonlinear_ratio_scale_and_offset():
    tri = np.r_[np.arange(0, 50), np.arange(50, 0, -1)].astype(float)
    XV = np.tile(tri, 30)
    r, up, down = cp.nonlinear_ratio(XV, resample_rate=5)
    assert 1 <= r < 1.01
    # Scaling by a power of two keeps every rounding step exact.
    r2, up2, down2 = cp.nonlinear_ratio(XV * 4, resample_rate=5)
    assert r2 == r and up2 == 4 * up and down2 == 4 * down
    # An offset changes nothing but the rounding of the smoothed levels.
    r5, up5, down5 = cp.nonlinear_ratio(XV + 1000, resample_rate=5)
    assert (r5, up5, down5) == pytest.approx((r, up, down), rel=1e-9)
    # Scaling by another positive factor leaves the ratio and scales the speeds.
    r3, up3, down3 = cp.nonlinear_ratio(sawtooth(6000) * 3.3)
    r4, up4, down4 = cp.nonlinear_ratio(sawtooth(6000))
    assert r3 == pytest.approx(r4, rel=1e-12)
    assert up3 == pytest.approx(3.3 * up4, rel=1e-12)


def test_last_decimated_sample_has_no_influence():
    XV = sawtooth(6001)
    other = XV.copy()
    other[-1] += 1000.0  # sample 6000 is the last one kept at step 60
    assert cp.nonlinear_ratio(XV) == cp.nonlinear_ratio(other)


@pytest.mark.parametrize("threshold, expected", [
    (2.0, (-1, None, None)),          # steps of exactly the threshold belong to neither side
    (1.999, (1.0, 60.0, 60.0)),
])
def test_threshold_is_strict(monkeypatch, threshold, expected):
    # Steps [0, 1, -1, 0, 0, 0, 0, 0]: mean 0, population std exactly 0.5.
    smoothed = np.array([5.0, 6.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0])
    seen = []

    def fake_filter(b, a, y):
        seen.append((np.asarray(b).tolist(), np.asarray(a).tolist(), len(y)))
        return smoothed

    monkeypatch.setattr(cp, "two_sides_filter", fake_filter)
    got = cp.nonlinear_ratio(np.arange(8.0), resample_rate=1, threshold=threshold)
    assert got == expected
    Bz, Az, _ = signal.cont2discrete(([1], [1, 1]), dt=1)
    assert seen == [(Bz[0].tolist(), Az.tolist(), 8)]


def test_scipy_is_looked_up_at_call_time(monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            def wrapped(*args, **kwargs):
                calls.append(name)
                return getattr(signal, name)(*args, **kwargs)
            return wrapped

    monkeypatch.setattr(cp, "signal", Recorder())
    XV = sawtooth(3000)
    got = cp.nonlinear_ratio(XV, As=[5, 1])
    want = ref_nonlinear_ratio(XV, As=[5, 1])
    assert all(arrays_equal_or_both_none(g, e) for g, e in zip(got, want))
    assert calls == ["cont2discrete", "lfilter", "lfilter"]


def cont2discrete_calls(fn):
    """Runs fn and counts the calls of scipy's cont2discrete that it makes (not the ones that
    cont2discrete makes of itself)."""
    import sys

    calls = []
    code = signal.cont2discrete.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code and frame.f_back.f_code is not code:
            calls.append(1)

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, len(calls)


@pytest.mark.parametrize("Bs, As", [
    ([1], [13, 1]),
    ([1.0], [13.0, 1.0]),  # the same values as floats
    ((1,), (13, 1)),
    ([1], [1.5, 1]),
    ([2], [13, 1]),        # another numerator
])
def test_converted_filters_are_kept_per_coefficient_pair(Bs, As):
    XV = sawtooth(6000, seed=4)
    want = ref_nonlinear_ratio(XV, Bs=Bs, As=As)
    first, _ = cont2discrete_calls(lambda: cp.nonlinear_ratio(XV, Bs=Bs, As=As))
    again, calls = cont2discrete_calls(lambda: cp.nonlinear_ratio(XV, Bs=Bs, As=As))
    assert calls == 0
    for got in (first, again):
        assert all(arrays_equal_or_both_none(g, e) for g, e in zip(got, want))


def test_coefficients_of_other_forms_are_converted_every_time():
    XV = sawtooth(6000, seed=4)
    As = np.array([13, 1])
    got, calls = cont2discrete_calls(lambda: cp.nonlinear_ratio(XV, As=As))
    assert calls == 1
    assert all(arrays_equal_or_both_none(g, e) for g, e in zip(got, ref_nonlinear_ratio(XV, As=As)))


def test_task_converts_its_filters_once():
    SP, OP, PV = loop_signals()
    MODE = mode_with(7200, (0, 7200))
    cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {})
    res, calls = cont2discrete_calls(lambda: cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {}))
    assert calls == 0
    assert arrays_equal_or_both_none(res[0]["Loop_nonlinear_rate"], ref_rate(SP, OP, PV, MODE)[0])


@pytest.mark.parametrize("replace", ["module", "function"])
def test_a_replaced_conversion_is_called_after_the_filter_is_kept(monkeypatch, replace):
    XV = sawtooth(3000)
    cp.nonlinear_ratio(XV, As=[5, 1])  # the pair is kept from here on
    calls = []
    real = signal.cont2discrete

    def slower(tf, dt):  # a filter with twice the time constant
        calls.append(tf)
        return real((tf[0], [2 * tf[1][0], tf[1][1]]), dt=dt)

    if replace == "module":
        class Scipy:
            def __getattr__(self, name):
                return slower if name == "cont2discrete" else getattr(signal, name)

        monkeypatch.setattr(cp, "signal", Scipy())
    else:
        monkeypatch.setattr(signal, "cont2discrete", slower)
    got = cp.nonlinear_ratio(XV, As=[5, 1])
    assert calls == [([1], [5, 1])]
    monkeypatch.undo()
    want = ref_nonlinear_ratio(XV, As=[10, 1])
    assert all(arrays_equal_or_both_none(g, e) for g, e in zip(got, want))


def test_a_replaced_filter_receives_the_kept_coefficients(monkeypatch):
    XV = sawtooth(3000)
    cp.nonlinear_ratio(XV, As=[5, 1])
    seen = []

    def spy(b, a, y):
        seen.append((np.asarray(b).tolist(), np.asarray(a).tolist()))
        return ref_two_sides_filter(b, a, y)

    monkeypatch.setattr(cp, "two_sides_filter", spy)
    got = cp.nonlinear_ratio(XV, As=[5, 1])
    Bz, Az, _ = signal.cont2discrete(([1], [5, 1]), dt=1)
    assert seen == [(Bz[0].tolist(), Az.tolist())]
    want = ref_nonlinear_ratio(XV, As=[5, 1])
    assert all(arrays_equal_or_both_none(g, e) for g, e in zip(got, want))


def test_filters_converted_in_concurrent_threads_agree():
    # Coefficient pairs that no other test uses: the threads start with nothing kept.
    import threading

    pairs = [([1], [a, 1]) for a in (17, 19, 23, 29)] + [([1.0], [31.5, 1.0])]
    XV = sawtooth(9000, seed=8)
    want = {str(p): ref_nonlinear_ratio(XV, Bs=p[0], As=p[1]) for p in pairs}
    got = []

    def work(k):
        for i in range(10):
            Bs, As = pairs[(i + k) % len(pairs)]
            got.append((str((Bs, As)), cp.nonlinear_ratio(XV, Bs=Bs, As=As)))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 40
    for key, res in got:
        assert all(arrays_equal_or_both_none(g, e) for g, e in zip(res, want[key]))


def test_nonlinear_ratio_arguments():
    sig = inspect.signature(cp.nonlinear_ratio)
    assert list(sig.parameters) == ["XV", "resample_rate", "threshold", "Bs", "As", "plot"]
    defaults = cp.nonlinear_ratio.__defaults__
    assert defaults == (60, 0.1, [1], [1, 1], False)
    assert defaults[2] is cp.nonlinear_ratio.__defaults__[2]  # created once, at load
    XV = sawtooth(4000)
    assert cp.nonlinear_ratio(XV, 60.9, 1) == cp.nonlinear_ratio(XV, 60, 1.0)
    with pytest.raises(TypeError, match=r"^Argument 'resample_rate' has incorrect type "
                                        r"\(expected int, got str\)$"):
        cp.nonlinear_ratio(XV, "60")
    with pytest.raises(TypeError):
        cp.nonlinear_ratio(XV, threshold="0.1")
    with pytest.raises(IndexError):
        cp.nonlinear_ratio([])


def test_plot_shows_two_panels(monkeypatch):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: shown.append(self))
    # Library use: the plotting names are the script mode's, so they must be bound first.
    with pytest.raises(NameError):
        cp.nonlinear_ratio(sawtooth(3000), plot=True)
    monkeypatch.setattr(cp, "make_subplots", make_subplots, raising=False)
    monkeypatch.setattr(cp, "go", go, raising=False)
    XV = sawtooth(3000)
    assert cp.nonlinear_ratio(XV, plot=True) == cp.nonlinear_ratio(XV)
    (fig,) = shown
    names = [t.name for t in fig.data]
    assert names == ["XV_slow", "XV_slow_filtered", "XV_slow_filtered", "XV_slow_filtered_rebuild"]
    assert [t.yaxis for t in fig.data] == ["y", "y", "y2", "y2"]
    XV_slow = XV[::60]
    Bz, Az, _ = signal.cont2discrete(([1], [1, 1]), dt=1)
    filtered = ref_two_sides_filter(Bz[0], Az, XV_slow)
    steps = np.diff(filtered, prepend=filtered[0])
    rebuild = np.full_like(filtered, np.nan)
    fast = np.where(np.abs(steps) > 0.1 * np.std(steps))[0]
    rebuild[fast] = filtered[fast]
    assert np.array_equal(fig.data[0].y, XV_slow)
    assert np.array_equal(fig.data[1].y, filtered)
    assert np.array_equal(np.asarray(fig.data[3].y, dtype=float), rebuild, equal_nan=True)
    assert fig.data[0].x is None
    assert (fig.layout.width, fig.layout.height) == (800, 700)
    assert (fig.layout.legend.y, fig.layout.legend.traceorder) == (0.5, "reversed")
    assert fig.layout.legend.font.size == 16


# --------------------------------------------------------------------------------------------
# Task_45


def loop_signals(n=7200, seed=2):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    SP = 50 + 10 * np.sign(np.sin(2 * np.pi * t / 1800))
    PV = SP - sawtooth(n, rise=200, fall=40, seed=seed) + rng.normal(0, 0.1, n)
    OP = 40 + sawtooth(n, rise=90, fall=500, seed=seed + 1) * 2
    return SP, OP, PV


def mode_with(n, *runs):
    MODE = np.zeros(n)
    for s, e in runs:
        MODE[s:e] = 1.0
    return MODE


@pytest.mark.parametrize("runs", [
    [(0, 7200)],
    [(100, 1899)],                       # 1799 automatic samples: too short
    [(100, 1900)],                       # exactly 1800: assessed
    [(0, 2000), (2500, 4500)],           # two of equal length: the earlier one
    [(0, 1000), (1500, 6000), (6500, 7200)],
    [],
])
def test_task_matches_reference(workflow, runs):
    # d1, d2 and d3 shaped like the workflow's dictionaries, with a stop request left over
    wf = workflow(7200, data_sampling_time=1, disp_sampling_time=1, data_length=7200,
                  work_flow_ctrl=2, error_code_all=3, warning_code_all=8)
    SP, OP, PV = loop_signals()
    MODE = mode_with(7200, *runs)
    d1, d3 = wf["d1"], wf["d3"]
    keys_before = list(d1)
    res, update = cp.Task_45(SP, OP, PV, MODE=MODE, loop_state_array=np.ones(7200), **wf)
    rate, msg = ref_rate(SP, OP, PV, MODE)
    assert arrays_equal_or_both_none(res["Loop_nonlinear_rate"], rate)
    assert res["task_msg_EN"] == msg
    assert list(res) == ["Loop_nonlinear_rate", "task_msg_CN", "task_msg_EN"]
    assert update == {} and wf["d2"] == {}
    # published where d1 holds the key; codes added (0) and the stop request replaced
    assert d1["Loop_nonlinear_rate"] is res["Loop_nonlinear_rate"]
    assert list(d1) == keys_before
    assert (d3["error_code_all"], d3["warning_code_all"], d3["work_flow_ctrl"]) == (3, 8, 0)


def test_task_uses_only_the_earlier_of_equal_runs():
    SP, OP, PV = loop_signals()
    MODE = mode_with(7200, (0, 2000), (2500, 4500))
    first = cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {})[0]["Loop_nonlinear_rate"]
    SP2, OP2, PV2 = SP.copy(), OP.copy(), PV.copy()
    for x in (SP2, OP2, PV2):
        x[2000:] = np.random.default_rng(9).normal(0, 50, 5200)
    again = cp.Task_45(SP2, OP2, PV2, MODE, "ignored", {}, {}, {})[0]["Loop_nonlinear_rate"]
    assert again == first and first != -1


@pytest.mark.parametrize("MODE", [np.zeros(7200), np.zeros(0), [1] * 7200, np.ones(7200, int)])
def test_task_mode_forms(MODE):
    SP, OP, PV = loop_signals()
    res, _ = cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {})
    rate, msg = ref_rate(SP, OP, PV, MODE)
    assert arrays_equal_or_both_none(res["Loop_nonlinear_rate"], rate)
    assert res["task_msg_EN"] == msg


def test_task_reads_the_run_list_at_call_time(monkeypatch):
    SP, OP, PV = loop_signals()
    seen = []

    def fake_equal_index(s, c):
        seen.append(c)
        return 0, [[0, 10, 10], [100, 2000, 1900], [2100, 4000, 1900]], []

    monkeypatch.setattr(cp, "equal_index_v6", fake_equal_index)
    res, _ = cp.Task_45(SP, OP, PV, np.zeros(7200), None, {}, {}, {})
    rate, _ = ref_rate(SP, OP, PV, mode_with(7200, (100, 2000)))
    assert seen == [1] and arrays_equal_or_both_none(res["Loop_nonlinear_rate"], rate)


def test_task_constant_stretch():
    SP, OP, PV = np.full(3600, 50.0), np.full(3600, 30.0), np.full(3600, 49.0)
    res, _ = cp.Task_45(SP, OP, PV, np.ones(3600), None, {}, {}, {})
    assert res == {"work_flow_ctrl": 0, "error_code": 0, "warning": 0,
                   "Loop_nonlinear_rate": -1, "task_msg_CN": "", "task_msg_EN": ""}


@pytest.mark.parametrize("ratios, rate, text", [
    ([np.float64(1.504), -1, -1, -1], 1.5, None),          # rounds to 1.5: no message
    ([1.2, np.float64(1.505), -1, 1.3], 1.5, None),
    ([np.float64(1.5100000001), 1.0, 1.0, 1.0], 1.51, "1.51"),
    ([1.0, np.float64(2.0), 1.7, -1], 2.0, "2.0"),
    ([np.float64(12.5), np.float64(12.5), 1.0, 1.0], 12.5, "12.5"),
    ([np.float64(1.2), 1.0, 1.0, 1.0], 1.2, None),          # stored without message
    ([-1, -1, -1, -1], -1, None),
])
def test_task_rate_and_messages(monkeypatch, ratios, rate, text):
    calls = []

    def fake_ratio(XV, **kw):
        calls.append((np.asarray(XV).copy(), kw))
        return ratios[len(calls) - 1], None, None

    monkeypatch.setattr(cp, "nonlinear_ratio", fake_ratio)
    SP, OP, PV = loop_signals()
    MODE = mode_with(7200, (1000, 3000))
    res, _ = cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {})
    got = res["Loop_nonlinear_rate"]
    assert got == rate and (type(got) is int) == (rate == -1)
    if text is None:
        assert res["task_msg_CN"] == res["task_msg_EN"] == ""
    else:
        assert res["task_msg_CN"] == f"回路强非线性。(nonlinear_rate={text}) "
        assert res["task_msg_EN"] == f"The loop behaves nonlinear. (nonlinear_rate={text}) "
    # four calls: error and output, one-minute then five-minute lag
    assert [kw["As"] for _, kw in calls] == [[1, 1], [1, 1], [5, 1], [5, 1]]
    assert all(kw == {"resample_rate": 60, "threshold": 0.1, "Bs": [1], "As": kw["As"],
                      "plot": False} for _, kw in calls)
    s = slice(1000, 3000)
    for (XV, _), expected in zip(calls, [SP[s] - PV[s], OP[s], SP[s] - PV[s], OP[s]]):
        assert np.array_equal(XV, expected)


def test_task_arguments():
    SP, OP, PV = loop_signals(2000)

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'd2' has incorrect type "
                                        r"\(expected dict, got Sub\)"):
        cp.Task_45(SP, OP, PV, np.ones(2000), None, {}, Sub(), {})
    with pytest.raises(TypeError):
        cp.Task_45(SP, OP, PV, np.ones(2000), None, {}, {})
    assert cp.Task_45.__name__ == "Task_45" and cp.Task_45.__wrapped__.__name__ == "Task_45"
    assert list(inspect.signature(cp.Task_45).parameters) == [
        "SP", "OP", "PV", "MODE", "loop_state_array", "d1", "d2", "d3"]


# --------------------------------------------------------------------------------------------
# find_project_root and the module's load in library use


@pytest.fixture
def tree(tmp_path):
    """tmp/top holds the marker file, tmp/top/a/b the marker as a folder, tmp/top/a/b/c/d none."""
    (tmp_path / "top" / "a" / "b" / "c" / "d").mkdir(parents=True)
    (tmp_path / "top" / "setup.sh").write_text("")
    (tmp_path / "top" / "a" / "b" / "setup.sh").mkdir()
    (tmp_path / "plain" / "x").mkdir(parents=True)
    return tmp_path


@pytest.mark.parametrize("start, found", [
    ("top", "top"),
    ("top/a", "top"),
    ("top/a/b", "top/a/b"),           # a folder of the marker's name counts
    ("top/a/b/c/d", "top/a/b"),       # the nearest one upwards wins
])
def test_find_project_root(tree, start, found):
    assert cp.find_project_root(str(tree / start)) == str(tree / found)
    assert cp.find_project_root(current_dir=str(tree / start)) == str(tree / found)


def test_find_project_root_none(tree):
    assert cp.find_project_root(str(tree / "plain" / "x")) is None
    assert cp.find_project_root("/") is None
    assert "递归地搜索包含 setup 的目录，从当前目录开始向上搜索。" in cp.find_project_root.__doc__


def test_library_load_binds_no_script_names():
    names = list(vars(cp))
    assert names[names.index("sys"):] == [
        "sys", "os", "np", "signal", "equal_index_v6", "task_decorator2", "find_project_root",
        "two_sides_filter", "nonlinear_ratio", "Task_45"]
    for name in ("current_working_directory", "project_root", "go", "make_subplots", "plotly",
                 "colors", "pid_dict", "SP", "MODE", "PV_diff_ratio_1", "task_return_dict"):
        assert not hasattr(cp, name)


# --------------------------------------------------------------------------------------------
# Script mode: the module loaded as the main program, in a child interpreter with a
# non-interactive chart backend (no window opens).

import importlib.util  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import pickle  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import matplotlib.image  # noqa: E402

STANDINS = pathlib.Path(__file__).parent / "standins"
RATIO_NAMES = [f"{sig}_{kind}_{tau}" for tau in (1, 5) for sig in ("PV", "OP")
               for kind in ("diff_ratio", "up_premin", "down_premin")]

CHILD = """
import pickle, sys
sys.path.insert(0, {standins!r})
import run_curve_probe
m = run_curve_probe.run()
import matplotlib.pyplot as plt
figs = [plt.figure(k) for k in plt.get_fignums()]
out = {{
    "names": list(vars(m)),
    "values": {{n: getattr(m, n) for n in {values!r}}},
    "path": sys.path[:2],
    "titles": [[ax.get_title() for ax in f.axes] for f in figs],
    "main": sys.modules["__main__"] is m,
}}
with open({out!r}, "wb") as f:
    pickle.dump(out, f)
"""


def run_script(cwd, out):
    values = ["current_working_directory", "project_root", "SP", "PV", "OP", "MODE",
              "task_return_dict", "_"] + RATIO_NAMES
    code = CHILD.format(standins=str(STANDINS), values=values, out=str(out))
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def stand_in_loop():
    path = STANDINS / "VexalonTest" / "test_data" / "trial_store.py"
    spec = importlib.util.spec_from_file_location("trial_store_for_tests", path)
    store = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(store)
    return store.get_loop_csv_file2(store.data_store_20, 3)


@pytest.mark.parametrize("below", ["", "VexalonTest/test_data"])
def test_script_mode(tmp_path, below):
    proc = run_script(STANDINS / below, tmp_path / "out.pkl")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"项目根目录: {STANDINS}\n"
    with open(tmp_path / "out.pkl", "rb") as f:
        got = pickle.load(f)
    names = got["names"]
    assert names[names.index("sys"):] == [
        "sys", "os", "np", "signal", "equal_index_v6", "task_decorator2", "find_project_root",
        "current_working_directory", "project_root", "report_charts", "trial_store", "go",
        "make_subplots", "plotly", "colors", "two_sides_filter", "nonlinear_ratio", "Task_45",
        "pid_dict", "SP", "PV", "OP", "MODE"] + RATIO_NAMES + ["task_return_dict", "_"]
    assert got["main"]
    v = got["values"]
    assert v["current_working_directory"] == str(STANDINS / below).rstrip("/")
    assert v["project_root"] == str(STANDINS)
    assert got["path"] == [str(STANDINS / "VexalonTest" / "test_data"), str(STANDINS / "kx4")]
    # the raw-signal overview of the test loop was drawn (and shown on the Agg backend)
    loop = stand_in_loop()
    head = f"{loop['loop_info']['loop_id']}, {loop['loop_info']['loop_name']}"
    assert got["titles"] == [[f"{head}, PV and SP", f"{head}, OP", f"{head}, MODE",
                              f"{head}, WPV"]]
    # the whole-record ratios and the task on the WPV sequence as mode
    data = loop["loop_data"]
    SP, PV, OP, MODE = (np.array(data[k]) for k in ("SP", "PV", "OP", "WPV"))
    for key, arr in zip(("SP", "PV", "OP", "MODE"), (SP, PV, OP, MODE)):
        assert np.array_equal(v[key], arr)
    for tau in (1, 5):
        for sig, XV in (("PV", SP - PV), ("OP", OP)):
            expected = cp.nonlinear_ratio(XV, As=[tau, 1])
            got_triple = tuple(v[f"{sig}_{k}_{tau}"]
                               for k in ("diff_ratio", "up_premin", "down_premin"))
            assert got_triple == expected
    task, update = cp.Task_45(SP, OP, PV, MODE, loop_state_array=None, d1={}, d2={},
                              d3={"error_code_all": 0, "warning_code_all": 0})
    assert v["task_return_dict"] == task and v["_"] == update == {}
    assert task["Loop_nonlinear_rate"] > 1.5   # the stand-in's loop 3 is strongly nonlinear
    # rated on WPV's stretch, not on the loop's MODE (automatic throughout)
    whole = cp.Task_45(SP, OP, PV, np.array(data["MODE"]), None, {}, {}, {})[0]
    assert whole["Loop_nonlinear_rate"] != task["Loop_nonlinear_rate"]


# The script mode with its raw-signal overview saved as PNG, every warning let through.
RENDER_CHILD = """
import sys, warnings
warnings.simplefilter("always")
warnings.filterwarnings("ignore", "FigureCanvasAgg is non-interactive")
sys.path.insert(0, {standins!r})
import run_curve_probe
run_curve_probe.run()
import matplotlib.pyplot as plt
for num in plt.get_fignums():
    plt.figure(num).savefig({out!r} + f"/{{num}}.png")
"""


def test_script_mode_figure_renders_without_font_warnings(cjk_fonts, tmp_path):
    code = RENDER_CHILD.format(standins=str(STANDINS), out=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", code], cwd=STANDINS, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    (png,) = tmp_path.glob("*.png")
    assert matplotlib.image.imread(png).shape[:2] == (1200, 1000)  # 10 x 12 inches at 100 dpi


def test_script_mode_without_project_root(tmp_path):
    proc = run_script(tmp_path, tmp_path / "out.pkl")
    assert proc.returncode != 0
    assert proc.stdout == "项目根目录: 未找到\n"
    assert "FileNotFoundError" in proc.stderr and "setup.sh" in proc.stderr
    assert not (tmp_path / "out.pkl").exists()


def test_script_mode_without_chart_module(tmp_path):
    (tmp_path / "setup.sh").write_text("")
    proc = run_script(tmp_path, tmp_path / "out.pkl")
    assert proc.returncode != 0
    assert proc.stdout == f"项目根目录: {tmp_path}\n"
    assert "No module named 'report_charts'" in proc.stderr


def test_package_import_runs_no_script(tmp_path):
    code = ("import sys; before = list(sys.path); import loopguard.curve_probe as m; "
            "assert sys.path == before; assert m.__name__ == 'loopguard.curve_probe'; "
            "assert 'trial_store' not in sys.modules and 'plotly' not in sys.modules")
    proc = subprocess.run([sys.executable, "-c", code], cwd=STANDINS, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
