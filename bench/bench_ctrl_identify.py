"""Controller identification: the controller phase analysis on a day and a week of 1 s samples,
and its parts (integral controller model with 50 taps, its simulation from measured history,
typical frequency from the cross spectrum), each beside the same work written with numpy and
scipy; then the integral model on a PI loop and on an oscillating loop (the least-squares path
each takes) beside the rows formed as before, with the peak memory rise of one call in a fresh
process; then small calls, whose time is mostly the Python surface and the look-up of the numpy
and scipy functions at the call."""

import statistics
import subprocess
import sys
import timeit

import numpy as np
from scipy import signal

import loopguard.ctrl_identify as ci
from loopguard.utilities import const_index_v6

from _common import best_of

# --------------------------------------------------------------------------------------------
# The same work with numpy and scipy


def np_fit2(num, den, u, yo, slice_list):
    errs, ysim = [], np.full_like(u, np.nan)
    n = max(len(den), len(num)) - 1
    for s1, s2 in ((s[0], s[1]) for s in slice_list):
        if s2 - s1 > n:
            zi = signal.lfiltic(num, den, yo[s1:s1 + n][::-1], u[s1:s1 + n][::-1])
            ysim[s1 + n:s2] = signal.lfilter(num, den, u[s1 + n:s2], zi=zi)[0]
            errs.append(np.var(ysim[s1 + n:s2] - yo[s1 + n:s2]) / np.var(yo[s1 + n:s2]) * 100)
    return np.mean(errs), ysim


def np_integral(ev, mv, nb, slice_list):
    dmv = np.diff(mv, prepend=mv[0])
    rows, ys = [], []
    for s1, s2 in ((s[0], s[1]) for s in slice_list):
        e = ev[s1:s2]
        win = np.lib.stride_tricks.sliding_window_view(e, nb)[:, ::-1]
        rows.append(win)
        ys.append(dmv[s1 + nb - 1:s2])
    num = np.linalg.lstsq(np.vstack(rows), np.concatenate(ys), rcond=None)[0]
    err, sim = np_fit2(num, np.array([1, -1]), ev, mv, slice_list)
    return num, err, sim


def np_freq2(x, y, threshold, f_min):
    f, pxy = signal.csd(x, y, fs=1, nperseg=len(x), scaling="spectrum")
    band = f_min <= f
    f2, mag = f[band], np.abs(pxy[band])
    total = max(mag.sum(), 1e-6)
    order = np.argsort(mag)[::-1]
    k = int(np.searchsorted(np.cumsum(mag[order]) / total, threshold)) + 1
    peaks = order[:k]
    return np.average(f2[peaks], weights=mag[peaks]), mag[peaks].sum() / total * 100


def np_angle(ev, mv):
    slices = phase_slices(mv)
    num, err, _ = np_integral(ev, mv, 50, slices)
    freq, _ = np_freq2(ev, mv, 0.7, 1 / 7200)
    h = signal.freqz(np.sign(num.sum()) * num, [1, -1], [freq * 2 * np.pi])[1]
    return np.angle(h[0], deg=True)


# --------------------------------------------------------------------------------------------


def pi_loop(n, seed=7):
    rng = np.random.default_rng(seed)
    pv, op = np.zeros(n), np.zeros(n)
    load = np.cumsum(rng.normal(size=n)) * 0.005
    integ = 0.0
    for k in range(1, n):
        pv[k] = 0.9 * pv[k - 1] + 0.1 * op[k - 1] + load[k]
        integ -= 0.05 * pv[k]
        op[k] = -0.5 * pv[k] + integ
    op[n // 3:n // 3 + 600] = op[n // 3]
    return -pv, op


def oscillating_loop(n, seed=11):
    """A loop driven by a periodic disturbance, read by a very quiet sensor: the error is
    near-periodic and the integral model's rows are ill-conditioned (cond about 5e6), so its
    least squares takes the triangle of the Gram matrix formed in double-double. The output
    follows a PI law and is held for 600 samples, as in pi_loop."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    ev = np.sin(2 * np.pi * t / 300) + 0.3 * np.sin(2 * np.pi * t / 97 + 1)
    ev += 1e-6 * rng.normal(size=n)
    mv = 50 + 0.5 * ev + 0.05 * np.cumsum(ev)
    mv[n // 3:n // 3 + 600] = mv[n // 3]
    return ev, mv


LOOPS = {"PI loop": pi_loop, "oscillating loop": oscillating_loop}


def phase_slices(mv):
    return [[g[0] + 20, g[1] - 5] for g in const_index_v6(mv, 20)[2] if g[2] > 500]


class RowsFormed:
    """While active, the module's row builder is a pass-through wrapper: the integral model
    then forms the N x nb rows and solves them by the full-matrix QR, as it did before it
    solved the lagged rows in place."""

    def __enter__(self):
        self.original = ci.arx_sliced_FAI_gen3
        ci.arx_sliced_FAI_gen3 = lambda *a, **k: self.original(*a, **k)

    def __exit__(self, *exc):
        ci.arx_sliced_FAI_gen3 = self.original


def taken_path(ev, mv, slices):
    import loopguard._kernels as kern
    return kern.lagged_lstsq(ev, np.diff(mv, prepend=mv[0]), slices, 50, "auto")[4]


def peak_rise_mb(loop, n, formed):
    """Peak RSS rise of one 50-tap integral-model call on n samples, in a fresh process: the
    kernel's high-water mark (VmHWM) after the call minus the resident size before it, in MB.
    The high-water mark is reset just before the call (clear_refs 5); getrusage's ru_maxrss
    would carry over the parent's peak through exec."""
    code = f"""
import contextlib, sys
sys.path.insert(0, {sys.path[0]!r})
import loopguard.ctrl_identify as ci
import bench_ctrl_identify as b

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

ev, mv = b.LOOPS[{loop!r}]({n})
slices = b.phase_slices(mv)
with b.RowsFormed() if {formed!r} else contextlib.nullcontext():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    ci.integral_controller_esitmator(ev, mv, 1, 50, slices)
    print((status("VmHWM") - before) / 1024, (ev.nbytes + mv.nbytes) / 2**20)
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    rise, inputs = (float(v) for v in out.stdout.split())
    return rise, inputs


def main():
    print("controller_typical_angle_detection (50-tap integral model, cross-spectrum frequency)")
    print(f"{'samples':>9} {'part':>28} {'loopguard':>11} {'numpy/scipy':>12} {'ratio':>7}")
    for n, repeat in ((86400, 3), (604800, 1)):
        ev, mv = pi_loop(n)
        slices = phase_slices(mv)
        num = ci.integral_controller_esitmator(ev, mv, 1, 50, slices)["param1"][0]
        den = np.array([1, -1])
        cases = [
            ("whole analysis", lambda: ci.controller_typical_angle_detection(ev, mv),
             lambda: np_angle(ev, mv)),
            ("integral model", lambda: ci.integral_controller_esitmator(ev, mv, 1, 50, slices),
             lambda: np_integral(ev, mv, 50, slices)),
            ("_model_fit2 (50 taps)", lambda: ci._model_fit2(num, den, ev, mv, slices),
             lambda: np_fit2(num, den, ev, mv, slices)),
            ("typical frequency", lambda: ci.find_typical_freq2(ev, mv, 1, 0.7, 1 / 7200),
             lambda: np_freq2(ev, mv, 0.7, 1 / 7200)),
        ]
        for name, ours_fn, ref_fn in cases:
            ours, ref = best_of(ours_fn, repeat), best_of(ref_fn, repeat)
            print(f"{n:>9} {name:>28} {ours * 1e3:>9.1f}ms {ref * 1e3:>10.1f}ms "
                  f"{ref / ours:>6.1f}x")
    d = ci.controller_typical_angle_detection(*pi_loop(86400))
    print(f"angle {d['controller_typical_angle']:.6f} deg, numpy/scipy "
          f"{np_angle(*pi_loop(86400)):.6f} deg")
    integral_paths()
    small_calls()


def integral_paths():
    """The integral model's least-squares paths, the rows formed as before, and numpy."""
    print("integral_controller_esitmator, 50 taps on the phase-analysis stretches: lagged rows "
          "solved in place (path taken) against the rows formed and solved by the full-matrix "
          "QR (as before) and numpy; peak RSS rise of one call in a fresh process")
    print(f"{'samples':>9} {'loop':>17} {'path':>7} {'in place':>10} {'rows formed':>12} "
          f"{'numpy':>10} {'peak in place':>20} {'peak rows formed':>20}")
    for n, repeat in ((86400, 3), (604800, 1)):
        for loop, make in LOOPS.items():
            ev, mv = make(n)
            slices = phase_slices(mv)
            ours = best_of(lambda: ci.integral_controller_esitmator(ev, mv, 1, 50, slices), repeat)
            with RowsFormed():
                formed = best_of(lambda: ci.integral_controller_esitmator(ev, mv, 1, 50, slices),
                                 repeat)
            ref = best_of(lambda: np_integral(ev, mv, 50, slices), repeat)
            peaks = []
            for rows_formed in (False, True):
                rise, inputs = peak_rise_mb(loop, n, rows_formed)
                peaks.append(f"{rise:7.1f} MB ({rise / inputs:4.1f}x)")
            print(f"{n:>9} {loop:>17} {taken_path(ev, mv, slices):>7} {ours * 1e3:>8.1f}ms "
                  f"{formed * 1e3:>10.1f}ms {ref * 1e3:>8.1f}ms {peaks[0]:>20} {peaks[1]:>20}")
    print("(peak figures: x the two input arrays' bytes)")


def small_calls():
    """Median time of small calls (200 samples) over 15 runs of 2000 calls each."""
    rng = np.random.default_rng(3)
    ev, mv = rng.normal(size=200), np.cumsum(rng.normal(size=200))
    num, den = np.array([0.5, -0.3, 0.1]), np.array([1, -1])
    cases = [
        ("_model_fit2, 2 runs", lambda: ci._model_fit2(num, den, ev, mv, [[0, 100], [100, 200]])),
        ("find_typical_freq2", lambda: ci.find_typical_freq2(ev, mv, 1, 0.7)),
        ("integral_controller_esitmator", lambda: ci.integral_controller_esitmator(ev, mv, 1, 3)),
        ("_fit2pid, 4 taps", lambda: ci._fit2pid(np.array([4.0, 1.0, 2.0, 2.0]))),
        ("find_typical_freq", lambda: ci.find_typical_freq(ev)),
    ]
    print("small calls, 200 samples: median of 15 x 2000 calls")
    for name, fn in cases:
        timer = timeit.Timer(fn)
        runs = [timer.timeit(2000) / 2000 * 1e6 for _ in range(15)]
        print(f"{name:>38} {statistics.median(runs):8.2f} us")


if __name__ == "__main__":
    main()
