"""Timing of the summary tasks on one day of 1 s samples, beside numpy formulations of the same
work. Prints milliseconds per call (best of several repeats)."""

import time

import numpy as np

import loopguard.misc_checks as mc

N = 86400


def best_ms(fn, repeat=7, number=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best * 1e3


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
    d = {"d1": {}, "d2": {}, "d3": {"error_code_all": 0, "warning_code_all": 0}}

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
    print(f"{'task':<12}{'loopguard':>12}{'numpy':>12}")
    for name, ours, ref in rows:
        t_ref = f"{best_ms(ref):12.3f}" if ref else f"{'-':>12}"
        print(f"{name:<12}{best_ms(ours):12.3f}{t_ref}")


if __name__ == "__main__":
    main()
