"""The entry function: request intake, the task workflow with its hand-overs and early stops,
the log line, the request export file, and the response through the host's reply_forms."""

import copy
import errno
import logging
import math
import os
import pickle
import types

import numpy as np
import pytest

import loopguard.loop_dispatch as ld
import loopguard.reply_forms as rf
import loopguard.utilities as u

from compare import identical_or_typed_equal
from oracles import ref_freq2

NAN = float("nan")
TASKS = (
    "Task_01A",
    "Task_01B",
    "Task_05_v3",
    "Task_03_v2",
    "Task_06_v2",
    "Task_11B_v2",
    "Task_19_v2",
    "Task_28_v2",
    "Task_31_v2",
    "Task_35_v2",
    "Task_41_v2",
    "Task_42",
    "Task_45",
    "Task_61_v2",
    "Loop_rootcause",
)
FULL_ORDER = list(TASKS[:-1]) + ["Task_61_v2"]
MSG_1003 = "SP, OP, PV, WPV数据长度不一致。"
MSG_1004 = "MODE数据长度不正确，应为0或与其它数据长度一致。"


def make_request(n=8, loop_info=None, **data):
    """A request of n samples; keyword arguments replace (or with None remove) loop_data entries."""
    loop_data = {
        "SP": [50.0] * n,
        "OP": [float(i % 5) for i in range(n)],
        "PV": [49.0 + (i % 3) for i in range(n)],
    }
    for k, v in data.items():
        if v is None:
            loop_data.pop(k, None)
        else:
            loop_data[k] = v
    info = {"loop_id": 17, "loop_name": "TIC205", "data_sampling_time": 1, "disp_sampling_time": 1}
    info.update(loop_info or {})
    prop = {"Three_Sigma": {"flag": 0}}
    return {"loop_info": info, "loop_data": loop_data, "loop_property": prop}


@pytest.fixture
def captured(monkeypatch):
    """Replaces reply_forms.task_return_normal: the response is the four arguments it got."""
    seen = []

    def task_return_normal(loop_info, d1, d2, d3):
        seen.append((loop_info, d1, d2, d3))
        return {"loop_info": loop_info, "d1": d1, "d2": d2, "d3": d3}

    monkeypatch.setattr(rf, "task_return_normal", task_return_normal)
    return seen


class Recorder:
    """Stand-in tasks, each wrapped by the real task decorator, that record how they are called
    and return small result dictionaries with recognisable objects."""

    def __init__(self, n):
        self.n = n
        self.calls = []  # (name, args, kwargs)
        self.results = {}  # name -> the task's own result dictionary (the object it returned)
        self.ctrl = {}  # name -> work_flow_ctrl that the task reports
        self.raw = {}  # name -> result returned without the decorator (see install)
        m = lambda v: np.full(n, v, dtype=np.int64)  # noqa: E731
        self.values = {
            "Task_01A": {"Monitor_Res_Msg_CN": "", "Monitor_Res_Msg_EN": ""},
            "Task_01B": {
                "Loop_state_array": np.ones(n),
                "Monitor_Res_Msg_CN": "筛查。",
                "Monitor_Res_Msg_EN": "screening. ",
            },
            "Task_05_v3": {
                "MODE_EST": m(1),
                "mode_est_auto_rate": 87,
                "Loop_operating_state": 2,
                "task_msg_CN": "模式。",
                "task_msg_EN": "mode. ",
            },
            "Task_03_v2": {"device_load_score": 55, "task_msg_CN": "", "task_msg_EN": ""},
            "Task_06_v2": {"three_std_est": 0.5},
            "Task_11B_v2": {
                "OP_saturation_array": m(100),
                "OP_saturation_score": 70,
                "task_msg_CN": "饱和。",
                "task_msg_EN": "saturated. ",
            },
            "Task_19_v2": {
                "LOOP_oscillation_score_array": m(60),
                "LOOP_oscillation_score": 60,
                "task_msg_CN": "振荡。",
                "task_msg_EN": "oscillating. ",
            },
            "Task_28_v2": {
                "PV_bias_array": m(80),
                "PV_bias_score": 80,
                "task_msg_CN": "偏差。",
                "task_msg_EN": "bias. ",
                "SP_tracking_flag_array": m(0),
                "overall_bias_flag": -1,
            },
            "Task_31_v2": {"PV_benchmark_array": m(90), "PV_benchmark_score": 90},
            "Task_35_v2": {
                "PID_integral_index": 0.8,
                "task_msg_CN": "积分。",
                "task_msg_EN": "integral. ",
            },
            "Task_41_v2": {"comprehensive_score": 77, "task_msg_CN": "", "task_msg_EN": ""},
            "Task_42": {"loop_state_str": "自动控制", "loop_state_str_EN": "Auto Control"},
            "Task_45": {
                "Loop_nonlinear_rate": 1.7,
                "task_msg_CN": "非线性。",
                "task_msg_EN": "nonlinear. ",
            },
            "Loop_rootcause": {"Diagnosis_Msg_Str_2": "Beautiful is better than ugly."},
        }
        self.updates = {"Task_31_v2": {"Three_Sigma": {"flag": 0, "auto": 1.5}}}

    def _task(self, name):
        def task(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.raw:
                return self.raw[name]
            d = {"work_flow_ctrl": self.ctrl.get(name, 0), "error_code": 0, "warning": 0}
            if name == "Task_61_v2":
                d[kwargs["key"]] = "".join(args)
            else:
                d.update(self.values[name])
            self.results[name] = d
            return d, dict(self.updates.get(name, {}))

        task.__name__ = name
        return task

    def install(self, monkeypatch):
        for name in TASKS:
            monkeypatch.setattr(ld, name, u.task_decorator2(self._task(name)))

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def tasks(monkeypatch):
    rec = Recorder(8)
    rec.install(monkeypatch)
    return rec


# --------------------------------------------------------------------------------------------
# CustomError


def test_custom_error_carries_message_and_code():
    assert issubclass(ld.CustomError, Exception)
    for e in (ld.CustomError("bad", 1003), ld.CustomError(message="bad", error_code=1003)):
        assert e.args == ("bad",)
        assert str(e) == "bad"
        assert e.error_code == 1003
    with pytest.raises(TypeError):
        ld.CustomError("bad")
    with pytest.raises(TypeError):
        ld.CustomError()


def custom_error_with_extras():
    e = ld.CustomError("MODE数据长度不正确。", error_code=[1004])
    e.add_note("raised in a worker")
    e.host_field = {"loop": 7}
    return e


def custom_error_with_changed_args():
    e = ld.CustomError("bad", 1003)
    e.args = ("bad", "worse")
    return e


ROUND_TRIPS = [(f"pickle protocol {p}", lambda e, p=p: pickle.loads(pickle.dumps(e, p)))
               for p in range(pickle.HIGHEST_PROTOCOL + 1)]
ROUND_TRIPS += [("copy", copy.copy), ("deepcopy", copy.deepcopy)]


@pytest.mark.parametrize("how, round_trip", ROUND_TRIPS, ids=[h for h, _ in ROUND_TRIPS])
@pytest.mark.parametrize("make", [
    lambda: ld.CustomError("SP, OP, PV, WPV数据长度不一致。", error_code=1003),
    lambda: ld.CustomError(message="bad", error_code=None),
    custom_error_with_extras,
    custom_error_with_changed_args,
])
def test_custom_error_survives_pickle_and_copy(how, round_trip, make):
    e = make()
    got = round_trip(e)
    assert type(got) is ld.CustomError and got is not e
    assert got.args == e.args and str(got) == str(e)
    assert got.error_code == e.error_code
    assert vars(got) == vars(e)  # the code, notes and a host's own attributes
    assert vars(e) == vars(make())  # the original unchanged


# --------------------------------------------------------------------------------------------
# Request intake


@pytest.mark.parametrize(
    "data, code, message",
    [
        # 1003 is tested first, whatever MODE holds
        ({"OP": [1.0] * 7, "MODE": [1.0] * 3}, 1003, MSG_1003),
        ({"PV": [1.0] * 9}, 1003, MSG_1003),
        ({"SP": [1.0] * 7}, 1003, MSG_1003),
        ({"WPV": [1.0] * 7}, 1003, MSG_1003),
        ({"MODE": [1.0] * 3}, 1004, MSG_1004),
        ({"MODE": [1.0] * 9, "WPV": [2.0] * 8}, 1004, MSG_1004),
    ],
)
def test_length_checks_raise_custom_error_after_the_printed_lines(capsys, data, code, message):
    request = make_request(8, **data)
    with pytest.raises(ld.CustomError) as info:
        ld.Loopguard_main(request)
    assert info.value.error_code == code
    assert info.value.args == (message,)
    raw = request["loop_data"]
    assert capsys.readouterr().out == f"{raw.get('MODE', [])}\n{raw.get('WPV', [])}\n"


@pytest.mark.parametrize(
    "mode, wpv, out",
    [
        (None, None, "[]\n[]\n"),  # missing keys print as empty lists
        ("none", "none", "None\nNone\n"),
        (np.array([1.0, 2.0]), (3, 4), "[1. 2.]\n(3, 4)\n"),
    ],
)
def test_the_raw_mode_and_wpv_entries_are_printed(capsys, captured, mode, wpv, out):
    request = make_request(2, loop_info={"loop_remark_1": "get_data_only"})
    for k, v in (("MODE", mode), ("WPV", wpv)):
        if v is not None:
            request["loop_data"][k] = None if isinstance(v, str) else v
    ld.Loopguard_main(request)
    assert capsys.readouterr().out == out


class DictSub(dict):
    pass


BAD_REQUEST = "Argument 'loopguard_request' has incorrect type"


@pytest.mark.parametrize(
    "mutate, error, text",
    [
        (lambda r: None, TypeError, f"{BAD_REQUEST} (expected dict, got NoneType)"),
        (lambda r: DictSub(r), TypeError, f"{BAD_REQUEST} (expected dict, got DictSub)"),
        (lambda r: r.pop("loop_data") and r, KeyError, "'loop_data'"),
        (lambda r: r.update(loop_info=[1]) or r, TypeError, "Expected dict, got list"),
        (lambda r: r.update(loop_property=DictSub()) or r, TypeError, "Expected dict, got DictSub"),
        (lambda r: r.update(loop_data=None) or r, AttributeError, "loop_data must be a dict"),
        (lambda r: r["loop_data"].update(SP=None) or r, TypeError, "SP must be a one-dimensional"),
        (lambda r: r["loop_data"].update(PV=3.0) or r, TypeError, "PV must be a one-dimensional"),
        (lambda r: r["loop_data"].update(OP=["x"] * 8) or r, ValueError, "could not convert"),
        (lambda r: r.update(loop_info=None) or r, TypeError, "loop_info must be a dict"),
        (lambda r: r["loop_info"].pop("disp_sampling_time") and r, KeyError, "disp_sampling"),
        (lambda r: r["loop_info"].update(data_sampling_time="1.5") or r, ValueError,
         "data_sampling_time must be a whole number of seconds, got '1.5'"),
    ],
)
def test_malformed_requests(capsys, tasks, mutate, error, text):
    request = mutate(make_request(8))
    with pytest.raises(error) as info:
        ld.Loopguard_main(request)
    assert text in str(info.value)
    assert tasks.calls == []


SAMPLES = "must be a one-dimensional sequence of samples, got"
NUMBERS = "must be a sequence of numbers (NaN or None for a missing sample):"
WHOLE = "must be a whole number of seconds, got"


def _set(where, **entries):
    """A change of the request: entries of loop_data or loop_info, or the request's own."""
    def change(request):
        (request if where == "request" else request[where]).update(entries)
    return change


# An entry that the steps cannot use fails with the exception they raise (hosts catch by type),
# its text naming the entry and what it must be; the step's own error is kept as the cause where
# it tells more.
@pytest.mark.parametrize(
    "change, exc, text, cause",
    [
        (_set("loop_data", PV=np.array(3.0)), TypeError, f"PV {SAMPLES} array(3.)", None),
        (_set("loop_data", SP=None), TypeError, f"SP {SAMPLES} None", None),
        (_set("loop_data", OP=7.5), TypeError, f"OP {SAMPLES} 7.5", None),
        (_set("loop_data", WPV=5), TypeError, f"WPV {SAMPLES} 5", None),
        (_set("loop_data", MODE=np.int64(1)), TypeError, f"MODE {SAMPLES} np.int64(1)", None),
        (_set("loop_data", PV=[1.0, "n/a"] + [1.0] * 6), ValueError,
         f"PV {NUMBERS} could not convert string to float: 'n/a'", ValueError),
        (_set("loop_data", MODE="auto"), ValueError,
         f"MODE {NUMBERS} could not convert string to float: 'auto'", ValueError),
        (_set("loop_data", OP=[{}] * 8), TypeError,
         f"OP {NUMBERS} float() argument must be a string or a real number, not 'dict'",
         TypeError),
        (_set("loop_data", SP=[10**400] * 8), OverflowError,
         f"SP {NUMBERS} int too large to convert to float", OverflowError),
        (_set("loop_data", WPV=[[1.0, 2.0], [3.0]] + [1.0] * 6), ValueError,
         f"WPV {NUMBERS} setting an array element with a sequence. The requested array has an "
         "inhomogeneous shape after 1 dimensions. The detected shape was (8,) + inhomogeneous "
         "part.", ValueError),
        (_set("loop_info", data_sampling_time=None), TypeError,
         f"data_sampling_time {WHOLE} None", TypeError),
        (_set("loop_info", data_sampling_time=float("nan")), ValueError,
         f"data_sampling_time {WHOLE} nan", ValueError),
        (_set("loop_info", data_sampling_time=float("inf")), OverflowError,
         f"data_sampling_time {WHOLE} inf", OverflowError),
        (_set("loop_info", data_sampling_time="1.5"), ValueError,
         f"data_sampling_time {WHOLE} '1.5'", ValueError),
        (_set("loop_info", data_sampling_time=[1]), TypeError,
         f"data_sampling_time {WHOLE} [1]", TypeError),
        (_set("loop_info", disp_sampling_time=float("nan")), ValueError,
         f"disp_sampling_time {WHOLE} nan", ValueError),
        (_set("loop_info", disp_sampling_time=None), TypeError,
         f"disp_sampling_time {WHOLE} None", TypeError),
        (_set("loop_info", disp_sampling_time="fast"), ValueError,
         f"disp_sampling_time {WHOLE} 'fast'", ValueError),
        # a display step of 0 comes from a sample step below one second
        (_set("loop_info", data_sampling_time=0.5, disp_sampling_time=0), ValueError,
         "disp_sampling_time 0 with data_sampling_time 0.5 gives a display step of 0; the display "
         "step must be at least 1 sample", None),
        (_set("request", loop_info=None), TypeError,
         "loop_info must be a dict of the loop's settings, got None", TypeError),
        (_set("request", loop_data=None), AttributeError,
         "loop_data must be a dict of the signals SP, OP, PV and optionally WPV and MODE, got "
         "None", AttributeError),
        (_set("loop_info", save_csv=np.array([1, 0])), ValueError,
         "save_csv must be a truth value, got an array of shape (2,)", ValueError),
        (_set("loop_info", loop_remark_1=np.array(["run", "now"])), ValueError,
         "loop_remark_1 must be a text naming the mode, got an array of shape (2,)", ValueError),
        (_set("loop_info", save_csv=1, loop_name=205), TypeError,
         "loop_name must be a text, got 205", TypeError),
    ],
)
def test_entry_errors_name_the_entry(in_tmp, tasks, change, exc, text, cause):
    request = make_request(8)
    change(request)
    with pytest.raises(exc) as info:
        ld.Loopguard_main(request)
    assert type(info.value) is exc and str(info.value) == text
    assert type(info.value.__cause__) is cause if cause else info.value.__cause__ is None
    assert tasks.calls == []


def _property_set(key, **entries):
    def change(prop):
        if entries:
            prop[key].update(entries)
        else:
            prop[key] = None
    return change


# Settings of loop_property that a task reads, through the whole workflow.
@pytest.mark.parametrize(
    "change, exc, text",
    [
        (lambda p: p.clear(), KeyError, "'WPV_High_Limit'"),
        (_property_set("WPV_High_Limit", manual=None), TypeError,
         "WPV_High_Limit manual must be a number (the upper load limit), got None"),
        (_property_set("WPV_Low_Limit", manual="low"), TypeError,
         "WPV_Low_Limit manual must be a number (the lower load limit), got 'low'"),
        (_property_set("WPV_Low_Limit"), TypeError,
         "WPV_Low_Limit must be a dict holding the manual lower load limit, got None"),
        (_property_set("Three_Sigma", flag=5), AssertionError,
         "Three_Sigma flag must be 0 (learned band), 1 (manual), 2 (sppct) or 3 (histbest), got "
         "5"),
        (_property_set("Three_Sigma", auto=None), TypeError,
         "Three_Sigma auto must be a number (the learned band), got None"),
        (_property_set("Three_Sigma", flag=1, manual="2"), TypeError,
         "Three_Sigma manual must be a number (the band), got '2'"),
        (_property_set("Three_Sigma"), TypeError,
         "Three_Sigma must be a dict holding flag and the band entry it selects, got None"),
    ],
)
def test_property_entry_errors_name_the_entry(capsys, change, exc, text):
    request = _loop_request(2000)
    change(request["loop_property"])
    with pytest.raises(exc) as info:
        ld.Loopguard_main(request)
    assert type(info.value) is exc and str(info.value) == text


def test_a_loop_property_of_none_is_named_by_the_task_that_reads_it(capsys):
    request = _loop_request(2000)
    request["loop_property"] = None
    with pytest.raises(TypeError, match="^loop_property must be a dict holding WPV_High_Limit "
                                        "and WPV_Low_Limit, got None$"):
        ld.Loopguard_main(request)
    # the data-only modes do not read it
    request["loop_info"]["loop_remark_1"] = "get_data_only"
    assert ld.Loopguard_main(request)["loop_info"] is request["loop_info"]


@pytest.mark.parametrize(
    "step, disp, n, expected, written_back",
    [
        (1, 0, 86400, 168, True),  # 86400 // 512
        (5, 2, 1000, 5, True),  # 1000 // 512 is 1, below the sample step
        (10, 10, 100, 10, False),
        (1, 1, 100, 1, False),
        (1, 0, 100, 1, True),  # N below 512: the sample step
        (1, 0, 1024, 2, True),
        ("3", 2.9, 20, 3, True),  # int() of a text and of a float
        (2.7, 7.2, 20, 7, False),
    ],
)
def test_display_step_and_axis(captured, step, disp, n, expected, written_back):
    info = {"data_sampling_time": step, "disp_sampling_time": disp}
    request = make_request(n, loop_info=dict(info, loop_remark_1="get_data_only"))
    ld.Loopguard_main(request)
    loop_info, d1, d2, d3 = captured[0]
    assert loop_info is request["loop_info"]
    assert d3["data_sampling_time"] == int(float(step)) and type(d3["data_sampling_time"]) is int
    assert d3["disp_sampling_time"] == expected and type(d3["disp_sampling_time"]) is int
    assert d3["data_length"] == n
    if written_back:
        assert loop_info["disp_sampling_time"] == expected
        assert type(loop_info["disp_sampling_time"]) is int
    else:
        assert loop_info["disp_sampling_time"] is disp
    axis = d1["disp_x_axis"]
    assert axis.dtype == np.int64 and axis.base is None
    np.testing.assert_array_equal(axis, np.arange(0, n)[::expected])


def column(n, v=1.0):
    return np.full((n, 1), v)


REFUSED = "must be a whole number of seconds of at least 1, got"
NOT_1D = "must be a one-dimensional sequence of samples, got an array of shape"
INFINITE = "samples must be finite, or NaN for a missing sample"


# Signals no step can take as a sequence of samples are refused at intake, naming what is
# wrong, before the export file, any task, or the write-back of the display step.
@pytest.mark.parametrize(
    "change, text",
    [
        # a table's column or row instead of a sequence of samples
        (lambda d, i: d.update(PV=column(8)), f"PV {NOT_1D} (8, 1)"),
        (lambda d, i: d.update(PV=column(8).T), f"PV {NOT_1D} (1, 8)"),
        (lambda d, i: d.update(SP=column(8).tolist()), f"SP {NOT_1D} (8, 1)"),
        (lambda d, i: d.update(OP=[[1.0] * 4] * 2), f"OP {NOT_1D} (2, 4)"),
        (lambda d, i: d.update(WPV=column(8)), f"WPV {NOT_1D} (8, 1)"),
        (lambda d, i: d.update(MODE=column(8)), f"MODE {NOT_1D} (8, 1)"),
        (lambda d, i: d.update(MODE=[[]]), f"MODE {NOT_1D} (1, 0)"),
    ],
)
@pytest.mark.parametrize("remark", ["run", "export_data_only"])
def test_refused_at_intake_before_any_file_or_task(in_tmp, tasks, capsys, change, text, remark):
    request = make_request(8, loop_info={"save_csv": 1, "disp_sampling_time": 0,
                                         "loop_remark_1": remark})
    change(request["loop_data"], request["loop_info"])
    info = dict(request["loop_info"])
    with pytest.raises(ValueError) as e:
        ld.Loopguard_main(request)
    assert str(e.value) == text
    assert tasks.calls == [] and not (in_tmp / "csv").exists()
    assert request["loop_info"] == info  # the display step is not written back
    raw = request["loop_data"]  # the raw MODE and WPV lines came first
    assert capsys.readouterr().out == f"{raw.get('MODE', [])}\n{raw.get('WPV', [])}\n"


# Sampling times that int() makes 0 or negative (a 0.5 s sampling).
SUB_SECOND = [0.5, 0, -0.9, "-3", False]


def saved_requests(folder):
    files = sorted(os.listdir(folder))
    out = []
    for name in files:
        with open(folder / name, "rb") as f:
            out.append(pickle.load(f))
    return out


# The data-only answers use no sampling time: they answer and export a record of any.
@pytest.mark.parametrize("step", SUB_SECOND)
@pytest.mark.parametrize("remark", ["get_data_only", "export_data_only"])
def test_data_only_modes_answer_and_export_a_sampling_time_below_a_second(in_tmp, tasks, remark,
                                                                         step):
    request = make_request(8, loop_info={"save_csv": 1, "loop_remark_1": remark,
                                         "data_sampling_time": step, "disp_sampling_time": 1})
    response = ld.Loopguard_main(request)
    assert tasks.calls == []
    state = response["tasks_state"]
    assert state["data_sampling_time"] == int(step) and state["disp_sampling_time"] == 1
    np.testing.assert_array_equal(response["loop_result"]["disp_x_axis"], np.arange(8))
    (saved,) = saved_requests(in_tmp / "csv")
    assert saved["loop_info"]["data_sampling_time"] == step
    assert saved["loop_data"] == request["loop_data"]


# The workflow divides by the sample step: it refuses one below a second, with a clear text, after
# the export and before its first task.
@pytest.mark.parametrize("step", SUB_SECOND)
def test_the_workflow_refuses_a_sampling_time_below_a_second(in_tmp, tasks, caplog, step):
    request = make_request(8, loop_info={"save_csv": 1, "data_sampling_time": step,
                                         "disp_sampling_time": 5})
    with caplog.at_level(logging.INFO, logger="kx4.loopguard"):
        with pytest.raises(ValueError) as e:
            ld.Loopguard_main(request)
    assert str(e.value) == f"data_sampling_time {REFUSED} {step!r}"
    assert tasks.calls == [] and caplog.records == []
    (saved,) = saved_requests(in_tmp / "csv")
    assert saved["loop_info"]["data_sampling_time"] == step


@pytest.mark.parametrize("step, used", [(1, 1), (1.9, 1), ("2", 2), (True, 1), (59.99, 59)])
def test_sampling_times_of_whole_seconds_are_used(captured, step, used):
    ld.Loopguard_main(make_request(8, loop_info={"data_sampling_time": step,
                                                 "loop_remark_1": "get_data_only"}))
    assert captured[0][3]["data_sampling_time"] == used


def test_length_errors_come_before_infinite_samples():
    request = make_request(8, OP=[np.inf] * 7)
    with pytest.raises(ld.CustomError) as e:
        ld.Loopguard_main(request)
    assert e.value.error_code == 1003


def repaired(values):
    """numpy.array(values, dtype=float) with its NaN forward-filled, as the intake prepares it."""
    x = np.array(values, dtype=float)
    valid = ~np.isnan(x)
    if not valid.any():
        return np.zeros_like(x)
    idx = np.where(valid, np.arange(len(x)), 0)
    np.maximum.accumulate(idx, out=idx)
    x = x[idx]
    x[:valid.argmax()] = x[valid.argmax()]
    return x


# What a host commonly holds: database columns with missing samples (None), numeric text,
# mixed Python and numpy numbers, other dtypes and byte orders. Converted as numpy.array(value,
# dtype=float) converts them, then repaired.
@pytest.mark.parametrize(
    "value",
    [
        [1.0, None, 3.0, None, 5.0, 6.0, 7.0, 8.0],
        [None, None, 3.0, 4.0, 5.0, 6.0, 7.0, None],
        np.array([1.5, None, "3.25", 4, None, 6.0, "7", 8], dtype=object),
        ["1.5", "2", " 3e0 ", "nan", "-5", "6.", "7", "8"],
        (True, 2, np.float32(3.5), np.int16(4), 5.0, 6, 7, 8),
        np.arange(8.0).astype(">f8"),
        np.arange(8, dtype=np.uint8),
        np.arange(16.0)[::2],
    ],
)
@pytest.mark.parametrize("signal", ["SP", "OP", "PV", "WPV", "MODE"])
def test_signals_convert_as_numpy_array_with_float_dtype(tasks, signal, value):
    request = make_request(8, **{signal: value})
    ld.Loopguard_main(request)
    pv, op, wpv = tasks.calls[1][1][:3]  # Task_01B
    sp, _, _, mode = tasks.calls[2][1][:4]  # Task_05_v3
    got = {"SP": sp, "OP": op, "PV": pv, "WPV": wpv, "MODE": mode}[signal]
    assert got.dtype == np.float64 and got.dtype.isnative and got.flags.c_contiguous
    np.testing.assert_array_equal(got, repaired(value))


def test_setpoint_equal_to_pv_is_assessed_without_an_integral_index(capsys):
    # A host that copies PV into SP (or a loop in perfect tracking): the cross spectrum of the
    # control error and OP holds no energy, so no typical frequency exists.
    request = _loop_request(3000)
    request["loop_data"]["SP"] = list(request["loop_data"]["PV"])
    with pytest.raises(ZeroDivisionError, match="Weights sum to zero"):
        ref_freq2(np.zeros(3000), np.array(request["loop_data"]["OP"]), threshold=0.7,
                  f_min=1 / 7200)
    response = ld.Loopguard_main(request)
    assert response["loop_result"]["PID_integral_index"] == -1
    assert response["work_flow_ctrl"] == 0


def test_short_load_period_fails_the_benchmark_and_keeps_the_learned_band(capsys):
    # 40 samples at 60 s pass the screening (1800 // 60 = 30 samples) but are too short for
    # the windowed error score: the documented ZeroDivisionError, naming the minimum, and the
    # host's Three_Sigma as it was.
    t = np.arange(40)
    request = _loop_request(40, SP=np.full(40, 50.0), PV=50 + 3 * np.sin(t / 5),
                            OP=40 + 5 * np.sin(t / 5 + 1), MODE=np.ones(40))
    request["loop_info"]["data_sampling_time"] = 60
    request["loop_property"]["Three_Sigma"] = {"flag": 0, "auto": 0.7}
    with pytest.raises(ZeroDivisionError, match="at least 50 samples, got 40"):
        ld.Loopguard_main(request)
    assert request["loop_property"]["Three_Sigma"] == {"flag": 0, "auto": 0.7}


def test_prepared_arrays_are_repaired_copies(captured, monkeypatch):
    repaired = []
    original = ld.nan_forward_fill_1d_inplace

    def spy(arr):
        repaired.append(arr)
        return original(arr)

    monkeypatch.setattr(ld, "nan_forward_fill_1d_inplace", spy)
    host_pv = np.array([NAN, 2.0, NAN, 4.0])
    request = make_request(
        4,
        loop_info={"loop_remark_1": "get_data_only"},
        SP=(1, NAN, 3, NAN),
        OP=[NAN, NAN, NAN, NAN],
        PV=host_pv,
        WPV=[5.0, NAN, 7.0, 8.0],
        MODE=[NAN, 1, 0, NAN],
    )
    ld.Loopguard_main(request)
    _, d1, _, d3 = captured[0]
    np.testing.assert_array_equal(d1["SP"], [1, 1, 3, 3])
    np.testing.assert_array_equal(d1["OP"], [0, 0, 0, 0])
    np.testing.assert_array_equal(d1["PV"], [2, 2, 2, 4])
    np.testing.assert_array_equal(d1["MODE"], [1, 1, 0, 0])
    for k in ("SP", "OP", "PV", "MODE"):
        assert d1[k].dtype == np.float64
    # repaired in this order, each the very array that the workflow uses
    assert len(repaired) == 5
    assert repaired[0] is d1["SP"] and repaired[1] is d1["OP"] and repaired[2] is d1["PV"]
    assert repaired[4] is d1["MODE"]
    np.testing.assert_array_equal(repaired[3], [5, 5, 7, 8])  # WPV
    # the host's sequences keep their NaN
    assert math.isnan(request["loop_data"]["SP"][1]) and math.isnan(request["loop_data"]["OP"][0])
    assert np.isnan(host_pv[[0, 2]]).all() and d1["PV"] is not host_pv
    assert math.isnan(request["loop_data"]["WPV"][1])
    assert math.isnan(request["loop_data"]["MODE"][0])


@pytest.mark.parametrize("wpv", [None, "none", []])
@pytest.mark.parametrize("mode", [None, "none", []])
def test_missing_wpv_is_a_copy_of_pv_and_missing_mode_stays_empty(tasks, monkeypatch, wpv, mode):
    repaired = []
    monkeypatch.setattr(ld, "nan_forward_fill_1d_inplace", repaired.append)
    request = make_request(8)
    for k, v in (("WPV", wpv), ("MODE", mode)):
        if v is not None:
            request["loop_data"][k] = None if v == "none" else v
    ld.Loopguard_main(request)
    _, args01b, _ = tasks.calls[1]
    pv, op, wpv_arr = args01b[:3]
    assert wpv_arr is not pv and wpv_arr.dtype == np.float64
    np.testing.assert_array_equal(wpv_arr, pv)
    mode_arr = tasks.calls[2][1][3]
    assert mode_arr.dtype == np.float64 and mode_arr.shape == (0,)
    assert len(repaired) == 4  # SP, OP, PV, WPV; no repair of an empty MODE


def test_empty_loop_data_starts_the_workflow(tasks):
    tasks.ctrl["Task_01A"] = 2
    request = make_request(0)
    request["loop_data"] = {}
    resp = ld.Loopguard_main(request)
    assert tasks.names() == ["Task_01A"]
    pv = tasks.calls[0][1][0]
    assert pv.shape == (0,) and pv.dtype == np.float64
    d1, d3 = tasks.calls[0][2]["d1"], tasks.calls[0][2]["d3"]
    assert d3["data_length"] == 0 and d1["disp_x_axis"].shape == (0,)
    assert isinstance(resp, dict)


# --------------------------------------------------------------------------------------------
# Data-only modes


@pytest.mark.parametrize(
    "remark, save_csv, exported, runs",
    [
        ("get_data_only", True, True, False),
        ("get_data_only", 0, False, False),
        ("export_data_only", False, True, False),
        ("export_data_only", 1, True, False),
        ("get_data_only ", 0, False, True),  # exact equality only
        (b"get_data_only", 0, False, True),
        (5, 0, False, True),
        (None, 0, False, True),  # missing
    ],
)
def test_data_only_modes(tmp_path, monkeypatch, tasks, caplog, remark, save_csv, exported, runs):
    monkeypatch.chdir(tmp_path)
    info = {"save_csv": save_csv}
    if remark is not None:
        info["loop_remark_1"] = remark
    request = make_request(8, loop_info=info)
    with caplog.at_level(logging.INFO, logger="kx4.loopguard"):
        resp = ld.Loopguard_main(request)
    files = os.listdir(tmp_path / "csv") if (tmp_path / "csv").exists() else []
    assert len(files) == (1 if exported else 0)
    assert (tasks.names() == FULL_ORDER) is runs
    assert (tasks.calls == []) is not runs
    assert bool([r for r in caplog.records if r.name == "kx4.loopguard"]) is runs
    assert resp["loop_info"] is request["loop_info"]


def test_get_data_only_end_to_end_through_reply_forms():
    info = {"disp_sampling_time": 0, "loop_remark_1": "get_data_only"}
    request = make_request(600, loop_info=info, MODE=[1.0] * 600)
    resp = ld.Loopguard_main(request, diagnosis_flag=True)
    assert isinstance(resp, dict)
    assert resp["loop_info"] is request["loop_info"]
    assert resp["error_code"] == 0 and resp["warning_code"] == 0 and resp["work_flow_ctrl"] == 0
    assert resp["loop_property_update"] == {}
    result = resp["loop_result"]
    np.testing.assert_array_equal(result["SP"], request["loop_data"]["SP"])
    np.testing.assert_array_equal(result["PV"], request["loop_data"]["PV"])
    np.testing.assert_array_equal(result["MODE"], np.ones(600))
    np.testing.assert_array_equal(result["disp_x_axis"], np.arange(0, 600, 1))
    # the keys that the workflow reads back, with values of "nothing assessed yet"
    assert result["Loop_state_array"].shape == (600,) and not result["Loop_state_array"].any()
    assert result["MODE_EST"].shape == (600,)
    assert result["Loop_operating_state"] == 0
    assert result["Monitor_Res_Msg_CN"] == "" and result["Monitor_Res_Msg_EN"] == ""
    assert resp["tasks_state"]["data_length"] == 600


def test_reply_forms_templates_are_new_each_call():
    a, b = rf.task_return_ini(array_length=5), rf.task_return_ini(array_length=5)
    assert a is not b and a["PV_bias_array"] is not b["PV_bias_array"]
    # Per-sample templates: writable int64 zeros of N samples, each its own memory.
    arrays = [v for v in a.values() if isinstance(v, np.ndarray) and v.size]
    assert len(arrays) == 14
    for v in arrays:
        assert v.dtype == np.int64 and v.shape == (5,) and v.flags.writeable
        assert not v.any()
    arrays[0][:] = 7
    assert not any(v.any() for v in arrays[1:]) and not b["PV_bias_array"].any()
    assert rf.task_return_ini(array_length=0)["PV_bias_array"].shape == (0,)
    assert rf.task_state_ini() is not rf.task_state_ini()
    s = rf.task_state_ini()
    assert s["error_code_all"] == 0 and s["warning_code_all"] == 0


@pytest.mark.parametrize("error, raised", [
    (errno.ENOMEM, MemoryError),  # the system has no memory for the pages: as np.zeros
    (errno.EACCES, PermissionError),  # any other refusal stays the system's error
])
def test_reply_forms_template_without_memory(monkeypatch, error, raised):
    def refuse(*args, **kwargs):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(rf.mmap, "mmap", refuse)
    with pytest.raises(raised) as e:
        rf.task_return_ini(array_length=3 << 27)
    if raised is MemoryError:
        assert str(e.value) == ("Unable to allocate 3.00 GiB for an array with shape "
                                "(402653184,) and data type int64")
        assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == error
    else:
        assert e.value.errno == error


# --------------------------------------------------------------------------------------------
# Task workflow


def test_tasks_run_in_order_with_their_hand_overs(tasks, captured):
    request = make_request(
        1200,
        loop_info={"data_sampling_time": 1.0, "disp_sampling_time": 0},
        WPV=[3.0] * 1200,
        MODE=[1.0] * 1200,
    )
    tasks.__init__(1200)  # fresh values of the right length
    ld.Loopguard_main(request, True)
    assert tasks.names() == FULL_ORDER + ["Loop_rootcause"]

    loop_info, d1, d2, d3 = captured[0]
    SP, OP, PV, MODE = d1["SP"], d1["OP"], d1["PV"], d1["MODE"]
    WPV = tasks.calls[1][1][2]
    np.testing.assert_array_equal(WPV, np.full(1200, 3.0))
    np.testing.assert_array_equal(MODE, np.ones(1200))
    r = tasks.results
    mask = r["Task_01B"]["Loop_state_array"]
    prop = request["loop_property"]
    m_ = lambda name, k: r[name][k]  # noqa: E731
    expected = [
        ([PV, 1], {}),
        ([PV, OP, WPV, 1, prop], {}),
        ([SP, OP, PV, MODE, mask], {}),
        ([PV, WPV, mask, prop], {}),
        ([SP, OP, PV, mask, 2], {}),  # the display step after adjustment: 1200 // 512
        ([OP, r["Task_05_v3"], mask], {}),
        ([SP, OP, PV, mask], {}),
        ([SP, OP, PV, mask, 2], {}),  # Loop_operating_state published by Task_05_v3
        ([SP, OP, PV, mask, prop], {}),
        ([SP, PV, OP, 87], {}),
        (
            [],
            {
                "PV_bias_array": m_("Task_28_v2", "PV_bias_array"),
                "oscillation_array": m_("Task_19_v2", "LOOP_oscillation_score_array"),
                "PV_benchmark_array": m_("Task_31_v2", "PV_benchmark_array"),
                "loop_state_array": mask,
            },
        ),
        (
            [],
            {
                "Loop_operating_state": 2,
                "SP_tracking_flag_array": m_("Task_28_v2", "SP_tracking_flag_array"),
                "OP_saturation_array": m_("Task_11B_v2", "OP_saturation_array"),
                "PV_bias_score_array": m_("Task_28_v2", "PV_bias_array"),
                "overall_bias_flag": -1,
            },
        ),
        ([SP, OP, PV], {"MODE": m_("Task_05_v3", "MODE_EST"), "loop_state_array": mask}),
        (["模式。", "饱和。", "偏差。", "振荡。", "积分。", "非线性。"], {"key": "Monitor_Res_Msg_CN"}),
        (
            ["mode. ", "saturated. ", "bias. ", "oscillating. ", "integral. ", "nonlinear. "],
            {"key": "Monitor_Res_Msg_EN"},
        ),
        ([SP, OP, PV, mask, 2], {}),
    ]
    for (name, args, kwargs), (want_args, want_kw) in zip(tasks.calls, expected):
        assert len(args) == len(want_args), name
        assert all(identical_or_typed_equal(a, b) for a, b in zip(args, want_args)), name
        assert list(kwargs) == list(want_kw) + ["d1", "d2", "d3"], name
        assert all(identical_or_typed_equal(kwargs[k], v) for k, v in want_kw.items()), name
        assert kwargs["d1"] is d1 and kwargs["d2"] is d2 and kwargs["d3"] is d3, name
    # the joins replace the screening texts; the benchmark's update reaches d2
    assert d1["Monitor_Res_Msg_CN"] == "模式。饱和。偏差。振荡。积分。非线性。"
    assert d1["Monitor_Res_Msg_EN"] == "mode. saturated. bias. oscillating. integral. nonlinear. "
    assert d2 == {"Three_Sigma": {"flag": 0, "auto": 1.5}}
    assert loop_info is request["loop_info"] and loop_info["disp_sampling_time"] == 2


@pytest.mark.parametrize(
    "stopper, ctrl, ran",
    [
        ("Task_01A", 2, 1),
        ("Task_01A", 3, 1),
        ("Task_01A", 2.0, 1),
        ("Task_01A", 1, None),
        ("Task_01B", 2, 2),
        ("Task_05_v3", 2, 3),
        ("Task_03_v2", 2, None),  # later stop requests never stop the chain
        ("Task_19_v2", 5, None),
        ("Task_45", 2, None),
    ],
)
def test_early_stops(tasks, captured, caplog, stopper, ctrl, ran):
    tasks.ctrl[stopper] = ctrl
    with caplog.at_level(logging.INFO, logger="kx4.loopguard"):
        resp = ld.Loopguard_main(make_request(8), diagnosis_flag=True)
    if ran is None:
        assert tasks.names() == FULL_ORDER + ["Loop_rootcause"]
        assert len(caplog.records) == 1
    else:
        assert tasks.names() == FULL_ORDER[:ran]
        assert caplog.records == []  # no log line after an early stop
    assert len(captured) == 1 and resp["d3"] is captured[0][3]


def test_stop_after_screening_keeps_the_screening_message(tasks, captured):
    tasks.ctrl["Task_01B"] = 2
    ld.Loopguard_main(make_request(8))
    d1 = captured[0][1]
    assert d1["Monitor_Res_Msg_CN"] == "筛查。" and d1["Monitor_Res_Msg_EN"] == "screening. "


@pytest.mark.parametrize(
    "flag, runs", [(False, False), (None, False), (0, False), (True, True), (1, True), ("x", True)]
)
def test_diagnosis_only_on_request_after_the_joins_and_before_the_log_line(
    tasks, captured, monkeypatch, flag, runs
):
    log = types.SimpleNamespace(info=lambda text: tasks.calls.append(("log", (text,), {})))
    monkeypatch.setattr(ld, "logger", log)
    args = (make_request(8),) if flag is False else (make_request(8), flag)
    ld.Loopguard_main(*args)
    tail = ["Task_61_v2", "Task_61_v2"] + (["Loop_rootcause"] if runs else []) + ["log"]
    assert tasks.names()[-len(tail):] == tail
    assert tasks.names().count("Loop_rootcause") == int(runs)


@pytest.mark.parametrize(
    "loop_id, prefix",
    [(17, "ID 17: "), ("FIC/101", "ID FIC/101: "), (None, "ID 9999: "), (2.5, "ID 2.5: ")],
)
def test_log_line(tasks, captured, caplog, loop_id, prefix):
    request = make_request(8)
    if loop_id is None:
        del request["loop_info"]["loop_id"]
    else:
        request["loop_info"]["loop_id"] = loop_id
    with caplog.at_level(logging.INFO, logger="kx4.loopguard"):
        ld.Loopguard_main(request)
    records = [r for r in caplog.records if r.name == "kx4.loopguard"]
    assert len(records) == 1 and records[0].levelno == logging.INFO
    assert records[0].getMessage() == prefix + "模式。饱和。偏差。振荡。积分。非线性。"


@pytest.mark.parametrize(
    "result, error, text",
    [
        (({}, {}, {}), ValueError, "too many values to unpack (expected 2)"),
        ([{}], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (7, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_a_task_result_must_be_a_pair(tasks, captured, monkeypatch, result, error, text):
    monkeypatch.setattr(ld, "Task_01A", lambda *a, **k: result)
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        ld.Loopguard_main(make_request(8))
    assert captured == []


def test_any_iterable_pair_is_accepted(tasks, captured, monkeypatch):
    def task_01a(*a, d1, d2, d3):
        d3["work_flow_ctrl"] = 2
        return iter([{}, {}])

    monkeypatch.setattr(ld, "Task_01A", task_01a)
    ld.Loopguard_main(make_request(8))
    assert len(captured) == 1


def test_a_missing_hand_over_fails_before_the_task_runs(tasks, captured, monkeypatch):
    del tasks.values["Task_01B"]["Loop_state_array"]
    monkeypatch.setattr(rf, "task_return_ini", lambda array_length: {"Monitor_Res_Msg_CN": ""})
    with pytest.raises(KeyError, match="Loop_state_array"):
        ld.Loopguard_main(make_request(8))
    assert tasks.names() == ["Task_01A", "Task_01B"]


def test_a_missing_message_fragment_fails_before_the_join(tasks, captured):
    del tasks.values["Task_45"]["task_msg_EN"]
    with pytest.raises(KeyError, match="task_msg_EN"):
        ld.Loopguard_main(make_request(8))
    assert tasks.names() == FULL_ORDER[:-1]  # the Chinese join ran, the English one did not


@pytest.mark.parametrize("mode", ["get_data_only", "run"])
@pytest.mark.parametrize(
    "bad, name", [([], "list"), ((), "tuple"), (DictSub(), "DictSub"), (0, "int")]
)
def test_the_response_must_be_a_dict_or_none(tasks, monkeypatch, mode, bad, name):
    monkeypatch.setattr(rf, "task_return_normal", lambda *a: bad)
    with pytest.raises(TypeError, match=f"^Expected dict, got {name}$"):
        ld.Loopguard_main(make_request(8, loop_info={"loop_remark_1": mode}))
    monkeypatch.setattr(rf, "task_return_normal", lambda *a: None)
    assert ld.Loopguard_main(make_request(8, loop_info={"loop_remark_1": mode})) is None


def test_completed_workflow_through_reply_forms(tasks):
    request = make_request(8)
    resp = ld.Loopguard_main(request, diagnosis_flag=True)
    result = resp["loop_result"]
    assert result["comprehensive_score"] == 77
    assert result["loop_state_str"] == "自动控制" and result["loop_state_str_EN"] == "Auto Control"
    assert result["Monitor_Res_Msg_CN"] == "模式。饱和。偏差。振荡。积分。非线性。"
    assert result["Loop_nonlinear_rate"] == 1.7 and result["PID_integral_index"] == 0.8
    assert result["Diagnosis_Msg_Str_2"] == "Beautiful is better than ugly."
    assert result["PV_bias_array"] is tasks.results["Task_28_v2"]["PV_bias_array"]
    assert "task_msg_CN" not in result and "work_flow_ctrl" not in result
    assert resp["loop_property_update"] == {"Three_Sigma": {"flag": 0, "auto": 1.5}}
    assert resp["work_flow_ctrl"] == 0 and resp["error_code"] == 0


# --------------------------------------------------------------------------------------------
# Request export file


@pytest.fixture
def fixed_time(monkeypatch):
    def strftime(fmt, t):
        assert fmt == "%Y_%m_%d_%H_%M_%S" and t == "now"
        return "2025_03_07_14_05_09"

    fake = types.SimpleNamespace(localtime=lambda: "now", strftime=strftime)
    monkeypatch.setattr(ld, "time", fake)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "loop_name, loop_id, step, file_name",
    [
        ("TIC205", 17, 1, "TIC205_ID17_2025_03_07_14_05_09_1200_1s.bin"),
        ("FIC/101", "A/7", 1, "FIC_101_IDA_7_2025_03_07_14_05_09_1200_1s.bin"),
        ("TIC205", 17, 5, "TIC205_ID17_2025_03_07_14_05_09_1200_1s.bin"),
        ("", 2.5, 1, "_ID2.5_2025_03_07_14_05_09_1200_1s.bin"),
    ],
)
def test_export_file_name_and_content(
    in_tmp, fixed_time, captured, loop_name, loop_id, step, file_name
):
    pv = [50.0] * 1200
    pv[3] = NAN
    info = {
        "loop_name": loop_name,
        "loop_id": loop_id,
        "save_csv": True,
        "loop_remark_1": "get_data_only",
        "data_sampling_time": step,
        "disp_sampling_time": 0,
        "extra": {"kept": 1},
    }
    request = make_request(1200, loop_info=info, PV=pv)
    request["unread"] = ("anything", 1)
    ld.Loopguard_main(request)
    assert os.listdir(in_tmp / "csv") == [file_name]
    with open(in_tmp / "csv" / file_name, "rb") as f:
        saved = pickle.load(f)
    assert saved.keys() == request.keys() and saved["unread"] == ("anything", 1)
    assert saved["loop_info"] == request["loop_info"]
    assert saved["loop_info"]["disp_sampling_time"] == max(step, 1200 // 512)  # the adjusted step
    assert saved["loop_property"] == request["loop_property"]
    assert math.isnan(saved["loop_data"]["PV"][3])  # the host's data, not the repaired copy
    assert saved["loop_data"]["SP"] == request["loop_data"]["SP"]


@pytest.mark.parametrize(
    "change, error, text",
    [
        (lambda i: i.pop("loop_name"), KeyError, "loop_name"),
        (lambda i: i.pop("loop_id"), KeyError, "loop_id"),
        (lambda i: i.update(loop_name=205), TypeError, "loop_name must be a text, got 205"),
        (lambda i: i.update(loop_name="TIC\x00205"), ValueError, "NUL"),
        (lambda i: i.update(loop_id="1\x002"), ValueError, "NUL"),
    ],
)
def test_export_failures_leave_no_file(in_tmp, fixed_time, tasks, change, error, text):
    request = make_request(8, loop_info={"save_csv": 1})
    change(request["loop_info"])
    with pytest.raises(error, match=text):
        ld.Loopguard_main(request)
    assert os.listdir(in_tmp / "csv") == []  # the folder is made first, nothing in it
    assert tasks.calls == []


def test_a_file_named_csv_in_the_way(in_tmp, tasks):
    (in_tmp / "csv").write_text("not a folder")
    with pytest.raises(OSError):
        ld.Loopguard_main(make_request(8, loop_info={"save_csv": 1}))
    assert tasks.calls == []


@pytest.mark.parametrize("earlier", [False, True])
def test_a_failed_dump_never_leaves_a_truncated_file_nor_replaces_a_good_one(
    in_tmp, fixed_time, monkeypatch, earlier
):
    export_only = {"save_csv": 1, "loop_remark_1": "export_data_only"}
    name = "TIC205_ID17_2025_03_07_14_05_09_8_1s.bin"
    if earlier:
        request = make_request(8, loop_info=export_only)
        ld.Loopguard_main(request)
        good = (in_tmp / "csv" / name).read_bytes()
        assert pickle.loads(good)["loop_data"] == request["loop_data"]

    def failing_dump(obj, f):
        f.write(b"\x80\x04partial")
        raise pickle.PicklingError("cannot pickle this")

    monkeypatch.setattr(ld, "pickle", types.SimpleNamespace(dump=failing_dump))
    with pytest.raises(pickle.PicklingError):
        ld.Loopguard_main(make_request(8, loop_info=export_only))
    assert os.listdir(in_tmp / "csv") == ([name] if earlier else [])
    if earlier:
        assert (in_tmp / "csv" / name).read_bytes() == good


def test_unpicklable_request_is_the_real_pickle_error(in_tmp, fixed_time):
    request = make_request(8, loop_info={"save_csv": 1, "loop_remark_1": "get_data_only"})
    request["loop_property"] = {"callback": lambda: 0}
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        ld.Loopguard_main(request)
    assert os.listdir(in_tmp / "csv") == []


def test_export_replaces_an_earlier_export_of_the_same_second(in_tmp, fixed_time, captured):
    info = {"save_csv": 1, "loop_remark_1": "get_data_only"}
    for sp in (1.0, 2.0):
        ld.Loopguard_main(make_request(8, loop_info=info, SP=[sp] * 8))
    (only,) = os.listdir(in_tmp / "csv")
    with open(in_tmp / "csv" / only, "rb") as f:
        assert pickle.load(f)["loop_data"]["SP"] == [2.0] * 8


class RacingOs:
    """os as seen by a call that lost the race: the folder did not exist when it looked."""

    path = types.SimpleNamespace(join=os.path.join, exists=lambda p: False, isdir=os.path.isdir)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("in_the_way, error", [("folder", None), ("file", FileExistsError)])
def test_export_folder_made_meanwhile(in_tmp, fixed_time, captured, monkeypatch, in_the_way, error):
    if in_the_way == "folder":
        (in_tmp / "csv").mkdir()
    else:
        (in_tmp / "csv").write_text("not a folder")
    monkeypatch.setattr(ld, "os", RacingOs())
    request = make_request(8, loop_info={"save_csv": 1, "loop_remark_1": "get_data_only"})
    if error:
        with pytest.raises(error):
            ld.Loopguard_main(request)
    else:
        ld.Loopguard_main(request)
        assert os.listdir(in_tmp / "csv") == ["TIC205_ID17_2025_03_07_14_05_09_8_1s.bin"]


# --------------------------------------------------------------------------------------------
# The whole workflow with the real tasks, on degenerate records: every record is answered or
# refused with a Python exception, never a crash.


def _loop_request(n=2000, **signals):
    t = np.arange(n)
    data = {
        "SP": np.full(n, 50.0),
        "PV": 50 + 3 * np.sin(t / 20) + 0.1 * np.cos(t * 1.7),
        "OP": 40 + 5 * np.sin(t / 20 + 1) + 0.1 * np.sin(t * 2.3),
        "MODE": np.ones(n),
    }
    data.update(signals)
    return {
        "loop_info": {"data_sampling_time": 1, "disp_sampling_time": 1, "loop_id": 7,
                      "loop_name": "t"},
        "loop_data": {k: list(v) for k, v in data.items()},
        "loop_property": {"Three_Sigma": {"flag": 0, "auto": 0.0},
                          "WPV_High_Limit": {"manual": 0}, "WPV_Low_Limit": {"manual": 0}},
    }


_N = 2000
_SPIKE = np.arange(_N) == 500


@pytest.mark.parametrize(
    "signals, outcome",
    [
        ({}, (0, 0, 0, "The loop is automatic. PV and SP are unbiased. The loop is severely")),
        ({"MODE": np.zeros(_N)}, (0, 0, 0, "The loop is manual. ")),
        ({"MODE": np.full(_N, np.nan)}, (0, 0, 0, "The loop is manual. ")),
        ({"PV": np.full(_N, np.nan)}, (0, 1, 2, "The loop is invalid. The PV is constant")),
        ({"OP": np.full(_N, np.nan)}, (0, 2, 2, "The loop is invalid. The OP moves too little.")),
        ({"OP": np.where(np.arange(_N) < 1000, 10.0, 90.0)}, (0, 2, 2, "The loop is invalid.")),
        ({"n": 1}, (2, 0, 2, "The loop is invalid. The data length is too short.")),
        ({"n": 0}, (2, 0, 2, "The loop is invalid. The data length is too short.")),
        ({"SP": np.where(_SPIKE, np.inf, 50.0)}, ValueError),
        ({"PV": np.where(_SPIKE, np.inf, 50 + np.sin(np.arange(_N) / 20))}, ValueError),
        ({"OP": np.where(_SPIKE, -1e300, 40 + np.sin(np.arange(_N) / 20))}, ValueError),
    ],
)
def test_workflow_on_degenerate_records(signals, outcome, capsys):
    signals = dict(signals)
    n = signals.pop("n", _N)
    if n != _N:
        signals = {"SP": np.full(n, 50.0), "PV": np.full(n, 50.0), "OP": np.full(n, 40.0),
                   "MODE": np.ones(n)}
    request = _loop_request(n, **signals)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            ld.Loopguard_main(request, diagnosis_flag=True)
        return
    response = ld.Loopguard_main(request, diagnosis_flag=True)
    error, warning, stop, message = outcome
    assert (response["error_code"], response["warning_code"], response["work_flow_ctrl"]) == (
        error, warning, stop)
    assert response["loop_result"]["Monitor_Res_Msg_EN"].startswith(message)


# --------------------------------------------------------------------------------------------
# Infinite samples: +-inf is a valid sample (only NaN is repaired). The data-only modes answer
# whatever the samples; the workflow assesses every infinite sample its steps take, and a step
# that cannot take one fails there, after the tasks before it, with its own exception type and
# a text naming the signal and the sample.


@pytest.mark.parametrize("signal", ["SP", "OP", "PV", "WPV", "MODE"])
@pytest.mark.parametrize("remark", ["get_data_only", "export_data_only"])
def test_data_only_modes_answer_and_export_an_infinite_sample(in_tmp, tasks, signal, remark):
    values = [1.0, 2.0, -np.inf, 4.0, np.inf, 6.0, 7.0, 8.0]
    request = make_request(8, loop_info={"save_csv": 1, "loop_remark_1": remark},
                           **{signal: values})
    response = ld.Loopguard_main(request)
    assert tasks.calls == []
    (saved,) = saved_requests(in_tmp / "csv")
    assert saved["loop_data"][signal] == values
    if signal != "WPV":
        np.testing.assert_array_equal(response["loop_result"][signal], values)


def documented_chain(request, diagnosis):
    """The workflow's task chain called step by step as the dispatcher calls it: (response,
    None), or (None, the exception of a step)."""
    info, prop = request["loop_info"], request["loop_property"]
    data = request["loop_data"]
    a = {k: np.array(data.get(k, []), dtype=float) for k in ("SP", "OP", "PV", "MODE", "WPV")}
    if len(a["WPV"]) == 0:
        a["WPV"] = a["PV"].copy()
    for k in ("SP", "OP", "PV", "WPV", "MODE"):
        if len(a[k]):
            u.nan_forward_fill_1d_inplace(a[k])
    SP, OP, PV, WPV, MODE = (a[k] for k in ("SP", "OP", "PV", "WPV", "MODE"))
    step, n = int(info["data_sampling_time"]), len(PV)
    disp = int(info["disp_sampling_time"])
    disp = disp if disp >= step else max(step, n // 512)
    d3 = rf.task_state_ini()
    d3.update(data_sampling_time=step, disp_sampling_time=disp, data_length=n)
    d1 = rf.task_return_ini(array_length=n)
    d1.update(SP=SP, OP=OP, PV=PV, MODE=MODE, disp_x_axis=np.arange(0, n)[::disp])
    w = {"d1": d1, "d2": {}, "d3": d3}

    def answer():
        return rf.task_return_normal(info, d1, w["d2"], d3), None

    try:
        for call in (lambda: ld.Task_01A(PV, step, **w),
                     lambda: ld.Task_01B(PV, OP, WPV, step, prop, **w)):
            call()
            if d3["work_flow_ctrl"] >= 2:
                return answer()
        r05 = ld.Task_05_v3(SP, OP, PV, MODE, d1["Loop_state_array"], **w)[0]
        if d3["work_flow_ctrl"] >= 2:
            return answer()
        mask = d1["Loop_state_array"]
        ld.Task_03_v2(PV, WPV, mask, prop, **w)
        ld.Task_06_v2(SP, OP, PV, mask, disp, **w)
        r11 = ld.Task_11B_v2(OP, r05, mask, **w)[0]
        r19 = ld.Task_19_v2(SP, OP, PV, mask, **w)[0]
        r28 = ld.Task_28_v2(SP, OP, PV, mask, d1["Loop_operating_state"], **w)[0]
        r31 = ld.Task_31_v2(SP, OP, PV, mask, prop, **w)[0]
        r35 = ld.Task_35_v2(SP, PV, OP, r05["mode_est_auto_rate"], **w)[0]
        ld.Task_41_v2(PV_bias_array=r28["PV_bias_array"],
                      oscillation_array=r19["LOOP_oscillation_score_array"],
                      PV_benchmark_array=r31["PV_benchmark_array"], loop_state_array=mask, **w)
        ld.Task_42(Loop_operating_state=d1["Loop_operating_state"],
                   SP_tracking_flag_array=r28["SP_tracking_flag_array"],
                   OP_saturation_array=r11["OP_saturation_array"],
                   PV_bias_score_array=r28["PV_bias_array"],
                   overall_bias_flag=r28["overall_bias_flag"], **w)
        r45 = ld.Task_45(SP, OP, PV, MODE=d1["MODE_EST"], loop_state_array=mask, **w)[0]
        for lang in ("CN", "EN"):
            k = "task_msg_" + lang
            ld.Task_61_v2(r05[k], r11[k], r28[k], r19[k], r35[k], r45[k],
                          key="Monitor_Res_Msg_" + lang, **w)
        if diagnosis:
            ld.Loop_rootcause(SP, OP, PV, mask, d1["Loop_operating_state"], **w)
    except Exception as e:  # any failure of a step
        return None, e
    return answer()


def not_a_number(response):
    """The results that hold a NaN (the request's own signals aside)."""
    found = set()
    for k, v in response["loop_result"].items():
        if k in ("SP", "OP", "PV", "MODE"):
            continue
        if isinstance(v, float) and math.isnan(v):
            found.add(k)
        elif isinstance(v, np.ndarray) and v.dtype.kind == "f" and np.isnan(v).any():
            found.add(k)
    return found


def _load_period_record(n=3000, load=(0, 2000)):
    """A loop in automatic with its OP moving at every sample and one load period: WPV within
    the limits on `load`."""
    t = np.arange(n)
    wpv = np.where((t >= load[0]) & (t < load[1]), 50.0, 200.0)
    request = _loop_request(n, WPV=wpv)
    request["loop_property"]["WPV_High_Limit"] = {"manual": 100}
    request["loop_property"]["Three_Sigma"] = {"flag": 1, "manual": 1.0}
    return request


def _short_record(n=1000):
    """n samples at 2 s, without load limits: the whole record is one load period, searched for
    oscillation only from 1024 samples on."""
    request = _loop_request(n)
    request["loop_info"]["data_sampling_time"] = 2
    return request


def _searched_short_record():
    return _short_record(1024)


def _too_short_record():
    return _loop_request(100)


def _long_record():
    """130000 samples in manual mode (no integral check), load period [0, 2000): the diagnosis
    keeps every 60th sample, and its spectra every second one of those."""
    n = 130000
    t = np.arange(n)
    request = _loop_request(n, WPV=np.where(t < 2000, 50.0, 200.0), MODE=np.zeros(n))
    request["loop_data"] = {k: np.array(v) for k, v in request["loop_data"].items()}
    request["loop_property"]["WPV_High_Limit"] = {"manual": 100}
    request["loop_property"]["Three_Sigma"] = {"flag": 1, "manual": 1.0}
    return request


# How a step of the chain fails on an infinite sample: the straight line removed before a
# spectrum (scipy's ValueError) and the least squares of the integral check (numpy's
# LinAlgError); the step refuses the sample with that type, its own error as the cause. Each
# outcome names the task that fails.
LINE_FIT = (ValueError, "array must not contain infs or NaNs")
LEAST_SQUARES = (np.linalg.LinAlgError, "SVD did not converge in Linear Least Squares")
OSCILLATION = (*LINE_FIT, "Task_19_v2")
INTEGRAL_CHECK = (*LEAST_SQUARES, "Task_35_v2")
DIAGNOSIS = (*LINE_FIT, "Loop_rootcause")
REGRESSION_LINE = {"Diagnosis_Scatter_PrdLine_OP", "Diagnosis_Scatter_PrdLine_PV"}
TASKS = ["Task_01A", "Task_01B", "Task_05_v3", "Task_03_v2", "Task_06_v2", "Task_11B_v2",
         "Task_19_v2", "Task_28_v2", "Task_31_v2", "Task_35_v2", "Task_41_v2", "Task_42",
         "Task_45", "Task_61_v2", "Loop_rootcause"]


@pytest.fixture
def called(monkeypatch):
    """Records every task the entry function calls, in order."""
    names = []
    for name in TASKS:

        def record(*args, _real=getattr(ld, name), _name=name, **kwargs):
            names.append(_name)
            return _real(*args, **kwargs)

        monkeypatch.setattr(ld, name, record)
    return names


# In the 3000-sample record: the load period is [0, 2000); the integral check fits SP - PV on
# [20, 2995) (OP never rests); the diagnosis keeps every 7th sample (3000 // 400). The 1000- and
# 1024-sample records fit SP - PV on [20, n - 5). Samples map an index to the sign of its
# infinity (times the test's sign). An outcome is how the chain fails, or the results that it
# answers as not a number (beyond those of the record without the samples).
@pytest.mark.parametrize(
    "record, signal, samples, diagnosis, outcome",
    [
        # the oscillation search of a load period of at least 1024 samples
        (_load_period_record, "SP", {1000: 1}, False, OSCILLATION),
        (_load_period_record, "OP", {1000: 1}, False, OSCILLATION),
        (_load_period_record, "PV", {1000: 1}, False, OSCILLATION),
        (_load_period_record, "PV", {1000: 1, 1500: -1}, False, OSCILLATION),
        (_searched_short_record, "OP", {5: 1}, False, OSCILLATION),
        # a shorter load period: its means, extremes and three sigma are answered
        (_short_record, "SP", {5: 1}, False, set()),
        (_short_record, "SP", {5: 1, 7: -1}, False, {"SP_mean"}),  # inf - inf
        (_short_record, "OP", {5: 1}, False, set()),
        (_short_record, "OP", {5: 1, 7: -1}, False, {"OP_mean"}),
        (_short_record, "PV", {5: 1}, False, {"three_std_est"}),
        (_short_record, "PV", {5: 1, 7: -1}, False, {"PV_mean", "three_std_est"}),
        # the integral check's fit of SP - PV; OP is only its target
        (_load_period_record, "SP", {2500: 1}, False, INTEGRAL_CHECK),
        (_load_period_record, "SP", {2994: 1}, False, INTEGRAL_CHECK),
        (_load_period_record, "SP", {2995: 1}, False, set()),
        (_load_period_record, "PV", {2500: 1}, False, INTEGRAL_CHECK),
        (_load_period_record, "PV", {2600: 1, 2500: -1}, False, INTEGRAL_CHECK),
        (_load_period_record, "OP", {2500: 1}, False, set()),
        (_short_record, "SP", {500: 1}, False, INTEGRAL_CHECK),
        (_short_record, "PV", {500: 1}, False, INTEGRAL_CHECK),
        # diagnosis: the spectra of the kept PV and OP samples, a regression line over OP's range
        (_load_period_record, "SP", {2997: 1}, True, set()),
        (_load_period_record, "OP", {2500: 1}, True, REGRESSION_LINE),
        (_load_period_record, "OP", {2996: 1}, True, DIAGNOSIS),
        (_load_period_record, "OP", {2997: 1}, True, REGRESSION_LINE),
        (_load_period_record, "PV", {2996: 1}, False, set()),
        (_load_period_record, "PV", {2996: 1}, True, DIAGNOSIS),
        (_load_period_record, "PV", {2997: 1}, True, set()),
        (_short_record, "OP", {5: 1}, True, REGRESSION_LINE),
        (_long_record, "PV", {129960: 1}, True, DIAGNOSIS),
        (_long_record, "PV", {129900: 1}, True, {"Diagnosis_Scatter_PrdLine_PV"}),
        (_long_record, "OP", {129960: 1}, True, DIAGNOSIS),
        (_long_record, "OP", {129900: 1}, True, REGRESSION_LINE),
        # WPV and MODE: a WPV sample splits the load period (no usable sample is left)
        (_load_period_record, "WPV", {1000: 1}, True, set()),
        (_load_period_record, "WPV", {2500: 1}, True, set()),
        (_load_period_record, "MODE", {1000: 1}, True, set()),
        (_load_period_record, "MODE", {2500: 1}, False, set()),
        (_too_short_record, "PV", {5: 1}, True, set()),  # the screening stops the workflow
    ],
)
@pytest.mark.parametrize("sign", [1, -1])
def test_an_infinite_sample_fails_only_the_step_that_cannot_take_it(
        capsys, called, record, signal, samples, diagnosis, outcome, sign):
    request = record()
    values = np.array(request["loop_data"].get(signal, request["loop_data"]["PV"]), dtype=float)
    clean = copy.deepcopy(request)
    clean["loop_data"][signal] = values.copy()
    for at, factor in samples.items():
        values[at] = factor * sign * np.inf
    request["loop_data"][signal] = values
    with np.errstate(invalid="ignore"):  # numpy's warning of SP - PV where both are infinite
        chain, failure = documented_chain(copy.deepcopy(request), diagnosis)
    clean_chain, clean_failure = documented_chain(clean, diagnosis)
    assert clean_failure is None
    called.clear()
    if isinstance(outcome, tuple):
        # The step fails on the first sample it reads, after the tasks before it, with its own
        # type; its own error is the cause. The chain fails alike.
        kind, cause, step = outcome
        at = min(samples)
        text = "inf" if samples[at] * sign > 0 else "-inf"
        with np.errstate(invalid="ignore"):
            with pytest.raises(kind) as e:
                ld.Loopguard_main(request, diagnosis_flag=diagnosis)
        assert str(e.value) == (f"{signal} holds an infinite value ({text}) at sample {at}; "
                                "samples must be finite, or NaN for a missing sample")
        assert type(e.value.__cause__) is kind and str(e.value.__cause__) == cause
        want = TASKS[:TASKS.index(step) + 1]
        if step == "Loop_rootcause":
            want.insert(-1, "Task_61_v2")  # the English message join
        assert called == want
        assert type(failure) is kind and str(failure) == str(e.value)
    else:
        # The chain answers: so does the entry, with the same values, not-a-number ones included.
        assert failure is None
        assert not_a_number(chain) - not_a_number(clean_chain) == outcome
        response = ld.Loopguard_main(request, diagnosis_flag=diagnosis)
        assert response.keys() == chain.keys()
        for k, v in chain["loop_result"].items():
            if k != "Diagnosis_Msg_Str_1":  # a figure drawn at random
                np.testing.assert_array_equal(response["loop_result"][k], v, err_msg=k)
        for k in ("error_code", "warning_code", "work_flow_ctrl", "tasks_state"):
            assert response[k] == chain[k], k


def test_the_integral_check_fails_with_numpys_linalg_error_naming_sp(capsys):
    # SP is infinite inside the slices the integral check fits, outside the load period that the
    # oscillation task searches: numpy's least squares fail, and so does the request.
    request = _load_period_record()
    request["loop_data"]["SP"][2500] = np.inf
    try:
        ld.Loopguard_main(request)
    except np.linalg.LinAlgError as e:
        assert str(e) == ("SP holds an infinite value (inf) at sample 2500; samples must be "
                          "finite, or NaN for a missing sample")
        assert type(e.__cause__) is np.linalg.LinAlgError
        assert str(e.__cause__) == "SVD did not converge in Linear Least Squares"
    else:
        pytest.fail("no LinAlgError")


@pytest.mark.parametrize("signal, at, diagnosis, kind", [
    ("SP", 2500, False, np.linalg.LinAlgError),  # the integral check
    ("OP", 2996, True, ValueError),  # the diagnosis spectra
])
def test_the_learned_band_is_written_before_a_later_step_fails(capsys, signal, at, diagnosis,
                                                               kind):
    # Task_31_v2 learns the band (flag 0) and writes it into the host's Three_Sigma before the
    # later step fails on the sample: the host's dictionary holds it as the clean record gives it.
    request = _load_period_record()
    request["loop_property"]["Three_Sigma"] = {"flag": 0, "auto": 0.0}
    clean = copy.deepcopy(request)
    learned = ld.Loopguard_main(clean)["loop_result"]["Three_Sigma_num"]
    assert clean["loop_property"]["Three_Sigma"]["auto"] == learned > 0
    request["loop_data"][signal][at] = np.inf
    with pytest.raises(kind, match=f"^{signal} holds an infinite value"):
        ld.Loopguard_main(request, diagnosis_flag=diagnosis)
    assert request["loop_property"]["Three_Sigma"] == {"flag": 0, "auto": learned}


def test_an_earlier_step_s_error_comes_first(capsys, called):
    # No Three_Sigma and an infinite SP that only the integral check cannot take: the benchmark
    # task fails first, on the missing entry.
    request = _load_period_record()
    del request["loop_property"]["Three_Sigma"]
    request["loop_data"]["SP"][2500] = np.inf
    with pytest.raises(KeyError) as e:
        ld.Loopguard_main(request)
    assert e.value.args == ("Three_Sigma",)
    assert called[-1] == "Task_31_v2"


def test_both_signs_of_infinity_in_a_mean_are_answered_not_a_number(capsys):
    # The mean of OP over the load period is inf - inf: not a number, as numpy gives it.
    request = _short_record()
    request["loop_data"]["OP"][5] = np.inf
    request["loop_data"]["OP"][7] = -np.inf
    assert np.isnan(ld.Loopguard_main(copy.deepcopy(request))["loop_result"]["OP_mean"])
    request["loop_data"]["OP"][7] = np.inf
    assert ld.Loopguard_main(request)["loop_result"]["OP_mean"] == np.inf


def test_demo_assesses_its_sample_loop(tmp_path):
    # `make demo` runs this script; it must assess its built-in loop to the end and write the
    # loop's charts into the folder it is given.
    import subprocess
    import sys
    from pathlib import Path

    import matplotlib.image

    script = Path(__file__).resolve().parents[1] / "examples" / "assess_loop.py"
    folder = tmp_path / "charts"
    out = subprocess.run([sys.executable, str(script), str(folder)], capture_output=True,
                         text=True, check=True)
    assert "State: 自动控制 / Auto Control" in out.stdout
    assert "Message (EN): The loop is automatic." in out.stdout
    names = ["overall_score.png", "auto_rate_saturation.png", "bias_benchmark.png",
             "oscillation.png", "diagnosis.png"]
    assert f"Charts in {folder}/: {', '.join(names)} (text in " in out.stdout
    assert sorted(p.name for p in folder.iterdir()) == sorted(names)
    # figure sizes in inches at 100 dpi: overall 10 x 9, score figures 10 x 6, diagnosis 8 x 8
    shapes = [matplotlib.image.imread(folder / n).shape[:2] for n in names]
    assert shapes == [(900, 1000), (600, 1000), (600, 1000), (600, 1000), (800, 800)]


def test_loops_assessed_in_parallel_threads_match_sequential_results(tmp_path):
    # The numeric kernels run without the GIL: hosts may assess several loops at once. The
    # threads start in a fresh interpreter, on lengths no other test uses, so that the FFT plans
    # are made while the threads run; the reference comes from another fresh interpreter.
    import cold_threads

    got = cold_threads.run("workflow", "threads", tmp_path)
    want = cold_threads.run("workflow", "sequential", tmp_path)
    assert [len(results) for results in got] == [2, 2, 2, 2]
    cold_threads.assert_same(got, want)
    for results in want:
        assert results[0]["loop_result"]["Monitor_Res_Msg_EN"].startswith(
            "The loop is automatic.")


# Refusals that name what is wrong with the request (outcome kinds of tests/fuzz_requests.py).
CLEAR_REFUSALS = [
    r"CustomError: SP, OP, PV, WPV数据长度不一致。$",
    r"CustomError: MODE数据长度不正确，应为#或与其它数据长度一致。$",
    r"ValueError: (SP|OP|PV|WPV|MODE) must be a one-dimensional sequence of samples, got an "
    r"array of shape \(#, #\)$",
    r"(ValueError|LinAlgError): (SP|OP|PV) holds an infinite value \(-?inf\) at sample #; "
    r"samples must be finite, or NaN for a missing sample$",
    r"ValueError: data_sampling_time must be a whole number of seconds of at least #, got ",
    r"ValueError: disp_sampling_time .+ with data_sampling_time .+ gives a display step of #; the "
    r"display step must be at least # sample$",
    r"ValueError: (SP|OP|PV|WPV|MODE) must be a sequence of numbers \(NaN or None for a missing "
    r"sample\): could not convert string to float: '…'$",
    r"ZeroDivisionError: division by zero: the windowed error score needs a stretch of at least "
    r"# samples, got #$",
]


def test_random_requests_in_host_shapes_complete_or_are_refused_clearly():
    # Seeded random requests (shapes, dtypes, None and text, inf and NaN, sampling times,
    # lengths, MODE and WPV present or not) in a child process, so that a crash fails the test.
    import json
    import re
    import subprocess
    import sys
    from pathlib import Path

    script = Path(__file__).with_name("fuzz_requests.py")
    run = subprocess.run([sys.executable, str(script), "300", "20251217"], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    summary = json.loads(run.stdout)
    outcomes = summary["outcomes"]
    assert summary["requests"] == sum(outcomes.values()) == 300
    unclear = [k for k in outcomes
               if k != "completed" and not any(re.match(p, k) for p in CLEAR_REFUSALS)]
    assert unclear == []
    assert outcomes.get("completed", 0) >= 90  # most requests reach the assessment
