"""Work for the thread tests, run in a fresh interpreter so that every FFT plan cache starts
empty and a crash ends only that interpreter.

    python cold_threads.py <job set> <threads|sequential> <result file>

Each job set is a list of call lists, one per thread. In `threads` mode the lists run at once,
one thread each, released together; in `sequential` mode they run one after the other in the
main thread. The results, in list order, are pickled into the result file.
"""

import contextlib
import io
import pickle
import sys
import threading
import traceback

import numpy as np


def loop_request(n, k):
    """An oscillating automatic loop of n samples; k varies the period."""
    t = np.arange(n)
    data = {
        "SP": np.full(n, 50.0),
        "PV": 50 + 3 * np.sin(t / (10 + 5 * k)) + 0.2 * np.cos(t * 1.3),
        "OP": 40 + 5 * np.sin(t / (10 + 5 * k) + 1),
        "MODE": np.ones(n),
    }
    return {
        "loop_info": {"data_sampling_time": 1, "disp_sampling_time": 1, "loop_id": 7,
                      "loop_name": "t"},
        "loop_data": {key: list(v) for key, v in data.items()},
        "loop_property": {"Three_Sigma": {"flag": 0, "auto": 0.0},
                          "WPV_High_Limit": {"manual": 0}, "WPV_Low_Limit": {"manual": 0}},
    }


def signals(n, k):
    t = np.arange(n)
    x = np.sin(t / (12 + k)) + 0.3 * np.cos(t * 1.3)
    y = np.cos(t / (12 + k) + 0.4) + 0.1 * np.sin(t * 0.7)
    return x, y


def kernel_jobs():
    """Eight threads, each calling the FFT users of four modules on record lengths of its own,
    so that the calls of every thread plan while the others plan too."""
    import loopguard.ctrl_identify as ci
    import loopguard.cycle_scan as cs
    import loopguard.loop_dispatch as ld
    import loopguard.reset_excess as rx

    calls = [
        lambda n, k: cs.fft_and_find_peak(signals(n, k)[0], 1, resample_flag=False),
        lambda n, k: rx.get_diff_angle(*signals(n, k)),
        lambda n, k: ci.find_typical_freq(signals(n, k)[0]),
        lambda n, k: ci.find_typical_freq2(*signals(n, k)),
        lambda n, k: ld.Loopguard_main(loop_request(n, k)),
    ]
    jobs = []
    for k in range(8):
        todo = []
        for j in range(10):
            n = 1501 + 11 * (10 * k + j)  # distinct over every (k, j)
            todo.append((lambda f=calls[(k + j) % len(calls)], n=n, k=k: f(n, k)))
        jobs.append(todo)
    return jobs


def workflow_jobs():
    """Four loops of lengths that no other test uses, each assessed twice in its thread."""
    import loopguard.loop_dispatch as ld

    jobs = []
    for k in range(4):
        n = 4011 + 731 * k
        jobs.append([lambda n=n, k=k: ld.Loopguard_main(loop_request(n, k))] * 2)
    return jobs


JOBS = {"kernels": kernel_jobs, "workflow": workflow_jobs}


def main(job_set, mode, path):
    jobs = JOBS[job_set]()
    results = [[] for _ in jobs]
    errors = []
    if mode == "sequential":
        for out, todo in zip(results, jobs):
            out.extend(call() for call in todo)
    else:
        start = threading.Barrier(len(jobs))

        def run(out, todo):
            try:
                start.wait()
                out.extend(call() for call in todo)
            except BaseException:  # reported by the test, with the thread's traceback
                errors.append(traceback.format_exc())

        threads = [threading.Thread(target=run, args=(out, todo))
                   for out, todo in zip(results, jobs)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    with open(path, "wb") as f:
        pickle.dump({"results": results, "errors": errors}, f)


def run(job_set, mode, tmp_path, timeout=300):
    """Runs a job set in a fresh interpreter; returns its results. A crash, a hang or an
    exception in a thread fails the calling test."""
    import subprocess

    path = tmp_path / f"{job_set}-{mode}.pickle"
    try:
        proc = subprocess.run([sys.executable, __file__, job_set, mode, str(path)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{job_set} ({mode}) still running after {timeout} s") from None
    assert proc.returncode == 0, (
        f"{job_set} ({mode}) ended with code {proc.returncode}:\n{proc.stderr[-3000:]}")
    with open(path, "rb") as f:
        out = pickle.load(f)
    assert out["errors"] == [], "\n".join(out["errors"])
    return out["results"]


def assert_same(got, want, where="result"):
    """Exact equality of nested results: dicts, sequences, arrays (NaN equal to NaN), numbers."""
    assert type(got) is type(want), f"{where}: {type(got)} != {type(want)}"
    if isinstance(want, dict):
        assert list(got) == list(want), f"{where}: keys differ"
        for key in want:
            assert_same(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), f"{where}: lengths differ"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape, f"{where}: array differs"
        assert np.array_equal(got, want, equal_nan=want.dtype.kind in "fc"), f"{where} differs"
    elif isinstance(want, (float, np.floating)) and np.isnan(want):
        assert np.isnan(got), f"{where}: {got!r} != nan"
    else:
        assert got == want, f"{where}: {got!r} != {want!r}"


if __name__ == "__main__":
    with contextlib.redirect_stdout(io.StringIO()):  # the workflow prints its log lines
        main(*sys.argv[1:])
