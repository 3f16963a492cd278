"""Loop diagnosis: the nonlinearity task (Task_45) and the diagnosis display data
(Loop_rootcause) on a day and a week of 1 s samples, and the local linear kernel regression
alone, each beside the same work written with numpy and scipy."""

import numpy as np
from scipy import signal

import loopguard.curve_probe as cp
import loopguard.cycle_scan as cs
import loopguard.rootcause as rc

from _common import best_of

# --------------------------------------------------------------------------------------------
# The same work with numpy and scipy


def np_two_sides_filter(b, a, y):
    y = np.array(y, dtype=np.float64)
    f = (signal.lfilter(b, a, y - y[0]) + y[0])[::-1]
    return (signal.lfilter(b, a, f - f[0]) + f[0])[::-1]


def np_nonlinear_ratio(XV, resample_rate=60, threshold=0.1, Bs=[1], As=[1, 1]):
    XV_slow = XV[::resample_rate]
    Bz, Az, _ = signal.cont2discrete((Bs, As), dt=1)
    f = np_two_sides_filter(Bz[0], Az, XV_slow)
    d = np.diff(f, prepend=f[0])
    thr = threshold * np.std(d)
    up, down = d[d > thr], d[d < -thr]
    if not len(up) or not len(down):
        return -1
    u = np.abs(np.mean(up)) * 60 / resample_rate
    w = np.abs(np.mean(down)) * 60 / resample_rate
    return max(u, w) / min(u, w)


def np_task_45(SP, OP, PV, MODE):
    flag = np.where(np.abs(MODE - 1) <= 1e-05, 1, 0)
    d = np.diff(np.concatenate([[0], flag, [0]]))
    runs = list(zip(np.where(d == 1)[0], np.where(d == -1)[0]))
    s, e = max(runs, key=lambda r: r[1] - r[0])
    err, op = SP[s:e] - PV[s:e], OP[s:e]
    return round(max(np_nonlinear_ratio(x, As=As) for x, As in
                     [(err, [1, 1]), (op, [1, 1]), (err, [5, 1]), (op, [5, 1])]), 2)


def np_regression(x_train, y_train, x_eval, bandwidth):
    y_pred = np.empty_like(x_eval)
    for idx, x0 in enumerate(x_eval):
        u = (x_train - x0) / bandwidth
        w = np.exp(-0.5 * u * u)
        if np.all(w == 0):
            y_pred[idx] = np.mean(y_train)
            continue
        xs = x_train - x0
        S0, S1, S2 = np.sum(w), np.sum(w * xs), np.sum(w * xs**2)
        T0, T1 = np.sum(w * y_train), np.sum(w * xs * y_train)
        det = S0 * S2 - S1 * S1
        y_pred[idx] = T0 / S0 if abs(det) < 1e-12 else (T0 * S2 - T1 * S1) / det
    return y_pred


def np_rootcause(OP, PV):
    k = min(max(len(PV) // 400, 1), 60)
    PV2, OP2 = PV[::k], OP[::k]
    cs.fft_and_find_peak(PV2, sampling_time=k)
    cs.fft_and_find_peak(OP2, sampling_time=k)
    n = len(OP2)
    H = np.power(np.var(OP2) * np.power(4 / (3 * n), 2 / 5), 1 / 2)
    line_x = np.linspace(np.min(OP), np.max(OP), 200)
    return np_regression(OP2, PV2, line_x, H)


# --------------------------------------------------------------------------------------------


def loop(n, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    SP = 50 + 10 * np.sign(np.sin(2 * np.pi * t / 1800))
    OP = 45 + 20 * np.sin(2 * np.pi * t / 1300) + rng.normal(0, 0.5, n)
    PV = SP - np.cumsum(rng.normal(0, 0.05, n)) + rng.normal(0, 0.1, n)
    MODE = np.ones(n)
    MODE[n // 3: n // 3 + 600] = 0
    return SP, OP, PV, MODE


def row(label, ours, ref):
    print(f"{label:>22} {ours * 1e3:>10.2f}ms {ref * 1e3:>11.2f}ms {ref / ours:>6.1f}x")


def main():
    print(f"{'work':>22} {'loopguard':>12} {'numpy/scipy':>13} {'ratio':>7}")
    for days in (1, 7):
        n = 86400 * days
        SP, OP, PV, MODE = loop(n)
        assert cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {})[0]["Loop_nonlinear_rate"] == \
            np_task_45(SP, OP, PV, MODE)
        row(f"Task_45, {n} samples",
            best_of(lambda: cp.Task_45(SP, OP, PV, MODE, None, {}, {}, {}), 20),
            best_of(lambda: np_task_45(SP, OP, PV, MODE), 5))
    for days in (1, 7):
        n = 86400 * days
        SP, OP, PV, MODE = loop(n)
        row(f"Loop_rootcause, {n}",
            best_of(lambda: rc.Loop_rootcause(SP, OP, PV, None, 2, {}, {}, {}), 10),
            best_of(lambda: np_rootcause(OP, PV), 3))
    rng = np.random.default_rng(1)
    for n in (400, 1440, 10000):
        x, y = rng.uniform(0, 100, n), rng.normal(size=n)
        grid = np.linspace(0, 100, 200)
        row(f"regression n={n}, m=200",
            best_of(lambda: rc.local_linear_kernel_regression(x, y, grid, 3.0), 10),
            best_of(lambda: np_regression(x, y, grid, 3.0), 3))


if __name__ == "__main__":
    main()
