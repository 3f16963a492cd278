"""Setpoint tracking and static offset of PV against SP. Oracles are numpy formulations of the
documented steps, computed in the tests."""

import inspect

import numpy as np
import pytest

import loopguard.loop_dispatch as ld
import loopguard.offset_watch as ow
import loopguard.reply_forms as rf
import loopguard.utilities as u

from oracles import ref_periods, ref_tracking, ref_true_runs, ref_windows


# --------------------------------------------------------------------------------------------
# numpy oracles: the documented steps, literally


def ref_bias(sp, pv):
    n = len(pv)
    start, end = ref_windows(n, n if n <= 3600 else 3600, 0.9)
    a = -np.log(0.6)
    matrix = -np.ones((n, len(start)))
    for k, (s, e) in enumerate(zip(start, end)):
        pv_k, sp_k = pv[s:e], sp[s:e]
        half, three = (np.max(pv_k) - np.min(pv_k)) / 2, 3 * np.std(pv_k)
        sigma = half if half < three else three
        ratio = np.abs(np.mean(sp_k - pv_k)) / (1e-6 if 1e-6 > sigma else sigma)
        raw = 100 * np.exp(-a * (ratio - 0.15))
        raw = raw if raw > 1.0 else 1.0
        matrix[s:e, k] = raw if raw < 100 else 100
    return np.array([np.max(row[row >= 0]) for row in matrix])


def ref_offset(sp, pv):
    state = ref_tracking(sp, pv)
    bias = 59.0 * np.ones(len(pv))
    for s, e in ref_true_runs(state == 0):
        if e - s >= 300:
            bias[s:e] = ref_bias(sp[s:e], pv[s:e])
    return bias.astype(int), state.astype(int)


def ref_position(sp, pv):
    return 1 if np.all(pv >= sp) else (-1 if np.all(pv <= sp) else 0)


def ref_task28(sp, pv, mask):
    n = len(pv)
    score, track = np.zeros(n, dtype=int), np.zeros(n, dtype=int)
    for s, e in ref_periods(mask):
        score[s:e], track[s:e] = ref_offset(sp[s:e], pv[s:e])
    return score, track, int(np.mean(score[score > 0])), ref_position(sp, pv)


# --------------------------------------------------------------------------------------------
# Records


def loop_record(seed, n, tracked=(), offsets=()):
    """PV a noisy wandering signal; SP constant near PV's mean on pieces of 1000 samples, equal to
    PV on the `tracked` stretches and off it by a constant on the `offsets` stretches (start,
    end, amount)."""
    rng = np.random.default_rng(seed)
    pv = 50 + np.cumsum(rng.normal(0, 0.05, n)) + rng.normal(0, 0.3, n)
    sp = np.full(n, 50.0)
    for a in range(0, n, 1000):
        sp[a:a + 1000] = round(float(np.mean(pv[a:a + 1000])), 1) + 0.01 * (a // 1000 % 2)
    for a, b in tracked:
        sp[a:b] = pv[a:b]
    for a, b, amount in offsets:
        sp[a:b] = np.mean(pv[a:b]) + amount
    return sp, pv


# --------------------------------------------------------------------------------------------
# Module


def test_module_namespace_and_wrapping():
    names = [k for k in vars(ow) if not k.startswith("__")]
    assert names == ["np", "const_index_v6", "equal_index_v6", "get_subN_start_end_array",
                     "task_decorator2", "Task_28_v2", "SP_tracking_detection_v2",
                     "get_PV_bias_score_v7", "offset_watch_v7", "SP_PV_position_flag"]
    assert ow.const_index_v6 is u.const_index_v6 and ow.task_decorator2 is u.task_decorator2
    task = ow.Task_28_v2
    assert task.__name__ == "Task_28_v2" and task.__wrapped__.__name__ == "Task_28_v2"
    assert not hasattr(task.__wrapped__, "__wrapped__")  # wrapped once
    assert str(inspect.signature(task)) == (
        "(SP, OP, PV, loop_state_array, loop_state: 'int', d1: 'dict', d2: 'dict', d3: 'dict')")
    assert str(inspect.signature(ow.SP_tracking_detection_v2)) == "(SP, PV)"
    assert str(inspect.signature(ow.SP_PV_position_flag)) == "(SP, PV)"
    for f in (ow.get_PV_bias_score_v7, ow.offset_watch_v7):
        assert str(inspect.signature(f)) == "(SP, PV, data_sampling_time=1)"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ow.Task_28_v2(1, 2, 3, 4, "2", {}, {}, {}), TypeError,
     "Argument 'loop_state' has incorrect type (expected int, got str)"),
    (lambda: ow.Task_28_v2(1, 2, 3, 4, 2, {}, [], {}), TypeError,
     "Argument 'd2' has incorrect type (expected dict, got list)"),
    (lambda: ow.SP_tracking_detection_v2(np.ones(5), np.ones(4)), ValueError,
     "SP and PV must have the same length, got 5 and 4"),
    (lambda: ow.get_PV_bias_score_v7(np.ones(5), np.ones(6)), ValueError,
     "SP and PV must have the same length, got 5 and 6"),
    (lambda: ow.offset_watch_v7(np.ones((2, 2)), np.ones((2, 2))), ValueError,
     "SP must be one-dimensional, got 2 dimensions"),
    (lambda: ow.SP_PV_position_flag(np.ones(3), np.ones(2)), ValueError,
     "operands could not be broadcast together with shapes (2,) (3,) "),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


# --------------------------------------------------------------------------------------------
# SP tracking detection


@pytest.mark.parametrize("seed, n, tracked", [
    (0, 5000, [(1200, 1600), (3000, 3350)]),
    (1, 2000, [(0, 2000)]),
    (2, 7000, [(150, 210), (2000, 2301), (5000, 7000)]),
    (3, 1500, []),
])
def test_tracking_against_numpy(seed, n, tracked):
    sp, pv = loop_record(seed, n, tracked)
    sp_before, pv_before = sp.copy(), pv.copy()
    got = ow.SP_tracking_detection_v2(sp, pv)
    assert got.dtype == np.int64 and got.shape == (n,)
    np.testing.assert_array_equal(got, ref_tracking(sp, pv))
    np.testing.assert_array_equal(sp, sp_before)
    np.testing.assert_array_equal(pv, pv_before)
    for a, b in tracked:
        assert got[a:b].all()


def sine(n, amp=1.0, period=40):
    return amp * np.sin(2 * np.pi * np.arange(n) / period)


@pytest.mark.parametrize("case, sp, pv, expected", [
    ("empty", [], [], []),
    # Under 120 samples: one gap, judged with 1e-4 * std(PV).
    ("short tracked", sine(100) + 1e-6, sine(100), [1] * 100),
    ("short offset", sine(100) + 1e-3, sine(100), [0] * 100),
    # PV constant: both thresholds are 0 and the test is strict.
    ("flat PV", np.full(500, 3.0), np.full(500, 3.0), [0] * 500),
    ("equal", sine(700), sine(700), [1] * 700),
    # SP following PV 3e-4 above it, no constant run: one stretch. From 301 samples on it is
    # judged against 1e-3 of its own spread (about 7.1e-4), up to 300 against 1e-4 of it.
    ("301 own spread", sine(301, period=40) + 3e-4, sine(301, period=40), [1] * 301),
    ("300 whole spread", sine(300, period=40) + 3e-4, sine(300, period=40), [0] * 300),
    # A constant SP of 400 samples at PV's centre, then 400 where SP equals PV: the stretches
    # are judged independently.
    ("independent", np.r_[np.full(400, 0.5), sine(400)], np.r_[sine(400), sine(400)],
     [0] * 400 + [1] * 400),
])
def test_tracking_cases(case, sp, pv, expected):
    got = ow.SP_tracking_detection_v2(np.asarray(sp, dtype=float), np.asarray(pv, dtype=float))
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expected)


def test_tracking_own_spread_needs_more_than_one_percent():
    # A long constant-SP run in which PV barely moves, inside a record where PV moves a lot: the
    # run's own spread is under 1 % of the whole, so the whole spread with 1e-4 judges it.
    pv = np.r_[1e-3 * sine(400), 100 * sine(400)]
    sp = np.r_[np.full(400, 5e-5), np.zeros(400)]
    got = ow.SP_tracking_detection_v2(sp, pv)
    assert np.std(pv[:400]) <= 0.01 * np.std(pv)
    np.testing.assert_array_equal(got, ref_tracking(sp, pv))
    assert got[:400].all() and not got[400:].any()


def test_tracking_reads_the_run_search_bound_in_the_module(monkeypatch):
    calls = []

    def search(s, length_threshold):
        calls.append((s, length_threshold))
        return 0, [[4, 10, 6]], [[0, 4, 4]]

    pv = np.arange(10.0)
    sp = pv.copy()
    sp[7] += 1.0
    # The module's own search finds one stretch of ten samples, with a mean difference of 0.1.
    np.testing.assert_array_equal(ow.SP_tracking_detection_v2(sp, pv), [0] * 10)
    monkeypatch.setattr(ow, "const_index_v6", search)
    got = ow.SP_tracking_detection_v2(sp, pv)
    assert calls[0][0] is sp and calls[0][1] == 120
    np.testing.assert_array_equal(got, [1] * 4 + [0] * 6)


# --------------------------------------------------------------------------------------------
# Windowed bias score


@pytest.mark.parametrize("n", [1, 2, 300, 3600, 3601, 7217, 20000])
def test_bias_score_against_numpy(n):
    rng = np.random.default_rng(n)
    pv = np.cumsum(rng.normal(0, 1, n)) + 5 * np.sin(np.arange(n) / 300)
    sp = pv + rng.normal(0, 1, n) + np.linspace(-2, 4, n)
    got = ow.get_PV_bias_score_v7(sp, pv)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, ref_bias(sp, pv), rtol=1e-12, atol=0)
    np.testing.assert_array_equal(ow.get_PV_bias_score_v7(sp, pv, data_sampling_time=7), got)


def score_of(ratio):
    return 100 * 0.6 ** (ratio - 0.15)


@pytest.mark.parametrize("case, sp, pv, expected", [
    ("flat equal", np.full(50, 2.0), np.full(50, 2.0), 100.0),
    ("flat off", np.full(50, 2.0 + 9.2e-6), np.full(50, 2.0), 1.0),
    # Sine over whole periods, SP at the centre plus A/2: ratio 0.5.
    ("sine above", np.full(1000, 0.5), sine(1000), score_of(0.5)),
    ("sine below", np.full(1000, -0.5), sine(1000), score_of(0.5)),
    # The offset changes sign inside the window and cancels in the mean.
    ("cancelling", sine(1000) + np.r_[np.ones(500), -np.ones(500)], sine(1000), 100.0),
])
def test_bias_score_worked_examples(case, sp, pv, expected):
    got = ow.get_PV_bias_score_v7(sp, pv)
    np.testing.assert_allclose(got, np.full(len(pv), expected), rtol=1e-9)


def test_bias_score_reference_points():
    # ratio 0.15 -> 100, 1.15 -> 60 (within rounding), about 9.17 and beyond -> 1.
    pv = sine(1000)  # ThreeSigma = half range = 1
    for amount, expected in [(0.15, 100.0), (1.15, 60.0), (9.2, 1.0), (50, 1.0)]:
        got = ow.get_PV_bias_score_v7(pv + amount, pv)
        np.testing.assert_allclose(got, expected, rtol=1e-9)


def test_bias_score_two_windows():
    n = 3601
    pv = sine(n, period=100)
    sp = pv.copy()
    sp[0] += 3600 * 0.5   # the first window alone sees a mean offset of 0.5
    sp[3600] += 3600 * 2  # the second window alone sees 2
    got = ow.get_PV_bias_score_v7(sp, pv)
    first, second = ref_bias(sp[:3600], pv[:3600])[0], ref_bias(sp[1:], pv[1:])[0]
    assert got[0] == first and got[3600] == second
    np.testing.assert_array_equal(got[1:3600], max(first, second))
    assert first > second


def test_bias_score_of_an_empty_stretch_is_empty():
    got = ow.get_PV_bias_score_v7(np.array([]), np.array([]))
    assert got.dtype == np.float64 and got.shape == (0,)


def test_bias_score_reads_the_window_split_bound_in_the_module(monkeypatch):
    calls = []

    def split(N, nperseg, overlap_ratio=0.5):
        calls.append((N, nperseg, overlap_ratio))
        return np.array([0, 5]), np.array([5, 10])

    monkeypatch.setattr(ow, "get_subN_start_end_array", split)
    pv = sine(10, period=5)
    sp = pv + np.r_[np.zeros(5), np.full(5, 50.0)]
    got = ow.get_PV_bias_score_v7(sp, pv)
    assert calls == [(10, 10, 0.9)]
    np.testing.assert_array_equal(got, np.r_[np.full(5, 100.0), np.full(5, 1.0)])
    # A split that leaves a sample uncovered is an error, as the maximum over no window is.
    monkeypatch.setattr(ow, "get_subN_start_end_array", lambda *a: ([0], [5]))
    with pytest.raises(ValueError, match="zero-size array"):
        ow.get_PV_bias_score_v7(sp, pv)


def test_bias_score_windows_in_any_order(monkeypatch):
    # Each sample takes the largest score of the windows holding it, whatever order a replaced
    # split hands them in (overlapping, nested, repeated).
    rng = np.random.default_rng(3)
    pv = sine(40, period=7) + rng.normal(0, 0.1, 40)
    sp = pv + np.r_[np.zeros(10), np.full(12, 0.3), np.full(18, 2.0)] + rng.normal(0, 0.05, 40)
    bounds = [(0, 14), (6, 25), (8, 12), (20, 40), (30, 40), (6, 25)]
    alone = []
    for s, e in bounds:  # each window's own score: its samples as a record of one window
        monkeypatch.setattr(ow, "get_subN_start_end_array", lambda *a, m=e - s: ([0], [m]))
        alone.append(ow.get_PV_bias_score_v7(sp[s:e], pv[s:e])[0])
    want = np.full(40, -1.0)
    for (s, e), v in zip(bounds, alone):
        want[s:e] = np.maximum(want[s:e], v)
    for order in ([0, 1, 2, 3, 4, 5], [3, 0, 5, 2, 4, 1], [4, 3, 2, 1, 0, 5]):
        starts, ends = zip(*(bounds[k] for k in order))
        monkeypatch.setattr(ow, "get_subN_start_end_array", lambda *a: (starts, ends))
        np.testing.assert_array_equal(ow.get_PV_bias_score_v7(sp, pv), want)


# --------------------------------------------------------------------------------------------
# Static offset of one period


@pytest.mark.parametrize("seed, n, tracked, offsets", [
    (10, 6000, [(1000, 1500)], [(2000, 3000, 0.4)]),
    (11, 4000, [(200, 3801)], []),                      # untracked edges of 200 and 199
    (12, 9000, [(299, 599), (3000, 3300)], [(5000, 9000, 2.0)]),
    (13, 250, [], []),
])
def test_offset_against_numpy(seed, n, tracked, offsets):
    sp, pv = loop_record(seed, n, tracked, offsets)
    res = ow.offset_watch_v7(sp, pv)
    assert res[:2] == (0, 0) and type(res[0]) is int and len(res) == 4
    scores, state = res[2], res[3]
    assert scores.dtype == np.int64 and state.dtype == np.int64
    ref_scores, ref_state = ref_offset(sp, pv)
    np.testing.assert_array_equal(state, ref_state)
    np.testing.assert_array_equal(scores, ref_scores)
    np.testing.assert_array_equal(scores[state == 1], 59)


@pytest.mark.parametrize("case, sp, pv, scores, state", [
    ("empty", [], [], [], []),
    ("short", np.full(299, 9.0), sine(299), [59] * 299, [0] * 299),
    ("all tracked", sine(800), sine(800), [59] * 800, [1] * 800),
])
def test_offset_unscored_cases(case, sp, pv, scores, state):
    res = ow.offset_watch_v7(np.asarray(sp, float), np.asarray(pv, float))
    np.testing.assert_array_equal(res[2], scores)
    np.testing.assert_array_equal(res[3], state)
    assert res[2].dtype == res[3].dtype == np.int64


@pytest.mark.parametrize("value, expected", [(83.6, 83), (99.9, 99), (1.0, 1), (100.0, 100)])
def test_offset_scores_lose_their_fractions(monkeypatch, value, expected):
    stretches = []

    def bias(SP, PV):
        stretches.append(len(PV))
        return np.full(len(PV), value)

    monkeypatch.setattr(ow, "get_PV_bias_score_v7", bias)
    res = ow.offset_watch_v7(np.full(600, 9.0), sine(600))
    assert stretches == [600]
    np.testing.assert_array_equal(res[2], expected)


def test_untracked_stretch_of_exactly_300_is_scored_and_299_is_not(monkeypatch):
    seen = []
    monkeypatch.setattr(ow, "get_PV_bias_score_v7",
                        lambda SP, PV: seen.append(len(PV)) or np.full(len(PV), 70.0))
    for untracked in (300, 299):
        n = untracked + 500
        state = np.r_[np.zeros(untracked, int), np.ones(500, int)]
        monkeypatch.setattr(ow, "SP_tracking_detection_v2", lambda SP, PV: state)
        res = ow.offset_watch_v7(np.zeros(n), np.zeros(n))
        assert res[3] is not state and res[3].dtype == np.int64
        expected = 70 if untracked == 300 else 59
        np.testing.assert_array_equal(res[2], np.r_[np.full(untracked, expected), np.full(500, 59)])
    assert seen == [300]


def test_neighbouring_untracked_stretches_are_scored_together(monkeypatch):
    # Constant SP over 200 samples, then SP ramping over 150: two stretches of the tracking
    # detection, both untracked, one untracked stretch of 350 here.
    pv = sine(350)
    sp = np.r_[np.full(200, 0.3), np.linspace(1, 2, 150)]
    state = ow.SP_tracking_detection_v2(sp, pv)
    assert not state.any()
    calls = []
    monkeypatch.setattr(ow, "get_PV_bias_score_v7",
                        lambda SP, PV: calls.append((SP, PV)) or np.full(len(PV), 42.0))
    res = ow.offset_watch_v7(sp, pv)
    assert len(calls) == 1
    np.testing.assert_array_equal(calls[0][0], sp)
    np.testing.assert_array_equal(res[2], 42)


# --------------------------------------------------------------------------------------------
# Position of PV against SP


@pytest.mark.parametrize("sp, pv, expected", [
    ([1, 2, 3], [1, 2, 3], 1),
    ([1, 2, 3], [1, 2.5, 3], 1),
    ([1, 2, 3], [1, 1.5, 3], -1),
    ([1, 2, 3], [0, 2.5, 3], 0),
    ([], [], 1),
    ([1, 2], [np.nan, 2], 0),
    ([2], [1, 2, 3], 0),   # a single SP value is compared with every PV sample
])
def test_position_flag(sp, pv, expected):
    got = ow.SP_PV_position_flag(np.array(sp, float), np.array(pv, float))
    assert type(got) is int and got == expected


# --------------------------------------------------------------------------------------------
# Offset task


def test_task_against_numpy_through_the_wrapper(workflow):
    n = 12000
    sp, pv = loop_record(20, n, [(1000, 1700), (9000, 9500)], [(4000, 6000, 1.0)])
    mask = np.ones(n)
    mask[3000:3010] = 0      # two load periods ...
    mask[8000:8100] = 0      # ... and a third
    mask[11990:] = 0
    op = np.random.default_rng(0).normal(size=n)
    w = workflow(n, work_flow_ctrl=2)  # a stop request left over
    d1_keys = list(w["d1"])
    res, upd = ow.Task_28_v2(sp, op, pv, mask, 2, **w)
    ref_score, ref_track, ref_overall, ref_flag = ref_task28(sp, pv, mask)

    assert list(res) == ["PV_bias_array", "PV_bias_score", "task_msg_CN", "task_msg_EN",
                         "SP_tracking_flag_array", "overall_bias_flag"]  # codes moved to d3
    assert upd == {}
    np.testing.assert_array_equal(res["PV_bias_array"], ref_score)
    np.testing.assert_array_equal(res["SP_tracking_flag_array"], ref_track)
    assert res["PV_bias_array"].dtype == res["SP_tracking_flag_array"].dtype == np.int64
    assert type(res["PV_bias_score"]) is int and res["PV_bias_score"] == ref_overall
    assert type(res["overall_bias_flag"]) is int and res["overall_bias_flag"] == ref_flag
    assert (res["PV_bias_array"][mask == 0] == 0).all()
    assert (res["SP_tracking_flag_array"][mask == 0] == 0).all()

    d1, d3 = w["d1"], w["d3"]
    assert list(d1) == d1_keys
    assert d1["PV_bias_array"] is res["PV_bias_array"]
    assert d1["SP_tracking_flag_array"] is res["SP_tracking_flag_array"]
    assert d1["PV_bias_score"] == ref_overall and d1["overall_bias_flag"] == ref_flag
    assert d3["work_flow_ctrl"] == 0 and d3["error_code_all"] == 0 and d3["warning_code_all"] == 0
    assert w["d2"] == {}

    # OP has no effect on any result.
    res2, _ = ow.Task_28_v2(sp, np.zeros(n), pv, mask, 2, d1={}, d2={}, d3=rf.task_state_ini())
    for key in res:
        np.testing.assert_array_equal(res2[key], res[key])


def fixed_scores(values):
    """An offset_watch_v7 stand-in giving the period the scores `values` (cycled)."""
    def offset(SP, PV):
        n = len(PV)
        return 0, 0, np.resize(np.array(values, dtype=int), n), np.zeros(n, dtype=int)
    return offset


@pytest.mark.parametrize("values, state, score, cn, en", [
    ([59], 2, 59, "PV与SP静态偏差大。", "PV and SP have a large static bias. "),
    ([60], 2, 60, "PV与SP存在静态偏差。", "PV and SP have a static bias. "),
    ([89], 2, 89, "PV与SP存在静态偏差。", "PV and SP have a static bias. "),
    ([90], 2, 90, "PV与SP无偏。", "PV and SP are unbiased. "),
    ([100], 2, 100, "PV与SP无偏。", "PV and SP are unbiased. "),
    ([1], 2, 1, "PV与SP静态偏差大。", "PV and SP have a large static bias. "),
    ([59, 100], 2, 79, "PV与SP存在静态偏差。", "PV and SP have a static bias. "),
    ([100], 1, 100, "", ""),
    ([10], 0, 10, "", ""),
    ([95], 2.9, 95, "PV与SP无偏。", "PV and SP are unbiased. "),   # loop_state truncated to 2
    ([95], True, 95, "", ""),
])
def test_task_messages(monkeypatch, values, state, score, cn, en):
    monkeypatch.setattr(ow, "offset_watch_v7", fixed_scores(values))
    n = 40
    mask = np.r_[np.zeros(10), np.ones(20), np.zeros(10)]
    res, _ = ow.Task_28_v2(np.zeros(n), np.zeros(n), np.zeros(n), mask, state,
                           d1={}, d2={}, d3=rf.task_state_ini())
    assert res["PV_bias_score"] == score
    assert (res["task_msg_CN"], res["task_msg_EN"]) == (cn, en)
    assert (res["PV_bias_array"][:10] == 0).all() and (res["PV_bias_array"][30:] == 0).all()


def test_task_short_or_tracked_periods_score_59(workflow):
    n = 1000
    sp, pv = sine(n) + 0.5, sine(n)
    mask = np.zeros(n)
    mask[0:250] = 1           # shorter than 300
    sp[400:900] = pv[400:900]  # tracked throughout
    mask[400:900] = 1
    res, _ = ow.Task_28_v2(sp, pv, pv, mask, 2, **workflow(n, work_flow_ctrl=2))
    np.testing.assert_array_equal(res["PV_bias_array"], np.where(mask == 1, 59, 0))
    np.testing.assert_array_equal(res["SP_tracking_flag_array"][400:900], 1)
    assert res["PV_bias_score"] == 59
    assert res["task_msg_EN"] == "PV and SP have a large static bias. "


def test_task_zeroes_samples_outside_load_periods_in_reused_memory(workflow):
    # Both arrays are written period by period and zeroed only outside the periods: the memory
    # of a freed array of the same size, full of 7s, must not show through.
    n = 5000
    sp, pv = np.full(n, 50.0), 50.3 + np.sin(np.arange(n) / 40)
    op = np.zeros(n)
    mask = np.ones(n)
    mask[:3], mask[1200:1700], mask[4990:] = 0, 0, 0
    for _ in range(3):
        np.full(n, 7, dtype=np.int64)
        res, _ = ow.Task_28_v2(sp, op, pv, mask, 2, **workflow(n, work_flow_ctrl=2))
        for key in ("PV_bias_array", "SP_tracking_flag_array"):
            assert (res[key][mask == 0] == 0).all(), key
        inside = res["PV_bias_array"][mask == 1]
        assert ((inside >= 1) & (inside <= 100)).all()


@pytest.mark.parametrize("inside, outside, expected", [
    (0.0, 0.0, 1),     # PV equal to SP everywhere
    (0.0, -1e-9, -1),  # below SP only at the sample outside the load period
    (0.0, 1.0, 1),
    (1.0, -1.0, 0),    # above inside, below outside
    (-1.0, 0.0, -1),
])
def test_task_position_flag_covers_samples_outside_load_periods(inside, outside, expected):
    n = 400
    sp = np.full(n, 3.0)
    pv = sp.copy()
    pv[:200] += inside
    pv[399] += outside
    mask = np.r_[np.ones(399), 0]
    res, _ = ow.Task_28_v2(sp, sp, pv, mask, 1, d1={}, d2={}, d3=rf.task_state_ini())
    assert res["overall_bias_flag"] == expected


def test_task_without_load_period_raises():
    with pytest.raises(ValueError, match="NaN"):
        ow.Task_28_v2(np.zeros(5), np.zeros(5), np.zeros(5), np.zeros(5), 2,
                      d1={}, d2={}, d3=rf.task_state_ini())


def test_task_calls_the_helpers_bound_in_the_module(monkeypatch):
    calls = []

    def offset(SP, PV):
        calls.append(("offset", SP, PV))
        return 0, 0, np.full(len(PV), 77), np.ones(len(PV), dtype=int)

    monkeypatch.setattr(ow, "offset_watch_v7", offset)
    monkeypatch.setattr(ow, "SP_PV_position_flag",
                        lambda SP, PV: calls.append(("flag", SP, PV)) or -1)
    sp, pv = np.arange(10.0), np.arange(10.0) + 1
    mask = np.r_[np.zeros(3), np.ones(7)]
    res, _ = ow.Task_28_v2(sp, sp, pv, mask, 2, d1={}, d2={}, d3=rf.task_state_ini())
    assert [c[0] for c in calls] == ["offset", "flag"]
    np.testing.assert_array_equal(calls[0][1], sp[3:])
    assert calls[1][1] is sp and calls[1][2] is pv
    np.testing.assert_array_equal(res["PV_bias_array"], np.r_[np.zeros(3), np.full(7, 77)])
    np.testing.assert_array_equal(res["SP_tracking_flag_array"], mask)
    assert res["overall_bias_flag"] == -1 and res["PV_bias_score"] == 77


def test_task_through_the_entry_function(capsys, monkeypatch):
    # A workflow record that reaches the offset task with the real tasks before it; the task
    # after the benchmark stops the workflow so that the dictionaries can be read.
    n = 8000
    sp, pv = loop_record(30, n, [(2200, 2700)], [(5000, 7000, 0.8)])
    op = 30 + 0.5 * (pv - 50) + np.random.default_rng(1).normal(0, 0.2, n)
    request = {
        "loop_info": {"loop_id": 8, "loop_name": "TIC7", "data_sampling_time": 1,
                      "disp_sampling_time": 1},
        "loop_data": {"SP": sp.tolist(), "OP": op.tolist(), "PV": pv.tolist(),
                      "MODE": [1.0] * n},
        "loop_property": {"WPV_High_Limit": {"manual": 100}, "WPV_Low_Limit": {"manual": 0},
                          "Three_Sigma": {"flag": 1, "manual": 1.0}},
    }

    class Reached(Exception):
        pass

    def next_task(*args, d1, d2, d3):
        raise Reached(d1, d3)

    monkeypatch.setattr(ld, "Task_35_v2", next_task)
    with pytest.raises(Reached) as e:
        ld.Loopguard_main(request)
    d1, d3 = e.value.args
    mask = d1["Loop_state_array"]
    assert mask.sum() > 0 and d1["Loop_operating_state"] == 2
    score, track, overall, flag = ref_task28(sp, pv, mask)
    np.testing.assert_array_equal(d1["PV_bias_array"], score)
    np.testing.assert_array_equal(d1["SP_tracking_flag_array"], track)
    assert d1["PV_bias_score"] == overall and d1["overall_bias_flag"] == flag
    assert track[2200:2700].all()
    assert d3["work_flow_ctrl"] == 0
