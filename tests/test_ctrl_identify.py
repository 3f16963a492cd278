"""Controller identification: module frame and argument binding, ARX regression rows, simulation
from measured history, integral controller model, typical frequency from the cross spectrum and
controller phase. Oracles are numpy/scipy formulations of the same steps, computed here."""

import ctypes
import ctypes.util
import inspect
import re
import subprocess
import sys

import numpy as np
import numpy.polynomial.polynomial as P
import pytest
from scipy import signal

import loopguard._kernels as kern
import loopguard.ctrl_identify as ci

from oracles import (ref_angle, ref_fit2, ref_freq2, ref_gen2, ref_gen3, ref_integral,
                     ref_phase_slices)

NAN = float("nan")
RTOL = 1e-12


def close(actual, expected, rtol=RTOL):
    """Equal to ~rtol of the largest magnitude, NaN where expected is NaN."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    scale = np.nanmax(np.abs(expected)) if expected.size and not np.all(np.isnan(expected)) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * max(scale, 1e-300))


# --------------------------------------------------------------------------------------------
# numpy/scipy oracles: the documented steps, literally


_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
_LIBM.hypot.restype = ctypes.c_double
_LIBM.hypot.argtypes = [ctypes.c_double, ctypes.c_double]


def platform_abs(p):
    """|p| by the platform's hypot, as the module takes the magnitudes (numpy's np.abs may use
    an older hypot, a unit in the last place apart for some values)."""
    return np.array([_LIBM.hypot(c.real, c.imag) for c in p])


def ref_select(f, pxy, threshold, f_min=None, f_max=None):
    """The band selection of find_typical_freq2 on a given spectrum, bins in the order they were
    always taken: magnitudes in a stable ascending order, reversed (NaN first; among equal
    magnitudes the higher frequency first)."""
    f_min = f[0] if f_min is None else f_min
    f_max = f[-1] if f_max is None else f_max
    band = (f_min <= f) & (f <= f_max)
    f2, p2 = f[band], pxy[band]
    mag = platform_abs(p2)
    total = max(sum(mag), 1e-06)
    peaks, energy = [], 0.0
    for idx in np.argsort(mag, kind="stable")[::-1]:
        energy += mag[idx]
        peaks.append(idx)
        if energy / total >= threshold:
            break
    with np.errstate(invalid="ignore"):
        return (np.average(f2[peaks], weights=mag[peaks]), energy / total * 100, f2[peaks],
                p2[peaks])


def same_bits(got, want):
    """Equal results, bit for bit (NaN payloads and signed zeros included)."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()


def pi_loop(rng, n, kp, ki, hold=None):
    """A simulated PI loop on a first-order plant with a drifting load: (SP - PV, OP)."""
    pv, op = np.zeros(n), np.zeros(n)
    load = np.cumsum(rng.normal(size=n)) * 0.005
    integ = 0.0
    for k in range(1, n):
        pv[k] = 0.9 * pv[k - 1] + 0.1 * op[k - 1] + load[k]
        e = -pv[k]
        integ += ki * e
        op[k] = kp * e + integ
    if hold is not None:
        op[hold[0]:hold[1]] = op[hold[0]]
    return -pv, op


# --------------------------------------------------------------------------------------------
# Module frame


FUNCTIONS = ["arx_FAI_gen2", "arx_sliced_FAI_gen2", "arx_sliced_FAI_gen3", "get_pid_matrix",
             "_estimate_PID_param", "estimate_PID_param", "_dMVsim_Integral", "join_nan_array",
             "PID_estimator", "controller_esitmator", "_model_sim", "_model_fit", "_model_fit2",
             "integral_controller_esitmator", "_fit2pid", "pid_esitmator2", "standard_PID_sim",
             "standard_PID_fit", "find_typical_freq", "find_typical_freq2"]


def test_namespace_in_binding_order():
    names = [k for k in vars(ci) if not k.startswith("__")]
    assert names == (["np", "signal"] + FUNCTIONS +
                     ["const_index_v6", "equal_index_v6", "task_decorator2",
                      "controller_typical_angle_detection", "Task_43"])
    import loopguard.utilities as u
    import scipy.signal
    assert ci.np is np and ci.signal is scipy.signal
    assert ci.const_index_v6 is u.const_index_v6 and ci.task_decorator2 is u.task_decorator2
    assert ci.Task_43.__name__ == "Task_43" and ci.Task_43.__module__ == "loopguard.ctrl_identify"


@pytest.mark.parametrize("name, signature, defaults", [
    ("arx_FAI_gen2", "(data_y, data_u, order)", None),
    ("arx_sliced_FAI_gen3", "(data_y, data_u, order, slice_list=[], detrend_type=None)",
     ([], None)),
    ("get_pid_matrix", "(TS=1, pid_type='PID')", (1, "PID")),
    ("_estimate_PID_param", "(dMVarr, ERRarr, TS, sliceArr, pid_type, controller_delay=0)", (0,)),
    ("join_nan_array", "(arr, method='unbias')", ("unbias",)),
    ("controller_esitmator",
     "(EVarr, MVarr, TS=1, order=[10, 10, 0], slice_list=[], detrend_type=None)",
     (1, [10, 10, 0], [], None)),
    ("_model_fit2", "(num, den, u, yo, slice_list=[])", ([],)),
    ("integral_controller_esitmator", "(EVarr, MVarr, TS=1, nb=3, slice_list=[])", (1, 3, [])),
    ("_fit2pid", "(controller_irf: 'np.ndarray', TS: 'int' = 1, controller_delay: 'int' = 0, "
     "controller_type: 'str' = 'PID')", (1, 0, "PID")),
    ("standard_PID_fit", "(EVarr, MVarr, KP, TI, TD, TS=1, delay=0, slice_list=None)",
     (1, 0, None)),
    ("find_typical_freq", "(yarr: 'np.ndarray', threshold: 'float' = 0.8, TS: 'int' = 1, "
     "min_omega: 'float' = 0.0)", (0.8, 1, 0.0)),
    ("find_typical_freq2", "(x, y, TS=1, threshold=0.0, f_min=None, f_max=None)",
     (1, 0.0, None, None)),
    ("controller_typical_angle_detection",
     "(EVarr, MVarr, TS=1, manual_data_slice=None, manual_period=None)", (1, None, None)),
    ("Task_43", "(SP, OP, PV, MODE, OP_saturation_array: 'np.ndarray', d1: 'dict', d2: 'dict', "
     "d3: 'dict')", None),
])
def test_signatures_and_defaults(name, signature, defaults):
    f = getattr(ci, name)
    assert str(inspect.signature(f)) == signature
    if name != "Task_43":
        assert f.__defaults__ == defaults
        assert f.__kwdefaults__ is None
    for d in f.__defaults__ or ():
        assert type(d) in (int, float, str, list, type(None))
    assert type(ci.find_typical_freq2.__defaults__[1]) is float


def test_list_defaults_are_shared_and_untouched(monkeypatch, rng):
    # Each list default is one object, handed to every call that omits the argument.
    d1, d2 = ci.controller_esitmator.__defaults__, ci.controller_esitmator.__defaults__
    assert d1[1] is d2[1] and d1[2] is d2[2] and d1[1] is not d1[2]
    assert ci._model_fit2.__defaults__[0] is not ci.integral_controller_esitmator.__defaults__[2]
    shared = ci.integral_controller_esitmator.__defaults__[2]
    seen = []
    real = ci.arx_sliced_FAI_gen3

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(ci, "arx_sliced_FAI_gen3", spy)
    ev, mv = rng.normal(size=50), np.cumsum(rng.normal(size=50))
    ci.integral_controller_esitmator(ev, mv)
    ci.integral_controller_esitmator(ev, mv)
    assert len(seen) == 2 and all(s[0][3] is shared for s in seen)
    assert seen[0][1] == {"detrend_type": None} and seen[0][0][2] == [0, 3, 0]
    assert shared == [] and real.__defaults__[0] == []


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ci._fit2pid(np.ones(3), "1"), TypeError,
     "Argument 'TS' has incorrect type (expected int, got str)"),
    (lambda: ci._fit2pid(np.ones(3), 1, 0, None), TypeError,
     "Argument 'controller_type' has incorrect type (expected str, got NoneType)"),
    (lambda: ci._fit2pid(np.ones(3), controller_delay=None), TypeError,
     "Argument 'controller_delay' has incorrect type (expected int, got NoneType)"),
    (lambda: ci.find_typical_freq(np.ones(8), 0.8, None), TypeError,
     "Argument 'TS' has incorrect type (expected int, got NoneType)"),
    (lambda: ci.find_typical_freq(np.ones(8), "0.8"), TypeError, "must be real number, not str"),
    (lambda: ci._fit2pid(np.ones(3), float("nan")), ValueError,
     "cannot convert float NaN to integer"),
    (lambda: ci.Task_43(1, 2, 3, 4, [5], {}, {}, None), TypeError,
     "Argument 'd3' has incorrect type (expected dict, got NoneType)"),
])
def test_binding_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message or message in str(e.value)


def test_dict_subclass_refused_with_note():
    class D(dict):
        pass

    with pytest.raises(TypeError) as e:
        ci.Task_43(1, 2, 3, 4, [5], {}, {}, D())
    assert str(e.value) == "Argument 'd3' has incorrect type (expected dict, got D)"
    assert any("subclasses" in n.lower() for n in getattr(e.value, "__notes__", []))


@pytest.mark.parametrize("blocked, message", [
    ("sys.modules['scipy.signal'] = None", "scipy.signal"),
    ("sys.modules['loopguard.utilities'] = None", "loopguard.utilities"),
    ("import types; m = types.ModuleType('loopguard.utilities'); "
     "m.const_index_v6 = m.equal_index_v6 = len; sys.modules['loopguard.utilities'] = m",
     "cannot import name 'task_decorator2'"),
])
def test_load_fails_with_import_error(blocked, message):
    code = (f"import sys; {blocked}\n"
            "try:\n    import loopguard.ctrl_identify\nexcept ImportError as e:\n"
            "    print('ImportError', e, e.__cause__)\n"
            "print('registered', 'loopguard.ctrl_identify' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout and message in out.stdout
    assert "registered False" in out.stdout


# --------------------------------------------------------------------------------------------
# ARX regression rows


def test_rows_worked_example():
    y, u = np.array([10.0, 11, 12, 13, 14]), np.array([0.0, 1, 2, 3, 4])
    fai, yy, idx = ci.arx_FAI_gen2(y, u, [2, 2, 1])
    np.testing.assert_array_equal(fai, [[-11, -10, 1, 0], [-12, -11, 2, 1], [-13, -12, 3, 2]])
    np.testing.assert_array_equal(yy, [[12], [13], [14]])
    assert idx.dtype == np.int64 and idx.shape == (3, 1) and idx.ravel().tolist() == [2, 3, 4]
    assert fai.dtype == np.float64 and yy.dtype == np.float64


@pytest.mark.parametrize("order, n, first", [
    ([0, 3, 0], 9, 2), ([1, 2, 0], 9, 1), ([2, 2, 1], 9, 2), ([0, 0, 0], 6, 0),
    ([1, 0, 4], 9, 3), ([3, 1, 5], 12, 5), ((2, 3, 0, 99), 9, 2),
    ([2, 2, 1], 3, 2), ([2, 2, 1], 2, 2), ([2, 2, 1], 0, 2), ([0, 50, 0], 40, 49),
])
def test_rows_match_oracle(rng, order, n, first):
    y, u = rng.normal(size=n), rng.normal(size=n)
    got = ci.arx_FAI_gen2(y, u, order)
    want = ref_gen2(y, u, order)
    rows = max(n - first, 0)
    assert [a.shape for a in got] == [(rows, order[0] + order[1]), (rows, 1), (rows, 1)]
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    if rows:
        assert got[2][0, 0] == first


def test_rows_from_lists_and_integers_are_copies():
    y = [1, 2, 3, 4]
    fai, yy, idx = ci.arx_FAI_gen2(y, np.array([5, 6, 7, 8]), [1, 1, 0])
    np.testing.assert_array_equal(fai, [[-1, 6], [-2, 7], [-3, 8]])
    yy[0, 0] = 99
    assert y == [1, 2, 3, 4]


@pytest.mark.parametrize("order, runs, detrend", [
    ([2, 2, 1], [[100, 200]], None),
    ([2, 2, 1], [[0, 50], [60, 90]], None),
    ([0, 3, 0], [[10, 80, 70], [40, 120, 80], [150, 150, 0], [300, 400, 100]], None),
    ([1, 2, 0], [[0, 250]], "linear"),
    ([1, 2, 0], [[5, 120], [130, 250]], "constant"),
    ([3, 4, 2], [[0, 7], [20, 21], [30, 33]], "linear"),
])
def test_sliced_rows_match_oracle(rng, order, runs, detrend):
    y, u = np.cumsum(rng.normal(size=250)), rng.normal(size=250) + 3.0
    got = ci.arx_sliced_FAI_gen3(y, u, order, runs, detrend)
    want = ref_gen3(y, u, order, runs, detrend)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        close(g, w, 1e-12 if detrend else 0)


def test_sliced_rows_documented_cases(rng):
    y, u = rng.normal(size=300), rng.normal(size=300)
    fai, yy, idx = ci.arx_sliced_FAI_gen3(y, u, [2, 2, 1], [[100, 200]])
    assert idx.ravel().tolist() == list(range(102, 200))
    _, _, idx = ci.arx_sliced_FAI_gen3(y, u, [2, 2, 1], [[0, 50], [60, 90]])
    assert idx.ravel().tolist() == list(range(2, 50)) + list(range(62, 90))
    # An empty run list or None is the whole record; pairs and triples agree.
    whole = ci.arx_FAI_gen2(y, u, [2, 2, 1])
    for runs in ([], None, [[0, 300]], [[0, 300, 300]], [[0, 10**20]]):
        for g, w in zip(ci.arx_sliced_FAI_gen3(y, u, [2, 2, 1], runs), whole):
            np.testing.assert_array_equal(g, w)
    # Runs that give no row: the empty triple keeps its column counts.
    fai, yy, idx = ci.arx_sliced_FAI_gen3(y, u, [2, 2, 1], [[50, 40], [300, 400], [10, 12]])
    assert fai.shape == (0, 4) and yy.shape == (0, 1) and idx.shape == (0, 1)
    assert idx.dtype == np.int64


@pytest.mark.parametrize("kind", ["Linear", "const", "", "linear ", 0])
def test_other_detrend_values_leave_runs_unchanged(rng, kind):
    y, u = rng.normal(size=40) + 5, rng.normal(size=40) + 2
    for g, w in zip(ci.arx_sliced_FAI_gen3(y, u, [1, 1, 0], [[0, 40]], kind),
                    ci.arx_FAI_gen2(y, u, [1, 1, 0])):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("runs", [[[5, 5]], [[0, 20], [30, 25]], [[0, 20], [40, 90]]])
def test_linear_detrend_of_an_empty_run_fails_as_scipy(rng, runs):
    y, u = rng.normal(size=40), rng.normal(size=40)
    with pytest.raises(ValueError) as scipy_error:
        signal.detrend(np.zeros(0), type="linear")
    with pytest.raises(ValueError) as error:
        ci.arx_sliced_FAI_gen3(y, u, [1, 1, 0], runs, "linear")
    assert str(error.value) == str(scipy_error.value)
    # Removing the mean of an empty run is no error.
    fai, _, _ = ci.arx_sliced_FAI_gen3(y, u, [1, 1, 0], runs, "constant")
    assert fai.shape[1] == 2


def test_sliced_rows_call_the_bound_row_builder(monkeypatch, rng):
    y, u = rng.normal(size=60), rng.normal(size=60)
    calls = []
    real = ci.arx_FAI_gen2

    def spy(dy, du, order):
        calls.append((len(dy), len(du)))
        return real(dy, du, order)

    monkeypatch.setattr(ci, "arx_FAI_gen2", spy)
    got = ci.arx_sliced_FAI_gen3(y, u, [1, 1, 0], [[0, 20], [30, 60]])
    assert calls == [(20, 20), (30, 30)]
    for g, w in zip(got, ref_gen3(y, u, [1, 1, 0], [[0, 20], [30, 60]])):
        np.testing.assert_array_equal(g, w)


def test_nan_samples_are_copied_into_rows():
    y = np.array([1.0, NAN, 3.0, 4.0])
    fai, yy, _ = ci.arx_FAI_gen2(y, np.arange(4.0), [1, 1, 0])
    assert np.isnan(yy[0, 0]) and np.isnan(fai[1, 0])
    assert np.isfinite(fai[0]).all() and np.isfinite(fai[2]).all() and np.isfinite(yy[1:]).all()


@pytest.mark.parametrize("call, exc", [
    (lambda y: ci.arx_FAI_gen2(y, y, [1, 2]), IndexError),
    (lambda y: ci.arx_FAI_gen2(y, y, [1.0, 2, 0]), TypeError),
    (lambda y: ci.arx_FAI_gen2(y, y, [-1, 2, 0]), ValueError),
    (lambda y: ci.arx_FAI_gen2(y, y, [1, 2**62, 0]), ValueError),  # numpy: array too big
    (lambda y: ci.arx_FAI_gen2(y, ["a"] * 10, [1, 2, 0]), ValueError),
    (lambda y: ci.arx_FAI_gen2(y, y[:5], [1, 2, 0]), ValueError),  # input shorter than rows
    (lambda y: ci.arx_FAI_gen2(y.reshape(2, 5), y, [1, 2, 0]), ValueError),
    (lambda y: ci.arx_sliced_FAI_gen3(y, y, [1, 1, 0], [[3]]), IndexError),
    (lambda y: ci.arx_sliced_FAI_gen3(y, y, [1, 1, 0], [[0.0, 5]]), TypeError),
    (lambda y: ci.arx_sliced_FAI_gen3(y, y, [1, 1, 0], [[-3, 5]]), ValueError),
    (lambda y: ci.arx_sliced_FAI_gen3(np.r_[y[:9], NAN], y, [1, 1, 0], [], "linear"),
     ValueError),
])
def test_row_errors(call, exc):
    with pytest.raises(exc):
        call(np.arange(10.0))


def test_input_may_be_longer_than_output():
    y, u = np.arange(5.0), np.arange(100.0, 110.0)
    for g, w in zip(ci.arx_FAI_gen2(y, u, [1, 2, 1]), ref_gen2(y, u, [1, 2, 1])):
        np.testing.assert_array_equal(g, w)
    # Without input columns the input's length does not matter.
    assert ci.arx_FAI_gen2(y, [], [2, 0, 0])[0].shape == (3, 2)


# --------------------------------------------------------------------------------------------
# Simulation from measured history and fit error


@pytest.mark.parametrize("ntaps, den, runs", [
    (3, [1, -1], []),
    (50, [1, -1], [[0, 400], [380, 999, 619], [900, 1200]]),
    (1, [1, -1], [[10, 500]]),
    (4, [2.0, -0.5, 0.1], [[0, 300], [300, 1000]]),
    (2, [1.0, -1.2, 0.5, -0.1, 0.05], None),
    (5, [1.5], [[100, 600]]),
])
def test_model_fit2_matches_scipy(rng, ntaps, den, runs):
    u = rng.normal(size=1000)
    yo = np.cumsum(rng.normal(size=1000))
    num = rng.normal(size=ntaps)
    err, ysim = ci._model_fit2(num, den, u, yo, runs)
    want_err, want_sim = ref_fit2(num, np.asarray(den), u, yo, runs)
    assert type(err) is np.float64 and ysim.dtype == np.float64 and ysim.shape == u.shape
    assert np.array_equal(np.isnan(ysim), np.isnan(want_sim))
    close(ysim, want_sim)
    close(err, want_err)


@pytest.mark.parametrize("ntaps, den, runs", [
    (50, [1, -1], [[20, 6000], [6100, 20000]]),
    (3, [1, -1], [[0, 20000]]),
    (9, [1, -1], [[5, 9000], [8000, 8020], [9100, 19990]]),
    (12, [1.0, -0.7, 0.2], [[0, 12000]]),
    (2, [1.0, -1.2, 0.5, -0.1, 0.05, 0.01, -0.02, 0.03, 0.01, -0.01], [[0, 15000]]),
])
def test_model_fit2_bit_for_bit(rng, ntaps, den, runs):
    # The state update of the filter runs several entries at a time; each entry is still
    # computed in scipy's operation order, so every bit agrees.
    u = rng.normal(size=20000)
    yo = np.cumsum(rng.normal(size=20000))
    u[::11] = -0.0
    u[3000:3100] = 0.0
    num = rng.normal(size=ntaps)
    num[::5] = 0.0
    got = ci._model_fit2(num, den, u, yo, runs)
    same_bits(got, ref_fit2(num, np.asarray(den), u, yo, runs))


def test_model_fit2_edge_cases(rng):
    u, yo = rng.normal(size=30), np.cumsum(rng.normal(size=30))
    num, den = [0.5, -0.2, 0.1], [1, -1]  # history n = 2
    # No run longer than n: NaN error, NaN everywhere.
    for runs in ([[0, 2], [10, 12, 2], [20, 5]],):
        err, ysim = ci._model_fit2(num, den, u, yo, runs)
        assert np.isnan(err) and np.isnan(ysim).all()
    err, ysim = ci._model_fit2(num, den, u[:2], yo[:2])
    assert np.isnan(err) and np.isnan(ysim).all() and ysim.shape == (2,)
    # A run of n + 1 samples simulates one sample: 0 / 0.
    err, ysim = ci._model_fit2(num, den, u, yo, [[5, 8]])
    assert np.isnan(err) and np.flatnonzero(~np.isnan(ysim)).tolist() == [7]
    # The first n samples of every used run and every sample outside stay NaN.
    err, ysim = ci._model_fit2(num, den, u, yo, [[3, 12], [15, 25]])
    assert np.flatnonzero(~np.isnan(ysim)).tolist() == list(range(5, 12)) + list(range(17, 25))
    # Equal results for a false run list and the whole record, pairs and triples.
    base = ci._model_fit2(num, den, u, yo, [[0, 30]])
    for runs in ([], None, [[0, 30, 30]]):
        got = ci._model_fit2(num, den, u, yo, runs)
        assert got[0] == base[0] and np.array_equal(got[1], base[1], equal_nan=True)
    # The mean weighs every run alike, whatever its length.
    e1 = ci._model_fit2(num, den, u, yo, [[0, 8]])[0]
    e2 = ci._model_fit2(num, den, u, yo, [[8, 30]])[0]
    assert ci._model_fit2(num, den, u, yo, [[0, 8], [8, 30]])[0] == np.mean([e1, e2])


def test_model_fit2_constant_measured_output():
    u = np.r_[np.zeros(5), np.ones(5)]
    yo = np.full(10, 2.0)
    err, ysim = ci._model_fit2([1.0], [1, -1], u, yo)  # ysim rises: infinite error
    assert err == np.inf
    err, ysim = ci._model_fit2([1.0], [1, -1], np.zeros(10), yo)  # flat too: NaN
    assert np.isnan(err) and np.all(ysim[1:] == 2.0)


def test_model_fit2_offset_of_measured_output(rng):
    u, yo = rng.normal(size=200), np.cumsum(rng.normal(size=200))
    num = [0.4, -0.1, 0.05]
    e0, s0 = ci._model_fit2(num, [1, -1], u, yo, [[0, 100], [120, 200]])
    e1, s1 = ci._model_fit2(num, [1, -1], u, yo + 7.5, [[0, 100], [120, 200]])
    m = ~np.isnan(s0)
    close(s1[m], s0[m] + 7.5)
    assert e1 == pytest.approx(e0, rel=1e-9)


def test_model_fit2_result_follows_the_input_type():
    u, yo = [0, 1, 2, 3, 4, 5], np.arange(6.0) * 0.5
    with np.errstate(invalid="ignore"):  # NaN cast into integers, as numpy does it
        err, ysim = ci._model_fit2([0.7], [1, -1], u, yo)
        want_err, want_sim = ref_fit2([0.7], [1, -1], np.array(u), yo)
    assert ysim.dtype == want_sim.dtype == np.int64
    np.testing.assert_array_equal(ysim, want_sim)
    assert err == pytest.approx(want_err)


@pytest.mark.parametrize("num, den, runs, exc", [
    ([1.0], [0.0, 1.0], [], ValueError),
    ([1.0], [], [], ValueError),
    ([1.0], [1, -1], [[0]], IndexError),
    ([[1.0, 2.0]], [1, -1], [], ValueError),
])
def test_model_fit2_errors(num, den, runs, exc):
    with pytest.raises(exc):
        ci._model_fit2(num, den, np.arange(10.0), np.arange(10.0), runs)


# --------------------------------------------------------------------------------------------
# Integral controller model


KEYS = ["controller_type", "TS", "Gain_sign", "param1", "MV_sim_error_pct", "MVsim"]


@pytest.mark.parametrize("nb, runs", [(3, []), (50, [[20, 1500], [1700, 2995]]), (2, None),
                                      (7, [[0, 800, 800], [900, 3000, 2100]])])
def test_integral_model_matches_oracle(rng, nb, runs):
    ev, mv = pi_loop(rng, 3000, 0.6, 0.05)
    got = ci.integral_controller_esitmator(ev, mv, 1, nb, runs)
    want = ref_integral(ev, mv, 1, nb, runs)
    assert list(got) == KEYS
    assert got["controller_type"] == "high_order_controller" and got["TS"] == 1
    num, den = got["param1"]
    assert type(got["param1"]) is tuple and num.shape == (nb,) and num.dtype == np.float64
    assert den.dtype == np.int64 and den.tolist() == [1, -1]
    close(num, want["param1"][0], 1e-9)
    assert type(got["Gain_sign"]) is np.float64 and got["Gain_sign"] == want["Gain_sign"]
    close(got["MVsim"], want["MVsim"], 1e-9)
    assert got["MV_sim_error_pct"] == pytest.approx(want["MV_sim_error_pct"], rel=1e-6)


def test_integral_model_noiseless_pi(rng):
    ev = rng.normal(size=400)
    mv = np.cumsum(0.5 * ev - 0.3 * np.r_[0.0, ev[:-1]])
    d = ci.integral_controller_esitmator(ev, mv, 1, 2)
    close(d["param1"][0], [0.5, -0.3], 1e-12)
    assert d["Gain_sign"] == 1.0 and d["MV_sim_error_pct"] < 1e-20
    assert np.isnan(d["MVsim"][0]) and not np.isnan(d["MVsim"][1:]).any()
    d3 = ci.integral_controller_esitmator(ev, mv)
    assert abs(d3["param1"][0][2]) < 1e-12 and np.isnan(d3["MVsim"][:2]).all()
    d50 = ci.integral_controller_esitmator(ev, mv, 1, 50)
    assert np.isnan(d50["MVsim"][:49]).all() and not np.isnan(d50["MVsim"][49:]).any()


def test_integral_model_constant_output_and_constant_error():
    d = ci.integral_controller_esitmator(np.sin(np.arange(100.0)), np.full(100, 3.0))
    assert np.all(d["param1"][0] == 0) and d["Gain_sign"] == 0.0
    assert np.isnan(d["MV_sim_error_pct"]) and np.all(d["MVsim"][2:] == 3.0)
    # Constant error c, output falling by d: every row alike, minimum-norm taps -d / (nb c).
    c, fall = 2.0, 0.3
    for nb in (2, 3, 5):
        d = ci.integral_controller_esitmator(np.full(60, c), 10 - fall * np.arange(60.0), 1, nb)
        close(d["param1"][0], np.full(nb, -fall / (nb * c)), 1e-12)
        assert d["Gain_sign"] == -1.0 and d["MV_sim_error_pct"] < 1e-12


def test_integral_model_ts_and_false_run_lists(rng):
    ev, mv = pi_loop(rng, 600, 0.4, 0.1)
    base = ci.integral_controller_esitmator(ev, mv, 1, 4, [[0, 600]])
    for ts, runs in ((5, [[0, 600]]), (1, []), (1, None)):
        d = ci.integral_controller_esitmator(ev, mv, ts, 4, runs)
        assert d["TS"] == ts
        np.testing.assert_array_equal(d["param1"][0], base["param1"][0])
        assert np.array_equal(d["MVsim"], base["MVsim"], equal_nan=True)
        assert d["MV_sim_error_pct"] == base["MV_sim_error_pct"]


def test_integral_model_uses_the_bound_simulation(monkeypatch, rng):
    ev, mv = pi_loop(rng, 300, 0.4, 0.1)
    marker = np.zeros(3)
    monkeypatch.setattr(ci, "_model_fit2", lambda num, den, u, yo, sl: (42.0, marker))
    d = ci.integral_controller_esitmator(ev, mv)
    assert d["MV_sim_error_pct"] == 42.0 and d["MVsim"] is marker


@pytest.mark.parametrize("ev, mv, exc", [
    (np.ones(0), np.ones(0), IndexError),
    (np.ones(5), [], IndexError),
    (np.r_[np.ones(5), NAN, np.ones(5)], np.arange(11.0), np.linalg.LinAlgError),
])
def test_integral_model_errors(ev, mv, exc):
    with pytest.raises(exc):
        ci.integral_controller_esitmator(ev, mv)


# An error sample that is not finite in a row of the fit: numpy's least squares refuse the
# matrix (LinAlgError "SVD did not converge in Linear Least Squares"). The fit refuses the
# lowest-indexed such sample with the same type, naming EVarr; numpy's error is the cause. The
# rows of a run read its samples from its start on (nb - 1 of them only as lags); samples
# outside the runs are not read, and an infinite output sample is only a target.
SVD = "SVD did not converge in Linear Least Squares"
SLICES = [[1700, 2995], [20, 1500]]  # out of order: the lower sample is named all the same


@pytest.mark.parametrize("bad, named", [
    ({1000: np.inf}, "an infinite value (inf) at sample 1000"),
    ({2000: np.inf, 1000: -np.inf}, "an infinite value (-inf) at sample 1000"),
    ({20: NAN, 1000: np.inf}, "NaN at sample 20"),
    ({1700: np.inf}, "an infinite value (inf) at sample 1700"),
    ({1499: -np.inf}, "an infinite value (-inf) at sample 1499"),
    ({19: np.inf, 1500: np.inf, 1699: NAN, 2995: np.inf}, None),  # outside the runs
])
@pytest.mark.parametrize("form", [np.asarray, list])  # rows solved from the series, or built
def test_integral_model_refuses_the_first_error_sample_that_is_not_finite(rng, bad, named, form):
    ev, mv = pi_loop(rng, 3000, 0.6, 0.05)
    for at, v in bad.items():
        ev[at] = v
    if named is None:
        got = ci.integral_controller_esitmator(form(ev), mv, 1, 50, SLICES)
        close(got["param1"][0], ref_integral(ev, mv, 1, 50, SLICES)["param1"][0], 1e-9)
        return
    with pytest.raises(np.linalg.LinAlgError, match=SVD):
        ref_integral(ev, mv, 1, 50, SLICES)
    with pytest.raises(np.linalg.LinAlgError) as e:
        ci.integral_controller_esitmator(form(ev), mv, 1, 50, SLICES)
    assert str(e.value) == f"EVarr holds {named}; samples must be finite"
    assert type(e.value.__cause__) is np.linalg.LinAlgError and str(e.value.__cause__) == SVD


def test_integral_model_takes_an_infinite_output_as_a_target(rng):
    ev, mv = pi_loop(rng, 3000, 0.6, 0.05)
    mv[1000] = np.inf
    got = ci.integral_controller_esitmator(ev, mv, 1, 50, SLICES)
    assert np.isnan(got["param1"][0]).all()
    with np.errstate(invalid="ignore"):  # numpy's warning of the NaN fit error
        assert np.isnan(ref_integral(ev, mv, 1, 50, SLICES)["param1"][0]).all()


def test_the_phase_service_passes_the_model_s_refusal_on(rng):
    ev, mv = pi_loop(rng, 3000, 0.6, 0.05)
    ev[2500] = -np.inf
    with pytest.raises(np.linalg.LinAlgError, match=r"^EVarr holds an infinite value \(-inf\) "
                                                    r"at sample 2500; samples must be finite$"):
        ci.controller_typical_angle_detection(ev, mv)


# Without numerator taps the model is 0 / [1, -1]: the simulation's filter refuses the empty
# numerator with scipy's error, as the high-order model's does for an order without inputs.
EMPTY_B = "Parameter b is not a non-empty 1d array, since b.shape=(0,)!"


@pytest.mark.parametrize("call", [
    lambda ev, mv: ci.integral_controller_esitmator(ev, mv, 1, 0, [[0, 500]]),
    lambda ev, mv: ci.integral_controller_esitmator(list(ev), mv, 1, 0),
    lambda ev, mv: ci.controller_esitmator(ev, mv, 1, [0, 0, 0], [[0, 500]]),
    lambda ev, mv: ci._model_fit2(np.zeros(0), np.array([1, -1]), ev, mv, [[0, 500]]),
])
def test_a_model_without_taps_fails_in_the_filter(rng, call):
    ev, mv = pi_loop(rng, 1000, 0.6, 0.05)
    with pytest.raises(ValueError) as e:
        call(ev, mv)
    assert str(e.value) == EMPTY_B
    # scipy's own steps: the initial state is made, the filter refuses the numerator
    zi = signal.lfiltic(np.zeros(0), [1, -1], mv[:1], ev[:1])
    with pytest.raises(ValueError, match=re.escape(EMPTY_B)):
        signal.lfilter(np.zeros(0), [1, -1], ev[1:500], zi=zi)


# --------------------------------------------------------------------------------------------
# Typical frequency from the cross spectrum


@pytest.mark.parametrize("n, ny, ts, threshold, f_min, f_max", [
    (1000, 1000, 1, 0.7, 1 / 7200, None),
    (1001, 1001, 2, 0.5, None, 0.2),
    (777, 900, 1, 0.9, 0.01, 0.3),  # y longer: several segments
    (900, 700, 1, 0.3, None, None),  # y shorter: zero-padded
    (6000, 6000, 0.5, 0.0, None, None),
    (400, 400, 1, 2.0, 0.05, 0.45),
])
def test_typical_freq2_matches_scipy(rng, n, ny, ts, threshold, f_min, f_max):
    t = np.arange(n)
    x = np.sin(2 * np.pi * t / 37) + rng.normal(size=n)
    y = np.r_[np.cos(2 * np.pi * t / 37), np.zeros(max(ny - n, 0))][:ny] + rng.normal(size=ny)
    got = ci.find_typical_freq2(x, y, ts, threshold, f_min, f_max)
    want = ref_freq2(x, y, ts, threshold, f_min, f_max)
    assert type(got) is tuple and len(got) == 4
    assert type(got[0]) is np.float64 and type(got[1]) is np.float64
    assert got[2].dtype == np.float64 and got[3].dtype == np.complex128
    close(got[0], want[0])
    close(got[1], want[1])
    np.testing.assert_array_equal(got[2], want[2])
    close(got[3], want[3])


def test_typical_freq2_selection_rules(rng):
    x, y = rng.normal(size=500), rng.normal(size=500)
    f, pxy = signal.csd(x, y, fs=1, nperseg=500, scaling="spectrum")
    mag = np.abs(pxy)
    # Threshold 0: the single strongest bin.
    tf, pct, fa, pa = ci.find_typical_freq2(x, y)
    assert fa.tolist() == [f[np.argmax(mag)]] and tf == fa[0]
    close(pct, mag.max() / sum(mag) * 100)
    # Above 1: every bin, strongest first; the magnitude-weighted mean frequency.
    tf, pct, fa, pa = ci.find_typical_freq2(x, y, threshold=1.5)
    assert len(fa) == len(f) and np.all(np.diff(np.abs(pa)) <= 0)
    close(tf, np.sum(f * mag) / np.sum(mag))
    # A cumulative share equal to the threshold stops at that bin (shares of the magnitudes as
    # the module takes them, platform_abs).
    total = sum(platform_abs(pa)[np.argsort(fa)])  # the band total, added in frequency order
    shares, acc = [], 0.0
    for v in platform_abs(pa):
        acc += v
        shares.append(acc / total)
    for k in (1, 2, 7, 40):
        assert len(ci.find_typical_freq2(x, y, threshold=shares[k - 1])[2]) == k
    # The lower band limit 1/7200 leaves out the zero bin.
    fa = ci.find_typical_freq2(x, y, 1, 2.0, 1 / 7200)[2]
    assert 0.0 not in fa and len(fa) == len(f) - 1


def test_typical_freq2_small_total_and_nan(rng):
    x, y = rng.normal(size=64) * 1e-6, rng.normal(size=64) * 1e-6
    band_sum = sum(np.abs(signal.csd(x, y, nperseg=64, scaling="spectrum")[1]))
    assert band_sum < 1e-06
    tf, pct, fa, pa = ci.find_typical_freq2(x, y, threshold=0.99)
    assert len(fa) == 33 and pct == pytest.approx(band_sum / 1e-06 * 100, rel=1e-12)
    x[5] = NAN
    tf, pct, fa, pa = ci.find_typical_freq2(x, y, threshold=0.5)
    assert np.isnan(tf) and np.isnan(pct) and len(fa) == 33 and np.isnan(pa).all()


def impulse(n, at):
    x = np.zeros(n)
    x[at] = 1.0
    return x


@pytest.mark.parametrize("x, y, band", [
    # One impulse against itself: nearly every bin has the same magnitude.
    (impulse(1024, 256), impulse(1024, 256), (None, None)),
    (impulse(1000, 250), impulse(1000, 250), (1 / 7200, None)),
    (impulse(4096, 1024), impulse(4096, 1024), (0.01, 0.4)),
    (np.tile([1.0, 0.0, -1.0, 0.0], 64), np.tile([1.0, 0.0, -1.0, 0.0], 64), (None, None)),
    (np.sin(np.arange(5000) / 7.0) + 0.1 * np.cos(np.arange(5000.0)), np.arange(5000.0) % 13,
     (1 / 7200, None)),
    # Long records, whose strongest bins are picked ahead of the rest.
    (impulse(20000, 5000), impulse(20000, 5000), (1 / 7200, None)),
    (np.sin(np.arange(40000) / 60.0) + np.random.default_rng(3).normal(size=40000),
     np.cos(np.arange(40000) / 60.0) + np.random.default_rng(4).normal(size=40000),
     (1 / 7200, None)),
])
@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.7, 0.999, 2.0])
def test_typical_freq2_takes_bins_in_their_old_order(x, y, band, threshold):
    # Every bin, in the order taken, is the band's spectrum itself: the selection from it with
    # the stable order must give the same bins, bit for bit, at every threshold.
    every = ci.find_typical_freq2(x, y, 1, 2.0, *band)
    by_frequency = np.argsort(every[2])
    f, p = every[2][by_frequency], every[3][by_frequency]
    same_bits(every, ref_select(f, p, 2.0))
    same_bits(ci.find_typical_freq2(x, y, 1, threshold, *band), ref_select(f, p, threshold))


FIVE = [3 + 4j, 5.0, -5j, 4 - 3j, 5 + 0j]  # magnitude 5 exactly


@pytest.mark.parametrize("pxy, threshold", [
    (FIVE + [1.0, 2j, 3.0], 0.0),
    (FIVE + [1.0, 2j, 3.0], 0.5),
    (FIVE + [1.0, 2j, 3.0], 20 / 31),  # reached exactly at the fourth bin of magnitude 5
    (FIVE + [1.0, 2j, 3.0], 0.99),
    ([2.0, NAN, 2j, NAN, 1.0, 2.0], 0.5),  # NaN bins first, the later one first
    ([0.0, 0.0, 7.0, 0.0], 1.5),
    (FIVE + [1.0, 2j, 3.0], 1),  # an int threshold
    (FIVE + [1.0, 2j, 3.0], np.float32(0.6)),  # compared as numpy compares it
    (FIVE + [1.0, 2j, 3.0], __import__("fractions").Fraction(20, 31)),
])
def test_typical_freq2_order_of_equal_bins(monkeypatch, pxy, threshold):
    f = np.arange(len(pxy)) * 0.0625
    pxy = np.array(pxy, dtype=complex)
    monkeypatch.setattr(signal, "csd", lambda *a, **k: (f, pxy))
    same_bits(ci.find_typical_freq2(np.ones(8), np.ones(8), 1, threshold),
              ref_select(f, pxy, threshold))


def test_typical_freq2_in_threads_equals_sequential(rng):
    # The numeric work runs without the interpreter lock: parallel calls on different records
    # give what each gives alone.
    from concurrent.futures import ThreadPoolExecutor
    records = [(rng.normal(size=20000), rng.normal(size=20000)) for _ in range(8)]
    want = [ci.find_typical_freq2(x, y, 1, 0.7, 1 / 7200) for x, y in records]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda r: ci.find_typical_freq2(r[0], r[1], 1, 0.7, 1 / 7200),
                            records * 3))
    for g, w in zip(got, want * 3):
        same_bits(g, w)


@pytest.mark.parametrize("args, exc, message", [
    ((np.ones(64), np.ones(64)), ZeroDivisionError, "Weights sum to zero"),
    ((np.arange(64.0), np.zeros(64), 1, 0.5), ZeroDivisionError, "Weights sum to zero"),
    ((np.arange(64.0), np.arange(64.0) ** 2, 1, 0.0, 0.3, 0.2), ZeroDivisionError, None),
    ((np.arange(64.0), np.arange(64.0) ** 2, 1, 0.0, 0.6), ZeroDivisionError, None),
    ((np.ones(0), np.ones(0)), IndexError, "out of bounds"),
    ((np.ones(8), np.ones(8), 0), ZeroDivisionError, "division by zero"),
    ((np.ones(8), np.ones(8), -1), ValueError, "Sampling frequency fs=-1.0 must be positive!"),
])
def test_typical_freq2_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        ci.find_typical_freq2(*args)


# --------------------------------------------------------------------------------------------
# Controller phase and integral index


ANGLE_KEYS = ["controller_integral_index", "data_slice", "typical_freq",
              "controller_typical_angle", "MV_sim_err_pct", "signal_typical_period"]


@pytest.mark.parametrize("kp, ki, hold", [(0.5, 0.05, (3000, 3600)), (0.05, 0.2, None),
                                          (2.0, 0.002, (1000, 1030))])
def test_angle_detection_matches_oracle(rng, kp, ki, hold):
    ev, mv = pi_loop(rng, 8000, kp, ki, hold)
    got = ci.controller_typical_angle_detection(ev, mv)
    want = ref_angle(ev, mv)
    assert list(got) == ANGLE_KEYS + ["peak_energy_pct"]
    assert got["data_slice"] == want["data_slice"]
    for k in ("typical_freq", "signal_typical_period", "peak_energy_pct"):
        assert type(got[k]) is np.float64
        close(got[k], want[k])
    assert type(got["controller_typical_angle"]) is np.float64
    assert got["controller_typical_angle"] == pytest.approx(want["controller_typical_angle"],
                                                            abs=1e-8)
    assert got["controller_integral_index"] == pytest.approx(
        want["controller_integral_index"], abs=1e-9)
    assert got["MV_sim_err_pct"] == pytest.approx(want["MV_sim_err_pct"], rel=1e-3, abs=1e-15)


def test_angle_detection_slices(rng):
    # Constant output over the whole record: nothing estimated.
    d = ci.controller_typical_angle_detection(rng.normal(size=2000), np.full(2000, 4.0))
    assert d == dict(zip(ANGLE_KEYS, [-1, [], -1, -1, -1, -1]))
    # Never constant for 20 samples: the single slice [20, N - 5].
    ev, mv = pi_loop(rng, 1500, 0.3, 0.1)
    assert ci.controller_typical_angle_detection(ev, mv)["data_slice"] == [[20, 1495]]
    # Stretches of exactly 500 are not used, of 501 are; a run of 19 does not split.
    mv = np.cumsum(rng.normal(size=2000))
    mv[500:520] = mv[500]    # 20-sample constant run: stretch [0, 500) has 500 samples
    mv[1021:1041] = mv[1021]  # stretch [520, 1021) has 501 samples
    mv[1500:1519] = mv[1500]  # 19 samples: no split
    d = ci.controller_typical_angle_detection(rng.normal(size=2000), mv)
    assert [list(map(int, s)) for s in d["data_slice"]] == [[540, 1016], [1061, 1995]]


def test_angle_detection_manual_inputs(rng):
    ev, mv = pi_loop(rng, 1200, 0.3, 0.1)
    own = [[0, 600], [700, 1200]]
    d = ci.controller_typical_angle_detection(ev, mv, 1, own, 250)
    assert d["data_slice"] is own
    assert d["typical_freq"] == 1 / (250 / 1) and d["signal_typical_period"] == 250
    assert d["peak_energy_pct"] == -1  # no frequency search ran
    model = ref_integral(ev, mv, 1, 50, own)
    h = signal.freqz(model["Gain_sign"] * model["param1"][0], [1, -1], [2 * np.pi / 250])[1]
    assert d["controller_typical_angle"] == pytest.approx(np.angle(h[0], deg=True), abs=1e-8)
    assert ci.controller_typical_angle_detection(ev, mv, 1, [])["data_slice"] == []
    with pytest.raises(ZeroDivisionError):
        ci.controller_typical_angle_detection(ev, mv, 1, own, 0)


@pytest.mark.parametrize("error", [0.0, 2.5])  # SP equal to PV; a constant offset
def test_angle_detection_without_cross_spectrum_energy(rng, error):
    # The control error does not move: its cross spectrum with OP holds no energy in the band,
    # no typical frequency exists, and the result is the "not computed" one. Called directly,
    # the frequency search keeps its error.
    _, mv = pi_loop(rng, 3000, 0.3, 0.1)
    ev = np.full(3000, error)
    with pytest.raises(ZeroDivisionError, match="Weights sum to zero"):
        ci.find_typical_freq2(ev, mv, 1, threshold=0.7, f_min=1 / 7200)
    d = ci.controller_typical_angle_detection(ev, mv)
    slices = ref_phase_slices(mv)
    assert slices and d["data_slice"] == slices
    model = ref_integral(ev, mv, 1, 50, slices)
    assert list(d) == ANGLE_KEYS + ["peak_energy_pct"]
    for k in ("controller_integral_index", "typical_freq", "controller_typical_angle",
              "signal_typical_period", "peak_energy_pct"):
        assert d[k] == -1 and type(d[k]) is int
    close(d["MV_sim_err_pct"], model["MV_sim_error_pct"])


def model_with_angle(theta_deg, err=1.0, gain=1.0):
    """A controller model whose response at a quarter of the sampling rate has the given phase:
    num = [cos, -sin] over den = [1], since z^-1 = -1j there."""
    t = np.deg2rad(theta_deg)
    return {"controller_type": "high_order_controller", "TS": 1, "Gain_sign": gain,
            "param1": (np.array([np.cos(t), -np.sin(t)]), np.array([1.0])),
            "MV_sim_error_pct": err, "MVsim": None}


@pytest.mark.parametrize("theta, err, gain, index", [
    (-90, 1.0, 1.0, 1.0), (-45, 1.0, 1.0, 0.5), (-10, 1.0, 1.0, 1 / 9), (0, 1.0, 1.0, 0.0),
    (60, 1.0, 1.0, 0.0), (89.9, 1.0, 1.0, 0.0), (90.1, 1.0, 1.0, -1), (-90.1, 1.0, 1.0, -1),
    (-135, 1.0, 1.0, -1), (-45, 15, 1.0, 0.5), (-45, 15.000001, 1.0, -1), (-45, NAN, 1.0, -1),
    (-45, 1.0, 0.0, 0.0), (135, 1.0, -1.0, 0.5),
])
def test_angle_detection_gate(monkeypatch, theta, err, gain, index):
    monkeypatch.setattr(ci, "integral_controller_esitmator",
                        lambda *a: model_with_angle(theta, err, gain))
    d = ci.controller_typical_angle_detection(np.ones(10), np.ones(10), 1, [[0, 10]], 4)
    expected_angle = -45.0 if gain == -1.0 else (0.0 if gain == 0.0 else theta)
    assert d["controller_typical_angle"] == pytest.approx(expected_angle, abs=1e-9)
    if index == -1:
        assert d["controller_integral_index"] == -1 and type(d["controller_integral_index"]) is int
    else:
        assert type(d["controller_integral_index"]) is np.float64
        assert d["controller_integral_index"] == pytest.approx(index, abs=1e-12)
    assert d["MV_sim_err_pct"] is err or d["MV_sim_err_pct"] == err or np.isnan(err)


@pytest.mark.parametrize("num, den", [
    ([0.3 + 0.2j, -0.25 - 0.1j, 0.05j], [1, -1]),
    ([0.4, -0.3, 0.1], [1.0, -0.9 + 0.1j]),
    ([1j, 0.5 - 0.5j], [1.0 + 0.0j, -0.5j, 0.2]),
])
@pytest.mark.parametrize("gain", [1.0, -1.0])
def test_angle_detection_complex_coefficients(monkeypatch, rng, num, den, gain):
    # The model's coefficients are evaluated as signal.freqz evaluates them, complex or not.
    model = {"controller_type": "high_order_controller", "TS": 1, "Gain_sign": gain,
             "param1": (np.array(num), np.array(den)), "MV_sim_error_pct": 3.0, "MVsim": None}
    monkeypatch.setattr(ci, "integral_controller_esitmator", lambda *a: model)
    ev, mv = pi_loop(rng, 1200, 0.3, 0.1)
    d = ci.controller_typical_angle_detection(ev, mv)
    w = d["typical_freq"] * 2 * np.pi
    z = np.exp(-1j * w)
    h = gain * P.polyval(z, np.array(num)) / P.polyval(z, np.array(den))
    angle = np.angle(h, deg=True)
    assert d["controller_typical_angle"] == pytest.approx(angle, abs=1e-9)
    ho = signal.freqz(gain * np.array(num), np.array(den), np.array([w]))[1]
    assert d["controller_typical_angle"] == pytest.approx(np.angle(ho[0], deg=True), abs=1e-12)
    index = np.interp(angle, [-90, 0], [1, 0]) if -90 <= angle <= 90 else -1
    assert d["controller_integral_index"] == pytest.approx(index, abs=1e-9)


def test_angle_detection_calls_bound_helpers(monkeypatch, rng):
    ev, mv = pi_loop(rng, 1500, 0.3, 0.1)
    calls = []

    def search(x, y, ts, **kw):
        calls.append(kw)
        return 0.25, 55.0, None, None

    monkeypatch.setattr(ci, "find_typical_freq2", search)
    d = ci.controller_typical_angle_detection(ev, mv, 2)
    assert calls == [{"threshold": 0.7, "f_min": 1 / (7200 / 2)}]
    assert d["typical_freq"] == 0.25 and d["signal_typical_period"] == 4.0
    assert d["peak_energy_pct"] == 55.0
    monkeypatch.setattr(ci, "const_index_v6", lambda s, n: (0, [], []))
    assert ci.controller_typical_angle_detection(ev, mv)["data_slice"] == []


def test_angle_detection_reads_a_replaced_model_after_the_search(monkeypatch, rng):
    # The terms of a replaced model's dict are read after the typical frequency is found, in
    # the documented order.
    ev, mv = pi_loop(rng, 1500, 0.3, 0.1)
    log = []

    class Model(dict):
        def __getitem__(self, key):
            log.append(key)
            return super().__getitem__(key)

    model = Model({"controller_type": "high_order_controller", "TS": 1, "Gain_sign": 1.0,
                   "param1": (np.array([0.5, -0.3]), np.array([1, -1])),
                   "MV_sim_error_pct": 3.0, "MVsim": None})
    search = ci.find_typical_freq2
    monkeypatch.setattr(ci, "integral_controller_esitmator", lambda *a: model)
    monkeypatch.setattr(ci, "find_typical_freq2",
                        lambda *a, **k: log.append("search") or search(*a, **k))
    ci.controller_typical_angle_detection(ev, mv)
    assert log == ["search", "param1", "Gain_sign", "MV_sim_error_pct"]


# --------------------------------------------------------------------------------------------
# Kernels against numpy and scipy


@pytest.mark.parametrize("m, n, k", [(50, 5, 1), (7, 7, 2), (5, 9, 1), (200, 30, 3), (3, 1, 2)])
def test_lstsq_kernel(rng, m, n, k):
    a, b = rng.normal(size=(m, n)), rng.normal(size=(m, k))
    x, res, rank, s = kern.lstsq(a, b)
    wx, wres, wrank, ws = np.linalg.lstsq(a, b, rcond=None)
    close(x.reshape(n, k), wx, 1e-12)
    close(s, ws, 1e-12)
    assert rank == wrank and res.shape == wres.shape
    close(res, wres, 1e-12)


@pytest.mark.parametrize("make", [
    lambda r: np.c_[r.normal(size=(40, 3)), np.zeros(40)],
    lambda r: np.repeat(r.normal(size=(1, 4)), 30, axis=0),
    lambda r: (lambda a: np.c_[a, a[:, 0] + a[:, 1], 2 * a[:, 2]])(r.normal(size=(40, 3))),
    lambda r: np.zeros((6, 3)),
    lambda r: np.zeros((0, 3)),
    lambda r: np.zeros((4, 0)),
])
def test_lstsq_kernel_rank_deficient_and_empty(rng, make):
    a = make(rng)
    b = rng.normal(size=(a.shape[0], 2))
    x, res, rank, s = kern.lstsq(a, b)
    wx, wres, wrank, ws = np.linalg.lstsq(a, b, rcond=None)
    close(x.reshape(wx.shape), wx, 1e-12)
    assert rank == wrank and s.shape == ws.shape and res.shape == wres.shape
    close(res, wres, 1e-12)


def test_lstsq_kernel_refuses_non_finite_matrix():
    a = np.ones((5, 2))
    a[1, 1] = NAN
    assert kern.lstsq(a, np.ones((5, 1))) is None
    with pytest.raises(np.linalg.LinAlgError):
        np.linalg.lstsq(a, np.ones((5, 1)), rcond=None)
    x = kern.lstsq(np.eye(3), np.array([[1.0], [NAN], [2.0]]))[0]
    assert np.isnan(x).all() == np.isnan(np.linalg.lstsq(np.eye(3), [[1.0], [NAN], [2.0]],
                                                         rcond=None)[0]).all()


@pytest.mark.parametrize("nb, na, a0, with_zi", [(3, 1, 1.0, True), (3, 2, 1.7, True),
                                                 (1, 4, 0.5, True), (10, 3, 1.0, False),
                                                 (2, 2, 1.0, False), (50, 2, 1.0, True),
                                                 (1, 1, 2.0, False)])
def test_lfilter_kernel(rng, nb, na, a0, with_zi):
    b = rng.normal(size=nb)
    a = np.r_[a0, rng.normal(size=na - 1) * 0.2]
    x = rng.normal(size=300)
    if with_zi:
        zi = rng.normal(size=max(nb, na) - 1)
        y, zf = kern.lfilter(b, a, x, zi)
        wy, wzf = signal.lfilter(b, a, x, zi=zi)
        close(zf, wzf)
    else:
        y = kern.lfilter(b, a, x)[0]
        wy = signal.lfilter(b, a, x)
    close(y, wy)


# A filter longer than the signal: without a final state to hand back, only the first
# coefficients can reach the outputs, and the outputs are those of the whole filter, bit for bit
# (0 * inf and NaN included).
@pytest.mark.parametrize("nb, na, n, with_zi, bad", [
    (40, 1, 5, False, None), (6, 1, 5, True, np.inf), (7, 1, 5, False, np.nan),
    (40, 2, 5, False, np.nan), (3, 40, 5, True, np.inf), (7, 7, 5, True, -np.inf),
    (500, 300, 12, True, None), (2, 600, 1, False, None), (30, 30, 29, True, np.nan),
])
def test_lfilter_kernel_long_filter_on_short_signal(rng, nb, na, n, with_zi, bad):
    b = rng.normal(size=nb)
    b[1:nb:3] = 0.0  # zero taps meet the infinite sample
    a = np.r_[1.3, rng.normal(size=na - 1) * 0.1]
    x = rng.normal(size=n)
    if bad is not None:
        x[n // 2] = bad
    zi = rng.normal(size=max(nb, na) - 1) if with_zi else None
    y = kern.lfilter(b, a, x, zi, final_state=False)
    whole = kern.lfilter(b, a, x, zi)
    assert y[1] is None and y[0].tobytes() == whole[0].tobytes()
    want = signal.lfilter(b, a, x) if zi is None else signal.lfilter(b, a, x, zi=zi)[0]
    np.testing.assert_allclose(y[0], want, rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("nb, na", [(3, 2), (8, 2), (9, 2), (10, 3), (50, 2), (2, 40),
                                    (17, 17), (9000, 2)])
@pytest.mark.parametrize("n", [1, 2, 7, 4100, 9001])
def test_lfilter_kernel_bit_for_bit(rng, nb, na, n):
    b = rng.normal(size=nb)
    a = np.r_[1.3, rng.normal(size=na - 1) * 0.2]
    x = rng.normal(size=n)
    x[::3] = -0.0
    x[n // 2:n // 2 + 5] = np.inf if n > 9000 else 0.0
    zi = rng.normal(size=max(nb, na) - 1)
    same_bits(kern.lfilter(b, a, x, zi), signal.lfilter(b, a, x, zi=zi))


@pytest.mark.parametrize("nb, na, ny, nx", [(3, 2, 1, 2), (3, 2, 5, 5), (1, 3, 0, 0),
                                            (50, 2, 1, 49), (20, 20, 19, 19), (4, 1, 3, 1),
                                            (0, 2, 1, 1), (0, 3, 2, 0)])  # no input term
def test_lfiltic_kernel(rng, nb, na, ny, nx):
    b, a = rng.normal(size=nb), np.r_[1.3, rng.normal(size=na - 1)]
    y, x = rng.normal(size=ny), rng.normal(size=nx)
    close(kern.lfiltic(b, a, y, x), signal.lfiltic(b, a, y, x))


@pytest.mark.parametrize("nx, ny, fs, nperseg, density", [
    (100, 100, 1.0, 100, False), (101, 101, 2.5, 101, True), (300, 300, 1.0, 64, True),
    (250, 180, 1.0, 50, False), (90, 256, 0.3, 90, False), (1, 1, 1.0, 1, False),
    (4096, 4096, 1.0, 4096, False),
])
def test_csd_kernel(rng, nx, ny, fs, nperseg, density):
    x, y = rng.normal(size=nx) + 1.0, rng.normal(size=ny)
    f, p = kern.csd(x, y, fs, nperseg, density)
    wf, wp = signal.csd(x, y, fs=fs, nperseg=nperseg,
                        scaling="density" if density else "spectrum")
    np.testing.assert_array_equal(f, wf)
    close(p[0::2] + 1j * p[1::2], wp)


def test_freqz_kernel(rng):
    b, a = rng.normal(size=50), np.array([1.0, -1.0])
    w = np.array([0.001, 0.3, 2.0, np.pi])
    h = kern.freqz(b, a, w, 2 * np.pi)
    close(h[0::2] + 1j * h[1::2], signal.freqz(b, a, w)[1])
    b, a = rng.normal(size=4), np.r_[1.0, rng.normal(size=3) * 0.1]
    h = kern.freqz(b, a, w, 2 * np.pi)
    close(h[0::2] + 1j * h[1::2], signal.freqz(b, a, w)[1])


# --------------------------------------------------------------------------------------------
# numpy and scipy looked up at call time


_DATA = pi_loop(np.random.default_rng(5), 2400, 0.3, 0.1)
E, M = _DATA
DMV = np.diff(M, prepend=M[0])
NUM3, DEN = np.array([0.4, -0.3, 0.05]), np.array([1, -1])
RUNS = [[0, 1000], [1100, 2400]]
IRF = np.array([4.0, 1.0, 2.0, 2.0])


def recording(monkeypatch, owner, name):
    """Replaces owner.name by a fake that records every call and hands it to the original."""
    real = getattr(owner, name)
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, fake)
    return calls


def same_result(got, want):
    """Equal nested results: mappings and sequences item by item, numbers and arrays to ~1e-8."""
    if isinstance(want, dict):
        assert list(got) == list(want)
        for key in want:
            same_result(got[key], want[key])
    elif isinstance(want, (tuple, list)):
        assert type(got) is type(want) and len(got) == len(want)
        for g, w in zip(got, want):
            same_result(g, w)
    elif want is None or isinstance(want, str):
        assert got == want
    else:
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-12)


def histories(calls, position, series, n):
    """Whether argument `position` of each call is the reversed first n samples of its run."""
    return all(np.array_equal(a[position], series[s1:s1 + n][::-1])
               for (a, _), (s1, _) in zip(calls, RUNS))


LATE_CALLS = [
    # owner, name, call, number of calls, what the calls hold
    (np.linalg, "lstsq", lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS), 1,
     lambda c: c[0][0] == () and set(c[0][1]) == {"a", "b", "rcond"} and c[0][1]["rcond"] is None
     and c[0][1]["a"].shape == (2296, 3) and c[0][1]["b"].shape == (2296, 1)),
    (np.linalg, "lstsq", lambda: ci._estimate_PID_param(DMV, E, 2, None, "PID"), 2,
     lambda c: c[1][1]["a"].tolist() == [[1, 2, 0.5], [-1, 0, -1], [0, 0, 0.5]]),
    (np.linalg, "lstsq", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 0]), 1,
     lambda c: c[0][1]["a"].shape == (2398, 4)),
    (signal, "csd", lambda: ci.find_typical_freq2(E, M, 2, 0.7, 1 / 7200), 1,
     lambda c: c[0][0][0] is E and c[0][0][1] is M
     and c[0][1] == {"fs": 0.5, "nperseg": 2400, "scaling": "spectrum"}),
    (signal, "freqz", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: len(c[0][0]) == 3 and not c[0][1] and c[0][0][2].shape == (1,)
     and c[0][0][1].tolist() == [1, -1]),
    (signal, "lfiltic", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 2,
     lambda c: all(a[0] is NUM3 and a[1] is DEN and not k for a, k in c)
     and histories(c, 2, M, 2) and histories(c, 3, E, 2)),
    (signal, "lfilter", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 2,
     lambda c: all(a[0] is NUM3 and set(k) == {"zi"} for a, k in c)
     and [len(a[2]) for a, _ in c] == [998, 1298]),
    (np, "var", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 4,
     lambda c: [len(a[0]) for a, _ in c] == [998, 998, 1298, 1298]),
    (np, "mean", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 1,
     lambda c: type(c[0][0][0]) is list and len(c[0][0][0]) == 2),
    (signal, "detrend", lambda: ci.arx_sliced_FAI_gen3(M, E, [1, 2, 0], RUNS, "linear"), 4,
     lambda c: all(k == {"type": "linear"} for _, k in c)
     and np.array_equal(c[0][0][0], M[:1000]) and np.array_equal(c[3][0][0], E[1100:])),
    (np.fft, "rfft", lambda: ci.find_typical_freq(E), 1, lambda c: c[0][0][0] is E),
    (np.fft, "rfftfreq", lambda: ci.find_typical_freq(E, 0.8, 2.7), 1,
     lambda c: c[0][0] == (2400, 2)),
    (signal, "lfilter", lambda: ci._model_sim(NUM3, DEN, E, RUNS), 2,
     lambda c: [len(a[2]) for a, _ in c] == [1000, 1300]),
    (np, "var", lambda: ci._model_fit(NUM3, DEN, E, M, RUNS), 4,
     lambda c: [len(a[0]) for a, _ in c] == [1000, 1000, 1300, 1300]),
    (np, "mean", lambda: ci._model_fit(NUM3, DEN, E, M, RUNS), 5,
     lambda c: [len(a[0]) for a, _ in c] == [1000, 1000, 1300, 1300, 2]),
    (signal, "lfilter", lambda: ci._fit2pid(IRF), 1,
     lambda c: c[0][0][2].tolist() == [1, 0, 0, 0]),
    (np, "var", lambda: ci._fit2pid(IRF), 3, lambda c: c[0][0][0] is IRF),
    (signal, "lfilter", lambda: ci.pid_esitmator2(E, M), 9,  # the model's simulation first
     lambda c: c[1][0][2].tolist() == [1, 0, 0, 0]),
    (signal, "lfilter", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 0]), 2,
     lambda c: c[0][0][2].tolist() == [1] + [0] * 30),
    (np, "var", lambda: ci.PID_estimator(E, M), 6,  # joined series: one value per covered sample
     lambda c: [len(a[0]) for a, _ in c] == [2399] * 6),
]


@pytest.mark.parametrize("owner, name, call, count, holds", LATE_CALLS)
def test_library_functions_are_looked_up_at_the_call(monkeypatch, owner, name, call, count,
                                                     holds):
    # A host that instruments numpy or scipy sees every call a step makes, with the step's
    # arguments, on float64 data too; the result is the one the library's own call gives.
    want = call()
    calls = recording(monkeypatch, owner, name)
    got = call()
    assert len(calls) == count
    assert holds(calls)
    same_result(got, want)


class Instrumented:
    """A stand-in for a module: one function recorded, every other name the module's own."""

    def __init__(self, module, name, calls):
        self._module, self._name, self._calls = module, name, calls

    def __getattr__(self, attr):
        value = getattr(self._module, attr)
        if attr != self._name:
            return value

        def recorded(*args, **kwargs):
            self._calls.append(attr)
            return value(*args, **kwargs)

        return recorded


@pytest.mark.parametrize("module_name, name, call, count", [
    ("signal", "csd", lambda: ci.find_typical_freq2(E, M, 1, 0.7), 1),
    ("signal", "lfilter", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 2),
    ("np", "var", lambda: ci.PID_estimator(E, M), 6),
    ("np", "mean", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 1),
])
def test_replaced_module_names_are_used(monkeypatch, module_name, name, call, count):
    calls = []
    monkeypatch.setattr(ci, module_name, Instrumented(getattr(ci, module_name), name, calls))
    call()
    assert calls == [name] * count


@pytest.mark.parametrize("owner, name, fake, call, holds", [
    (np.linalg, "lstsq",
     lambda a, b, rcond: [np.array([[1.0], [2.0], [-0.5]]), np.zeros(1), 3, np.ones(3)],
     lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS),
     lambda d: d["param1"][0].tolist() == [1.0, 2.0, -0.5] and d["Gain_sign"] == 1.0),
    (signal, "freqz", lambda b, a, w: (w, np.array([-1j])),
     lambda: ci.controller_typical_angle_detection(E, M),
     lambda d: d["controller_typical_angle"] == -90.0),
    (np, "var", lambda x: np.float64(len(x)), lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS),
     lambda r: r[0] == 100.0),
    (np, "mean", lambda x: "mean", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS),
     lambda r: r[0] == "mean"),
    (signal, "detrend", lambda x, type: np.full(len(x), 3.0),
     lambda: ci.arx_sliced_FAI_gen3(M, E, [1, 1, 0], [[0, 10]], "constant"),
     lambda t: np.all(t[0] == [-3.0, 3.0]) and np.all(t[1] == 3.0)),
    (signal, "lfiltic", lambda b, a, y, x: np.array([5.0, 0.0]),
     lambda: ci._model_fit2(NUM3, DEN, E, M, [[0, 10]]),
     lambda r: r[1][2] == 5.0 + 0.4 * E[2]),
    (np.fft, "rfft", lambda y: np.r_[0, 0, 3, 0, 0, 4j, np.zeros(len(y) // 2 - 5)],
     lambda: ci.find_typical_freq(E, 0.5),
     lambda r: r[2].tolist() == [5 * 2 * np.pi / 2400] and r[1].tolist() == [4j / 2400]),
    (signal, "csd", lambda x, y, **k: (np.array([0.0, 0.25, 0.5]), np.array([1.0, 1j, 3.0])),
     lambda: ci.find_typical_freq2(E, M, 1, 0.5),
     lambda r: r[0] == 0.5 and r[2].tolist() == [0.5] and r[1] == 60.0),
])
def test_results_of_replaced_library_functions_are_used(monkeypatch, owner, name, fake, call,
                                                        holds):
    monkeypatch.setattr(owner, name, fake)
    assert holds(call())


@pytest.mark.parametrize("owner, name, fake, call, exc, message", [
    (signal, "lfiltic", lambda b, a, y, x: np.zeros(3),
     lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), ValueError,
     r"Unexpected shape for zi: expected \(2,\), found \(3,\)\."),
    (signal, "csd", lambda x, y, **k: (np.zeros(3), np.zeros(4)),
     lambda: ci.find_typical_freq2(E, M), IndexError, "boolean index did not match"),
    (np.fft, "rfftfreq", lambda n, d: np.zeros(3), lambda: ci.find_typical_freq(E), IndexError,
     "boolean index did not match"),
])
def test_replaced_library_results_of_the_wrong_shape(monkeypatch, owner, name, fake, call, exc,
                                                     message):
    monkeypatch.setattr(owner, name, fake)
    with pytest.raises(exc, match=message):
        call()


# --------------------------------------------------------------------------------------------
# Every numpy function a step names, looked up at the call


MASK = np.r_[np.ones(700), np.zeros(50), np.ones(1650)]
SLICE_RUNS = [[0, 1000, 1000], [1100, 2400, 1300]]
PID_FITS = 2  # PID_estimator on E, M falls back once, to PI: two estimate_PID_param calls
CUT = [[100, 2300]]  # the controller phase analysis on one given slice


def fits(n):
    """Calls of a function made n times per estimate_PID_param call, over PID_estimator(E, M)."""
    return 2 * n * PID_FITS


def is_float(kw):
    return kw == {"dtype": float}


def rows_of(c, i, shape):
    return c[i][0][0] == shape and not c[i][1]


def angle_of(d):
    return d["controller_typical_angle"]


NP_CALLS = [
    # name, call, number of calls, what the calls hold
    ("array", lambda: ci.arx_FAI_gen2(M, E, [1, 2, 0]), 2,
     lambda c: c[0][0][0] is M and c[1][0][0] is E and all(is_float(k) for _, k in c)),
    ("array", lambda: ci.arx_sliced_FAI_gen2(DMV, E, [0, 3, 0], MASK), 5,
     lambda c: c[0][0][0] is MASK and c[0][1] == {"dtype": int} and c[1][0][0] is E
     and c[2][0][0] is DMV and np.isnan(c[3][0][0][700:750]).all()
     and np.isnan(c[4][0][0][700:750]).all() and all(is_float(k) for _, k in c[1:])),
    ("array", lambda: ci.controller_typical_angle_detection(E, M, 1, CUT), 3,
     lambda c: len(c[2][0]) == 1 and not c[2][1] and len(c[2][0][0]) == 1
     and np.isclose(c[2][0][0][0], 2 * np.pi * 0.002156100090503286, rtol=1e-12)),
    ("array", lambda: ci._fit2pid(IRF), 1, lambda c: c[0] == (([1.0, -1.0],), {})),
    ("array", lambda: ci.standard_PID_sim(E, 2, 4, 0.5), 1,
     lambda c: c[0] == (([1.0, -1.0],), {})),
    ("array", lambda: ci.PID_estimator(E, M), 2 + fits(2),
     lambda c: c[0][0][0] is M and c[1][0][0] is E and is_float(c[0][1]) and is_float(c[1][1])),
    ("zeros", lambda: ci.arx_FAI_gen2(M, E, [1, 2, 0]), 3,
     lambda c: rows_of(c, 0, (2399, 1)) and c[1][0][0] == (2399, 1) and c[1][1] == {"dtype": int}
     and rows_of(c, 2, (2399, 3))),
    ("zeros", lambda: ci.get_pid_matrix(2, "PI"), 1, lambda c: rows_of(c, 0, (3, 3))),
    ("zeros", lambda: ci.PID_estimator(E, M, 1, SLICE_RUNS), 1 + fits(1 + 3),  # map and rows
     lambda c: c[0] == ((2400,), {})),
    ("zeros", lambda: ci._fit2pid(IRF), 2, lambda c: [a for a, _ in c] == [(4,), (3,)]),
    ("zeros", lambda: ci.pid_esitmator2(E, M), 3 + 1 + 6 * 2,
     lambda c: c[3] == ((3,), {})),
    ("zeros", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 1]), 3 + 2,
     lambda c: c[3] == ((1,), {}) and c[4] == ((30,), {})),
    ("zeros", lambda: ci.standard_PID_fit(E, M, 2, 4, 0.5, 1, 2), 1,
     lambda c: c[0] == ((2,), {})),
    ("ones", lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS), 1,
     lambda c: c[0] == ((2400,), {})),
    ("ones", lambda: ci._estimate_PID_param(DMV, E, 2, None, "PID"), 1,
     lambda c: c[0] == ((2400,), {})),
    ("ones", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 0]), 1,
     lambda c: c[0] == ((2400,), {})),
    ("sqrt", lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS), 1,
     lambda c: c[0][0][0].shape == (2296, 1) and (c[0][0][0] == 1).all()),
    ("sqrt", lambda: ci._estimate_PID_param(DMV, E, 2, None, "PI"), 1,
     lambda c: c[0][0][0].shape == (2399, 1) and (c[0][0][0] == 1).all()),
    ("sqrt", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 0]), 1,
     lambda c: c[0][0][0].shape == (2398, 1)),
    ("full_like", lambda: ci._model_fit2(NUM3, DEN, E, M, RUNS), 1,
     lambda c: c[0][0][0] is E and np.isnan(c[0][0][1]) and not c[0][1]),
    ("full_like", lambda: ci._model_sim(NUM3, DEN, E, RUNS), 1,
     lambda c: c[0][0][0] is E and np.isnan(c[0][0][1])),
    ("full_like", lambda: ci._model_fit(NUM3, DEN, E, M, RUNS), 1, lambda c: c[0][0][0] is E),
    ("full_like", lambda: ci.arx_sliced_FAI_gen2(DMV, E, [0, 3, 0], MASK), 1,
     lambda c: c[0][0][0].shape == (2398, 1) and c[0][0][1] is False),
    ("full_like", lambda: ci.PID_estimator(E, M), 2,  # NaN for the measured output, 0.0 for PI
     lambda c: np.array_equal(c[0][0][0], M) and np.isnan(c[0][0][1]) and c[1][0][1] == 0.0),
    ("hstack", lambda: ci._fit2pid(IRF), 1,
     lambda c: c[0][0][0][0] == 1.0 and c[0][0][0][1].tolist() == [0, 0, 0]),
    ("hstack", lambda: ci.pid_esitmator2(E, M), 1 + 6,
     lambda c: c[0][0][0][0] == 1 and type(c[0][0][0][0]) is int),
    ("hstack", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 1]), 3,
     lambda c: c[0][0][0][0] == 1 and c[0][0][0][1].shape == (2,)
     and c[1][0][0][0].tolist() == [0.0] and c[2][0][0][1].shape == (30,)),
    ("hstack", lambda: ci.standard_PID_sim(E, 2, 4, 0.5, 1, 2), 1,
     lambda c: c[0][0][0][0].tolist() == [0, 0] and c[0][0][0][1] == [3.5, -4.0, 1.0]),
    ("vstack", lambda: ci.arx_sliced_FAI_gen3(M, E, [1, 2, 0], RUNS), 6,
     lambda c: [len(a[0]) for a, _ in c] == [2] * 6 and c[3][0][0][0].shape == (999, 3)),
    ("diff", lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS), 1,
     lambda c: c[0][0][0] is M and c[0][1] == {"prepend": M[0]}),
    ("diff", lambda: ci.PID_estimator(E, M), 1,
     lambda c: np.array_equal(c[0][0][0], M) and c[0][1] == {"prepend": M[0]}),
    ("diff", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: c[0][0][0] is M),
    ("sign", lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS), 1,
     lambda c: type(c[0][0][0]) is np.float64),
    ("sign", lambda: ci._fit2pid(IRF), 1, lambda c: c[0] == ((1.0,), {})),
    ("sign", lambda: ci.controller_esitmator(E, M, 1, [2, 2, 0]), 1,
     lambda c: type(c[0][0][0]) is np.float64),
    ("sign", lambda: ci.pid_esitmator2(E, M), 1 + 6, lambda c: len(c[0][0]) == 1),
    ("isnan", lambda: ci.arx_sliced_FAI_gen2(DMV, E, [0, 3, 0], MASK), 2,
     lambda c: c[0][0][0].shape == (2398, 3) and c[1][0][0].shape == (2398, 1)),
    ("argsort", lambda: ci.find_typical_freq2(E, M, 1, 0.7, 1 / 7200), 1,
     lambda c: c[0][0][0].shape == (1200,) and not c[0][1]),  # bin 0 below the band
    ("argsort", lambda: ci.find_typical_freq(E), 1, lambda c: c[0][0][0].shape == (1201,)),
    ("argsort", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: c[0][0][0].shape == (1200,)),
    ("average", lambda: ci.find_typical_freq2(E, M, 1, 0.7, 1 / 7200), 1,
     lambda c: set(c[0][1]) == {"weights"} and len(c[0][0][0]) == len(c[0][1]["weights"])),
    ("average", lambda: ci.find_typical_freq(E, 0.5), 1, lambda c: set(c[0][1]) == {"weights"}),
    ("average", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: set(c[0][1]) == {"weights"}),
    ("angle", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: c[0][1] == {"deg": True} and type(c[0][0][0]) is np.complex128),
    ("interp", lambda: ci.controller_typical_angle_detection(E, M), 1,
     lambda c: type(c[0][0][0]) is np.float64 and c[0][0][1:] == ([-90, 0], [1, 0])),
]


@pytest.mark.parametrize("name, call, count, holds", NP_CALLS)
def test_numpy_functions_of_the_steps_are_looked_up_at_the_call(monkeypatch, name, call, count,
                                                                holds):
    # numpy.<name> replaced by a recorder that hands each call to numpy's own: the step calls
    # it with its own arguments, and the answer is the one numpy's own call gives.
    want = call()
    calls = recording(monkeypatch, np, name)
    got = call()
    monkeypatch.undo()  # the checks below use numpy themselves
    assert len(calls) == count
    assert holds(calls)
    same_result(got, want)


_np_diff, _np_vstack, _np_asarray = np.diff, np.vstack, np.asarray
NOISY_DMV = DMV + np.random.default_rng(9).normal(size=len(DMV)) * 0.01  # a residual to scale


def residual(d):
    return d["estimate_res1"][1][0]


@pytest.mark.parametrize("name, fake, call, holds", [
    # A replaced numpy.angle decides the controller's phase and its index.
    ("angle", lambda z, deg: np.float64(-45.0), lambda: ci.controller_typical_angle_detection(E, M),
     lambda d, want: angle_of(d) == -45.0 and d["controller_integral_index"] == 0.5),
    ("angle", lambda z, deg: 120.0, lambda: ci.controller_typical_angle_detection(E, M),
     lambda d, want: angle_of(d) == 120.0 and d["controller_integral_index"] == -1),
    ("interp", lambda x, xp, fp: 0.25, lambda: ci.controller_typical_angle_detection(E, M),
     lambda d, want: d["controller_integral_index"] == 0.25 and angle_of(d) == angle_of(want)),
    ("sign", lambda x: -1.0, lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS),
     lambda d, want: d["Gain_sign"] == -1.0 and want["Gain_sign"] == 1.0),
    ("sign", lambda x: 7.0, lambda: ci._fit2pid(IRF), lambda d, want: d["Gain_sign"] == 7.0),
    ("diff", lambda a, prepend: 2 * _np_diff(a, prepend=prepend),
     lambda: ci.integral_controller_esitmator(E, M, 1, 3, RUNS),
     lambda d, want: np.allclose(d["param1"][0], 2 * want["param1"][0], rtol=1e-9)),
    ("argsort", lambda a: np.arange(len(a)), lambda: ci.find_typical_freq2(E, M),
     lambda r, want: r[0] == 0.5 and r[2].tolist() == [0.5] and want[0] != 0.5),
    ("argsort", lambda a: np.arange(len(a)), lambda: ci.find_typical_freq(E, 0.0),
     lambda r, want: r[2].tolist() == [np.pi] and np.isclose(r[0], np.pi, rtol=1e-15)),
    ("average", lambda a, weights: "mean", lambda: ci.find_typical_freq2(E, M, 1, 0.7),
     lambda r, want: r[0] == "mean" and r[1] == want[1]),
    ("average", lambda a, weights: "mean", lambda: ci.find_typical_freq(E),
     lambda r, want: r[0] == "mean"),
    ("zeros", lambda shape: np.full(shape, 7.0), lambda: ci.get_pid_matrix(2, "PID"),
     lambda r, want: r[1][1, 1] == 7.0 and r[1][2, 0] == 7.0 and r[1][0, 1] == 2),
    ("ones", lambda n: np.full(n, 4.0),
     lambda: ci._estimate_PID_param(NOISY_DMV, E, 2, None, "PID"),
     lambda d, want: np.isclose(residual(d), 4 * residual(want), rtol=1e-9, atol=0)),
    ("sqrt", lambda x: 3 * x, lambda: ci._estimate_PID_param(NOISY_DMV, E, 2, None, "PID"),
     lambda d, want: np.isclose(residual(d), 9 * residual(want), rtol=1e-9, atol=0)),
    ("full_like", lambda u, v: np.zeros_like(u), lambda: ci._model_sim(NUM3, DEN, E, RUNS),
     lambda y, want: (y[1000:1100] == 0).all() and np.isnan(want[1000:1100]).all()),
    ("isnan", lambda a: np.zeros(a.shape, bool),
     lambda: ci.arx_sliced_FAI_gen2(DMV, E, [0, 3, 0], MASK),
     lambda t, want: len(t[0]) == 2398 and len(want[0]) == 2346),
    ("vstack", lambda parts: _np_vstack(parts[::-1]),  # each run's rows above the rows so far
     lambda: ci.arx_sliced_FAI_gen3(M, E, [1, 2, 0], RUNS),
     lambda t, want: t[2][0, 0] == 1101 and t[2][-1, 0] == 999 and want[2][0, 0] == 1),
    ("array", lambda x, dtype: 2 * _np_asarray(x, dtype), lambda: ci.arx_FAI_gen2(M, E, [1, 2, 0]),
     lambda t, want: np.array_equal(t[0], 2 * want[0]) and np.array_equal(t[1], 2 * want[1])),
    ("hstack", lambda parts: np.r_[0.0, 1.0, -1.0], lambda: ci.standard_PID_sim(E, 2, 0, 0),
     lambda y, want: y[0] == 0 and y[1] == 0 and y[2] == E[1] - E[0]),
])
def test_replaced_numpy_functions_decide_the_answer(monkeypatch, name, fake, call, holds):
    want = call()
    monkeypatch.setattr(np, name, fake)
    got = call()
    monkeypatch.undo()
    assert holds(got, want)
