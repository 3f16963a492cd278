"""Oracles shared by the test modules: the documented steps written out with numpy, scipy and
plain Python. None of them calls loopguard, so a test's only loopguard calls are the ones under
test."""

import warnings

import numpy as np
from scipy import signal

# --------------------------------------------------------------------------------------------
# Run search


def ref_processing(start_index, end_index, N, length_threshold):
    """(total, runs, gaps): the candidate runs of at least length_threshold samples, their total
    length and the gaps between them, with a leading [-1, 0, 1] and a trailing [N, N + 1, 1]."""
    total, runs = 0, []
    for ks, ke in zip(start_index, end_index):
        x = ke - ks
        if x >= length_threshold:
            runs.append([ks, ke, x])
            total += x
    edges = [[-1, 0, 1]] + runs + [[N, N + 1, 1]]
    gaps = [
        [a[1], b[0], b[0] - a[1]] for a, b in zip(edges[:-1], edges[1:]) if b[0] - a[1] > 0
    ]
    return total, runs, gaps


def ref_const_v6(s, length_threshold, const_threshold=1e-05):
    """Runs whose steps are all within const_threshold: k equal steps make a run of k + 1
    samples. (total, runs, gaps) as ref_processing gives them."""
    flag = np.where(np.abs(np.diff(s)) <= const_threshold, 1, 0)
    d = np.diff(np.hstack([0, flag, 0]))
    return ref_processing(
        np.flatnonzero(d == 1), np.flatnonzero(d == -1) + 1, len(s), length_threshold
    )


def ref_equal_v6(s, c, length_threshold=1, const_threshold=1e-05):
    """Runs of samples within const_threshold of c; (total, runs, gaps)."""
    if type(s) is list:
        s = np.array(s)
    flag = np.where(np.abs(s - c) <= const_threshold, 1, 0)
    d = np.diff(np.insert(flag, [0, len(flag)], [0, 0]))
    return ref_processing(np.flatnonzero(d == 1), np.flatnonzero(d == -1), len(s), length_threshold)


def ref_true_runs(flags):
    """Maximal runs [start, end) of true flags."""
    d = np.diff(np.concatenate([[0], np.asarray(flags, dtype=int), [0]]))
    return list(zip(np.where(d == 1)[0], np.where(d == -1)[0]))


def ref_periods(mask):
    """The load periods of a validity mask: runs [start, end) of samples within 1e-05 of 1."""
    return ref_true_runs(np.abs(np.asarray(mask, dtype=float) - 1) <= 1e-05)


# --------------------------------------------------------------------------------------------
# Analysis windows


def ref_windows(N, nperseg, overlap_ratio=0.5):
    """Starts and ends of the overlapping windows of nperseg samples that cover N samples."""
    if nperseg >= N:
        return np.array([0]), np.array([N])
    ratio = min(overlap_ratio, 0.99) if overlap_ratio > 0 else 0.0
    noverlap = round(ratio * nperseg)
    num = int(np.ceil((N - nperseg) / (nperseg - noverlap))) + 1
    start = np.linspace(0, N - nperseg, num, endpoint=True, dtype=int)
    return start, start + nperseg


# --------------------------------------------------------------------------------------------
# Setpoint tracking


def ref_tracking(SP, PV):
    """1 on the stretches where SP follows PV: constant-SP runs of at least 120 samples and the
    gaps between them, each judged by its mean absolute error against a share of PV's spread."""
    state = np.zeros(len(SP), dtype=np.int64)
    _, runs, gaps = ref_const_v6(SP, 120)
    pv_std = np.std(PV)
    for s1, s2, _ in sorted(runs + gaps, key=lambda x: x[0]):
        mae = np.mean(np.abs(SP[s1:s2] - PV[s1:s2]))
        std_k = np.std(PV[s1:s2])
        thr = 0.001 * std_k if (s2 - s1 >= 301 and std_k > 0.01 * pv_std) else 0.0001 * pv_std
        if mae < thr:
            state[s1:s2] = 1
    return state


# --------------------------------------------------------------------------------------------
# Controller identification: ARX rows, simulation from measured history, integral model, typical
# frequency from the cross spectrum, controller phase


def ref_gen2(data_y, data_u, order):
    """ARX rows [-y(m-1..m-na), u(m-nk..m-nk-nb+1)], targets y(m) and row indices m."""
    y, u = np.array(data_y, dtype=float), np.array(data_u, dtype=float)
    na, nb, nk = order[0], order[1], order[2]
    first = max(na, nb + nk - 1)
    rows = [(np.r_[-y[m - na:m][::-1], u[m - nb - nk + 1:m - nk + 1][::-1]], y[m], m)
            for m in range(first, len(y))]
    fai = np.array([r[0] for r in rows], dtype=float).reshape(len(rows), na + nb)
    return (fai, np.array([r[1] for r in rows], dtype=float).reshape(-1, 1),
            np.array([r[2] for r in rows], dtype=np.int64).reshape(-1, 1))


def ref_gen3(data_y, data_u, order, slice_list=(), detrend_type=None):
    """ref_gen2 of every run (optionally detrended), indices shifted to the record, stacked."""
    if not slice_list:
        slice_list = [[0, len(data_u)]]
    parts = [ref_gen2([], [], order)]
    for item in slice_list:
        yi, ui = data_y[item[0]:item[1]], data_u[item[0]:item[1]]
        if detrend_type in ("linear", "constant"):
            yi, ui = signal.detrend(yi, type=detrend_type), signal.detrend(ui, type=detrend_type)
        f, y, i = ref_gen2(yi, ui, order)
        parts.append((f, y, i + item[0]))
    return tuple(np.vstack([p[k] for p in parts]) for k in range(3))


def ref_fit2(num, den, u, yo, slice_list=()):
    """(fit error in percent, simulation) of a model started from the measured history of each
    run."""
    if not slice_list:
        slice_list = [[0, len(u)]]
    errs, ysim = [], np.full_like(u, np.nan)
    n = max(len(den), len(num)) - 1
    for item in slice_list:
        s1, s2 = item[0], item[1]
        if s2 - s1 > n:
            zi = signal.lfiltic(num, den, yo[s1:s1 + n][::-1], u[s1:s1 + n][::-1])
            ysim[s1 + n:s2] = signal.lfilter(num, den, u[s1 + n:s2], zi=zi)[0]
            errs.append(np.var(ysim[s1 + n:s2] - yo[s1 + n:s2]) / np.var(yo[s1 + n:s2]) * 100)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # mean of no run
        return np.mean(errs), ysim


def ref_integral(ev, mv, ts=1, nb=3, slice_list=()):
    """The integral controller model: least squares of MV's increments on nb taps of the error."""
    dmv = np.diff(mv, prepend=mv[0])
    fai, y, idx = ref_gen3(dmv, ev, [0, nb, 0], slice_list)
    w2 = np.sqrt(np.ones(len(ev))[idx.reshape(-1)]).reshape(-1, 1)
    num = np.linalg.lstsq(a=fai * w2, b=y * w2, rcond=None)[0].reshape(-1)
    err, mvsim = ref_fit2(num, np.array([1, -1]), ev, mv, slice_list)
    return {"controller_type": "high_order_controller", "TS": ts, "Gain_sign": np.sign(sum(num)),
            "param1": (num, np.array([1, -1])), "MV_sim_error_pct": err, "MVsim": mvsim}


def ref_freq2(x, y, ts=1, threshold=0.0, f_min=None, f_max=None):
    """(typical frequency, energy share in percent, chosen frequencies, chosen spectrum) of the
    cross spectrum's strongest bins in the band."""
    f, pxy = signal.csd(x, y, fs=1 / ts, nperseg=len(x), scaling="spectrum")
    f_min = f[0] if f_min is None else f_min
    f_max = f[-1] if f_max is None else f_max
    band = (f_min <= f) & (f <= f_max)
    f2, p2 = f[band], pxy[band]
    mag = np.abs(p2)
    total = max(sum(mag), 1e-06)
    peaks, energy = [], 0.0
    for idx in np.argsort(mag)[::-1]:
        energy += mag[idx]
        peaks.append(idx)
        if energy / total >= threshold:
            break
    return (np.average(f2[peaks], weights=mag[peaks]), sum(np.abs(p2[peaks])) / total * 100,
            f2[peaks], p2[peaks])


def ref_phase_slices(mv):
    """The stretches the controller phase analysis fits on: the gaps between MV's constant runs
    of at least 20 samples that are longer than 500 samples, 20 samples off their start and 5
    off their end."""
    return [[g[0] + 20, g[1] - 5] for g in ref_const_v6(mv, 20)[2] if g[2] > 500]


def ref_angle(ev, mv, ts=1):
    """The controller phase analysis: integral model on the long constant-free stretches of MV,
    its phase at the typical frequency and the integral index from it."""
    d = {"controller_integral_index": -1, "data_slice": [], "typical_freq": -1,
         "controller_typical_angle": -1, "MV_sim_err_pct": -1, "signal_typical_period": -1}
    slices = ref_phase_slices(mv)
    if not slices:
        return d
    model = ref_integral(ev, mv, ts, 50, slices)
    freq, share = ref_freq2(ev, mv, ts, threshold=0.7, f_min=1 / (7200 / ts))[:2]
    num, den = model["param1"]
    h = signal.freqz(model["Gain_sign"] * num, den, np.array([freq * 2 * np.pi]).reshape(-1))[1]
    angle = np.angle(h[0], deg=True)
    err = model["MV_sim_error_pct"]
    index = np.interp(angle, [-90, 0], [1, 0]) if -90 <= angle <= 90 and err <= 15 else -1
    d.update({"controller_integral_index": index, "data_slice": slices, "typical_freq": freq,
              "controller_typical_angle": angle, "MV_sim_err_pct": err,
              "signal_typical_period": 1 / freq, "peak_energy_pct": share})
    return d
