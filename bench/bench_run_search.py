"""Run search and window split on 10^7 samples, beside numpy formulations of the same work.

The numpy side stops at index arrays; ours also builds the Python run and gap lists that
callers receive, so the ratio is the whole call against numpy's core of it.
"""

import time

import numpy as np

import loopguard.utilities as u

N = 10_000_000
REPEAT = 5


def best(f):
    """Best time of the call itself; the result is released outside the timed region."""
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def numpy_const(s, length_threshold, tol=1e-05):
    flag = (np.abs(np.diff(s)) <= tol).astype(np.int8)
    d = np.diff(np.concatenate(([0], flag, [0])))
    start = np.flatnonzero(d == 1)
    end = np.flatnonzero(d == -1) + 1
    keep = (end - start) >= length_threshold
    return start[keep], end[keep]


def numpy_equal(s, c, length_threshold=1, tol=1e-05):
    flag = (np.abs(s - c) <= tol).astype(np.int8)
    d = np.diff(np.concatenate(([0], flag, [0])))
    start = np.flatnonzero(d == 1)
    end = np.flatnonzero(d == -1)
    keep = (end - start) >= length_threshold
    return start[keep], end[keep]


def numpy_windows(n, nperseg, overlap_ratio=0.5):
    ratio = min(overlap_ratio, 0.99) if overlap_ratio > 0 else 0.0
    noverlap = round(ratio * nperseg)
    num = int(np.ceil((n - nperseg) / (nperseg - noverlap))) + 1
    start = np.linspace(0, n - nperseg, num, endpoint=True, dtype=int)
    return start, start + nperseg


def report(name, ours, theirs):
    print(f"{name:<50} ours {ours * 1e3:9.2f} ms   numpy {theirs * 1e3:9.2f} ms   "
          f"numpy/ours {theirs / ours:6.2f}")


def main():
    rng = np.random.default_rng(0)
    # A process value: 20,000 stretches of random length, each either held constant or noisy.
    lengths = rng.integers(1, 1000, 20_000)
    held = rng.random(20_000) < 0.5
    levels = np.repeat(rng.normal(size=20_000), lengths)
    noisy = ~np.repeat(held, lengths)
    pv = levels + np.where(noisy, rng.normal(scale=1e-2, size=levels.size), 0.0)
    pv = np.resize(pv, N)
    # Worst case: isolated noisy samples at random, about 1.5 million short runs.
    scattered = np.where(rng.random(N) < 0.3, rng.normal(size=N), 1.0)
    mask = (rng.random(N // 500) < 0.5).repeat(500).astype(float)  # 0/1 validity mask

    total, runs, gaps = u.const_index_v6(pv, 60)
    s, e = numpy_const(pv, 60)
    assert [r[0] for r in runs] == s.tolist() and [r[1] for r in runs] == e.tolist()
    total, runs, gaps = u.equal_index_v6(mask, 1)
    s, e = numpy_equal(mask, 1)
    assert [r[0] for r in runs] == s.tolist() and [r[1] for r in runs] == e.tolist()
    for a, b in zip(u.get_subN_start_end_array(N, 1024, 0.5), numpy_windows(N, 1024, 0.5)):
        assert np.array_equal(a, b)

    print(f"N = {N:,} samples, best of {REPEAT}")
    for name, sig, lt in [("pv", pv, 60), ("pv", pv, 2), ("scattered", scattered, 2)]:
        print(f"const_index_v6({name}, {lt}): {len(u.const_index_v6(sig, lt)[1]):,} runs")
    print(f"equal_index_v6(mask, 1): {len(u.equal_index_v6(mask, 1)[1]):,} runs")
    report("const_index_v6(pv, 60)", best(lambda: u.const_index_v6(pv, 60)),
           best(lambda: numpy_const(pv, 60)))
    report("const_index_v6(pv, 2)", best(lambda: u.const_index_v6(pv, 2)),
           best(lambda: numpy_const(pv, 2)))
    report("const_index_v6(scattered, 2)", best(lambda: u.const_index_v6(scattered, 2)),
           best(lambda: numpy_const(scattered, 2)))
    report("const_index_v6(scattered, 10**9)  [search only]",
           best(lambda: u.const_index_v6(scattered, 10**9)),
           best(lambda: numpy_const(scattered, 10**9)))
    report("equal_index_v6(mask, 1)", best(lambda: u.equal_index_v6(mask, 1)),
           best(lambda: numpy_equal(mask, 1)))
    report("get_subN_start_end_array(N, 1024, 0.5)",
           best(lambda: u.get_subN_start_end_array(N, 1024, 0.5)),
           best(lambda: numpy_windows(N, 1024, 0.5)))
    report("get_subN_start_end_array(N, 16, 0.9)",
           best(lambda: u.get_subN_start_end_array(N, 16, 0.9)),
           best(lambda: numpy_windows(N, 16, 0.9)))


if __name__ == "__main__":
    main()
