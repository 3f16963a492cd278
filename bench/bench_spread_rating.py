"""Timing of the three-sigma benchmark on one day of 1 s samples, beside a numpy formulation of
the windowed error score (windows scored in a loop, per-sample means from the samples-by-windows
matrix). Prints milliseconds per call (best of several repeats)."""

import math
from functools import partial

import numpy as np

import loopguard.spread_rating as sr

from _common import best_ms, print_ms_table, workflow

N = 86400
A = -np.log(0.6) / 2


def numpy_ev_score(sp, pv, band):
    n = len(pv)
    ev = sp - pv
    nperseg = min(n // 10, 3600)
    step = nperseg - round(0.9 * nperseg)
    num = math.ceil((n - nperseg) / step) + 1
    start = np.linspace(0, n - nperseg, num).astype(int)
    matrix = -np.ones((n, num))
    for k, s in enumerate(start):
        y = ev[s:s + nperseg]
        est = min(0.5 * (np.max(y) - np.min(y)), 3 * np.std(y))
        v = 100 * np.exp(-A * (est / band - 1))
        matrix[s:s + nperseg, k] = min(max(v, 1), 100) if v == v else 100
    valid = matrix >= 0
    return np.where(valid, matrix, 0).sum(axis=1) / valid.sum(axis=1)


def main():
    rng = np.random.default_rng(0)
    sp = np.repeat(rng.uniform(20, 80, N // 1800), 1800)
    pv = sp + rng.normal(0, 0.5, N) + np.sin(np.arange(N) / 50.0)
    sp[20000:26000] = pv[20000:26000]  # SP tracks PV for a while
    op = rng.uniform(0, 100, N)
    mask = np.ones(N)
    for a in range(0, N, 14400):
        mask[a:a + 600] = 0
    n_periods = len(range(0, N, 14400))
    d = workflow()
    prop = {"Three_Sigma": {"flag": 1, "manual": 1.0}}

    rows = [
        ("get_EV_score_v6", lambda: sr.get_EV_score_v6(sp, pv, 1.0),
         lambda: numpy_ev_score(sp, pv, 1.0)),
        ("get_SP_EST", lambda: sr.get_SP_EST(sp, pv), None),
        ("Task_31_v2", lambda: sr.Task_31_v2(sp, op, pv, mask, prop, **d), None),
    ]
    print(f"N = {N} samples, {n_periods} load periods; ms per call")
    print_ms_table("function", 18, rows, ref_ms=partial(best_ms, repeat=2, number=1))


if __name__ == "__main__":
    main()
