"""The FFT at the lengths a host meets: smooth ones (a day of 1 s samples, powers of two, the
analysis windows) and awkward ones (large prime factors, primes, the truncated windows of 900 to
2000 samples). For each length, in a fresh process (after calls at other lengths, as a host's
process has made): the first call, which plans the length, and the median of repeats; numpy's
rfft beside them; the accuracy against numpy (largest difference over the largest bin, and the
worst relative difference over the bins above 1e-3 of the largest), and the distance of ours and
of numpy's from the exact transform (scipy's FFT in extended precision), over the largest bin.

The transform is timed as the peak search's whole-window spectrum (cycle_scan.fft_and_find_peak
without decimation): the FFT plus a straight-line fit, magnitudes and a scan of the bins.

Run: python bench/bench_fft.py (make bench runs it). Internal mode: --length N.
"""

import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.fft

SMOOTH = [1024, 2048, 65536, 86400, 100000]
AWKWARD = [951, 1001, 1543, 1999, 72001, 80518, 82927, 86633, 96983, 99991]
WARM_UP = [1000, 69997]  # lengths no row uses


def series(n):
    """A noisy oscillating measurement of n samples."""
    rng = np.random.default_rng(n)
    t = np.arange(n)
    return 50 + 3 * np.sin(2 * np.pi * t / 170.0) + np.cumsum(rng.normal(0, 0.02, n)) + \
        rng.normal(0, 0.1, n)


def length_child(n):
    import loopguard.cycle_scan as cs

    for m in WARM_UP:
        cs.fft_and_find_peak(series(m), 1, None, None, False)
    y = series(n)
    t0 = time.perf_counter()
    r = cs.fft_and_find_peak(y, 1, None, None, False)
    first = time.perf_counter() - t0
    repeat = []
    for _ in range(15):
        t0 = time.perf_counter()
        cs.fft_and_find_peak(y, 1, None, None, False)
        repeat.append(time.perf_counter() - t0)
    yd = r["y_detrend"]
    ref = []
    for _ in range(15):
        t0 = time.perf_counter()
        np.fft.rfft(yd)
        ref.append(time.perf_counter() - t0)
    want = np.fft.rfft(yd) * (1 / len(yd))
    diff = np.abs(r["yfft"] - want)
    peak = np.abs(want).max()
    big = np.abs(want) > 1e-3 * peak
    # the exact transform, to about 1e-19: scipy's FFT in extended precision
    exact = scipy.fft.rfft(yd.astype(np.longdouble)) * (1 / np.longdouble(len(yd)))
    scale = float(np.abs(exact).max())
    print(json.dumps({"first": first, "repeat": statistics.median(repeat),
                      "numpy": statistics.median(ref), "max_rel": diff.max() / peak,
                      "bin_rel": (diff[big] / np.abs(want[big])).max(),
                      "ours_exact": float(np.abs(r["yfft"] - exact).max()) / scale,
                      "numpy_exact": float(np.abs(want - exact).max()) / scale}))


def main():
    print("FFT of one series (fft_and_find_peak without decimation), a fresh process per length;"
          " medians of repeats; numpy's column is its rfft alone, without the fit and the scan")
    print(f"{'samples':>8} {'factors':<16} {'first call':>11} {'repeat':>9} {'first/rep':>9} "
          f"{'numpy rfft':>11}  {'max diff':>9} {'worst bin':>9}  {'from exact':>10} {'numpy':>8}")
    worst = [0.0, 0.0, 0.0, 0.0]
    for label, lengths in (("smooth", SMOOTH), ("awkward", AWKWARD)):
        print(f"  {label}")
        for n in lengths:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--length", str(n)],
                                 capture_output=True, text=True, check=True).stdout
            r = json.loads(out.splitlines()[-1])
            keys = ("max_rel", "bin_rel", "ours_exact", "numpy_exact")
            worst = [max(w, r[key]) for w, key in zip(worst, keys)]
            print(f"{n:>8} {factors(n):<16} {r['first'] * 1e3:>9.3f}ms {r['repeat'] * 1e3:>7.3f}ms "
                  f"{r['first'] / r['repeat']:>9.2f} {r['numpy'] * 1e3:>9.3f}ms  "
                  f"{r['max_rel']:>9.1e} {r['bin_rel']:>9.1e}  {r['ours_exact']:>10.1e} "
                  f"{r['numpy_exact']:>8.1e}")
    print(f"against numpy, worst over the lengths: {worst[0]:.1e} of the largest bin, "
          f"{worst[1]:.1e} relative on bins above 1e-3 of it")
    print(f"from the exact transform (extended precision), worst over the lengths: ours "
          f"{worst[2]:.1e}, numpy's {worst[3]:.1e} of the largest bin")


def factors(n):
    f, p = [], 2
    while p * p <= n:
        while n % p == 0:
            f.append(p)
            n //= p
        p += 1
    if n > 1:
        f.append(n)
    out = []
    for p in sorted(set(f)):
        e = f.count(p)
        out.append(str(p) if e == 1 else f"{p}^{e}")
    return "*".join(out)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--length":
        length_child(int(sys.argv[2]))
    else:
        main()
