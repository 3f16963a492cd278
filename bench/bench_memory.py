"""Memory a long-running host keeps after a call: each case in a fresh process, after a small
call that loads everything lazily loaded, the resident memory (VmRSS) and the heap in use
(mallinfo2: bytes in use in the heap plus bytes of mapped blocks) before the call and after it
returned, its response dropped and garbage collected; the numpy/scipy formulation of the same
heavy work beside ours. Also the peak RSS rise of the call.

Cases: Loopguard_main on a week, a month and a month of awkward length (2,592,043 samples, a
product of two large primes, so that every spectrum of the record needs a convolution plan);
cycle_scan.fft_and_find_peak of 10,000,019 samples (a prime); and a series of five month-long
calls of distinct lengths, the memory kept after the last.

Also a host loop over four month-long records of distinct lengths, plain and decorated with
utilities.timer (the package then calls the host's loop back): the memory kept after each
record, inside the loop, its result dropped.

Run: python bench/bench_memory.py (make bench runs it). Internal modes: --case NAME [--numpy],
--loop [--timer].
"""

import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import ctypes
import gc
import json
import subprocess
import sys

import numpy as np

WEEK, MONTH, MONTH_AWKWARD, PEAK_N = 604_800, 2_592_000, 2_592_043, 10_000_019
SERIES = [2_592_000, 2_590_817, 2_593_331, 2_591_203, 2_592_043]
LOOP = SERIES[:4]


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use():
    """Bytes the C library's allocator has handed out and not got back: in its heaps
    (uordblks) and as blocks mapped apart (hblkhd)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class _Sink:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


def run_case(name, numpy_side):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_workflow import assess, np_workflow, request

    import loopguard.cycle_scan as cs

    out = sys.stdout
    sys.stdout = _Sink()
    if name == "peak":
        rng = np.random.default_rng(7)
        y = rng.normal(size=PEAK_N) + np.sin(np.arange(PEAK_N) * 0.01)
        if numpy_side:
            warm = lambda: np.abs(np.fft.rfft(y[:1000]))  # noqa: E731
            call = lambda: np.abs(np.fft.rfft(y - y.mean()))  # noqa: E731
        else:
            warm = lambda: cs.fft_and_find_peak(y[:1000], 1, None, None, False)  # noqa: E731
            call = lambda: cs.fft_and_find_peak(y, 1, None, None, False)  # noqa: E731
        reqs = None
    else:
        sizes = {"week": [WEEK], "month": [MONTH], "awkward": [MONTH_AWKWARD],
                 "series": SERIES}[name]
        reqs = [request(n) for n in sizes]
        small = request(7200)
        if numpy_side:
            d = small["loop_data"]
            warm = lambda: np_workflow(d["SP"], d["OP"], d["PV"])  # noqa: E731

            def call():
                for r in reqs:
                    e = r["loop_data"]
                    np_workflow(e["SP"], e["OP"], e["PV"])
        else:
            warm = lambda: assess(small)  # noqa: E731

            def call():
                for r in reqs:
                    assess(r)
    warm()
    gc.collect()
    rss0, heap0 = status_bytes("VmRSS"), heap_in_use()
    reset_peak()
    result = call()
    peak = status_bytes("VmHWM")
    del result
    gc.collect()
    rss1, heap1 = status_bytes("VmRSS"), heap_in_use()
    sys.stdout = out
    print(json.dumps({"kept_rss": rss1 - rss0, "kept_heap": heap1 - heap0,
                      "peak_rise": peak - rss0}))


def run_loop(timed):
    """The kept RSS after each record of a host loop, the loop decorated with utilities.timer
    when `timed`."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_workflow import assess, request

    import loopguard.utilities as ut

    out = sys.stdout
    sys.stdout = _Sink()
    reqs = [request(n) for n in LOOP]
    assess(request(7200))
    gc.collect()
    rss0 = status_bytes("VmRSS")

    def loop():
        kept = []
        for r in reqs:
            result = assess(r)
            del result
            gc.collect()
            kept.append(status_bytes("VmRSS") - rss0)
        return kept

    kept = (ut.timer(loop) if timed else loop)()
    sys.stdout = out
    print(json.dumps({"kept_rss": kept}))


def child(name, numpy_side):
    args = [sys.executable, os.path.abspath(__file__), "--case", name]
    if numpy_side:
        args.append("--numpy")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    mb = 1 << 20
    print("Memory kept after a call, above the process's level before it (fresh process per case)")
    print(f"{'case':<34}{'kept RSS':>10}{'kept heap':>11}{'peak rise':>11}"
          f"{'numpy RSS':>11}{'numpy heap':>12}")
    labels = {"week": f"Loopguard_main, {WEEK:,}", "month": f"Loopguard_main, {MONTH:,}",
              "awkward": f"Loopguard_main, {MONTH_AWKWARD:,}",
              "series": f"5 month-long calls, then kept",
              "peak": f"fft_and_find_peak, {PEAK_N:,}"}
    for name, label in labels.items():
        ours, ref = child(name, False), child(name, True)
        print(f"{label:<34}{ours['kept_rss'] / mb:>8.1f}MB{ours['kept_heap'] / mb:>9.1f}MB"
              f"{ours['peak_rise'] / mb:>9.1f}MB{ref['kept_rss'] / mb:>9.1f}MB"
              f"{ref['kept_heap'] / mb:>10.1f}MB")
    print()
    print("A host loop over four month-long records: RSS kept after each record, inside the loop")
    for label, timed in (("plain loop", False), ("loop decorated with timer", True)):
        args = [sys.executable, os.path.abspath(__file__), "--loop"] + (["--timer"] if timed else [])
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        kept = json.loads(out.strip().splitlines()[-1])["kept_rss"]
        print(f"{label:<34}" + "".join(f"{k / mb:>8.1f}MB" for k in kept))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--loop":
        run_loop("--timer" in sys.argv[2:])
    elif len(sys.argv) > 2 and sys.argv[1] == "--case":
        run_case(sys.argv[2], "--numpy" in sys.argv[3:])
    else:
        main()
