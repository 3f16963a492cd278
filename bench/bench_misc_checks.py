"""Timing of the summary tasks on one day of 1 s samples, beside numpy formulations of the same
work. Prints milliseconds per call (best of several repeats)."""

from functools import partial

import numpy as np

import loopguard.misc_checks as mc

from _common import best_ms, print_ms_table, workflow

N = 86400


def numpy_stats(sp, op, pv, mask, k):
    sel = mask == 1
    sp, op, pv = sp[sel], op[sel], pv[sel]
    return (3 * np.std(pv), np.max(pv - sp), np.min(pv - sp), np.mean(sp), np.mean(pv),
            np.max(pv), np.min(pv), np.mean(op), np.max(op), np.min(op),
            len(np.where(np.abs(np.diff(op[::k])) > 1e-05)[0]))


def numpy_score(bias, osc, bench, periods, n):
    score = np.zeros(n)
    for s1, s2 in periods:
        w = [np.interp(a[s1:s2], [0, 100], [0.0, 1.0]) for a in (osc, bias, bench)]
        score[s1:s2] = 100 * w[2] * w[1] * w[0]
    pos = score[score > 0]
    return score.astype(np.int32), int(np.round(np.mean(pos)))


def main():
    rng = np.random.default_rng(0)
    sp = np.full(N, 50.0)
    pv = sp + rng.standard_normal(N)
    pv[1000:5000] = 51.0
    op = np.round(rng.uniform(0, 100, N), 1)
    wpv = rng.uniform(0, 200, N)
    mask = np.ones(N)
    for a in range(0, N, 7200):
        mask[a:a + 600] = 0
    periods = [(a + 600, min(a + 7200, N)) for a in range(0, N, 7200)]
    scores = [rng.integers(1, 101, N) * mask for _ in range(3)]
    prop = {"WPV_High_Limit": {"manual": 200}, "WPV_Low_Limit": {"manual": 0}}
    d = workflow()

    rows = [
        ("Task_03_v2", lambda: mc.Task_03_v2(pv, wpv, mask, prop, **d), None),
        ("Task_06_v2", lambda: mc.Task_06_v2(sp, op, pv, mask, 3, **d),
         lambda: numpy_stats(sp, op, pv, mask, 3)),
        ("Task_41_v2", lambda: mc.Task_41_v2(*scores, mask, **d),
         lambda: numpy_score(*scores, periods, N)),
        ("Task_42", lambda: mc.Task_42(2, mask, scores[0], scores[1], 0, **d),
         lambda: (np.mean(mask) > 0.5, np.mean(scores[0]) < 50, np.mean(scores[1]) < 60)),
    ]
    print(f"N = {N} samples, {len(periods)} load periods; ms per call")
    ms = partial(best_ms, repeat=7, number=5)
    print_ms_table("task", 12, rows, ours_ms=ms, ref_ms=ms)


if __name__ == "__main__":
    main()
