"""The same values give the same answer whatever form the host holds them in, and a value that
cannot serve is refused naming the argument as the caller gave it.

Forms: a list, a tuple, another byte order, a strided view, a memory map, an ndarray subclass
(what a table library's column behaves like here; pandas is not a dependency), a masked array
without a mask, an object array of floats (a column read with mixed text), a list of Decimal and
an integer array of integral values. Each public function that takes signal arrays is called
with every signal in one form and compared byte for byte (pickle) with its answer for float64
arrays of the same values."""

import contextlib
import io
import pickle
import warnings
from decimal import Decimal

import numpy as np
import pytest

import loopguard.ctrl_identify as ci
import loopguard.curve_probe as cp
import loopguard.cycle_scan as cs
import loopguard.endstop_scan as es
import loopguard.input_screen as ins
import loopguard.loop_dispatch as ld
import loopguard.misc_checks as mc
import loopguard.offset_watch as ow
import loopguard.reply_forms as rf
import loopguard.reset_excess as rx
import loopguard.rootcause as rc
import loopguard.runstate_infer as ri
import loopguard.spread_rating as sr
import loopguard.utilities as ut
from long_calls import loop, pi_loop

N = 20_000  # samples: long enough for every task's load periods and the phase analysis


def record():
    """The signals, float64: a temperature loop, a PI loop's control error and output (their
    output increments too), a validity mask and a saturation score free of saturation."""
    sp, op, pv, mode = loop(N)
    ev, mv = pi_loop(N)
    state = np.ones(N)
    state[:300] = 0
    return {"sp": sp, "op": op, "pv": pv, "mode": mode, "state": state, "ev": ev, "mv": mv,
            "dmv": np.diff(mv, prepend=mv[0]), "sat": np.full(N, 100.0),
            "x": op[:2000], "y": pv[:2000], "grid": np.linspace(op.min(), op.max(), 20)}


SIGNALS = record()
# The same record of integral values, for the integer array: real-valued signals scaled by 1000
# and rounded (no negative zero, which an integer cannot hold), the mode and mask codes as they
# are.
INTEGRAL = {k: v if np.array_equal(v, np.round(v)) else np.round(1000 * v) + 0.0
            for k, v in SIGNALS.items()}


class Column(np.ndarray):
    """An ndarray subclass standing for a table library's column."""


def _strided(x):
    b = np.zeros(2 * len(x))
    b[::2] = x
    return b[::2]


def _memmap(x, folder):
    m = np.memmap(folder / f"{len(list(folder.iterdir()))}.f8", dtype=float, mode="w+",
                  shape=x.shape)
    m[:] = x
    return m


FORMS = {
    "list": lambda x, d: x.tolist(),
    "tuple": lambda x, d: tuple(x.tolist()),
    "big-endian": lambda x, d: x.astype(">f8"),
    "strided": lambda x, d: _strided(x),
    "memmap": _memmap,
    "subclass": lambda x, d: x.view(Column),
    "masked": lambda x, d: np.ma.masked_array(x),
    "object": lambda x, d: x.astype(object),
    "decimal": lambda x, d: [Decimal(v) for v in x.tolist()],
    "int": lambda x, d: x.astype(np.int64),
}


class S:
    """A signal argument: the name of a record entry."""

    def __init__(self, key):
        self.key = key


def three_sigma():
    return {"Three_Sigma": {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0, "histbest": 1.0},
            "WPV_High_Limit": {"manual": 0.0}, "WPV_Low_Limit": {"manual": 0.0}}


def workflow():
    return {"d1": rf.task_return_ini(array_length=N), "d2": {}, "d3": rf.task_state_ini()}


def main(SP, OP, PV, MODE):
    request = {"loop_info": {"loop_id": 7, "loop_name": "TIC-7", "data_sampling_time": 1,
                             "disp_sampling_time": 0, "save_csv": 0},
               "loop_data": {"SP": SP, "OP": OP, "PV": PV, "MODE": MODE},
               "loop_property": three_sigma()}
    return ld.Loopguard_main(request, True)


RUNS = [[100, N // 3], [N // 3 + 600, N - 50]]
RUNS3 = [[b, e, e - b] for b, e in RUNS]
TASK = object()  # the task's workflow dictionaries, as keywords
PROPERTY = object()  # a new loop_property (a task learns its band into it)

# (function, arguments, forms the documented steps refuse with the exception they raise: their
# arithmetic on Python sequences, scipy's filter on object arrays).
LISTS_REFUSED = {"list": TypeError, "tuple": TypeError, "decimal": TypeError}
ENTRIES = {
    "Loopguard_main": (main, [S("sp"), S("op"), S("pv"), S("mode")], {}),
    "Task_01A": (ins.Task_01A, [S("pv"), 1, TASK], {}),
    "Task_01B": (ins.Task_01B, [S("pv"), S("op"), S("pv"), 1, PROPERTY, TASK], {}),
    "Task_05_v3": (ri.Task_05_v3, [S("sp"), S("op"), S("pv"), S("mode"), S("state"), TASK], {}),
    "Task_03_v2": (mc.Task_03_v2, [S("pv"), S("pv"), S("state"), PROPERTY, TASK], {}),
    "Task_06_v2": (mc.Task_06_v2, [S("sp"), S("op"), S("pv"), S("state"), 1, TASK], {}),
    "Task_19_v2": (cs.Task_19_v2, [S("sp"), S("op"), S("pv"), S("state"), TASK], {}),
    "Task_28_v2": (ow.Task_28_v2, [S("sp"), S("op"), S("pv"), S("state"), 2, TASK], {}),
    "Task_31_v2": (sr.Task_31_v2, [S("sp"), S("op"), S("pv"), S("state"), PROPERTY, TASK],
                   {}),
    "Task_35_v2": (rx.Task_35_v2, [S("sp"), S("pv"), S("op"), 90, TASK], {}),
    "Task_43": (ci.Task_43, [S("sp"), S("op"), S("pv"), S("mode"), S("sat"), TASK],
                LISTS_REFUSED),
    "Task_45": (cp.Task_45, [S("sp"), S("op"), S("pv"), S("mode"), S("state"), TASK],
                LISTS_REFUSED),
    "Loop_rootcause": (rc.Loop_rootcause, [S("sp"), S("op"), S("pv"), S("state"), 2, TASK], {}),
    "controller_typical_angle_detection": (ci.controller_typical_angle_detection,
                                           [S("ev"), S("mv")], {}),
    "integral_controller_esitmator": (ci.integral_controller_esitmator,
                                      [S("ev"), S("mv"), 1, 50, RUNS], {}),
    "controller_esitmator": (ci.controller_esitmator, [S("ev"), S("mv"), 1, [2, 2, 0], RUNS], {}),
    "PID_estimator": (ci.PID_estimator, [S("ev"), S("mv"), 1, RUNS3], {}),
    "pid_esitmator2": (ci.pid_esitmator2, [S("ev"), S("mv"), 1, RUNS],
                       {**LISTS_REFUSED, "object": NotImplementedError}),
    "_estimate_PID_param": (ci._estimate_PID_param, [S("dmv"), S("ev"), 1, None, "PID"], {}),
    "standard_PID_fit": (ci.standard_PID_fit, [S("ev"), S("mv"), 2, 4, 0.5, 1, 0, RUNS],
                         {**LISTS_REFUSED, "object": NotImplementedError}),
    "_model_fit2": (ci._model_fit2, [[0.5, 0.2], [1, -0.7], S("ev"), S("mv"), RUNS], {}),
    "arx_sliced_FAI_gen3": (ci.arx_sliced_FAI_gen3, [S("mv"), S("ev"), [1, 2, 0], RUNS], {}),
    "find_typical_freq2": (ci.find_typical_freq2, [S("ev"), S("mv"), 1, 0.7], {}),
    "find_typical_freq": (ci.find_typical_freq, [S("ev")], {}),
    "fft_and_find_peak": (cs.fft_and_find_peak, [S("pv"), 1, None, None, False], {}),
    "nonlinear_ratio": (cp.nonlinear_ratio, [S("op"), 1], {}),
    "two_sides_filter": (cp.two_sides_filter, [[0.5], [1, -0.5], S("pv")], {}),
    "get_diff_angle": (rx.get_diff_angle, [S("pv"), S("op")], {}),
    "Task_35": (rx.Task_35, [S("pv"), S("op"), 0.5], {}),
    "offset_watch_v7": (ow.offset_watch_v7, [S("sp"), S("pv")], {}),
    "SP_tracking_detection_v2": (ow.SP_tracking_detection_v2, [S("sp"), S("pv")], {}),
    "endstop_scan_v2": (es.endstop_scan_v2, [S("op"), S("mode")], {}),
    "get_PV_statistics": (mc.get_PV_statistics, [S("sp"), S("op"), S("pv")], {}),
    "PV_const_detection_v2": (mc.PV_const_detection_v2, [S("pv")], {}),
    "rebuild_MODE_v11": (ri.rebuild_MODE_v11, [S("op")], {}),
    "get_EV_score_v6": (sr.get_EV_score_v6, [S("sp"), S("pv"), 1.0], {}),
    "Rated_SP_estimation_v2": (sr.Rated_SP_estimation_v2, [S("sp"), S("pv"), 0.5], {}),
    "get_auto_ThreeSigma": (sr.get_auto_ThreeSigma, [S("sp"), S("op"), S("pv"), 1.0], {}),
    "const_index_v6": (ut.const_index_v6, [S("op"), 10], {}),
    "equal_index_v6": (ut.equal_index_v6, [S("mode"), 1], {"tuple": TypeError}),
    "moving_average": (ut.moving_average, [S("pv"), 30], {}),
    "local_linear_kernel_regression": (rc.local_linear_kernel_regression,
                                       [S("x"), S("y"), S("grid"), 3.0], {}),
}


def call(name, signals, form=lambda x: x):
    """The entry's answer with every signal argument in the form, and the signal objects given."""
    f, args, _ = ENTRIES[name]
    given = []

    def signal(a):
        if not isinstance(a, S):
            return a
        given.append(form(signals[a.key]))
        return given[-1]

    positional = [three_sigma() if a is PROPERTY else signal(a) for a in args if a is not TASK]
    keywords = workflow() if TASK in args else {}
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.random.seed(11)  # the diagnosis's dead-band figure is drawn at random
        return f(*positional, **keywords), given


def canonical(result, given):
    """The answer as the form cannot change it: a signal handed back as it was given (a task's
    MODE) stands as its place; an array that keeps the input's subclass or element type, as the
    documented steps make it (np.full_like of the input), as float64 values."""
    if any(result is g for g in given):
        return ("signal", next(k for k, g in enumerate(given) if result is g))
    if isinstance(result, dict):
        return {k: canonical(v, given) for k, v in result.items()}
    if isinstance(result, (list, tuple)):
        return type(result)(canonical(v, given) for v in result)
    if isinstance(result, np.ndarray):
        result = np.asarray(result)
        return result.astype(float) if result.dtype == object else result
    return result


_REFERENCE = {}


def reference(name, integral):
    if (name, integral) not in _REFERENCE:
        signals = INTEGRAL if integral else SIGNALS
        _REFERENCE[name, integral] = pickle.dumps(canonical(*call(name, signals)))
    return _REFERENCE[name, integral]


# The documented simulation output takes the element type of the error series (np.full_like):
# for an integer series it is an integer array, so the answers of these differ from the float64
# series' by design.
SIMULATION_KEEPS_TYPE = {"controller_typical_angle_detection", "integral_controller_esitmator",
                         "controller_esitmator", "pid_esitmator2", "standard_PID_fit",
                         "_model_fit2"}


@pytest.mark.parametrize("name, form", [
    (name, form) for name in ENTRIES for form in FORMS
    if not (form == "int" and name in SIMULATION_KEEPS_TYPE)])
def test_same_values_same_answer(name, form, tmp_path):
    signals = INTEGRAL if form == "int" else SIGNALS
    make = FORMS[form]
    refused = ENTRIES[name][2].get(form)
    if refused:
        with pytest.raises(refused):
            call(name, signals, lambda x: make(x, tmp_path))
        return
    got = pickle.dumps(canonical(*call(name, signals, lambda x: make(x, tmp_path))))
    assert got == reference(name, form == "int")


def test_phase_answer_is_the_float64_answer_for_every_form():
    """The controller phase had two least-squares paths, the float64 array's and every other
    form's, whose answers differed in the last digits: one path now, the float64 one."""
    ev, mv = SIGNALS["ev"], SIGNALS["mv"]
    want = ci.controller_typical_angle_detection(ev, mv)
    assert want["controller_integral_index"] != -1
    for got in (ci.controller_typical_angle_detection(ev.tolist(), mv.tolist()),
                ci.controller_typical_angle_detection(ev.astype(">f8"), mv.view(Column))):
        assert pickle.dumps(got) == pickle.dumps(want)


def two_d(x):
    return np.stack([x, x], axis=1)


SP, OP, PV, MODE, STATE = (SIGNALS[k] for k in ("sp", "op", "pv", "mode", "state"))
EV, MV = SIGNALS["ev"], SIGNALS["mv"]


def request_with(**entries):
    three = {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0, "histbest": 1.0, **entries}
    return {"loop_info": {"loop_id": 7, "loop_name": "TIC-7", "data_sampling_time": 1,
                          "disp_sampling_time": 0, "save_csv": 0},
            "loop_data": {"SP": SP, "OP": OP, "PV": PV, "MODE": MODE},
            "loop_property": {"Three_Sigma": three, "WPV_High_Limit": {"manual": 0.0},
                              "WPV_Low_Limit": {"manual": 0.0}}}


ONE = np.array([1.0])  # a one-element array where a number belongs

# (call, exception type, the text's start naming the argument; None: the text is exactly this
# start, else the start followed by ": " and the text of the conversion's own error, its cause).
ARGUMENT_ERRORS = [
    pytest.param(lambda: cs.Task_19_v2(two_d(SP), OP, PV, STATE, **workflow()), ValueError,
                 "SP must be one-dimensional, got 2 dimensions", False, id="Task_19_v2 SP"),
    pytest.param(lambda: ci.controller_typical_angle_detection(two_d(EV), MV), ValueError,
                 "EVarr must be one-dimensional, got 2 dimensions", False, id="angle EVarr"),
    pytest.param(lambda: rx.Task_35_v2(SP[None, :], PV, OP, 90, **workflow()), ValueError,
                 "SP - PV must be one-dimensional, got 2 dimensions", False,
                 id="Task_35_v2 SP - PV"),
    pytest.param(lambda: cp.nonlinear_ratio(two_d(OP), 1), ValueError,
                 "XV must be one-dimensional, got 2 dimensions", False, id="nonlinear_ratio XV"),
    pytest.param(lambda: cp.Task_45(SP, two_d(OP), PV, MODE, STATE, **workflow()), ValueError,
                 "OP must be one-dimensional, got 2 dimensions", False, id="Task_45 OP"),
    pytest.param(lambda: ci.Task_43(SP, two_d(OP), PV, MODE, SIGNALS["sat"], **workflow()),
                 ValueError, "OP must be one-dimensional, got 2 dimensions", False,
                 id="Task_43 OP"),
    pytest.param(lambda: ci.Task_43(two_d(SP), OP, two_d(PV), MODE, SIGNALS["sat"],
                                    **workflow()),
                 ValueError, "SP - PV must be one-dimensional, got 2 dimensions", False,
                 id="Task_43 SP - PV"),
    pytest.param(lambda: ci.find_typical_freq(two_d(EV)), ValueError,
                 "yarr must be one-dimensional, got 2 dimensions", False, id="find_typical_freq"),
    # Values numpy cannot take as real numbers.
    pytest.param(lambda: ci.controller_typical_angle_detection(
        np.array(["n/a"] * N, dtype=object), MV), ValueError, "EVarr must hold real numbers",
        True, id="angle EVarr text"),
    pytest.param(lambda: mc.get_PV_statistics(SP, OP, np.array([*PV[:-1], {}], dtype=object)),
                 TypeError, "PV must hold real numbers", True, id="statistics PV object"),
    pytest.param(lambda: ow.offset_watch_v7(SP + 0j, PV), TypeError, "SP must hold real numbers",
                 True, id="offset SP complex"),
    pytest.param(lambda: ut.moving_average(np.array(["n/a"] * 10, dtype=object), 3), ValueError,
                 "a must hold real numbers", True, id="moving_average text"),
    # One-element arrays where a number belongs.
    pytest.param(lambda: rx.Task_35_v2(SP, PV, OP, ONE, **workflow()), TypeError,
                 "auto_rate must be a number", True, id="Task_35_v2 auto_rate"),
    pytest.param(lambda: ow.Task_28_v2(SP, OP, PV, STATE, ONE, **workflow()), TypeError,
                 "loop_state must be an integer", True, id="Task_28_v2 loop_state"),
    pytest.param(lambda: mc.Task_06_v2(SP, OP, PV, STATE, ONE, **workflow()), TypeError,
                 "OP_resample_interval must be an integer", True, id="Task_06_v2 interval"),
    pytest.param(lambda: cp.nonlinear_ratio(OP, ONE), TypeError,
                 "resample_rate must be an integer", True, id="nonlinear_ratio resample_rate"),
    pytest.param(lambda: sr.get_EV_score_v6(SP, PV, ONE), TypeError,
                 "three_sigma_benchmark must be a number", True, id="get_EV_score_v6 band"),
    pytest.param(lambda: ci.integral_controller_esitmator(EV, MV, 1, np.array([3])), TypeError,
                 "nb must be an integer", True, id="integral model nb"),
    pytest.param(lambda: ci.find_typical_freq2(EV, MV, ONE, 0.7), TypeError,
                 "TS must be a number", True, id="find_typical_freq2 TS"),
    pytest.param(lambda: ci._estimate_PID_param(SIGNALS["dmv"], EV, ONE, None, "PID"),
                 ValueError, "TS must be a number", True, id="_estimate_PID_param TS"),
    pytest.param(lambda: ld.Loopguard_main(request_with(flag=1, manual=ONE)), TypeError,
                 "Three_Sigma manual must be a number", True, id="Three_Sigma manual"),
    pytest.param(lambda: ld.Loopguard_main(request_with(flag=2, sppct=ONE)), TypeError,
                 "Three_Sigma sppct must be a number", True, id="Three_Sigma sppct"),
]


@pytest.mark.parametrize("call_, exc, start, caused", ARGUMENT_ERRORS)
def test_refusal_names_the_argument(call_, exc, start, caused):
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(exc) as e:
        call_()
    assert type(e.value) is exc  # the built-in type of the failed step
    if caused:
        assert e.value.__cause__ is not None
        assert str(e.value) == f"{start}: {e.value.__cause__}"
    else:
        assert str(e.value) == start


def test_names_follow_the_call_the_host_made(monkeypatch):
    """A function of the package that the host's replacement calls names its own parameters:
    the host called it under those names."""
    calls = []
    original = ci.integral_controller_esitmator

    def replaced(*args, **kwargs):
        calls.append(len(args))
        return original(*args, **kwargs)

    monkeypatch.setattr(ci, "integral_controller_esitmator", replaced)
    with pytest.raises(ValueError, match="^EVarr must be one-dimensional, got 2 dimensions$"):
        rx.Task_35_v2(SP[None, :], PV, OP, 90, **workflow())
    assert calls == [5]
