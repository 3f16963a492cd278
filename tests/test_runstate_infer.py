"""Controller mode, auto rate, operating state and the mode reconstruction from OP."""

import subprocess
import sys

import numpy as np
import pytest

import loopguard.loop_dispatch as ld
import loopguard.runstate_consts as consts
import loopguard.runstate_infer as r
import loopguard.utilities as u

from oracles import ref_const_v6

AUTO = consts.MODE_AUTO[0]
CAS = consts.MODE_CAS[0]
MANUAL = max(consts.MODE_AUTO + consts.MODE_CAS) + 10  # a code of neither list

STATE_TEXTS = {
    0: ("回路无效。", "The loop is invalid. "),
    1: ("回路手动。", "The loop is manual. "),
    2: ("回路自动。", "The loop is automatic. "),
}
RESULT_KEYS = [
    "MODE_EST",
    "MODE",
    "auto_est_score_array",
    "mode_est_auto_rate",
    "mode_est_auto_totaltime",
    "mode_est_manual_totaltime",
    "Loop_operating_state",
    "task_msg_CN",
    "task_msg_EN",
]


@pytest.fixture
def flow(workflow):
    """The three workflow dictionaries (relevant keys only); MODE holds the request's array."""
    d1 = {key: None for key in ["MODE", "MODE_EST", "Loop_operating_state", "auto_est_score_array"]}
    return tuple(workflow(d1, error_code_all=3, warning_code_all=4, work_flow_ctrl=7).values())


def run(mode, mask, op=None, flow=None):
    d1, d2, d3 = flow if flow else ({}, {}, {"error_code_all": 0, "warning_code_all": 0})
    op = np.arange(len(mask), dtype=float) if op is None else op
    sp = pv = np.zeros(len(mask))
    return r.Task_05_v3(sp, op, pv, mode, mask, d1=d1, d2=d2, d3=d3)


# --------------------------------------------------------------------------------------------
# Module


def test_module_namespace_and_wrapping():
    names = [k for k in vars(r) if not k.startswith("__")]
    assert names == [
        "np",
        "const_index_v6",
        "timer",
        "equal_index_v6",
        "task_decorator2",
        "get_subN_start_end_array",
        "MODE_AUTO",
        "MODE_CAS",
        "Task_05_v3",
        "rebuild_MODE_v11",
        "rebuild_MODE_v10",
    ]
    assert r.MODE_AUTO is consts.MODE_AUTO and r.timer is u.timer
    assert r.Task_05_v3.__wrapped__.__name__ == "Task_05_v3"
    assert r.Task_05_v3.__annotations__ == {"d1": "dict", "d2": "dict", "d3": "dict"}
    for f in (r.Task_05_v3, r.rebuild_MODE_v11, r.rebuild_MODE_v10):
        assert f.__doc__ is None and f.__module__ == "loopguard.runstate_infer"
    assert not hasattr(r.rebuild_MODE_v11, "__wrapped__")
    assert r.rebuild_MODE_v11.__defaults__ == (1,)


@pytest.mark.parametrize(
    "consts_source",
    [
        "MODE_AUTO = [1]",  # MODE_CAS missing
        None,  # the module missing
    ],
)
def test_loading_needs_both_mode_code_lists(consts_source):
    fake = (
        "import sys, types\n"
        "m = types.ModuleType('loopguard.runstate_consts')\n"
        f"exec({consts_source!r}, m.__dict__)\n"
        "sys.modules['loopguard.runstate_consts'] = m\n"
        if consts_source
        else "import sys\nsys.modules['loopguard.runstate_consts'] = None\n"
    )
    code = fake + "import loopguard.runstate_infer\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "ImportError" in out.stderr or "ModuleNotFoundError" in out.stderr


def test_argument_checks():
    with pytest.raises(TypeError) as exc:
        run(np.array([]), np.ones(3), flow=({}, {}, type("D", (dict,), {})()))
    assert str(exc.value) == "Argument 'd3' has incorrect type (expected dict, got D)"
    with pytest.raises(TypeError) as exc:
        r.rebuild_MODE_v11(np.arange(3.0), "2")
    assert (
        str(exc.value) == "Argument 'data_sampling_time' has incorrect type (expected int, got str)"
    )
    r.rebuild_MODE_v11(np.arange(3.0), 2.7)
    r.rebuild_MODE_v10(np.arange(3.0), "any value")


# --------------------------------------------------------------------------------------------
# Auto rate and operating state


@pytest.mark.parametrize(
    "n_auto, n_manual",
    [(99, 101), (1, 7), (3, 5), (5, 3), (1, 199), (100, 100), (0, 10), (10, 0), (7, 1), (1, 1)],
)
def test_auto_rate_and_state(flow, n_auto, n_manual):
    d1, d2, d3 = flow
    mode = np.r_[np.full(n_auto, float(AUTO)), np.full(n_manual, float(MANUAL))]
    task_return_dict, update = run(mode, np.ones(len(mode)), flow=flow)
    rate = round(n_auto / (n_auto + n_manual) * 100)
    state = 2 if rate >= 50 else 1
    assert update == {}
    assert list(task_return_dict) == RESULT_KEYS
    assert task_return_dict["mode_est_auto_rate"] == rate
    assert type(task_return_dict["mode_est_auto_rate"]) is int
    assert task_return_dict["mode_est_auto_totaltime"] == n_auto
    assert task_return_dict["mode_est_manual_totaltime"] == n_manual
    assert task_return_dict["Loop_operating_state"] == state
    assert (task_return_dict["task_msg_CN"], task_return_dict["task_msg_EN"]) == STATE_TEXTS[state]
    assert d3 == {"error_code_all": 3, "warning_code_all": 4, "work_flow_ctrl": 0}
    assert d1["Loop_operating_state"] == state


@pytest.mark.parametrize(
    "n_auto, n_manual, rate",
    [(99, 101, 50), (1, 7, 12), (3, 5, 38), (5, 3, 62), (1, 199, 0), (1, 200, 0), (1, 1, 50)],
)
def test_auto_rate_rounds_half_to_even(n_auto, n_manual, rate):
    mode = np.r_[np.full(n_auto, float(AUTO)), np.full(n_manual, float(MANUAL))]
    assert run(mode, np.ones(len(mode)))[0]["mode_est_auto_rate"] == rate


@pytest.mark.parametrize("mask_dtype", [np.float64, np.int64])
def test_unusable_samples_count_nowhere(mask_dtype):
    mode = np.array([AUTO, AUTO, MANUAL, MANUAL, CAS, MANUAL], dtype=float)
    mask = np.array([1, 0, 1, 0, 1, 1], dtype=mask_dtype)
    res = run(mode, mask)[0]
    np.testing.assert_array_equal(res["MODE_EST"], [1, 1, 0, 0, 1, 0])
    np.testing.assert_array_equal(res["auto_est_score_array"], [100, 0, 1, 0, 100, 1])
    assert res["auto_est_score_array"].dtype == np.int64 and res["MODE_EST"].dtype == np.int64
    assert (res["mode_est_auto_totaltime"], res["mode_est_manual_totaltime"]) == (2, 2)
    assert (res["mode_est_auto_rate"], res["Loop_operating_state"]) == (50, 2)


@pytest.mark.parametrize("mode", [np.array([]), np.array([AUTO, MANUAL, CAS, AUTO], dtype=float)])
def test_no_usable_sample_stops_the_workflow(flow, mode):
    d1, d2, d3 = flow
    task_return_dict, _ = run(mode, np.zeros(4), flow=flow)
    assert d3["work_flow_ctrl"] == 2
    assert "work_flow_ctrl" not in task_return_dict and "error_code" not in task_return_dict
    assert task_return_dict["mode_est_auto_rate"] == 0
    assert task_return_dict["mode_est_auto_totaltime"] == 0
    assert task_return_dict["mode_est_manual_totaltime"] == 0
    assert task_return_dict["Loop_operating_state"] == 0
    assert (task_return_dict["task_msg_CN"], task_return_dict["task_msg_EN"]) == STATE_TEXTS[0]
    np.testing.assert_array_equal(task_return_dict["auto_est_score_array"], np.zeros(4))
    assert task_return_dict["MODE_EST"].shape == (4,)  # still computed and published
    assert d1["MODE_EST"] is task_return_dict["MODE_EST"]


def test_control_entries_without_d3():
    task_return_dict, _ = r.Task_05_v3(None, None, None, np.array([1.0]), np.zeros(1), {}, {}, {})
    assert list(task_return_dict)[:3] == ["work_flow_ctrl", "error_code", "warning"]
    assert (task_return_dict["work_flow_ctrl"], task_return_dict["error_code"]) == (2, 0)


# --------------------------------------------------------------------------------------------
# Mode from the host's codes


def test_host_mode_is_published_as_sent(flow):
    d1, d2, d3 = flow
    mode = np.array([AUTO, CAS, MANUAL, 0.5, AUTO], dtype=float)
    task_return_dict, _ = run(mode, np.ones(5), flow=flow)
    assert task_return_dict["MODE"] is mode and d1["MODE"] is mode
    assert (
        task_return_dict["MODE_EST"] is not mode and d1["MODE_EST"] is task_return_dict["MODE_EST"]
    )
    np.testing.assert_array_equal(d1["MODE_EST"], [1, 1, 0, 0, 1])


@pytest.mark.parametrize(
    "mode_auto, mode_cas, expected",
    [
        ([3], [5], [0, 1, 0, 1, 0, 0]),
        ([3.0], [5.0], [0, 1, 0, 1, 0, 0]),  # numeric equality: 3.0 matches 3
        ([3, 3], [3], [0, 1, 0, 0, 0, 0]),  # a code counts once
        ((3,), (5, np.int64(7)), [0, 1, 0, 1, 1, 0]),  # tuples join too; numpy codes
        ([], [], [0, 0, 0, 0, 0, 0]),
        ([True], [], [1, 0, 0, 0, 0, 0]),
        (["3", None], [5], [0, 0, 0, 1, 0, 0]),  # non-numeric codes match no sample
        ([float("nan")], [], [0, 0, 0, 0, 0, 0]),
    ],
)
def test_codes_are_read_at_call_time(monkeypatch, mode_auto, mode_cas, expected):
    monkeypatch.setattr(r, "MODE_AUTO", mode_auto)
    monkeypatch.setattr(r, "MODE_CAS", mode_cas)
    mode = np.array([1.0, 3.0, 4.0, 5.0, 7.0, np.nan])
    np.testing.assert_array_equal(run(mode, np.ones(6))[0]["MODE_EST"], expected)


@pytest.mark.parametrize("mode_auto, mode_cas", [([1], (2,)), ([[1]], [2]), ([1], None)])
def test_codes_that_cannot_be_joined_or_hashed(monkeypatch, mode_auto, mode_cas):
    monkeypatch.setattr(r, "MODE_AUTO", mode_auto)
    monkeypatch.setattr(r, "MODE_CAS", mode_cas)
    with pytest.raises(TypeError):
        run(np.array([1.0, 2.0]), np.ones(2))


def test_mask_of_another_length_raises():
    with pytest.raises(IndexError):
        run(np.array([1.0, 2.0, 3.0]), np.ones(4))
    with pytest.raises(TypeError):
        run(5.0, np.ones(4))  # MODE without a length


# --------------------------------------------------------------------------------------------
# Mode rebuilt from OP


def test_rebuilt_mode_is_published_under_both_keys(flow):
    d1, d2, d3 = flow
    op = np.r_[np.arange(100.0), np.full(400, 50.0), np.arange(100.0)]
    task_return_dict, _ = run(np.array([]), np.ones(600), op=op, flow=flow)
    assert task_return_dict["MODE"] is task_return_dict["MODE_EST"]
    assert d1["MODE"] is d1["MODE_EST"]
    np.testing.assert_array_equal(d1["MODE_EST"], r.rebuild_MODE_v11(op))
    assert task_return_dict["mode_est_auto_totaltime"] == 200


def test_constant_op_makes_every_usable_sample_manual():
    res = run(np.array([]), np.r_[np.zeros(5), np.ones(20)], op=np.full(25, 3.0))[0]
    assert (res["mode_est_auto_rate"], res["Loop_operating_state"]) == (0, 1)
    assert (res["task_msg_CN"], res["task_msg_EN"]) == STATE_TEXTS[1]


def test_rebuild_is_looked_up_at_call_time(monkeypatch):
    seen = []

    def fake(op):
        seen.append(op)
        return np.array([1, 0, 1, 1])

    monkeypatch.setattr(r, "rebuild_MODE_v11", fake)
    op = np.arange(4.0)
    res = run(np.array([]), np.ones(4), op=op)[0]
    assert seen == [op] and res["mode_est_auto_totaltime"] == 3 and res["MODE"] is res["MODE_EST"]


def zigzag(n, lo, hi):
    """A signal spanning [lo, hi] that moves at every step (no plateau)."""
    x = np.where(np.arange(n) % 2 == 0, lo + 0.1 * (hi - lo), lo + 0.9 * (hi - lo))
    x[0], x[-1] = lo, hi
    return x


def with_plateaus(total, lo, hi, plateaus):
    """zigzag of `total` samples with plateaus {start: (length, level)} written over it."""
    op = zigzag(total, lo, hi)
    for start, (length, level) in plateaus.items():
        op[start : start + length] = level
    return op


def manual_spans(mode):
    """[start, end) of the zeros of a mode array."""
    edges = np.diff(np.r_[1, mode, 1])
    return list(zip(np.flatnonzero(edges == -1).tolist(), np.flatnonzero(edges == 1).tolist()))


@pytest.mark.parametrize("n", [1, 2, 5, 299, 300, 1000])
def test_constant_op(n):
    op = np.full(n, 7.5)
    v11 = r.rebuild_MODE_v11(op)
    err, warn, v10 = r.rebuild_MODE_v10(op)
    assert v11.dtype == np.int64 and v10.dtype == np.int64 and (err, warn) == (0, 0)
    np.testing.assert_array_equal(v11, np.zeros(n))
    np.testing.assert_array_equal(v10, np.full(n, 0 if n >= 300 else 1))


@pytest.mark.parametrize(
    "plateaus, v11, v10",
    [
        ({}, [], []),
        ({400: (300, 50.0)}, [(400, 700)], [(400, 700)]),
        ({400: (299, 50.0)}, [], []),
        ({400: (300, 100.0)}, [], []),  # at the maximum: a saturated output
        ({400: (300, 99.95)}, [], [(400, 700)]),  # within the margin
        ({400: (300, 99.9)}, [(400, 700)], [(400, 700)]),  # exactly max - small_range
        ({400: (300, 0.1)}, [(400, 700)], [(400, 700)]),  # exactly min + small_range
        ({400: (300, 0.0)}, [], []),
    ],
)
def test_long_plateau_levels(plateaus, v11, v10):
    op = with_plateaus(1200, 0.0, 100.0, plateaus)
    assert manual_spans(r.rebuild_MODE_v11(op)) == v11
    assert manual_spans(r.rebuild_MODE_v10(op)[2]) == v10


@pytest.mark.parametrize(
    "levels, gap, v11, v10",
    [
        ((20.0, 21.0), 0, True, True),
        ((999.0, 1000.0), 0, True, True),  # also at the top of the span
        ((20.0, 20.5), 0, False, True),  # levels closer than small_range (1.0)
        ((20.0, 21.0), 1, False, False),  # two steps apart: not joined
        ((999.0, 1000.0), 1, False, False),
    ],
)
def test_plateaus_joined_by_one_step(levels, gap, v11, v10):
    op = zigzag(1000, 0.0, 1000.0)
    op[300:500] = levels[0]
    if gap:
        op[500] = 500.0
    op[500 + gap : 700 + gap] = levels[1]
    both = [(300, 700 + gap)] if gap == 0 else []
    assert manual_spans(r.rebuild_MODE_v11(op)) == (both if v11 else [])
    assert manual_spans(r.rebuild_MODE_v10(op)[2]) == (both if v10 else [])


@pytest.mark.parametrize(
    "op, manual",
    [
        (1e-06 * np.arange(1000), 1000),  # a slow ramp is one plateau covering the record
        (np.r_[np.zeros(500), np.ones(500)], 1000),
        (np.r_[np.zeros(500), 0.5, np.ones(500)], 0),
        (np.r_[np.zeros(600), np.full(500, 0.5)], 1100),  # the step rule joins them too
        (np.array([0.0, 1.0, 0.0]), 0),
    ],
)
def test_coverage_and_whole_record_cases(op, manual):
    assert int(np.sum(r.rebuild_MODE_v11(op) == 0)) == manual
    assert int(np.sum(r.rebuild_MODE_v10(op)[2] == 0)) == manual


def test_nan_extremes_follow_the_builtin_max_and_min():
    # A NaN in front stays the maximum and the minimum; no inner level then exists.
    op = np.r_[np.nan, zigzag(999, 0.0, 100.0)]
    op[400:700] = 50.0
    np.testing.assert_array_equal(r.rebuild_MODE_v11(op), np.ones(1000))
    # Later NaNs are passed over.
    op[0] = 1.0
    op[10] = op[-1] = np.nan
    assert manual_spans(r.rebuild_MODE_v11(op)) == [(400, 700)]


@pytest.mark.parametrize("f", [r.rebuild_MODE_v11, r.rebuild_MODE_v10])
def test_rebuild_errors(f):
    with pytest.raises(ValueError):
        f(np.array([]))
    with pytest.raises(TypeError):
        f(np.array(5.0))


def numpy_rebuild(op, v11=True):
    """The mode reconstruction written out with numpy."""
    mx, mn = max(op), min(op)
    if v11 and mx == mn:
        return np.zeros(len(op), dtype=int)
    mode = np.ones(len(op), dtype=int)
    small = (mx - mn) / 1000
    total, runs, _ = ref_const_v6(op, 300)
    for a, b, _ in runs:
        if (mn + small <= op[a] <= mx - small) if v11 else (mn < op[a] < mx):
            mode[a:b] = 0
    if len(op) == total:
        mode[:] = 0
    _, runs, _ = ref_const_v6(op, 180)
    for i in range(1, len(runs)):
        (pa, pb, _), (a, b, _) = runs[i - 1], runs[i]
        if pb == a and (not v11 or abs(op[pa] - op[a]) >= small):
            mode[pa:pb] = 0
            mode[a:b] = 0
    return mode


def random_plateau_record(seed):
    """Plateaus of random lengths and levels, joined by single steps or by moving stretches."""
    rng = np.random.default_rng(seed)
    pieces = []
    levels = [0.0, 100.0, 50.0, 50.05, 99.95, 0.05, 30.0]
    for _ in range(14):
        if rng.random() < 0.4:
            pieces.append(rng.uniform(0, 100, size=rng.integers(1, 40)))
        pieces.append(np.full(rng.integers(150, 450), rng.choice(levels)))
    return np.concatenate(pieces)


@pytest.mark.parametrize("seed", range(8))
def test_rebuild_against_a_numpy_reference(seed):
    op = random_plateau_record(seed)
    np.testing.assert_array_equal(r.rebuild_MODE_v11(op), numpy_rebuild(op, v11=True))
    np.testing.assert_array_equal(r.rebuild_MODE_v10(op)[2], numpy_rebuild(op, v11=False))


@pytest.mark.parametrize("seed", range(3))
def test_run_search_is_looked_up_at_call_time(monkeypatch, seed):
    op = random_plateau_record(seed)
    native11, native10 = r.rebuild_MODE_v11(op), r.rebuild_MODE_v10(op)[2]
    calls = []

    def search(s, length_threshold):
        calls.append(length_threshold)
        return ref_const_v6(s, length_threshold)

    monkeypatch.setattr(r, "const_index_v6", search)
    np.testing.assert_array_equal(r.rebuild_MODE_v11(op), native11)
    np.testing.assert_array_equal(r.rebuild_MODE_v10(op)[2], native10)
    assert calls == [300, 180, 300, 180]
    # The package's own search called as a Python object gives the same.
    monkeypatch.setattr(r, "const_index_v6", lambda s, k: u.const_index_v6(s, k))
    np.testing.assert_array_equal(r.rebuild_MODE_v11(op), native11)


def test_replaced_run_search_indices_follow_python_indexing(monkeypatch):
    op = zigzag(1000, 0.0, 100.0)
    op[-300:] = 50.0
    # Negative start, end past the record: slicing rules.
    monkeypatch.setattr(
        r, "const_index_v6", lambda s, k: (0, [[-300, 5000, 300]] if k == 300 else [], [])
    )
    assert manual_spans(r.rebuild_MODE_v11(op)) == [(700, 1000)]
    monkeypatch.setattr(r, "const_index_v6", lambda s, k: (0, [[1000, 1001, 1]], []))
    with pytest.raises(IndexError):
        r.rebuild_MODE_v11(op)


# --------------------------------------------------------------------------------------------
# Through the entry function


@pytest.mark.parametrize(
    "op, wpv, property_, warning, texts",
    [
        # No load limits and an OP that never moves.
        (
            np.full(2000, 30.0),
            [],
            {"WPV_High_Limit": {"manual": 0}, "WPV_Low_Limit": {"manual": 0}},
            2,
            ("回路无效。操作变量动作过少。", "The loop is invalid. The OP moves too little. "),
        ),
        # The load outside its limits everywhere.
        (
            np.arange(2000.0),
            np.full(2000, 9.0),
            {"WPV_High_Limit": {"manual": 5}, "WPV_Low_Limit": {"manual": 1}},
            4,
            ("负荷数据在界线外。", "The load data is outside the boundary. "),
        ),
    ],
)
def test_no_usable_sample_stops_after_the_mode_task(ran, op, wpv, property_, warning, texts):
    n = len(op)
    request = {
        "loop_info": {
            "loop_id": 5,
            "loop_name": "FIC1",
            "data_sampling_time": 1,
            "disp_sampling_time": 1,
        },
        "loop_data": {
            "SP": [0.0] * n,
            "OP": list(op),
            "PV": list(np.sin(np.arange(n) / 9.0)),
            "WPV": list(wpv),
            "MODE": [],
        },
        "loop_property": property_,
    }
    response = ld.Loopguard_main(request)
    assert ran == ["Task_01A", "Task_01B", "Task_05_v3"]
    assert (response["error_code"], response["warning_code"], response["work_flow_ctrl"]) == (
        0,
        warning,
        2,
    )
    result = response["loop_result"]
    assert (result["Monitor_Res_Msg_CN"], result["Monitor_Res_Msg_EN"]) == texts
    assert result["Loop_operating_state"] == 0 and result["mode_est_auto_rate"] == 0
    assert result["MODE"] is result["MODE_EST"]
