"""Oscillation assessment of loopguard.cycle_scan: FFT peak search, window score, window list,
segment scoring and the oscillation task, against numpy/scipy formulations of the same steps."""

import inspect
import re
import sys
import threading

import numpy as np
import pytest
from scipy import signal

import loopguard.cycle_scan as cs
import loopguard.utilities as u

from oracles import ref_windows

NAN = float("nan")
INF = float("inf")

FFT_KEYS = ["y_detrend", "sampling_time", "resampling_time", "fn_low", "fn_high", "freqs", "yfft",
            "yfft_abs", "total_energy", "fn0", "peak0_energy_pct", "freq0", "peak0_abs", "T_hat",
            "fn0_float", "fn0_float_energy_pct", "fnx_list", "fnx_energy_pct_list",
            "peak0_energy_pct2"]
FLAT_KEYS = ["y_detrend", "sampling_time", "resampling_time", "fn_low", "fn_high", "freqs",
             "yfft", "yfft_abs", "total_energy", "fn0", "peak0_energy_pct", "peak0_energy_pct2",
             "freq0", "peak0_abs", "T_hat", "fn0_float", "fn0_float_energy_pct"]


# --------------------------------------------------------------------------------------------
# Reference formulations in numpy and scipy


def ref_fft_and_find_peak(y, sampling_time, fn_low=None, fn_high=None, resample_flag=True):
    step = max(len(y) // 1000, 1) if resample_flag else 1
    yd = signal.detrend(y[::step], type="linear")
    n = len(yd)
    freqs = np.fft.rfftfreq(n, step)
    res = {"y_detrend": yd, "sampling_time": sampling_time, "resampling_time": step,
           "fn_low": fn_low, "fn_high": fn_high, "freqs": freqs}
    if np.max(yd) - np.min(yd) < 1e-5:
        c = np.abs(yd[0])
        res.update(yfft=np.hstack((c, np.zeros(len(freqs) - 1))),
                   yfft_abs=np.hstack((c, np.zeros(len(freqs) - 1))), total_energy=1.0, fn0=1,
                   peak0_energy_pct=0.0, peak0_energy_pct2=0.0, freq0=1.0, peak0_abs=0.0,
                   T_hat=0.0, fn0_float=1.0, fn0_float_energy_pct=0.0)
        return res
    yfft = 1 / n * np.fft.rfft(yd)
    a = np.abs(yfft)
    e = np.sum(a[1:] ** 2)
    res.update(yfft=yfft, yfft_abs=a, total_energy=e)
    if fn_low is None:
        res["fn_low"] = 1
    if fn_high is None:
        res["fn_high"] = len(freqs) - 1
    lo, hi = res["fn_low"], res["fn_high"]
    fn0 = int(np.argmax(a[lo:hi])) + lo
    res.update(fn0=fn0, peak0_energy_pct=a[fn0] ** 2 / e * 100, freq0=freqs[fn0],
               peak0_abs=a[fn0], T_hat=int(1 / freqs[fn0]))
    x = int(np.argmax(a[lo:hi] + a[lo + 1:hi + 1])) + lo
    f = x if a[x] + a[x + 1] < 1e-6 else np.average([x, x + 1], weights=[a[x], a[x + 1]])
    i, j = int(np.floor(f)), int(np.ceil(f))
    res.update(fn0_float=f, fn0_float_energy_pct=(a[i] ** 2 + a[j] ** 2) / e * 100)
    inside = [b for b in (fn0 - 3, fn0 - 2, fn0 - 1, fn0 + 1, fn0 + 2, fn0 + 3) if lo <= b <= hi]
    noise = min(a[b] for b in inside)
    near = sorted([b for b in (fn0 - 2, fn0 - 1, fn0 + 1, fn0 + 2) if lo <= b <= hi],
                  key=lambda b: -a[b])[:2]
    fnx = [fn0] + [b for b in near if a[b] >= 0.5 * a[fn0] and a[b] >= 4 * noise]
    pct = [a[b] ** 2 / e * 100 for b in fnx]
    res.update(fnx_list=fnx, fnx_energy_pct_list=pct, peak0_energy_pct2=sum(pct))
    return res


BIN_AXIS = [1, 2, 3, 4, 5, 6, 7, 12, 20, 40]
BOUND_A = [100, 95, 85, 60, 55, 52, 50, 50, 50, 50]
BOUND_B = [100, 100, 100, 95, 90, 90, 90, 90, 90, 90]


def ref_peak_score(fn0, pct):
    lo = np.interp(fn0, BIN_AXIS, BOUND_A)
    hi = np.interp(fn0, BIN_AXIS, BOUND_B)
    return np.interp(pct, [lo, hi], [100, 1]), lo, hi


def ref_window_score(data, lo, hi, auto):
    if np.max(data) - np.min(data) < 0.00001:
        return 100, 0
    f1 = ref_fft_and_find_peak(data, 1, lo, hi, resample_flag=auto)
    f, p = f1["fn0_float"], f1["fn0_float_energy_pct"]
    chosen = f1
    if f < 10 and p >= 30 and abs(f - round(f)) > 0.1:
        cut = int(np.round((f - np.floor(f)) * (len(data) / np.floor(f))))
        f2 = ref_fft_and_find_peak(data[cut:], 1, lo, hi, resample_flag=auto)
        if f2["peak0_energy_pct"] > f1["peak0_energy_pct"]:
            chosen = f2
    return ref_peak_score(chosen["fn0"], chosen["peak0_energy_pct2"])[0], chosen["T_hat"]


SCALES = [(1024, 0.0, 7, 170), (2048, 0.1, 7, 14), (4096, 0.5, 7, 14), (8192, 0.7, 7, 14),
          (16384, 0.85, 7, 14)]


def ref_cycle_scan(x):
    x = np.asarray(x, dtype=float)
    n = len(x)
    if np.max(x) - np.min(x) < 1e-05 or n < 1024:
        return np.full(n, 100), [0, n, 4, 30, 100, n]
    rows = []
    for nperseg, ratio, lo, hi in SCALES:
        if n > nperseg:
            starts, ends = ref_windows(n, nperseg, ratio)
            rows += [[s, e, lo, hi, 100, None] for s, e in zip(starts, ends)]
    rows.append([0, n, 4, None, 100, None])
    for row, auto in [(rows[-1], False)] + [(r, True) for r in rows[:-1]]:
        score, period = ref_window_score(x[row[0]:row[1]], row[2], row[3], auto)
        row[4], row[5] = int(np.round(score)), int(np.round(period))
    cand = sorted([r for r in rows if r[4] < 100], key=lambda r: r[4])
    out = np.full(n, 100)
    for r in cand[::-1]:
        out[r[0]:r[1]] = r[4]
    return out, cand[0] if cand else rows[-1]


def multi_sine(n, seed, periods=((37.0, 1.0),), noise=0.3, trend=0.002, offset=20.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = offset + trend * t + noise * rng.standard_normal(n)
    for period, amp in periods:
        y += amp * np.sin(2 * np.pi * t / period + rng.uniform(0, 6))
    return y


def assert_fft_result(got, want):
    """Keys, types and values; an infinity or NaN (of records near the largest double) where the
    reference has it, the finite values close."""
    assert list(got) == list(want)
    for key, w in want.items():
        g = got[key]
        if isinstance(w, np.ndarray):
            assert type(g) is np.ndarray and g.dtype == w.dtype and g.shape == w.shape, key
            scale = max(np.max(np.abs(w[np.isfinite(w)]), initial=0.0), 1e-300)
            gp, wp = g.view(np.float64), w.view(np.float64)  # complex bins as their parts
            finite = np.isfinite(wp)
            np.testing.assert_array_equal(np.where(finite, 0, gp), np.where(finite, 0, wp), key)
            np.testing.assert_allclose(gp[finite], wp[finite], rtol=0, atol=1e-12 * scale,
                                       err_msg=key)
        elif isinstance(w, list):
            assert [type(v) for v in g] == [type(v) for v in w], key
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=0, err_msg=key)
        elif isinstance(w, float):
            assert type(g) is type(w), (key, type(g), type(w))
            assert g == pytest.approx(w, rel=1e-12, abs=1e-300, nan_ok=True), key
        else:
            assert type(g) is type(w) and g == w, (key, g, w)


# --------------------------------------------------------------------------------------------
# Module


def test_module_namespace_and_signatures():
    names = [k for k in vars(cs) if not k.startswith("__")]
    assert names == ["np", "signal", "timer", "equal_index_v6", "task_decorator2",
                     "get_subN_start_end_array", "const_index_v6", "arg_peak1", "arg_peak2",
                     "get_fn_start_end_list", "fft_and_find_peak", "get_peak_score",
                     "get_oscillation_score_v12", "get_empty_oscl_mtx", "cycle_scan_v12",
                     "Task_19_v2"]
    assert cs.np is np and cs.signal is signal and cs.equal_index_v6 is u.equal_index_v6
    assert cs.fft_and_find_peak.__defaults__ == (None, None, True)
    assert cs.arg_peak1.__defaults__ == (1, None) == cs.arg_peak2.__defaults__
    assert cs.get_oscillation_score_v12.__defaults__ == (False,)
    assert str(inspect.signature(cs.cycle_scan_v12)) == "(XV, *args, **kargs)"
    task = cs.Task_19_v2
    assert task.__name__ == "Task_19_v2" and task.__wrapped__.__name__ == "Task_19_v2"
    assert str(inspect.signature(task)) == (
        "(SP, OP, PV, loop_state_array, d1: 'dict', d2: 'dict', d3: 'dict')")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: cs.get_empty_oscl_mtx(1024.0), TypeError,
     "Argument 'N' has incorrect type (expected int, got float)"),
    (lambda: cs.get_empty_oscl_mtx(True), TypeError,
     "Argument 'N' has incorrect type (expected int, got bool)"),
    (lambda: cs.get_oscillation_score_v12([]), TypeError,
     "Argument 'd' has incorrect type (expected dict, got list)"),
    (lambda: cs.Task_19_v2(1, 2, 3, 4, d1={}, d2=[], d3={}), TypeError,
     "Argument 'd2' has incorrect type (expected dict, got list)"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


# --------------------------------------------------------------------------------------------
# FFT peak search


@pytest.mark.parametrize("n, kwargs", [
    (1024, {}),
    (951, {}),
    (1999, {}),
    (2000, {}),
    (5003, {}),
    (16384, {"fn_low": 7, "fn_high": 14}),
    (1024, {"fn_low": 7, "fn_high": 170}),
    (3000, {"fn_low": 4, "resample_flag": False}),
    (86400, {"fn_low": 4, "resample_flag": False}),
    (40, {"resample_flag": None}),
    (13, {}),
])
@pytest.mark.parametrize("seed", [1, 2])
def test_fft_and_find_peak_matches_numpy_and_scipy(n, kwargs, seed):
    y = multi_sine(n, seed, periods=((n / 7.4, 3.0), (37.0, 1.0), (11.3, 0.6)))
    got = cs.fft_and_find_peak(y, "st", **kwargs)
    assert_fft_result(got, ref_fft_and_find_peak(y, "st", **kwargs))
    assert got["sampling_time"] == "st"


def near_the_largest_double(n, offset, amplitude):
    t = np.arange(n)
    return offset + amplitude * (np.sin(2 * np.pi * t / 150.3) + 1e-3 * np.cos(2 * np.pi * t / 37))


# Samples whose sums leave the doubles (the line's fit: n * max|y|; the transform's partial
# sums). numpy and scipy stay finite there: the spectrum is found, and its energy overflows.
LARGE_RECORDS = [
    ((50 + np.sin(np.arange(3000) / 20)) * 1e305, {}),
    ((50 + np.sin(np.arange(3000) / 20)) * 1e305, {"resample_flag": False}),
    (near_the_largest_double(43200, 1e305, 1e303), {"resample_flag": False}),
    (near_the_largest_double(3001, 1.5e308, 1e305), {}),
    # the residue is large enough for the transform's partial sums to overflow
    (near_the_largest_double(4096, 0.0, 5e305), {}),
    (near_the_largest_double(1999, -1e308, 2e305), {"fn_low": 7, "fn_high": 170}),
]


@pytest.mark.parametrize("y, kwargs", LARGE_RECORDS)
def test_fft_and_find_peak_near_the_largest_double(y, kwargs):
    with np.errstate(over="ignore", invalid="ignore"):
        want = ref_fft_and_find_peak(y, 1, **kwargs)
    got = cs.fft_and_find_peak(y, 1, **kwargs)
    assert np.all(np.isfinite(got["y_detrend"]))
    assert_fft_result(got, want)


@pytest.mark.parametrize("y", [y for y, kwargs in LARGE_RECORDS if not kwargs])
def test_window_score_near_the_largest_double(y):
    d = window(y, 4, None, True)
    cs.get_oscillation_score_v12(d)
    with np.errstate(over="ignore", invalid="ignore"):
        score, period = ref_window_score(y, 4, None, True)
    # the energy of the spectrum overflows, so its shares and the score are NaN
    assert np.isnan(score) and np.isnan(d["score"]) and d["T_hat"] == period


@pytest.mark.parametrize("replaced", [False, True])
def test_segment_scoring_refuses_a_fractional_peak_that_is_not_a_number(monkeypatch, replaced):
    # Bins beyond the largest double: the strongest pair holds an infinity, so its weighted mean
    # is NaN and numpy's floor of it has no integer. The C++ chain refuses it as the dictionary
    # chain does.
    y = (50 + np.sin(np.arange(3000) / 20)) * (1.7e308 / 51)
    with np.errstate(over="ignore", invalid="ignore"), pytest.raises(ValueError, match="NaN"):
        ref_fft_and_find_peak(y, 1, 4, None, resample_flag=False)
    if replaced:  # the window chain then runs through the module's dictionaries
        original = cs.get_peak_score
        monkeypatch.setattr(cs, "get_peak_score", lambda fn0, pct: original(fn0, pct))
    with pytest.raises(ValueError, match="^fft_and_find_peak: the fractional peak is not a finite"):
        cs.cycle_scan_v12(y)


@pytest.mark.parametrize("fn_low", [4, 5, 6, 7, 8])
def test_neighbour_and_noise_candidates_respect_the_bounds(fn_low):
    # The main peak sits on or next to fn_low, so candidates below it drop out.
    n = 1024
    t = np.arange(n)
    rng = np.random.default_rng(fn_low)
    y = 2 * np.sin(2 * np.pi * 6.0 * t / n) + 1.4 * np.sin(2 * np.pi * 7.0 * t / n + 1)
    y += 0.05 * rng.standard_normal(n)
    got = cs.fft_and_find_peak(y, 1, fn_low, 40)
    assert_fft_result(got, ref_fft_and_find_peak(y, 1, fn_low, 40))
    assert all(fn_low <= b <= 40 for b in got["fnx_list"]) and got["fnx_list"][0] == got["fn0"]


def test_strong_neighbours_count_with_the_main_peak():
    n = 1024
    t = np.arange(n)
    y = (3 * np.sin(2 * np.pi * 20 * t / n) + 2.5 * np.sin(2 * np.pi * 21 * t / n)
         + 2.0 * np.sin(2 * np.pi * 18 * t / n) + 0.01 * np.cos(2 * np.pi * 90 * t / n))
    got = cs.fft_and_find_peak(y, 1)
    assert got["fn0"] == 20 and got["fnx_list"] == [20, 21, 18]
    assert got["peak0_energy_pct2"] == pytest.approx(sum(got["fnx_energy_pct_list"]), rel=1e-15)
    assert got["peak0_energy_pct2"] > got["peak0_energy_pct"]
    assert_fft_result(got, ref_fft_and_find_peak(y, 1))


@pytest.mark.parametrize("n, flag, step, analysed", [
    (1999, True, 1, 1999),
    (2000, True, 2, 1000),
    (16384, True, 16, 1024),
    (16384, False, 1, 16384),
    (16384, None, 1, 16384),
    (5001, True, 5, 1001),
])
def test_decimation_step(n, flag, step, analysed):
    y = multi_sine(n, 3, periods=((200.0, 1.0),))
    got = cs.fft_and_find_peak(y, 1, resample_flag=flag)
    assert got["resampling_time"] == step and len(got["y_detrend"]) == analysed
    np.testing.assert_array_equal(got["freqs"], np.fft.rfftfreq(analysed, step))
    assert got["T_hat"] == int(1 / got["freqs"][got["fn0"]])


@pytest.mark.parametrize("y", [np.full(50, 3.25), np.arange(64.0), -2.0 * np.arange(3001.0) + 7,
                               np.array([5.0])])
def test_flat_series_take_the_placeholder_path(y):
    got = cs.fft_and_find_peak(y, 1)
    assert list(got) == FLAT_KEYS
    assert got["fn_low"] is None and got["fn_high"] is None
    assert (got["total_energy"], got["fn0"], got["freq0"], got["T_hat"], got["fn0_float"]) == (
        1.0, 1, 1.0, 0.0, 1.0)
    assert type(got["T_hat"]) is float and type(got["fn0"]) is int
    n_fft = len(got["y_detrend"]) // 2 + 1
    for key in ("yfft", "yfft_abs"):
        a = got[key]
        assert a.dtype == np.float64 and len(a) == n_fft and np.all(a[1:] == 0)
        assert a[0] == abs(got["y_detrend"][0]) and a[0] < 1e-9
    assert got["yfft"] is not got["yfft_abs"]
    # bounds given stay as given
    assert cs.fft_and_find_peak(y, 1, 7, 14)["fn_low"] == 7


def test_fft_peak_at_bin_ten_of_1024():
    t = np.arange(1024)
    y = np.sin(2 * np.pi * 10 * t / 1024) + 0.001 * np.cos(2 * np.pi * 100 * t / 1024)
    got = cs.fft_and_find_peak(y, 1)
    assert got["fn0"] == 10 and got["freq0"] == 10 / 1024 and got["T_hat"] == 102
    assert type(got["T_hat"]) is int and type(got["freq0"]) is np.float64


@pytest.mark.parametrize("y, error, text", [
    ([], ValueError, "cannot reshape array of size 0"),
    ([1.0, NAN, 2.0, 3.0, 4.0], ValueError, r"^y holds NaN at sample 1; samples must be finite$"),
    ([1.0, INF, 2.0, 3.0, 4.0], ValueError, r"^y holds an infinite value \(inf\) at sample 1;"),
    # fewer than four analysed samples leave no bin to search
    ([1.0, 3.0, 2.0], ValueError, "fn_low < fn_high"),
    (np.ones((4, 4)), ValueError, "one-dimensional"),
])
def test_fft_and_find_peak_errors(y, error, text):
    with pytest.raises(error, match=text):
        cs.fft_and_find_peak(y, 1)


# A sample that is not finite: no straight line is fitted through it, so no spectrum is taken.
# The function refuses the first sample it analyses (every step-th one when it decimates) with
# scipy's ValueError, naming its argument; scipy's own refusal is the cause.
DETREND = "array must not contain infs or NaNs"


@pytest.mark.parametrize("n, bad, at, text", [
    (500, {7: -INF}, 7, "an infinite value (-inf)"),
    (500, {9: NAN, 30: INF}, 9, "NaN"),
    # decimated by 3: only the samples 0, 3, 6, ... are analysed
    (3000, {1000: INF, 3 * 700: INF}, 2100, "an infinite value (inf)"),
])
def test_fft_and_find_peak_refuses_the_first_analysed_sample_that_is_not_finite(n, bad, at, text):
    y = multi_sine(n, 3)
    for i, v in bad.items():
        y[i] = v
    with pytest.raises(ValueError) as e:
        cs.fft_and_find_peak(y, 1)
    assert str(e.value) == f"y holds {text} at sample {at}; samples must be finite"
    assert type(e.value.__cause__) is ValueError and str(e.value.__cause__) == DETREND
    with pytest.raises(ValueError, match=DETREND):
        signal.detrend(y[::max(n // 1000, 1)])


def test_an_infinite_sample_the_decimation_skips_is_answered():
    y = multi_sine(3000, 3)
    want = cs.fft_and_find_peak(y, 1)
    y[1000] = INF  # not a multiple of 3
    got = cs.fft_and_find_peak(y, 1)
    for k in FFT_KEYS:
        np.testing.assert_array_equal(got[k], want[k], err_msg=k)


@pytest.mark.parametrize("fn_low, fn_high", [(0, 10), (5, 5), (7, 3), (1, 600), (-1, 10)])
def test_bounds_outside_the_contract_are_refused(fn_low, fn_high):
    with pytest.raises(ValueError, match="fn_low < fn_high"):
        cs.fft_and_find_peak(multi_sine(1024, 4), 1, fn_low, fn_high)


@pytest.mark.parametrize("mag, args, peak2, peak1", [
    # equal maxima: the lowest bin; the strongest pair (3, 4) weighted 9 : 3
    ([0, 1, 2, 9, 3, 2, 1, 1, 9, 1, 0], (1, 10), 3, 3.25),
    ([0, 1, 2, 3, 4, 9, 1, 2, 3, 9, 5], (), 5, 9 + 5 / 14),
    # fn_high itself is never the main peak, but the pair may reach it
    ([0, 1, 2, 3, 9, 0], (1, 4), 3, 3.75),
    ([0, 0, 0, 0, 0, 3.0, 1.0, 0, 0, 0], (4, 8), 5, 5.25),
    ([0, 0, 0, 0, 0, 3.0, 0.0, 0, 0, 0], (5, 6), 5, 5.0),
])
def test_peak_locators(mag, args, peak2, peak1):
    mag = np.asarray(mag, dtype=float)
    got2, got1 = cs.arg_peak2(mag, *args), cs.arg_peak1(mag, *args)
    assert type(got2) is int and got2 == peak2
    assert type(got1) is np.float64 and got1 == pytest.approx(peak1, rel=1e-15)
    lo, hi = args or (1, len(mag) - 1)
    x = int(np.argmax(mag[lo:hi] + mag[lo + 1:hi + 1])) + lo
    assert got1 == np.average([x, x + 1], weights=[mag[x], mag[x + 1]])


def test_weak_pair_gives_the_lower_bin_as_integer():
    mag = np.array([0, 1e-8, 2e-7, 3e-7, 1e-8, 0])
    assert cs.arg_peak1(mag, 1, 4) == 2 and type(cs.arg_peak1(mag, 1, 4)) is int
    assert cs.arg_peak2(mag, None) == 3


def test_fft_results_from_concurrent_threads_agree():
    # The plan cache is shared and the transforms run without the GIL.
    series = [multi_sine(n, n, periods=((n / 8.3, 1.0),)) for n in (1024, 1031, 1999, 4096, 7919)]
    want = [cs.fft_and_find_peak(y, 1, resample_flag=False) for y in series]
    errors = []

    def work():
        for _ in range(5):
            for y, w in zip(series, want):
                g = cs.fft_and_find_peak(y, 1, resample_flag=False)
                if not np.array_equal(g["yfft_abs"], w["yfft_abs"]) or g["fn0"] != w["fn0"]:
                    errors.append(len(y))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# --------------------------------------------------------------------------------------------
# Window score


@pytest.mark.parametrize("fn0, pct, want", [
    (4, 77.5, (50.5, 60, 95)),
    (10, 70, (50.5, 50, 90)),
    (7, 50, (100, 50, 90)),
    (7, 90, (1, 50, 90)),
    (2.5, 90, (100, 90, 100)),
    (50, 95, (1, 50, 90)),
    (1, 99.9, (100, 100, 100)),
    (1, 100, (1, 100, 100)),
    (0, 100, (1, 100, 100)),
    (5, 72.5, (50.5, 55, 90)),
    (6, 71, (50.5, 52, 90)),
])
def test_peak_score_table(fn0, pct, want):
    got = cs.get_peak_score(fn0, pct)
    assert type(got) is tuple and all(type(v) is np.float64 for v in got)
    assert got == ref_peak_score(fn0, pct)
    assert got == pytest.approx(want, rel=1e-13)


def window(data, fn_low=7, fn_high=170, auto=True):
    return {"data": data, "fn_low": fn_low, "fn_high": fn_high, "start_index": 0,
            "end_index": len(data), "sampling_time": 1, "auto_resample": auto}


@pytest.mark.parametrize("span, flat", [(0.0, True), (9.9e-06, True), (1e-05, False)])
@pytest.mark.parametrize("debug", [False, True])
def test_flat_window(span, flat, debug):
    data = np.zeros(1024)
    data[100] = span
    d = window(data)
    cs.get_oscillation_score_v12(d, debug)
    if flat:
        assert list(d)[7:] == ["score", "T_hat"] and d["score"] == 100 and d["T_hat"] == 0
    else:
        assert "multi_peak_score" in d


def test_window_entries_of_a_normal_window():
    data = multi_sine(1024, 5, periods=((60.0, 2.0),))
    d = window(data)
    cs.get_oscillation_score_v12(d)
    assert list(d) == ["data", "fn_low", "fn_high", "start_index", "end_index", "sampling_time",
                       "auto_resample", "y_detrend", "resampling_time", "freqs", "yfft",
                       "yfft_abs", "total_energy", "fn0", "peak0_energy_pct", "freq0",
                       "peak0_abs", "T_hat", "fn0_float", "fn0_float_energy_pct", "fnx_list",
                       "fnx_energy_pct_list", "peak0_energy_pct2", "truncate_flag",
                       "truncate_length", "score", "multi_peak_score", "single_peak_score"]
    want = ref_fft_and_find_peak(data, 1, 7, 170)
    assert d["score"] == d["multi_peak_score"] == ref_peak_score(want["fn0"],
                                                                   want["peak0_energy_pct2"])[0]
    assert d["single_peak_score"] == ref_peak_score(want["fn0"], want["peak0_energy_pct"])[0]
    assert d["truncate_flag"] is False and d["truncate_length"] == 0


def test_whole_record_window_takes_the_filled_in_bound():
    data = multi_sine(3000, 6, periods=((500.0, 2.0),))
    d = window(data, 4, None, False)
    cs.get_oscillation_score_v12(d)
    assert d["fn_high"] == 1500 and d["resampling_time"] == 1


class FakeFFT:
    """Stands in for fft_and_find_peak: records the series it gets and returns chosen figures."""

    def __init__(self, results):
        self.results, self.calls = list(results), []

    def __call__(self, y, sampling_time, fn_low=None, fn_high=None, resample_flag=True):
        self.calls.append((len(y), float(y[0]), fn_low, fn_high, resample_flag))
        f, p, share = self.results.pop(0)
        return {"fn0": 7, "fn0_float": f, "fn0_float_energy_pct": p, "peak0_energy_pct": share,
                "peak0_energy_pct2": share, "T_hat": 140}


@pytest.mark.parametrize("f, p, cut", [
    (7.5, 40, 73),        # 0.5 * 1024 / 7 = 73.14
    (9.5, 30, 57),        # 0.5 * 1024 / 9 = 56.9
    (8.4, 60, 51),        # 0.4 * 1024 / 8 = 51.2
    (4.5, 95, 128),       # 0.5 * 1024 / 4
    (10.5, 90, None),     # ten cycles or more: never shortened
    (9.5, 29.999, None),  # share below 30
    (7.05, 90, None),     # too close to a whole bin
    (6.95, 90, None),
    (7, 90, None),        # an integer position
])
def test_truncation(monkeypatch, f, p, cut):
    data = np.arange(1024.0) % 17
    fake = FakeFFT([(f, p, 40.0), (f, p, 45.0)])
    monkeypatch.setattr(cs, "fft_and_find_peak", fake)
    d = window(data)
    cs.get_oscillation_score_v12(d)
    if cut is None:
        assert len(fake.calls) == 1 and d["truncate_flag"] is False
        return
    assert fake.calls[0] == (1024, 0.0, 7, 170, True)
    assert fake.calls[1] == (1024 - cut, float(data[cut]), 7, 170, True)
    assert d["truncate_flag"] is True and d["truncate_length"] == cut
    assert d["score"] == ref_peak_score(7, 45.0)[0]


@pytest.mark.parametrize("second, chosen_flag", [(39.0, False), (40.0, False), (40.5, True)])
def test_shortened_spectrum_wins_only_on_a_larger_share(monkeypatch, second, chosen_flag):
    fake = FakeFFT([(7.5, 40, 40.0), (7.5, 40, second)])
    monkeypatch.setattr(cs, "fft_and_find_peak", fake)
    d = window(np.arange(1024.0) % 17)
    cs.get_oscillation_score_v12(d, True)
    assert d["truncate_flag"] is chosen_flag and d["truncate_length"] == (73 if chosen_flag else 0)
    assert d["fft1"]["truncate_length"] == 0 and d["fft2"]["truncate_length"] == 73
    assert list(d).index("fft1") == 7 and list(d).index("fft2") == 8


def test_debug_entries_without_truncation(monkeypatch):
    fake = FakeFFT([(7.0, 90, 40.0)])
    monkeypatch.setattr(cs, "fft_and_find_peak", fake)
    d = window(np.arange(1024.0) % 17)
    cs.get_oscillation_score_v12(d, debug_flag=1)
    assert list(d)[7:9] == ["fft1", "fft2"] and d["fft2"] is None
    assert d["fft1"]["truncate_flag"] is False


def test_window_score_names_the_sample_of_its_data_that_its_shortened_spectrum_refuses():
    # 7.3 cycles in 2048 samples: the spectrum of every second sample is shortened by 87
    # samples and taken again on all the samples left, where an odd sample is analysed first.
    t = np.arange(2048)
    data = np.sin(2 * np.pi * t * 7.3 / 2048) + 20
    d = window(data, 7, 14)
    cs.get_oscillation_score_v12(d)
    assert d["truncate_flag"] is True and d["truncate_length"] == 87
    data[1001] = INF
    with pytest.raises(ValueError) as e:
        cs.get_oscillation_score_v12(window(data, 7, 14))
    assert str(e.value) == (
        'd["data"] holds an infinite value (inf) at sample 1001; samples must be finite')
    assert str(e.value.__cause__) == DETREND


def test_flat_detrended_window_scores_100():
    d = window(np.linspace(0.0, 5.0, 1024))  # a ramp: not flat, but nothing is left after detrend
    cs.get_oscillation_score_v12(d)
    assert d["fn0"] == 1 and d["score"] == 100 and d["T_hat"] == 0.0 and d["truncate_flag"] is False


@pytest.mark.parametrize("missing", ["data", "sampling_time", "fn_low", "fn_high",
                                     "auto_resample"])
def test_missing_window_entry(missing):
    d = window(multi_sine(1024, 7))
    del d[missing]
    before = dict(d)
    with pytest.raises(KeyError, match=missing):
        cs.get_oscillation_score_v12(d)
    assert d == before


def test_window_dictionary_subclass_is_refused():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got D") as e:
        cs.get_oscillation_score_v12(D(window(np.zeros(1024))))
    assert any("Subclasses" in n for n in e.value.__notes__)


# --------------------------------------------------------------------------------------------
# Window list


@pytest.mark.parametrize("n, want", [
    (1024, [[0, 1024, 4, None, 100, None]]),
    (1025, [[0, 1024, 7, 170, 100, None], [1, 1025, 7, 170, 100, None],
            [0, 1025, 4, None, 100, None]]),
    (2048, [[0, 1024, 7, 170, 100, None], [1024, 2048, 7, 170, 100, None],
            [0, 2048, 4, None, 100, None]]),
    (3000, [[0, 1024, 7, 170, 100, None], [988, 2012, 7, 170, 100, None],
            [1976, 3000, 7, 170, 100, None], [0, 2048, 7, 14, 100, None],
            [952, 3000, 7, 14, 100, None], [0, 3000, 4, None, 100, None]]),
])
def test_window_list(n, want):
    got = cs.get_empty_oscl_mtx(n)
    assert got == want
    assert [type(v) for v in got[-1]] == [int, int, int, type(None), int, type(None)]
    assert all(type(r[0]) is np.int64 and type(r[1]) is np.int64 for r in got[:-1])
    assert len({id(r) for r in got}) == len(got)


def test_window_list_scales():
    n = 40000
    got = cs.get_empty_oscl_mtx(n)
    for nperseg, ratio, lo, hi in SCALES:
        starts, ends = ref_windows(n, nperseg, ratio)
        rows = [r for r in got[:-1] if r[1] - r[0] == nperseg]
        assert [r[0] for r in rows] == list(starts) and [r[1] for r in rows] == list(ends)
        assert all(r[2:] == [lo, hi, 100, None] for r in rows)


def test_window_list_uses_the_current_window_split(monkeypatch):
    calls = []

    def split(N, nperseg, overlap_ratio=0.5):
        calls.append((N, nperseg, overlap_ratio))
        return [0, 5], [nperseg, nperseg + 5]

    monkeypatch.setattr(cs, "get_subN_start_end_array", split)
    got = cs.get_empty_oscl_mtx(2100)
    assert calls == [(2100, 1024, 0.0), (2100, 2048, 0.1)]
    assert [r[:2] for r in got] == [[0, 1024], [5, 1029], [0, 2048], [5, 2053], [0, 2100]]


def window_rows(n):
    """Rows of the window list of n samples: the windows of each scale n exceeds, and one."""
    rows = 1
    for nperseg, ratio, _, _ in SCALES:
        if n > nperseg:
            noverlap = round(min(max(ratio, 0.0), 0.99) * nperseg)
            rows += int(np.ceil((n - nperseg) / (nperseg - noverlap))) + 1
    return rows


UNITS = {"bytes": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40, "PiB": 2**50,
         "EiB": 2**60}


# A window list longer than the machine can hold is refused at once (it would otherwise grow
# row by row until the operating system ends the process), saying its size; the child process
# runs with a limited address space, so a list that grows fails there with an error of its own.
@pytest.mark.parametrize("n", [2**40, 2**62])
def test_a_window_list_too_large_for_the_machine_is_refused_at_once(limited_memory, n):
    (got,) = limited_memory("import loopguard.cycle_scan as cs", [f"cs.get_empty_oscl_mtx({n})"])
    rows = window_rows(n)
    m = re.fullmatch(rf"MemoryError Unable to allocate ([0-9.]+) (\w+) for a window list of "
                     rf"{rows} rows \(N = {n}\)", got)
    assert m, got
    # at least the list objects of its rows
    assert float(m[1]) * UNITS[m[2]] >= rows * sys.getsizeof([None] * 6)


def test_a_window_list_the_machine_can_hold_is_made(limited_memory):
    assert limited_memory("import loopguard.cycle_scan as cs",
                          ["cs.get_empty_oscl_mtx(10**6)"]) == [f"ok {window_rows(10**6)}"]


# --------------------------------------------------------------------------------------------
# Segment scoring


def oscillating_record(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = 0.2 * rng.standard_normal(n) + 0.001 * t
    y += 1.5 * np.sin(2 * np.pi * t / 60) * (t < n // 3)
    y += 2.0 * np.sin(2 * np.pi * t / 230) * ((t > n // 4) & (t < 3 * n // 4))
    y += 1.2 * np.sin(2 * np.pi * t / 900)
    return y


@pytest.mark.parametrize("n, seed", [(1024, 1), (1500, 2), (3000, 3), (9000, 4), (20000, 5),
                                     (2600, 6)])
def test_cycle_scan_matches_the_reference(n, seed):
    y = oscillating_record(n, seed) if seed != 6 else multi_sine(n, 6, periods=((347.0, 2.0),))
    got = cs.cycle_scan_v12(y)
    want_scores, want_top = ref_cycle_scan(y)
    assert list(got) == ["error_code", "warning", "score_array", "top_oscl_mtx"]
    assert got["error_code"] == 0 and got["warning"] == 0
    assert got["score_array"].dtype == np.int64
    np.testing.assert_array_equal(got["score_array"], want_scores)
    assert got["top_oscl_mtx"] == want_top
    assert [type(v) for v in got["top_oscl_mtx"]] == [type(v) for v in want_top]


def test_cycle_scan_through_replaced_helpers_agrees(monkeypatch):
    y = oscillating_record(9000, 7)
    fast = cs.cycle_scan_v12(y)
    calls = []
    original = cs.get_oscillation_score_v12

    def scorer(d):
        calls.append((d["start_index"], d["end_index"], d["auto_resample"]))
        return original(d)

    monkeypatch.setattr(cs, "get_oscillation_score_v12", scorer)
    slow = cs.cycle_scan_v12(list(y), 1, 2, other=3)
    np.testing.assert_array_equal(fast["score_array"], slow["score_array"])
    assert fast["top_oscl_mtx"] == slow["top_oscl_mtx"]
    rows = cs.get_empty_oscl_mtx(9000)
    assert calls == [(0, 9000, False)] + [(r[0], r[1], True) for r in rows[:-1]]


@pytest.mark.parametrize("x, analysed", [
    (np.sin(np.arange(1023) / 5.0), False),
    (np.sin(np.arange(1024) / 5.0), True),
    (np.r_[np.zeros(3000), 9.99e-06], False),
    (np.r_[np.zeros(3000), 1e-05], True),
    (np.full(500, 4.0), False),
])
def test_flat_or_short_segment(x, analysed):
    got = cs.cycle_scan_v12(x)
    n = len(x)
    if analysed:
        assert got["top_oscl_mtx"] != [0, n, 4, 30, 100, n]
    else:
        assert got["top_oscl_mtx"] == [0, n, 4, 30, 100, n]
        np.testing.assert_array_equal(got["score_array"], np.full(n, 100))


@pytest.mark.parametrize("replaced", [False, True])
def test_segment_scoring_names_the_first_sample_that_is_not_finite(monkeypatch, replaced):
    # The whole-record window is scored first, on every sample: its spectrum refuses the first.
    if replaced:  # the window list through the module's name: the helpers' chain
        original = cs.get_empty_oscl_mtx
        monkeypatch.setattr(cs, "get_empty_oscl_mtx", lambda N: original(N))
    x = oscillating_record(3000, 2)
    x[2500], x[2700] = -INF, INF
    with pytest.raises(ValueError) as e:
        cs.cycle_scan_v12(x)
    assert str(e.value) == "XV holds an infinite value (-inf) at sample 2500; samples must be finite"
    assert str(e.value.__cause__) == DETREND


def test_a_short_or_flat_segment_takes_an_infinite_sample():
    x = np.sin(np.arange(1023) / 5.0)
    x[3] = INF
    got = cs.cycle_scan_v12(x)
    assert got["top_oscl_mtx"] == [0, 1023, 4, 30, 100, 1023]


def test_empty_segment_is_an_error():
    with pytest.raises(ValueError, match="zero-size array"):
        cs.cycle_scan_v12(np.zeros(0))


def scripted_scores(monkeypatch, scores):
    """Window scorer that hands out the given scores, whole-record row first."""
    queue = list(scores)

    def scorer(d):
        d["score"] = queue.pop(0)
        d["T_hat"] = d["end_index"] - d["start_index"]

    monkeypatch.setattr(cs, "get_oscillation_score_v12", scorer)


@pytest.mark.parametrize("scores, want, top", [
    # rows of 3000 samples: [0,1024) [988,2012) [1976,3000) [0,2048) [952,3000), whole record
    # two overlapping candidates: the shared samples hold the lower score
    ([100, 40, 70, 100, 100, 100], {(0, 1024): 40, (1024, 2012): 70}, 0),
    # 99.5 rounds to 100 (no candidate), 98.5 to 98
    ([99.5, 100, 98.5, 100, 100, 100], {(988, 2012): 98}, 1),
    # equal lowest scores: the earlier row in the list is the top window
    ([55, 100, 100, 100, 55, 100], {(0, 3000): 55}, 3),
    ([55, 100, 100, 100, 100, 60], {(0, 3000): 55}, 5),
    ([100, 100, 100, 100, 100, 100], {}, 5),
])
def test_per_sample_score_and_top_window(monkeypatch, scores, want, top):
    scripted_scores(monkeypatch, scores)
    got = cs.cycle_scan_v12(multi_sine(3000, 8))
    expect = np.full(3000, 100)
    for (s, e), v in want.items():
        expect[s:e] = v
    np.testing.assert_array_equal(got["score_array"], expect)
    rows = cs.get_empty_oscl_mtx(3000)
    order = [rows[-1]] + rows[:-1]  # the order in which the scores were handed out
    assert got["top_oscl_mtx"][:4] == rows[top][:4]
    assert got["top_oscl_mtx"][4] == int(np.round(scores[order.index(rows[top])]))
    assert got["top_oscl_mtx"][5] == rows[top][1] - rows[top][0]


# --------------------------------------------------------------------------------------------
# Oscillation task


@pytest.fixture
def wf(workflow):
    return workflow({"PV_oscillation_score": 0, "LOOP_oscillation_score_array": None,
                     "task_msg_CN": ""})


class ScriptedScan:
    """Stands in for cycle_scan_v12: PV, OP and SP are told apart by their constant values."""

    def __init__(self, plan):
        self.plan, self.calls = plan, []

    def __call__(self, XV):
        score, period = self.plan[float(XV[0])]
        self.calls.append((float(XV[0]), len(XV)))
        return {"error_code": 0, "warning": 0, "score_array": np.full(len(XV), score),
                "top_oscl_mtx": [0, len(XV), 4, 30, score, period]}


def scripted_task(monkeypatch, wf, pv, op, sp, mask=None):
    n = 200
    scan = ScriptedScan({3.0: pv, 2.0: op, 1.0: sp})
    monkeypatch.setattr(cs, "cycle_scan_v12", scan)
    mask = np.ones(n) if mask is None else mask
    res, upd = cs.Task_19_v2(np.full(n, 1.0), np.full(n, 2.0), np.full(n, 3.0), mask, **wf)
    return res, upd, scan


def test_samples_outside_load_periods_score_zero_in_reused_memory(wf):
    # The score arrays are written period by period and zeroed only outside the periods: the
    # memory of a freed array of the same size, full of 7s, must not show through.
    n = 6000
    t = np.arange(n)
    pv = 50 + np.sin(2 * np.pi * t / 90) + 0.01 * np.cos(t * 1.3)
    op, sp = 40 + np.sin(2 * np.pi * t / 90 + 1), np.full(n, 50.0)
    mask = np.ones(n)
    mask[:7], mask[2000:2600], mask[5900:] = 0, 0, 0
    for _ in range(3):
        np.full(n, 7, dtype=np.int64)  # freed at once, its memory free for the next arrays
        res, _ = cs.Task_19_v2(sp, op, pv, mask, **wf)
        for key in ("PV", "OP", "SP", "LOOP"):
            scores = res[key + "_oscillation_score_array"]
            assert (scores[mask == 0] == 0).all(), key
            assert ((scores[mask == 1] >= 1) & (scores[mask == 1] <= 100)).all(), key


@pytest.mark.parametrize("score, cn, en", [
    (69, "回路存在严重振荡，典型振荡周期约为2min5sec。",
     "The loop is severely oscillating, with a typical oscillation period of about 2min5sec. "),
    (70, "回路存在振荡，典型振荡周期约为2min5sec。",
     "The loop is oscillating, with a typical oscillation period of about 2min5sec. "),
    (89, "回路存在振荡，典型振荡周期约为2min5sec。",
     "The loop is oscillating, with a typical oscillation period of about 2min5sec. "),
    (90, "", ""),
])
def test_message_thresholds(monkeypatch, wf, score, cn, en):
    res, upd, _ = scripted_task(monkeypatch, wf, (score, 125), (100, 7), (100, 8))
    assert (res["task_msg_CN"], res["task_msg_EN"]) == (cn, en)
    assert res["LOOP_oscillation_score"] == score and upd == {}
    assert wf["d1"]["task_msg_CN"] == cn and wf["d1"]["PV_oscillation_score"] == score


@pytest.mark.parametrize("period, text", [
    (0, "0sec"), (45, "45sec"), (59, "59sec"), (60, "1min0sec"), (125, "2min5sec"),
    (3599, "59min59sec"), (3600, "1h0min0sec"), (90061, "25h1min1sec"),
])
def test_period_text(monkeypatch, wf, period, text):
    res, _, _ = scripted_task(monkeypatch, wf, (50, period), (100, 7), (100, 8))
    assert res["Typical_oscillation_period"] == period
    assert res["task_msg_EN"].endswith("about " + text + ". ")


@pytest.mark.parametrize("pv, op, sp, loop", [
    (60, 60, 80, "PV"),
    (80, 60, 60, "OP"),
    (60, 80, 60, "PV"),
    (80, 80, 60, "SP"),
    (100, 100, 100, "PV"),
])
def test_loop_signal_ties(monkeypatch, wf, pv, op, sp, loop):
    periods = {"PV": 11, "OP": 22, "SP": 33}
    res, _, _ = scripted_task(monkeypatch, wf, (pv, 11), (op, 22), (sp, 33))
    assert res["LOOP_oscillation_score_array"] is res[loop + "_oscillation_score_array"]
    assert wf["d1"]["LOOP_oscillation_score_array"] is res[loop + "_oscillation_score_array"]
    assert res["LOOP_oscillation_score"] == min(pv, op, sp)
    assert res["Typical_oscillation_period"] == periods[loop]


def test_result_layout_and_load_periods(monkeypatch, wf):
    mask = np.zeros(200)
    mask[10:60] = 1
    mask[100:190] = 1
    scan = ScriptedScan({3.0: (40, 5), 2.0: (70, 6), 1.0: (95, 7)})
    monkeypatch.setattr(cs, "cycle_scan_v12", scan)
    signals = np.full(200, 1.0), np.full(200, 2.0), np.full(200, 3.0), mask
    res, upd = cs.Task_19_v2.__wrapped__(*signals, **wf)
    assert upd == {}
    assert list(res) == ["work_flow_ctrl", "error_code", "warning", "PV_oscillation_score",
                         "PV_oscillation_score_array", "OP_oscillation_score",
                         "OP_oscillation_score_array", "SP_oscillation_score",
                         "SP_oscillation_score_array", "Typical_oscillation_period",
                         "LOOP_oscillation_score_array", "LOOP_oscillation_score", "task_msg_CN",
                         "task_msg_EN"]
    assert scan.calls == [(3.0, 50), (2.0, 50), (1.0, 50), (3.0, 90), (2.0, 90), (1.0, 90)]
    for key, v in [("PV", 40), ("OP", 70), ("SP", 95)]:
        arr = res[key + "_oscillation_score_array"]
        assert arr.dtype == np.int64
        np.testing.assert_array_equal(arr, np.where(mask == 1, v, 0))
        assert type(res[key + "_oscillation_score"]) is int and res[key + "_oscillation_score"] == v
    assert (res["work_flow_ctrl"], res["error_code"], res["warning"]) == (0, 0, 0)
    # through the decorator: the control entries go to d3, published keys to d1
    res, _ = cs.Task_19_v2(*signals, **wf)
    assert "work_flow_ctrl" not in res and wf["d3"] == {"error_code_all": 0,
                                                        "warning_code_all": 0,
                                                        "work_flow_ctrl": 0}
    assert wf["d1"]["PV_oscillation_score"] == 40
    assert wf["d1"]["LOOP_oscillation_score_array"] is res["PV_oscillation_score_array"]


def test_overall_score_is_the_rounded_mean(monkeypatch, wf):
    mask = np.zeros(200)
    mask[0:3] = 1    # 3 samples of 60
    mask[50:51] = 1  # 1 sample of 61 -> mean 60.25 -> 60
    plan = iter([60, 60, 60, 61, 61, 61])

    def scan(XV):
        s = next(plan)
        return {"score_array": np.full(len(XV), s), "top_oscl_mtx": [0, len(XV), 4, 30, s, 9]}

    monkeypatch.setattr(cs, "cycle_scan_v12", scan)
    res, _ = cs.Task_19_v2(np.ones(200), np.ones(200), np.ones(200), mask, **wf)
    assert res["PV_oscillation_score"] == 60 == round(np.mean([60, 60, 60, 61]))


@pytest.mark.parametrize("signal_name", ["PV", "OP", "SP"])
def test_oscillation_task_names_the_signal_and_the_sample_of_the_record(wf, signal_name):
    # Load periods [0, 1100) and [1500, 3000): the sample counts from the record's start.
    n = 3000
    t = np.arange(n)
    signals = {"SP": 50 + np.sin(2 * np.pi * t / 70), "OP": 40 + np.sin(2 * np.pi * t / 90 + 1),
               "PV": 50 + np.sin(2 * np.pi * t / 90)}
    signals[signal_name][[1300, 2600, 2800]] = [INF, -INF, INF]  # 1300 lies between the periods
    mask = np.where((t < 1100) | (t >= 1500), 1.0, 0.0)
    state = dict(wf["d3"])
    with pytest.raises(ValueError) as e:
        cs.Task_19_v2(signals["SP"], signals["OP"], signals["PV"], mask, **wf)
    assert str(e.value) == (f"{signal_name} holds an infinite value (-inf) at sample 2600; samples "
                            "must be finite, or NaN for a missing sample")
    assert str(e.value.__cause__) == DETREND
    assert wf["d3"] == state  # nothing merged


def test_oscillation_task_scans_pv_then_op_then_sp_period_by_period(wf):
    n = 3000
    t = np.arange(n)
    sp, op, pv = (50 + np.sin(2 * np.pi * t / p) for p in (70, 80, 90))
    sp[10], op[2000], pv[2500] = INF, INF, INF
    mask = np.where((t < 1100) | (t >= 1500), 1.0, 0.0)
    with pytest.raises(ValueError, match="^SP holds an infinite value \\(inf\\) at sample 10;"):
        cs.Task_19_v2(sp, op, pv, mask, **wf)
    sp[10] = 50.0
    with pytest.raises(ValueError, match="^PV holds an infinite value \\(inf\\) at sample 2500;"):
        cs.Task_19_v2(sp, op, pv, mask, **wf)


def test_no_load_period_fails(wf):
    with pytest.raises(AssertionError) as e:
        cs.Task_19_v2(np.ones(10), np.ones(10), np.ones(10), np.zeros(10), **wf)
    assert str(e.value) == ""


def test_no_load_period_under_optimised_interpreter(optimised_error):
    # The check is an assertion: skipped under -O, where the empty mean fails instead.
    assert optimised_error(
        "import numpy as np\nimport loopguard.cycle_scan as cs",
        "cs.Task_19_v2(np.ones(10), np.ones(10), np.ones(10), np.zeros(10), {}, {}, {})",
    ) == "ValueError cannot convert float NaN to integer"


def test_task_on_real_signals():
    # Two load periods: a long oscillating one, and a last one of 600 samples that is too short
    # to analyse and sets the typical period.
    n = 7000
    pv = oscillating_record(n, 11)
    op = 0.5 * oscillating_record(n, 12) + 40
    sp = np.full(n, 50.0)
    sp[3000:] = 52.0
    mask = np.zeros(n)
    mask[100:6000] = 1
    mask[6300:6900] = 1
    wf = {"d1": {}, "d2": {}, "d3": {"error_code_all": 0, "warning_code_all": 0}}
    res, _ = cs.Task_19_v2(sp, op, pv, mask, **wf)
    for name, x in [("PV", pv), ("OP", op), ("SP", sp)]:
        want = np.zeros(n, dtype=np.int64)
        want[100:6000] = ref_cycle_scan(x[100:6000])[0]
        want[6300:6900] = 100
        np.testing.assert_array_equal(res[name + "_oscillation_score_array"], want)
        assert res[name + "_oscillation_score"] == int(np.round(np.mean(want[want > 0])))
    assert res["Typical_oscillation_period"] == 600
    assert res["LOOP_oscillation_score"] < 90
    assert res["task_msg_EN"].endswith("about 10min0sec. ")


# --------------------------------------------------------------------------------------------
# Octave split


@pytest.mark.parametrize("fn_low, fn_high, want", [
    (7, 170, ([85, 43, 22, 11, 7], [170, 85, 43, 22, 11])),
    (4, 1024, ([512, 256, 128, 64, 32, 16, 8, 4], [1024, 512, 256, 128, 64, 32, 16, 8])),
    (7, 15, ([8, 7], [15, 8])),
    (7, 14, ([7], [14])),
    (7, 3, ([7], [3])),
    (1, 5, ([3, 2, 1], [5, 3, 2])),
    (0, 0, ([0], [0])),
    (2.5, 20.0, ([10, 5, 3, 2.5], [20.0, 10, 5, 3])),
])
def test_octave_split(fn_low, fn_high, want):
    got = cs.get_fn_start_end_list(fn_low, fn_high)
    assert got == want
    assert got[0][-1] is fn_low and got[1][0] is fn_high


@pytest.mark.parametrize("fn_low, fn_high", [(0, 10), (0.5, 1), (-3, 100), (NAN, 50)])
def test_octave_split_that_would_never_end_is_refused(fn_low, fn_high):
    with pytest.raises(ValueError, match="never reaches"):
        cs.get_fn_start_end_list(fn_low, fn_high)
