"""Local linear kernel regression and the diagnosis display data. Oracles are numpy/scipy
formulations of the documented steps, computed in the tests."""

import inspect

import numpy as np
import pytest
from scipy import signal

import loopguard.rootcause as rc

# --------------------------------------------------------------------------------------------
# numpy/scipy oracles: the documented steps, literally


def ref_regression(x_train, y_train, x_eval, bandwidth):
    x_train = np.asarray(x_train, dtype=float)
    y_train = np.asarray(y_train, dtype=float)
    x_eval = np.asarray(x_eval, dtype=float)

    def gaussian_kernel(u):
        return np.exp(-0.5 * u * u)

    y_pred = np.empty_like(x_eval)
    for idx, x0 in enumerate(x_eval):
        with np.errstate(all="ignore"):
            u = (x_train - x0) / bandwidth
        w = gaussian_kernel(u)
        if np.all(w == 0):
            y_pred[idx] = np.mean(y_train) if len(y_train) else np.nan
            continue
        x_shift = x_train - x0
        S0 = np.sum(w)
        S1 = np.sum(w * x_shift)
        S2 = np.sum(w * x_shift**2)
        T0 = np.sum(w * y_train)
        T1 = np.sum(w * x_shift * y_train)
        det = S0 * S2 - S1 * S1
        y_pred[idx] = T0 / S0 if abs(det) < 1e-12 else (T0 * S2 - T1 * S1) / det
    return y_pred


def ref_spectrum(y):
    """freqs and amplitudes of the spectrum routine (one-sided |rfft| / M of the detrended,
    once more decimated series; a flat series gives |first detrended sample| and zeros)."""
    r = max(len(y) // 1000, 1)
    ys = y[::r]
    M = len(ys)
    yd = signal.detrend(ys, type="linear")
    freqs = np.fft.rfftfreq(M, r)
    if np.max(yd) - np.min(yd) < 1e-05:
        return freqs, np.r_[np.abs(yd[0]), np.zeros(M // 2)]
    return freqs, np.abs(np.fft.rfft(yd)) / M


def ref_diagnosis(OP, PV, u):
    N = len(PV)
    k = min(max(N // 400, 1), 60)
    PV2, OP2 = PV[::k], OP[::k]
    n = len(OP2)
    H = np.power(1 * np.var(OP2) * np.power(4 / (3 * n), 2 / 5), 1 / 2)
    line_x = np.linspace(np.min(OP), np.max(OP), 200)
    minOP, maxOP = np.min(OP2), np.max(OP2)
    pct = 0.15 * u
    text = (f"功能测试中。当前阀门运行区间({minOP:.1f} - {maxOP:.1f})存在死区"
            f"{pct * (maxOP - minOP):.1f}, (占比{pct * 100}%)。")
    xs = [np.linspace(-10, 10, 20), np.linspace(10, 20, 20), np.linspace(20, 5, 20),
          np.linspace(5, -10, 20)]
    ys = [np.linspace(-1, -1, 20), np.linspace(-1, 1, 20), np.linspace(1, 1, 20),
          np.linspace(1, -1, 20)]
    return {"step": k, "PV2": PV2, "OP2": OP2, "H": H, "line_x": line_x,
            "line_y": ref_regression(OP2, PV2, line_x, H), "text": text,
            "stiction_x": np.hstack(xs), "stiction_y": np.hstack(ys)}


# --------------------------------------------------------------------------------------------
# fixtures


def valve_loop(n, seed=4):
    """OP sweeping its range, PV following it through a dead band, with noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    OP = 45 + 20 * np.sin(2 * np.pi * t / 1300) + rng.normal(0, 0.5, n)
    PV = np.clip(OP - 47, -3, 3) * 4 + 30 + rng.normal(0, 0.2, n)
    SP = np.full(n, 30.0)
    return SP, OP, PV


@pytest.fixture
def draw(monkeypatch):
    """numpy's global draw fixed at 0.5, counting the draws."""
    count = []

    def rand(*args):
        assert args == ()
        count.append(1)
        return 0.5

    monkeypatch.setattr(np.random, "rand", rand)
    return count


# --------------------------------------------------------------------------------------------
# local_linear_kernel_regression


def regression_cases():
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 100, 450)
    y = np.sin(x / 9) * 5 + rng.normal(0, 0.3, 450)
    grid = np.linspace(-5, 105, 200)
    return [
        (x, y, grid, 4.7),
        (x, y, grid, 0.05),                        # narrow: far points take the mean
        (x, y, rng.uniform(0, 100, 37), 30.0),     # any order of evaluation points
        (x[:3], y[:3], grid, 2.0),
        (np.arange(20), np.arange(20) % 3, [2, 2, 7.5], 1),    # integers in, floats out
        (list(x[:50]), list(y[:50]), list(grid), np.float64(3.0)),
        (x, y, grid, -4.7),
    ]


@pytest.mark.parametrize("x_train, y_train, x_eval, h", regression_cases())
def test_regression_matches_reference(x_train, y_train, x_eval, h):
    out = rc.local_linear_kernel_regression(x_train, y_train, x_eval, h)
    expected = ref_regression(x_train, y_train, x_eval, h)
    assert out.dtype == np.float64 and out.shape == (len(x_eval),) and out.flags.owndata
    assert np.array_equal(out, expected, equal_nan=True)


def test_regression_reproduces_a_line():
    x = np.linspace(0, 10, 40)
    y = 2.5 - 0.75 * x
    x_eval = np.array([-3.0, 0.0, 3.3, 10.0, 14.0])
    np.testing.assert_allclose(rc.local_linear_kernel_regression(x, y, x_eval, 1.5),
                               2.5 - 0.75 * x_eval, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("x_train, y_train, x_eval, h, expected", [
    ([4.0], [7.0], [4.0], 1.0, [7.0]),                       # det 0: local constant fit
    ([0.0, 1.0, 2.0], [1.0, 2.0, 6.0], [100.0], 1.0, [3.0]),   # every weight 0: the mean
    ([], [], [1.0, 2.0], 1.0, [np.nan, np.nan]),
    ([1.0, 2.0], [3.0, 4.0], [], 1.0, []),
    ([0.0, 1.0, 2.0], [1.0, 2.0, 6.0], [0.5], 0.0, [3.0]),     # bandwidth 0, no equal x
    ([0.0, 1.0, 2.0], [1.0, 2.0, 6.0], [1.0], 0.0, [np.nan]),  # bandwidth 0, an equal x
    ([0.0, np.nan], [1.0, 2.0], [0.0, 5.0], 1.0, [np.nan, np.nan]),
    ([0.0, 1.0], [1.0, 2.0], [np.nan, 0.5], 1.0, [np.nan, 1.5]),
])
def test_regression_edges(x_train, y_train, x_eval, h, expected):
    with np.errstate(all="ignore"):
        out = rc.local_linear_kernel_regression(x_train, y_train, x_eval, h)
    np.testing.assert_allclose(out, expected, rtol=1e-12)
    assert out.dtype == np.float64


def test_regression_arguments():
    assert list(inspect.signature(rc.local_linear_kernel_regression).parameters) == [
        "x_train", "y_train", "x_eval", "bandwidth"]
    assert rc.local_linear_kernel_regression.__defaults__ is None
    assert rc.local_linear_kernel_regression.__doc__.startswith(
        "一阶（局部线性）核回归，Gaussian kernel，单输入单输出版本")
    x = np.arange(5.0)
    with pytest.raises(TypeError):
        rc.local_linear_kernel_regression(x, x, x)
    with pytest.raises(ValueError, match="same number of points"):
        rc.local_linear_kernel_regression(x, x[:4], x, 1.0)
    with pytest.raises(ValueError):
        rc.local_linear_kernel_regression(["a"], [1.0], [1.0], 1.0)
    # inputs are read, never written
    y = np.arange(5.0) ** 2
    kept = (x.copy(), y.copy())
    rc.local_linear_kernel_regression(x, y, x, 1.0)
    assert np.array_equal(x, kept[0]) and np.array_equal(y, kept[1])


# --------------------------------------------------------------------------------------------
# Loop_rootcause


DIAGNOSIS_KEYS = ["Diagnosis_freqs", "Diagnosis_PVfft", "Diagnosis_OPfft", "Diagnosis_Scatter_OP",
                  "Diagnosis_Scatter_PV", "Diagnosis_Scatter_PrdLine_OP",
                  "Diagnosis_Scatter_PrdLine_PV", "Diagnosis_Msg_Str_1", "Diagnosis_Msg_Str_2",
                  "Diagnosis_Valve_Stiction_x", "Diagnosis_Valve_Stiction_y"]


@pytest.mark.parametrize("N, step, n, bins", [
    (1, 1, 1, 1),
    (799, 1, 799, 400),
    (800, 2, 400, 201),
    (1000, 2, 500, 251),
    (1001, 2, 501, 251),
    (7200, 18, 400, 201),
    (24399, 60, 407, 204),
    (86400, 60, 1440, 721),
    (172800, 60, 2880, 721),     # the spectrum routine halves once more
])
def test_diagnosis_matches_reference(workflow, draw, N, step, n, bins):
    SP, OP, PV = valve_loop(N)
    # d1, d2 and d3 shaped like the workflow's dictionaries, with a stop request left over
    wf = workflow(N, data_sampling_time=1, disp_sampling_time=1, data_length=N, work_flow_ctrl=2,
                  error_code_all=2, warning_code_all=1)
    d1, d3 = wf["d1"], wf["d3"]
    keys_before = list(d1)
    res, update = rc.Loop_rootcause(SP, OP, PV, np.ones(N, dtype=np.int64), 2, **wf)
    ref = ref_diagnosis(OP, PV, 0.5)
    assert ref["step"] == step and len(ref["PV2"]) == n
    assert list(res) == DIAGNOSIS_KEYS and update == {} and wf["d2"] == {}
    freqs, pv_amp = ref_spectrum(ref["PV2"])
    _, op_amp = ref_spectrum(ref["OP2"])
    assert len(res["Diagnosis_freqs"]) == bins
    np.testing.assert_allclose(res["Diagnosis_freqs"], freqs, rtol=1e-15, atol=0)
    for key, amp in (("Diagnosis_PVfft", pv_amp), ("Diagnosis_OPfft", op_amp)):
        np.testing.assert_allclose(res[key], amp, rtol=0, atol=1e-12 * max(1.0, max(amp)))
    assert np.array_equal(res["Diagnosis_Scatter_OP"], ref["OP2"])
    assert np.array_equal(res["Diagnosis_Scatter_PV"], ref["PV2"])
    assert np.array_equal(res["Diagnosis_Scatter_PrdLine_OP"], ref["line_x"])
    assert np.array_equal(res["Diagnosis_Scatter_PrdLine_PV"], ref["line_y"], equal_nan=True)
    assert res["Diagnosis_Msg_Str_1"] == ref["text"]
    assert res["Diagnosis_Msg_Str_2"] == "Beautiful is better than ugly."
    assert np.array_equal(res["Diagnosis_Valve_Stiction_x"], ref["stiction_x"])
    assert np.array_equal(res["Diagnosis_Valve_Stiction_y"], ref["stiction_y"])
    for key in DIAGNOSIS_KEYS:
        if key.startswith("Diagnosis_Msg"):
            continue
        arr = res[key]
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.ndim == 1
    # published into d1 as the very objects; codes added (0) and the stop request replaced
    assert all(d1[k] is res[k] for k in DIAGNOSIS_KEYS)
    assert list(d1) == keys_before
    assert (d3["error_code_all"], d3["warning_code_all"], d3["work_flow_ctrl"]) == (2, 1, 0)
    assert len(draw) == 1


def test_dead_band_text_example(draw):
    OP = np.r_[10.0, np.linspace(20, 50, 300), 60.0]
    PV = OP * 0.5
    res, _ = rc.Loop_rootcause(None, OP, PV, None, 1, {}, {}, {})
    assert res["Diagnosis_Msg_Str_1"] == "功能测试中。当前阀门运行区间(10.0 - 60.0)存在死区3.8, (占比7.5%)。"


@pytest.mark.parametrize("u", [0.0, 1e-7, 0.123456789, 0.999999])
def test_dead_band_text_follows_numpys_global_draw(monkeypatch, u):
    SP, OP, PV = valve_loop(3000)
    monkeypatch.setattr(np.random, "rand", lambda: u)
    res, _ = rc.Loop_rootcause(SP, OP, PV, None, 0, {}, {}, {})
    assert res["Diagnosis_Msg_Str_1"] == ref_diagnosis(OP, PV, u)["text"]


def test_dead_band_seeded_draw():
    SP, OP, PV = valve_loop(2000)
    np.random.seed(12345)
    first = rc.Loop_rootcause(SP, OP, PV, None, 0, {}, {}, {})[0]
    np.random.seed(12345)
    u = np.random.rand()
    assert first["Diagnosis_Msg_Str_1"] == ref_diagnosis(OP, PV, u)["text"]
    second = rc.Loop_rootcause(SP, OP, PV, None, 0, {}, {}, {})[0]
    # only the dead-band text changes from call to call
    assert second["Diagnosis_Msg_Str_1"] != first["Diagnosis_Msg_Str_1"]
    for key in DIAGNOSIS_KEYS:
        if key != "Diagnosis_Msg_Str_1":
            assert np.array_equal(first[key], second[key]) if key != "Diagnosis_Msg_Str_2" \
                else first[key] == second[key]


def test_constant_signals(draw):
    N = 1200
    OP = np.full(N, 50.0)
    PV = np.full(N, 12.0)
    with np.errstate(all="ignore"):
        res, _ = rc.Loop_rootcause(None, OP, PV, None, 2, {}, {}, {})
    # bandwidth 0 on a grid of training x: every fitted value is NaN
    assert np.array_equal(res["Diagnosis_Scatter_PrdLine_OP"], np.full(200, 50.0))
    assert np.isnan(res["Diagnosis_Scatter_PrdLine_PV"]).all()
    assert res["Diagnosis_Msg_Str_1"] == "功能测试中。当前阀门运行区间(50.0 - 50.0)存在死区0.0, (占比7.5%)。"
    _, flat = ref_spectrum(PV[::3])
    np.testing.assert_allclose(res["Diagnosis_PVfft"], flat, atol=1e-12)
    assert not res["Diagnosis_PVfft"][1:].any()


def test_grid_spans_full_rate_extremes(draw):
    SP, OP, PV = valve_loop(2000)
    OP[1] = 99.0   # dropped by the step of 5
    OP[3] = -7.0
    res, _ = rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {})
    line_x = res["Diagnosis_Scatter_PrdLine_OP"]
    assert (line_x[0], line_x[-1]) == (-7.0, 99.0)
    assert res["Diagnosis_Scatter_OP"].max() < 99.0
    assert "99.0" not in res["Diagnosis_Msg_Str_1"]


def test_unread_arguments_change_nothing(draw):
    SP, OP, PV = valve_loop(3000)
    a = rc.Loop_rootcause(SP, OP, PV, np.ones(3000), 2, {}, {}, {})[0]
    b = rc.Loop_rootcause(np.zeros(5), OP, PV, "anything", 1.9, {}, {}, {})[0]
    for key in DIAGNOSIS_KEYS:
        assert np.array_equal(a[key], b[key]) if isinstance(a[key], np.ndarray) \
            else a[key] == b[key]


def test_helpers_are_looked_up_at_call_time(monkeypatch, draw):
    SP, OP, PV = valve_loop(4000)
    ref = ref_diagnosis(OP, PV, 0.5)
    spectra, fits = [], []
    real_fft = rc.fft_and_find_peak

    def fft(y, **kw):
        spectra.append((np.array(y), kw))
        return real_fft(y, **kw)

    def regression(*args):
        fits.append(args)
        return np.full(200, 3.0)

    monkeypatch.setattr(rc, "fft_and_find_peak", fft)
    monkeypatch.setattr(rc, "local_linear_kernel_regression", regression)
    res, _ = rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {})
    assert [kw for _, kw in spectra] == [{"sampling_time": 10}, {"sampling_time": 10}]
    assert np.array_equal(spectra[0][0], ref["PV2"]) and np.array_equal(spectra[1][0], ref["OP2"])
    (args,) = fits
    assert np.array_equal(args[0], ref["OP2"]) and np.array_equal(args[1], ref["PV2"])
    assert np.array_equal(args[2], ref["line_x"])
    assert args[3] == ref["H"] and isinstance(args[3], np.float64)
    assert np.array_equal(res["Diagnosis_Scatter_PrdLine_PV"], np.full(200, 3.0))


def test_task_arguments(draw):
    SP, OP, PV = valve_loop(1000)
    assert list(inspect.signature(rc.Loop_rootcause).parameters) == [
        "SP", "OP", "PV", "loop_state_array", "loop_state", "d1", "d2", "d3"]
    assert rc.Loop_rootcause.__wrapped__.__name__ == "Loop_rootcause"
    with pytest.raises(TypeError, match=r"^Argument 'loop_state' has incorrect type "
                                        r"\(expected int, got str\)"):
        rc.Loop_rootcause(SP, OP, PV, None, "2", {}, {}, {})

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'd3' has incorrect type "
                                        r"\(expected dict, got Sub\)"):
        rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, Sub())
    with pytest.raises(TypeError):
        rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {})
    assert draw == []


# An infinite sample of PV or OP: the spectra take every kept sample (every 10th of 4000, and of
# those every sample), so a kept one fails the spectrum's straight-line fit (scipy's ValueError).
# The refusal names the signal and the sample of the record; the spectrum's own refusal is the
# cause. A sample the decimation drops is answered; the regression line spans OP's full-rate
# range, which an infinite OP makes not a number.
@pytest.mark.parametrize("name, at, refused", [
    ("PV", 2990, True), ("PV", 2991, False), ("OP", 30, True), ("OP", 35, False)])
@pytest.mark.parametrize("sign", [1, -1])
def test_an_infinite_sample_kept_for_the_spectra_is_refused(draw, name, at, refused, sign):
    SP, OP, PV = valve_loop(4000)
    signals = {"OP": OP, "PV": PV}
    signals[name][at] = sign * np.inf
    if not refused:
        res, _ = rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {})
        assert np.isfinite(res["Diagnosis_PVfft"]).all()
        assert np.isnan(res["Diagnosis_Scatter_PrdLine_PV"]).any() == (name == "OP")
        return
    with pytest.raises(ValueError) as e:
        rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {})
    text = "inf" if sign > 0 else "-inf"
    assert str(e.value) == (f"{name} holds an infinite value ({text}) at sample {at}; samples "
                            "must be finite, or NaN for a missing sample")
    assert type(e.value.__cause__) is ValueError
    assert str(e.value.__cause__) == "array must not contain infs or NaNs"
    assert draw == []


def test_a_replaced_spectrum_s_refusal_passes_unchanged(monkeypatch, draw):
    SP, OP, PV = valve_loop(4000)
    PV[2990] = np.inf
    real_fft = rc.fft_and_find_peak
    monkeypatch.setattr(rc, "fft_and_find_peak", lambda y, **kw: real_fft(y, **kw))
    with pytest.raises(ValueError, match=r"^y holds an infinite value \(inf\) at sample 299; "
                                         r"samples must be finite$"):
        rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {})


@pytest.mark.parametrize("OP, PV", [
    (np.zeros(0), np.zeros(0)),
    (np.zeros(1001), np.zeros(1000)),
    (np.zeros(999), np.zeros(1000)),
])
def test_rejected_records(draw, OP, PV):
    with pytest.raises(ValueError):
        rc.Loop_rootcause(None, OP, PV, None, 2, {}, {}, {})
    assert draw == []


def test_load_order():
    names = list(vars(rc))
    assert names[names.index("np"):] == [
        "np", "task_decorator2", "fft_and_find_peak", "local_linear_kernel_regression",
        "Loop_rootcause"]
