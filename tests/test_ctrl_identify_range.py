"""Least squares of loopguard.ctrl_identify over the whole range of finite doubles: records whose
samples reach 1e150 ... 1e308 or are scaled down to 1e-320, in the matrix and in the right side,
solved by the dense kernel and by every path of the lagged-rows kernel against numpy's lstsq, and
through the module's functions against numpy formulations of their steps; the same call gives the
same bytes every time, in this process and in one whose allocator reuses and fills blocks
differently."""

import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from scipy import signal

import loopguard._kernels as kern
import loopguard.ctrl_identify as ci

from oracles import ref_angle, ref_fit2, ref_gen3, ref_integral
from test_ctrl_identify_integral import lagged_rows, simulate_loop
from test_ctrl_identify_pid import ref_estimate

BIG = np.finfo(float).max
TINY = 2.0**-1070  # 16 units of the smallest subnormal: numpy's own rounding down there
RTOL = 1e-9

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy's overflows


def agree(got, want, rtol=RTOL, scale=None):
    """Same shape, the same infinities and NaNs, finite entries within rtol of the largest finite
    magnitude of `want` (or of `scale`), give or take numpy's rounding in the subnormal range."""
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert got.shape == want.shape
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite], want[~finite])
    assert np.isfinite(got[finite]).all(), (got, want)
    if finite.any():
        if scale is None:
            scale = np.abs(want[finite]).max()
        np.testing.assert_allclose(got[finite], want[finite], rtol=0, atol=rtol * scale + TINY)


def exact_lstsq(a, b):
    """The least-squares solution of a full-rank a, in rationals (normal equations), rounded."""
    A = [[Fraction(v) for v in row] for row in np.asarray(a)]
    B = [Fraction(v) for v in np.asarray(b).ravel()]
    n = len(A[0])
    G = [[sum(r[i] * r[j] for r in A) for j in range(n)] for i in range(n)]
    c = [sum(r[i] * y for r, y in zip(A, B)) for i in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            f = G[j][i] / G[i][i]
            G[j] = [gj - f * gi for gj, gi in zip(G[j], G[i])]
            c[j] -= f * c[i]
    x = [Fraction(0)] * n
    for i in reversed(range(n)):
        x[i] = (c[i] - sum(G[i][k] * x[k] for k in range(i + 1, n))) / G[i][i]
    return np.array([float(v) for v in x])


# --------------------------------------------------------------------------------------------
# Records: a PI loop's error and output increments, scaled or with one extreme sample


def base_record(n=600):
    ev, mv = simulate_loop(np.random.default_rng(20240611), n, sp_every=250)
    return ev, np.diff(mv, prepend=mv[0])


def spiked(v, at, value):
    v = v.copy()
    v[at] = value
    return v


# (name, u, y) from the error u and the increments y.
RECORDS = [
    *[(f"u x {su:g}, y x {sy:g}", lambda u, y, su=su, sy=sy: (u * su, y * sy)) for su, sy in [
        (1e150, 1.0), (-1e200, 1.0), (1e300, 1.0), (1.0, 1e300), (1.0, -1e150), (1e250, 1e250),
        (-1e300, 1e300), (1e300, 1e-300), (1e-150, 1.0), (-1e-300, 1.0), (1.0, 1e-300),
        (1.0, -1e-320), (1e-200, -1e-200), (1e-310, 1e-310), (-1e-320, 1e-320)]],
    *[(f"u[300] = {v:g}", lambda u, y, v=v: (spiked(u, 300, v), y))
      for v in [1e150, -1e200, 1e250, -1e300, 1e308, BIG]],
    ("y[200] = 1e300", lambda u, y: (u, spiked(y, 200, 1e300))),
    ("u[300] = 1e308, y[200] = -1e300",
     lambda u, y: (spiked(u, 300, 1e308), spiked(y, 200, -1e300))),
    ("u x (1.7e308 / max|u|)", lambda u, y: (u * (1.7e308 / np.abs(u).max()), y)),
]
# Records whose answer numpy gives to about 1e-6 only: both sides beyond its driver's range, it
# scales the solution back in two steps, and the first passes through the subnormal range. The
# exact least squares decides there.
NUMPY_ROUGH = {"u[300] = 1e308, y[200] = -1e300"}


@pytest.fixture(scope="module")
def record():
    return base_record()


@pytest.mark.parametrize("solver", ["dense", "auto", "fast", "precise", "qr"])
@pytest.mark.parametrize("name, make", RECORDS, ids=[r[0] for r in RECORDS])
def test_kernels_match_numpy_over_the_range(record, name, make, solver):
    u, y = make(*record)
    runs, nb = [(0, len(u))], 5
    a, b = lagged_rows(u, y, runs, nb)
    want_x, want_res, want_rank, want_s = np.linalg.lstsq(a, b, rcond=None)
    if solver == "dense":
        x, res, rank, s = kern.lstsq(a, b[:, None])
    else:
        x, res, rank, s = kern.lagged_lstsq(u, y, runs, nb, solver)[:4]
    assert rank == want_rank == nb
    if name in NUMPY_ROUGH:
        agree(x.ravel(), exact_lstsq(a, b))
        agree(x.ravel(), want_x, rtol=1e-5)
    else:
        agree(x.ravel(), want_x)
    agree(s, want_s)
    agree(res, want_res, scale=np.abs(want_res).max() if np.isfinite(want_res).all() else None)


@pytest.mark.parametrize("shape, sa, sb", [
    ((40, 3), 1e300, 1e-300),  # tall
    ((3, 7), -1e250, 1.0),  # wide: the minimum-norm solution
    ((2, 5), 1e-310, 1e-310),
    ((30, 4), 1e-320, 1e-200),
])
def test_dense_kernel_wide_and_several_right_sides(shape, sa, sb):
    rng = np.random.default_rng(3)
    a, b = rng.normal(size=shape) * sa, rng.normal(size=(shape[0], 2)) * sb
    b[:, 1] *= 1e-5
    want_x, want_res, want_rank, want_s = np.linalg.lstsq(a, b, rcond=None)
    x, res, rank, s = kern.lstsq(a, b)
    assert rank == want_rank
    for j in range(2):
        agree(x.reshape(want_x.shape)[:, j], want_x[:, j])
    agree(s, want_s)
    agree(res, want_res)


@pytest.mark.parametrize("make", [
    # Columns beyond the largest double: numpy answers, its largest singular values infinite.
    lambda r: np.c_[np.full(3000, 1e308), np.full(3000, -5e307), r.uniform(-1, 1, 3000) * 1.7e308],
    lambda r: np.c_[np.full(3000, BIG), np.full(3000, -BIG)],  # rank 1
    lambda r: np.c_[r.normal(size=400) * 1e300, r.normal(size=400) * 1e-300],  # rank 1
])
def test_dense_kernel_answers_where_norms_pass_the_largest_double(make):
    rng = np.random.default_rng(5)
    a = make(rng)
    b = rng.uniform(-1, 1, len(a))
    want_x, want_res, want_rank, want_s = np.linalg.lstsq(a, b, rcond=None)
    x, res, rank, s = kern.lstsq(a, b[:, None])
    assert rank == want_rank < a.shape[1] and res.shape == want_res.shape == (0,)
    agree(x.ravel(), want_x)
    # Singular values at or below the cutoff are rounding (each solver's own); those above it
    # agree, infinite where they pass the largest double.
    agree(s[:rank], want_s[:rank])
    assert (s[rank:] <= 4e-16 * len(a) * min(want_s[0], BIG)).all()


@pytest.mark.parametrize("eu, ey", [(1000, 0), (0, -1010), (-1000, 1000), (-1010, -1010)])
def test_scaling_is_exact(record, eu, ey):
    """A record scaled by powers of two (its samples still normal) is solved as the record
    itself, its answer scaled."""
    u, y = record
    got = kern.lagged_lstsq(np.ldexp(u, eu), np.ldexp(y, ey), [(0, len(u))], 5, "auto")
    want = kern.lagged_lstsq(u, y, [(0, len(u))], 5, "auto")
    assert got[4] == want[4]
    np.testing.assert_array_equal(got[0], np.ldexp(want[0], ey - eu))
    np.testing.assert_array_equal(got[3], np.ldexp(want[3], eu))


# --------------------------------------------------------------------------------------------
# The module's functions against numpy formulations of their steps


@pytest.fixture(scope="module")
def loop():
    return simulate_loop(np.random.default_rng(20240611), 3000, sp_every=2500)


def gain_sign_agrees(sign, num):
    """The sign of the taps' sum, where rounding cannot decide it (the sum of spiked records'
    taps cancels to the last digit: numpy's sign there is its own rounding's)."""
    total = sum(num)
    if abs(total) > RTOL * len(num) * np.abs(num).max():
        assert sign == np.sign(total)


# (name, error, output) from the loop's error and output.
LOOP_RECORDS = [
    *[(f"loop x {s:g}", lambda e, m, s=s: (e * s, m * s))
      for s in [1e150, -1e200, 1e300, 10**152.7, 1e-150, -1e-250, 1e-300, 1e-320]],
    *[(f"error[1234] = {v:g}", lambda e, m, v=v: (spiked(e, 1234, v), m))
      for v in [1e160, -1e200, 1e250, 1e308]],
    ("output step of 1e300", lambda e, m: (e, m + 1e300 * (np.arange(len(m)) >= 1500))),
]
LOOP_IDS = [r[0] for r in LOOP_RECORDS]


@pytest.mark.parametrize("nb", [3, 50])
@pytest.mark.parametrize("name, make", LOOP_RECORDS, ids=LOOP_IDS)
def test_integral_model_over_the_range(loop, name, make, nb):
    ev, mv = make(*loop)
    runs = [[0, 1400], [1500, 3000]]
    d = ci.integral_controller_esitmator(ev, mv, 1, nb, runs)
    want = ref_integral(ev, mv, 1, nb, runs)
    agree(d["param1"][0], want["param1"][0])
    gain_sign_agrees(d["Gain_sign"], want["param1"][0])
    agree(d["MV_sim_error_pct"], want["MV_sim_error_pct"], rtol=1e-6)
    agree(d["MVsim"], want["MVsim"], scale=np.abs(mv).max())


@pytest.mark.parametrize("name, make", LOOP_RECORDS, ids=LOOP_IDS)
def test_arx_model_over_the_range(loop, name, make):
    ev, mv = make(*loop)
    order, runs = [2, 3, 1], [[0, 1400], [1500, 3000]]
    d = ci.controller_esitmator(ev, mv, 1, order, runs)
    fai, y, idx = ref_gen3(mv, ev, order, runs)
    w2 = np.sqrt(np.ones(len(ev))[idx.reshape(-1)]).reshape(-1, 1)
    theta = np.linalg.lstsq(a=w2 * fai, b=w2 * y, rcond=None)[0].reshape(-1)
    num, den = d["param1"]
    assert den[0] == 1 and num[0] == 0
    agree(np.r_[den[1:], num[1:]], theta)
    gain_sign_agrees(d["Gain_sign"], signal.lfilter(num, den, np.r_[1.0, np.zeros(30)]))
    err, sim = ref_fit2(num, den, ev, mv, runs)
    agree(d["MV_sim_error_pct"], err, rtol=1e-6)


@pytest.mark.parametrize("kind", ["PID", "PI", "P"])
@pytest.mark.parametrize("name, make", LOOP_RECORDS, ids=LOOP_IDS)
def test_pid_fit_over_the_range(loop, name, make, kind):
    ev, mv = make(*loop)
    dmv = np.diff(mv, prepend=mv[0])
    d = ci._estimate_PID_param(dmv, ev, 1, None, kind)
    want = ref_estimate(dmv, ev, 1, None, kind)
    for res in ("estimate_res1", "estimate_res2"):
        got_x, got_r, got_rank, got_s = d[res]
        want_x, want_r, want_rank, want_s = want[res]
        assert got_rank == want_rank
        agree(got_x, want_x)
        agree(got_s, want_s)
        agree(got_r, want_r)
    agree(d["param1"], want["param1"], scale=np.abs(want["param1"]).max())


@pytest.mark.parametrize("scale", [1.0, 10**152.7, 1e200, 1e-160, 1e-300])
def test_phase_analysis_over_the_range(scale):
    ev, mv = simulate_loop(np.random.default_rng(20240611), 20000, sp_every=2500)
    d = ci.controller_typical_angle_detection(ev * scale, mv * scale)
    want = ref_angle(ev * scale, mv * scale)
    assert d["data_slice"] == want["data_slice"]
    # (NaN at 1e200, from the cross spectrum's overflow.)
    agree(d["controller_typical_angle"], want["controller_typical_angle"], rtol=1e-8, scale=100)
    agree(d["MV_sim_err_pct"], want["MV_sim_err_pct"], rtol=1e-6)
    assert round(d["controller_integral_index"], 4) == round(want["controller_integral_index"], 4)


def pid_spikes():
    """50 samples, one output step of 1e300 and one error sample of 1e308."""
    rng = np.random.default_rng(5)
    dmv, err = rng.normal(size=50), rng.normal(size=50)
    dmv[20], err[30] = 1e300, 1e308
    return dmv, err


def test_pid_fit_of_two_extreme_samples_is_the_exact_least_squares():
    dmv, err = pid_spikes()
    d = ci._estimate_PID_param(dmv, err, 1, None, "PID")
    fai, y = np.c_[err[2:], err[1:-1], err[:-2]], dmv[2:]
    exact = exact_lstsq(fai, y)
    agree(d["estimate_res1"][0].ravel(), exact, rtol=1e-15)
    assert d["estimate_res1"][2] == 3 and np.isinf(d["estimate_res1"][1]).all()
    # numpy's answer is good to about 1e-8 here only: its driver scales the solution back in two
    # steps, the first of which passes through the subnormal range.
    agree(d["estimate_res1"][0].ravel(), ref_estimate(dmv, err, 1, None, "PID")
          ["estimate_res1"][0].ravel(), rtol=1e-7)


# --------------------------------------------------------------------------------------------
# The same call, the same bytes

CALLS = '''
import hashlib, pickle
import numpy as np
import loopguard.ctrl_identify as ci

def record(kind):
    rng = np.random.default_rng(5)
    if kind == "pid":
        dmv, err = rng.normal(size=50), rng.normal(size=50)
        dmv[20], err[30] = 1e300, 1e308
        return ci._estimate_PID_param(dmv, err, 1, None, "PID")
    ev, mv = rng.normal(size=3000), np.cumsum(rng.normal(size=3000))
    ev[1234] = 1e308
    if kind == "integral":
        return ci.integral_controller_esitmator(ev, mv, 1, 50)
    return ci.controller_esitmator(ev, mv, 1, [2, 3, 0])

def digest(kind):
    return hashlib.sha256(pickle.dumps(record(kind), protocol=4)).hexdigest()
'''


@pytest.fixture(scope="module")
def calls():
    space = {}
    exec(CALLS, space)
    return space


@pytest.mark.parametrize("kind", ["pid", "integral", "arx"])
def test_same_call_same_bytes(calls, kind):
    first = calls["digest"](kind)
    assert {calls["digest"](kind) for _ in range(7)} == {first}
    # Another process, whose allocator hands out blocks in another order, each filled with a
    # pattern: storage a solver did not write would show.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0:glibc.malloc.perturb=85")
    out = subprocess.run([sys.executable, "-c", CALLS + f"print(digest({kind!r}))"], env=env,
                         capture_output=True, text=True, check=True, timeout=300)
    assert out.stdout.strip() == first
