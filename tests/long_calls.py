"""Calls of the package on long records that reach every module's record-long storage, for the
memory tests (run in a fresh interpreter): the entry function with and without diagnosis on a
month of awkward length, a transform of a prime length of ten million, and the heavy public
functions of each module on a day of samples.

    python long_calls.py           runs them all, printing each step's name to stderr

calls() yields (name, call) pairs.
"""

import contextlib
import io
import sys

import numpy as np

MONTH_AWKWARD = 2_592_043  # a product of two large primes: every spectrum needs a convolution
DAY = 86_400


PIECE = 8192  # samples: the temporaries of a piece stay below the C library's mapping threshold


def loop(n, seed=5):
    """A temperature loop sampled every second: a first-order process with dead time under PI
    control (the closed loop as polynomial filters), setpoint steps every two hours, a slow
    load drift, bursts of a 170 s oscillating load, measurement noise, and a manual stretch of
    25 minutes every 100,000 samples with the output held. Made piece by piece, so that making
    it frees no block the C library maps apart (which would move its mapping threshold before
    the package is called)."""
    from scipy import signal

    rng = np.random.default_rng(seed)
    a = np.exp(-1 / 40.0)  # time constant 40 s, dead time 6 samples, gain 1.2, PI 0.8 / 30 s
    ag, bg = np.array([1.0, -a]), np.zeros(8)
    bg[7] = 1.2 * (1 - a)
    bc, ac = np.array([0.8 + 0.8 / 30.0, -0.8]), np.array([1.0, -1.0])
    num = np.convolve(bg, bc)
    den = np.convolve(ag, ac)
    den = np.pad(den, (0, len(num) - len(den))) + num  # 1 + G C over a common denominator
    filters = [(num, den), (np.convolve(ag, ac), den), (np.convolve(bc, ag), den)]
    states = [np.zeros(len(den) - 1) for _ in filters]

    sp, op, pv, mode = np.empty(n), np.empty(n), np.empty(n), np.ones(n)
    level = 0.0
    for b in range(0, n, PIECE):  # the drift, a random walk, first held in pv
        e = min(n, b + PIECE)
        pv[b:e] = level + np.cumsum(rng.normal(0, 0.01, e - b))
        level = pv[e - 1]
    for b in range(0, n, PIECE):
        e = min(n, b + PIECE)
        t = np.arange(b, e)
        load = pv[b:e] - level * t / max(n - 1, 1)  # the walk brought back to zero at the end
        load += 0.6 * np.sin(2 * np.pi * t / 170.0) * ((t // 20000) % 2 == 0)
        sp[b:e] = 60 + 2.0 * ((t // 7200) % 3 == 1) - 1.0 * ((t // 7200) % 5 == 3)
        r = sp[b:e] - 60
        out = []
        for k, (x, (bb, aa)) in enumerate(zip((r, load, r - load), filters)):
            y, states[k] = signal.lfilter(bb, aa, x, zi=states[k])
            out.append(y)
        pv[b:e] = 60 + out[0] + out[1] + rng.normal(0, 0.05, e - b)
        op[b:e] = 50 + out[2]
    for s in range(30_000, n, 100_000):
        op[s:s + 1500] = op[s]
        mode[s:s + 1500] = 0
    return sp, op, pv, mode


def request(n):
    sp, op, pv, mode = loop(n)
    return {
        "loop_info": {"loop_id": 205, "loop_name": "TIC-205", "data_sampling_time": 1,
                      "disp_sampling_time": 0, "save_csv": 0},
        "loop_data": {"SP": sp, "OP": op, "PV": pv, "MODE": mode},
        "loop_property": {
            "Three_Sigma": {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0, "histbest": 1.0},
            "WPV_High_Limit": {"manual": 0.0}, "WPV_Low_Limit": {"manual": 0.0}},
    }


def pi_loop(n, seed=7):
    """Control error and output of a PI loop under a drifting load, the output held for 600
    samples a third of the way in (the recursion written as filters)."""
    from scipy import signal

    rng = np.random.default_rng(seed)
    load = np.cumsum(rng.normal(size=n)) * 0.005 + 0.3 * np.sin(np.arange(n) / 40)
    # pv[k] = 0.9 pv[k-1] + 0.1 op[k-1] + load[k], op = -0.5 pv - 0.05 cumsum(pv)
    a = np.convolve([1, -0.9], [1, -1]) + 0.1 * np.array([0, 0.55, -0.5])
    pv = signal.lfilter([1, -1], a, load)
    op = signal.lfilter([-0.55, 0.5], [1, -1], pv)
    op[n // 3:n // 3 + 600] = op[n // 3]
    return -pv, op


def calls():
    import loopguard.ctrl_identify as ci
    import loopguard.curve_probe as cp
    import loopguard.cycle_scan as cs
    import loopguard.endstop_scan as es
    import loopguard.loop_dispatch as ld
    import loopguard.misc_checks as mc
    import loopguard.offset_watch as ow
    import loopguard.reply_forms as rf
    import loopguard.reset_excess as rx
    import loopguard.rootcause as rc
    import loopguard.runstate_infer as ri
    import loopguard.spread_rating as sr
    import loopguard.utilities as ut

    def flow():
        return {"d1": rf.task_return_ini(array_length=DAY), "d2": {}, "d3": rf.task_state_ini()}

    month = request(MONTH_AWKWARD)

    def main(diagnosis):
        r = month
        return ld.Loopguard_main({"loop_info": dict(r["loop_info"]), "loop_data": r["loop_data"],
                                  "loop_property": {k: dict(v) for k, v in
                                                    r["loop_property"].items()}}, diagnosis)

    yield "Loopguard_main, a month of awkward length", lambda: main(False)
    yield "Loopguard_main with diagnosis, a month of awkward length", lambda: main(True)
    # a prime length of ten million: the transform is a convolution of twice its length, whose
    # plan holds the largest tables
    prime = 10_000_019
    y = np.sin(np.arange(prime) * 0.01)
    yield "cycle_scan.fft_and_find_peak, a prime length of ten million", \
        lambda: cs.fft_and_find_peak(y, 1, None, None, False)
    sp, op, pv, mode = loop(DAY)
    ev, mv = pi_loop(DAY)
    runs = [[100, DAY // 3], [DAY // 3 + 600, DAY - 50]]
    runs3 = [[b, e, e - b] for b, e in runs]
    state = np.ones(DAY)
    x = np.random.default_rng(3).uniform(0, 100, DAY)
    yield from [
        ("ctrl_identify.controller_typical_angle_detection",
         lambda: ci.controller_typical_angle_detection(ev, mv)),
        ("ctrl_identify.Task_43",
         lambda: ci.Task_43(sp, op, pv, mode, np.zeros(DAY), **flow())),
        ("ctrl_identify.PID_estimator", lambda: ci.PID_estimator(ev, mv, 1, runs3)),
        ("ctrl_identify.pid_esitmator2", lambda: ci.pid_esitmator2(ev, mv, 1, runs)),
        ("ctrl_identify.integral_controller_esitmator",
         lambda: ci.integral_controller_esitmator(ev, mv, 1, 50, runs)),
        ("ctrl_identify.controller_esitmator",
         lambda: ci.controller_esitmator(ev, mv, 1, [2, 2, 0], runs)),
        # sixty parameters: the QR reflects its panels of 48 columns onto the rest as blocks
        ("ctrl_identify.controller_esitmator, 60 parameters",
         lambda: ci.controller_esitmator(ev, mv, 1, [30, 30, 0], runs)),
        ("ctrl_identify._model_sim", lambda: ci._model_sim([0.5, 0.2], [1, -0.7], ev, runs)),
        ("ctrl_identify._model_fit", lambda: ci._model_fit([0.5, 0.2], [1, -0.7], ev, mv, runs)),
        ("ctrl_identify._model_fit2",
         lambda: ci._model_fit2([0.5, 0.2], [1, -0.7], ev, mv, runs)),
        ("ctrl_identify.standard_PID_sim", lambda: ci.standard_PID_sim(ev, 2, 4, 0.5, 1, 0, runs)),
        ("ctrl_identify.standard_PID_fit",
         lambda: ci.standard_PID_fit(ev, mv, 2, 4, 0.5, 1, 0, runs)),
        ("ctrl_identify.find_typical_freq", lambda: ci.find_typical_freq(ev)),
        ("ctrl_identify.find_typical_freq2", lambda: ci.find_typical_freq2(ev, mv, 1, 0.7)),
        ("ctrl_identify.arx_sliced_FAI_gen3",
         lambda: ci.arx_sliced_FAI_gen3(mv, ev, [1, 2, 0], runs)),
        ("ctrl_identify.join_nan_array",
         lambda: ci.join_nan_array(np.where(np.arange(DAY) % 10 == 3, np.nan, ev))),
        ("cycle_scan.fft_and_find_peak", lambda: cs.fft_and_find_peak(pv, 1, None, None, False)),
        ("cycle_scan.Task_19_v2", lambda: cs.Task_19_v2(sp, op, pv, state, **flow())),
        ("curve_probe.Task_45", lambda: cp.Task_45(sp, op, pv, mode, state, **flow())),
        ("curve_probe.nonlinear_ratio", lambda: cp.nonlinear_ratio(op, 1)),
        ("curve_probe.two_sides_filter", lambda: cp.two_sides_filter([0.5], [1, -0.5], pv)),
        ("rootcause.Loop_rootcause", lambda: rc.Loop_rootcause(sp, op, pv, state, 2, **flow())),
        ("rootcause.local_linear_kernel_regression",
         lambda: rc.local_linear_kernel_regression(x, np.sin(x), np.linspace(0, 100, 50), 3.0)),
        ("spread_rating.Task_31_v2",
         lambda: sr.Task_31_v2(sp, op, pv, state, month["loop_property"], **flow())),
        ("spread_rating.get_EV_score_v6", lambda: sr.get_EV_score_v6(sp, pv, 1.0)),
        ("spread_rating.Rated_SP_estimation_v2", lambda: sr.Rated_SP_estimation_v2(sp, pv, 0.5)),
        ("offset_watch.offset_watch_v7", lambda: ow.offset_watch_v7(sp, pv)),
        ("offset_watch.SP_tracking_detection_v2", lambda: ow.SP_tracking_detection_v2(sp, pv)),
        ("endstop_scan.endstop_scan_v2", lambda: es.endstop_scan_v2(op, mode)),
        ("misc_checks.get_PV_statistics", lambda: mc.get_PV_statistics(sp, op, pv)),
        ("misc_checks.PV_const_detection_v2", lambda: mc.PV_const_detection_v2(pv)),
        ("reset_excess.get_diff_angle", lambda: rx.get_diff_angle(pv, op)),
        ("reset_excess.Task_35", lambda: rx.Task_35(pv, op, 0.5)),
        # spectra whose transform overflows: NaN magnitudes, sorted as the standard sort orders them
        ("reset_excess.get_diff_angle, spectra beyond the largest double",
         lambda: rx.get_diff_angle(pv * 1e303, op * 1e303)),
        ("runstate_infer.rebuild_MODE_v11", lambda: ri.rebuild_MODE_v11(op)),
        ("utilities.XV_resample", lambda: ut.XV_resample(pv, 7)),
        ("utilities.moving_average", lambda: ut.moving_average(pv, 30)),
        ("utilities.const_index_v6", lambda: ut.const_index_v6(op, 10)),
        ("utilities.equal_index_v6", lambda: ut.equal_index_v6(mode, 1)),
        ("utilities.nan_forward_fill_1d_inplace",
         lambda: ut.nan_forward_fill_1d_inplace(np.where(np.arange(DAY) % 7 == 1, np.nan, pv))),
    ]


def run_all(during=lambda name: None, start=lambda: None):
    """Runs every call once, after a small call that loads what is loaded lazily (start() is
    called then, before the first long call); the calls' printed lines are swallowed. Returns the
    calls that raised, with their errors."""
    import loopguard.loop_dispatch as ld

    todo = list(calls())
    failed = []
    with contextlib.redirect_stdout(io.StringIO()):
        ld.Loopguard_main(request(7200))
        start()
        for name, call in todo:
            during(name)
            try:
                call()
            except Exception as e:  # noqa: BLE001 - reported, the sweep goes on
                failed.append(f"{name}: {type(e).__name__} {e}")
    return failed


if __name__ == "__main__":
    for line in run_all(lambda name: print(name, file=sys.stderr, flush=True)):
        print("raised:", line)
