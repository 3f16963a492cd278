"""Oscillation assessment: Task_19_v2 on a day and a week of 1 s samples, and the FFT peak search
on the window sizes the scan uses, each beside the same work written with numpy and scipy."""

import numpy as np
from scipy import signal

import loopguard.cycle_scan as cs
import loopguard.utilities as u

from _common import best_of, workflow

# --------------------------------------------------------------------------------------------
# The same work with numpy and scipy


def np_fft_and_find_peak(y, sampling_time, fn_low=None, fn_high=None, resample_flag=True):
    step = max(len(y) // 1000, 1) if resample_flag else 1
    yd = signal.detrend(y[::step], type="linear")
    n = len(yd)
    freqs = np.fft.rfftfreq(n, step)
    res = {"y_detrend": yd, "resampling_time": step, "freqs": freqs}
    if np.max(yd) - np.min(yd) < 1e-5:
        res.update(fn0=1, peak0_energy_pct=0.0, peak0_energy_pct2=0.0, T_hat=0.0, fn0_float=1.0,
                   fn0_float_energy_pct=0.0)
        return res
    yfft = 1 / n * np.fft.rfft(yd)
    a = np.abs(yfft)
    e = np.sum(a[1:] ** 2)
    lo = 1 if fn_low is None else fn_low
    hi = len(freqs) - 1 if fn_high is None else fn_high
    fn0 = int(np.argmax(a[lo:hi])) + lo
    x = int(np.argmax(a[lo:hi] + a[lo + 1:hi + 1])) + lo
    f = x if a[x] + a[x + 1] < 1e-6 else np.average([x, x + 1], weights=[a[x], a[x + 1]])
    i, j = int(np.floor(f)), int(np.ceil(f))
    noise = min(a[b] for b in (fn0 - 3, fn0 - 2, fn0 - 1, fn0 + 1, fn0 + 2, fn0 + 3)
                if lo <= b <= hi)
    near = sorted([b for b in (fn0 - 2, fn0 - 1, fn0 + 1, fn0 + 2) if lo <= b <= hi],
                  key=lambda b: -a[b])[:2]
    fnx = [fn0] + [b for b in near if a[b] >= 0.5 * a[fn0] and a[b] >= 4 * noise]
    pct = [a[b] ** 2 / e * 100 for b in fnx]
    res.update(yfft=yfft, yfft_abs=a, total_energy=e, fn0=fn0,
               peak0_energy_pct=a[fn0] ** 2 / e * 100, T_hat=int(1 / freqs[fn0]), fn0_float=f,
               fn0_float_energy_pct=(a[i] ** 2 + a[j] ** 2) / e * 100, fnx_list=fnx,
               peak0_energy_pct2=sum(pct))
    return res


BIN_AXIS = [1, 2, 3, 4, 5, 6, 7, 12, 20, 40]
BOUND_A = [100, 95, 85, 60, 55, 52, 50, 50, 50, 50]
BOUND_B = [100, 100, 100, 95, 90, 90, 90, 90, 90, 90]
SCALES = [(1024, 0.0, 7, 170), (2048, 0.1, 7, 14), (4096, 0.5, 7, 14), (8192, 0.7, 7, 14),
          (16384, 0.85, 7, 14)]


def np_window_score(data, lo, hi, auto):
    if np.max(data) - np.min(data) < 0.00001:
        return 100, 0
    f1 = np_fft_and_find_peak(data, 1, lo, hi, resample_flag=auto)
    f, p = f1["fn0_float"], f1["fn0_float_energy_pct"]
    chosen = f1
    if f < 10 and p >= 30 and abs(f - round(f)) > 0.1:
        cut = int(np.round((f - np.floor(f)) * (len(data) / np.floor(f))))
        f2 = np_fft_and_find_peak(data[cut:], 1, lo, hi, resample_flag=auto)
        if f2["peak0_energy_pct"] > f1["peak0_energy_pct"]:
            chosen = f2
    fn0 = chosen["fn0"]
    rl, rh = np.interp(fn0, BIN_AXIS, BOUND_A), np.interp(fn0, BIN_AXIS, BOUND_B)
    return np.interp(chosen["peak0_energy_pct2"], [rl, rh], [100, 1]), chosen["T_hat"]


def np_cycle_scan(x):
    x = np.asarray(x, dtype=float)
    n = len(x)
    if np.max(x) - np.min(x) < 1e-05 or n < 1024:
        return np.full(n, 100), [0, n, 4, 30, 100, n]
    rows = []
    for nperseg, ratio, lo, hi in SCALES:
        if n > nperseg:
            starts, ends = u.get_subN_start_end_array(n, nperseg, overlap_ratio=ratio)
            rows += [[s, e, lo, hi, 100, None] for s, e in zip(starts, ends)]
    rows.append([0, n, 4, None, 100, None])
    for row, auto in [(rows[-1], False)] + [(r, True) for r in rows[:-1]]:
        score, period = np_window_score(x[row[0]:row[1]], row[2], row[3], auto)
        row[4], row[5] = int(np.round(score)), int(np.round(period))
    cand = sorted([r for r in rows if r[4] < 100], key=lambda r: r[4])
    out = np.full(n, 100)
    for r in cand[::-1]:
        out[r[0]:r[1]] = r[4]
    return out, cand[0] if cand else rows[-1]


def np_task_19(SP, OP, PV, loop_state_array):
    n = len(PV)
    recs = {k: {"score_array": np.zeros(n, dtype=int), "typical_period": 0} for k in "PV OP SP".split()}
    for s1, s2, _ in u.equal_index_v6(loop_state_array, 1)[1]:
        for key, x in (("PV", PV), ("OP", OP), ("SP", SP)):
            scores, top = np_cycle_scan(x[s1:s2])
            recs[key]["score_array"][s1:s2] = scores
            recs[key]["typical_period"] = top[5]
    for r in recs.values():
        r["score"] = int(np.round(np.mean(r["score_array"][r["score_array"] > 0])))
    return recs


# --------------------------------------------------------------------------------------------
# Workloads


def loop_record(n, seed):
    """A loop that oscillates now and then at several periods, with noise, drift and steps."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    burst = (np.sin(2 * np.pi * t / 20000) > 0.3).astype(float)
    pv = 50 + 0.3 * rng.standard_normal(n) + 2 * np.sin(2 * np.pi * t / 7200)
    pv += 1.5 * burst * np.sin(2 * np.pi * t / 180) + 0.8 * np.sin(2 * np.pi * t / 47)
    op = 30 + 0.6 * (pv - 50) + 0.2 * rng.standard_normal(n) + 3 * burst
    sp = 50 + 2.0 * (np.sin(2 * np.pi * t / 50000) > 0.8)
    mask = np.ones(n)
    mask[n // 3:n // 3 + 900] = 0  # one stop splits the record into two load periods
    return sp, op, pv, mask


def bench_task():
    print("Task_19_v2 (SP, OP, PV; two load periods)")
    print(f"{'samples':>9} {'loopguard':>12} {'numpy/scipy':>13} {'ratio':>7}")
    for n in (86_400, 604_800):
        sp, op, pv, mask = loop_record(n, n)
        cs.Task_19_v2(sp, op, pv, mask, **workflow())  # plans for the lengths of this record
        ours = best_of(lambda: cs.Task_19_v2(sp, op, pv, mask, **workflow()), 5)
        ref = best_of(lambda: np_task_19(sp, op, pv, mask), 1)
        res, _ = cs.Task_19_v2(sp, op, pv, mask, **workflow())
        want = np_task_19(sp, op, pv, mask)
        same = all(np.array_equal(res[k + "_oscillation_score_array"], want[k]["score_array"])
                   for k in ("PV", "OP", "SP"))
        print(f"{n:>9} {ours * 1e3:>10.1f}ms {ref * 1e3:>11.1f}ms {ref / ours:>6.1f}x"
              f"   scores {res['PV_oscillation_score']}/{res['OP_oscillation_score']}/"
              f"{res['SP_oscillation_score']}, same arrays: {same}")


def bench_fft():
    print("fft_and_find_peak on the scan's windows (time per call)")
    print(f"{'window':>9} {'bounds':>14} {'loopguard':>11} {'numpy/scipy':>12} {'ratio':>7}")
    rng = np.random.default_rng(0)
    cases = [(1024, (7, 170), True), (2048, (7, 14), True), (4096, (7, 14), True),
             (8192, (7, 14), True), (16384, (7, 14), True), (951, (7, 170), True),
             (86_400, (4, None), False), (604_800, (4, None), False)]
    for n, (lo, hi), auto in cases:
        t = np.arange(n)
        y = np.sin(2 * np.pi * t / (n / 8.6)) + 0.3 * rng.standard_normal(n) + 1e-4 * t
        reps = max(3, min(2000, 2_000_000 // n))
        f = lambda: cs.fft_and_find_peak(y, 1, lo, hi, resample_flag=auto)
        g = lambda: np_fft_and_find_peak(y, 1, lo, hi, resample_flag=auto)
        f(), g()
        ours = best_of(lambda: [f() for _ in range(reps)], 3) / reps
        ref = best_of(lambda: [g() for _ in range(reps)], 3) / reps
        bounds = f"{lo}..{hi}" + ("" if auto else " whole")
        print(f"{n:>9} {bounds:>14} {ours * 1e6:>9.1f}us {ref * 1e6:>10.1f}us {ref / ours:>6.1f}x")


if __name__ == "__main__":
    bench_fft()
    print()
    bench_task()
