"""The shared function runtime (binding, attributes), the task decorator, timer and NaN repair."""

import functools
import inspect
import logging
import types

import numpy as np
import pytest

import loopguard.utilities as u

NAN = float("nan")
INF = float("inf")


# --------------------------------------------------------------------------------------------
# Argument types (the binding texts of every function: test_bindings.py)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: u.get_subN_start_end_array("100", 5),
            "Argument 'N' has incorrect type (expected int, got str)",
        ),
        (
            lambda: u.get_subN_start_end_array(100, None),
            "Argument 'nperseg' has incorrect type (expected int, got NoneType)",
        ),
        (
            lambda: u.get_subN_start_end_array(100, 5, "0.5"),
            "must be real number, not str",
        ),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


@pytest.mark.parametrize("value, error", [(NAN, ValueError), (INF, OverflowError)])
def test_int_conversion_errors_are_the_conversions_own(value, error):
    with pytest.raises(error):
        u.get_subN_start_end_array(value, 5)


def test_enforced_annotations_run_in_parameter_order():
    # Both N and nperseg are wrong: N is reported.
    with pytest.raises(TypeError, match="Argument 'N'"):
        u.get_subN_start_end_array("x", "y")


# --------------------------------------------------------------------------------------------
# Function attributes


def test_defaults_are_the_objects_created_at_load():
    f = u.const_index_v5
    first, second = f.__defaults__, f.__defaults__
    assert first == (u.SYS_SMALL_VALUE,) and first[0] is u.SYS_SMALL_VALUE
    assert first is not second  # built at each read
    assert u.equal_index_v6.__defaults__ == (1, 1e-05)
    assert u.const_index_v6.__kwdefaults__ is None
    assert u.task_decorator2.__defaults__ is None


def test_function_attributes_and_signature():
    f = u.get_subN_start_end_array
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "get_subN_start_end_array",
        "get_subN_start_end_array",
        "loopguard.utilities",
    )
    assert f.__annotations__ == {"N": "int", "nperseg": "int", "overlap_ratio": "float"}
    sig = inspect.signature(f)
    assert str(sig) == "(N: 'int', nperseg: 'int', overlap_ratio: 'float' = 0.5)"
    assert [p.kind for p in sig.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3
    assert str(inspect.signature(u.nan_forward_fill_1d_inplace)) == "(arr: 'np.ndarray') -> 'None'"
    assert u.task_decorator2.__doc__.splitlines() == [
        "将任务数据字典(task_return_dict)的同名key更新至最终输出字典(d1)。",
        "如果不想更新进输出字典，不要用同名的key。",
    ]


def test_functools_wraps_works_both_ways():
    # A Python wrapper of a runtime function takes over its name, signature and annotations.
    @functools.wraps(u.equal_index_v6)
    def outer(*args, **kwargs):
        return "outer"

    assert outer.__name__ == "equal_index_v6" and outer.__wrapped__ is u.equal_index_v6
    assert inspect.signature(outer) == inspect.signature(u.equal_index_v6)

    # A runtime function carries a __dict__ for attributes of its own.
    f = u.task_decorator2(lambda: None)
    f.note = 1
    assert f.__dict__["note"] == 1 and f.__dict__["__wrapped__"] is f.__wrapped__


def test_module_namespace_order():
    names = [n for n in vars(u) if not n.startswith("__")]
    assert names == [
        "time", "logging", "functools", "np", "logger", "nan_forward_fill_1d_inplace",
        "SYS_SMALL_VALUE", "task_decorator2", "timer", "get_subN_start_end_array", "XV_resample",
        "moving_average", "_start_end_index_processing", "const_index_v6", "equal_index_v6",
        "equal_index_v5", "const_index_v5", "equal_index_v3",
    ]  # fmt: skip
    assert isinstance(u.time, types.ModuleType) and u.np is np
    assert u.logger is logging.getLogger("kx4.loopguard")
    assert u.SYS_SMALL_VALUE == 1e-05


# --------------------------------------------------------------------------------------------
# Task decorator


def make_task(result):
    calls = []

    def Task_99(a, b=0, *, d1=None, d2=None, d3=None):
        """Test task."""
        calls.append((a, b, d1, d2, d3))
        return result

    Task_99.calls = calls
    return Task_99


def state(**extra):
    return {"error_code_all": 10, "warning_code_all": 20, **extra}


def test_wrapper_takes_over_the_task_identity():
    task = make_task(({}, {}))
    task.__annotations__ = {"a": "np.ndarray"}
    w = u.task_decorator2(task)
    assert (w.__name__, w.__qualname__, w.__module__, w.__doc__) == (
        task.__name__,
        task.__qualname__,
        task.__module__,
        "Test task.",
    )
    assert w.__wrapped__ is task and w.__annotations__ == {"a": "np.ndarray"}
    assert inspect.signature(w) == inspect.signature(task)
    assert u.task_decorator2(task=task) is not w  # an independent wrapper each call


def test_merge_with_all_three_keywords():
    values = np.arange(3)
    task_dict = {"error_code": 2, "warning": 8, "work_flow_ctrl": 2, "x_array": values, "other": 1}
    pair = (task_dict, {"Three_Sigma": {"auto": 1}})
    w = u.task_decorator2(make_task(pair))
    d1 = {"x_array": None, "error_code": "kept"}
    d2, d3 = {"old": 0}, state()
    result = w(1, b=2, d1=d1, d2=d2, d3=d3)
    assert result is pair
    assert task_dict == {"x_array": values, "other": 1}  # control entries removed in place
    assert d3 == {"error_code_all": 12, "warning_code_all": 28, "work_flow_ctrl": 2}
    assert d1 == {"x_array": values, "error_code": "kept"} and d1["x_array"] is values
    assert list(d1) == ["x_array", "error_code"]
    assert d2 == {"old": 0, "Three_Sigma": {"auto": 1}}


def test_a_task_without_control_entries_resets_the_stop_request():
    w = u.task_decorator2(make_task(({"y": 1}, {})))
    d3 = state(work_flow_ctrl=2)
    w(0, d3=d3, d2={})
    assert d3 == {"error_code_all": 10, "warning_code_all": 20, "work_flow_ctrl": 0}


def test_merge_is_decided_by_keyword_names():
    # d1 without d3: the control entries stay in the task's dictionary and reach d1 if it has them.
    task_dict = {"work_flow_ctrl": 2, "error_code": 1, "y": 5}
    w = u.task_decorator2(make_task((task_dict, {"u": 1})))
    d1 = {"work_flow_ctrl": None, "y": None}
    w(0, d1=d1)
    assert task_dict == {"work_flow_ctrl": 2, "error_code": 1, "y": 5}
    assert d1 == {"work_flow_ctrl": 2, "y": 5}

    # The dictionaries passed by position reach the task but nothing is merged.
    task_dict = {"work_flow_ctrl": 2, "y": 5}
    task = make_task((task_dict, {"u": 1}))
    d1, d2, d3 = {"y": None}, {}, state()

    def positional(a, d1, d2, d3):
        return task(a, d1=d1, d2=d2, d3=d3)

    u.task_decorator2(positional)(0, d1, d2, d3)
    assert task.calls[0][2] is d1 and task.calls[0][4] is d3
    assert (d1, d2, d3, task_dict) == ({"y": None}, {}, state(), {"work_flow_ctrl": 2, "y": 5})


def test_empty_update_and_longer_results():
    triple = ({"y": 1}, {}, "extra")
    w = u.task_decorator2(make_task(triple))
    d2 = {}
    assert w(0, d2=d2) is triple
    assert d2 == {}


@pytest.mark.parametrize(
    "result, kwargs, error",
    [
        (None, {}, TypeError),
        (({},), {}, IndexError),
        ({"a": 1}, {}, KeyError),
        ((None, {}), {"d3": state()}, AttributeError),
        (({}, None), {"d2": {}}, TypeError),
        (({}, {}), {"d3": {}}, KeyError),
    ],
)
def test_merge_failures_propagate(result, kwargs, error):
    with pytest.raises(error):
        u.task_decorator2(make_task(result))(0, **kwargs)


def test_missing_warning_total_fails_after_error_total_was_merged():
    task_dict = {"error_code": 2, "warning": 1}
    d3 = {"error_code_all": 0}
    with pytest.raises(KeyError):
        u.task_decorator2(make_task((task_dict, {})))(0, d3=d3)
    assert d3 == {"error_code_all": 2} and "error_code" not in task_dict


def test_task_exceptions_pass_through_unmerged():
    def Task_bad(d1=None, d3=None):
        raise ZeroDivisionError("boom")

    d3 = state()
    with pytest.raises(ZeroDivisionError, match="boom"):
        u.task_decorator2(Task_bad)(d3=d3)
    assert d3 == state()


def test_wrapping_twice_loses_the_stop_request():
    w = u.task_decorator2(u.task_decorator2(make_task(({"work_flow_ctrl": 2}, {}))))
    d3 = state()
    w(0, d3=d3)
    assert d3["work_flow_ctrl"] == 0


# --------------------------------------------------------------------------------------------
# timer


class FakeClock:
    def __init__(self, *ticks):
        self.ticks = list(ticks)

    def perf_counter(self):
        return self.ticks.pop(0)


@pytest.mark.parametrize(
    "ticks, level, text",
    [
        ((5.0, 5.0625), logging.DEBUG, "sample finished."),
        ((0.0, 0.1), logging.DEBUG, "sample finished."),  # exactly 0.1 is not slow
        ((0.0, 0.1000001), logging.INFO, "sample finished in 0.10 seconds."),
        ((2.0, 4.125), logging.INFO, "sample finished in 2.12 seconds."),  # .2f rounds half to even
    ],
)
def test_timer_logs_by_run_time(monkeypatch, caplog, ticks, level, text):
    def sample(x, *, y):
        return (x, y)

    monkeypatch.setattr(u, "time", FakeClock(*ticks))  # read at call time
    wrapped = u.timer(sample)
    assert wrapped.__name__ == "sample" and wrapped.__wrapped__ is sample
    with caplog.at_level(logging.DEBUG, logger="kx4.loopguard"):
        assert wrapped(1, y=2) == (1, 2)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, text)]


def test_timer_logs_nothing_when_the_function_raises(monkeypatch, caplog):
    def failing():
        raise RuntimeError("x")

    with caplog.at_level(logging.DEBUG, logger="kx4.loopguard"):
        with pytest.raises(RuntimeError):
            u.timer(failing)()
    assert caplog.records == []


# A host loop over four week-long records in a fresh interpreter, plain or decorated with timer:
# the RSS the process keeps after each record (its result dropped), above its level before the
# loop, in MB.
TIMED_LOOP_SCRIPT = r"""
import gc
import json
import sys

sys.path.insert(0, sys.argv[2])
import loopguard.loop_dispatch as ld
import loopguard.utilities as u
from heap_probe import resident
from long_calls import request


class Sink:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


sys.stdout = Sink()
ld.Loopguard_main(request(7200))  # loads what loads lazily
requests = [request(n) for n in (604_800, 604_801, 604_803, 604_807)]
gc.collect()
base = resident()


def loop():
    kept = []
    for r in requests:
        result = ld.Loopguard_main(r)
        del result
        gc.collect()
        kept.append((resident() - base) >> 20)
    return kept


kept = (u.timer(loop) if sys.argv[1] == "timed" else loop)()
sys.stdout = sys.__stdout__
print(json.dumps(kept))
"""


def test_a_timed_host_loop_keeps_what_a_plain_one_keeps():
    # The package's call that timer makes around the host's loop does not hold the loop's calls
    # as its own: each ends with the pool within its bound, as in the plain loop.
    import json
    import pathlib
    import subprocess
    import sys

    kept = {}
    for mode in ("plain", "timed"):
        done = subprocess.run([sys.executable, "-c", TIMED_LOOP_SCRIPT, mode,
                               str(pathlib.Path(__file__).parent)],
                              capture_output=True, text=True, check=True, timeout=600)
        kept[mode] = json.loads(done.stdout)
    assert len(kept["timed"]) == 4
    assert max(kept["timed"]) <= max(kept["plain"]) + 32  # MB; before: over 100 MB more


# --------------------------------------------------------------------------------------------
# NaN repair


@pytest.mark.parametrize(
    "values, expected",
    [
        ([NAN, NAN, 3, NAN, 5, NAN], [3, 3, 3, 3, 5, 5]),
        ([1, NAN, NAN], [1, 1, 1]),
        ([NAN, NAN], [0, 0]),
        ([NAN], [0]),
        ([NAN, 2], [2, 2]),
        ([INF, NAN, -INF, NAN], [INF, INF, -INF, -INF]),
        ([1, INF, -2], [1, INF, -2]),
        ([], []),
    ],
)
@pytest.mark.parametrize("dtype", ["<f8", ">f8", ">f4"])  # either byte order
def test_nan_repair(values, expected, dtype):
    arr = np.array(values, dtype=dtype)
    assert u.nan_forward_fill_1d_inplace(arr) is None
    assert arr.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(arr, np.array(expected, dtype=float))


def test_nan_repair_against_a_numpy_reference():
    rng = np.random.default_rng(7)
    for n in (1, 2, 7, 100, 1001):
        arr = rng.normal(size=n)
        arr[rng.random(n) < 0.4] = np.nan
        want = arr.copy()
        valid = ~np.isnan(want)
        if valid.any():
            idx = np.maximum.accumulate(np.where(valid, np.arange(n), 0))
            want = want[idx]
            want[: valid.argmax()] = want[valid.argmax()]
        else:
            want[:] = 0.0
        u.nan_forward_fill_1d_inplace(arr)
        np.testing.assert_array_equal(arr, want)
    # a single NaN wherever it lies: in a block of eight or in the tail after the last block
    for at in range(21):
        arr = np.arange(21.0)
        arr[at] = np.nan
        want = np.arange(21.0)
        want[at] = want[at - 1] if at else 1.0
        u.nan_forward_fill_1d_inplace(arr)
        np.testing.assert_array_equal(arr, want)


def test_nan_repair_on_views_and_other_dtypes():
    base = np.array([NAN, 0.0, 1.0, 9.0, NAN, 9.0, NAN, 9.0])
    view = base[::2]  # strided view of the caller's array
    u.nan_forward_fill_1d_inplace(view)
    np.testing.assert_array_equal(base, [1.0, 0.0, 1.0, 9.0, 1.0, 9.0, 1.0, 9.0])

    f32 = np.array([NAN, 1.5, NAN], dtype=np.float32)
    u.nan_forward_fill_1d_inplace(f32)
    np.testing.assert_array_equal(f32, np.array([1.5, 1.5, 1.5], dtype=np.float32))

    ints = np.array([1, 2])
    u.nan_forward_fill_1d_inplace(ints)
    np.testing.assert_array_equal(ints, [1, 2])

    plain = [1.0, 2.0]
    u.nan_forward_fill_1d_inplace(plain)
    assert plain == [1.0, 2.0]


@pytest.mark.parametrize(
    "arg, error",
    [
        (None, TypeError),
        (3.0, TypeError),
        (np.array(1.0), TypeError),
        (np.array(["a"], dtype=object), TypeError),
        ([1.0, NAN], TypeError),
    ],
)
def test_nan_repair_errors(arg, error):
    with pytest.raises(error):
        u.nan_forward_fill_1d_inplace(arg)


def test_nan_repair_leaves_a_list_untouched_when_it_fails():
    plain = [NAN, 1.0]
    with pytest.raises(TypeError):
        u.nan_forward_fill_1d_inplace(plain)
    assert plain[1] == 1.0 and plain[0] != plain[0]


def test_nan_repair_of_a_read_only_array_raises_numpys_error():
    arr = np.array([1.0, NAN])
    arr.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        u.nan_forward_fill_1d_inplace(arr)


@pytest.mark.parametrize(
    "N, nperseg, ratio",
    [
        (12, 5, 0.5),
        (12.9, 5.99, 0.5),  # integers by truncation
        (np.float64(12.5), np.int32(5), np.float32(0.5)),
        (np.int64(12), True + 4, 1 / 2),
    ],
)
def test_enforced_annotations_convert_numbers(N, nperseg, ratio):
    start, end = u.get_subN_start_end_array(N, nperseg, ratio)
    assert start.tolist() == [0, 2, 4, 7] and end.tolist() == [5, 7, 9, 12]


# Results too large for the machine are refused at once, as numpy refuses an array it cannot
# allocate, with numpy's size text; the results that cannot outgrow their record answer at once
# whatever the size argument. The child process runs with a limited address space.
def test_size_arguments_beyond_the_machine(limited_memory):
    from numpy._core._exceptions import _ArrayMemoryError  # numpy's text, without allocating

    got = limited_memory("import numpy as np\nimport loopguard.utilities as u", [
        "u.get_subN_start_end_array(2**40, 1, 0.0)",
        "u.get_subN_start_end_array(2**58, 2, 0.0)",  # beyond exact doubles
        "u.moving_average([1.0, 2.0, 3.0], 2**62)",
        "u.XV_resample(np.arange(5), 2**62)",
        "u.XV_resample(list(range(5)), 2**62)",
    ])
    for ours, n, windows in ((got[0], 2**40, 2**40), (got[1], 2**58, 2**57)):
        numpys = str(_ArrayMemoryError((2, windows), np.dtype(np.int64)))
        size = numpys.split("Unable to allocate ")[1].split(" for ")[0]
        assert ours == (f"MemoryError Unable to allocate {size} for the start and end arrays of "
                        f"{windows} windows (N = {n}, nperseg = {n // windows})")
    assert got[2:] == ["ok 0", "ok 1", "ok 1"]


def test_bool_and_int_ratio_convert():
    # True is an int subclass: converted to 1; an int ratio becomes a float.
    start, _ = u.get_subN_start_end_array(4, True, 0)
    assert start.tolist() == [0, 1, 2, 3]


def test_nan_repair_propagates_a_failing_truth_test(monkeypatch):
    # Non-float inputs take numpy's own steps through the module's np; an error there surfaces.
    class Undecided:
        def __bool__(self):
            raise ValueError("ambiguous")

    class FakeMask:
        def any(self):
            return Undecided()

    class FakeNumpy:
        @staticmethod
        def isnan(arr):
            return FakeMask()

    monkeypatch.setattr(u, "np", FakeNumpy)
    with pytest.raises(ValueError, match="ambiguous"):
        u.nan_forward_fill_1d_inplace([1.0, 2.0])
