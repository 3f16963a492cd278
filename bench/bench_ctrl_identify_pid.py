"""PID identification on a day of 1 s samples: the structured PID estimator, the zero-state
simulation and fit, and the typical frequency of one signal, each beside the same work written
with numpy and scipy (vectorised where the steps allow)."""

import numpy as np
from scipy import signal

import loopguard.ctrl_identify as ci

from _common import best_of

N = 86400


# --------------------------------------------------------------------------------------------
# The same work with numpy and scipy


def np_rows(dmv, err, nb, delay, mask):
    u = err.copy()
    y = dmv.copy()
    if mask is not None:
        u[mask == 0] = np.nan
        y[mask == 0] = np.nan
    first = nb + delay - 1
    m = np.arange(first, len(y))
    fai = np.column_stack([u[m - delay - j] for j in range(nb)])
    yy = y[m].reshape(-1, 1)
    keep = ~(np.isnan(fai).any(axis=1) | np.isnan(yy[:, 0]))
    return fai[keep], yy[keep], m[keep].reshape(-1, 1)


def np_fit(dmv, err, ts, mask, kind, delay):
    pm = np.zeros((3, 3))
    pm[0] = [1, ts, 1 / ts]
    pm[1] = [-1, 0, -2 / ts]
    pm[2, 2] = 1 / ts
    nb, pm = {"PID": (3, pm), "PI": (2, pm[:2, :2]), "P": (2, pm[:2, :1])}[kind]
    fai, y, yi = np_rows(dmv, err, nb, delay, mask)
    res1 = np.linalg.lstsq(fai, y, rcond=None)
    res2 = np.linalg.lstsq(pm, res1[0], rcond=None)
    return fai, yi, res1, res2


def np_integral(mv, yi, inc):
    out = np.full_like(mv, np.nan)
    covered = np.zeros(len(mv), bool)
    covered[yi] = True
    vals = np.zeros(len(mv))
    vals[yi] = inc
    start = covered & ~np.r_[False, covered[:-1]]
    base = np.where(start, np.r_[np.nan, mv[:-1]], 0.0)
    group = np.cumsum(start)
    c = np.cumsum(np.where(covered, vals, 0.0))
    first = np.flatnonzero(start)
    offset = (c[first] - vals[first])[group[covered] - 1]
    out[covered] = (base[first][group[covered] - 1] + c[covered] - offset)
    return out


def np_join(a):
    keep = ~np.isnan(a)
    idx = np.flatnonzero(keep)
    v = a[idx]
    gap = np.r_[False, np.diff(idx) > 1]
    step = np.where(gap, v - np.r_[0, v[:-1]], 0.0)
    return v - np.cumsum(step), idx


def np_pid_estimator(ev, mv, runs):
    mask = np.zeros(len(mv))
    for s1, s2, _ in runs:
        mask[s1:s2] = 1
    dmv = np.diff(mv, prepend=mv[0])
    fits = [np_fit(dmv, ev, 1, mask, "PID", d) for d in (0, 1)]
    fai, yi, res1, res2 = fits[0] if fits[1][2][1][0] > fits[0][2][1][0] else fits[1]
    yi = yi.ravel()
    sim = np_integral(mv, yi, (fai @ res1[0]).ravel())
    kp, ki, kd = res2[0].ravel()
    parts = [np_integral(mv, yi, kp * (fai[:, 0] - fai[:, 1])),
             np_integral(mv, yi, ki * fai[:, 0]),
             np_integral(mv, yi, kd * ((fai[:, 0] - 2 * fai[:, 1]) + fai[:, 2]))]
    mv2 = np.full_like(mv, np.nan)
    mv2[yi] = mv[yi]
    sj, mj = np_join(sim)[0], np_join(mv2)[0]
    return np.var(mj - sj) / np.var(mj) * 100, [np.var(np_join(p)[0]) for p in parts]


def np_model_fit(num, den, u, yo, runs):
    y = np.full_like(u, np.nan)
    for s1, s2, _ in runs:
        y[s1:s2] = signal.lfilter(num, den, u[s1:s2] - u[s1])
    errs = []
    for s1, s2, _ in runs:
        y[s1:s2] = y[s1:s2] - np.mean(y[s1:s2]) + np.mean(yo[s1:s2])
        errs.append(np.var(y[s1:s2] - yo[s1:s2]) / np.var(yo[s1:s2]) * 100)
    return np.mean(errs), y


def np_find_typical_freq(y, threshold=0.8):
    yf = 1 / len(y) * np.fft.rfft(y)
    w = np.fft.rfftfreq(len(y)) * 2 * np.pi
    e = np.abs(yf) ** 2
    order = np.argsort(e)[::-1]
    share = np.cumsum(e[order]) / np.sum(e)
    k = int(np.argmax(share > threshold)) + 1
    pick = order[:k]
    return np.average(w[pick], weights=e[pick])


# --------------------------------------------------------------------------------------------


def line(name, ours, ref):
    print(f"{name:<44} loopguard {ours * 1e3:9.2f} ms   numpy/scipy {ref * 1e3:9.2f} ms   "
          f"ratio {ref / ours:5.2f}")


def main():
    rng = np.random.default_rng(7)
    e = np.cumsum(rng.standard_normal(N)) * 0.05 + rng.standard_normal(N)
    dmv = signal.lfilter([3.5, -4.0, 1.0], [1.0], e) + 0.05 * rng.standard_normal(N)
    mv = 40 + np.cumsum(dmv)
    runs = [[0, 30000, 30000], [30500, 60000, 29500], [61000, N, N - 61000]]

    ours = ci.PID_estimator(e, mv, 1, runs)
    ref_err, ref_vars = np_pid_estimator(e, mv, runs)
    assert abs(ours["MV_fit_error_pct"] - ref_err) <= 1e-8 * abs(ref_err)
    line("PID_estimator, 3 runs", best_of(lambda: ci.PID_estimator(e, mv, 1, runs)),
         best_of(lambda: np_pid_estimator(e, mv, runs)))

    num = np.array([3.5, -4.0, 1.0])
    den = np.array([1.0, -1.0])
    line("_model_fit, 3 runs", best_of(lambda: ci._model_fit(num, den, e, mv, runs)),
         best_of(lambda: np_model_fit(num, den, e, mv, runs)))
    line("join_nan_array, 10% NaN", best_of(lambda: ci.join_nan_array(np.where(
        rng.random(N) < 0.1, np.nan, mv))), best_of(lambda: np_join(np.where(
            rng.random(N) < 0.1, np.nan, mv))))
    assert abs(ci.find_typical_freq(e)[0] - np_find_typical_freq(e)) < 1e-9
    line("find_typical_freq", best_of(lambda: ci.find_typical_freq(e)),
         best_of(lambda: np_find_typical_freq(e)))


if __name__ == "__main__":
    main()
