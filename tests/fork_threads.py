"""Forks while other threads are inside the package, run in a fresh interpreter so that every
cache starts empty and a hung or crashed child ends only that interpreter's children.

    python fork_threads.py <children> <pools> <result file> [stop]

Four threads assess loops and transform records of changing lengths, so that they plan FFTs,
build spectral windows and fill caches all the time. Meanwhile the main thread forks <children>
children one after the other, each doing the same kind of work, and then starts <pools>
fork-start process pools that map that work. A child that
has not ended after CHILD_SECONDS, or a pool that has not answered after POOL_SECONDS, counts
as hung and is killed; with `stop`, nothing more is forked after the first hang. The counts are
written as JSON to the result file.
"""

import contextlib
import io
import itertools
import json
import multiprocessing
import os
import signal
import sys
import threading
import time
import traceback
import warnings

from cold_threads import loop_request, signals

# Imported once, before any thread starts: an import inside the work could leave the module's
# import lock held by another thread at a fork.
import loopguard.cycle_scan as cs
import loopguard.loop_dispatch as ld
import loopguard.reset_excess as rx

CHILD_SECONDS = 60
POOL_SECONDS = 90

# The work is numbered: thread i takes the numbers 2003 + 2 i + 8 j, the forked processes the
# odd numbers from 1000003 on, handed out by the main thread before it forks (a lock shared with
# the threads could be held at the fork).
FORK_NUMBERS = itertools.count(1000003, 2)

SIGNAL = signals(70000, 3)


def work(n):
    """FFT peak searches on records of 10000 to 69999 samples, a cross-spectrum phase and a
    whole assessment, at lengths that change from one number to the next, so that most calls
    plan transforms and build windows."""
    k = n % 7
    for j in range(4):
        cs.fft_and_find_peak(SIGNAL[0][: 10000 + (n * 4 + j) % 60000], 1, resample_flag=False)
    m = 1800 + n % 1500
    rx.get_diff_angle(*signals(m + 1, k))
    ld.Loopguard_main(loop_request(m + 3, k))
    return n


def busy(i, stop, errors):
    try:
        for n in itertools.count(2003 + 2 * i, 8):
            if stop.is_set():
                break
            work(n)
    except BaseException:
        errors.append(traceback.format_exc())


def wait_child(pid, seconds):
    """'ok', 'failed' or 'hung' (then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return "ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def fork_child():
    n = next(FORK_NUMBERS)
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            work(n)
        except BaseException:
            code = 3
        os._exit(code)
    return wait_child(pid, CHILD_SECONDS)


def fork_pool():
    ctx = multiprocessing.get_context("fork")
    pool = ctx.Pool(2)
    try:
        numbers = [next(FORK_NUMBERS) for _ in range(4)]
        pool.map_async(work, numbers).get(POOL_SECONDS)
        outcome = "ok"
    except multiprocessing.TimeoutError:
        outcome = "hung"
    except Exception:
        outcome = "failed"
    pool.terminate()
    return outcome


def main(children, pools, path, stop_at_hang=""):
    # Forking a process that runs threads is what this exercises.
    warnings.simplefilter("ignore", DeprecationWarning)
    stop = threading.Event()
    errors = []
    threads = [threading.Thread(target=busy, args=(i, stop, errors)) for i in range(4)]
    for th in threads:
        th.start()
    counts = {"children": {}, "pools": {}}
    try:
        time.sleep(0.2)  # every thread inside its first call
        todo = [("children", fork_child)] * int(children) + [("pools", fork_pool)] * int(pools)
        for kind, fork in todo:
            outcome = fork()
            counts[kind][outcome] = counts[kind].get(outcome, 0) + 1
            if outcome == "hung" and stop_at_hang == "stop":
                break
    finally:
        stop.set()
        for th in threads:
            th.join()
    counts["thread_errors"] = errors
    with open(path, "w") as f:
        json.dump(counts, f)


if __name__ == "__main__":
    # The workflow prints its inputs: into memory, which takes no lock that a fork could leave
    # held.
    with contextlib.redirect_stdout(io.StringIO()):
        main(*sys.argv[1:])
