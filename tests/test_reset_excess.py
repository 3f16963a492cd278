"""Integral-strength task (through the controller phase service, replaced here by a recording
stand-in) and the older phase check of PV against OP."""

import fractions
import inspect

import numpy as np
import pytest
from scipy import signal

import loopguard.reply_forms as rf
import loopguard.reset_excess as rx

from oracles import ref_angle

NAN = float("nan")
MSG_V2 = ("PID积分作用强。", "The integral action of PID is strong. ")
MSG_OLD = ("控制器积分作用过强。", "The integral action of the controller is too strong. ")
EMPTY = ("", "")


def moving(n, moves, step=1.0, start=0.0):
    """n samples that change by `step` exactly `moves` times (then stay)."""
    x = np.full(n, start)
    for i in range(1, moves + 1):
        x[i:] += step if i % 2 else -step
    return x


def sine(n, periods, phase_deg=0.0, amp=1.0):
    t = np.arange(n)
    return amp * np.sin(2 * np.pi * periods * t / n + np.deg2rad(phase_deg))


@pytest.fixture
def service(monkeypatch):
    """Replaces the phase service in the module's namespace; records its calls."""

    class Service:
        index = 0.5
        calls = []

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return {
                "controller_integral_index": self.index,
                "data_slice": [[0, 10]],
                "typical_freq": 0.01,
                "controller_typical_angle": -45.0,
                "MV_sim_err_pct": 3.0,
                "signal_typical_period": 100.0,
            }

    s = Service()
    s.calls = []
    monkeypatch.setattr(rx, "controller_typical_angle_detection", s)
    return s


@pytest.fixture
def run_v2(workflow):
    """Task_35_v2 on new workflow dictionaries of len(PV) (or n) samples: (result, d1, d2, d3)."""

    def run(SP, PV, OP, auto_rate, n=None):
        d1, d2, d3 = workflow(len(PV) if n is None else n).values()
        r = rx.Task_35_v2(SP, PV, OP, auto_rate, d1=d1, d2=d2, d3=d3)
        return r, d1, d2, d3

    return run


# --------------------------------------------------------------------------------------------
# Module surface


def test_module_names_in_load_order():
    import loopguard.ctrl_identify as ci
    import loopguard.utilities as u

    names = [n for n in vars(rx) if not n.startswith("__")]
    assert names == [
        "np",
        "signal",
        "get_diff_angle",
        "Task_35",
        "task_decorator2",
        "controller_typical_angle_detection",
        "Task_35_v2",
    ]
    assert rx.np is np and rx.signal is signal and rx.task_decorator2 is u.task_decorator2
    assert rx.controller_typical_angle_detection is ci.controller_typical_angle_detection
    # Only the workflow task is wrapped.
    assert rx.Task_35_v2.__wrapped__.__name__ == "Task_35_v2" and rx.Task_35_v2.__name__ == "Task_35_v2"
    assert not hasattr(rx.Task_35, "__wrapped__")
    assert str(inspect.signature(rx.Task_35_v2)) == (
        "(SP, PV, OP, auto_rate: 'float', d1: 'dict', d2: 'dict', d3: 'dict')"
    )
    assert str(inspect.signature(rx.Task_35)) == "(PV, OP, auto_rate: 'float')"
    assert str(inspect.signature(rx.get_diff_angle)) == "(CVarr, MVarr)"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(d1=None), TypeError, "Argument 'd1' has incorrect type (expected dict, got NoneType)"),
        (dict(d2=[]), TypeError, "Argument 'd2' has incorrect type (expected dict, got list)"),
        (
            dict(d3=type("Sub", (dict,), {})()),
            TypeError,
            "Argument 'd3' has incorrect type (expected dict, got Sub)",
        ),
        (dict(auto_rate="80"), TypeError, "must be real number, not str"),
        (dict(auto_rate=None), TypeError, "must be real number, not NoneType"),
        (dict(zz=1), TypeError, "Task_35_v2() got an unexpected keyword argument 'zz'"),
    ],
)
def test_v2_argument_checks(service, kwargs, exc, message):
    x = moving(30, 20)
    args = dict(SP=x, PV=x, OP=x, auto_rate=80, d1={}, d2={}, d3=rf.task_state_ini())
    args.update(kwargs)
    with pytest.raises(exc) as e:
        rx.Task_35_v2(**args)
    assert str(e.value) == message
    assert service.calls == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: rx.Task_35([1.0], [1.0], "x"), "must be real number, not str"),
    ],
)
def test_older_argument_checks(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# --------------------------------------------------------------------------------------------
# Task_35_v2 gates


@pytest.mark.parametrize(
    "auto_rate, called",
    [
        (69, False),
        (69.99999999999999, False),
        (70, True),
        (np.float64(70.0), True),
        (fractions.Fraction(141, 2), True),
        (True, False),  # bool is a number: 1.0
        (NAN, False),
        (float("inf"), True),
    ],
)
def test_v2_auto_rate_gate(service, auto_rate, called, run_v2):
    x = moving(40, 20)
    (task_dict, update), *_ = run_v2(x + 1.0, x, x, auto_rate)
    assert (len(service.calls) == 1) == called
    assert task_dict["PID_integral_index"] == (0.5 if called else -1)
    assert update == {}


@pytest.mark.parametrize(
    "pv_moves, op_moves, called",
    [
        (11, 11, True),
        (11, 10, False),
        (10, 11, False),
        (30, 0, False),
    ],
)
def test_v2_movement_gate(service, pv_moves, op_moves, called, run_v2):
    n = 40
    (task_dict, _), *_ = run_v2(np.zeros(n), moving(n, pv_moves), moving(n, op_moves, step=2.5), 100)
    assert (len(service.calls) == 1) == called
    if not called:
        assert task_dict == {"PID_integral_index": -1, "task_msg_CN": "", "task_msg_EN": ""}
        assert type(task_dict["PID_integral_index"]) is int


@pytest.mark.parametrize(
    "step, counts",
    [
        (1e-05, False),  # a step of exactly 1e-05 is no movement
        (np.nextafter(1e-05, 1.0), True),
        (1e-06, False),
    ],
)
def test_v2_movement_threshold(service, step, counts, run_v2):
    # Steps between 0.0 and `step`: |difference| is exactly `step`.
    pv = np.array([0.0, step] * 20)
    run_v2(np.zeros(40), pv, moving(40, 20), 90)
    assert (len(service.calls) == 1) == counts


def test_v2_short_record_never_assessed(service, run_v2):
    x = np.array([0.0, 1.0] * 6)
    run_v2(x, x[:11], x[:11], 100)  # 11 samples: 10 steps at most
    assert service.calls == []
    run_v2(x, x, x, 100)  # 12 samples, 11 steps
    assert len(service.calls) == 1


def test_v2_calls_service_with_error_and_output(service, run_v2):
    rng = np.random.default_rng(3)
    SP, PV, OP = (rng.normal(size=50) for _ in range(3))
    run_v2(SP, PV, list(OP), 75)
    ((args, kwargs),) = service.calls
    assert kwargs == {} and len(args) == 2
    np.testing.assert_array_equal(args[0], SP - PV)
    assert args[1].dtype == np.float64
    np.testing.assert_array_equal(args[1], OP)


# --------------------------------------------------------------------------------------------
# Task_35_v2 result and merge


@pytest.mark.parametrize(
    "index",
    [0.0, 0.7, 0.7049, 0.705, 0.7051, 0.71, 0.715, 0.125, 0.135, 0.995, 1.0, 1, 0, np.float64(0.706)],
)
def test_v2_rounding_and_message_threshold(service, index, run_v2):
    service.index = index
    x = moving(30, 20)
    (task_dict, _), *_ = run_v2(x, x, x, 70)
    expected = np.round(float(index), 2)
    value = task_dict["PID_integral_index"]
    assert type(value) is np.float64 and value == expected
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == (MSG_V2 if expected > 0.7 else EMPTY)


@pytest.mark.parametrize("index", [-1, np.int64(-1)])
def test_v2_no_estimate_sentinel(service, index, run_v2):
    service.index = index
    x = moving(30, 20)
    (task_dict, _), *_ = run_v2(x, x, x, 100)
    assert task_dict["PID_integral_index"] == -1 and type(task_dict["PID_integral_index"]) is int
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == EMPTY


def test_v2_through_wrapper_merges_into_workflow(service, workflow):
    service.index = 0.87
    n = 60
    x = moving(n, 30)
    d1, d2, d3 = workflow(n, error_code_all=4, warning_code_all=8, work_flow_ctrl=2).values()
    d1_keys = list(d1)
    task_dict, update = rx.Task_35_v2(x + 1, x, x, 90, d1=d1, d2=d2, d3=d3)
    assert task_dict == {"PID_integral_index": 0.87, "task_msg_CN": MSG_V2[0], "task_msg_EN": MSG_V2[1]}
    assert list(task_dict) == ["PID_integral_index", "task_msg_CN", "task_msg_EN"]
    assert update == {} and d2 == {}
    assert d3 == {"error_code_all": 4, "warning_code_all": 8, "work_flow_ctrl": 0}
    assert list(d1) == d1_keys and d1["PID_integral_index"] == 0.87


def test_v2_without_published_key(service):
    service.index = 0.9
    x = moving(30, 20)
    d1 = {"SP": x}
    task_dict, _ = rx.Task_35_v2(x, x, x, 90, d1=d1, d2={}, d3=rf.task_state_ini())
    assert list(d1) == ["SP"] and d1["SP"] is x
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == MSG_V2


def test_v2_keeps_control_entries_without_d3(service):
    x = moving(30, 20)
    task_dict, _ = rx.Task_35_v2(x, x, x, 90, {}, {}, {})  # dictionaries by position: no merge
    assert list(task_dict) == [
        "work_flow_ctrl",
        "error_code",
        "warning",
        "PID_integral_index",
        "task_msg_CN",
        "task_msg_EN",
    ]


def test_v2_service_errors_reach_the_caller(monkeypatch, workflow):
    def failing(EVarr, MVarr):
        raise np.linalg.LinAlgError("SVD did not converge")

    monkeypatch.setattr(rx, "controller_typical_angle_detection", failing)
    x = moving(30, 20)
    d1, d2, d3 = workflow(30).values()
    with pytest.raises(np.linalg.LinAlgError):
        rx.Task_35_v2(x, x, x, 90, d1=d1, d2=d2, d3=d3)
    assert d3 == rf.task_state_ini()


def integral_loop(n=3000):
    """SP, PV and OP of a loop whose output never rests: the service fits SP - PV on [20, n - 5)."""
    t = np.arange(n)
    pv = 50 + 3 * np.sin(t / 20) + 0.1 * np.cos(t * 1.7)
    op = 40 + 5 * np.sin(t / 20 + 1) + 0.1 * np.sin(t * 2.3)
    return np.full(n, 50.0), pv, op


SVD = "SVD did not converge in Linear Least Squares"
FINITE = "samples must be finite, or NaN for a missing sample"


# A sample of SP - PV that the service's least squares cannot take fails the task with numpy's
# LinAlgError (the service's own error is the cause), named as the sample of SP or PV it comes
# from: SP where SP is infinite there, else PV, each with its own value; the first such sample of
# the fit. Samples outside the fit, and an infinite OP (a target of the fit), are answered.
@pytest.mark.parametrize("bad, text", [
    ({"SP": {1000: np.inf}}, f"SP holds an infinite value (inf) at sample 1000; {FINITE}"),
    ({"PV": {1000: np.inf}}, f"PV holds an infinite value (inf) at sample 1000; {FINITE}"),
    ({"SP": {1000: -np.inf}, "PV": {1000: -np.inf}},  # inf - inf: NaN
     f"SP holds an infinite value (-inf) at sample 1000; {FINITE}"),
    ({"SP": {1000: np.inf}, "PV": {500: -np.inf}},
     f"PV holds an infinite value (-inf) at sample 500; {FINITE}"),
    ({"SP": {1000: 1e308}, "PV": {1000: -1e308}},  # finite samples, their difference is not
     "SP - PV holds an infinite value (inf) at sample 1000; samples must be finite"),
    ({"SP": {19: np.inf, 2995: -np.inf}}, None),
    ({"OP": {1000: np.inf}}, None),
])
def test_v2_names_the_sample_of_sp_or_pv_that_the_fit_cannot_take(workflow, bad, text):
    signals = dict(zip(("SP", "PV", "OP"), integral_loop()))
    for name, samples in bad.items():
        for at, v in samples.items():
            signals[name][at] = v
    d1, d2, d3 = workflow(3000).values()
    with np.errstate(invalid="ignore", over="ignore"):  # numpy's warnings on SP - PV
        if text is None:
            rx.Task_35_v2(signals["SP"], signals["PV"], signals["OP"], 90, d1=d1, d2=d2, d3=d3)
            assert d3["work_flow_ctrl"] == 0
            return
        with pytest.raises(np.linalg.LinAlgError) as e:
            rx.Task_35_v2(signals["SP"], signals["PV"], signals["OP"], 90, d1=d1, d2=d2, d3=d3)
    assert str(e.value) == text
    assert type(e.value.__cause__) is np.linalg.LinAlgError and str(e.value.__cause__) == SVD
    assert d3 == rf.task_state_ini()


def test_v2_passes_a_replaced_service_s_refusal_on(monkeypatch, workflow):
    sp, pv, op = integral_loop()
    sp[1000] = np.inf
    real = rx.controller_typical_angle_detection
    monkeypatch.setattr(rx, "controller_typical_angle_detection", lambda ev, mv: real(ev, mv))
    d1, d2, d3 = workflow(3000).values()
    with pytest.raises(np.linalg.LinAlgError, match=r"^EVarr holds an infinite value \(inf\) at "
                                                    r"sample 1000; samples must be finite$"):
        rx.Task_35_v2(sp, pv, op, 90, d1=d1, d2=d2, d3=d3)


def test_v2_unequal_lengths_fail_in_the_subtraction(service, run_v2):
    x = moving(30, 20)
    with pytest.raises(ValueError, match="could not be broadcast"):
        run_v2(x[:29], x, x, 90)


# --------------------------------------------------------------------------------------------
# get_diff_angle


def oracle(cv, mv):
    """The phase check's figures (integral index, energy share) computed with numpy and scipy,
    or None when no bin is chosen."""
    N = len(cv)
    CVfft = 1 / N * np.fft.rfft(signal.detrend(cv, type="constant"))
    MVfft = 1 / N * np.fft.rfft(signal.detrend(mv, type="constant"))
    a, b = np.abs(CVfft), np.abs(MVfft)
    n = int(len(CVfft) * 0.02)
    if n == 0:
        return None
    idx = np.intersect1d(np.argsort(a, kind="stable")[-n:], np.argsort(b, kind="stable")[-n:])
    if idx.size == 0:
        return None
    diff_angle = np.angle(CVfft[idx] / MVfft[idx], deg=True)
    weight = a[idx] ** 2
    pct = np.sum(weight) / np.sum(a**2) * 100
    return abs(90 - abs(np.average(diff_angle, weights=weight))), pct


def test_phase_check_agrees_with_numpy():
    rng = np.random.default_rng(11)
    seen = set()
    for _ in range(300):
        N = int(rng.integers(98, 700))
        k = int(rng.integers(1, N // 2))
        lag = rng.uniform(-180, 180)
        mv = sine(N, k, 0, rng.uniform(0.5, 2)) + rng.normal(scale=0.2, size=N) + rng.normal()
        cv = sine(N, k, lag, rng.uniform(0.5, 2)) + rng.normal(scale=rng.uniform(0.05, 0.6), size=N)
        ref = oracle(cv, mv)
        if ref is not None and (abs(ref[0] - 30) < 1e-9 or abs(ref[1] - 80) < 1e-9):
            continue  # a verdict on the rounding of a threshold
        strong = ref is not None and ref[0] <= 30 and ref[1] >= 80
        assert rx.get_diff_angle(cv, mv) == (MSG_OLD if strong else EMPTY), (N, k, lag)
        seen.add(strong)
    assert seen == {True, False}


@pytest.mark.parametrize(
    "cv_lag, expected",
    [
        (-90, MSG_OLD),  # PV lagging OP by 90 degrees
        (90, MSG_OLD),  # leading
        (0, EMPTY),  # in phase: 90 degrees from the band's centre
        (180, EMPTY),
        (-60.1, MSG_OLD),  # integral index 29.9
        (-59.9, EMPTY),  # 30.1
        (119.9, MSG_OLD),
        (120.1, EMPTY),
    ],
)
def test_phase_band(cv_lag, expected):
    # 100 samples, 51 bins: one bin chosen from each spectrum, bin 5 in both.
    assert rx.get_diff_angle(sine(100, 5, cv_lag), sine(100, 5)) == expected


@pytest.mark.parametrize("share, expected", [(80.1, MSG_OLD), (79.9, EMPTY), (100.0, MSG_OLD)])
def test_energy_share(share, expected):
    # CV's energy at bin 5 (chosen) against bin 20 (not chosen): share = A^2 / (A^2 + B^2).
    a = 1.0
    b = np.sqrt(a * a * (100 - share) / share)
    cv = sine(100, 5, -90, a) + sine(100, 20, 0, b)
    assert oracle(cv, sine(100, 5))[1] == pytest.approx(share, rel=1e-12)
    assert rx.get_diff_angle(cv, sine(100, 5)) == expected


@pytest.mark.parametrize(
    "N, cv, mv, expected",
    [
        (97, None, None, EMPTY),  # 49 bins: no bin chosen
        (98, None, None, MSG_OLD),  # 50 bins: one bin from each spectrum
        (98, sine(98, 5, -90), sine(98, 7), EMPTY),  # strongest bins differ
        (300, sine(300, 4, -90) + sine(300, 9, 0, 0.9), sine(300, 20) + sine(300, 30, 0, 0.9), EMPTY),
    ],
)
def test_record_length_and_chosen_bins(N, cv, mv, expected):
    if cv is None:
        cv, mv = sine(N, 5, -90), sine(N, 5)
    assert rx.get_diff_angle(cv, mv) == expected


@pytest.mark.parametrize(
    "cv, mv",
    [
        # Constant CV: the chosen bin holds no CV energy (numpy's weighted mean would divide
        # by zero); nothing to judge.
        (np.zeros(100), np.array([1.0, -1.0] * 50)),
        # Constant MV: the phase at the chosen bin is undefined.
        (np.array([1.0, -1.0] * 50), np.full(100, 3.0)),
        # NaN or infinity anywhere leaves the spectra undefined.
        (np.where(np.arange(100) == 7, NAN, sine(100, 5, -90)), sine(100, 5)),
        (sine(100, 5, -90), np.where(np.arange(100) == 3, np.inf, sine(100, 5))),
    ],
)
def test_undefined_phase_gives_no_finding(cv, mv):
    assert rx.get_diff_angle(cv, mv) == EMPTY


@pytest.mark.parametrize(
    "cv, mv, exc, message",
    [
        ([], [], ValueError, "CVarr holds no sample"),
        (np.ones(100), np.ones(99), ValueError, "CVarr and MVarr differ in length (100 and 99 samples)"),
        (np.ones((2, 100)), np.ones((2, 100)), ValueError, "CVarr must be one-dimensional, got 2 dimensions"),
        (1.0, [1.0], TypeError, "CVarr must hold real numbers: len() of unsized object"),
        (
            ["a"] * 100,
            np.ones(100),
            ValueError,
            "CVarr must hold real numbers: could not convert string to float: 'a'",
        ),
    ],
)
def test_phase_check_bad_input(cv, mv, exc, message):
    with pytest.raises(exc) as e:
        rx.get_diff_angle(cv, mv)
    assert str(e.value) == message


def test_phase_check_takes_lists_and_keeps_input():
    cv, mv = sine(100, 5, -90), sine(100, 5)
    keep = cv.copy()
    assert rx.get_diff_angle(list(cv), mv.tolist()) == MSG_OLD
    np.testing.assert_array_equal(cv, keep)


# --------------------------------------------------------------------------------------------
# Task_35


@pytest.mark.parametrize(
    "auto_rate, op_moves, called",
    [(70, 11, True), (69, 50, False), (NAN, 50, False), (100, 10, False)],
)
def test_older_task_gates(monkeypatch, auto_rate, op_moves, called):
    calls = []

    def recording(CVarr, MVarr):
        calls.append((CVarr, MVarr))
        return "cn", "en"

    monkeypatch.setattr(rx, "get_diff_angle", recording)
    PV, OP = moving(40, 30), moving(40, op_moves, step=0.5)
    task_dict, update = rx.Task_35(PV, OP, auto_rate)
    assert list(task_dict) == ["work_flow_ctrl", "error_code", "warning", "task_msg_CN", "task_msg_EN"]
    assert update == {}
    if called:
        assert len(calls) == 1 and calls[0][0] is PV and calls[0][1] is OP
        assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == ("cn", "en")
    else:
        assert calls == [] and (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == EMPTY


@pytest.mark.parametrize("lag, expected", [(-90, MSG_OLD), (0, EMPTY)])
def test_older_task_with_phase_check(lag, expected):
    task_dict, _ = rx.Task_35(sine(100, 5, lag), sine(100, 5), 85.0)
    assert task_dict == {
        "work_flow_ctrl": 0,
        "error_code": 0,
        "warning": 0,
        "task_msg_CN": expected[0],
        "task_msg_EN": expected[1],
    }


def test_older_task_skips_arrays_when_gated():
    # Below the auto rate gate nothing of the arrays is read.
    task_dict, _ = rx.Task_35("not an array", None, 10)
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == EMPTY


# --------------------------------------------------------------------------------------------
# Task_35_v2 with the controller phase service of the identification module


def closed_loop(n, Kp, Ki, seed):
    """SP, PV, OP of a simulated loop: a PI controller (velocity form) on a first-order plant."""
    rng = np.random.default_rng(seed)
    SP = np.zeros(n)
    SP[n // 5 :] = 1.0
    SP[3 * n // 5 :] = 0.3
    PV, OP = np.zeros(n), np.zeros(n)
    integral = y = 0.0
    for t in range(1, n):
        e = SP[t - 1] - PV[t - 1]
        integral += Ki * e
        OP[t] = Kp * e + integral + 0.05 * rng.normal()
        y = 0.95 * y + 0.05 * OP[t]
        PV[t] = y + 0.01 * rng.normal()
    return SP, PV, OP


@pytest.mark.parametrize("Kp, Ki, seed", [(0.5, 0.05, 0), (2.0, 0.002, 1)])
def test_v2_with_phase_service(Kp, Ki, seed, run_v2):
    SP, PV, OP = closed_loop(5000, Kp, Ki, seed)
    index = ref_angle(SP - PV, OP)["controller_integral_index"]
    (task_dict, _), d1, _, d3 = run_v2(SP, PV, OP, 100)
    expected = -1 if index == -1 else np.round(index, 2)
    assert task_dict["PID_integral_index"] == expected and d1["PID_integral_index"] == expected
    strong = expected > 0.7
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == (MSG_V2 if strong else EMPTY)
    assert d3 == rf.task_state_ini()


def test_v2_phase_service_without_data_slice(run_v2):
    # OP moves often, but only in steps held for 30 samples: no stretch outside its constant
    # runs is long enough to identify the controller.
    n = 1200
    OP = np.repeat(np.arange(n // 30) % 5, 30).astype(float)
    PV = moving(n, 40, step=0.3)
    (task_dict, _), *_ = run_v2(PV + 1.0, PV, OP, 90)
    assert task_dict["PID_integral_index"] == -1 and type(task_dict["PID_integral_index"]) is int
    assert (task_dict["task_msg_CN"], task_dict["task_msg_EN"]) == EMPTY
