"""Timing and printing that the benchmark scripts share."""

import time


def best_of(fn, repeat=5):
    """Best wall time in seconds of one call of fn, over `repeat` calls."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_ms(fn, repeat=5, number=3):
    """Best mean time in milliseconds of a call of fn, over `repeat` runs of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best * 1e3


def workflow():
    """The three workflow dictionaries a task takes as keywords d1, d2, d3."""
    return {"d1": {}, "d2": {}, "d3": {"error_code_all": 0, "warning_code_all": 0}}


def print_ms_table(head, width, rows, ours_ms=best_ms, ref_ms=best_ms):
    """Milliseconds per call of (name, ours, reference) rows; a row without a reference shows -."""
    print(f"{head:<{width}}{'loopguard':>12}{'numpy':>12}")
    for name, ours, ref in rows:
        t_ref = f"{ref_ms(ref):12.3f}" if ref else f"{'-':>12}"
        print(f"{name:<{width}}{ours_ms(ours):12.3f}{t_ref}")
