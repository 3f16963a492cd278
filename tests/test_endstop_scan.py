"""Valve saturation of OP in long automatic stretches. Oracles are numpy formulations of the
documented steps, computed in the tests."""

import inspect

import numpy as np
import pytest

import loopguard.endstop_scan as es
import loopguard.loop_dispatch as ld
import loopguard.reply_forms as rf
import loopguard.utilities as u

from oracles import ref_const_v6, ref_periods

L = 1800  # window length at the default sampling time
MSG_CN, MSG_EN = "自控回路阀门饱和。", "The control loop valve is saturated. "


# --------------------------------------------------------------------------------------------
# numpy oracles: the documented steps, literally


def ref_runs(s):
    """Runs of at least two samples whose steps are within 1e-05, as [start, end, length]."""
    return ref_const_v6(np.asarray(s, dtype=float), 2)[1]


def ref_endstop(op, mode, dst=1):
    win, gap = 1800 // dst, max(300 // dst, 120)
    n = len(op)
    mode2 = np.zeros(n, dtype=int)
    for s, e, length in ref_runs(mode):
        if mode[s] == 1 and length >= win:
            mode2[s:e] = 1
    scores = np.where(mode2 == 1, 100, 1)
    for a, b, m in [r for r in ref_runs(mode2) if mode2[r[0]] == 1]:
        x = op[a:b]
        x_max, x_min = max(x), min(x)
        sat = np.full(m, 100)
        for t in np.linspace(0, m - win, m // win + 1).astype(int):
            table = np.array(ref_runs(x[t:t + win]), dtype=int).reshape(-1, 3)
            if len(table):
                table[:, 0] += t
                table[:, 1] += t
            hits = [row for row in table if x[row[0]] == x_max or x[row[0]] == x_min]
            for k, (s, e, _) in enumerate(hits):
                sat[s:e] = 1
                if k == len(hits) - 1:
                    break
                s_next = hits[k + 1][0]
                if s_next - e <= gap and x[s_next] == x[s]:
                    sat[e:s_next] = 1
        scores[a:b] = sat
    return scores


def ref_task11b(op, mode, mask, rate):
    n = len(op)
    sat = np.zeros(n, dtype=int)
    for s, e in ref_periods(mask):
        sat[s:e] = ref_endstop(op[s:e], mode[s:e])
    score = int(np.mean(sat[sat > 0]))
    count = int(np.sum(sat[sat > 0] < 50))
    msg = rate > 50 and 1 <= score < 80
    return sat, score, count, (MSG_CN, MSG_EN) if msg else ("", "")


# --------------------------------------------------------------------------------------------
# Records


def free_op(n, offset=0):
    """OP without any two neighbouring samples within 1e-05: no run anywhere."""
    return 40 + 20 * ((np.arange(offset, offset + n) * 0.6180339887498949) % 1)


def valve_record(seed, n, manual=()):
    """OP a random walk held at the valve's ends (0 and 100) where it runs into them, with a few
    holds at intermediate values; the mode automatic except on the `manual` stretches."""
    rng = np.random.default_rng(seed)
    op = np.clip(50 + np.cumsum(rng.normal(0, 1.5, n)), 0, 100)
    for a in rng.choice(n - 200, size=n // 1500, replace=False):
        op[a:a + rng.integers(2, 200)] = op[a]
    mode = np.ones(n, dtype=int)
    for a, b in manual:
        mode[a:b] = 0
    return op, mode


def d05(mode, rate=75):
    return {"MODE_EST": np.asarray(mode), "mode_est_auto_rate": rate, "other": None}


# --------------------------------------------------------------------------------------------
# Module


def test_module_namespace_and_wrapping():
    names = [k for k in vars(es) if not k.startswith("__")]
    assert names == ["np", "const_index_v6", "equal_index_v6", "get_subN_start_end_array",
                     "task_decorator2", "Task_11B_v2", "endstop_scan_v2"]
    assert es.equal_index_v6 is u.equal_index_v6
    task = es.Task_11B_v2
    assert task.__name__ == "Task_11B_v2" and task.__wrapped__.__name__ == "Task_11B_v2"
    assert not hasattr(task.__wrapped__, "__wrapped__")  # wrapped once
    assert str(inspect.signature(task)) == (
        "(OP, task_return_dict_05: 'dict', loop_state_array, d1: 'dict', d2: 'dict', d3: 'dict')")
    assert str(inspect.signature(es.endstop_scan_v2)) == "(OP, MODE_EST, data_sampling_time=1)"


class Dict(dict):
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda: es.Task_11B_v2(np.ones(3), Dict(), np.ones(3), {}, {}, {}), TypeError,
     "Argument 'task_return_dict_05' has incorrect type (expected dict, got Dict)"),
    (lambda: es.Task_11B_v2(np.ones(3), {}, np.ones(3), {}, {}, None), TypeError,
     "Argument 'd3' has incorrect type (expected dict, got NoneType)"),
    (lambda: es.endstop_scan_v2(np.ones(3), np.ones(4)), ValueError,
     "OP and MODE_EST must have the same length, got 3 and 4"),
    (lambda: es.endstop_scan_v2(np.ones(3), np.ones(3), 0), ValueError,
     "data_sampling_time must lie from 1 to 1800, got 0"),
    (lambda: es.endstop_scan_v2(np.ones(3), np.ones(3), 1801), ValueError,
     "data_sampling_time must lie from 1 to 1800, got 1801"),
    (lambda: es.endstop_scan_v2(np.ones(3), np.ones(3), 1.0), TypeError,
     "data_sampling_time must be an integer, got float"),
    (lambda: es.endstop_scan_v2(np.ones((3, 1)), np.ones(3)), ValueError,
     "OP must be one-dimensional, got 2 dimensions"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


# --------------------------------------------------------------------------------------------
# Saturation of one stretch


@pytest.mark.parametrize("seed, n, manual, dst", [
    (0, 9000, [(4000, 4001)], 1),
    (1, 12000, [(1000, 1500), (7000, 9000)], 1),
    (2, 5399, [], 1),              # m = 3L - 1
    (3, 6000, [(2500, 2600)], 2),  # window 900, join gap 150
    (4, 6000, [], 3),              # window 600, join gap 120
    (5, 3000, [(0, 3000)], 1),
])
def test_endstop_against_numpy(seed, n, manual, dst):
    op, mode = valve_record(seed, n, manual)
    before = op.copy()
    res = es.endstop_scan_v2(op, mode, dst)
    assert res[:2] == (0, 0) and type(res[0]) is int and len(res) == 3
    assert res[2].dtype == np.int64 and res[2].shape == (n,)
    np.testing.assert_array_equal(res[2], ref_endstop(op, mode, dst))
    np.testing.assert_array_equal(op, before)


def run(op, mode, dst=1):
    res = es.endstop_scan_v2(np.asarray(op, float), np.asarray(mode), dst)
    return res[2]


def test_no_sample_and_manual_mode():
    out = run([], [])
    assert out.dtype == np.int64 and out.shape == (0,)
    np.testing.assert_array_equal(run(free_op(4000), np.zeros(4000)), 1)


@pytest.mark.parametrize("auto, expected", [(1799, 1), (1800, 100), (1801, 100)])
def test_long_automatic_stretch_starts_at_1800(auto, expected):
    mode = np.r_[np.zeros(50), np.ones(auto), np.zeros(50)]
    out = run(free_op(len(mode)), mode)
    np.testing.assert_array_equal(out[50:-50], expected)
    np.testing.assert_array_equal(out[:50], 1)
    np.testing.assert_array_equal(out[-50:], 1)


def test_single_manual_sample_splits_two_long_stretches():
    mode = np.r_[np.ones(1800), 0, np.ones(2000)]
    op = free_op(len(mode))
    op[1790:1800] = op[1801:1811] = 100.0  # would join across the manual sample if it were one
    op[1800] = 100.0
    out = run(op, mode)
    assert out[1800] == 1
    np.testing.assert_array_equal(out[1790:1800], 1)  # the first stretch's largest value
    np.testing.assert_array_equal(out[1801:1811], 1)  # the second's
    assert (out[:1790] == 100).all() and (out[1811:] == 100).all()


def test_touching_long_automatic_runs_make_one_stretch():
    # The mode drifts within the run tolerance and then steps back to 1: two constant runs that
    # touch, both starting at 1, both long. Their marks join into one stretch, searched as one.
    mode = np.r_[1 + 5e-6 * np.arange(1800), np.ones(2000)]
    op = free_op(len(mode))
    op[1700:1750] = op[1850:1900] = 100.0  # two holds, one on each side of where the runs touch
    out = run(op, mode)
    np.testing.assert_array_equal(out, ref_endstop(op, mode))
    np.testing.assert_array_equal(out[1700:1900], 1)  # the short gap joins them


@pytest.mark.parametrize("case, make, saturated", [
    # OP constant: every window is one extreme run.
    ("constant", lambda op: op.fill(7.0), slice(0, 1800)),
    # A single sample at the largest value is no run.
    ("single max", lambda op: op.__setitem__(900, 99.0), slice(0, 0)),
    # A hold at the largest value entered from a sample 5e-6 below it: its run begins below
    # the largest value and is not marked.
    ("entered from below", lambda op: op.__setitem__(slice(1000, 1010), [99.0 - 5e-6] + [99.0] * 9),
     slice(0, 0)),
    ("hold at max", lambda op: op.__setitem__(slice(1000, 1010), 99.0), slice(1000, 1010)),
    ("hold at min", lambda op: op.__setitem__(slice(0, 5), 1.0), slice(0, 5)),
    # A hold at an intermediate value is not saturation.
    ("hold inside", lambda op: op.__setitem__(slice(500, 600), 50.0), slice(0, 0)),
])
def test_single_window_cases(case, make, saturated):
    op = free_op(L)
    make(op)
    out = run(op, np.ones(L))
    expected = np.full(L, 100)
    expected[saturated] = 1
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("gap, second, joined", [
    (300, 99.0, True),   # two holds at the largest value, 300 samples apart
    (301, 99.0, False),
    (1, 99.0, True),
    (120, 1.0, False),   # a hold at the largest value, then one at the smallest
])
def test_gap_between_two_holds(gap, second, joined):
    op = free_op(L)
    op[1] = 1.0  # the smallest value, on a single sample (no run)
    op[100:110] = 99.0
    op[110 + gap:120 + gap] = second
    out = run(op, np.ones(L))
    expected = np.full(L, 100)
    expected[100:120 + gap if joined else 110] = 1
    expected[110 + gap:120 + gap] = 1
    np.testing.assert_array_equal(out, expected)


def test_three_windows_touching_at_2L_minus_1():
    m = 3 * L - 1  # windows start at 0, L - 1 and 2L - 1
    op = free_op(m)
    op[2 * L - 2:2 * L + 1] = 99.0
    out = run(op, np.ones(m))
    assert out[2 * L - 2] == 100 and out[2 * L - 1] == 1 and out[2 * L] == 1
    assert (out == 1).sum() == 2


def test_holds_join_only_within_one_window():
    # m = 3L - 1: the second and third windows touch at 2L - 1. Two holds at the largest value
    # 102 samples apart, one in each of them, share no window: the gap keeps 100.
    m = 3 * L - 1
    op = free_op(m)
    op[2 * L - 12:2 * L - 2] = 99.0
    op[2 * L + 100:2 * L + 110] = 99.0
    out = run(op, np.ones(m))
    np.testing.assert_array_equal(out, ref_endstop(op, np.ones(m)))
    expected = np.full(m, 100)
    expected[2 * L - 12:2 * L - 2] = expected[2 * L + 100:2 * L + 110] = 1
    np.testing.assert_array_equal(out, expected)


def test_no_run_keeps_100():
    np.testing.assert_array_equal(run(free_op(5000), np.ones(5000)), 100)


def test_endstop_reads_the_run_search_bound_in_the_module(monkeypatch):
    op, mode = valve_record(7, 7000, [(3000, 3050)])
    direct = es.endstop_scan_v2(op, mode)[2]
    seen = []

    def search(s, length_threshold, const_threshold=1e-05):
        seen.append((len(s), length_threshold))
        return u.const_index_v6(s, length_threshold, const_threshold)

    monkeypatch.setattr(es, "const_index_v6", search)
    res = es.endstop_scan_v2(op, mode)[2]
    np.testing.assert_array_equal(res, direct)
    # the mode, the marker array, then one search per window: 3000 // 1800 + 1 and
    # 3950 // 1800 + 1 windows of the two long automatic stretches
    assert seen == [(7000, 2), (7000, 2)] + [(L, 2)] * 5


# --------------------------------------------------------------------------------------------
# Saturation task


def test_task_against_numpy_through_the_wrapper(workflow):
    n = 15000
    op, mode = valve_record(11, n, [(6000, 6500)])
    mask = np.ones(n)
    mask[2000:2001] = 0      # splits an automatic stretch into two load periods
    mask[10000:10100] = 0
    mask[-20:] = 0
    w = workflow(n, work_flow_ctrl=2)  # a stop request left over
    d1_keys = list(w["d1"])
    res, upd = es.Task_11B_v2(op, d05(mode, 60), mask, **w)
    sat, score, count, msg = ref_task11b(op, mode, mask, 60)

    assert list(res) == ["OP_saturation_array", "OP_saturation_score", "OP_saturation_len",
                         "task_msg_CN", "task_msg_EN"]  # codes moved to d3
    assert upd == {}
    assert res["OP_saturation_array"].dtype == np.int64
    np.testing.assert_array_equal(res["OP_saturation_array"], sat)
    assert type(res["OP_saturation_score"]) is int and res["OP_saturation_score"] == score
    assert type(res["OP_saturation_len"]) is int and res["OP_saturation_len"] == count
    assert (res["task_msg_CN"], res["task_msg_EN"]) == msg
    assert (sat[mask == 0] == 0).all()

    d1, d3 = w["d1"], w["d3"]
    assert list(d1) == d1_keys
    assert d1["OP_saturation_array"] is res["OP_saturation_array"]
    assert d1["OP_saturation_score"] == score and d1["OP_saturation_len"] == count
    assert d3["work_flow_ctrl"] == 0 and d3["error_code_all"] == 0 and d3["warning_code_all"] == 0


@pytest.mark.parametrize("form", ["int64", "float64", "int64 view", "int32", "huge codes"])
def test_task_reads_every_mode_form_alike(workflow, form):
    n = 12000
    op, mode = valve_record(5, n, [(3000, 3400), (8000, 8010)])
    if form == "huge codes":  # manual codes that doubles cannot tell apart
        mode = mode.astype(np.int64)
        mode[3000:3200], mode[3200:3400] = 2**60, 2**60 + 1
    given = {"int64": lambda m: m.astype(np.int64), "float64": lambda m: m.astype(float),
             "int64 view": lambda m: np.repeat(m.astype(np.int64), 2)[::2],
             "int32": lambda m: m.astype(np.int32), "huge codes": lambda m: m}[form](mode)
    mask = np.ones(n)
    mask[6000:6050] = 0
    res, _ = es.Task_11B_v2(op, d05(given, 60), mask, **workflow(n, work_flow_ctrl=2))
    sat, score, count, _ = ref_task11b(op, mode.astype(float), mask, 60)
    np.testing.assert_array_equal(res["OP_saturation_array"], sat)
    assert (res["OP_saturation_score"], res["OP_saturation_len"]) == (score, count)


def fixed_scores(values):
    """An endstop_scan_v2 stand-in giving the period the scores `values` (cycled)."""
    return lambda OP, MODE_EST: (0, 0, np.resize(np.array(values, dtype=int), len(OP)))


@pytest.mark.parametrize("values, rate, score, count, msg", [
    ([1], 50, 1, 100, False),
    ([1], 51, 1, 100, True),
    ([100] * 79 + [1] * 21, 51, 79, 21, True),
    ([100] * 80 + [1] * 20, 51, 80, 20, False),
    ([100] * 79 + [1] * 21, 50.5, 79, 21, True),
    ([100], 100, 100, 0, False),
])
def test_task_messages(monkeypatch, values, rate, score, count, msg):
    monkeypatch.setattr(es, "endstop_scan_v2", fixed_scores(values))
    n = 120
    mask = np.r_[np.zeros(10), np.ones(100), np.zeros(10)]
    res, _ = es.Task_11B_v2(np.zeros(n), d05(np.ones(n), rate), mask,
                            d1={}, d2={}, d3=rf.task_state_ini())
    assert res["OP_saturation_score"] == score and res["OP_saturation_len"] == count
    assert (res["task_msg_CN"], res["task_msg_EN"]) == ((MSG_CN, MSG_EN) if msg else ("", ""))
    assert (res["OP_saturation_array"][:10] == 0).all()
    assert (res["OP_saturation_array"][110:] == 0).all()


def test_task_worked_example():
    # 3600 samples: automatic on the first 2700, manual on the last 900, no run of OP.
    n = 3600
    mode = np.r_[np.ones(2700, int), np.zeros(900, int)]
    res, _ = es.Task_11B_v2(free_op(n), d05(mode, 75), np.ones(n),
                            d1={}, d2={}, d3=rf.task_state_ini())
    np.testing.assert_array_equal(res["OP_saturation_array"], np.r_[np.full(2700, 100),
                                                                    np.ones(900)])
    assert res["OP_saturation_score"] == 75 and res["OP_saturation_len"] == 900
    assert (res["task_msg_CN"], res["task_msg_EN"]) == (MSG_CN, MSG_EN)


@pytest.mark.parametrize("mode, mask, expected", [
    # manual throughout: every sample in the period scores 1
    (np.zeros(2000), np.ones(2000), np.ones(2000)),
    # an automatic stretch of 3000 split by one unusable sample into 1500 and 1499
    (np.ones(3000), np.r_[np.ones(1500), 0, np.ones(1499)], np.r_[np.ones(1500), 0, np.ones(1499)]),
])
def test_task_periods_without_long_automatic_stretch(mode, mask, expected):
    res, _ = es.Task_11B_v2(free_op(len(mode)), d05(mode, 90), mask,
                            d1={}, d2={}, d3=rf.task_state_ini())
    np.testing.assert_array_equal(res["OP_saturation_array"], expected)
    assert res["OP_saturation_score"] == 1 and res["OP_saturation_len"] == int(mask.sum())
    assert res["task_msg_EN"] == MSG_EN


def test_task_missing_keys(monkeypatch):
    calls = []
    monkeypatch.setattr(es, "endstop_scan_v2",
                        lambda OP, MODE_EST: calls.append(1) or (0, 0, np.ones(len(OP), int)))
    with pytest.raises(KeyError, match="MODE_EST"):
        es.Task_11B_v2(np.zeros(5), {"mode_est_auto_rate": 80}, np.ones(5), {}, {}, {})
    assert calls == []
    # the rate is read only after the scores are computed
    with pytest.raises(KeyError, match="mode_est_auto_rate"):
        es.Task_11B_v2(np.zeros(5), {"MODE_EST": np.ones(5)}, np.ones(5), {}, {}, {})
    assert calls == [1]


def test_task_without_load_period_raises():
    with pytest.raises(ValueError, match="NaN"):
        es.Task_11B_v2(np.zeros(5), d05(np.ones(5)), np.zeros(5), d1={}, d2={}, d3={
            "error_code_all": 0, "warning_code_all": 0})


def test_task_calls_the_helpers_bound_in_the_module(monkeypatch):
    calls = []

    def scan(OP, MODE_EST):
        calls.append((OP, MODE_EST))
        return 0, 0, np.full(len(OP), 100)

    monkeypatch.setattr(es, "endstop_scan_v2", scan)
    monkeypatch.setattr(es, "equal_index_v6", lambda s, c: (5, [[2, 4, 2], [6, 9, 3]], []))
    op, mode = np.arange(10.0), np.arange(10) % 2
    res, _ = es.Task_11B_v2(op, d05(mode), np.ones(10), d1={}, d2={}, d3=rf.task_state_ini())
    assert len(calls) == 2
    np.testing.assert_array_equal(calls[1][0], op[6:9])
    np.testing.assert_array_equal(calls[1][1], mode[6:9])
    np.testing.assert_array_equal(res["OP_saturation_array"], [0, 0, 100, 100, 0, 0, 100, 100,
                                                               100, 0])


def test_task_through_the_entry_function(capsys, monkeypatch):
    # A workflow record that reaches the saturation task: the tasks before it are the real ones;
    # the next task stops the workflow so that the dictionaries can be read.
    n = 6000
    rng = np.random.default_rng(3)
    op = free_op(n)
    op[1000:1100] = 100.0   # saturated at the upper end
    op[2500:2600] = 0.0     # and at the lower end
    pv = 40 + 0.3 * op + rng.normal(0, 0.5, n)
    mode = np.ones(n)
    mode[4500:4600] = 0     # leaves an automatic tail of 1400 samples: not assessed
    request = {
        "loop_info": {"loop_id": 5, "loop_name": "FIC1", "data_sampling_time": 1,
                      "disp_sampling_time": 1},
        "loop_data": {"SP": [55.0] * n, "OP": op.tolist(), "PV": pv.tolist(),
                      "MODE": mode.tolist()},
        "loop_property": {"WPV_High_Limit": {"manual": 100}, "WPV_Low_Limit": {"manual": 0},
                          "Three_Sigma": {"flag": 0}},
    }

    class Reached(Exception):
        pass

    def next_task(*args, d1, d2, d3):
        raise Reached(d1, d3)

    monkeypatch.setattr(ld, "Task_19_v2", next_task)
    with pytest.raises(Reached) as e:
        ld.Loopguard_main(request)
    d1, d3 = e.value.args
    mask = d1["Loop_state_array"]
    assert mask.sum() > 0
    sat, score, count, _ = ref_task11b(op, np.asarray(d1["MODE_EST"]), mask, 100)
    np.testing.assert_array_equal(d1["OP_saturation_array"], sat)
    assert d1["OP_saturation_score"] == score and d1["OP_saturation_len"] == count
    assert (sat[1000:1100] == 1).all() and (sat[2500:2600] == 1).all()
    assert (sat[4600:] == 1).all()
    assert d3["work_flow_ctrl"] == 0
