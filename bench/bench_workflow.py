"""The whole assessment: Loopguard_main on a day and a week of 1 s loop data, beside a numpy/scipy
formulation of its heavy steps (oscillation task, windowed bias and error scores, controller
phase analysis with np.linalg.lstsq), all on one BLAS thread. Prints medians and:

- the ratio numpy/scipy over loopguard for a PI loop and a PI loop with a sticky valve (a day and
  a week each) and for an oscillating loop (a day), with the way the integral model solved its
  least squares; a week over a day for both week-long loops, for the whole call and task by task;
- the peak RSS rise of one call over the bytes of the input arrays (SP, OP, PV, MODE), each size
  in a fresh process;
- throughput of 1/2/4/8 threads beside 1/2/4/8 processes, in the same run;
- where a call spends its time, task by task, and how long each task holds the GIL (measured in
  a process with a small preloaded shim that times every release of the GIL; without a C
  compiler, estimated by a second thread that notes when it cannot run);
- a fleet as a plant host sees it: records of distinct lengths (72,000 to 100,000 samples, one
  seed each), each assessed for the first time in a fresh process and then again at once,
  beside the numpy/scipy formulation of the same records: medians, maxima and ratios, each
  record's times the least of three such processes, and each process's own summary.

Run: python bench/bench_workflow.py (make bench runs it). Internal modes: --rss N, --worker N R,
--gil, --fleet.
"""

import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"  # before numpy loads its BLAS

import copy
import gc
import json
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from scipy import signal

import loopguard.ctrl_identify as ci
import loopguard.loop_dispatch as ld

from bench_ctrl_identify import np_angle
from bench_cycle_scan import np_task_19
from bench_offset_saturation import numpy_bias

DAY, WEEK = 86_400, 604_800
TASKS = ["Task_01A", "Task_01B", "Task_05_v3", "Task_03_v2", "Task_06_v2", "Task_11B_v2",
         "Task_19_v2", "Task_28_v2", "Task_31_v2", "Task_35_v2", "Task_41_v2", "Task_42",
         "Task_45", "Task_61_v2"]

# --------------------------------------------------------------------------------------------
# Loop data


def loop_data(n, seed=1):
    """A temperature loop sampled every second: first-order process with dead time under PI
    control (closed loop formed by polynomial filters), setpoint steps every two hours, slow
    load drift, bursts of a 170 s oscillating load, measurement noise, and a manual stretch of
    25 minutes every 100,000 samples with the output held."""
    rng = np.random.default_rng(seed)
    tau, dead, gain = 40.0, 6, 1.2  # s, samples, degC per %
    kc, ti = 0.8, 30.0  # PI: % per degC, s
    a = np.exp(-1 / tau)
    ag, bg = np.array([1.0, -a]), np.zeros(dead + 2)
    bg[dead + 1] = gain * (1 - a)
    bc, ac = np.array([kc + kc / ti, -kc]), np.array([1.0, -1.0])  # velocity-form PI
    den = np.convolve(ag, ac)
    num = np.convolve(bg, bc)
    den = np.pad(den, (0, len(num) - len(den))) + num  # 1 + G C over a common denominator

    t = np.arange(n)
    sp = 60 + 2.0 * ((t // 7200) % 3 == 1) - 1.0 * ((t // 7200) % 5 == 3)
    load = np.cumsum(rng.normal(0, 0.01, n))
    load -= np.linspace(0, load[-1], n)
    load += 0.6 * np.sin(2 * np.pi * t / 170.0) * ((t // 20000) % 2 == 0)
    r = sp - sp[0]
    pv = sp[0] + signal.lfilter(num, den, r) + signal.lfilter(np.convolve(ag, ac), den, load)
    op = 50 + signal.lfilter(np.convolve(bc, ag), den, r - load)
    pv += rng.normal(0, 0.05, n)
    mode = np.ones(n)
    for s in range(30_000, n, 100_000):
        op[s:s + 1500] = op[s]
        mode[s:s + 1500] = 0
    return sp, op, pv, mode


def oscillating_data(n, seed=2):
    """The loop of loop_data without setpoint steps, drift or manual stretches, driven by a
    steady two-tone load (periods 170 s and 61 s) and read by a very quiet sensor (noise 1e-7):
    the control error is near-periodic, and the integral model's least squares is
    ill-conditioned (cond(A^T A) about 8e14, beyond what refined normal equations reach)."""
    rng = np.random.default_rng(seed)
    tau, dead, gain = 40.0, 6, 1.2
    kc, ti = 0.8, 30.0
    a = np.exp(-1 / tau)
    ag, bg = np.array([1.0, -a]), np.zeros(dead + 2)
    bg[dead + 1] = gain * (1 - a)
    bc, ac = np.array([kc + kc / ti, -kc]), np.array([1.0, -1.0])
    den = np.convolve(ag, ac)
    num = np.convolve(bg, bc)
    den = np.pad(den, (0, len(num) - len(den))) + num
    t = np.arange(n)
    sp = np.full(n, 60.0)
    load = 0.6 * np.sin(2 * np.pi * t / 170.0) + 0.18 * np.sin(2 * np.pi * t / 61.0 + 1)
    pv = sp + signal.lfilter(np.convolve(ag, ac), den, load) + rng.normal(0, 1e-7, n)
    op = 50 + signal.lfilter(np.convolve(bc, ag), den, -load)
    return sp, op, pv, np.ones(n)


def sticky_valve_data(n, seed=3):
    """A flow-like loop whose valve sticks: first-order process with dead time under a
    velocity-form PI controller, the valve stem held until the controller output has moved
    1.0 % away from it and then slipping to 0.5 % short of the output (a 0.5 % jump). The stick
    and slip give a limit cycle of about 400 s; setpoint steps at irregular times (2 to 10
    hours apart), slow load drift and measurement noise on top. Simulated sample by sample (the
    valve is not linear)."""
    rng = np.random.default_rng(seed)
    tau, dead, gain = 50.0, 8, 1.0  # s, samples, unit per %
    kc, ti = 1.0, 20.0  # PI: % per unit, s
    stick, slip = 1.0, 0.5  # %: the band that holds the stem, where the stem stops after a slip
    a = np.exp(-1 / tau)
    sp = np.full(n, 50.0)
    s = int(rng.uniform(7200, 36000))
    while s < n:
        sp[s:] = rng.uniform(49.0, 51.0)
        s += int(rng.uniform(7200, 36000))
    noise = rng.normal(0, 0.03, n).tolist()
    drift = np.cumsum(rng.normal(0, 0.002, n))
    drift = ((drift - np.linspace(0, drift[-1], n)) * (1 - a)).tolist()
    pv, op = np.empty(n), np.empty(n)
    y, stem, u, e_prev = 50.0, 50.0, 50.0, 0.0
    stems = [stem] * (dead + 1)  # the stem positions on their way through the dead time
    for k, r in enumerate(sp.tolist()):
        meas = y + noise[k]
        e = r - meas
        u += kc * (e - e_prev) + kc / ti * e
        e_prev = e
        if u - stem > stick:
            stem = u - slip
        elif stem - u > stick:
            stem = u + slip
        stems.append(stem)
        y = a * y + (1 - a) * gain * stems.pop(0) + drift[k]
        pv[k], op[k] = meas, u
    return sp, op, pv, np.ones(n)


def request(n, data=loop_data):
    sp, op, pv, mode = data(n)
    return {
        "loop_info": {"loop_id": 205, "loop_name": "TIC-205", "data_sampling_time": 1,
                      "disp_sampling_time": 0, "save_csv": 0},
        "loop_data": {"SP": sp, "OP": op, "PV": pv, "MODE": mode},
        "loop_property": {
            "Three_Sigma": {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0, "histbest": 1.0},
            "WPV_High_Limit": {"manual": 0.0}, "WPV_Low_Limit": {"manual": 0.0}},
    }


def input_bytes(req):
    return sum(np.asarray(v).nbytes for v in req["loop_data"].values())


class _Sink:
    """Swallows the raw MODE and WPV lines the dispatcher prints on every call."""

    def write(self, s):
        return len(s)

    def flush(self):
        pass


def assess(req):
    """One call on fresh dictionaries around the same arrays (the call updates loop_info and the
    learned band in place)."""
    return ld.Loopguard_main({"loop_info": dict(req["loop_info"]),
                              "loop_data": req["loop_data"],
                              "loop_property": copy.deepcopy(req["loop_property"])})


# --------------------------------------------------------------------------------------------
# The heavy steps with numpy and scipy


def np_ev_score(sp, pv, band):
    """Windowed error score: windows of a tenth of the record (at most 3600 samples) overlapping
    by 0.9, each scored against the band; every sample the mean score of its windows (summed
    through cumulative counts, so that a week fits in memory)."""
    n = len(pv)
    ev = sp - pv
    nperseg = min(n // 10, 3600)
    step = nperseg - round(0.9 * nperseg)
    count = int(np.ceil((n - nperseg) / step)) + 1
    starts = np.linspace(0, n - nperseg, count).astype(int)
    a = -np.log(0.6) / 2
    scores = np.empty(count)
    for k, s in enumerate(starts):
        y = ev[s:s + nperseg]
        est = min(0.5 * (np.max(y) - np.min(y)), 3 * np.std(y))
        scores[k] = np.clip(100 * np.exp(-a * (est / band - 1)), 1, 100)
    acc = np.zeros(n + 1)
    cnt = np.zeros(n + 1)
    np.add.at(acc, starts, scores)
    np.add.at(acc, starts + nperseg, -scores)
    np.add.at(cnt, starts, 1)
    np.add.at(cnt, starts + nperseg, -1)
    return np.cumsum(acc)[:n] / np.cumsum(cnt)[:n]


def np_workflow(sp, op, pv):
    np_task_19(sp, op, pv, np.ones(len(pv)))
    numpy_bias(sp, pv)
    band = 0.6 * 3 * np.std(sp - pv)
    np_ev_score(sp, pv, band)
    np_angle(sp - pv, op)


# --------------------------------------------------------------------------------------------
# Measurements


def interleaved_medians(cases, out):
    """Medians of Loopguard_main and of the numpy/scipy formulation for each case (label, n,
    request, calls of ours, calls of numpy's), every call interleaved round by round with the
    others, so that a slow spell of a shared machine weighs on every figure alike."""
    t_ours, t_ref = {}, {}
    for i in range(max(max(r_ours, r_ref) for _, _, _, r_ours, r_ref in cases)):
        for label, n, req, r_ours, r_ref in cases:
            d = req["loop_data"]
            if i < r_ours:
                sys.stdout = _Sink()
                t0 = time.perf_counter()
                assess(req)
                t_ours.setdefault((label, n), []).append(time.perf_counter() - t0)
                sys.stdout = out
            if i < r_ref:
                t0 = time.perf_counter()
                np_workflow(d["SP"], d["OP"], d["PV"])
                t_ref.setdefault((label, n), []).append(time.perf_counter() - t0)
    med = lambda t: {k: statistics.median(v) for k, v in t.items()}  # noqa: E731
    return med(t_ours), med(t_ref)


def status_bytes(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) * 1024


def reset_peak():
    """Starts the high-water mark again from the current RSS; False where the system refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def array_bytes(obj):
    """Bytes of the numpy arrays held in a response (dicts, lists and tuples walked through)."""
    if isinstance(obj, np.ndarray):
        return obj.nbytes
    if isinstance(obj, dict):
        return sum(array_bytes(v) for v in obj.values())
    if isinstance(obj, (list, tuple)):
        return sum(array_bytes(v) for v in obj)
    return 0


def rss_child(n):
    """One call in this fresh process: the peak RSS rise over the call, the peak of each task
    over the RSS at the start of the call, and the bytes of the arrays the response holds."""
    sys.stdout = _Sink()
    assess(request(7200))  # lazily loaded modules and the first plans, at a small size
    req = request(n)
    gc.collect()
    exact = reset_peak()
    base = status_bytes("VmRSS")
    peaks, top = {}, [0]
    saved = [(name, getattr(ld, name)) for name in TASKS]

    def wrap(name, real):
        def wrapper(*args, **kwargs):
            top[0] = max(top[0], status_bytes("VmHWM"))  # the dispatcher's part so far
            reset_peak()
            try:
                return real(*args, **kwargs)
            finally:
                peak = status_bytes("VmHWM")
                top[0] = max(top[0], peak)
                peaks[name] = max(peaks.get(name, 0), peak - base)

        return wrapper

    if exact:
        for name, real in saved:
            setattr(ld, name, wrap(name, real))
    try:
        resp = assess(req)
    finally:
        for name, real in saved:
            setattr(ld, name, real)
    rise = max(top[0], status_bytes("VmHWM")) - base
    sys.stdout = sys.__stdout__
    print(json.dumps({"rise": rise, "input": input_bytes(req), "exact": exact, "tasks": peaks,
                      "response": array_bytes(resp)}))


def worker_child(n, repeat):
    """A process of the throughput run: ready, then `repeat` calls once the parent says go."""
    req = request(n)
    out = sys.stdout
    sys.stdout = _Sink()
    assess(req)
    print("ready", file=out, flush=True)
    sys.stdin.readline()
    for _ in range(repeat):
        assess(req)
    print("done", file=out, flush=True)


FLEET_SIZE = 16
FLEET_LENGTHS = (72_000, 100_000)
FLEET_WARM_UP = 69_997  # a prime: the host has met awkward lengths before
FLEET_RUNS = 3  # fresh processes, each seeing every record's length for the first time


def fleet_lengths():
    """FLEET_SIZE distinct record lengths, drawn once (the same every run)."""
    rng = np.random.default_rng(20)
    lengths = []
    while len(lengths) < FLEET_SIZE:
        n = int(rng.integers(FLEET_LENGTHS[0], FLEET_LENGTHS[1] + 1))
        if n not in lengths:
            lengths.append(n)
    return lengths


def fleet_child():
    """The fleet in this fresh process: for each record (its own length and seed), the first
    call that sees its length, a repeat at once, and the numpy/scipy formulation; one JSON row
    per record."""
    out = sys.stdout
    sys.stdout = _Sink()
    # A host's process has assessed other loops before: one call of a length no record shares
    # (lazily loaded modules, working buffers of their usual size) ahead of the fleet.
    assess(request(FLEET_WARM_UP, lambda m: loop_data(m, 0)))
    rows = []
    for seed, n in enumerate(fleet_lengths(), start=1):
        req = request(n, lambda m: loop_data(m, seed))
        times = []
        for _ in range(2):
            t0 = time.perf_counter()
            assess(req)
            times.append(time.perf_counter() - t0)
        d = req["loop_data"]
        t0 = time.perf_counter()
        np_workflow(d["SP"], d["OP"], d["PV"])
        rows.append({"n": n, "seed": seed, "first": times[0], "repeat": times[1],
                     "numpy": time.perf_counter() - t0})
    sys.stdout = out
    print(json.dumps(rows))


def fleet_summary(rows):
    """(first sight over repeat, worst first sight over the median, numpy/scipy over first
    sight), medians over the records."""
    med = statistics.median
    first = [r["first"] for r in rows]
    return (med(first) / med(r["repeat"] for r in rows), max(first) / med(first),
            med(r["numpy"] for r in rows) / med(first))


def fleet_figures(runs):
    """The fleet's table and summary lines, from FLEET_RUNS runs in fresh processes: each
    record's time is its least over the runs (a run's single call per record catches whatever
    else the machine does at that moment), then each run's own summary."""
    rows = [{"n": r[0]["n"], "seed": r[0]["seed"],
             **{key: min(x[key] for x in r) for key in ("first", "repeat", "numpy")}}
            for r in zip(*runs)]
    first = [r["first"] for r in rows]
    repeat = [r["repeat"] for r in rows]
    ref = [r["numpy"] for r in rows]
    print(f"{'samples':>9} {'seed':>5} {'first sight':>12} {'repeat':>9} {'numpy/scipy':>12} "
          f"{'ratio first':>12}")
    for r in rows:
        print(f"{r['n']:>9} {r['seed']:>5} {r['first'] * 1e3:>10.1f}ms {r['repeat'] * 1e3:>7.1f}ms "
              f"{r['numpy'] * 1e3:>10.1f}ms {r['numpy'] / r['first']:>11.1f}x")
    med = statistics.median
    print(f"first sight: median {med(first) * 1e3:.1f} ms, max {max(first) * 1e3:.1f} ms; "
          f"repeat: median {med(repeat) * 1e3:.1f} ms, max {max(repeat) * 1e3:.1f} ms; "
          f"numpy/scipy: median {med(ref) * 1e3:.1f} ms")
    ratio, worst, speed = fleet_summary(rows)
    print(f"first sight / repeat (medians): {ratio:.2f}; worst first sight / median: "
          f"{worst:.2f}; numpy/scipy over loopguard (medians): first sight {speed:.1f}x, repeat "
          f"{med(ref) / med(repeat):.1f}x")
    print("each run alone (first sight / repeat, worst / median, numpy/scipy over first sight): "
          + "; ".join(f"{a:.2f}, {b:.2f}, {c:.1f}x" for a, b, c in map(fleet_summary, runs)))


def child(args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def threads_throughput(req, k, repeat):
    reqs = [copy.deepcopy(req) for _ in range(k)]
    barrier = threading.Barrier(k + 1)

    def run(r):
        assess(r)  # each thread warm before timing, as each worker process is
        barrier.wait()
        for _ in range(repeat):
            assess(r)

    threads = [threading.Thread(target=run, args=(r,)) for r in reqs]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return k * repeat / (time.perf_counter() - t0)


def processes_throughput(n, k, repeat):
    procs = [child(["--worker", n, repeat]) for _ in range(k)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    t0 = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in procs:
        assert p.stdout.readline().strip() == "done"
    wall = time.perf_counter() - t0
    for p in procs:
        p.wait()
    return k * repeat / wall


# A preloaded shim around PyEval_SaveThread / PyEval_RestoreThread (the calls through which
# every extension module and numpy let go of the GIL and take it back) that adds up, per
# thread, the time between the two: the GIL held is the rest of the call.
GIL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
typedef struct _ts PyThreadState;
static PyThreadState *(*real_save)(void);
static void (*real_restore)(PyThreadState *);
static __thread double since, released;
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}
PyThreadState *PyEval_SaveThread(void) {
  if (!real_save)
    real_save = (PyThreadState * (*)(void)) dlsym(RTLD_NEXT, "PyEval_SaveThread");
  since = now();
  return real_save();
}
void PyEval_RestoreThread(PyThreadState *s) {
  if (!real_restore)
    real_restore = (void (*)(PyThreadState *))dlsym(RTLD_NEXT, "PyEval_RestoreThread");
  real_restore(s);
  released += now() - since;
}
double gil_released_seconds(void) { return released; }
"""


def build_gil_shim(folder):
    """The shim as a shared library in folder, or None where no C compiler builds it."""
    src, lib = os.path.join(folder, "gilshim.c"), os.path.join(folder, "gilshim.so")
    with open(src, "w") as f:
        f.write(GIL_SHIM)
    for cc in ("cc", "gcc", "clang"):
        try:
            subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", lib, src, "-ldl"], check=True,
                           capture_output=True)
            return lib
        except (OSError, subprocess.CalledProcessError):
            continue
    return None


class ShimWatch:
    """GIL held by this thread so far, from the preloaded shim."""

    def __init__(self):
        import ctypes

        self._released = ctypes.CDLL(None).gil_released_seconds
        self._released.restype = ctypes.c_double

    def held(self):
        return time.perf_counter() - self._released()

    def stop(self):
        pass


class GilWatch:
    """Without the shim: a second Python thread that adds up the stretches in which it could
    not run, the time another thread held the GIL plus its own scheduling delays (so an upper
    bound, and a loose one on a busy machine)."""

    def __init__(self):
        self.blocked = 0.0
        self._run = True
        self._old = sys.getswitchinterval()
        sys.setswitchinterval(5e-6)
        self._thread = threading.Thread(target=self._count)
        self._thread.start()

    def _count(self):
        last = time.perf_counter()
        while self._run:
            now = time.perf_counter()
            if now - last > 2e-5:
                self.blocked += now - last
            last = now

    def held(self):
        return self.blocked

    def stop(self):
        self._run = False
        self._thread.join()
        sys.setswitchinterval(self._old)


INNER = [(ci, "integral_controller_esitmator", "  integral model (incl. lstsq)"),
         (ci, "find_typical_freq2", "  typical frequency (cross spectrum)")]


def profile(req, repeat=3, watch=None):
    """Per call (medians over `repeat` calls): the total, and per task (and inside the
    controller phase analysis its integral model and frequency search) the seconds spent and,
    with a GilWatch, the seconds the GIL was held. Timed through the module names the dispatcher
    and the phase analysis look up at each call."""
    spent, held = {}, {}

    def wrap(real, label):
        def wrapper(*args, **kwargs):
            b0, t0 = watch.held() if watch else 0.0, time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                spent.setdefault(label, []).append(time.perf_counter() - t0)
                held.setdefault(label, []).append((watch.held() if watch else 0.0) - b0)

        return wrapper

    patches = [(ld, name, name) for name in TASKS] + INNER
    saved = []
    for module, name, label in patches:
        saved.append((module, name, getattr(module, name)))
        setattr(module, name, wrap(getattr(module, name), label))
    totals, total_held = [], []
    try:
        for _ in range(repeat):
            b0, t0 = watch.held() if watch else 0.0, time.perf_counter()
            assess(req)
            totals.append(time.perf_counter() - t0)
            total_held.append((watch.held() if watch else 0.0) - b0)
    finally:
        for module, name, real in saved:
            setattr(module, name, real)

    def med(d, k):
        return statistics.median(d[k]) if k in d else 0.0

    rows = []
    for name in TASKS:
        rows.append((name, med(spent, name), med(held, name)))
        if name == "Task_35_v2":
            rows += [(label, med(spent, label), med(held, label)) for _, _, label in INNER]
    total, total_h = statistics.median(totals), statistics.median(total_held)
    rows.append(("dispatcher (intake, dictionaries, response)",
                 total - sum(med(spent, n) for n in TASKS),
                 total_h - sum(med(held, n) for n in TASKS)))
    return total, total_h, rows


def task_ratios(loops, rounds=5):
    """Per task (and the whole call) the median seconds at a day and at a week for each loop of
    `loops` (label: {DAY: request, WEEK: request}): rows (name, [(day, week) per loop]). The
    profiles of the sizes alternate round by round, one call each, so that a slow spell of a
    shared machine weighs on both sizes alike."""
    runs = {(label, n): [] for label in loops for n in (DAY, WEEK)}
    for _ in range(rounds):
        for label, reqs in loops.items():
            for n in (DAY, WEEK):
                total, _, rows = profile(reqs[n], repeat=1)
                runs[label, n].append([("whole call", total, 0.0)] + rows)
    names = [name for name, _, _ in runs[next(iter(runs))][0]]
    med = {key: [statistics.median(r[i][1] for r in rs) for i in range(len(names))]
           for key, rs in runs.items()}
    return [(name, [(med[label, DAY][i], med[label, WEEK][i]) for label in loops])
            for i, name in enumerate(names)]


# --------------------------------------------------------------------------------------------


LSTSQ_PATHS = {"fast": "normal equations", "precise": "double-double triangle",
               "qr": "streamed QR"}


def lstsq_path(req):
    """Which way the controller phase analysis's integral model solved its least squares."""
    import loopguard._kernels as kern
    from bench_ctrl_identify import phase_slices

    d = req["loop_data"]
    ev, mv = d["SP"] - d["PV"], d["OP"]
    dmv = np.diff(mv, prepend=mv[0])
    return LSTSQ_PATHS[kern.lagged_lstsq(ev, dmv, phase_slices(mv), 50, "auto")[4]]


def main():
    sys.stdout.reconfigure(line_buffering=True)
    out = sys.stdout
    reqs = {DAY: request(DAY), WEEK: request(WEEK)}
    sticky = {DAY: request(DAY, sticky_valve_data), WEEK: request(WEEK, sticky_valve_data)}
    osc = request(DAY, oscillating_data)
    print("Loopguard_main on 1 s loop data (SP, OP, PV, MODE), one BLAS thread; medians")
    print(f"{'loop':<12} {'samples':>9} {'loopguard':>11} {'numpy/scipy':>12} {'ratio':>7}  "
          "integral model least squares")
    cases = [("PI", DAY, reqs[DAY], 9, 5), ("PI", WEEK, reqs[WEEK], 5, 2),
             ("sticky valve", DAY, sticky[DAY], 9, 5), ("sticky valve", WEEK, sticky[WEEK], 5, 2),
             ("oscillating", DAY, osc, 9, 5)]
    sys.stdout = _Sink()
    for _, _, req, _, _ in cases:
        assess(req)  # plans and windows for this length
    sys.stdout = out
    ours, ref = interleaved_medians(cases, out)
    for label, n, req, _, _ in cases:
        print(f"{label:<12} {n:>9} {ours[label, n] * 1e3:>9.1f}ms {ref[label, n] * 1e3:>10.1f}ms "
              f"{ref[label, n] / ours[label, n]:>6.1f}x  {lstsq_path(req)}")
    for label in ("PI", "sticky valve"):
        print(f"7 days / 1 day ({label}): {ours[label, WEEK] / ours[label, DAY]:.2f}")

    print("\n7 days / 1 day task by task (ms per call, medians of 5 calls, sizes interleaved)")
    print(f"  {'':<44} " + "  ".join(f"{label + ' 1 d':>16} {'7 d':>8} {'ratio':>6}"
                                       for label in ("PI", "sticky valve")))
    sys.stdout = _Sink()
    steps = task_ratios({"PI": reqs, "sticky valve": sticky})
    sys.stdout = out
    for name, cells in steps:
        print(f"  {name:<44} " + "  ".join(f"{d * 1e3:>16.2f} {w * 1e3:>8.2f} {w / d:>6.2f}"
                                           for d, w in cells))

    print("\nPeak RSS rise of one call (fresh process per size) over the input arrays' bytes, "
          "and the arrays of the response alone")
    for n in (DAY, WEEK):
        p = child(["--rss", n])
        res = json.loads(p.communicate()[0])
        note = "" if res["exact"] else " (high-water mark not resettable: lower bound)"
        print(f"{n:>9} {res['rise'] / 1e6:>9.1f} MB over {res['input'] / 1e6:.1f} MB input: "
              f"{res['rise'] / res['input']:.1f}x; response arrays "
              f"{res['response'] / res['input']:.1f}x{note}")
    if res["tasks"]:
        print(f"  peak of each task over the RSS at the call's start, {WEEK} samples (x input):")
        cells = [f"{name} {res['tasks'].get(name, 0) / res['input']:.1f}" for name in TASKS]
        for i in range(0, len(cells), 5):
            print("    " + ", ".join(cells[i:i + 5]))

    print(f"\nThroughput at {DAY} samples, calls per second")
    print(f"{'workers':>8} {'threads':>9} {'processes':>10} {'threads/processes':>18}")
    sys.stdout = _Sink()
    tput = []
    for k in (1, 2, 4, 8):
        th = threads_throughput(reqs[DAY], k, 4)
        pr = processes_throughput(DAY, k, 4)
        tput.append((k, th, pr))
    sys.stdout = out
    for k, th, pr in tput:
        print(f"{k:>8} {th:>9.2f} {pr:>10.2f} {th / pr:>18.2f}")

    # Time and GIL per task: in a process with the shim preloaded, else here with a second
    # thread watching.
    with tempfile.TemporaryDirectory() as folder:
        shim = build_gil_shim(folder)
        if shim:
            env = dict(os.environ, LD_PRELOAD=shim)
            p = subprocess.run([sys.executable, os.path.abspath(__file__), "--gil"], env=env,
                               capture_output=True, text=True, check=True)
            total, held, rows = json.loads(p.stdout.splitlines()[-1])
            how = "time outside PyEval_SaveThread .. PyEval_RestoreThread, from a preloaded shim"
        else:
            sys.stdout = _Sink()
            total, _, rows = profile(reqs[DAY])
            watch = GilWatch()
            try:
                _, held, rows_w = profile(reqs[DAY], watch=watch)
            finally:
                watch.stop()
            rows = [(label, t, h) for (label, t, _), (_, _, h) in zip(rows, rows_w)]
            sys.stdout = out
            how = ("no C compiler for the shim: a second thread's blocked time, an upper bound "
                   "that counts its own scheduling delays")

    print(f"\nWhere a call at {DAY} samples spends its time ({total * 1e3:.1f} ms, medians), and "
          "how long it holds the GIL")
    print(f"  {'':<44} {'ms':>9} {'share':>7} {'GIL held ms':>12}")
    for label, t, h in rows:
        print(f"  {label:<44} {t * 1e3:9.2f} {t / total * 100:6.1f}% {h * 1e3:12.2f}")
    print(f"GIL held: {held * 1e3:.1f} ms of the call ({held / total * 100:.1f}%); {how}")

    print(f"\nFleet: {FLEET_SIZE} records of {FLEET_LENGTHS[0]} to {FLEET_LENGTHS[1]} samples, "
          f"each length first seen by a fresh process (after one call at {FLEET_WARM_UP}), then "
          f"repeated; numpy/scipy on the same records; each time the least of {FLEET_RUNS} such "
          "processes")
    runs = []
    for _ in range(FLEET_RUNS):
        p = child(["--fleet"])
        runs.append(json.loads(p.communicate()[0]))
    fleet_figures(runs)

def gil_child():
    """The per-task profile with the GIL held per task, in a process with the shim preloaded."""
    out = sys.stdout
    sys.stdout = _Sink()
    req = request(DAY)
    assess(req)
    watch = ShimWatch()
    total, held, rows = profile(req, watch=watch)
    sys.stdout = out
    print(json.dumps([total, held, rows]))

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss":
        rss_child(int(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_child(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--gil":
        gil_child()
    elif len(sys.argv) > 1 and sys.argv[1] == "--fleet":
        fleet_child()
    else:
        main()
