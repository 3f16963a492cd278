"""Hosts that scale out with processes: the entry function mapped by process pools, a request
refused inside a worker, and processes forked while other threads are inside the package.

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
