"""PID identification of loopguard.ctrl_identify: coefficient map, masked regression rows,
velocity-form PID fit, NaN joining, integration of increments, structured estimator, estimation
task, zero-state simulation and fit, impulse-response reduction, best PID reduction, ARX
controller model, standard PID and the typical frequency of one signal, against numpy/scipy
formulations of the same steps."""

import math

import numpy as np
import pytest
from scipy import signal

import loopguard.ctrl_identify as ci

from oracles import ref_fit2, ref_gen2

NAN = float("nan")
RTOL = 1e-12


def close(a, b, rtol=RTOL, atol=1e-12):
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol,
                               atol=atol, equal_nan=True)


# --------------------------------------------------------------------------------------------
# Reference formulations in numpy and scipy


def ref_arx_masked(y, u, order, mask):
    if mask is None:
        return ref_gen2(y, u, order)
    mask = np.array(mask, dtype=int)
    u = np.array(u, dtype=float)
    y = np.array(y, dtype=float)
    u[mask == 0] = np.nan
    y[mask == 0] = np.nan
    fai, yy, yi = ref_gen2(y, u, order)
    bad = np.isnan(fai).any(axis=1) | np.isnan(yy).any(axis=1)
    return fai[~bad], yy[~bad], yi[~bad]


def ref_pid_matrix(ts, pid_type):
    m = np.zeros((3, 3))
    m[0, 0], m[0, 1], m[0, 2] = 1, ts, 1 / ts
    m[1, 0], m[1, 2], m[2, 2] = -1, -2 / ts, 1 / ts
    return {"PID": (3, m), "PI": (2, m[:2, :2]), "P": (2, m[:2, :1])}.get(pid_type)


def ref_estimate(dmv, err, ts, mask, pid_type, delay=0):
    nb, pm = ref_pid_matrix(ts, pid_type)
    fai, y, yi = ref_arx_masked(dmv, err, [0, nb, delay], mask)
    res1 = np.linalg.lstsq(fai, y, rcond=None)
    res2 = np.linalg.lstsq(pm, res1[0], rcond=None)
    x = res2[0][:, 0]
    if pid_type == "PID":
        kp, ki, kd = x
        p1, p2 = (kp, ki, kd), (kp, kp / ki, kd / kp)
    elif pid_type == "PI":
        kp, ki = x
        p1, p2 = (kp, ki, 0.0), (kp, kp / ki, 0.0)
    else:
        p1, p2 = (x[0], 0.0, 0.0), (x[0], 0.0, 0.0)
    return {"pid_type": pid_type, "controller_delay": delay, "param1": p1, "param2": p2,
            "PIDmatrix": pm, "estimate_data": (fai, y, yi), "estimate_res1": res1,
            "estimate_res2": res2}


def ref_estimate_best(dmv, err, ts, mask, pid_type="PID"):
    d0 = ref_estimate(dmv, err, ts, mask, pid_type, 0)
    d1 = ref_estimate(dmv, err, ts, mask, pid_type, 1)
    return d0 if d1["estimate_res1"][1][0] > d0["estimate_res1"][1][0] else d1


def ref_join(arr, method="unbias"):
    a = np.array(arr, dtype=float)
    if method == "normal":
        idx = np.where(~np.isnan(a))[0]
        return a[idx], idx
    if method != "unbias":
        return None
    b0, bias, vals, idx = NAN, 0.0, [], []
    for k in range(len(a)):
        if k > 0 and not np.isnan(b0) and np.isnan(a[k - 1]) and not np.isnan(a[k]):
            bias = a[k] - b0
        if not np.isnan(a[k]):
            vals.append(a[k] - bias)
            idx.append(k)
            b0 = vals[-1]
    return np.array(vals, dtype=float), np.array(idx, dtype=int)


def ref_integral(mv, y_index, inc):
    pos = np.asarray(y_index).reshape(-1)
    inc = np.asarray(inc).reshape(-1)
    out = np.full_like(mv, np.nan)
    mv0 = NAN
    for k in range(len(out)):
        ids = np.where(pos == k)[0]
        if len(ids):
            out[k] = mv0 + inc[ids[0]]
            mv0 = out[k]
        else:
            mv0 = mv[k]
    return out


def ref_pid_estimator(ev, mv, ts=1, slice_list=None):
    mv = np.array(mv, dtype=float)
    ev = np.array(ev, dtype=float)
    dmv = np.diff(mv, prepend=mv[0])
    mask = None
    if slice_list:
        mask = np.zeros(len(dmv))
        for s1, s2, _ in slice_list:
            mask[s1:s2] = 1
    d = ref_estimate_best(dmv, ev, ts, mask, "PID")
    for t in ("PI", "P"):
        if d["param2"][1] < 0 or d["param2"][2] < 0:
            d = ref_estimate_best(dmv, ev, ts, mask, t)
    kp, ki, kd = d["param1"]
    fai, _, yi = d["estimate_data"]
    d["mask"] = mask
    d["MVsim"] = ref_integral(mv, yi, fai @ d["estimate_res1"][0])
    mv2 = np.full_like(mv, np.nan)
    mv2[yi.reshape(-1)] = mv[yi.reshape(-1)]
    sj, mj = ref_join(d["MVsim"])[0], ref_join(mv2)[0]
    d["MVsim_var"] = np.var(sj)
    d["MV_fit_error_pct"] = np.var(mj - sj) / np.var(mj) * 100
    c = [fai[:, k] for k in range(fai.shape[1])]
    d["MVsim_P"] = ref_integral(mv, yi, kp * (c[0] - c[1]))
    d["MVsim_I"] = ref_integral(mv, yi, (ki * ts) * c[0])
    if d["pid_type"] == "PID":
        d["MVsim_D"] = ref_integral(mv, yi, (kd / ts) * ((c[0] - 2 * c[1]) + c[2]))
    else:
        d["MVsim_D"] = ref_integral(mv, yi, np.full_like(mv, 0.0))
    for k in "PID":
        d[f"MVsim_{k}_var"] = np.var(ref_join(d[f"MVsim_{k}"])[0])
    return d


def ref_model_sim(num, den, u, slice_list=()):
    if not slice_list:
        slice_list = [[0, len(u)]]
    y = np.full_like(u, np.nan)
    for item in slice_list:
        s1, s2 = item[0], item[1]
        y[s1:s2] = signal.lfilter(num, den, u[s1:s2] - u[s1])
    return y


def ref_model_fit(num, den, u, yo, slice_list=()):
    if not slice_list:
        slice_list = [[0, len(u)]]
    y = ref_model_sim(num, den, u, slice_list)
    errs = []
    for item in slice_list:
        s1, s2 = item[0], item[1]
        y[s1:s2] = y[s1:s2] - np.mean(y[s1:s2]) + np.mean(yo[s1:s2])
        errs.append(np.var(y[s1:s2] - yo[s1:s2]) / np.var(yo[s1:s2]) * 100)
    return np.mean(errs), y


def ref_fit2pid(h, ts=1, delay=0, kind="PID"):
    ki_ts = h[-1] if kind in ("PID", "PI") else 0.0
    kd_ts = ki_ts - h[delay + 1] if kind in ("PID", "PD") else 0.0
    ki, kd = ki_ts / ts, kd_ts * ts
    kp = h[delay] - ki_ts - kd_ts
    ti = kp / ki if ki != 0 else 0.0
    td = kd / kp if kp != 0 else 0.0
    num = np.zeros(4)
    num[delay:delay + 3] = [kp + ki * ts + kd / ts, -kp - (2 * kd) / ts, kd / ts]
    hat = signal.lfilter(num, [1.0, -1.0], np.hstack([1.0, np.zeros(len(h) - 1)]))
    err = 1e10
    if ti >= 0 and td >= 0 and np.var(h) > 0:
        err = np.var(hat - h) / np.var(h) * 100
    return (kp, ti, td), (kp, ki, kd), num, err


def ref_find_typical_freq(y, threshold=0.8, ts=1, min_omega=0.0):
    n = len(y)
    yf = 1 / n * np.fft.rfft(y)
    w = np.fft.rfftfreq(n, ts) * 2 * np.pi
    keep = w >= min_omega
    yf, w = yf[keep], w[keep]
    e = np.abs(yf) ** 2
    total = sum(e)
    picked, acc = [], 0.0
    for i in np.argsort(e)[::-1]:
        acc += e[i]
        picked.append(i)
        if acc / total > threshold:
            break
    return np.average(w[picked], weights=e[picked]), yf[picked], w[picked]


def pid_loop(rng, n, kp=2.0, ki=0.5, kd=1.0, ts=1, noise=0.0, delay=0):
    """Control error and the output of a velocity-form PID acting on it."""
    e = np.cumsum(rng.standard_normal(n)) * 0.1 + rng.standard_normal(n)
    b = [kp + ki * ts + kd / ts, -kp - 2 * kd / ts, kd / ts]
    ed = np.concatenate([np.zeros(delay), e])[:n]
    dmv = signal.lfilter(b, [1.0], ed) + noise * rng.standard_normal(n)
    mv = 40.0 + np.cumsum(dmv)
    return e, mv


# --------------------------------------------------------------------------------------------
# PID coefficient map


@pytest.mark.parametrize("args, nb, matrix", [
    ((), 3, [[1, 1, 1], [-1, 0, -2], [0, 0, 1]]),
    ((2, "PID"), 3, [[1, 2, 0.5], [-1, 0, -1], [0, 0, 0.5]]),
    ((2, "PI"), 2, [[1, 2], [-1, 0]]),
    ((2, "P"), 2, [[1], [-1]]),
    ((0.5, "PID"), 3, [[1, 0.5, 2], [-1, 0, -4], [0, 0, 2]]),
    ((np.float64(4.0), "PI"), 2, [[1, 4], [-1, 0]]),
])
def test_pid_matrix(args, nb, matrix):
    n, m = ci.get_pid_matrix(*args)
    assert n == nb and type(n) is int
    assert m.dtype == np.float64 and m.shape == np.shape(matrix)
    np.testing.assert_array_equal(m, matrix)


@pytest.mark.parametrize("kind", ["pid", "Pi", "PD", None, ""])
def test_pid_matrix_other_types_give_none(kind):
    assert ci.get_pid_matrix(1, kind) is None


@pytest.mark.parametrize("kind", ["PID", "PI", "P", "PD"])
def test_pid_matrix_zero_interval_divides_by_zero(kind):
    with pytest.raises(ZeroDivisionError):
        ci.get_pid_matrix(0, kind)


def test_pid_matrix_blocks_are_their_own_matrices():
    _, pi = ci.get_pid_matrix(3, "PI")
    pi[0, 0] = 99.0
    _, again = ci.get_pid_matrix(3, "PI")
    assert again[0, 0] == 1.0


# --------------------------------------------------------------------------------------------
# Masked ARX regression rows


@pytest.mark.parametrize("order, cut, expected", [
    ([0, 3, 0], [10], list(range(2, 10)) + list(range(13, 20))),
    ([0, 3, 1], [10], list(range(3, 10)) + list(range(14, 20))),
    ([0, 2, 0], [0, 19], list(range(2, 19))),
    ([1, 2, 0], [5], list(range(1, 5)) + list(range(7, 20))),
    ([2, 0, 4], [8], list(range(3, 8)) + list(range(11, 20))),
])
def test_masked_rows_skip_cut_samples(order, cut, expected):
    y = np.arange(20.0) * 1.5
    u = np.arange(20.0) ** 2
    mask = np.ones(20)
    mask[cut] = 0
    fai, yy, yi = ci.arx_sliced_FAI_gen2(y, u, order, mask)
    assert yi.dtype == np.int64 and yi.shape == (len(expected), 1)
    assert fai.shape == (len(expected), order[0] + order[1]) and yy.shape == (len(expected), 1)
    assert yi.ravel().tolist() == expected
    rf, ry, ri = ref_arx_masked(y, u, order, mask)
    np.testing.assert_array_equal(fai, rf)
    np.testing.assert_array_equal(yy, ry)
    np.testing.assert_array_equal(yi, ri)


@pytest.mark.parametrize("order", [[0, 3, 0], [2, 2, 1], [1, 0, 0], [0, 0, 0]])
def test_mask_of_ones_equals_plain_rows(order):
    y = np.array([3.0, -1.0, 4.0, 1.5, -5.0, 9.0, 2.0])
    u = np.array([2.0, 7.0, -1.0, 8.0, 2.5, 8.0, 1.0])
    got = ci.arx_sliced_FAI_gen2(y, u, order, np.ones(7))
    plain = ci.arx_FAI_gen2(y, u, order)
    for g, p in zip(got, plain):
        assert g.dtype == p.dtype
        np.testing.assert_array_equal(g, p)


@pytest.mark.parametrize("mask, n", [(np.zeros(12), 12), (np.ones(1), 1), ([], 0)])
def test_masked_rows_empty_results(mask, n):
    fai, yy, yi = ci.arx_sliced_FAI_gen2(np.arange(float(n)), np.arange(float(n)), [1, 2, 0], mask)
    assert fai.shape == (0, 3) and yy.shape == (0, 1) and yi.shape == (0, 1)
    assert yi.dtype == np.int64


def test_masked_rows_drop_nan_only_under_a_mask():
    y = np.arange(10.0)
    u = np.arange(10.0) + 100
    u[4] = np.nan
    _, _, yi = ci.arx_sliced_FAI_gen2(y, u, [0, 2, 1], np.ones(10))
    # u(4) is read by the rows of targets 5 and 6; the row of target 4 reads u(3), u(2).
    assert yi.ravel().tolist() == [2, 3, 4, 7, 8, 9]
    fai, _, yi = ci.arx_sliced_FAI_gen2(y, u, [0, 2, 1], None)
    assert yi.ravel().tolist() == list(range(2, 10)) and np.isnan(fai).sum() == 2


def test_masked_rows_float_mask_truncates_and_inputs_stay():
    y = np.arange(8.0)
    u = np.arange(8.0) * 2
    y0, u0 = y.copy(), u.copy()
    mask = [1.0, 0.5, 1.0, -0.5, 2.0, 1.0, 1.0, 1.0]
    _, _, yi = ci.arx_sliced_FAI_gen2(y, u, [0, 1, 0], mask)
    assert yi.ravel().tolist() == [0, 2, 4, 5, 6, 7]
    np.testing.assert_array_equal(y, y0)
    np.testing.assert_array_equal(u, u0)


def test_masked_rows_against_reference(rng):
    for _ in range(20):
        n = int(rng.integers(5, 60))
        y, u = rng.standard_normal(n), rng.standard_normal(n)
        y[rng.random(n) < 0.05] = np.nan
        u[rng.random(n) < 0.05] = np.inf
        mask = (rng.random(n) < 0.85).astype(float)
        order = [int(rng.integers(0, 3)), int(rng.integers(0, 4)), int(rng.integers(0, 3))]
        for g, r in zip(ci.arx_sliced_FAI_gen2(y, u, order, mask), ref_arx_masked(y, u, order, mask)):
            np.testing.assert_array_equal(g, r)


@pytest.mark.parametrize("u_len, y_len, mask_len, axis, boolean", [
    (9, 10, 10, 9, 10), (10, 9, 10, 9, 10), (10, 10, 9, 10, 9),
])
def test_masked_rows_length_mismatch(u_len, y_len, mask_len, axis, boolean):
    msg = (f"boolean index did not match indexed array along axis 0; size of axis is {axis} but "
           f"size of corresponding boolean axis is {boolean}")
    with pytest.raises(IndexError, match=msg):
        ci.arx_sliced_FAI_gen2(np.zeros(y_len), np.zeros(u_len), [0, 2, 0], np.ones(mask_len))


def test_masked_rows_through_a_replaced_row_builder(monkeypatch):
    calls = []

    def builder(y, u, order):
        calls.append((y.copy(), u.copy()))
        return ref_gen2(y, u, order)

    monkeypatch.setattr(ci, "arx_FAI_gen2", builder)
    y, u = np.arange(10.0), np.arange(10.0) * 3
    mask = np.ones(10)
    mask[6] = 0
    got = ci.arx_sliced_FAI_gen2(y, u, [0, 2, 0], mask)
    assert len(calls) == 1 and np.isnan(calls[0][0][6]) and np.isnan(calls[0][1][6])
    for g, r in zip(got, ref_arx_masked(y, u, [0, 2, 0], mask)):
        np.testing.assert_array_equal(g, r)


# --------------------------------------------------------------------------------------------
# Velocity-form PID least-squares fit

FIT_KEYS = ["pid_type", "TS", "sliceArr", "controller_delay", "param1", "param2", "PIDmatrix",
            "estimate_data", "estimate_res1", "estimate_res2"]


def exact_increments(rng, n=300, b=(3.5, -4.0, 1.0)):
    e = rng.standard_normal(n)
    return signal.lfilter(b, [1.0], e), e


@pytest.mark.parametrize("ts, param1, param2", [
    (1, (2.0, 0.5, 1.0), (2.0, 4.0, 0.5)),
    (2, (2.0, 0.25, 2.0), (2.0, 8.0, 1.0)),
])
def test_pid_fit_recovers_exact_gains(rng, ts, param1, param2):
    dmv, e = exact_increments(rng)
    d = ci._estimate_PID_param(dmv, e, ts, None, "PID", 0)
    assert list(d) == FIT_KEYS
    close(d["param1"], param1, rtol=1e-10)
    close(d["param2"], param2, rtol=1e-10)
    assert d["TS"] is ts and d["sliceArr"] is None and d["controller_delay"] == 0
    best = ci.estimate_PID_param(dmv, e, ts, None)
    assert best["controller_delay"] == 0
    assert best["estimate_res1"][1][0] < 1e-20


@pytest.mark.parametrize("kind, delay", [("PID", 0), ("PID", 1), ("PI", 0), ("PI", 1), ("P", 0),
                                         ("P", 1)])
def test_pid_fit_against_numpy(rng, kind, delay):
    n = 400
    dmv, e = exact_increments(rng, n)
    dmv += 0.3 * rng.standard_normal(n)
    mask = (rng.random(n) < 0.9).astype(float)
    got = ci._estimate_PID_param(dmv, e, 2, mask, kind, delay)
    ref = ref_estimate(dmv, e, 2, mask, kind, delay)
    assert got["sliceArr"] is mask and got["pid_type"] is kind
    for key in ("param1", "param2"):
        close(got[key], ref[key], rtol=1e-10)
        assert all(isinstance(v, float) for v in got[key])
    for g, r in zip(got["estimate_data"], ref["estimate_data"]):
        np.testing.assert_array_equal(g, r)
    for res in ("estimate_res1", "estimate_res2"):
        x, resid, rank, s = got[res]
        close(x, ref[res][0], rtol=1e-10)
        close(resid, ref[res][1], rtol=1e-9)
        assert rank == ref[res][2] and x.shape == ref[res][0].shape
        close(s, ref[res][3], rtol=1e-10)
    np.testing.assert_array_equal(got["PIDmatrix"], ref["PIDmatrix"])


def test_pid_fit_structure_of_reduced_types(rng):
    dmv, e = exact_increments(rng)
    pi = ci._estimate_PID_param(dmv, e, 1, None, "PI")
    assert pi["param1"][2] == 0.0 and pi["param2"][2] == 0.0
    close(pi["param2"][1], pi["param1"][0] / pi["param1"][1])
    p = ci._estimate_PID_param(dmv, e, 1, None, "P")
    b0, b1 = p["estimate_res1"][0].ravel()
    close(p["param1"], (p["param1"][0], 0.0, 0.0))
    close(p["param1"][0], (b0 - b1) / 2, rtol=1e-10)
    assert p["param2"] == (p["param1"][0], 0.0, 0.0)


@pytest.mark.filterwarnings("ignore:invalid value")
def test_pid_fit_equal_residuals_pick_delay_one(rng):
    e = rng.standard_normal(50)
    d = ci.estimate_PID_param(np.zeros(50), e, 1, None, "PI")
    assert d["controller_delay"] == 1


def test_pid_fit_constant_error():
    e = np.full(30, 2.0)
    dmv = np.linspace(0, 1, 30)
    d = ci._estimate_PID_param(dmv, e, 1, None, "PID")
    assert d["estimate_res1"][1].shape == (0,)
    with pytest.raises(IndexError):
        ci.estimate_PID_param(dmv, e, 1, None)


@pytest.mark.parametrize("fit", [ci.estimate_PID_param, ci._estimate_PID_param])
@pytest.mark.parametrize("kind", ["PD", "pid", None])
def test_pid_fit_unknown_type(rng, fit, kind):
    # get_pid_matrix gives None, and taking it apart fails as the interpreter's unpacking does.
    with pytest.raises(TypeError, match="^cannot unpack non-iterable NoneType object$"):
        fit(np.zeros(10), rng.standard_normal(10), 1, None, kind)


def test_pid_fit_zero_interval():
    with pytest.raises(ZeroDivisionError):
        ci._estimate_PID_param(np.zeros(10), np.arange(10.0), 0, None, "P")


def test_pid_fit_row_index_outside_error_series(monkeypatch):
    def builder(y, u, order, mask):
        f, yy, yi = ref_gen2(y, u, order)
        return f, yy, yi + 100

    monkeypatch.setattr(ci, "arx_sliced_FAI_gen2", builder)
    with pytest.raises(IndexError, match="index 101 is out of bounds for axis 0 with size 20"):
        ci._estimate_PID_param(np.arange(20.0), np.sin(np.arange(20.0)), 1, None, "PI")


# --------------------------------------------------------------------------------------------
# NaN joining and integration of increments


@pytest.mark.parametrize("arr, method, values, index", [
    ([10, 12, NAN, NAN, 20, 21], "unbias", [10, 12, 12, 13], [0, 1, 4, 5]),
    ([10, 12, NAN, NAN, 20, 21], "normal", [10, 12, 20, 21], [0, 1, 4, 5]),
    ([10, NAN, 20, 21, NAN, 30, 31], "unbias", [10, 10, 11, 11, 12], [0, 2, 3, 5, 6]),
    ([NAN, 5, 6], "unbias", [5, 6], [1, 2]),
    ([1, 2, NAN], "unbias", [1, 2], [0, 1]),
    ([1.5, 2, 3], "unbias", [1.5, 2, 3], [0, 1, 2]),
    ([1.5, 2, 3], "normal", [1.5, 2, 3], [0, 1, 2]),
    ([1, NAN, np.inf, 4], "unbias", [1, NAN, -np.inf], [0, 2, 3]),
    ([], "unbias", [], []),
    ([NAN, NAN], "normal", [], []),
    ([NAN, NAN], "unbias", [], []),
])
def test_join(arr, method, values, index):
    v, i = ci.join_nan_array(arr, method)
    assert v.dtype == np.float64 and i.dtype == np.int64
    close(v, values, rtol=0, atol=0)
    assert i.tolist() == index


@pytest.mark.parametrize("method", ["Unbias", None, "", 1])
def test_join_other_methods_give_none(method):
    assert ci.join_nan_array([1.0, NAN, 2.0], method) is None


def test_join_default_and_inputs_unchanged(rng):
    a = rng.standard_normal(500)
    a[rng.random(500) < 0.2] = np.nan
    a0 = a.copy()
    for method in ("unbias", "normal"):
        got, ref = ci.join_nan_array(a, method), ref_join(a, method)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_array_equal(ci.join_nan_array(a)[0], ref_join(a)[0])
    np.testing.assert_array_equal(a, a0)


@pytest.mark.parametrize("y_index, inc, expected", [
    ([2, 3, 5], [1, 1, 1], [NAN, NAN, 11, 12, NAN, 41]),
    ([2, 2], [1, 5], [NAN, NAN, 11, NAN, NAN, NAN]),
    ([5, 2, 3], [1, 1, 1], [NAN, NAN, 11, 12, NAN, 41]),
    ([[2], [3], [5]], [[1], [1], [1]], [NAN, NAN, 11, 12, NAN, 41]),
    ([], [], [NAN] * 6),
    ([2.0, 3.5, 4.0], [1, 1, 1], [NAN, NAN, 11, NAN, 31, NAN]),
    ([-4, 9, 3], [1, 1, 2], [NAN, NAN, NAN, 22, NAN, NAN]),
    ([0, 1], [1, 2], [NAN, NAN, NAN, NAN, NAN, NAN]),
])
def test_integration(y_index, inc, expected):
    mv = np.array([0, 10, 20, 30, 40, 50.0])
    got = ci._dMVsim_Integral(mv, np.array(y_index), np.array(inc))
    assert got.dtype == np.float64 and got.shape == (6,)
    close(got, expected, rtol=0, atol=0)


def test_integration_against_reference(rng):
    n = 300
    mv = rng.standard_normal(n).cumsum()
    pos = np.sort(rng.choice(np.arange(1, n), 200, replace=False)).reshape(-1, 1)
    inc = rng.standard_normal((200, 1))
    np.testing.assert_array_equal(ci._dMVsim_Integral(mv, pos, inc), ref_integral(mv, pos, inc))


def test_integration_edge_inputs():
    assert ci._dMVsim_Integral(np.zeros(0), np.array([1]), np.array([1.0])).shape == (0,)
    with pytest.raises(IndexError, match="index 2 is out of bounds for axis 0 with size 2"):
        ci._dMVsim_Integral(np.arange(5.0), np.array([1, 2, 3]), np.array([1.0, 1.0]))
    with pytest.raises(AttributeError):
        ci._dMVsim_Integral(np.arange(5.0), [1, 2], np.array([1.0, 1.0]))
    # Another element type of the output series keeps numpy's own rules.
    got = ci._dMVsim_Integral(np.arange(4.0, dtype=np.float32), np.array([1, 2]), np.array([0.5, 1]))
    assert got.dtype == np.float32
    close(got, [NAN, 0.5, 1.5, NAN], rtol=0, atol=0)


# --------------------------------------------------------------------------------------------
# Structured PID estimator

EST_KEYS = FIT_KEYS + ["MVsim", "MVsim_var", "MV_fit_error_pct", "MVsim_P", "MVsim_I", "MVsim_D",
                       "MVsim_P_var", "MVsim_I_var", "MVsim_D_var"]


def assert_estimate_matches(got, ref):
    assert list(got) == EST_KEYS
    assert got["pid_type"] == ref["pid_type"]
    assert got["controller_delay"] == ref["controller_delay"]
    close(got["param1"], ref["param1"], rtol=1e-9)
    close(got["param2"], ref["param2"], rtol=1e-9)
    if ref["mask"] is None:
        assert got["sliceArr"] is None
    else:
        np.testing.assert_array_equal(got["sliceArr"], ref["mask"])
    for key in EST_KEYS[10:]:
        close(got[key], ref[key], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("slice_list", [None, [[0, 150, 150], [170, 400, 230]],
                                        ((20, 390, 370),)])
def test_estimator_against_reference(rng, slice_list):
    e, mv = pid_loop(rng, 400, noise=0.05)
    got = ci.PID_estimator(e, mv, 1, slice_list)
    assert_estimate_matches(got, ref_pid_estimator(e, mv, 1, slice_list))
    assert got["pid_type"] == "PID" and got["MV_fit_error_pct"] < 5
    close(got["param2"], (2.0, 4.0, 0.5), rtol=0.05)


def test_estimator_noise_free_loop_with_delay(rng):
    e, mv = pid_loop(rng, 300, kp=1.0, ki=0.2, kd=0.5, ts=2, delay=1)
    got = ci.PID_estimator(e, mv, 2)
    assert got["controller_delay"] == 1 and got["pid_type"] == "PID"
    close(got["param1"], (1.0, 0.2, 0.5), rtol=1e-8)
    assert got["MV_fit_error_pct"] < 1e-12
    close(got["MVsim"][3:], mv[3:], rtol=1e-10)
    assert np.isnan(got["MVsim"][:3]).all()
    assert_estimate_matches(got, ref_pid_estimator(e, mv, 2))


def test_estimator_mask_and_stretch_starts(rng):
    e, mv = pid_loop(rng, 40)
    got = ci.PID_estimator(e, mv, 1, [[0, 10, 10], [20, 30, 99], [35, 40, 5]])
    expected = np.zeros(40)
    expected[0:10] = expected[20:30] = expected[35:40] = 1.0
    np.testing.assert_array_equal(got["sliceArr"], expected)
    assert got["sliceArr"].dtype == np.float64
    # Each stretch starts from the measured output before it.
    covered = got["estimate_data"][2].ravel()
    for part in ("MVsim", "MVsim_P", "MVsim_I", "MVsim_D"):
        assert np.isnan(np.delete(got[part], covered)).all()
    s = covered[0]
    inc = got["estimate_data"][0][0] @ got["estimate_res1"][0]
    close(got["MVsim"][s], mv[s - 1] + inc[0])


@pytest.mark.parametrize("slice_list", [[], (), None])
def test_estimator_empty_run_list_fits_everything(rng, slice_list):
    e, mv = pid_loop(rng, 60)
    assert ci.PID_estimator(e, mv, 1, slice_list)["sliceArr"] is None


@pytest.mark.parametrize("run, exc, msg", [
    ([0, 10], ValueError, "need more than 2 values to unpack"),
    ([5], ValueError, "need more than 1 value to unpack"),
    ([0, 10, 10, 1], ValueError, r"too many values to unpack \(expected 3\)"),
    (7, TypeError, "not iterable"),
    ([0.5, 10, 1], TypeError, "slice indices must be integers"),
])
def test_estimator_bad_runs(rng, run, exc, msg):
    e, mv = pid_loop(rng, 30)
    with pytest.raises(exc, match=msg):
        ci.PID_estimator(e, mv, 1, [[0, 20, 20], run])


def test_estimator_empty_output():
    with pytest.raises(IndexError):
        ci.PID_estimator([], [])


def fake_fits(monkeypatch, times):
    """Replaces estimate_PID_param: real fits whose (TI, TD) are replaced per type."""
    real = ci.estimate_PID_param
    calls = []

    def fake(dmv, err, ts, mask, pid_type="PID"):
        calls.append(pid_type)
        d = real(dmv, err, ts, mask, pid_type=pid_type)
        kp = d["param2"][0]
        d["param2"] = (kp,) + times[pid_type]
        return d

    monkeypatch.setattr(ci, "estimate_PID_param", fake)
    return calls


@pytest.mark.parametrize("times, chosen", [
    ({"PID": (0.0, 0.0)}, ["PID"]),
    ({"PID": (NAN, 0.0)}, ["PID"]),
    ({"PID": (NAN, NAN)}, ["PID"]),
    ({"PID": (NAN, -1.0), "PI": (0.0, 0.0)}, ["PID", "PI"]),
    ({"PID": (1.0, -0.1), "PI": (0.0, 0.0)}, ["PID", "PI"]),
    ({"PID": (-1.0, 5.0), "PI": (-2.0, 0.0), "P": (0.0, 0.0)}, ["PID", "PI", "P"]),
    ({"PID": (1.0, -1.0), "PI": (1.0, -1.0), "P": (-5.0, -5.0)}, ["PID", "PI", "P"]),
])
@pytest.mark.filterwarnings("ignore:invalid value")
def test_estimator_fallback(monkeypatch, rng, times, chosen):
    calls = fake_fits(monkeypatch, times)
    e, mv = pid_loop(rng, 80, noise=0.1)
    got = ci.PID_estimator(e, mv)
    assert calls == chosen and got["pid_type"] == chosen[-1]
    if chosen[-1] != "PID":
        # No derivative part: every covered stretch holds its starting value.
        d = got["MVsim_D"]
        covered = ~np.isnan(d)
        close(d[covered], np.full(covered.sum(), mv[np.argmax(covered) - 1]))
        assert abs(got["MVsim_D_var"]) < 1e-20
    if chosen[-1] == "P":
        assert got["param1"][1:] == (0.0, 0.0)


def test_estimator_constant_output(rng):
    e = rng.standard_normal(50)
    with np.errstate(all="ignore"):
        got = ci.PID_estimator(e, np.full(50, 3.0))
    assert math.isnan(got["MV_fit_error_pct"]) and got["MVsim_var"] == 0.0


def test_estimator_inputs_unchanged(rng):
    e, mv = pid_loop(rng, 50)
    e0, mv0 = e.copy(), mv.copy()
    ci.PID_estimator(e, mv, 1, [[0, 50, 50]])
    np.testing.assert_array_equal(e, e0)
    np.testing.assert_array_equal(mv, mv0)


# --------------------------------------------------------------------------------------------
# PID estimation task


@pytest.fixture
def flow(workflow):
    d1 = {"CTRL_identify": "before", "other": 1}
    return tuple(workflow(d1, error_code_all=5, warning_code_all=7, work_flow_ctrl=3).values())


def recording_estimator(monkeypatch, result):
    calls = []

    def fake(ev, mv, ts, slice_list):
        calls.append((ev, mv, ts, slice_list))
        return result

    monkeypatch.setattr(ci, "PID_estimator", fake)
    return calls


@pytest.mark.parametrize("scores", [
    np.ones(2000),
    np.r_[np.full(599, 100.0), [1.0], np.full(599, 100.0), [0.0], np.full(599, 100.0)],
])
def test_task_without_unsaturated_runs(monkeypatch, scores, flow):
    calls = recording_estimator(monkeypatch, None)
    d1, d2, d3 = flow
    n = len(scores)
    res = ci.Task_43(np.zeros(n), np.zeros(n), np.zeros(n), None, scores, d1=d1, d2=d2, d3=d3)
    assert res == ({"CTRL_identify": {}}, {}) and calls == []
    assert d1 == {"CTRL_identify": {}, "other": 1} and d2 == {}
    assert d3 == {"error_code_all": 5, "warning_code_all": 7, "work_flow_ctrl": 0}


def test_task_passes_runs_and_error(monkeypatch):
    est = {"MV_fit_error_pct": np.float64(3.14159), "param2": (np.float64(1.23456),
           np.float64(10.125), np.float64(0.0)), "MVsim_var": 1.0, "MVsim_P_var": 2.0,
           "MVsim_I_var": 3.0, "MVsim_D_var": 4.0}
    calls = recording_estimator(monkeypatch, est)
    scores = np.r_[np.full(600, 100.0), [0.0], np.full(700, 100.0 + 5e-6)]
    sp, pv = np.arange(1301.0), np.full(1301, 2.0)
    out, upd = ci.Task_43(sp, np.ones(1301), pv, "any", scores, {}, {}, {})
    ev, mv, ts, runs = calls[0]
    np.testing.assert_array_equal(ev, sp - pv)
    assert ts == 1 and type(ts) is int and runs == [[0, 600, 600], [601, 1301, 700]]
    inner = out["CTRL_identify"]
    assert list(inner) == ["P", "I", "D", "DCSType", "MVsim_var", "MVsim_P_var", "MVsim_I_var",
                           "MVsim_D_var"]
    assert inner["P"] == round(np.float64(1.23456), 3) and inner["I"] == round(np.float64(10.125), 2)
    assert inner["D"] == 0.0 and inner["DCSType"] == "Estimated PID (ERR: 3.14%)"
    assert [inner[k] for k in list(inner)[4:]] == [1.0, 2.0, 3.0, 4.0] and upd == {}


@pytest.mark.parametrize("err, published", [(10.0, False), (NAN, False), (9.999, True),
                                            (-1.0, True), (np.inf, False)])
def test_task_gate(monkeypatch, err, published):
    est = {"MV_fit_error_pct": err, "param2": (1.5, 2.0, 0.0), "MVsim_var": 0.0,
           "MVsim_P_var": 0.0, "MVsim_I_var": 0.0, "MVsim_D_var": 0.0}
    recording_estimator(monkeypatch, est)
    out, _ = ci.Task_43(np.zeros(700), np.zeros(700), np.zeros(700), None, np.full(700, 100.0),
                        {}, {}, {})
    assert bool(out["CTRL_identify"]) is published
    if err == 9.999:
        assert out["CTRL_identify"]["DCSType"] == "Estimated PID (ERR: 10.00%)"
        assert out["CTRL_identify"]["P"] == 1.5


def test_task_on_a_pid_loop(rng, flow):
    e, mv = pid_loop(rng, 1500, kp=1.5, ki=0.25, kd=0.5, noise=0.01)
    sp = 50 + np.zeros(1500)
    pv = sp - e
    scores = np.full(1500, 100.0)
    scores[700:720] = 1.0
    d1, d2, d3 = flow
    out, _ = ci.Task_43(sp, mv, pv, np.zeros(3), scores, d1=d1, d2=d2, d3=d3)
    inner = out["CTRL_identify"]
    ref = ref_pid_estimator(sp - pv, mv, 1, [[0, 700, 700], [720, 1500, 780]])
    assert inner["P"] == round(ref["param2"][0], 3)
    assert inner["I"] == round(ref["param2"][1], 2) and inner["D"] == round(ref["param2"][2], 2)
    assert inner["DCSType"] == "Estimated PID (ERR: %.2f%%)" % ref["MV_fit_error_pct"]
    close([inner[k] for k in ("MVsim_var", "MVsim_P_var", "MVsim_I_var", "MVsim_D_var")],
          [ref[k] for k in ("MVsim_var", "MVsim_P_var", "MVsim_I_var", "MVsim_D_var")], rtol=1e-9)
    close((inner["P"], inner["I"], inner["D"]), (1.5, 6.0, 1 / 3), rtol=0.02)
    assert d1["CTRL_identify"] is inner and "P" not in d1
    assert d3["work_flow_ctrl"] == 0 and d2 == {}


def test_task_binding_errors():
    class Sub(dict):
        pass

    z = np.zeros(700)
    with pytest.raises(TypeError, match="Argument 'd3' has incorrect type"):
        ci.Task_43(z, z, z, None, z, {}, {}, Sub())
    with pytest.raises(TypeError, match="exactly 8"):
        ci.Task_43(SP=z, OP=z, d1={}, d2={}, d3={})
    with pytest.raises(ValueError):
        ci.Task_43(z, z, np.zeros(5), None, np.full(700, 100.0), {}, {}, {})


# --------------------------------------------------------------------------------------------
# Zero-state simulation and level-aligned fit


@pytest.mark.parametrize("u, runs, expected", [
    ([1, 2, 4, 7, 7, 8], [[0, 2, 2], [3, 6, 3]], [0, 1, NAN, 0, 0, 1]),
    ([1, 2, 4, 7, 7, 8], [[0, 2], [3, 6]], [0, 1, NAN, 0, 0, 1]),
    ([1, 2, 4, 7], [], [0, 1, 4, 10]),
    ([1, 2, 4, 7], None, [0, 1, 4, 10]),
    ([1, 2, 4, 7], [[0, 3], [1, 4]], [0, 0, 2, 7]),
    ([1, 2, 4, 7], [[2, 99]], [NAN, NAN, 0, 3]),
    ([1, 2, 4, 7], [[-2, 4]], [NAN, NAN, 0, 3]),
    ([1, 2, 4, 7], [[1, 1]], [NAN] * 4),
])
def test_model_sim_examples(u, runs, expected):
    got = ci._model_sim([1], [1, -1], np.array(u, dtype=float), runs)
    assert got.dtype == np.float64
    close(got, expected, rtol=0, atol=0)


def test_model_sim_default_runs():
    u = np.array([1.0, 3.0, 2.0])
    close(ci._model_sim([2.0], [1.0, -0.5], u), ref_model_sim([2.0], [1.0, -0.5], u))


@pytest.mark.parametrize("num, den", [([0.5, -0.2, 0.1], [1.0, -0.9]),
                                      ([1.0, 2.0], [2.0, 0.3, -0.2]),
                                      ([0.3, 0.1, 0.0, 0.2], [1.0]),
                                      (np.array([1, -1]), np.array([1, -1]))])
def test_model_sim_and_fit_against_scipy(rng, num, den):
    n = 500
    u = rng.standard_normal(n).cumsum()
    yo = rng.standard_normal(n)
    runs = [[0, 120, 120], [150, 400, 250], [380, 500, 120]]
    close(ci._model_sim(num, den, u, runs), ref_model_sim(num, den, u, runs), rtol=1e-11)
    err, y = ci._model_fit(num, den, u, yo, runs)
    ref_err, ref_y = ref_model_fit(num, den, u, yo, runs)
    close(err, ref_err, rtol=1e-11)
    close(y, ref_y, rtol=1e-11, atol=1e-10)
    assert isinstance(err, np.float64)


def test_model_fit_example():
    u = np.array([0, 1, 2, 0, 1, 1.0])
    yo = np.array([0, 1, 3, 4, 6, 8.0])
    err, y = ci._model_fit([1], [1, -1], u, yo, [[0, 3, 3], [3, 6, 3]])
    assert err == 12.5
    close(y, [0, 1, 3, 5, 6, 7], rtol=0, atol=1e-15)


def test_model_fit_aligned_level_and_degenerate_runs():
    u = np.array([0.0, 1.0, 3.0, 2.0, 5.0])
    sim = ref_model_sim([1], [1, -1], u)
    err, y = ci._model_fit([1], [1, -1], u, sim + 7.5)
    assert err == 0.0
    close(y, sim + 7.5)
    with np.errstate(all="ignore"):
        err, _ = ci._model_fit([1], [1, -1], u, sim, [[0, 1], [1, 5]])
        assert math.isnan(err)
        err, _ = ci._model_fit([1], [1, -1], u, np.full(5, 2.0))
        assert err == np.inf


@pytest.mark.parametrize("u, runs, exc", [
    (np.arange(4.0), [[4, 6]], IndexError),
    (np.zeros(0), [], IndexError),
    (np.arange(4.0), [[0]], IndexError),
    (np.arange(4.0), [[0.5, 3]], TypeError),
])
def test_model_sim_errors(u, runs, exc):
    with pytest.raises(exc):
        ci._model_sim([1], [1, -1], u, runs)
    with pytest.raises(exc):
        ci._model_fit([1], [1, -1], u, u, runs)


def test_model_fit_uses_the_current_simulation(monkeypatch):
    seen = []

    def sim(num, den, u, runs):
        seen.append(runs)
        return np.arange(len(u), dtype=float)

    monkeypatch.setattr(ci, "_model_sim", sim)
    err, y = ci._model_fit([1], [1, -1], np.zeros(4), np.array([0, 2, 4, 6.0]))
    assert seen == [[[0, 4]]] and err == 25.0
    close(y, [1.5, 2.5, 3.5, 4.5], rtol=0, atol=0)


def test_model_sim_other_element_types_follow_the_library():
    u32 = np.array([1, 2, 4, 7], dtype=np.float32)
    got = ci._model_sim([1.0], [1.0, -1.0], u32)
    assert got.dtype == np.float32
    close(got, [0, 1, 4, 10], rtol=0, atol=0)
    ints = np.array([1, 2, 4, 7])
    with np.errstate(all="ignore"):
        got = ci._model_sim([1.0], [1.0, -1.0], ints, [[1, 3]])
        ref = ref_model_sim([1.0], [1.0, -1.0], ints, [[1, 3]])
    assert got.dtype == ints.dtype
    np.testing.assert_array_equal(got, ref)


# --------------------------------------------------------------------------------------------
# Reduction of an impulse response to PID

H = np.array([4.0, 1.0, 2.0, 2.0])
RED_KEYS = ["PID", "PID2", "Gain_sign", "controller_delay", "controller_type", "controller_num",
            "controller_den", "TS", "_controller_order_reduction_err_pct"]


@pytest.mark.parametrize("ts, delay, kind, pid, num, err", [
    (1, 0, "PID", (1.0, 0.5, 1.0), [4, -3, 1, 0], 0.0),
    (1, 0, "PI", (2.0, 1.0, 0.0), [4, -2, 0, 0], 300 / 19),
    (1, 0, "P", (4.0, 0.0, 0.0), [4, -4, 0, 0], 1100 / 19),
    (1, 0, "PD", (5.0, 0.0, -0.2), [4, -3, -1, 0], 1e10),
    (1, 1, "P", (1.0, 0.0, 0.0), [0, 1, -1, 0], 3200 / 19),
    (1, 1, "PID", (-1.0, -0.5, -0.0), [0, 1, 1, 0], 1e10),
    (2, 0, "PID", (1.0, 1.0, 2.0), [4, -3, 1, 0], 0.0),
    (1, 0, "pid", (4.0, 0.0, 0.0), [4, -4, 0, 0], 1100 / 19),
])
def test_fit2pid_examples(ts, delay, kind, pid, num, err):
    d = ci._fit2pid(H, ts, delay, kind)
    assert list(d) == RED_KEYS
    close(d["PID"], pid, rtol=1e-15)
    np.testing.assert_array_equal(d["controller_num"], num)
    np.testing.assert_array_equal(d["controller_den"], [1.0, -1.0])
    close(d["_controller_order_reduction_err_pct"], err, rtol=1e-13)
    assert d["controller_type"] is kind and d["TS"] == ts and d["controller_delay"] == delay
    assert d["Gain_sign"] == np.sign(pid[0])


def test_fit2pid_against_reference(rng):
    for _ in range(10):
        h = rng.standard_normal(int(rng.integers(3, 12)))
        for ts in (1, 3):
            for delay in (0, 1):
                for kind in ("PID", "PI", "PD", "P"):
                    d = ci._fit2pid(h, ts, delay, kind)
                    pid, pid2, num, err = ref_fit2pid(h, ts, delay, kind)
                    close(d["PID"], pid)
                    close(d["PID2"], pid2)
                    close(d["controller_num"], num)
                    close(d["_controller_order_reduction_err_pct"], err)


def test_fit2pid_types_and_binding():
    d = ci._fit2pid(H, 1.9)
    assert d["TS"] == 1 and type(d["TS"]) is int
    assert d["PID2"] == (1.0, 2.0, 1.0) and d["Gain_sign"] == 1.0
    assert type(d["Gain_sign"]) is np.float64
    d = ci._fit2pid(np.full(5, 3.0), 1, 0, "PI")
    assert d["_controller_order_reduction_err_pct"] == 1e10 and d["PID"][1] == 0.0
    with pytest.raises(TypeError, match="Argument 'TS' has incorrect type"):
        ci._fit2pid(H, "1")
    with pytest.raises(TypeError, match="Argument 'controller_type' has incorrect type"):
        ci._fit2pid(H, 1, 0, None)


@pytest.mark.parametrize("h, ts, delay, kind, exc", [
    (H, 1, 2, "PID", ValueError), (H, 1, 2, "P", ValueError), (H[:2], 1, 1, "PID", IndexError),
    (np.zeros(0), 1, 0, "P", IndexError), (H, 1, -4, "P", ValueError),
    (H, 1, -1, "PID", ValueError), (H, 0, 0, "PID", ZeroDivisionError),
    (H, 0, 0, "P", ZeroDivisionError),
])
def test_fit2pid_errors(h, ts, delay, kind, exc):
    with pytest.raises(exc):
        ci._fit2pid(h, ts, delay, kind)


# --------------------------------------------------------------------------------------------
# Best PID reduction of the integral controller model


def fake_model(monkeypatch, taps):
    def model(ev, mv, ts, nb, slice_list):
        assert nb == 4
        return {"param1": (np.array(taps, dtype=float), np.array([1, -1]))}

    monkeypatch.setattr(ci, "integral_controller_esitmator", model)


@pytest.mark.parametrize("taps, pid, delay, kind", [
    ([4, -3, 1, 0], (1.0, 0.5, 1.0), 0, "PID"),
    ([2, 0, 0, 0], (0.0, 0.0, 0.0), 0, "PID"),
    ([1, 1, 0, 0], (0.0, 0.0, 0.0), 1, "PID"),
    ([2, -1.5, -0.5, 0.2], (1.8, 9.0, 0.0), 0, "PI"),
    ([1, -1, 0, 0], (1.0, 0.0, 0.0), 0, "PID"),
])
def test_best_reduction_choice(monkeypatch, rng, taps, pid, delay, kind):
    fake_model(monkeypatch, taps)
    e = rng.standard_normal(200)
    mv = rng.standard_normal(200)
    d = ci.pid_esitmator2(e, mv, 1, None)
    assert list(d) == RED_KEYS + ["MV_fit_error_pct", "MVsim"]
    assert d["controller_delay"] == delay and d["controller_type"] == kind
    close(d["PID"], pid)
    err, y = ref_model_fit(d["controller_num"], [1.0, -1.0], e, mv)
    close(d["MV_fit_error_pct"], err)
    close(d["MVsim"], y)


def test_best_reduction_of_a_real_loop(rng):
    n = 600
    e = rng.standard_normal(n)
    mv = 10 + np.cumsum(signal.lfilter([4, -3, 1], [1.0], e))
    d = ci.pid_esitmator2(e, mv)
    assert d["controller_type"] == "PID" and d["controller_delay"] == 0
    close(d["PID"], (1.0, 0.5, 1.0), rtol=1e-8)
    err, y = ref_model_fit(d["controller_num"], [1.0, -1.0], e, mv)
    close(d["MV_fit_error_pct"], err, rtol=1e-9)
    close(d["MVsim"], y, rtol=1e-9)
    d2 = ci.pid_esitmator2(e, mv, 1, [])
    close(d2["MVsim"], d["MVsim"], rtol=0, atol=0)


# --------------------------------------------------------------------------------------------
# High-order ARX controller model

MODEL_KEYS = ["controller_type", "TS", "Gain_sign", "param1", "MV_sim_error_pct", "MVsim"]


def arx_loop(rng, n=400, a=0.5, b=2.0):
    u = rng.standard_normal(n)
    y = signal.lfilter([b], [1.0, -a], u)
    return u, y


def test_arx_model_first_order(rng):
    u, y = arx_loop(rng)
    d = ci.controller_esitmator(u, y, 1, [1, 1, 0])
    assert list(d) == MODEL_KEYS and d["controller_type"] == "high_order_controller"
    num, den = d["param1"]
    close(den, [1.0, -0.5], rtol=1e-10)
    close(num, [2.0], rtol=1e-10)
    assert d["Gain_sign"] == 1.0 and type(d["Gain_sign"]) is np.float64
    err, sim = ref_fit2(num, den, u, y)
    close(d["MV_sim_error_pct"], err, atol=1e-12)
    close(d["MVsim"], sim, rtol=1e-10)


@pytest.mark.parametrize("order, num_len, den_len, lead", [
    ([0, 2, 0], 2, 1, 0), ([1, 2, 2], 4, 2, 2), ([2, 3, 1], 4, 3, 1),
])
def test_arx_model_structures(rng, order, num_len, den_len, lead):
    u, y = arx_loop(rng)
    y = y + 0.1 * rng.standard_normal(len(y))
    runs = [[0, 180, 180], [200, 400, 200]]
    d = ci.controller_esitmator(u, y, 5, order, runs)
    num, den = d["param1"]
    assert len(num) == num_len and len(den) == den_len and d["TS"] == 5
    assert np.all(num[:lead] == 0)
    fai, yy, _ = ci.arx_sliced_FAI_gen3(y, u, order, runs)
    theta = np.linalg.lstsq(fai, yy, rcond=None)[0].ravel()
    na = order[0]
    close(den, np.hstack([1, theta[:na]]), rtol=1e-10)
    close(num, np.hstack([np.zeros(order[2]), theta[na:]]), rtol=1e-10)
    irf = signal.lfilter(num, den, np.hstack([1, np.zeros(30)]))
    assert d["Gain_sign"] == np.sign(sum(irf))
    err, sim = ref_fit2(num, den, u, y, runs)
    close(d["MV_sim_error_pct"], err, rtol=1e-9)
    close(d["MVsim"], sim, rtol=1e-9, atol=1e-9)


def test_arx_model_defaults_and_errors(rng):
    u, y = arx_loop(rng, 300)
    d = ci.controller_esitmator(u, y)
    assert len(d["param1"][0]) == 10 and len(d["param1"][1]) == 11
    assert ci.controller_esitmator.__defaults__[1] == [10, 10, 0]
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        ci.controller_esitmator(u, y, 1, [1, 1, 0, 0])
    with pytest.raises(ValueError, match="need more than 2 values to unpack"):
        ci.controller_esitmator(u, y, 1, [1, 1])


def test_arx_model_zero_gain(rng):
    u = rng.standard_normal(200)
    y = np.zeros(200)
    y[1:] = 0.0
    d = ci.controller_esitmator(u, y, 1, [0, 1, 0])
    assert d["Gain_sign"] == 0.0


# --------------------------------------------------------------------------------------------
# Standard PID simulation and fit


@pytest.mark.parametrize("kp, ti, td, ts, delay, num0", [
    (2, 0, 0, 1, 0, [2.0, -2.0, 0.0]),
    (1, 2, 0, 1, 0, [1.5, -1.0, 0.0]),
    (1, 0, 3, 1, 0, [4.0, -7.0, 3.0]),
    (1, 0, 3, 1, 2, [0.0, 0.0, 4.0, -7.0, 3.0]),
    (2, 4, 0.5, 0.5, 0, [4.25, -6.0, 2.0]),
    (2, -1, -3, 1, 0, [2.0, -2.0, 0.0]),
    (1, NAN, NAN, 1, 0, [1.0, -1.0, 0.0]),
    (np.float64(1), 1, 0, 1, np.int64(1), [0.0, 2.0, -1.0, 0.0]),
])
def test_standard_pid_numerator(monkeypatch, kp, ti, td, ts, delay, num0):
    seen = []
    monkeypatch.setattr(ci, "_model_sim", lambda num, den, u, sl: seen.append((num, den, sl)) or u)
    monkeypatch.setattr(ci, "_model_fit", lambda num, den, u, y, sl: (seen.append((num, den, sl))
                                                                       or (1.0, u)))
    e = np.arange(4.0)
    assert ci.standard_PID_sim(e, kp, ti, td, ts, delay) is e
    assert ci.standard_PID_fit(e, e, kp, ti, td, ts, delay) == (1.0, e)
    for num, den, sl in seen:
        assert num.dtype == np.float64
        np.testing.assert_array_equal(num, num0)
        np.testing.assert_array_equal(den, [1.0, -1.0])
        assert sl is None


@pytest.mark.parametrize("delay, expected", [(0, [0, 2, 3, 4]), (1, [0, 0, 2, 3])])
def test_standard_pid_sim(delay, expected):
    e = np.array([0, 1, 1, 1.0])
    close(ci.standard_PID_sim(e, 1, 1, 0, delay=delay), expected, rtol=0, atol=0)
    close(ci.standard_PID_sim(np.array([3, 4, 6, 5.0]), 2, 0, 0), [0, 2, 6, 4], rtol=0, atol=0)


@pytest.mark.parametrize("runs", [None, [], [[0, 4, 4]]])
def test_standard_pid_fit(runs):
    e = np.array([0, 1, 1, 1.0])
    err, y = ci.standard_PID_fit(e, np.array([50, 52, 53, 54.0]), 1, 1, 0, slice_list=runs)
    assert err == 0.0
    close(y, [50, 52, 53, 54], rtol=0, atol=1e-13)


def test_standard_pid_against_scipy(rng):
    e = rng.standard_normal(300)
    mv = rng.standard_normal(300)
    runs = [[0, 100, 100], [120, 300, 180]]
    num = np.hstack([np.zeros(2), [1.2 + 1.2 / 30 * 2 + 1.2 * 5 / 2, -1.2 - 2 * 1.2 * 5 / 2,
                                   1.2 * 5 / 2]])
    close(ci.standard_PID_sim(e, 1.2, 30, 5, 2, 2, runs), ref_model_sim(num, [1, -1], e, runs),
          rtol=1e-11)
    err, y = ci.standard_PID_fit(e, mv, 1.2, 30, 5, 2, 2, runs)
    ref_err, ref_y = ref_model_fit(num, [1, -1], e, mv, runs)
    close(err, ref_err, rtol=1e-11)
    close(y, ref_y, rtol=1e-11)


@pytest.mark.parametrize("kw, exc", [
    ({"TS": 0}, ZeroDivisionError), ({"TS": 0.0}, ZeroDivisionError),
    ({"delay": -1}, ValueError), ({"delay": 1.5}, TypeError),
])
def test_standard_pid_errors(kw, exc):
    with pytest.raises(exc):
        ci.standard_PID_sim(np.arange(5.0), 1, 1, 1, **kw)
    with pytest.raises(IndexError):
        ci.standard_PID_sim(np.zeros(0), 1, 1, 1)


# --------------------------------------------------------------------------------------------
# Typical frequency of one signal


@pytest.mark.parametrize("n, ts, k", [(100, 1, 5), (64, 3, 7), (99, 2, 20)])
def test_typical_frequency_of_a_sinusoid(n, ts, k):
    y = np.sin(2 * np.pi * k * np.arange(n) / n)
    w, spec, freqs = ci.find_typical_freq(y, TS=ts)
    close(w, 2 * np.pi * k / (n * ts), rtol=1e-14)
    assert len(spec) == 1 and spec.dtype == np.complex128 and freqs.dtype == np.float64
    close(abs(spec[0]), 0.5, rtol=1e-12)


def test_typical_frequency_constant_signal():
    w, spec, freqs = ci.find_typical_freq(np.full(16, 3.0))
    assert w == 0.0 and freqs.tolist() == [0.0] and spec.tolist() == [3.0 + 0j]


def test_typical_frequency_share_must_exceed_threshold():
    n = 64
    t = np.arange(n)
    y = np.cos(2 * np.pi * 4 * t / n) + np.cos(2 * np.pi * 9 * t / n) * 0.6
    e = np.abs(np.fft.rfft(y) / n) ** 2
    share = max(e) / sum(e)
    _, _, f1 = ci.find_typical_freq(y, threshold=share * (1 - 1e-9))
    _, _, f2 = ci.find_typical_freq(y, threshold=share)
    assert len(f1) == 1 and len(f2) == 2


@pytest.mark.parametrize("threshold, ts, min_omega", [(0.8, 1, 0.0), (0.5, 2, 0.3), (1.0, 1, 0.0),
                                                      (0.0, 5, 0.05), (0.95, 1, 1.0)])
def test_typical_frequency_against_numpy(rng, threshold, ts, min_omega):
    y = rng.standard_normal(257).cumsum()
    got = ci.find_typical_freq(y, threshold, ts, min_omega)
    ref = ref_find_typical_freq(y, threshold, ts, min_omega)
    close(got[0], ref[0], rtol=1e-11)
    close(got[1].real, ref[1].real, rtol=1e-9, atol=1e-12)
    close(got[1].imag, ref[1].imag, rtol=1e-9, atol=1e-12)
    close(got[2], ref[2], rtol=0, atol=0)
    if threshold >= 1.0:
        assert len(got[2]) == 129


def test_typical_frequency_nan_and_binding():
    w, spec, freqs = ci.find_typical_freq(np.array([1.0, NAN, 2.0, 3.0]), 1)
    assert math.isnan(w) and len(freqs) == 3
    w1 = ci.find_typical_freq(np.sin(np.arange(50.0)), 1, 1.9)
    w2 = ci.find_typical_freq(np.sin(np.arange(50.0)), 1.0, 1)
    close(w1[0], w2[0], rtol=0, atol=0)
    with pytest.raises(TypeError):
        ci.find_typical_freq(np.arange(5.0), "x")
    with pytest.raises(TypeError, match="Argument 'TS' has incorrect type"):
        ci.find_typical_freq(np.arange(5.0), TS=None)


@pytest.mark.parametrize("y, kw", [
    (np.zeros(0), {}), (np.arange(6.0), {"TS": 0}), (np.zeros(8), {}),
    (np.arange(8.0), {"min_omega": 10.0}),
])
def test_typical_frequency_errors(y, kw):
    with np.errstate(all="ignore"):
        with pytest.raises(ZeroDivisionError):
            ci.find_typical_freq(y, **kw)


def test_task_accepts_a_plain_score_list(monkeypatch):
    calls = recording_estimator(monkeypatch, {"MV_fit_error_pct": 50.0})
    sp, pv = np.ones(650), np.full(650, 0.5)
    out, _ = ci.Task_43(sp, [0.0] * 650, pv, [], [100] * 650, {}, {}, {})
    assert out == {"CTRL_identify": {}} and calls[0][3] == [[0, 650, 650]]
    with pytest.raises(TypeError):
        ci.Task_43([1.0] * 650, [0.0] * 650, [0.5] * 650, [], [100] * 650, {}, {}, {})
    np.testing.assert_array_equal(calls[0][0], np.full(650, 0.5))


def test_estimator_joins_through_the_module_name(monkeypatch, rng):
    real = ci.join_nan_array
    seen = []

    def join(arr):
        seen.append(arr)
        return real(arr)

    monkeypatch.setattr(ci, "join_nan_array", join)
    e, mv = pid_loop(rng, 60)
    got = ci.PID_estimator(e, mv)
    assert len(seen) == 5
    assert seen[0] is got["MVsim"] and seen[2] is got["MVsim_P"] and seen[4] is got["MVsim_D"]


# --------------------------------------------------------------------------------------------
# Size arguments far beyond the record: the result a record of 20 samples allows, at once

BIG = 2**30


@pytest.mark.parametrize("build", [
    lambda y, u, o: ci.arx_FAI_gen2(y, u, o),
    lambda y, u, o: ci.arx_sliced_FAI_gen3(y, u, o),
    lambda y, u, o: ci.arx_sliced_FAI_gen3(y, u, o, [[0, 20], [5, 15]], "linear"),
    lambda y, u, o: ci.arx_sliced_FAI_gen2(y, u, o, np.ones(20)),
    lambda y, u, o: ci.arx_sliced_FAI_gen2(y, u, list(o), np.r_[np.ones(9), 0, np.ones(10)]),
    lambda y, u, o: ci.arx_sliced_FAI_gen2(y, u, np.array(o), np.ones(20)),  # through numpy
], ids=["gen2", "gen3", "gen3-runs", "masked", "masked-cut", "masked-array-order"])
@pytest.mark.parametrize("order", [[BIG, 2, 0], [1, BIG, 0], [0, 3, BIG], [2**40, 0, 0],
                                   [0, 2**40, 2**40], [2**40 + 1, 0, 0], [1, 1, 2**70],
                                   [2**58, 2**58, 2**90]])
def test_row_builders_with_orders_beyond_the_record(rng, build, order):
    y, u = rng.normal(size=20), rng.normal(size=20)
    fai, yy, yi = build(y, u, order)
    assert fai.shape == (0, order[0] + order[1]) and fai.dtype == np.float64
    assert yy.shape == (0, 1) and yy.dtype == np.float64
    assert yi.shape == (0, 1) and yi.dtype == np.int64


@pytest.mark.parametrize("build", [
    lambda y, u, o: ci.arx_FAI_gen2(y, u, o),
    lambda y, u, o: ci.arx_sliced_FAI_gen3(y, u, o),
    lambda y, u, o: ci.arx_sliced_FAI_gen2(y, u, o, np.ones(20)),
])
@pytest.mark.parametrize("order", [[2**61, 2**61, 0], [2**62, 0, 3], [2**63, 0, 0],
                                   [1, 2**64, 2**64]])
def test_row_builders_refuse_what_numpy_refuses(rng, build, order):
    # No row, but a column count numpy cannot hold: numpy's own refusal of np.zeros((0, cols)).
    with pytest.raises(ValueError) as numpy_refusal:
        np.zeros((0, order[0] + order[1]))
    y, u = rng.normal(size=20), rng.normal(size=20)
    with pytest.raises(ValueError) as refusal:
        build(y, u, order)
    assert str(refusal.value) == str(numpy_refusal.value)


@pytest.mark.parametrize("order", [[25, 2, 0], [2, 25, 1], [2**27, 2, 0], [1, 3, 2**27],
                                   [0, 2**27, 0]])
def test_arx_model_with_orders_beyond_the_record(rng, order):
    # No regression row: the least-squares solution of the empty system is zero, the model a
    # pure delay of zero gain, and no run is long enough to simulate.
    u, y = arx_loop(rng, 20)
    na, nb, nk = order
    d = ci.controller_esitmator(u, y, 1, order)
    assert list(d) == MODEL_KEYS
    num, den = d["param1"]
    assert den.shape == (na + 1,) and num.shape == (nk + nb,)
    assert den[0] == 1.0 and np.count_nonzero(den) == 1 and np.count_nonzero(num) == 0
    assert d["Gain_sign"] == 0.0 and type(d["Gain_sign"]) is np.float64
    assert math.isnan(d["MV_sim_error_pct"]) and np.isnan(d["MVsim"]).all()
    if max(order) < 100:  # the numpy/scipy formulation, where its arrays are small
        fai, yy, _ = ci.arx_sliced_FAI_gen3(y, u, order)
        theta = np.linalg.lstsq(fai, yy, rcond=None)[0].ravel()
        close(den, np.hstack([1, theta[:na]]))
        close(num, np.hstack([np.zeros(nk), theta[na:]]))
        irf = signal.lfilter(num, den, np.hstack([1, np.zeros(30)]))
        assert d["Gain_sign"] == np.sign(sum(irf))
        err, sim = ref_fit2(num, den, u, y)
        close(d["MV_sim_error_pct"], err)
        close(d["MVsim"], sim)


@pytest.mark.parametrize("nk", [2**61, 2**62, 2**70])
def test_arx_model_refuses_the_delay_numpy_refuses(rng, nk):
    # No row, and a numerator of nk leading zeros that np.zeros(nk) refuses: numpy's own error.
    with pytest.raises(ValueError) as numpy_refusal:
        np.zeros(nk)
    u, y = arx_loop(rng, 20)
    with pytest.raises(ValueError) as refusal:
        ci.controller_esitmator(u, y, 1, [1, 1, nk])
    assert str(refusal.value) == str(numpy_refusal.value)


@pytest.mark.parametrize("delay", [17, 19, 20, 2**30, 2**62])
@pytest.mark.parametrize("runs", [None, [[0, 12], [12, 20]]])
@pytest.mark.parametrize("kind", ["array", "list", "nan"])
def test_standard_pid_with_a_dead_time_beyond_the_record(rng, delay, runs, kind):
    # A causal filter's first n outputs read only its first n coefficients: every dead time
    # from the record's length on gives the simulation that a dead time of 25 samples gives.
    e = rng.normal(size=20)
    mv = rng.normal(size=20)
    if kind == "nan":
        e[7] = NAN
    ev = list(e) if kind == "list" else e
    coeffs = [1.2 + 1.2 / 30 * 2 + 1.2 * 5 / 2, -1.2 - 2 * 1.2 * 5 / 2, 1.2 * 5 / 2]
    num = np.hstack([np.zeros(min(delay, 25)), coeffs])
    close(ci.standard_PID_sim(ev, 1.2, 30, 5, 2, delay, runs),
          ref_model_sim(num, [1, -1], e, runs), rtol=1e-11)
    err, y = ci.standard_PID_fit(e, mv, 1.2, 30, 5, 2, delay, runs)
    ref_err, ref_y = ref_model_fit(num, [1, -1], e, mv, runs)
    close(err, ref_err, rtol=1e-11)
    close(y, ref_y, rtol=1e-11)
