"""Hosts that scale out with processes: the entry function mapped by process pools, a request
refused inside a worker, processes forked while other threads are inside the package, a host
process that ends while its daemon threads are inside the package, and a host that embeds
Python and joins its thread after finalising the interpreter.

Every wait is bounded: a pool that never answers or a child that hangs fails its test."""

import concurrent.futures
import copy
import hashlib
import json
import multiprocessing
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import sysconfig
import tempfile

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
import gc, io, json, sys
import numpy as np
sys.path.insert(0, {tests!r})
import cold_threads
import loopguard.cycle_scan as cs
import loopguard.loop_dispatch as ld
from heap_probe import libc, resident

def heap():
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd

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


def run_memory_script(script):
    """What a memory script prints (JSON), run in a fresh interpreter that imports from tests/."""
    tests = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", script.format(tests=tests)],
                          capture_output=True, text=True, check=True, timeout=600)
    return json.loads(done.stdout)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator and shadow memory change the figures")
def test_memory_kept_after_a_long_call_is_bounded():
    kept = run_memory_script(KEPT_SCRIPT)
    for name in ("week", "peak search"):
        rss, heap = kept[name]
        assert rss <= 64 << 20, (name, rss)
        assert heap <= 40 << 20, (name, heap)
    assert kept["mapped apart"]


# A host that ends while a daemon thread is inside the package: inside a whole assessment, or
# importing the modules and then calling. Each case exits with the host's own status and its
# output, at delays that catch the thread in different steps; the host ends by returning
# (status 0) or by sys.exit(3).
EXIT_HOST = pathlib.Path(__file__).with_name("exit_host.py")
EXIT_CASES = [("day", 0.05, 0), ("day", 0.4, 3), ("day", 1.2, 0), ("day", 2.5, 3),
              ("month", 0.05, 3), ("month", 1.0, 0), ("month", 2.5, 3),
              ("import", 0.05, 0), ("import", 0.3, 3), ("import", 0.8, 0), ("import", 2.0, 3)]


def test_host_ends_while_daemon_threads_are_inside_the_package():
    procs = [(work, seconds, status, subprocess.Popen(
        [sys.executable, str(EXIT_HOST), work, str(seconds), str(status)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
             for work, seconds, status in EXIT_CASES]
    failures = []
    for work, seconds, status, proc in procs:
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
        if proc.returncode != status or not out.startswith(want):
            failures.append(f"{work} after {seconds} s: status {proc.returncode}, output "
                            f"{out!r}\n{err[-2000:]}")
    assert not failures, "\n".join(failures)


# A host that embeds Python, finalises the interpreter while a thread of its own is inside the
# package, then cancels that thread and joins it: the interpreter ends the thread, and the
# package's frames do not keep it from ending (the join returns).
EMBED_SOURCE = pathlib.Path(__file__).with_name("embed_host.c")


def embedding_flags():
    """What python3.12-config --cflags --ldflags --embed gives, from this interpreter's build
    configuration."""
    var = sysconfig.get_config_var
    return [f"-I{var('INCLUDEPY')}", f"-L{var('LIBDIR')}", f"-L{var('LIBPL')}",
            f"-lpython{var('LDVERSION')}", *var("LIBS").split(), *var("SYSLIBS").split(),
            f"-Wl,-rpath,{var('LIBDIR')}", "-pthread"]


def sanitizer_runtimes():
    """LD_PRELOAD for a program of the sanitizer run: the runtimes this process has, ASan's first
    (the run takes LD_PRELOAD out of the environment of the programs tests start)."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/libasan" in line or "/libubsan" in line}
    return ":".join(sorted(paths, key=lambda path: "/libasan" not in path))


def test_an_embedders_thread_ended_by_finalisation_can_be_joined(tmp_path):
    program = tmp_path / "embed_host"
    require_c_build(build_c(["-O1", "-o", str(program), str(EMBED_SOURCE), *embedding_flags()]),
                    "the embedding host")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if os.path.isdir(p)))
    if SANITIZED:
        env["LD_PRELOAD"] = sanitizer_runtimes()
    done = subprocess.run([str(program)], capture_output=True, text=True, env=env,
                          timeout=ANSWER_SECONDS)
    assert (done.returncode, done.stdout) == (0, "joined\n"), done.stderr[-3000:]


# Record-long storage of the package has one home, the pool: a preloaded shim counts the C
# library's blocks of 128 KB or more whose innermost caller outside the C and C++ runtimes is
# the package's own code (its core library or a module), during long calls of every module
# (long_calls.py). The sanitizer runtime replaces malloc and must come first in the process, so
# the shim cannot sit in front of it there.
SHIM_SOURCE = pathlib.Path(__file__).with_name("big_blocks_shim.c")

SHIM_SCRIPT = r"""
import ctypes, json, os, sys
sys.path.insert(0, {tests!r})
import long_calls
import loopguard
shim = ctypes.CDLL(None)
folder = os.path.dirname(loopguard.__file__).encode()
failed = long_calls.run_all(lambda name: shim.lgshim_during(name.encode()),
                            lambda: shim.lgshim_watch(folder))
shim.lgshim_report({report!r}.encode())
print(json.dumps(failed))
"""


def build_c(args):
    """Whether the first C compiler found builds with these arguments."""
    for cc in ("cc", "gcc", "clang"):
        try:
            subprocess.run([cc, *args], check=True, capture_output=True)
            return True
        except (OSError, subprocess.CalledProcessError):
            continue
    return False


def require_c_build(built, what):
    if not built:  # CI installs a compiler (the build needs it): there, a missing one fails
        if os.environ.get("CI") == "true":
            pytest.fail(f"no C compiler to build {what}", pytrace=False)
        pytest.skip(f"no C compiler to build {what}")


def build_shim(folder):
    lib = folder / "big_blocks_shim.so"
    return lib if build_c(["-O2", "-shared", "-fPIC", "-o", str(lib), str(SHIM_SOURCE)]) else None


def readable_sites(report):
    """The shim's report, a site per paragraph: what ran, its blocks, and its callers (C++ names
    demangled where the library exports them; a module's own functions show as offsets)."""
    out, shown = [], 0
    for line in report.splitlines():
        if line.startswith(("site ", "lost ")):
            out.append(("\n" if out else "") + line)
            shown = 0
            continue
        shown += 1
        if shown > 10:  # the package's frames come first; the interpreter's tell nothing
            continue
        path, offset, symbol = line.split(" ", 2)
        name = pathlib.Path(path).name
        if symbol != "?":
            try:
                symbol = subprocess.run(["c++filt", symbol], capture_output=True, text=True,
                                        check=True).stdout.strip()
            except (OSError, subprocess.CalledProcessError):
                pass
        out.append(f"    {name} {offset} {symbol[:160]}")
    return "\n".join(out)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime replaces malloc and must be "
                    "preloaded first: an allocation shim cannot sit in front of it")
def test_no_record_long_block_of_the_package_comes_from_the_c_library(tmp_path):
    lib = build_shim(tmp_path)
    require_c_build(lib is not None, "the allocation shim")
    report = tmp_path / "sites.txt"
    code = SHIM_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), report=str(report))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, LD_PRELOAD=str(lib)), timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    # every call ran to its end: a refusal would leave its later steps unchecked
    assert json.loads(done.stdout.strip().splitlines()[-1]) == []
    sites = report.read_text()
    if sites:
        pytest.fail("blocks of 128 KB or more from the C library, by call site (site COUNT "
                    "LARGEST DURING, then its callers):\n" + readable_sites(sites), pytrace=False)


# The C library's mapping threshold, as a host sees it: in a fresh interpreter, arrays of 1, 4,
# 8 and 16 MB made by numpy (malloc) before any call, and after a call on a day, a week and a
# month of awkward length, are blocks mapped apart (mallinfo2's count of them goes up by one):
# no block the package freed moved the threshold. The first probe follows the imports (which
# move the threshold below 1 MB themselves); the script frees no large block after it (that
# alone would move it): the records are made in small pieces and every probe array is kept.
THRESHOLD_SCRIPT = r"""
import contextlib, gc, io, json, sys
import numpy as np
sys.path.insert(0, {tests!r})
import long_calls
import loopguard.loop_dispatch as ld
from heap_probe import libc
kept = []

def mapped_apart():
    # The heap's free top goes back to the system first: a block the heap can serve from free
    # space it holds is never mapped apart, whatever the threshold.
    libc.malloc_trim(0)
    out = {{}}
    for mb in (1, 4, 8, 16):
        before = libc.mallinfo2().hblks
        kept.append(np.empty(mb << 17))  # mb MB of float64
        out[mb] = libc.mallinfo2().hblks == before + 1
    return out

rows = {{"no call before": mapped_apart()}}
requests = [long_calls.request(n) for n in (86_400, 604_800, long_calls.MONTH_AWKWARD)]
for name, r in zip(("after a day", "after a week", "after a month of awkward length"), requests):
    with contextlib.redirect_stdout(io.StringIO()):
        result = ld.Loopguard_main(r)
    del result
    gc.collect()
    rows[name] = mapped_apart()
print(json.dumps(rows))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator has no mapping threshold")
def test_host_arrays_stay_mapped_apart_after_long_calls():
    rows = run_memory_script(THRESHOLD_SCRIPT)
    assert rows["no call before"] == {"1": True, "4": True, "8": True, "16": True}
    assert {name: row for name, row in rows.items() if row != rows["no call before"]} == {}


# Threads of a host that assess month-long records side by side: what the process keeps
# resident once they all ended and their results went, above its level before them (after a
# small call that loaded everything), and how much the C library's free heap (mallinfo2's
# fordblks, over every arena) grew. The pool keeps at most its bound, the plans theirs.
THREADS_SCRIPT = r"""
import contextlib, gc, io, json, sys, threading
import numpy as np
sys.path.insert(0, {tests!r})
import long_calls
import loopguard.loop_dispatch as ld
from heap_probe import libc, resident

base = long_calls.request(2_592_000 + 7 * 16)
lengths = [2_592_000 + 7 * k for k in range(16)]  # a month each, every call a length of its own
with contextlib.redirect_stdout(io.StringIO()):
    ld.Loopguard_main(long_calls.request(7200))
    gc.collect()
    before, free_before = resident(), libc.mallinfo2().fordblks
    errors = []

    def work(k):
        try:
            for n in lengths[2 * k:2 * k + 2]:
                ld.Loopguard_main({{"loop_info": dict(base["loop_info"]),
                                   "loop_data": {{c: v[:n] for c, v in base["loop_data"].items()}},
                                   "loop_property": {{p: dict(v) for p, v in
                                                     base["loop_property"].items()}}}})
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    gc.collect()
    kept, free_heap = resident() - before, libc.mallinfo2().fordblks - free_before
print(json.dumps({{"kept": kept, "free_heap": free_heap, "errors": errors}}))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator and shadow memory change the figures")
def test_memory_kept_after_threads_assess_month_long_records():
    out = run_memory_script(THREADS_SCRIPT)
    assert out["errors"] == []
    assert out["kept"] <= 64 << 20, out["kept"] / (1 << 20)
    # Of that, the C library's heap holds no record-long block the package freed: its free
    # space grew by the threads' small change only (the pool and the plans keep the rest).
    assert out["free_heap"] <= 16 << 20, out["free_heap"] / (1 << 20)


# A host whose own native library, built from the same Eigen headers with plain malloc, sits in
# the process's global symbol scope (loaded RTLD_GLOBAL before the package, as an embedding
# executable's or a preloaded library's symbols are) and has tuned Eigen's cache sizes: the
# package's least-squares calls and a day's assessment with diagnosis answer byte for byte as in
# a process without that library. Neither the host's copies of Eigen's functions (whose blocks
# the package would free, and the reverse) nor its settings reach the package.
HOST_EIGEN_SOURCE = pathlib.Path(__file__).with_name("host_eigen.cpp")

HOST_EIGEN_SCRIPT = r"""
import contextlib, ctypes, io, os, pickle, sys
import numpy as np
if {library!r}:
    host = ctypes.CDLL({library!r}, mode=os.RTLD_GLOBAL)
    host.host_eigen_work.restype = ctypes.c_double
    host.host_eigen_work(30)
sys.path.insert(0, {tests!r})
import long_calls
import loopguard.ctrl_identify as ci
import loopguard.loop_dispatch as ld
ev, mv = long_calls.pi_loop(20_000)
runs = [[100, 6_000], [6_600, 19_950]]
out = {{"controller_esitmator": ci.controller_esitmator(ev, mv, 1, [2, 2, 0], runs),
        "60 parameters": ci.controller_esitmator(ev, mv, 1, [30, 30, 0], runs),
        "integral_controller_esitmator": ci.integral_controller_esitmator(ev, mv, 1, 50, runs),
        "_estimate_PID_param": ci._estimate_PID_param(np.diff(mv, prepend=mv[0]), ev, 1, None,
                                                      "PID"),
        "controller_typical_angle_detection": ci.controller_typical_angle_detection(ev, mv)}}
np.random.seed(11)  # the diagnosis text draws from numpy's global generator
with contextlib.redirect_stdout(io.StringIO()):
    out["Loopguard_main"] = ld.Loopguard_main(long_calls.request(86_400), True)
with open({answers!r}, "wb") as f:
    pickle.dump({{name: pickle.dumps(result) for name, result in out.items()}}, f)
"""


def host_eigen_library(tmp_path):
    """The host's Eigen library, built once for each text of its source: compiling Eigen's
    decompositions takes most of a minute, and the plain and the sanitizer runs of the suite load
    the same library."""
    key = hashlib.sha256(HOST_EIGEN_SOURCE.read_bytes()).hexdigest()[:16]
    library = pathlib.Path(tempfile.gettempdir()) / f"loopguard-test-host-eigen-{key}.so"
    if library.is_file():
        return library
    built_here = tmp_path / "libhost_eigen.so"
    for cxx in ("g++", "c++"):
        try:
            built = subprocess.run([cxx, "-O2", "-shared", "-fPIC", "-I/usr/include/eigen3",
                                    "-o", str(built_here), str(HOST_EIGEN_SOURCE)],
                                   capture_output=True, text=True)
            break
        except OSError:
            continue
    else:  # CI installs one (the build needs it): there, a missing one fails
        if os.environ.get("CI") == "true":
            pytest.fail("no C++ compiler to build the host's Eigen library", pytrace=False)
        pytest.skip("no C++ compiler to build the host's Eigen library")
    assert built.returncode == 0, built.stderr[-3000:]
    # Whole or not at all, also for a run beside this one.
    partial = library.with_name(f"{library.name}.{os.getpid()}")
    shutil.copyfile(built_here, partial)
    os.replace(partial, library)
    return library


def test_another_eigen_library_in_the_global_scope_changes_no_answer(tmp_path):
    library = host_eigen_library(tmp_path)
    tests = str(pathlib.Path(__file__).parent)
    procs = {}
    for name, lib in (("alone", ""), ("with host Eigen", str(library))):
        answers = tmp_path / f"{name}.pickle"
        script = HOST_EIGEN_SCRIPT.format(library=lib, tests=tests, answers=str(answers))
        procs[name] = (answers, subprocess.Popen([sys.executable, "-c", script],
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                 text=True))
    for name, (answers, proc) in procs.items():
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, f"{name}: status {proc.returncode}\n{err[-3000:]}"
    alone, hosted = (pickle.loads(answers.read_bytes()) for answers, _ in procs.values())
    assert [name for name in alone if hosted[name] != alone[name]] == []


CORE_LIBRARY = next((pathlib.Path(ld.__file__).parent / "lib").glob("libloopguard_core*.so"))
# The C names the modules take from the core library: the unwinding personality every library of
# the package wraps, and the numpy C API table the runtime fills once.
CORE_C_NAMES = ("__wrap___gxx_personality_v0", "lg_rt_numpy_api")


def test_core_library_exports_the_package_interface_only():
    try:
        done = subprocess.run(["nm", "-D", "--defined-only", "-C", str(CORE_LIBRARY)],
                              capture_output=True, text=True, check=True)
    except OSError:  # binutils comes with the compiler that built the package
        if os.environ.get("CI") == "true":
            pytest.fail("no nm to read the core library's symbols", pytrace=False)
        pytest.skip("no nm to read the core library's symbols")
    names = [line.split(" ", 2)[2] for line in done.stdout.splitlines() if line.count(" ") >= 2]
    foreign = [n for n in names if not n.startswith("lg::") and not n.startswith(CORE_C_NAMES)]
    assert foreign == []
    # What the modules call is there: the runtime's function type and a numeric kernel.
    assert any(n.startswith("lg::rt::make_function(") for n in names)
    assert any(n.startswith("lg::num::lstsq(") for n in names)
