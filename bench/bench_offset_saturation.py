"""Timing of the static-offset and valve-saturation work on one day of 1 s samples, beside numpy
formulations of the same steps. Prints milliseconds per call (best of several repeats)."""

import numpy as np

import loopguard.endstop_scan as es
import loopguard.offset_watch as ow

from _common import print_ms_table, workflow

N = 86400


def numpy_runs(s, min_len):
    flag = np.where(np.abs(np.diff(s)) <= 1e-05, 1, 0)
    d = np.diff(np.hstack([0, flag, 0]))
    return [(a, b) for a, b in zip(np.where(d == 1)[0], np.where(d == -1)[0] + 1)
            if b - a >= min_len]


def numpy_tracking(sp, pv):
    n = len(sp)
    state = np.zeros(n, dtype=int)
    runs = numpy_runs(sp, 120)
    edges = [0] + [x for r in runs for x in r] + [n]
    stretches = [(a, b) for a, b in zip(edges[:-1], edges[1:]) if b > a]
    pv_std = np.std(pv)
    for a, b in stretches:
        std_k = np.std(pv[a:b])
        thr = 0.001 * std_k if b - a > 300 and std_k > 0.01 * pv_std else 0.0001 * pv_std
        if np.mean(np.abs(sp[a:b] - pv[a:b])) < thr:
            state[a:b] = 1
    return state


def numpy_bias(sp, pv):
    n = len(pv)
    seg = min(n, 3600)
    if seg >= n:
        starts = np.array([0])
    else:
        num = int(np.ceil((n - seg) / (seg - round(seg * 0.9)))) + 1
        starts = np.linspace(0, n - seg, num).astype(int)
    out = np.full(n, -1.0)
    a = -np.log(0.6)
    for s in starts:
        p, q = pv[s:s + seg], sp[s:s + seg]
        sigma = min((np.max(p) - np.min(p)) / 2, 3 * np.std(p))
        ratio = abs(np.mean(q - p)) / max(1e-6, sigma)
        score = min(max(100 * np.exp(-a * (ratio - 0.15)), 1.0), 100)
        out[s:s + seg] = np.maximum(out[s:s + seg], score)
    return out


def main():
    rng = np.random.default_rng(0)
    pv = 50 + np.cumsum(rng.normal(0, 0.05, N)) + rng.normal(0, 0.3, N)
    sp = np.repeat(np.round(pv[::1800], 1), 1800)[:N] + 0.2
    sp[20000:26000] = pv[20000:26000]
    op = np.clip(50 + np.cumsum(rng.normal(0, 1.5, N)), 0, 100)
    mode = np.ones(N, dtype=int)
    mode[40000:41000] = 0
    mask = np.ones(N)
    mask[60000:60010] = 0
    d05 = {"MODE_EST": mode, "mode_est_auto_rate": 90}
    d = workflow()

    rows = [
        ("SP_tracking_detection_v2", lambda: ow.SP_tracking_detection_v2(sp, pv),
         lambda: numpy_tracking(sp, pv)),
        ("get_PV_bias_score_v7", lambda: ow.get_PV_bias_score_v7(sp, pv),
         lambda: numpy_bias(sp, pv)),
        ("Task_28_v2", lambda: ow.Task_28_v2(sp, op, pv, mask, 2, **d), None),
        ("endstop_scan_v2", lambda: es.endstop_scan_v2(op, mode), None),
        ("Task_11B_v2", lambda: es.Task_11B_v2(op, d05, mask, **d), None),
    ]
    print(f"N = {N} samples; ms per call")
    print_ms_table("function", 26, rows)


if __name__ == "__main__":
    main()
