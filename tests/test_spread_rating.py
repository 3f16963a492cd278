"""Three-sigma benchmark: rated setpoint, windowed error score, benchmark band and task. Oracles
are numpy formulations of the documented steps, computed in the tests."""

import copy
import inspect
import logging

import numpy as np
import pytest

import loopguard.offset_watch as ow
import loopguard.spread_rating as sr
import loopguard.utilities as ut

from oracles import ref_periods, ref_tracking, ref_true_runs, ref_windows

A = -np.log(0.6) / 2


# --------------------------------------------------------------------------------------------
# numpy oracles: the documented steps, literally


def ref_rated(SP, PV, thr):
    N = len(PV)
    flags = [abs(SP[k] - PV[k]) <= thr for k in range(N)]
    est = SP.copy()
    stable = ref_true_runs(flags)
    for k in range(len(stable) - 1):
        a, b = stable[k][1] - 1, stable[k + 1][0]
        if b > a:
            est[a:b] = np.linspace(SP[a], SP[b], b - a)
    return est


def ref_sp_est(SP, PV):
    est = copy.deepcopy(SP)
    for s1, s2 in ref_true_runs(ref_tracking(SP, PV) != 0):
        est[s1:s2] = np.linspace(SP[s1], SP[s2 - 1], s2 - s1)
    return ref_rated(est, PV, (np.max(SP) - np.min(SP)) * 0.03)


def ref_ev(SP, PV, band):
    band = 1e-05 if 1e-05 > band else band
    N = len(PV)
    EV = SP - PV
    st, en = ref_windows(N, N // 10 if N // 10 < 3600 else 3600, 0.9)
    M = -np.ones((N, len(st)))
    for k, (s, e) in enumerate(zip(st, en)):
        y = EV[s:e]
        h = 0.5 * (np.max(y) - np.min(y))
        s3 = 3 * np.std(y)
        v = 100 * np.exp(-A * ((h if h < s3 else s3) / band - 1))
        v = v if v < 100 else 100
        M[s:e, k] = v if v > 1 else 1
    valid = M >= 0
    return np.where(valid, M, 0).sum(axis=1) / valid.sum(axis=1)


def ref_band(SP, PV, d):
    if d["flag"] == 0:
        est = 3 * np.std(SP - PV)
        d["auto"] = 0.6 * est if d["auto"] <= 1e-05 else 0.012 * est + 0.98 * d["auto"]
        band = d["auto"]
    elif d["flag"] == 1:
        band = d["manual"]
    elif d["flag"] == 2:
        band = np.abs(np.mean(SP)) * d["sppct"] / 100
    else:
        band = d["histbest"]
    return band if band > 1e-05 else 1e-05


def ref_task(SP, OP, PV, mask, prop):
    bench = np.zeros(len(PV), dtype=np.int64)
    tsd = prop["Three_Sigma"]
    periods = ref_periods(mask)
    s1, s2 = max(periods, key=lambda p: p[1] - p[0])
    band = ref_band(ref_sp_est(SP[s1:s2], PV[s1:s2]), PV[s1:s2], tsd)
    for s1, s2 in periods:
        bench[s1:s2] = ref_ev(ref_sp_est(SP[s1:s2], PV[s1:s2]), PV[s1:s2], band).astype(int)
    return bench, int(np.mean(bench[bench > 0])), band


# --------------------------------------------------------------------------------------------
# Data


def loop_record(seed, n, tracked=(), noise=0.3):
    """A stepping setpoint, PV around it, and SP copied from PV over the `tracked` stretches."""
    rng = np.random.default_rng(seed)
    steps = rng.uniform(20, 80, n // 400 + 1)
    sp = np.repeat(steps, 400)[:n]
    pv = sp + rng.normal(0, noise, n) + 0.5 * np.sin(np.arange(n) / 37.0)
    for s1, s2 in tracked:
        sp[s1:s2] = pv[s1:s2]
    op = rng.uniform(0, 100, n)
    return sp, op, pv


@pytest.fixture
def wf(workflow):
    """d1, d2, d3 shaped like the workflow's dictionaries, with a stop request left over."""
    return workflow({k: None for k in ("SP", "PV", "PV_benchmark_array", "PV_benchmark_score",
                                       "Three_Sigma_num")}, work_flow_ctrl=2)


# --------------------------------------------------------------------------------------------
# Module surface


def test_module_namespace_order():
    names = [k for k in vars(sr) if not k.startswith("__")]
    assert names == ["np", "copy", "SP_tracking_detection_v2", "equal_index_v6",
                     "get_subN_start_end_array", "task_decorator2", "logging", "logger",
                     "get_three_sigma_num", "Task_31_v2", "Rated_SP_estimation_v2",
                     "get_EV_score_v6", "get_PV_performance_v6", "get_SP_EST",
                     "get_auto_ThreeSigma"]
    assert sr.SP_tracking_detection_v2 is ow.SP_tracking_detection_v2
    assert sr.equal_index_v6 is ut.equal_index_v6
    assert sr.logger is logging.getLogger("kx4.loopguard")
    assert sr.copy is copy


@pytest.mark.parametrize("name, sig", [
    ("get_three_sigma_num", "(SP, OP, PV, three_sigma_dict)"),
    ("Task_31_v2", "(SP, OP, PV, loop_state_array, loop_property_dict: 'dict', d1: 'dict', "
                   "d2: 'dict', d3: 'dict')"),
    ("Rated_SP_estimation_v2", "(SP, PV, stable_threshold)"),
    ("get_EV_score_v6", "(SP, PV, three_sigma_benchmark, data_sampling_time=1)"),
    ("get_PV_performance_v6", "(SP, PV, data_sampling_time, three_sigma_num)"),
    ("get_SP_EST", "(SP, PV)"),
    ("get_auto_ThreeSigma", "(SP, OP, PV, ThreeSigmaOld)"),
])
def test_signatures(name, sig):
    assert str(inspect.signature(getattr(sr, name))) == sig


def test_task_is_wrapped_once():
    task = sr.Task_31_v2
    inner = task.__wrapped__
    assert task is not inner and not hasattr(inner, "__wrapped__")
    assert task.__name__ == inner.__name__ == "Task_31_v2"
    assert inner.__annotations__ == {"loop_property_dict": "dict", "d1": "dict", "d2": "dict",
                                     "d3": "dict"}


# --------------------------------------------------------------------------------------------
# Rated setpoint


@pytest.mark.parametrize("sp, pv, thr, expected", [
    # the ramp covers samples 1 to 4 with four points from 0 to 10
    ([0, 0, 5, 5, 5, 10, 10], [0, 0, 9, 9, 9, 10, 10], 0.5, [0, 0, 10 / 3, 20 / 3, 10, 10, 10]),
    # one unstable sample between two stable stretches takes the next stretch's first value
    ([1, 2, 3, 4, 5], [1, 2, 9, 4, 5], 0.5, [1, 2, 4, 4, 5]),
    # a distance equal to the threshold is stable: no ramp at all
    ([1, 2, 3, 4, 5], [1, 2, 3.5, 4, 5], 0.5, [1, 2, 3, 4, 5]),
    # no stable sample, or a single stable stretch: SP unchanged
    ([1, 2, 3], [5, 6, 7], 0.5, [1, 2, 3]),
    ([1, 2, 3, 7, 9], [1, 2, 3, 0, 0], 0.5, [1, 2, 3, 7, 9]),
    # three stable stretches: two ramps, each from the last stable sample
    ([0, 0, 3, 6, 6, 2, 0, 0], [0, 0, 9, 6, 6, 9, 9, 0], 0.5, [0, 0, 6, 6, 6, 3, 0, 0]),
    # a NaN threshold makes nothing stable
    ([1, 2, 3], [1, 9, 3], np.nan, [1, 2, 3]),
])
def test_rated_sp_examples(sp, pv, thr, expected):
    sp, pv = np.array(sp, dtype=float), np.array(pv, dtype=float)
    sp0, pv0 = sp.copy(), pv.copy()
    out = sr.Rated_SP_estimation_v2(sp, pv, thr)
    assert out.dtype == np.float64 and out is not sp
    np.testing.assert_allclose(out, expected, rtol=1e-15)
    np.testing.assert_array_equal(out, ref_rated(sp, pv, thr))
    np.testing.assert_array_equal(sp, sp0)
    np.testing.assert_array_equal(pv, pv0)


@pytest.mark.parametrize("seed, n, thr", [(1, 500, 0.5), (2, 3001, 1.0), (3, 64, 0.05),
                                          (4, 20000, 0.8)])
def test_rated_sp_random(seed, n, thr):
    rng = np.random.default_rng(seed)
    sp = np.cumsum(rng.normal(0, 1, n))
    pv = sp + rng.normal(0, 0.6, n)
    np.testing.assert_array_equal(sr.Rated_SP_estimation_v2(sp, pv, thr), ref_rated(sp, pv, thr))
    # a threshold given as another number type compares the same way
    np.testing.assert_array_equal(sr.Rated_SP_estimation_v2(sp, pv, np.float32(thr)),
                                  ref_rated(sp, pv, np.float32(thr)))


@pytest.mark.parametrize("seed, n, tracked", [
    (11, 1000, ()),                           # SP never follows PV: only the ramps apply
    (12, 2400, ((300, 900),)),                # one tracked stretch
    (13, 3000, ((0, 400), (1200, 1700))),     # tracked at the start and in the middle
    (14, 1800, ((0, 1800),)),                 # SP tracks PV throughout
    (15, 90, ()),                             # shorter than a constant run
])
def test_sp_est_random(seed, n, tracked):
    sp, _, pv = loop_record(seed, n, tracked)
    sp0, pv0 = sp.copy(), pv.copy()
    out = sr.get_SP_EST(sp, pv)
    np.testing.assert_array_equal(out, ref_sp_est(sp, pv))
    np.testing.assert_array_equal(sp, sp0)
    np.testing.assert_array_equal(pv, pv0)


@pytest.mark.parametrize("seed", [21, 22])
def test_sp_est_with_ramps_between_single_stable_samples(seed):
    # PV strays about as far from SP as the stability threshold: stable stretches of one or two
    # samples alternate with short unstable ones, so ramps meet at nearly every sample.
    rng = np.random.default_rng(seed)
    sp = np.repeat(rng.uniform(0, 10, 40), 150)
    pv = sp + rng.normal(0, 0.3, len(sp))
    out = sr.get_SP_EST(sp, pv)
    np.testing.assert_array_equal(out, ref_sp_est(sp, pv))
    stable = np.abs(sp - pv) <= (sp.max() - sp.min()) * 0.03
    assert np.count_nonzero(np.diff(stable.astype(int)) == 1) > 1000


@pytest.mark.parametrize("middle", [None, (400, 550)])
def test_sp_est_neighbouring_tracked_stretches_take_one_line(middle):
    # A constant run where SP equals a flat PV, then a stretch where SP follows a moving PV: two
    # tracked stretches side by side make one tracked stretch and one line; a constant SP off PV
    # in the middle of the second splits it.
    t = np.arange(900)
    pv = np.where(t < 200, 50.0, 50.0 + np.sin(t / 30.0))
    sp = pv.copy()
    if middle:
        sp[middle[0]:middle[1]] = 51.0
    state = ref_tracking(sp, pv)
    assert state[:200].all() and state[200:400].all()
    assert state[400:550].any() == (middle is None)
    est = sr.get_SP_EST(sp, pv)
    np.testing.assert_array_equal(est, ref_sp_est(sp, pv))
    if middle is None:
        np.testing.assert_array_equal(est, ref_rated(np.linspace(sp[0], sp[-1], 900), pv,
                                                     (sp.max() - sp.min()) * 0.03))


def test_sp_est_tracking_throughout_starts_from_the_line():
    rng = np.random.default_rng(5)
    pv = np.cumsum(rng.normal(0, 1, 700))
    line = np.linspace(pv[0], pv[-1], 700)
    expected = ref_rated(line, pv, (np.max(pv) - np.min(pv)) * 0.03)
    np.testing.assert_array_equal(sr.get_SP_EST(pv.copy(), pv), expected)


def test_sp_est_constant_setpoint_is_unchanged():
    sp = np.full(500, 42.0)
    pv = 42 + np.sin(np.arange(500) / 9.0)
    np.testing.assert_array_equal(sr.get_SP_EST(sp, pv), sp)


def test_sp_est_one_sample_tracked_stretch_keeps_its_value():
    # a single sample between two constant-SP runs, equal to PV there: tracked on its own
    pv = 50 + np.sin(np.arange(401) / 7.0)
    sp = np.concatenate([np.full(200, 10.0), [pv[200]], np.full(200, 90.0)])
    assert np.flatnonzero(ref_tracking(sp, pv)).tolist() == [200]
    est = sr.get_SP_EST(sp, pv)
    assert est[200] == sp[200]
    np.testing.assert_array_equal(est, ref_sp_est(sp, pv))


@pytest.mark.parametrize("fn, args, exc", [
    (sr.get_SP_EST, ([], []), ValueError),  # no sample: no max(SP)
    (sr.get_SP_EST, ([1.0, 2.0], [1.0]), ValueError),
    (sr.Rated_SP_estimation_v2, ([1.0, 2.0], [1.0], 0.5), ValueError),
    (sr.get_SP_EST, (np.ones((3, 3)), np.ones((3, 3))), ValueError),
    (sr.Rated_SP_estimation_v2, ([1.0], [1.0], "x"), TypeError),
])
def test_rated_sp_errors(fn, args, exc):
    with pytest.raises(exc):
        fn(*args)


# --------------------------------------------------------------------------------------------
# Windowed error score


@pytest.mark.parametrize("seed, n, band", [
    (21, 50, 0.5), (22, 51, 2.0), (23, 99, 0.1), (24, 1000, 1.5), (25, 1237, 0.7),
    (26, 5003, 3.0), (27, 36000, 1.0), (28, 40123, 0.9),
])
def test_ev_score_matches_numpy(seed, n, band):
    rng = np.random.default_rng(seed)
    sp = np.repeat(rng.uniform(0, 50, n // 200 + 1), 200)[:n]
    pv = sp + rng.normal(0, 1, n) * np.linspace(0.1, 3, n)
    out = sr.get_EV_score_v6(sp, pv, band)
    assert out.dtype == np.float64 and out.shape == (n,)
    np.testing.assert_allclose(out, ref_ev(sp, pv, band), rtol=1e-12)
    assert np.all((out >= 1) & (out <= 100))


def alternating(n, c):
    return np.zeros(n), np.where(np.arange(n) % 2 == 0, c, -c)


@pytest.mark.parametrize("c, band, expected", [
    (1.0, 1.0, 100.0),        # estimate equal to the band: ratio 1
    (0.5, 1.0, 100.0),        # below the band
    (3.0, 1.0, 60.0),         # ratio 3
    (5.0, 1.0, 36.0),         # ratio 5
    (7.0, 1.0, 21.6),         # ratio 7
    (25.0, 1.0, 1.0),         # beyond the floor of the law
    (3.0, np.nan, 100.0),     # a NaN band scores every window 100
    (1e-05, 0.0, 100.0),      # a band of 0 is raised to 1e-05
    (3e-05, -4.0, 60.0),      # so is a negative band
    (3e-05, 1e-05, 60.0),     # a band of exactly 1e-05 is used as it is
    (3.0, 1, 60.0),           # an integer band
])
def test_ev_score_law(c, band, expected):
    # every window of PV alternating +c / -c around SP has half range c, below three std
    sp, pv = alternating(200, c)
    out = sr.get_EV_score_v6(sp, pv, band)
    np.testing.assert_allclose(out, np.full(200, expected), rtol=1e-12)


def test_ev_score_error_parallel_to_sp_scores_100():
    sp = np.linspace(0, 10, 300)
    np.testing.assert_array_equal(sr.get_EV_score_v6(sp, sp - 2.5, 0.1), np.full(300, 100.0))


@pytest.mark.parametrize("n, exc, text", [
    (0, ValueError, "zero-size array"),
    (1, ZeroDivisionError, "needs a stretch of at least 50 samples, got 1"),
    (10, ZeroDivisionError, "needs a stretch of at least 50 samples, got 10"),
    (49, ZeroDivisionError, "needs a stretch of at least 50 samples, got 49"),
])
def test_ev_score_short_stretches_fail(n, exc, text):
    with pytest.raises(exc, match=text):
        sr.get_EV_score_v6(np.zeros(n), np.ones(n), 1.0)
    assert sr.get_EV_score_v6(np.zeros(50), np.ones(50), 1.0).shape == (50,)


def test_ev_score_data_sampling_time_is_not_read():
    sp, pv = alternating(120, 2.0)
    np.testing.assert_array_equal(sr.get_EV_score_v6(sp, pv, 1.0, "unused"),
                                  sr.get_EV_score_v6(sp, pv, 1.0))


def test_performance_truncates_scores():
    sp, _, pv = loop_record(31, 1500)
    e, w, scores, est = sr.get_PV_performance_v6(sp, pv, None, 0.8)
    assert (e, w) == (0, 0) and type(e) is int
    np.testing.assert_array_equal(est, ref_sp_est(sp, pv))
    assert scores.dtype == np.int64
    np.testing.assert_array_equal(scores, ref_ev(est, pv, 0.8).astype(int))


# --------------------------------------------------------------------------------------------
# Benchmark band


def pm5(n=100, mean=50.0):
    """SP - PV alternating +5 and -5: population std 5, estimate 15."""
    sp = np.full(n, mean)
    return sp, sp - np.where(np.arange(n) % 2 == 0, 5.0, -5.0)


@pytest.mark.parametrize("d, expected_band, expected_auto", [
    ({"flag": 0, "auto": 0}, 9.0, 9.0),                     # first learning: 0.6 * 15
    ({"flag": 0, "auto": 9.0}, 9.0, 9.0),                   # settled band stays
    ({"flag": 0, "auto": 1e-05}, 9.0, 9.0),                 # 1e-05 counts as not learned
    ({"flag": 0, "auto": 3.0}, 0.012 * 15 + 0.98 * 3.0, 0.012 * 15 + 0.98 * 3.0),
    ({"flag": 1, "manual": 5}, 5, None),                    # auto neither read nor written
    ({"flag": 1, "manual": 0}, 1e-05, None),
    ({"flag": 1, "manual": -2.0}, 1e-05, None),
    ({"flag": 1, "manual": float("nan")}, 1e-05, None),
    ({"flag": 2, "sppct": 10}, 5.0, None),                  # |mean(SP)| * 10 / 100
    ({"flag": 2.0, "sppct": 10}, 5.0, None),                # 2.0 selects as 2
    ({"flag": 3, "histbest": 2.5}, 2.5, None),
    ({"flag": 3, "histbest": 7}, 7, None),
])
def test_band_sources(d, expected_band, expected_auto):
    sp, pv = pm5(mean=-50.0)
    before = dict(d)
    band = sr.get_three_sigma_num(sp, None, pv, d)
    assert band == pytest.approx(expected_band, rel=1e-12)
    assert type(band) is type(expected_band) or isinstance(band, np.float64)
    if expected_auto is None:
        assert d == before
    else:
        assert d["auto"] == pytest.approx(expected_auto, rel=1e-12)
        assert isinstance(d["auto"], np.float64)
        assert band == d["auto"]


def test_band_integer_source_keeps_its_type():
    assert type(sr.get_three_sigma_num(None, None, None, {"flag": 1, "manual": 5})) is int
    assert sr.get_three_sigma_num(None, None, None, {"flag": 3, "histbest": 0}) == 1e-05


def test_band_learning_on_equal_signals_stores_zero():
    sp = np.linspace(0, 9, 50)
    d = {"flag": 0, "auto": 0}
    band = sr.get_three_sigma_num(sp, None, sp.copy(), d)
    assert d["auto"] == 0 and band == 1e-05 and type(band) is float


def test_band_mean_of_zero_setpoint_floors():
    sp = np.array([-1.0, 1.0] * 10)
    assert sr.get_three_sigma_num(sp, None, sp, {"flag": 2, "sppct": 10}) == 1e-05


@pytest.mark.parametrize("seed", [41, 42])
def test_learning_rule_matches_numpy(seed):
    rng = np.random.default_rng(seed)
    sp, pv = rng.normal(0, 4, 3001), rng.normal(0, 1, 3001)
    est = 3 * np.std(sp - pv)
    assert sr.get_auto_ThreeSigma(sp, "unused", pv, 0) == 0.6 * est
    assert sr.get_auto_ThreeSigma(sp, None, pv, 2.5) == 0.012 * est + 0.98 * 2.5


@pytest.mark.parametrize("old, pv_nan, expected", [
    (float("nan"), False, 9.0),   # a stored NaN has learned nothing: learn afresh
    (np.nan, False, 9.0),
    (np.inf, False, 9.0),         # nor has an infinite one: it would stay infinite for ever
    (-np.inf, False, 9.0),
    (3.0, True, 3.0),             # a NaN estimate leaves the learned band as it was
    (0, True, 0.0),
])
def test_learning_does_not_keep_nan(old, pv_nan, expected):
    sp, pv = pm5()
    if pv_nan:
        pv[7] = np.nan
    d = {"flag": 0, "auto": old}
    band = sr.get_three_sigma_num(sp, None, pv, d)
    assert d["auto"] == pytest.approx(expected, rel=1e-12) and isinstance(d["auto"], np.float64)
    assert band == max(expected, 1e-05)


@pytest.mark.parametrize("d, exc", [
    ({"flag": 4, "auto": 1.0}, AssertionError),
    ({"flag": -1, "auto": 1.0}, AssertionError),
    ({"auto": 1.0}, KeyError),
    ({"flag": 0}, KeyError),
    ({"flag": 1, "auto": 1.0}, KeyError),
    ({"flag": 2}, KeyError),
    ({"flag": 3}, KeyError),
])
def test_band_configuration_errors_leave_dict(d, exc):
    sp, pv = pm5()
    before = dict(d)
    with pytest.raises(exc) as info:
        sr.get_three_sigma_num(sp, None, pv, d)
    assert d == before
    if exc is AssertionError:
        assert str(info.value) == (f"Three_Sigma flag must be 0 (learned band), 1 (manual), "
                                   f"2 (sppct) or 3 (histbest), got {d['flag']!r}")


FLAG = "Three_Sigma flag must be 0 (learned band), 1 (manual), 2 (sppct) or 3 (histbest), got"


# An entry of Three_Sigma that cannot serve fails with the error the steps give (hosts catch by
# type), its text naming the entry; the step's own error is kept as the cause.
@pytest.mark.parametrize("d, exc, text, cause", [
    (None, TypeError, "Three_Sigma must be a dict holding flag and the band entry it selects, "
                      "got None", TypeError),
    ([0, 1], TypeError, "Three_Sigma must be a dict holding flag and the band entry it selects, "
                        "got [0, 1]", TypeError),
    ({"flag": 5}, AssertionError, f"{FLAG} 5", None),
    ({"flag": "1", "manual": 2.0}, AssertionError, f"{FLAG} '1'", None),
    ({"flag": None}, AssertionError, f"{FLAG} None", None),
    ({"flag": np.array([0, 1])}, ValueError, f"{FLAG} an array of shape (2,)", ValueError),
    ({"flag": 0, "auto": None}, TypeError,
     "Three_Sigma auto must be a number (the learned band), got None", TypeError),
    ({"flag": 0, "auto": "1.5"}, TypeError,
     "Three_Sigma auto must be a number (the learned band), got '1.5'", TypeError),
    ({"flag": 1, "manual": None}, TypeError,
     "Three_Sigma manual must be a number (the band), got None", TypeError),
    ({"flag": 1, "manual": [1.0]}, TypeError,
     "Three_Sigma manual must be a number (the band), got [1.0]", TypeError),
    ({"flag": 2, "sppct": None}, TypeError,
     "Three_Sigma sppct must be a number (the band in percent of the setpoint), got None",
     TypeError),
    ({"flag": 2, "sppct": np.array([5.0, 6.0])}, ValueError,
     "Three_Sigma sppct must be a number (the band in percent of the setpoint), got an array of "
     "shape (2,)", ValueError),
    ({"flag": 3, "histbest": "2.5"}, TypeError,
     "Three_Sigma histbest must be a number (the band), got '2.5'", TypeError),
])
def test_band_entry_errors_name_the_entry(d, exc, text, cause):
    sp, pv = pm5()
    with pytest.raises(exc) as info:
        sr.get_three_sigma_num(sp, None, pv, d)
    assert type(info.value) is exc and str(info.value) == text
    assert type(info.value.__cause__) is cause if cause else info.value.__cause__ is None


@pytest.mark.parametrize("d", [{"flag": 1, "manual": float("nan")}, {"flag": 2, "sppct": 0}])
def test_band_entries_that_are_numbers_are_answered(d):
    # A NaN band or a zero percentage is a number: the floor answers it.
    sp, pv = pm5()
    assert sr.get_three_sigma_num(sp, None, pv, d) == 1e-05


def test_flag_check_is_an_assertion_skipped_under_optimised_interpreter(optimised_error):
    # Without the assertion no band is formed, and its first use fails as an unset local name
    # does; the text still names the entry.
    assert optimised_error(
        "import numpy as np\nimport loopguard.spread_rating as sr",
        "sr.get_three_sigma_num(np.arange(4.0), None, np.arange(4.0), {'flag': 5})",
    ) == f"UnboundLocalError {FLAG} 5"


# --------------------------------------------------------------------------------------------
# Benchmark task


def mask_of(n, periods):
    m = np.zeros(n)
    for s1, s2 in periods:
        m[s1:s2] = 1
    return m


@pytest.mark.parametrize("seed, n, periods, tsd", [
    (51, 4000, [(0, 4000)], {"flag": 0, "auto": 0}),
    (52, 6000, [(100, 2500), (2600, 2700), (3000, 6000)], {"flag": 0, "auto": 1.2}),
    (53, 3000, [(0, 900), (1000, 3000)], {"flag": 1, "manual": 0.4}),
    (54, 3000, [(0, 1400), (1500, 2900)], {"flag": 2, "sppct": 1.5}),
    (55, 2500, [(50, 2450)], {"flag": 3, "histbest": 0.9}),
])
def test_task_matches_numpy(seed, n, periods, tsd, wf):
    sp, op, pv = loop_record(seed, n, tracked=((200, 800),))
    mask = mask_of(n, periods)
    prop = {"Three_Sigma": tsd, "other": 1}
    ref_tsd = dict(tsd)
    bench, score, band = ref_task(sp, op, pv, mask, {"Three_Sigma": ref_tsd})
    d, upd = sr.Task_31_v2(sp, op, pv, mask, prop, **wf)
    np.testing.assert_array_equal(d["PV_benchmark_array"], bench)
    assert d["PV_benchmark_array"].dtype == np.int64
    assert d["PV_benchmark_score"] == score and type(d["PV_benchmark_score"]) is int
    assert d["Three_Sigma_num"] == pytest.approx(band, rel=1e-12)
    inside = mask == 1
    assert np.all(bench[~inside] == 0) and np.all((bench[inside] >= 1) & (bench[inside] <= 100))
    assert tsd == pytest.approx(ref_tsd, rel=1e-12)


def test_task_zeroes_samples_outside_load_periods_in_reused_memory(wf):
    # The benchmark array is written period by period and zeroed only outside the periods: the
    # memory of a freed array of the same size, full of 7s, must not show through.
    n = 6000
    sp, op, pv = loop_record(56, n)
    mask = mask_of(n, [(5, 2000), (2400, 5990)])
    for _ in range(3):
        np.full(n, 7, dtype=np.int64)
        d, _ = sr.Task_31_v2(sp, op, pv, mask, {"Three_Sigma": {"flag": 0, "auto": 0}}, **wf)
        bench = d["PV_benchmark_array"]
        assert (bench[mask == 0] == 0).all()
        assert ((bench[mask == 1] >= 1) & (bench[mask == 1] <= 100)).all()


def test_task_result_layout():
    sp, op, pv = loop_record(61, 800)
    d1, d2, d3 = {}, {}, {"error_code_all": 0, "warning_code_all": 0}
    # workflow dictionaries by position: nothing merged, nothing removed
    d, upd = sr.Task_31_v2(sp, op, pv, np.ones(800), {"Three_Sigma": {"flag": 1, "manual": 1}},
                           d1, d2, d3)
    assert list(d) == ["work_flow_ctrl", "error_code", "warning", "PV_benchmark_array",
                       "PV_benchmark_score", "Three_Sigma_num", "task_msg_CN", "task_msg_EN"]
    assert (d["work_flow_ctrl"], d["error_code"], d["warning"]) == (0, 0, 0)
    assert d["task_msg_CN"] == "" and d["task_msg_EN"] == ""
    assert upd == {} and d1 == {} and d2 == {}


def test_task_flag0_update_is_the_request_dict(wf):
    sp, op, pv = loop_record(62, 3000)
    tsd = {"flag": 0, "auto": 0}
    prop = {"Three_Sigma": tsd}
    value = sr.Task_31_v2(sp, op, pv, np.ones(3000), prop, **wf)
    d, upd = value
    assert upd["Three_Sigma"] is tsd and wf["d2"]["Three_Sigma"] is tsd
    assert prop["Three_Sigma"] is tsd and tsd["auto"] > 1e-05
    assert d["Three_Sigma_num"] == tsd["auto"]
    # the decorator moved the codes into d3 and published only the keys d1 holds
    assert "work_flow_ctrl" not in d and wf["d3"] == {"work_flow_ctrl": 0, "error_code_all": 0,
                                                       "warning_code_all": 0}
    assert wf["d1"]["PV_benchmark_array"] is d["PV_benchmark_array"]
    assert wf["d1"]["Three_Sigma_num"] is d["Three_Sigma_num"]
    assert wf["d1"]["SP"] is None and "task_msg_CN" not in wf["d1"]


@pytest.mark.parametrize("tsd", [{"flag": 1, "manual": 2.0}, {"flag": 2, "sppct": 3},
                                 {"flag": 3, "histbest": 1.5, "auto": 7.0}])
def test_task_fixed_bands_give_no_update(tsd, wf):
    sp, op, pv = loop_record(63, 1200)
    before = dict(tsd)
    d, upd = sr.Task_31_v2(sp, op, pv, np.ones(1200), {"Three_Sigma": tsd}, **wf)
    assert upd == {} and wf["d2"] == {} and tsd == before


def test_task_equal_longest_periods_earlier_gives_band():
    rng = np.random.default_rng(64)
    n = 1000
    sp = np.full(n, 10.0)
    pv = sp + np.concatenate([rng.normal(0, 0.2, 500), rng.normal(0, 2.0, 500)])
    mask = mask_of(n, [(0, 400), (600, 1000)])
    d, _ = sr.Task_31_v2(sp, sp, pv, mask, {"Three_Sigma": {"flag": 0, "auto": 0}}, {}, {}, {})
    first = ref_band(ref_sp_est(sp[:400], pv[:400]), pv[:400], {"flag": 0, "auto": 0})
    assert d["Three_Sigma_num"] == pytest.approx(first, rel=1e-12)


def test_task_score_is_truncated_mean(monkeypatch):
    # two one-sample periods scoring 100 and 99: the mean 99.5 truncates to 99
    scores = iter([np.array([100]), np.array([99])])
    monkeypatch.setattr(sr, "get_PV_performance_v6",
                        lambda SP, PV, dst, band: (0, 0, next(scores), SP))
    d, _ = sr.Task_31_v2([1.0, 2.0, 3.0], [0.0] * 3, [1.0, 5.0, 3.0], np.array([1, 0, 1]),
                         {"Three_Sigma": {"flag": 1, "manual": 1}}, {}, {}, {})
    np.testing.assert_array_equal(d["PV_benchmark_array"], [100, 0, 99])
    assert d["PV_benchmark_score"] == 99


@pytest.mark.parametrize("mask, prop, exc", [
    (np.zeros(600), {"Three_Sigma": {"flag": 1, "manual": 1}}, ValueError),  # no load period
    (mask_of(600, [(0, 500), (550, 590)]), {"Three_Sigma": {"flag": 1, "manual": 1}},
     ZeroDivisionError),                                                  # a period under 50
    # the band learned on the longest period reaches the host only when every period scored
    (mask_of(600, [(0, 500), (550, 590)]), {"Three_Sigma": {"flag": 0, "auto": 1.5}},
     ZeroDivisionError),
    (mask_of(600, [(0, 20), (100, 600)]), {"Three_Sigma": {"flag": 0, "auto": 0}},
     ZeroDivisionError),
    (np.ones(600), {}, KeyError),
    (np.ones(600), {"Three_Sigma": {"flag": 7, "auto": 1.0}}, AssertionError),
])
def test_task_failures_merge_nothing(mask, prop, exc, wf):
    sp, op, pv = loop_record(65, 600)
    before = copy.deepcopy(wf)
    stored = copy.deepcopy(prop)
    with pytest.raises(exc):
        sr.Task_31_v2(sp, op, pv, mask, prop, **wf)
    assert wf["d2"] == before["d2"] and wf["d3"] == before["d3"]
    assert prop == stored


@pytest.mark.parametrize("kw, bad", [("loop_property_dict", []), ("d1", None),
                                     ("d3", type("D", (dict,), {})())])
def test_task_dict_arguments_are_checked(kw, bad):
    args = {"SP": [1.0], "OP": [1.0], "PV": [1.0], "loop_state_array": [1],
            "loop_property_dict": {}, "d1": {}, "d2": {}, "d3": {}}
    args[kw] = bad
    with pytest.raises(TypeError, match=f"Argument '{kw}' has incorrect type"):
        sr.Task_31_v2(**args)


# --------------------------------------------------------------------------------------------
# Names looked up at call time


def passthrough(fn):
    calls = []

    def f(*a, **k):
        calls.append(1)
        return fn(*a, **k)
    return f, calls


@pytest.mark.parametrize("name", ["SP_tracking_detection_v2", "equal_index_v6",
                                  "get_subN_start_end_array", "get_SP_EST",
                                  "Rated_SP_estimation_v2", "get_EV_score_v6",
                                  "get_PV_performance_v6", "get_three_sigma_num",
                                  "get_auto_ThreeSigma"])
def test_rebound_names_are_called_with_same_results(name, monkeypatch):
    sp, op, pv = loop_record(71, 3000, tracked=((500, 1200),))
    mask = mask_of(3000, [(0, 1400), (1500, 3000)])
    expected, _ = sr.Task_31_v2(sp, op, pv, mask, {"Three_Sigma": {"flag": 0, "auto": 0.5}},
                                {}, {}, {})
    f, calls = passthrough(getattr(sr, name))
    monkeypatch.setattr(sr, name, f)
    got, _ = sr.Task_31_v2(sp, op, pv, mask, {"Three_Sigma": {"flag": 0, "auto": 0.5}},
                           {}, {}, {})
    assert calls
    np.testing.assert_array_equal(got["PV_benchmark_array"], expected["PV_benchmark_array"])
    assert got["Three_Sigma_num"] == expected["Three_Sigma_num"]


def test_tracking_follows_offset_watch_run_search(monkeypatch):
    # offset_watch's own constant-run search, rebound there, decides the tracked stretches
    sp, _, pv = loop_record(72, 2000, tracked=((300, 900),))
    expected = sr.get_SP_EST(sp, pv)
    f, calls = passthrough(ow.const_index_v6)
    monkeypatch.setattr(ow, "const_index_v6", f)
    np.testing.assert_array_equal(sr.get_SP_EST(sp, pv), expected)
    assert calls


def test_rebound_score_reaches_task(monkeypatch):
    monkeypatch.setattr(sr, "get_EV_score_v6", lambda SP, PV, band: np.full(len(PV), 42.9))
    sp, op, pv = loop_record(73, 700)
    d, _ = sr.Task_31_v2(sp, op, pv, np.ones(700), {"Three_Sigma": {"flag": 1, "manual": 1}},
                         {}, {}, {})
    assert np.all(d["PV_benchmark_array"] == 42) and d["PV_benchmark_score"] == 42


def test_windows_in_any_order_give_the_same_means(monkeypatch):
    sp, _, pv = loop_record(74, 900)
    expected = sr.get_EV_score_v6(sp, pv, 0.6)
    original = sr.get_subN_start_end_array
    monkeypatch.setattr(sr, "get_subN_start_end_array",
                        lambda N, nperseg, ratio: tuple(a[::-1] for a in original(N, nperseg,
                                                                                   ratio)))
    np.testing.assert_allclose(sr.get_EV_score_v6(sp, pv, 0.6), expected, rtol=1e-13)


# --------------------------------------------------------------------------------------------
# Through the entry function


def test_workflow_update_is_the_request_three_sigma(monkeypatch):
    import loopguard.loop_dispatch as ld

    n = 2400
    sp, op, pv = loop_record(81, n)

    def stand_in(values):
        def task(*args, **kwargs):
            d = {"work_flow_ctrl": 0, "error_code": 0, "warning": 0, "task_msg_CN": "",
                 "task_msg_EN": ""}
            d.update(values)
            return d, {}
        return ut.task_decorator2(task)

    ints = np.full(n, 100, dtype=np.int64)
    for name, values in [("Task_11B_v2", {"OP_saturation_array": ints}),
                         ("Task_19_v2", {"LOOP_oscillation_score_array": ints}),
                         ("Task_28_v2", {"PV_bias_array": ints, "SP_tracking_flag_array": ints * 0,
                                         "overall_bias_flag": 0}),
                         ("Task_35_v2", {}), ("Task_45", {})]:
        monkeypatch.setattr(ld, name, stand_in(values))
    tsd = {"flag": 0, "auto": 0}
    request = {"loop_info": {"loop_id": 3, "loop_name": "FIC1", "data_sampling_time": 1,
                             "disp_sampling_time": 1},
               "loop_data": {"SP": list(sp), "OP": list(op), "PV": list(pv)},
               "loop_property": {"Three_Sigma": tsd, "WPV_High_Limit": {"manual": 0},
                                 "WPV_Low_Limit": {"manual": 0}}}
    resp = ld.Loopguard_main(request)
    assert resp["loop_property_update"]["Three_Sigma"] is tsd
    assert request["loop_property"]["Three_Sigma"] is tsd and tsd["auto"] > 1e-05
    result = resp["loop_result"]
    assert result["Three_Sigma_num"] == tsd["auto"]
    bench, score, band = ref_task(sp, op, pv, result["Loop_state_array"].astype(float),
                                  {"Three_Sigma": {"flag": 0, "auto": 0}})
    np.testing.assert_array_equal(result["PV_benchmark_array"], bench)
    assert result["PV_benchmark_score"] == score
