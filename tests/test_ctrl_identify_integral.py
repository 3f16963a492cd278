"""Least squares of the integral controller model: the lagged-rows solver (normal equations with
refinement, streamed QR) against numpy's lstsq on a corpus of simulated loops, and the module's
integral model and controller phase analysis against numpy/scipy formulations of the same
steps, written here."""

import threading

import numpy as np
import pytest
from scipy import signal

import loopguard._kernels as kern
import loopguard.ctrl_identify as ci

from oracles import ref_phase_slices

NAN = float("nan")
TAPS = 50


# --------------------------------------------------------------------------------------------
# Corpus: loops simulated at one sample per second


def simulate_loop(rng, n, *, gain=1.5, tau=40.0, dead=4, kp=0.6, ti=30.0, td=0.0, tf=2.0,
                  noise=0.02, sp_offset=0.0, sp_every=0, sp_step=4.0, load_walk=0.01,
                  load_offset=0.0, sine=(0.0, 300.0), stiction=None, manual=(), pv_res=0.0,
                  op_res=0.01):
    """A PI or PID controller (velocity form, derivative filtered with time constant tf, output
    clamped to 0..100) on a first-order-plus-dead-time process around 50 %: setpoint steps, a
    drifting, constant or sinusoidal load, measurement noise, manual stretches (output held), an
    optional sticky valve (stick band, slip jump) and the recorded resolution of PV and OP.
    Returns (SP - PV, OP) as recorded."""
    a = np.exp(-1.0 / tau)
    sp = np.full(n, 50.0 + sp_offset)
    if sp_every:
        steps = rng.choice([-1.0, 1.0], size=n // sp_every + 1) * sp_step
        sp += np.repeat(np.cumsum(steps) - steps[0], sp_every)[:n]
    load = load_offset + np.cumsum(rng.normal(size=n)) * load_walk
    load += sine[0] * np.sin(2 * np.pi * np.arange(n) / sine[1])
    meas = rng.normal(size=n) * noise
    held = np.zeros(n, bool)
    for s, e in manual:
        held[s:e] = True
    op, pv, valve = np.full(n, 50.0), np.full(n, 50.0), np.full(n, 50.0)
    x, e_prev, d_prev, d_state = 50.0, 0.0, 0.0, 0.0
    beta = tf / (tf + 1.0)
    for k in range(1, n):
        u = valve[k - dead] if k >= dead else 50.0
        x = a * x + (1 - a) * (50.0 + gain * (u - 50.0) + load[k])
        pv[k] = x + meas[k]
        if pv_res:
            pv[k] = np.round(pv[k] / pv_res) * pv_res
        e = sp[k] - pv[k]
        d_state = beta * d_state + (1 - beta) * td * (e - e_prev)
        if held[k]:
            op[k] = op[k - 1]
        else:
            step = kp * (e - e_prev) + kp / ti * e + kp * (d_state - d_prev)
            op[k] = min(max(op[k - 1] + step, 0.0), 100.0)
        e_prev, d_prev = e, d_state
        valve[k] = op[k]
        if stiction is not None:
            band, slip = stiction
            valve[k] = valve[k - 1]
            if abs(op[k] - valve[k - 1]) > band:
                valve[k] = op[k] - np.sign(op[k] - valve[k - 1]) * (band - slip)
    pv[0] = pv[1]
    op = np.round(op / op_res) * op_res if op_res else op
    return sp - pv, op


LOOPS = {
    "PI": dict(sp_every=2500),
    "PI quantised PV": dict(sp_every=3000, pv_res=0.05, noise=0.05),
    "PID": dict(kp=1.0, ti=40.0, td=8.0, sp_every=2000),
    "PI manual stretches": dict(sp_every=2500,
                                manual=[(3000, 4500), (9000, 11000), (15000, 15800)]),
    "sticky valve": dict(kp=0.5, ti=20.0, noise=0.002, load_walk=0.0, load_offset=4.0,
                         stiction=(3.0, 2.0)),
    "sine driven": dict(noise=1e-5, load_walk=0.0, sine=(20.0, 300.0), op_res=0.0),
    # A process that no longer responds: the error stays near its offset, the output ramps.
    "near-constant error": dict(gain=0.0, kp=0.05, ti=100.0, noise=2e-6, load_walk=0.0,
                                sp_offset=2.0, op_res=0.0),
    "frozen PV": dict(gain=0.0, kp=0.05, ti=100.0, noise=0.0, load_walk=0.0, sp_offset=2.0,
                      op_res=0.0),
}


class Loop:
    """One corpus loop, its phase-analysis stretches and numpy's least squares on its rows."""

    def __init__(self, ev, mv):
        self.ev, self.mv, self.slices = ev, mv, ref_phase_slices(mv)
        self.dmv = np.diff(mv, prepend=mv[0])
        a, self.b = lagged_rows(ev, self.dmv, self.slices, TAPS)
        self.want, self.wres, self.wrank, self.ws = np.linalg.lstsq(a, self.b, rcond=None)
        self.cond = self.ws[0] / self.ws[-1]
        # How far the full-matrix QR the module used before lands from numpy.
        self.before = rel(kern.lstsq(a, self.b[:, None])[0], self.want)


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(20240611)
    return {name: Loop(*simulate_loop(rng, 20000, **kw)) for name, kw in LOOPS.items()}


# --------------------------------------------------------------------------------------------
# numpy/scipy formulations


def lagged_rows(u, y, runs, nb):
    """Rows [u(m), ..., u(m-nb+1)] and targets y(m) of every run, stacked in run order."""
    rows, targets = [np.zeros((0, nb))], [np.zeros(0)]
    for s, e in runs:
        seg = u[s:e]
        if nb and len(seg) >= nb:
            rows.append(np.lib.stride_tricks.sliding_window_view(seg, nb)[:, ::-1])
            targets.append(y[s:e][nb - 1:])
        elif not nb:
            rows.append(np.zeros((len(seg), 0)))
            targets.append(y[s:e])
    return np.vstack(rows), np.concatenate(targets)


def np_integral(ev, mv, nb, slices, num=None):
    """(coefficients, fit error, simulation) of the integral model; `num` skips the solve."""
    if num is None:
        dmv = np.diff(mv, prepend=mv[0])
        num = np.linalg.lstsq(*lagged_rows(ev, dmv, slices, nb), rcond=None)[0]
    den = np.array([1, -1])
    errs, sim = [], np.full_like(ev, np.nan)
    for s1, s2 in slices:
        if s2 - s1 > nb - 1:
            n = nb - 1
            zi = signal.lfiltic(num, den, mv[s1:s1 + n][::-1], ev[s1:s1 + n][::-1])
            sim[s1 + n:s2] = signal.lfilter(num, den, ev[s1 + n:s2], zi=zi)[0]
            errs.append(np.var(sim[s1 + n:s2] - mv[s1 + n:s2]) / np.var(mv[s1 + n:s2]) * 100)
    return num, np.mean(errs), sim


def np_typical_freq(ev, mv):
    f, pxy = signal.csd(ev, mv, fs=1, nperseg=len(ev), scaling="spectrum")
    band = f >= 1 / 7200
    f2, mag = f[band], np.abs(pxy[band])
    total = max(mag.sum(), 1e-6)
    chosen, energy = [], 0.0
    for i in np.argsort(mag)[::-1]:
        energy += mag[i]
        chosen.append(i)
        if energy / total >= 0.7:
            break
    return np.average(f2[chosen], weights=mag[chosen])


def np_phase(ev, mv, num):
    """(integral index, angle, fit error) of the controller phase analysis, given the
    coefficients of its integral model."""
    slices = ref_phase_slices(mv)
    num, err, _ = np_integral(ev, mv, TAPS, slices, num)
    freq = np_typical_freq(ev, mv)
    h = signal.freqz(np.sign(sum(num)) * num, [1, -1], np.array([freq * 2 * np.pi]))[1]
    angle = np.angle(h[0], deg=True)
    index = np.interp(angle, [-90, 0], [1, 0]) if -90 <= angle <= 90 and err <= 15 else -1
    return index, angle, err


def rel(a, b):
    return np.linalg.norm(np.asarray(a) - b) / np.linalg.norm(b)


def within_numpy_sensitivity(x, want, cond, before):
    """Coefficients as close to numpy's as its own sensitivity allows (about cond * 1e-15
    relative) and never more than 10x further than the full-matrix QR (`before`)."""
    d = rel(x, want)
    assert d <= 5e-15 * cond, (d, cond)
    assert d <= 10 * max(before, 1e-15), (d, before)


# --------------------------------------------------------------------------------------------
# The solver against numpy, each path forced


@pytest.mark.parametrize("path", ["auto", "fast", "precise", "qr"])
@pytest.mark.parametrize("name", list(LOOPS))
def test_corpus_solutions_agree_with_numpy(corpus, name, path):
    lp = corpus[name]
    x, res, rank, s, taken, _, _ = kern.lagged_lstsq(lp.ev, lp.dmv, lp.slices, TAPS, path)
    assert rank == lp.wrank and s.shape == lp.ws.shape and res.shape == lp.wres.shape
    if lp.wrank < TAPS:
        # numpy's minimum-norm rules: only the QR path answers them, whatever was asked.
        assert taken == "qr"
        np.testing.assert_allclose(x, lp.want, rtol=0, atol=1e-12 * np.abs(lp.want).max())
    else:
        within_numpy_sensitivity(x, lp.want, lp.cond, lp.before)
    if path == "qr":
        assert taken == "qr"
    # Singular values: exact from a triangle (the QR's, or the one factored in double-double);
    # from the Gram eigenvalues on the fast path, where the smallest are only good to about
    # cond * eps of the largest.
    s_tol = 1e-13 * lp.ws[0] * (lp.cond if taken == "fast" else 1.0)
    np.testing.assert_allclose(s, lp.ws, rtol=0, atol=s_tol)
    np.testing.assert_allclose(res, lp.wres, rtol=1e-8, atol=1e-12 * (lp.b @ lp.b))


@pytest.mark.parametrize("path", ["fast", "precise", "qr"])
@pytest.mark.parametrize("name", [n for n in LOOPS if n != "frozen PV"])  # no typical frequency
def test_corpus_published_values_from_each_path_match_numpy(corpus, name, path):
    lp = corpus[name]
    x = kern.lagged_lstsq(lp.ev, lp.dmv, lp.slices, TAPS, path)[0]
    index, angle, err = np_phase(lp.ev, lp.mv, x)
    want_index, want_angle, want_err = np_phase(lp.ev, lp.mv, lp.want)
    assert abs(angle - want_angle) <= 1e-6
    assert (-90 <= angle <= 90) == (-90 <= want_angle <= 90)
    assert (err <= 15) == (want_err <= 15)
    assert round(index, 2) == round(want_index, 2)


def test_corpus_takes_each_path(corpus):
    taken = {name: kern.lagged_lstsq(lp.ev, lp.dmv, lp.slices, TAPS, "auto")[4]
             for name, lp in corpus.items()}
    # The externally driven sine loop (near-periodic error, cond(A) about 5e6) is solved from
    # the double-double triangle, the rank-deficient frozen PV by the QR.
    assert taken["sine driven"] == "precise" and taken["frozen PV"] == "qr", taken
    assert set(taken.values()) == {"fast", "precise", "qr"}, taken


@pytest.mark.parametrize("noise, nb, path", [
    (1e-2, 40, "fast"),     # cond(A) about 5e2
    (1e-7, 9, "precise"),   # cond(A) about 2e7: refinement of the normal equations stalls
    (1e-7, 40, "precise"),  # cond(A) about 5e7
    (1e-9, 40, "qr"),       # cond(A) about 5e9, beyond the double-double gate
])
def test_conditioning_decides_the_path(noise, nb, path):
    n = 400
    u = sine_mix(n, noise, np.random.default_rng(17))
    y = np.random.default_rng(5).normal(size=n)
    a, b = lagged_rows(u, y, [(0, n)], nb)
    want, wres, wrank, ws = np.linalg.lstsq(a, b, rcond=None)
    x, res, rank, s, taken, _, _ = kern.lagged_lstsq(u, y, [(0, n)], nb, "auto")
    assert taken == path and rank == wrank == nb
    cond = ws[0] / ws[-1]
    before = rel(kern.lstsq(a, b[:, None])[0], want)
    within_numpy_sensitivity(x, want, cond, before)
    np.testing.assert_allclose(s, ws, rtol=0, atol=1e-13 * ws[0] * (cond if taken == "fast" else 1))
    np.testing.assert_allclose(res, wres, rtol=1e-8)


@pytest.mark.parametrize("n", [1, 7, 8, 9, 1000, 1003])
@pytest.mark.parametrize("kind", ["wide", "cancelling", "integers"])
def test_double_double_product_sums_are_exact_to_twice_the_precision(n, kind):
    from fractions import Fraction

    rng = np.random.default_rng(n)
    if kind == "wide":
        a = rng.normal(size=n) * 10.0 ** rng.uniform(-8, 8, n)
        b = rng.normal(size=n) * 10.0 ** rng.uniform(-8, 8, n)
    elif kind == "cancelling":  # terms of 1e8 whose sum is about 1e-8
        a = rng.normal(size=n) * 1e4
        b = a.copy() * (1 + 1e-12 * rng.normal(size=n))
        b[n // 2:] *= -1
        a[n // 2:] = a[:n - n // 2][::-1]
        b[n // 2:] = -b[:n - n // 2][::-1] * (1 + 1e-16)
    else:  # sums of large integers, exact in neither double nor numpy
        a = rng.integers(2**40, 2**50, n).astype(float)
        b = rng.integers(2**40, 2**50, n).astype(float)
    hi, lo = kern.product_sum(a, b)
    exact = sum((Fraction(x) * Fraction(y) for x, y in zip(a, b)), Fraction(0))
    scale = n * np.max(np.abs(a)) * np.max(np.abs(b))
    assert abs(Fraction(hi) + Fraction(lo) - exact) <= Fraction(n * n * 2.0**-100 * scale)
    assert hi + lo == hi  # normalised: lo below half an ulp of hi
    assert abs(Fraction(hi) - exact) <= abs(exact) * Fraction(2.0**-52) + Fraction(
        n * n * 2.0**-100 * scale)


def packet_dot(a, b):
    """a . b in the order of Eigen's two-value packets: running sums over packets 0, 2, 4, ...
    and 1, 3, 5, ..., added, then the packet left over, then the two lanes, then a last odd
    value (Python floats: each product and sum rounded on its own)."""
    n = len(a)
    if n < 2:
        return float(a[0] * b[0]) if n == 1 else 0.0
    whole2, whole = n // 4 * 4, n // 2 * 2
    p0 = [a[0] * b[0], a[1] * b[1]]
    if whole > 2:
        p1 = [a[2] * b[2], a[3] * b[3]]
        for i in range(4, whole2, 4):
            p0 = [p0[0] + a[i] * b[i], p0[1] + a[i + 1] * b[i + 1]]
            p1 = [p1[0] + a[i + 2] * b[i + 2], p1[1] + a[i + 3] * b[i + 3]]
        p0 = [p0[0] + p1[0], p0[1] + p1[1]]
        if whole > whole2:
            p0 = [p0[0] + a[whole2] * b[whole2], p0[1] + a[whole2 + 1] * b[whole2 + 1]]
    r = p0[0] + p0[1]
    if n > whole:
        r += a[whole] * b[whole]
    return float(r)


# Lengths that reach every tail of the loops: rows in blocks of 16 or 8, then 4, then one by
# one; sums over whole packets, an odd packet, a last odd value.
@pytest.mark.parametrize("length", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 22, 1031])
def test_lag_products_keep_their_order_on_every_instruction_set(length):
    rng = np.random.default_rng(length)
    nb, m0 = 11, 13  # taps: a group of 8 or 4 and the rest one by one
    u = rng.normal(size=m0 + length + 2)
    y = rng.normal(size=u.size)
    x = rng.normal(size=nb)
    r = np.empty(length)
    for i in range(length):
        v = y[m0 + i]
        for j in range(nb):
            v -= x[j] * u[m0 + i - j]
        r[i] = v
    lags = [u[m0 - j:m0 - j + length] for j in range(nb)]
    want = (r, packet_dot(r, r), [0.0 + packet_dot(a, r) for a in lags],
            [0.0 + packet_dot(a, u[m0:m0 + length]) for a in lags],
            [0.0 + packet_dot(a, y[m0:m0 + length]) for a in lags])
    base = kern.lag_products(u, y, m0, length, x, "baseline")
    for got, w in zip(base, want):
        assert np.asarray(got).tobytes() == np.asarray(w, dtype=float).tobytes()
    avx = kern.lag_products(u, y, m0, length, x, "avx")
    if avx is not None:
        for got, b in zip(avx, base):
            assert np.asarray(got).tobytes() == np.asarray(b).tobytes()


def sine_mix(n, noise, rng):
    t = np.arange(n)
    return np.sin(2 * np.pi * t / 37) + 0.5 * np.sin(2 * np.pi * t / 11 + 1) + noise * rng.normal(
        size=n)


@pytest.mark.parametrize("series, runs, nb", [
    ("noise", [(0, 400)], 1),
    ("noise", [(0, 400)], 7),
    ("noise", [(0, 30), (35, 200), (190, 400)], 7),  # overlapping runs share samples
    ("noise", [(150, 10**9), (80, 20), (60, 60), (500, 600), (0, 5)], 7),  # clipped, empty
    ("noise", [(0, 9), (20, 28)], 7),  # 3 + 2 rows: fewer than the taps
    ("noise", [(0, 13)], 7),  # as many rows as taps
    ("noise", [(10, 14)], 7),  # no row
    ("noise", [(0, 400)], 0),
    ("ramp", [(0, 400)], 5),
    ("constant", [(0, 400)], 5),  # rank 1
    ("pure sines", [(0, 400)], 9),  # rank 4
    ("near sines", [(0, 400)], 9),  # full rank, cond about 2e6
    ("near sines", [(0, 400)], 40),  # cond about 5e6
])
@pytest.mark.parametrize("path", ["auto", "fast", "precise", "qr"])
def test_solver_shapes_and_rank_rules_match_numpy(series, runs, nb, path):
    rng = np.random.default_rng(17)
    n = 400
    u = {"noise": lambda: rng.normal(size=n),
         "ramp": lambda: np.arange(n) * 0.01 + rng.normal(size=n) * 0.1,
         "constant": lambda: np.full(n, 0.7),
         "pure sines": lambda: sine_mix(n, 0.0, rng),
         "near sines": lambda: sine_mix(n, 1e-6, rng)}[series]()
    y = rng.normal(size=n)
    a, b = lagged_rows(u, y, runs, nb)
    want, wres, wrank, ws = np.linalg.lstsq(a, b, rcond=None)
    x, res, rank, s, taken, _, _ = kern.lagged_lstsq(u, y, runs, nb, path)
    assert x.shape == want.shape and res.shape == wres.shape and s.shape == ws.shape
    assert rank == wrank
    scale = max(np.abs(want).max(), 1e-300) if want.size else 1.0
    cond = ws[0] / ws[-1] if ws.size and ws[-1] > 0 else 1e16
    np.testing.assert_allclose(x, want, rtol=0, atol=max(5e-15 * cond, 1e-13) * scale)
    np.testing.assert_allclose(res, wres, rtol=1e-10, atol=1e-12 * (b @ b))


@pytest.mark.parametrize("bad", [NAN, np.inf, -np.inf])
@pytest.mark.parametrize("path", ["auto", "fast", "precise", "qr"])
def test_solver_non_finite_samples(bad, path):
    rng = np.random.default_rng(3)
    u, y = rng.normal(size=300), rng.normal(size=300)
    runs = [(0, 100), (150, 300)]
    # In a row of the matrix: numpy raises LinAlgError, the solver says so.
    u_bad = u.copy()
    u_bad[170] = bad
    with pytest.raises(np.linalg.LinAlgError):
        np.linalg.lstsq(*lagged_rows(u_bad, y, runs, 5), rcond=None)
    assert kern.lagged_lstsq(u_bad, y, runs, 5, path) is None
    # Between the runs no row reads it.
    u_gap = u.copy()
    u_gap[120] = bad
    want = np.linalg.lstsq(*lagged_rows(u_gap, y, runs, 5), rcond=None)[0]
    np.testing.assert_allclose(kern.lagged_lstsq(u_gap, y, runs, 5, path)[0], want,
                               rtol=1e-12)
    # In a target: numpy's solution is NaN throughout; only the QR path reproduces it.
    y_bad = y.copy()
    y_bad[200] = bad
    want = np.linalg.lstsq(*lagged_rows(u, y_bad, runs, 5), rcond=None)[0]
    x, res, rank, s, taken, _, _ = kern.lagged_lstsq(u, y_bad, runs, 5, path)
    assert np.isnan(want).all() and np.isnan(x).all() and rank == 5 and taken == "qr"


# --------------------------------------------------------------------------------------------
# The module: integral model and controller phase analysis (automatic path)


@pytest.mark.parametrize("name", list(LOOPS))
def test_corpus_integral_model_matches_numpy(corpus, name):
    lp = corpus[name]
    d = ci.integral_controller_esitmator(lp.ev, lp.mv, 1, TAPS, lp.slices)
    num, err, sim = np_integral(lp.ev, lp.mv, TAPS, lp.slices, lp.want)
    if lp.wrank == TAPS:
        within_numpy_sensitivity(d["param1"][0], num, lp.cond, lp.before)
    else:
        np.testing.assert_allclose(d["param1"][0], num, rtol=0, atol=1e-12 * np.abs(num).max())
    assert d["Gain_sign"] == np.sign(sum(num))
    assert (d["MV_sim_error_pct"] <= 15) == (err <= 15)
    assert d["MV_sim_error_pct"] == pytest.approx(err, rel=1e-6, abs=1e-9)
    np.testing.assert_allclose(d["MVsim"], sim, rtol=0, atol=1e-9 * np.nanmax(np.abs(lp.mv)))


@pytest.mark.parametrize("name", list(LOOPS))
def test_corpus_published_phase_values_match_numpy(corpus, name):
    lp = corpus[name]
    try:
        index, angle, err = np_phase(lp.ev, lp.mv, lp.want)
    except ZeroDivisionError:  # no cross spectrum in the band (an error constant throughout)
        d = ci.controller_typical_angle_detection(lp.ev, lp.mv)  # not computed, no error
        assert d["controller_integral_index"] == -1 and d["controller_typical_angle"] == -1
        return
    d = ci.controller_typical_angle_detection(lp.ev, lp.mv)
    assert abs(d["controller_typical_angle"] - angle) <= 1e-6
    assert (-90 <= d["controller_typical_angle"] <= 90) == (-90 <= angle <= 90)
    assert (d["MV_sim_err_pct"] <= 15) == (err <= 15)
    assert round(d["controller_integral_index"], 2) == round(index, 2)


def test_corpus_loops_in_threads_match_sequential(corpus):
    loops = [(lp.ev, lp.mv, lp.slices) for lp in corpus.values()]
    seq = [ci.integral_controller_esitmator(ev, mv, 1, TAPS, sl)["param1"][0]
           for ev, mv, sl in loops]
    got = [None] * len(loops)

    def work(i):
        ev, mv, sl = loops[i]
        for _ in range(3):
            got[i] = ci.integral_controller_esitmator(ev, mv, 1, TAPS, sl)["param1"][0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(loops))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(got, seq):
        np.testing.assert_array_equal(a, b)


# --------------------------------------------------------------------------------------------
# The module: which rows are solved without forming them


@pytest.fixture
def pi(corpus):
    return corpus["PI"].ev[:3000].copy(), corpus["PI"].mv[:3000].copy()


@pytest.mark.parametrize("convert", [
    lambda ev: ev.tolist(),
    lambda ev: np.repeat(ev, 2)[::2],  # a strided view
    lambda ev: np.asarray(ev, dtype=">f8"),
    lambda ev: ev.astype(np.float32),
])
@pytest.mark.parametrize("nb, runs", [(TAPS, [[0, 1400], [1500, 3000]]), (3, None), (4, [])])
def test_integral_model_input_forms_agree(pi, convert, nb, runs):
    ev, mv = pi
    ev_in = convert(ev)
    ev64 = np.asarray(ev_in, dtype=np.float64)
    d = ci.integral_controller_esitmator(ev_in, mv, 1, nb, runs)
    num = np_integral(ev64, mv, nb, runs or [[0, len(ev)]])[0]
    np.testing.assert_allclose(d["param1"][0], num, rtol=1e-9)


@pytest.mark.parametrize("nb", [np.int64(5), True])
def test_integral_model_other_tap_counts_agree(pi, nb):
    ev, mv = pi
    d = ci.integral_controller_esitmator(ev, mv, 1, nb, [[0, 1500]])
    num = np_integral(ev, mv, int(nb), [[0, 1500]])[0]
    np.testing.assert_allclose(d["param1"][0], num, rtol=1e-9, atol=1e-12)


def test_integral_model_unequal_lengths_use_the_row_builder(pi):
    ev, mv = pi
    longer = np.r_[ev, np.ones(50)]
    d = ci.integral_controller_esitmator(longer, mv, 1, 5, [[0, 3000]])
    num = np_integral(ev, mv, 5, [[0, 3000]])[0]
    np.testing.assert_allclose(d["param1"][0], num, rtol=1e-9)


def test_integral_model_solves_the_rows_of_a_replaced_builder(monkeypatch, pi):
    ev, mv = pi
    original = ci.arx_sliced_FAI_gen3

    def doubled_targets(*args, **kwargs):
        fai, y, idx = original(*args, **kwargs)
        return fai, 2 * y, idx

    base = ci.integral_controller_esitmator(ev, mv, 1, 5)["param1"][0]
    monkeypatch.setattr(ci, "arx_sliced_FAI_gen3", doubled_targets)
    np.testing.assert_allclose(ci.integral_controller_esitmator(ev, mv, 1, 5)["param1"][0],
                               2 * base, rtol=1e-12)


def test_integral_model_uses_a_replaced_row_builder_per_run(monkeypatch, pi):
    ev, mv = pi
    original = ci.arx_FAI_gen2

    def negated_rows(y, u, order):
        fai, yy, idx = original(y, u, order)
        return -fai, yy, idx

    base = ci.integral_controller_esitmator(ev, mv, 1, 5)["param1"][0]
    monkeypatch.setattr(ci, "arx_FAI_gen2", negated_rows)
    np.testing.assert_allclose(ci.integral_controller_esitmator(ev, mv, 1, 5)["param1"][0],
                               -base, rtol=1e-12)
