"""Summary tasks: PV-constant flags and load, signal statistics, comprehensive score, state label
and message join. Oracles are numpy formulations of the same steps, computed in the tests."""

import inspect

import numpy as np
import pytest

import loopguard.misc_checks as mc

from compare import float_bits_equal
from oracles import ref_const_v6, ref_periods

LIMITS_0_200 = {"WPV_High_Limit": {"manual": 200}, "WPV_Low_Limit": {"manual": 0}}


def result_keys():
    """The result keys a workflow template holds for the summary tasks."""
    return ["SP", "OP", "PV", "MODE", "disp_x_axis", "Loop_state_array", "Loop_operating_state",
            "MODE_EST", "PV_const_array", "device_load_array", "device_load_score", "error_max",
            "error_min", "SP_mean", "PV_mean", "PV_max", "PV_min", "OP_mean", "OP_max", "OP_min",
            "OP_movement_count", "three_std_est", "comprehensive_score_array",
            "comprehensive_score", "loop_state_str", "loop_state_str_EN", "Monitor_Res_Msg_CN",
            "Monitor_Res_Msg_EN"]


@pytest.fixture
def wf(workflow):
    """d1, d2, d3 shaped like the workflow's dictionaries, with a stop request left over."""
    return workflow({k: None for k in result_keys()}, data_sampling_time=1, disp_sampling_time=1,
                    data_length=0, work_flow_ctrl=2)


# --------------------------------------------------------------------------------------------
# numpy oracles: the documented steps, literally


def ref_pv_const(pv, dst=1):
    if np.sum(np.where(np.abs(np.diff(pv)) > 1e-05, 1, 0)) == 0:
        return np.zeros(len(pv), dtype=int)
    out = np.ones(len(pv), dtype=int) * 100
    for a, b, length in ref_const_v6(pv, 2)[1]:
        if length >= max(60 // dst, 5):
            out[a:b] = 1
    return out


def ref_load(wpv, low, high):
    arr = np.ones(len(wpv))
    if low < high:
        arr = np.minimum(np.maximum(1, (100 / (high - low)) * (wpv - low)), 100)
    return arr.astype(int)


def ref_task03(pv, wpv, mask, prop):
    n = len(pv)
    pvc, load = np.ones(n, dtype=int), np.zeros(n, dtype=int)
    for s1, s2 in ref_periods(mask):
        pvc[s1:s2] = ref_pv_const(pv[s1:s2])
        load[s1:s2] = ref_load(wpv[s1:s2], prop["WPV_Low_Limit"]["manual"],
                               prop["WPV_High_Limit"]["manual"])
    return pvc, load, int(np.mean(load[load > 0]))


def ref_stats(sp, op, pv, k=1):
    three = 3 * np.std(pv)
    emax = np.max(pv - sp)
    if 0 > emax:
        emax = 0
    emin = np.min(pv - sp)
    if 0 < emin:
        emin = 0
    emin = abs(emin)
    moves = len(np.where(np.abs(np.diff(op[::k])) > 1e-05)[0])
    return (0, 0, emax, emin, np.mean(sp), np.mean(pv), np.max(pv), np.min(pv), np.mean(op),
            np.max(op), np.min(op), moves, three)


def ref_task41(bias, osc, bench, mask):
    score = np.zeros(len(mask))
    for s1, s2 in ref_periods(mask):
        w = [np.interp(a[s1:s2], [0, 100], [0.0, 1.0]) for a in (osc, bias, bench)]
        score[s1:s2] = 100 * w[2] * w[1] * w[0]
    pos = score[score > 0]
    return score, (int(np.round(np.mean(pos))) if len(pos) else 0)


def same_value(a, b):
    """Equal value and equal kind: a plain int stays a plain int, a numpy float a numpy float;
    floats bit for bit (a negative zero is not a zero)."""
    if type(a) is not type(b):
        return False
    return float_bits_equal(a, b) if isinstance(a, float) else a == b


def random_mask(rng, n):
    mask = np.ones(n)
    for _ in range(rng.integers(0, 4)):
        a = rng.integers(0, n)
        mask[a:a + rng.integers(1, max(2, n // 4))] = 0
    return mask


# --------------------------------------------------------------------------------------------
# Module layout and argument checks


def test_module_namespace_and_wrapping():
    names = [k for k in vars(mc) if not k.startswith("__")]
    assert names == ["np", "const_index_v6", "equal_index_v6", "get_subN_start_end_array",
                     "task_decorator2", "Task_42", "Task_61_v2", "Task_06_v2", "Task_03_v2",
                     "Task_41_v2", "PV_const_detection_v2", "load_classification_v2",
                     "get_PV_statistics"]
    for name in ["Task_42", "Task_61_v2", "Task_06_v2", "Task_03_v2", "Task_41_v2"]:
        task = getattr(mc, name)
        assert task.__wrapped__.__name__ == name and task.__name__ == name
        assert task.__doc__ is None
    assert mc.PV_const_detection_v2.__defaults__ == (1,) == mc.get_PV_statistics.__defaults__
    assert str(inspect.signature(mc.Task_61_v2)) == (
        "(*args_msg, key: 'str' = 'Monitor_Res_Msg_CN', d1: 'dict' = {}, d2: 'dict' = {}, "
        "d3: 'dict' = {})")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: mc.Task_03_v2(1, 2, 3, None, d1=None, d2={}, d3={}), TypeError,
     "Argument 'loop_property_dict' has incorrect type (expected dict, got NoneType)"),
    (lambda: mc.Task_06_v2(1, 2, 3, 4, "2", {}, {}, {}), TypeError,
     "Argument 'OP_resample_interval' has incorrect type (expected int, got str)"),
    (lambda: mc.Task_06_v2(1, 2, 3, 4, 1, {}, [], {}), TypeError,
     "Argument 'd2' has incorrect type (expected dict, got list)"),
    (lambda: mc.Task_41_v2(1, 2, 3, 4, {}, {}, None), TypeError,
     "Argument 'd3' has incorrect type (expected dict, got NoneType)"),
    (lambda: mc.Task_42("2", 1, 2, 3, 0, {}, {}, {}), TypeError,
     "Argument 'Loop_operating_state' has incorrect type (expected int, got str)"),
    (lambda: mc.Task_42(2, 1, 2, 3, None, {}, {}, {}), TypeError,
     "Argument 'overall_bias_flag' has incorrect type (expected int, got NoneType)"),
    (lambda: mc.Task_42(float("nan"), 1, 2, 3, 0, {}, {}, {}), ValueError, "NaN"),
    (lambda: mc.Task_61_v2("a", key=5), TypeError,
     "Argument 'key' has incorrect type (expected str, got int)"),
    (lambda: mc.Task_61_v2("a", d1=None), TypeError,
     "Argument 'd1' has incorrect type (expected dict, got NoneType)"),
    (lambda: mc.Task_61_v2("a", None, "b"), TypeError, 'can only concatenate str (not "NoneType")'),
])
def test_argument_checks(call, exc, message):
    with pytest.raises(exc, match=None) as info:
        call()
    assert message in str(info.value)


def test_failed_task_merges_nothing(wf):
    before = {k: dict(v) for k, v in wf.items()}
    with pytest.raises(TypeError):
        mc.Task_61_v2("a", 3, key="Monitor_Res_Msg_CN", **wf)
    assert wf == before


# --------------------------------------------------------------------------------------------
# PV-constant stretches and load


def moving(n):
    return np.arange(n, dtype=float) * 0.5


@pytest.mark.parametrize("equal_run, expected_flag", [(60, 1), (59, 100)])
def test_equal_run_of_60_is_constant(equal_run, expected_flag):
    pv = np.concatenate([moving(20), np.full(equal_run, 3.25), moving(20) + 100])
    flags = mc.PV_const_detection_v2(pv)[2]
    assert flags.dtype == np.int64
    np.testing.assert_array_equal(flags[20:20 + equal_run], expected_flag)
    assert (flags[:20] == 100).all() and (flags[20 + equal_run:] == 100).all()


@pytest.mark.parametrize("dst, min_run", [(1, 60), (2, 30), (13, 5), (120, 5)])
def test_minimum_run_follows_sampling_time(dst, min_run):
    for length, flag in [(min_run, 1), (min_run - 1, 100)]:
        pv = np.concatenate([moving(10), np.full(length, 7.0), moving(10) + 50])
        assert mc.PV_const_detection_v2(pv, dst)[2][10] == flag


@pytest.mark.parametrize("pv, expected", [
    ([0.0, 1e-05] * 40, [0] * 80),          # a step of exactly 1e-05 is no move
    ([2.0], [0]),
    ([], []),
    ([np.nan] * 5, [0] * 5),
])
def test_pv_never_moving(pv, expected):
    out = mc.PV_const_detection_v2(np.array(pv, dtype=float))
    assert out[:2] == (0, 0)
    np.testing.assert_array_equal(out[2], expected)
    assert out[2].dtype == np.int64


def test_zero_sampling_time_fails_only_with_a_run():
    assert (mc.PV_const_detection_v2(moving(10), 0)[2] == 100).all()
    with pytest.raises(ZeroDivisionError):
        mc.PV_const_detection_v2(np.r_[moving(5), [9.0, 9.0]], 0)


@pytest.mark.parametrize("low, high, wpv, expected", [
    (0, 9, [8.1], [89]),                    # 100 / 9 is formed first: 89, not 90
    (0, 200, [100, -50, 250, 2.5], [50, 1, 100, 1]),
    (5, 5, [3, 50, 500], [1, 1, 1]),
    (10, 0, [3, 50, 500], [1, 1, 1]),
    (np.float32(0), np.float32(9), [8.1], None),   # other number types: numpy's own arithmetic
])
def test_load_classification(low, high, wpv, expected):
    wpv = np.array(wpv, dtype=float)
    out = mc.load_classification_v2(wpv, {"manual": low}, {"manual": high})
    assert out[:2] == (0, 0) and out[2].dtype == np.int64
    np.testing.assert_array_equal(out[2], ref_load(wpv, low, high))
    if expected is not None:
        np.testing.assert_array_equal(out[2], expected)


def test_load_limit_errors():
    with pytest.raises(KeyError):
        mc.load_classification_v2(np.ones(3), {}, {"manual": 1})
    with pytest.raises(TypeError):
        mc.load_classification_v2(np.ones(3), {"manual": None}, {"manual": 1})


def test_task03_worked_example(wf):
    n = 300
    mask = np.zeros(n)
    mask[10:110] = 1        # period 1: PV moves, with a constant stretch of 60
    mask[150:151] = 1       # period 2: a single sample
    mask[200:260] = 1       # period 3: PV never moves
    pv = np.r_[moving(n)]
    pv[30:90] = 4.0
    pv[200:260] = 8.0
    pv[290:] = 1.0          # constant, but outside every period
    wpv = np.full(n, 100.0)
    wpv[150] = 102.0
    res, upd = mc.Task_03_v2(pv, wpv, mask, LIMITS_0_200, **wf)
    assert upd == {}
    pvc, load = res["PV_const_array"], res["device_load_array"]
    assert pvc.dtype == np.int64 and load.dtype == np.int64
    assert (pvc[mask == 0] == 1).all() and (load[mask == 0] == 0).all()
    assert (pvc[30:90] == 1).all() and (pvc[10:30] == 100).all() and (pvc[90:110] == 100).all()
    assert pvc[150] == 0 and (pvc[200:260] == 0).all()
    assert load[150] == 51 and (load[mask == 1][:100] == 50).all()
    # 160 samples at 50 and one at 51: the mean 50.006... truncates to 50
    assert res["device_load_score"] == 50 and type(res["device_load_score"]) is int
    assert res["task_msg_CN"] == "" and res["task_msg_EN"] == ""
    # published through the decorator: only keys the template holds; codes to d3
    assert wf["d1"]["PV_const_array"] is pvc and wf["d1"]["device_load_score"] == 50
    assert "task_msg_CN" not in wf["d1"]
    assert wf["d3"]["work_flow_ctrl"] == 0 and wf["d3"]["warning_code_all"] == 0


@pytest.mark.parametrize("loads, score", [([50.0, 51.0], 50), ([1.0, 1.0], 1)])
def test_task03_score_truncates(loads, score, wf):
    mask = np.array([1.0, 0.0, 1.0])
    wpv = np.array([loads[0] * 2, 0.0, loads[1] * 2])
    res, _ = mc.Task_03_v2(moving(3), wpv, mask, LIMITS_0_200, **wf)
    assert res["device_load_score"] == score


def test_task03_equal_limits_give_load_1(wf):
    prop = {"WPV_High_Limit": {"manual": 3}, "WPV_Low_Limit": {"manual": 3}}
    res, _ = mc.Task_03_v2(moving(50), moving(50), np.ones(50), prop, **wf)
    assert (res["device_load_array"] == 1).all() and res["device_load_score"] == 1


@pytest.mark.parametrize("n", [1, 61, 500, 5000])
def test_task03_matches_oracle(n, wf):
    rng = np.random.default_rng(n)
    pv = np.round(rng.standard_normal(n).cumsum(), 1)
    for _ in range(5):      # constant stretches of various lengths
        a = rng.integers(0, n)
        pv[a:a + rng.integers(1, 130)] = pv[a]
    wpv = rng.uniform(-20, 220, n)
    mask = random_mask(rng, n)
    mask[0] = 1
    prop = {"WPV_High_Limit": {"manual": 180.5}, "WPV_Low_Limit": {"manual": 12}}
    res, _ = mc.Task_03_v2(pv, wpv, mask, prop, **wf)
    pvc, load, score = ref_task03(pv, wpv, mask, prop)
    np.testing.assert_array_equal(res["PV_const_array"], pvc)
    np.testing.assert_array_equal(res["device_load_array"], load)
    assert res["device_load_score"] == score


def test_task03_without_load_period_under_optimised_interpreter(optimised_error):
    # with assertions off no period is scored and int() of the NaN mean refuses it
    setup = ("import numpy as np\nimport loopguard.misc_checks as mc\n"
             "lim = {'WPV_High_Limit': {'manual': 200}, 'WPV_Low_Limit': {'manual': 0}}")
    assert optimised_error(
        setup, "mc.Task_03_v2(np.arange(5.0), np.arange(5.0), np.zeros(5), lim, {}, {}, {})"
    ) == "ValueError cannot convert float NaN to integer"


def test_task03_failures(wf):
    with pytest.raises(AssertionError):
        mc.Task_03_v2(moving(5), moving(5), np.zeros(5), LIMITS_0_200, **wf)
    with pytest.raises(KeyError, match="WPV_High_Limit"):
        mc.Task_03_v2(moving(5), moving(5), np.ones(5), {"WPV_Low_Limit": {}}, **wf)
    with pytest.raises(KeyError, match="manual"):
        mc.Task_03_v2(moving(5), moving(5), np.ones(5),
                      {"WPV_High_Limit": {"manual": 1}, "WPV_Low_Limit": {}}, **wf)
    # a load signal shorter than the load period cannot be pasted
    with pytest.raises(ValueError, match="could not broadcast"):
        mc.Task_03_v2(moving(5), moving(3), np.ones(5), LIMITS_0_200, **wf)
    assert wf["d3"]["work_flow_ctrl"] == 2  # nothing merged


# --------------------------------------------------------------------------------------------
# Signal statistics


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 127, 128, 129, 1000, 8193, 100000])
def test_statistics_bit_exact(n):
    rng = np.random.default_rng(n)
    sp = rng.uniform(40, 60, n)
    pv = sp + rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n)
    op = rng.uniform(0, 100, n)
    op[rng.random(n) < 0.3] = 42.0
    for k in [1, 3, -2]:
        got = mc.get_PV_statistics(sp, op, pv, k)
        expected = ref_stats(sp, op, pv, k)
        assert len(got) == 13
        assert all(same_value(g, e) for g, e in zip(got, expected)), (got, expected)


@pytest.mark.filterwarnings("ignore:invalid value encountered")
@pytest.mark.parametrize("n", [2, 129, 1000])
@pytest.mark.parametrize("where", [0, 128, -1])
@pytest.mark.parametrize("signal, special", [("pv", np.nan), ("pv", -np.inf), ("op", np.nan),
                                             ("op", np.inf), ("sp", np.nan), ("op", -0.0)])
def test_statistics_with_special_samples(n, where, signal, special):
    # Every figure as numpy gives it when one sample is NaN, infinite or a negative zero (the
    # extremes and means are taken together, leaf by leaf of the sums).
    rng = np.random.default_rng(n)
    x = {"sp": rng.uniform(40, 60, n), "op": rng.uniform(0, 100, n), "pv": rng.uniform(40, 60, n)}
    x["op"][::3] = 0.0
    x[signal][min(where, n - 1) if where >= 0 else where] = special
    for k in [1, 2]:
        got = mc.get_PV_statistics(x["sp"], x["op"], x["pv"], k)
        expected = ref_stats(x["sp"], x["op"], x["pv"], k)
        assert all(same_value(g, e) for g, e in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("pv, error_max, error_min", [
    ([51.0, 53.0], np.float64(3.0), 0),          # above SP everywhere
    ([49.0, 47.5], 0, np.float64(2.5)),          # below SP everywhere
    ([50.0, 50.0], np.float64(0.0), np.float64(0.0)),
    ([48.0, 53.0, 50.0], np.float64(3.0), np.float64(2.0)),
])
def test_error_extremes(pv, error_max, error_min):
    pv = np.array(pv)
    got = mc.get_PV_statistics(np.full(len(pv), 50.0), np.zeros(len(pv)), pv)
    assert same_value(got[2], error_max) and same_value(got[3], error_min)


@pytest.mark.parametrize("n", [1, 2, 9, 130])
@pytest.mark.parametrize("where", [0, 1, -1])
@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("in_sp", [False, True])
def test_error_extremes_special_values(n, where, special, in_sp):
    # max and min of PV - SP as numpy takes them: NaN wherever it occurs, infinities as values
    rng = np.random.default_rng(n)
    sp, pv = rng.standard_normal(n) + 50.0, rng.standard_normal(n) + 50.0
    (sp if in_sp else pv)[where if n > 1 else 0] = special
    err = pv - sp
    hi, lo = np.max(err), np.min(err)
    got = mc.get_PV_statistics(sp, np.zeros(n), pv)
    assert same_value(got[2], 0 if 0 > hi else hi)
    assert same_value(got[3], 0 if 0 < lo else np.abs(lo))


@pytest.mark.parametrize("sp, pv", [
    (np.array([50.0]), np.array([49.0, np.nan, 53.0])),       # one SP sample against PV
    (np.array([51.0, 47.0, np.inf]), np.array([50.0])),      # one PV sample against SP
])
def test_error_extremes_broadcast(sp, pv):
    err = pv - sp
    hi, lo = np.max(err), np.min(err)
    got = mc.get_PV_statistics(sp, np.zeros(3), pv)
    assert same_value(got[2], 0 if 0 > hi else hi)
    assert same_value(got[3], 0 if 0 < lo else np.abs(lo))


@pytest.mark.parametrize("op, step, count", [
    ([0, 1, 1, 2, 2, 5], 2, 2),
    ([0, 1, 1, 2, 2, 5], 1, 3),
    ([0, 1, 1, 2, 2, 5], 10, 0),
    ([0, 1, 1, 2, 2, 5], -2, 2),
    ([0.0, 1e-05, 2e-05], 1, 0),             # steps of exactly 1e-05 do not count
    ([7.0], 1, 0),
])
def test_op_movement_count(op, step, count):
    op = np.array(op, dtype=float)
    got = mc.get_PV_statistics(np.zeros(len(op)), op, np.zeros(len(op)), step)
    assert got[11] == count and type(got[11]) is int


@pytest.mark.parametrize("args, exc, message", [
    ((np.zeros(2), np.zeros(2), np.zeros(2), 0), ValueError, "slice step cannot be zero"),
    ((np.zeros(2), np.zeros(2), np.zeros(2), 1.5), TypeError, "slice indices must be integers"),
    ((np.zeros(3), np.zeros(2), np.zeros(2)), ValueError, "could not be broadcast"),
    ((np.zeros(0), np.zeros(0), np.zeros(0)), ValueError, "zero-size array"),
    ((np.zeros(2), np.zeros(0), np.zeros(2)), ValueError, "zero-size array"),
])
def test_statistics_failures(args, exc, message):
    with pytest.raises(exc, match=message):
        mc.get_PV_statistics(*args)


def test_task06_selects_usable_samples(wf):
    rng = np.random.default_rng(6)
    n = 400
    sp, op, pv = (rng.uniform(0, 100, n) for _ in range(3))
    mask = np.zeros(n)
    mask[50:150] = 1
    mask[300:380] = 1
    wild = sp.copy(), op.copy(), pv.copy()
    for a in wild:
        a[mask == 0] = rng.uniform(-1e9, 1e9, int((mask == 0).sum()))
    res, upd = mc.Task_06_v2(*wild, mask, 2.9, **wf)  # step 2.9 is used as 2
    sel = mask == 1
    expected = ref_stats(sp[sel], op[sel], pv[sel], 2)
    assert list(res) == ["error_max", "error_min", "SP_mean", "PV_mean", "PV_max", "PV_min",
                         "OP_mean", "OP_max", "OP_min", "OP_movement_count", "three_std_est"]
    assert all(same_value(v, e) for v, e in zip(res.values(), expected[2:]))
    assert upd == {} and wf["d1"]["three_std_est"] is res["three_std_est"]
    assert wf["d3"]["work_flow_ctrl"] == 0


def test_task06_single_sample_and_mask_mismatch(wf):
    res, _ = mc.Task_06_v2(np.ones(3), np.ones(3), np.ones(3), np.array([0, 1, 0]), 1, **wf)
    assert res["three_std_est"] == 0.0 and res["OP_movement_count"] == 0
    with pytest.raises(IndexError, match="boolean index did not match"):
        mc.Task_06_v2(np.ones(4), np.ones(3), np.ones(3), np.ones(3), 1, **wf)


# --------------------------------------------------------------------------------------------
# Comprehensive score


def period_scores(blocks):
    """Score arrays from (length, bias, oscillation, benchmark, in_load) blocks."""
    cols = [np.concatenate([np.full(b[0], b[i], dtype=float) for b in blocks]) for i in range(1, 5)]
    return cols


@pytest.mark.parametrize("blocks, overall, first", [
    ([(20, 50, 50, 50, 1)], 12, 12),                          # 12.5 per sample
    ([(20, 100, 100, 100, 1)], 100, 100),
    ([(20, 10, 10, 10, 1)], 0, 0),                            # 0.1 counts, published as 0
    ([(50, 10, 10, 10, 1), (50, 100, 100, 100, 1)], 50, 0),   # mean 50.05
    ([(100, 20, 100, 100, 1), (1, 0, 0, 0, 0), (300, 30, 100, 100, 1)], 28, 20),  # 27.5
    ([(300, 20, 100, 100, 1), (1, 0, 0, 0, 0), (100, 30, 100, 100, 1)], 22, 20),  # 22.5
    ([(10, 150, 200, 101, 1), (10, -5, 50, 50, 1)], 100, 100),  # above 100 weighs 1, below 0 is 0
    ([(10, 0, 90, 90, 1), (10, 80, 80, 80, 0)], 0, 0),         # a score 0; outside the periods
    ([(5, 70, 70, 70, 0), (20, 50, 50, 50, 1), (3, 70, 70, 70, 0)], 12, 0),  # gaps at both ends
])
def test_comprehensive_score(blocks, overall, first, wf):
    bias, osc, bench, mask = period_scores(blocks)
    res, upd = mc.Task_41_v2(bias, osc, bench, mask, **wf)
    arr = res["comprehensive_score_array"]
    assert arr.dtype == np.int32 and len(arr) == len(mask) and arr[0] == first
    assert res["comprehensive_score"] == overall and type(res["comprehensive_score"]) is int
    assert (arr[mask == 0] == 0).all()
    assert wf["d1"]["comprehensive_score"] == overall and wf["d1"]["comprehensive_score_array"] is arr
    assert upd == {} and res["task_msg_CN"] == "" == res["task_msg_EN"]


@pytest.mark.parametrize("mask", [np.zeros(10), np.zeros(0)])
def test_comprehensive_score_without_load(mask, wf):
    res, _ = mc.Task_41_v2(None, None, None, mask, **wf)  # the arrays are never used
    assert res["comprehensive_score"] == 0
    assert res["comprehensive_score_array"].dtype == np.int32
    np.testing.assert_array_equal(res["comprehensive_score_array"], np.zeros(len(mask)))


@pytest.mark.parametrize("n", [1, 9, 130, 3000, 20000])
def test_comprehensive_score_matches_oracle(n, wf):
    rng = np.random.default_rng(n + 41)
    bias, osc = rng.integers(-5, 110, n), rng.uniform(-5, 110, n)
    bench = rng.integers(0, 101, n).astype(float)
    mask = random_mask(rng, n)
    score, overall = ref_task41(bias, osc, bench, mask)
    res, _ = mc.Task_41_v2(bias, osc, bench, mask, **wf)
    np.testing.assert_array_equal(res["comprehensive_score_array"], score.astype(np.int32))
    assert res["comprehensive_score"] == overall


@pytest.mark.parametrize("form", [
    lambda a: a,                                   # int64, read in place
    lambda a: np.repeat(a, 2)[::2],                # int64 view: converted
    lambda a: a.astype(np.int32),
    lambda a: a.astype(float),
    lambda a: list(a),
])
def test_comprehensive_score_reads_every_score_form_alike(form, wf):
    rng = np.random.default_rng(7)
    n = 5000  # blocks of the weight product and a period edge inside them
    bias, osc, bench = (rng.integers(-5, 110, n) for _ in range(3))
    mask = random_mask(rng, n)
    score, overall = ref_task41(bias, osc, bench, mask)
    res, _ = mc.Task_41_v2(form(bias), form(osc), form(bench), mask, **wf)
    np.testing.assert_array_equal(res["comprehensive_score_array"], score.astype(np.int32))
    assert res["comprehensive_score"] == overall


def test_comprehensive_score_short_array(wf):
    with pytest.raises(ValueError, match="could not be broadcast|could not broadcast"):
        mc.Task_41_v2(np.full(5, 50.0), np.full(3, 50.0), np.full(5, 50.0), np.ones(5), **wf)


def test_comprehensive_score_nan_does_not_count(wf):
    osc = np.array([50.0, np.nan, 50.0])
    res, _ = mc.Task_41_v2(np.full(3, 100.0), osc, np.full(3, 100.0), np.ones(3), **wf)
    assert res["comprehensive_score"] == 50
    np.testing.assert_array_equal(res["comprehensive_score_array"], [50, 0, 50])


# --------------------------------------------------------------------------------------------
# Operating-state label

INVALID, TRACKING = ("无效", "Invalid"), ("跟踪", "Tracking")
MANUAL, SAT_MANUAL = ("手动控制", "Manual Control"), ("饱和手动", "Saturated Manual")
SAT_AUTO, AUTO = ("饱和自动", "Saturated Auto"), ("自动控制", "Auto Control")


def flags(share, n=10):
    a = np.zeros(n)
    a[:int(round(share * n))] = 1
    return a


@pytest.mark.parametrize("state, tracking, saturation, bias, flag, label", [
    (0, None, None, None, 0, INVALID),                        # row 1: no mean is taken
    (1, flags(0.6), None, None, 0, TRACKING),                 # row 2
    (2, flags(0.6), None, None, 0, TRACKING),
    (7, flags(0.6), None, None, 0, TRACKING),
    (1, flags(0.5), None, None, 0, MANUAL),                   # row 3: 0.5 is not tracking
    (1, flags(0.5), None, None, 1, SAT_MANUAL),               # row 4
    (1, flags(0.0), None, None, -1, SAT_MANUAL),
    (2, flags(0.0), np.full(4, 49.9), np.full(4, 59.9), 0, SAT_AUTO),   # row 5
    (2, flags(0.0), np.full(4, 50.0), np.full(4, 0.0), 0, AUTO),        # row 6: strict
    (2, flags(0.0), np.full(4, 10.0), np.full(4, 60.0), 0, AUTO),
    (2, flags(0.0), np.full(4, 50.0), None, 0, AUTO),          # offset mean never taken
    (3, flags(0.5), None, None, 0, INVALID),                  # row 7
    (-1, flags(0.0), None, None, 0, INVALID),
    (2.7, [0, 0], [10, 10], [10, 10], 0.2, SAT_AUTO),         # numbers converted, lists averaged
    (2, np.zeros(0), np.zeros(0), None, 0, AUTO),              # empty means are NaN: no row holds
])
def test_state_label_table(state, tracking, saturation, bias, flag, label, wf):
    res, upd = mc.Task_42(state, tracking, saturation, bias, flag, **wf)
    assert list(res.items()) == [("loop_state_str", label[0]), ("loop_state_str_EN", label[1])]
    assert upd == {}
    assert (wf["d1"]["loop_state_str"], wf["d1"]["loop_state_str_EN"]) == label
    assert wf["d3"]["work_flow_ctrl"] == 0


def test_state_label_masked_array_mean_is_numpys(wf):
    sat = np.ma.masked_array([90.0, 10.0], mask=[True, False])  # numpy's mean: 10
    res, _ = mc.Task_42(2, np.zeros(2), sat, np.zeros(2), 0, **wf)
    assert res["loop_state_str_EN"] == "Saturated Auto"


def test_state_label_means_run_over_whole_arrays(wf):
    # saturation 80 inside the load period, 0 outside: the whole-array mean 40 is below 50
    sat = np.r_[np.zeros(50, dtype=np.int64), np.full(50, 80, dtype=np.int64)]
    bias = np.r_[np.zeros(50, dtype=np.int64), np.full(50, 100, dtype=np.int64)]
    res, _ = mc.Task_42(2, np.zeros(100, dtype=np.int64), sat, bias, 0, **wf)
    assert res["loop_state_str_EN"] == "Saturated Auto"


# --------------------------------------------------------------------------------------------
# Message join


@pytest.mark.parametrize("fragments, key, joined", [
    (("回路自动。", "", "PV与SP无偏。"), "Monitor_Res_Msg_CN", "回路自动。PV与SP无偏。"),
    (("The loop is automatic. ", "", "PV and SP are unbiased. "), "Monitor_Res_Msg_EN",
     "The loop is automatic. PV and SP are unbiased. "),
    ((), "Monitor_Res_Msg_EN", ""),
    (("", "", ""), "Monitor_Res_Msg_CN", ""),
    (("a (0.5) ", "a (0.5) "), "Monitor_Res_Msg_EN", "a (0.5) a (0.5) "),
])
def test_message_join(fragments, key, joined, wf):
    res, upd = mc.Task_61_v2(*fragments, key=key, **wf)
    assert res == {key: joined} and upd == {}  # the control entries went to d3
    assert wf["d1"][key] == joined


def test_message_join_defaults_stay_empty(wf):
    defaults = mc.Task_61_v2.__wrapped__.__kwdefaults__
    for _ in range(3):
        res, _ = mc.Task_61_v2("x. ", "y. ")
        assert res == {"work_flow_ctrl": 0, "error_code": 0, "warning": 0,
                       "Monitor_Res_Msg_CN": "x. y. "}
    assert defaults["d1"] == {} and defaults["d2"] == {} and defaults["d3"] == {}
    assert mc.Task_61_v2.__wrapped__.__kwdefaults__["d1"] is defaults["d1"]


def test_message_join_unknown_key_is_not_published(wf):
    before = dict(wf["d1"])
    res, _ = mc.Task_61_v2("x", key="other", **wf)
    assert res["other"] == "x" and wf["d1"] == before


# --------------------------------------------------------------------------------------------
# The summary tasks in workflow order, with stub score arrays for the assessment tasks


def test_summary_results_reach_the_workflow_dictionaries(wf):
    n = 200
    mask = np.r_[np.zeros(20), np.ones(180)]
    d1 = wf["d1"]
    d1["Loop_state_array"] = mask
    d1["Loop_operating_state"] = 2
    inside = mask == 1
    bias_score = np.where(inside, 50, 0).astype(np.int64)       # stand-ins for the offset,
    osc_score = np.where(inside, 50, 0).astype(np.int64)        # oscillation, benchmark and
    bench_score = np.where(inside, 50, 0).astype(np.int64)      # saturation score arrays
    sat_score = np.where(inside, 90, 0).astype(np.int64)
    tracking = np.zeros(n, dtype=np.int64)

    mc.Task_41_v2(PV_bias_array=bias_score, oscillation_array=osc_score,
                  PV_benchmark_array=bench_score, loop_state_array=d1["Loop_state_array"], **wf)
    mc.Task_42(Loop_operating_state=d1["Loop_operating_state"], SP_tracking_flag_array=tracking,
               OP_saturation_array=sat_score, PV_bias_score_array=bias_score,
               overall_bias_flag=1, **wf)
    cn = ["回路自动。", "", "PV与SP有偏。", "", "", ""]
    en = ["The loop is automatic. ", "", "PV and SP are biased. ", "", "", ""]
    mc.Task_61_v2(*cn, key="Monitor_Res_Msg_CN", **wf)
    mc.Task_61_v2(*en, key="Monitor_Res_Msg_EN", **wf)

    assert d1["comprehensive_score"] == 12
    assert (d1["comprehensive_score_array"] == np.where(inside, 12, 0)).all()
    # means over the whole arrays: saturation 81 and offset 45, so "Auto Control"
    assert (d1["loop_state_str"], d1["loop_state_str_EN"]) == AUTO
    assert d1["Monitor_Res_Msg_CN"] == "回路自动。PV与SP有偏。"
    assert d1["Monitor_Res_Msg_EN"] == "The loop is automatic. PV and SP are biased. "
    assert set(d1) == set(result_keys())
    assert wf["d3"]["work_flow_ctrl"] == 0 and wf["d3"]["error_code_all"] == 0
    assert wf["d2"] == {}


# --------------------------------------------------------------------------------------------
# Names looked up at call time


def test_rebound_helpers_are_called(monkeypatch, wf):
    calls = []

    def stats(SP, OP, PV, OP_resample_interval=1):
        calls.append(("stats", len(PV), OP_resample_interval))
        return (0, 0) + tuple(range(11))

    def pv_const(PV, data_sampling_time=1):
        calls.append(("pv", len(PV)))
        return 0, 0, np.full(len(PV), 7)

    def periods(s, c, length_threshold=1, const_threshold=1e-05):
        calls.append(("periods", c))
        return 4, [[2, 6, 4]], [[0, 2, 2], [6, 8, 2]]

    monkeypatch.setattr(mc, "get_PV_statistics", stats)
    monkeypatch.setattr(mc, "PV_const_detection_v2", pv_const)
    monkeypatch.setattr(mc, "equal_index_v6", periods)
    res, _ = mc.Task_06_v2(np.ones(8), np.ones(8), np.ones(8), np.r_[np.ones(5), np.zeros(3)], 3,
                           **wf)
    assert res["error_max"] == 0 and res["three_std_est"] == 10
    res, _ = mc.Task_03_v2(moving(8), moving(8) * 10, np.ones(8), LIMITS_0_200, **wf)
    np.testing.assert_array_equal(res["PV_const_array"], [1, 1, 7, 7, 7, 7, 1, 1])
    np.testing.assert_array_equal(res["device_load_array"], [0, 0, 5, 7, 10, 12, 0, 0])
    assert calls == [("stats", 5, 3), ("periods", 1), ("pv", 4)]


def test_rebound_run_search_in_pv_flags(monkeypatch):
    monkeypatch.setattr(mc, "const_index_v6", lambda s, n, t=1e-05: (3, [[1, 4, 3]], []))
    out = mc.PV_const_detection_v2(moving(6), 60)  # minimum run max(1, 5) = 5: run too short
    np.testing.assert_array_equal(out[2], [100] * 6)
    out = mc.PV_const_detection_v2(moving(6), 30.0)  # 60 // 30.0 = 2.0 -> max(2.0, 5) = 5
    np.testing.assert_array_equal(out[2], [100] * 6)
    monkeypatch.setattr(mc, "const_index_v6", lambda s, n, t=1e-05: (5, [[1, 6, 5]], []))
    np.testing.assert_array_equal(mc.PV_const_detection_v2(moving(6))[2], [100] * 6)
    np.testing.assert_array_equal(mc.PV_const_detection_v2(moving(6), 13)[2],
                                  [100, 1, 1, 1, 1, 1])


def test_python_run_searches_give_the_same_results(monkeypatch, wf):
    import loopguard.utilities as u

    rng = np.random.default_rng(12)
    n = 3000
    pv = np.round(rng.standard_normal(n).cumsum(), 1)
    pv[100:400] = 2.0
    pv[900:960] = 5.0
    mask = random_mask(rng, n)
    mask[0] = 1
    scores = [rng.integers(0, 101, n) for _ in range(3)]
    prop = {"WPV_High_Limit": {"manual": 150}, "WPV_Low_Limit": {"manual": -3.5}}

    def run():
        r3, _ = mc.Task_03_v2(pv, pv * 10, mask, prop, **wf)
        r41, _ = mc.Task_41_v2(*scores, mask, **wf)
        return r3, r41

    native = run()
    monkeypatch.setattr(mc, "equal_index_v6", lambda *a, **k: u.equal_index_v6(*a, **k))
    monkeypatch.setattr(mc, "const_index_v6", lambda *a, **k: u.const_index_v6(*a, **k))
    through_python = run()
    for a, b in zip(native, through_python):
        assert a.keys() == b.keys()
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])
