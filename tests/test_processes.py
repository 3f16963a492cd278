"""Hosts that scale out with processes: the entry function mapped by process pools, a request
refused inside a worker, processes forked while other threads are inside the package, and a
host process that ends while its daemon threads are inside the package.

Every wait is bounded: a pool that never answers or a child that hangs fails its test."""

import concurrent.futures
import copy
import json
import multiprocessing
import pathlib
import subprocess
import sys

import pytest

import cold_threads
import loopguard.loop_dispatch as ld
from compare import SANITIZED

# Generous: a worker of the sanitizer build starts and assesses far slower than a plain one.
ANSWER_SECONDS = 180

# Small loops of different lengths (the first call at a length plans its transforms).
REQUESTS = [cold_threads.loop_request(n, k) for n, k in [(1900, 0), (2417, 1), (3001, 2)]]


def refused_request():
    """PV one sample short: CustomError 1003."""
    request = cold_threads.loop_request(1900, 0)
    request["loop_data"]["PV"] = request["loop_data"]["PV"][:-1]
    return request


def serial(request):
    """The entry function's answer in this process (it changes the request's loop_info)."""
    return ld.Loopguard_main(copy.deepcopy(request))


@pytest.fixture(scope="module")
def spawn_pool():
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        yield pool


@pytest.fixture(scope="module")
def forkserver_executor():
    context = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        yield executor


def map_with(runner, pool, executor, requests):
    if runner == "spawn Pool.map":
        return pool.map_async(ld.Loopguard_main, requests).get(ANSWER_SECONDS)
    return list(executor.map(ld.Loopguard_main, requests, timeout=ANSWER_SECONDS))


RUNNERS = ["spawn Pool.map", "forkserver ProcessPoolExecutor.map"]


@pytest.mark.parametrize("runner", RUNNERS)
def test_pools_map_the_entry_function_as_serial_calls_answer(
        runner, spawn_pool, forkserver_executor, capfd):
    want = [serial(r) for r in REQUESTS]
    got = map_with(runner, spawn_pool, forkserver_executor, REQUESTS)
    capfd.readouterr()  # the printed inputs of every call
    assert len(got) == len(REQUESTS)
    cold_threads.assert_same(got, want)
    # Each loop ran the whole workflow (not stopped early), so the comparison covers its scores.
    assert all(r["work_flow_ctrl"] == 0 and r["loop_result"]["Monitor_Res_Msg_EN"] for r in got)


@pytest.mark.parametrize("runner", RUNNERS)
def test_request_refused_in_a_worker_raises_custom_error_in_the_parent(
        runner, spawn_pool, forkserver_executor, capfd):
    with pytest.raises(ld.CustomError) as here:
        serial(refused_request())
    with pytest.raises(ld.CustomError) as there:
        map_with(runner, spawn_pool, forkserver_executor, [REQUESTS[0], refused_request()])
    capfd.readouterr()
    assert type(there.value) is ld.CustomError
    assert there.value.args == here.value.args == ("SP, OP, PV, WPV数据长度不一致。",)
    assert str(there.value) == str(here.value)
    assert there.value.error_code == here.value.error_code == 1003
    # The pool outlives the refusal: it answers the next requests.
    cold_threads.assert_same(map_with(runner, spawn_pool, forkserver_executor, REQUESTS[:1]),
                             [serial(REQUESTS[0])])
    capfd.readouterr()


FORK_SCRIPT = pathlib.Path(__file__).with_name("fork_threads.py")


# The sanitizer runtime's allocator (GCC 12) holds its own locks across fork: a child forked
# while another thread allocates can hang inside the sanitizer's malloc, whatever the package
# does. The plain build's allocator is safe across fork, so the test runs there.
@pytest.mark.skipif(SANITIZED,
                    reason="the sanitizer's allocator is not safe across fork in threaded processes")
def test_processes_forked_while_threads_plan_and_fill_caches_never_hang(tmp_path):
    # fork_threads.py stops forking at the first hang; each hang costs its wait of a minute.
    path = tmp_path / "forks.json"
    proc = subprocess.run([sys.executable, str(FORK_SCRIPT), "8", "2", str(path), "stop"],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    counts = json.loads(path.read_text())
    assert counts == {"children": {"ok": 8}, "pools": {"ok": 2}, "thread_errors": []}


# A long-running host's view of memory: in a fresh interpreter that has assessed a short loop
# before, the resident memory and the C library's heap in use (mallinfo2: bytes in the heap plus
# blocks mapped apart) after one call returned and its result went, against before the call.
KEPT_SCRIPT = r"""
import ctypes, gc, io, json, sys
import numpy as np
sys.path.insert(0, {tests!r})
import cold_threads
import loopguard.cycle_scan as cs
import loopguard.loop_dispatch as ld

class MallInfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]

def heap():
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd

def resident():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

def request(n):
    r = cold_threads.loop_request(1, 0)
    t = np.arange(n)
    r["loop_data"] = {{"SP": np.full(n, 50.0), "MODE": np.ones(n),
                      "PV": 50 + 3 * np.sin(t / 170) + 0.2 * np.cos(t * 1.3),
                      "OP": 40 + 5 * np.sin(t / 170 + 1) + 0.1 * np.cos(t * 0.7)}}
    return r

sys.stdout = io.StringIO()  # the entry function prints MODE and WPV
ld.Loopguard_main(request(7200))
week, y = request(604800), np.random.default_rng(1).standard_normal(10_000_019)
kept = {{}}
for name, call in (("week", lambda: ld.Loopguard_main(week)),
                   ("peak search", lambda: cs.fft_and_find_peak(y, 1, None, None, False))):
    gc.collect()
    rss, used = resident(), heap()
    result = call()
    del result
    gc.collect()
    kept[name] = [resident() - rss, heap() - used]
# the C library still maps a large block apart from its heap, as it does before any call
before = libc.mallinfo2().hblkhd
block = libc.malloc(24 << 20)
kept["mapped apart"] = libc.mallinfo2().hblkhd - before >= 24 << 20
libc.free(block)
sys.stdout = sys.__stdout__
print(json.dumps(kept))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator and shadow memory change the figures")
def test_memory_kept_after_a_long_call_is_bounded():
    tests = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", KEPT_SCRIPT.format(tests=tests)],
                          capture_output=True, text=True, check=True, timeout=600)
    kept = json.loads(done.stdout)
    for name in ("week", "peak search"):
        rss, heap = kept[name]
        assert rss <= 64 << 20, (name, rss)
        assert heap <= 40 << 20, (name, heap)
    assert kept["mapped apart"]


# A host that ends while a daemon thread is inside the package: inside a whole assessment, or
# importing the modules and then calling. Each case exits with the host's own status and its
# output, at delays that catch the thread in different steps.
EXIT_HOST = pathlib.Path(__file__).with_name("exit_host.py")
EXIT_CASES = [("day", s) for s in (0.05, 0.4, 1.2, 2.5)] + [
    ("month", s) for s in (0.05, 1.0, 2.5)] + [("import", s) for s in (0.05, 0.3, 0.8, 2.0)]


def test_host_ends_while_daemon_threads_are_inside_the_package():
    procs = [(work, seconds, subprocess.Popen(
        [sys.executable, str(EXIT_HOST), work, str(seconds)], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)) for work, seconds in EXIT_CASES]
    failures = []
    for work, seconds, proc in procs:
        try:
            out, err = proc.communicate(timeout=ANSWER_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failures.append(f"{work} after {seconds} s: no end\n{err[-2000:]}")
            continue
        # The thread is caught inside a call (an assessment of a day or a month is never between
        # two calls for long) or inside the imports and short calls.
        want = "host ends: inside=True" if work != "import" else "host ends: inside="
        if proc.returncode != 3 or not out.startswith(want):
            failures.append(f"{work} after {seconds} s: status {proc.returncode}, output "
                            f"{out!r}\n{err[-2000:]}")
    assert not failures, "\n".join(failures)
