"""Input screening (record length, PV movement) and the per-sample validity mask."""

import types

import numpy as np
import pytest

import loopguard.input_screen as s
import loopguard.loop_dispatch as ld
import loopguard.utilities as u

SHORT_CN = "回路无效。数据长度过短。"
SHORT_EN = "The loop is invalid. The data length is too short. "
PV_CONST_CN = "回路无效。PV长时间为常数。"
PV_CONST_EN = "The loop is invalid. The PV is constant for a long time. "
OP_IDLE_CN = "回路无效。操作变量动作过少。"
OP_IDLE_EN = "The loop is invalid. The OP moves too little. "
OUT_CN = "负荷数据在界线外。"
OUT_EN = "The load data is outside the boundary. "

NO_LIMITS = {"WPV_High_Limit": {"manual": 0}, "WPV_Low_Limit": {"manual": 0}}
# In-limit samples are those with WPV 1.0 (the limits 0.5 and 1.5).
LIMITS = {"WPV_High_Limit": {"manual": 1.5}, "WPV_Low_Limit": {"manual": 0.5}}


@pytest.fixture
def flow(workflow):
    """The three workflow dictionaries as the dispatcher creates them (relevant keys only)."""
    d1 = {"Loop_state_array": None, "Monitor_Res_Msg_CN": "x", "Monitor_Res_Msg_EN": "x"}
    return tuple(workflow(d1, work_flow_ctrl=7).values())


def moving(n):
    """A signal that moves at every step."""
    return np.arange(n, dtype=float)


def limits(high, low):
    return {"manual": high}, {"manual": low}


# --------------------------------------------------------------------------------------------
# Module


def test_module_namespace_and_wrapping():
    names = [k for k in vars(s) if not k.startswith("__")]
    assert names == [
        "np",
        "const_index_v6",
        "equal_index_v6",
        "get_subN_start_end_array",
        "task_decorator2",
        "Task_01A",
        "Task_01B",
        "loop_state_estimation",
    ]
    assert s.np is np and s.equal_index_v6 is u.equal_index_v6
    for task in (s.Task_01A, s.Task_01B):
        assert task.__wrapped__.__name__ == task.__name__
        assert task.__module__ == "loopguard.input_screen"
        assert task.__annotations__ == {"d1": "dict", "d2": "dict", "d3": "dict"}
    assert not hasattr(s.loop_state_estimation, "__wrapped__")


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda d: s.Task_01A(moving(5), 1, d, {}, {}),
            "Argument 'd1' has incorrect type (expected dict, got types.SimpleNamespace)",
        ),
        (
            lambda d: s.Task_01A(moving(5), 1, {}, {}, type("D", (dict,), {})()),
            "Argument 'd3' has incorrect type (expected dict, got D)",
        ),
        (
            lambda d: s.Task_01B(moving(5), moving(5), moving(5), 1, NO_LIMITS, {}, None, {}),
            "Argument 'd2' has incorrect type (expected dict, got NoneType)",
        ),
    ],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError) as exc:
        call(types.SimpleNamespace())
    assert str(exc.value) == message


# --------------------------------------------------------------------------------------------
# Input screening


@pytest.mark.parametrize(
    "pv, dst, error_code, warning",
    [
        (moving(1799), 1, 2, 0),
        (moving(1800), 1, 0, 0),
        (moving(256), 7, 2, 0),
        (moving(257), 7, 0, 0),
        (moving(256), 7.0, 2, 0),  # floor division of a float: 257.0
        (moving(257), 7.0, 0, 0),
        (moving(2), 2000, 0, 0),  # bound 0: no record is too short
        (moving(0), 2000, 0, 1),  # no step at all: never moves
        (moving(1), 2000, 0, 1),
        (np.zeros(100), 1, 2, 0),  # too short and constant: only the length finding
        (np.r_[np.zeros(1799), 1e-05], 1, 0, 1),  # a step of exactly 1e-05 is no movement
        (np.r_[np.zeros(1799), 2e-05], 1, 0, 0),
        (np.r_[np.full(900, np.nan), np.zeros(900)], 1, 0, 1),  # NaN steps never count
        (list(moving(1800)), 1, 0, 0),
    ],
)
def test_task_01a_outcomes(flow, pv, dst, error_code, warning):
    d1, d2, d3 = flow
    result = s.Task_01A(pv, dst, d1=d1, d2=d2, d3=d3)
    texts = {2: (SHORT_CN, SHORT_EN), 1: (PV_CONST_CN, PV_CONST_EN), 0: ("", "")}[
        error_code or warning
    ]
    assert result == ({"Monitor_Res_Msg_CN": texts[0], "Monitor_Res_Msg_EN": texts[1]}, {})
    assert type(result) is tuple
    stop = 2 if (error_code or warning) else 0
    assert d3 == {"error_code_all": error_code, "warning_code_all": warning, "work_flow_ctrl": stop}
    assert (d1["Monitor_Res_Msg_CN"], d1["Monitor_Res_Msg_EN"]) == texts
    assert d2 == {}


def test_task_01a_without_the_workflow_dictionaries_keeps_its_control_entries():
    task_return_dict, update = s.Task_01A(np.zeros(1800), 1, {}, {}, {})
    assert list(task_return_dict.items()) == [
        ("work_flow_ctrl", 2),
        ("error_code", 0),
        ("warning", 1),
        ("Monitor_Res_Msg_CN", PV_CONST_CN),
        ("Monitor_Res_Msg_EN", PV_CONST_EN),
    ]
    assert update == {}


@pytest.mark.parametrize(
    "pv, dst, error",
    [
        (moving(10), 0, ZeroDivisionError),
        (moving(10), None, TypeError),
        (5.0, 1, TypeError),  # no length
        (np.array(5.0), 1, TypeError),
    ],
)
def test_task_01a_errors(flow, pv, dst, error):
    d1, d2, d3 = flow
    with pytest.raises(error):
        s.Task_01A(pv, dst, d1=d1, d2=d2, d3=d3)
    assert d3["work_flow_ctrl"] == 7  # nothing merged


# --------------------------------------------------------------------------------------------
# Validity mask: the path without load limits


@pytest.mark.parametrize("high, low", [(0, 0), (3.0, 5.0), (5, 5.0)])
@pytest.mark.parametrize(
    "op, usable",
    [
        (np.array([0.0, 1e-05, 0.0, 1e-05]), True),  # three steps of exactly 1e-05 count
        (np.array([0.0, 1e-05, 0.0]), False),
        (np.r_[np.zeros(50), 1.0, np.full(50, 3.0)], False),  # two moves
        (np.r_[np.zeros(50), 1.0, np.full(50, 3.0), 9.0], True),
        (np.array([0.0, 9.99e-06, 0.0, 9.99e-06, 0.0]), False),
        (np.array([]), False),
    ],
)
def test_mask_without_load_limits(high, low, op, usable):
    # PV and WPV are not read on this path.
    error_code, warning, mask, cn, en = s.loop_state_estimation(
        None, op, None, 0, *limits(high, low)
    )
    assert (error_code, type(error_code), type(warning)) == (0, int, int)
    assert mask.dtype == np.float64 and mask.shape == op.shape
    if usable:
        assert np.all(mask == 1.0) and (warning, cn, en) == (0, "", "")
    else:
        assert np.all(mask == 0.0) and (warning, cn, en) == (2, OP_IDLE_CN, OP_IDLE_EN)


# --------------------------------------------------------------------------------------------
# Validity mask: the path with load limits


def in_limit(n, runs):
    """WPV of n samples, in limits (1.0) on the given [start, end) runs, out of limits (3.0)."""
    wpv = np.full(n, 3.0)
    for a, b in runs:
        wpv[a:b] = 1.0
    return wpv


@pytest.mark.parametrize(
    "dst, run_length, kept, warning",
    [
        (1, 1799, False, 4),  # too short: dropped without a code
        (1, 1800, True, 0),
        (7, 1799, True, 0),  # 1799 // 7 == 1800 // 7
        (7, 1798, False, 4),
        (7.0, 1799, True, 0),
        (7.0, 1798, False, 4),
        (10, 1799, False, 4),  # 179 < 180
        (11, 1793, True, 0),
        (11, 1792, False, 4),
        (2000, 1, False, 12),  # never too short, but a single sample has no PV step: 8 + 4
        (2000, 2, True, 0),
    ],
)
def test_run_length_test(dst, run_length, kept, warning):
    n = run_length + 10
    wpv = in_limit(n, [(5, 5 + run_length)])
    error_code, w, mask, cn, en = s.loop_state_estimation(
        moving(n), None, wpv, dst, *limits(1.5, 0.5)
    )
    expected = np.zeros(n, dtype=np.int64)
    if kept:
        expected[5 : 5 + run_length] = 1
    assert mask.dtype == np.int64
    np.testing.assert_array_equal(mask, expected)
    assert (error_code, w) == (0, warning)
    assert (cn, en) == (("", "") if kept else (OUT_CN, OUT_EN))


@pytest.mark.parametrize(
    "pv_const_runs, moving_runs, warning, texts",
    [
        (2, 0, 20, (OUT_CN, OUT_EN)),  # 8 + 8 + 4
        (1, 1, 8, ("", "")),
        (3, 2, 24, ("", "")),
        (0, 0, 4, (OUT_CN, OUT_EN)),  # WPV out of limits everywhere
    ],
)
def test_constant_pv_runs_are_dropped_with_a_code_each(pv_const_runs, moving_runs, warning, texts):
    # Runs of 1800 samples separated by 10 out-of-limit samples; the constant ones come first.
    k = pv_const_runs + moving_runs
    runs = [(10 + i * 1810, 10 + i * 1810 + 1800) for i in range(k)]
    n = 10 + k * 1810 + 5
    pv = moving(n)
    for a, b in runs[:pv_const_runs]:
        pv[a:b] = 42.0 + np.linspace(0, 1e-05, b - a)  # steps far below 1e-05
    _, w, mask, cn, en = s.loop_state_estimation(pv, None, in_limit(n, runs), 1, *limits(1.5, 0.5))
    expected = np.zeros(n, dtype=np.int64)
    for a, b in runs[pv_const_runs:]:
        expected[a:b] = 1
    np.testing.assert_array_equal(mask, expected)
    assert (w, (cn, en)) == (warning, texts)


@pytest.mark.parametrize(
    "edit, expected_ones, warning",
    [
        ({}, 1900, 0),
        ({1000: np.nan}, 0, 4),  # NaN is outside: two runs, both shorter than 1800
        ({1899: 1.5 + 1e-9}, 1899, 0),
        ({0: 0.5 - 1e-9}, 1899, 0),
    ],
)
def test_limits_are_inclusive(edit, expected_ones, warning):
    wpv = np.full(1900, 1.0)
    wpv[:50] = 0.5  # the low limit
    wpv[-50:] = 1.5  # the high limit
    for i, v in edit.items():
        wpv[i] = v
    _, w, mask, _, _ = s.loop_state_estimation(moving(1900), None, wpv, 1, *limits(1.5, 0.5))
    assert (int(mask.sum()), w) == (expected_ones, warning)


@pytest.mark.parametrize(
    "high_dict, low_dict, error",
    [
        ({}, {}, "manual"),
        ({"manual": 1.0}, {}, "manual"),
    ],
)
def test_missing_limit_entries(high_dict, low_dict, error):
    with pytest.raises(KeyError, match=error):
        s.loop_state_estimation(moving(3), moving(3), moving(3), 1, high_dict, low_dict)


HIGH = "WPV_High_Limit manual must be a number (the upper load limit), got"
LOW = "WPV_Low_Limit manual must be a number (the lower load limit), got"


# Load limits that the steps cannot use fail with the error the steps give (hosts catch by
# type), its text naming the limit; the step's own error is kept as the cause.
@pytest.mark.parametrize(
    "high, low, exc, text",
    [
        (None, 0, TypeError, f"{HIGH} None"),
        (0, None, TypeError, f"{LOW} None"),
        (None, None, TypeError, f"{HIGH} None"),
        (np.array([1.0, 2.0]), None, TypeError, f"{LOW} None"),
        ("100", 0.5, TypeError, f"{HIGH} '100'"),
        ({}, 0, TypeError, f"{HIGH} {{}}"),
        (np.array([1.0, 2.0]), 0, ValueError, f"{HIGH} an array of shape (2,)"),
        # comparable texts: the path with limits reads the lower limit first
        ("3", "20", TypeError, f"{LOW} '20'"),
        (1.5, "0.5", TypeError, f"{LOW} '0.5'"),
    ],
)
def test_unusable_limits_name_the_limit(high, low, exc, text):
    with pytest.raises(exc) as info:
        s.loop_state_estimation(moving(3), moving(3), moving(3), 1, *limits(high, low))
    assert type(info.value) is exc and str(info.value) == text
    assert isinstance(info.value.__cause__, exc)


@pytest.mark.parametrize(
    "high, low, dtype, warning",
    [
        ("100", "20", np.float64, 0),  # "100" <= "20" as texts compare: no usable limits
        (True, 1, np.float64, 0),
        (float("nan"), 0.5, np.int64, 4),  # limits, and no sample within NaN
    ],
)
def test_limits_the_steps_can_compare_are_answered(high, low, dtype, warning):
    _, w, mask, _, _ = s.loop_state_estimation(moving(5), moving(5), moving(5), 1,
                                               *limits(high, low))
    assert (mask.dtype, w) == (dtype, warning)
    assert mask.tolist() == ([1.0] * 5 if dtype is np.float64 else [0] * 5)


@pytest.mark.parametrize(
    "prop, text",
    [
        (None, "loop_property must be a dict holding WPV_High_Limit and WPV_Low_Limit, got None"),
        ([1], "loop_property must be a dict holding WPV_High_Limit and WPV_Low_Limit, got [1]"),
        ({"WPV_High_Limit": None, "WPV_Low_Limit": {"manual": 0}},
         "WPV_High_Limit must be a dict holding the manual upper load limit, got None"),
        ({"WPV_High_Limit": {"manual": 1}, "WPV_Low_Limit": 0.5},
         "WPV_Low_Limit must be a dict holding the manual lower load limit, got 0.5"),
    ],
)
def test_task_01b_names_unusable_property_entries(flow, prop, text):
    d1, d2, d3 = flow
    with pytest.raises(TypeError) as info:
        s.Task_01B(moving(5), moving(5), moving(5), 1, prop, d1=d1, d2=d2, d3=d3)
    assert str(info.value) == text and isinstance(info.value.__cause__, TypeError)


def test_uncomparable_limits_and_zero_sampling_time():
    with pytest.raises(TypeError):
        s.loop_state_estimation(
            moving(3), moving(3), moving(3), 1, {"manual": None}, {"manual": 1.0}
        )
    # The zero sampling time is met only at the first in-limit run.
    with pytest.raises(ZeroDivisionError):
        s.loop_state_estimation(moving(5), None, in_limit(5, [(1, 3)]), 0, *limits(1.5, 0.5))
    _, w, mask, _, _ = s.loop_state_estimation(
        moving(5), None, in_limit(5, []), 0, *limits(1.5, 0.5)
    )
    assert w == 4 and mask.dtype == np.int64


@pytest.mark.parametrize(
    "high, low, dtype, warning, texts",
    [(0, 0, np.float64, 2, (OP_IDLE_CN, OP_IDLE_EN)), (2.0, 1.0, np.int64, 4, (OUT_CN, OUT_EN))],
)
def test_empty_record(high, low, dtype, warning, texts):
    e = np.array([])
    _, w, mask, cn, en = s.loop_state_estimation(e, e, e, 1, *limits(high, low))
    assert mask.dtype == dtype and mask.shape == (0,)
    assert (w, (cn, en)) == (warning, texts)


def reference_mask(pv, op, wpv, dst, high, low):
    """The validity mask written with numpy's whole-array operations."""
    if high <= low:
        moves = int(np.sum(np.where(np.abs(np.diff(op)) >= 0.00001, 1, 0)))
        if moves > 2:
            return 0, np.ones(len(op)), ""
        return 2, np.zeros(len(op)), "x"
    mask = np.where(np.logical_and(wpv >= low, wpv <= high), 1, 0)
    edges = np.diff(np.r_[0, mask, 0])
    runs = zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))
    warning = 0
    for a, b in runs:
        if (b - a) // dst < 1800 // dst:
            mask[a:b] = 0
        elif np.sum(np.abs(np.diff(pv[a:b])) > 1e-05) == 0:
            mask[a:b] = 0
            warning += 8
    if mask.sum() == 0:
        return warning + 4, mask, "x"
    return warning, mask, ""


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("dst", [1, 3, 7])
def test_mask_against_a_numpy_reference(seed, dst):
    rng = np.random.default_rng(seed)
    # Stretches of random lengths in and out of limits, PV moving or frozen stretch by stretch.
    lengths = rng.integers(1, 2600, size=12)
    wpv = np.concatenate([np.full(k, rng.choice([0.2, 0.5, 1.0, 1.5, 1.7])) for k in lengths])
    pv = np.concatenate(
        [rng.normal(size=k) if rng.random() < 0.6 else np.full(k, 3.0) for k in lengths]
    )
    op = rng.normal(size=len(pv))
    want_warning, want_mask, want_text = reference_mask(pv, op, wpv, dst, 1.5, 0.5)
    _, warning, mask, cn, _ = s.loop_state_estimation(pv, op, wpv, dst, *limits(1.5, 0.5))
    np.testing.assert_array_equal(mask, want_mask)
    assert warning == want_warning
    assert bool(cn) == bool(want_text)


# --------------------------------------------------------------------------------------------
# Task_01B


def test_task_01b_publishes_the_mask_and_messages(flow):
    d1, d2, d3 = flow
    n = 2000
    wpv = in_limit(n, [(0, 1800), (1850, 1990)])
    lp = {"WPV_High_Limit": {"manual": 1.5, "auto": 9}, "WPV_Low_Limit": {"manual": 0.5}}
    task_return_dict, update = s.Task_01B(moving(n), moving(n), wpv, 1, lp, d1=d1, d2=d2, d3=d3)
    assert list(task_return_dict) == [
        "Loop_state_array",
        "Monitor_Res_Msg_CN",
        "Monitor_Res_Msg_EN",
    ]
    assert update == {} and d2 == {}
    assert d1["Loop_state_array"] is task_return_dict["Loop_state_array"]
    np.testing.assert_array_equal(d1["Loop_state_array"], np.r_[np.ones(1800), np.zeros(200)])
    assert (d1["Monitor_Res_Msg_CN"], d1["Monitor_Res_Msg_EN"]) == ("", "")  # replaced
    assert d3 == {"error_code_all": 0, "warning_code_all": 0, "work_flow_ctrl": 0}


def test_task_01b_accumulates_warnings_and_never_stops(flow):
    d1, d2, d3 = flow
    d3["warning_code_all"] = 1
    s.Task_01B(moving(40), np.zeros(40), moving(40), 1, NO_LIMITS, d1=d1, d2=d2, d3=d3)
    assert d3 == {"error_code_all": 0, "warning_code_all": 3, "work_flow_ctrl": 0}
    assert d1["Loop_state_array"].dtype == np.float64
    assert (d1["Monitor_Res_Msg_CN"], d1["Monitor_Res_Msg_EN"]) == (OP_IDLE_CN, OP_IDLE_EN)


class Limits:
    """A mapping that is not a dict: loop_property may be any subscriptable mapping."""

    def __init__(self, items):
        self.items = items
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return self.items[key]


def test_task_01b_reads_limits_from_any_mapping(flow):
    d1, d2, d3 = flow
    lp = Limits({"WPV_High_Limit": {"manual": 0}, "WPV_Low_Limit": {"manual": 0}})
    s.Task_01B(moving(5), moving(5), moving(5), 1, lp, d1=d1, d2=d2, d3=d3)
    assert lp.reads == ["WPV_High_Limit", "WPV_Low_Limit"]
    with pytest.raises(KeyError, match="WPV_High_Limit"):
        s.Task_01B(moving(5), moving(5), moving(5), 1, {}, d1=d1, d2=d2, d3=d3)


def test_task_01b_looks_up_the_mask_function_at_call_time(flow, monkeypatch):
    d1, d2, d3 = flow
    calls = []
    sentinel = object()

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return (1, 16, sentinel, "cn", "en", "ignored")

    monkeypatch.setattr(s, "loop_state_estimation", fake)
    lp = {"WPV_High_Limit": {"manual": 2}, "WPV_Low_Limit": {"manual": 1}}
    pv, op, wpv = moving(3), moving(3), moving(3)
    task_return_dict, _ = s.Task_01B(pv, op, wpv, 4, lp, d1=d1, d2=d2, d3=d3)
    ((args, kwargs),) = calls
    assert kwargs == {} and args[:4] == (pv, op, wpv, 4)
    assert args[4] is lp["WPV_High_Limit"] and args[5] is lp["WPV_Low_Limit"]
    assert d1["Loop_state_array"] is sentinel
    assert (d1["Monitor_Res_Msg_CN"], d1["Monitor_Res_Msg_EN"]) == ("cn", "en")
    assert d3 == {"error_code_all": 1, "warning_code_all": 16, "work_flow_ctrl": 0}


# --------------------------------------------------------------------------------------------
# Through the entry function


def entry_request(pv, op, wpv=(), property_=NO_LIMITS, dst=1):
    n = len(pv)
    return {
        "loop_info": {
            "loop_id": 5,
            "loop_name": "FIC1",
            "data_sampling_time": dst,
            "disp_sampling_time": 1,
        },
        "loop_data": {
            "SP": [0.0] * n,
            "OP": list(op),
            "PV": list(pv),
            "WPV": list(wpv),
            "MODE": [],
        },
        "loop_property": dict(property_),
    }


@pytest.mark.parametrize(
    "pv, dst, error_code, warning, texts",
    [
        (moving(1799), 1, 2, 0, (SHORT_CN, SHORT_EN)),
        (moving(256), 7, 2, 0, (SHORT_CN, SHORT_EN)),
        (np.full(1800, 3.0), 1, 0, 1, (PV_CONST_CN, PV_CONST_EN)),
    ],
)
def test_screening_stops_the_workflow(ran, pv, dst, error_code, warning, texts):
    response = ld.Loopguard_main(entry_request(pv, moving(len(pv)), dst=dst))
    assert ran == ["Task_01A"]
    assert (response["error_code"], response["warning_code"]) == (error_code, warning)
    assert response["work_flow_ctrl"] == 2
    result = response["loop_result"]
    assert (result["Monitor_Res_Msg_CN"], result["Monitor_Res_Msg_EN"]) == texts
