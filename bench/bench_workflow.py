"""The whole assessment: Loopguard_main on a day and a week of 1 s loop data, beside a numpy/scipy
formulation of its heavy steps (oscillation task, windowed bias and error scores, controller
phase analysis with np.linalg.lstsq), all on one BLAS thread. Prints medians and:

- the ratio numpy/scipy over loopguard, and a week over a day;
- the peak RSS rise of one call over the bytes of the input arrays (SP, OP, PV, MODE), each size
  in a fresh process;
- throughput of 1/2/4/8 threads beside 1/2/4/8 processes, in the same run;
- the share of a call during which the GIL is held, from a second thread that notes when it
  cannot run (an upper bound: on a busy machine its own wake-up delays count as held);
- where a call spends its time, task by task.

Run: python bench/bench_workflow.py (make bench runs it). Internal modes: --rss N, --worker N R.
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


def request(n):
    sp, op, pv, mode = loop_data(n)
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


def median_s(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def status_bytes(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) * 1024


def rss_child(n):
    """One call in this fresh process: the peak RSS rise over the call, in bytes."""
    sys.stdout = _Sink()
    assess(request(7200))  # lazily loaded modules and the first plans, at a small size
    req = request(n)
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from the current RSS
        exact = True
    except OSError:
        exact = False
    before = status_bytes("VmRSS")
    assess(req)
    rise = status_bytes("VmHWM") - before
    sys.stdout = sys.__stdout__
    print(json.dumps({"rise": rise, "input": input_bytes(req), "exact": exact}))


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


def child(args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def threads_throughput(req, k, repeat):
    reqs = [copy.deepcopy(req) for _ in range(k)]
    for r in reqs:
        assess(r)
    barrier = threading.Barrier(k + 1)

    def run(r):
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


def gil_held_share(req, repeat=3):
    """Share of a call's time in which a second Python thread cannot run (smallest of
    `repeat` calls)."""
    state = {"blocked": 0.0, "run": True}

    def counter():
        last = time.perf_counter()
        while state["run"]:
            now = time.perf_counter()
            if now - last > 2e-5:
                state["blocked"] += now - last
            last = now

    old = sys.getswitchinterval()
    sys.setswitchinterval(5e-6)
    th = threading.Thread(target=counter)
    th.start()
    shares = []
    try:
        for _ in range(repeat):
            b0, t0 = state["blocked"], time.perf_counter()
            assess(req)
            shares.append((state["blocked"] - b0) / (time.perf_counter() - t0))
    finally:
        state["run"] = False
        th.join()
        sys.setswitchinterval(old)
    return min(shares)


def task_profile(req, repeat=3):
    """Median milliseconds per task (and inside the controller phase analysis, its integral
    model and frequency search), through the module names the dispatcher looks up per call."""
    spent = {}

    def timed(module, name, label):
        real = getattr(module, name)

        def wrapper(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                spent.setdefault(label, []).append(time.perf_counter() - t0)

        return real, wrapper

    inner = [(ci, "integral_controller_esitmator", "  integral model (incl. lstsq)"),
             (ci, "find_typical_freq2", "  typical frequency (cross spectrum)")]
    patches = [(ld, name, name) for name in TASKS] + inner
    saved = []
    for module, name, label in patches:
        real, wrapper = timed(module, name, label)
        saved.append((module, name, real))
        setattr(module, name, wrapper)
    totals = []
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            assess(req)
            totals.append(time.perf_counter() - t0)
    finally:
        for module, name, real in saved:
            setattr(module, name, real)
    total = statistics.median(totals)
    ms = {label: statistics.median(v) for label, v in spent.items()}
    rows = []
    for name in TASKS:
        rows.append((name, ms.get(name, 0.0)))
        if name == "Task_35_v2":
            rows += [(label, ms.get(label, 0.0)) for _, _, label in inner]
    rows.append(("dispatcher (intake, dictionaries, response)",
                 total - sum(ms.get(name, 0.0) for name in TASKS)))
    return total, rows


# --------------------------------------------------------------------------------------------


def main():
    sys.stdout.reconfigure(line_buffering=True)
    out = sys.stdout
    reqs = {DAY: request(DAY), WEEK: request(WEEK)}
    print("Loopguard_main on 1 s loop data (SP, OP, PV, MODE), one BLAS thread; medians")
    print(f"{'samples':>9} {'loopguard':>11} {'numpy/scipy':>12} {'ratio':>7}")
    ours = {}
    for n, (r_ours, r_ref) in ((DAY, (5, 3)), (WEEK, (3, 1))):
        req = reqs[n]
        d = req["loop_data"]
        sys.stdout = _Sink()
        assess(req)  # plans and windows for this length
        ours[n] = median_s(lambda: assess(req), r_ours)
        sys.stdout = out
        ref = median_s(lambda: np_workflow(d["SP"], d["OP"], d["PV"]), r_ref)
        print(f"{n:>9} {ours[n] * 1e3:>9.1f}ms {ref * 1e3:>10.1f}ms {ref / ours[n]:>6.1f}x")
    print(f"7 days / 1 day: {ours[WEEK] / ours[DAY]:.2f}")

    print("\nPeak RSS rise of one call (fresh process per size) over the input arrays' bytes")
    for n in (DAY, WEEK):
        p = child(["--rss", n])
        res = json.loads(p.communicate()[0])
        note = "" if res["exact"] else " (high-water mark not resettable: lower bound)"
        print(f"{n:>9} {res['rise'] / 1e6:>9.1f} MB over {res['input'] / 1e6:.1f} MB input: "
              f"{res['rise'] / res['input']:.1f}x{note}")

    print(f"\nThroughput at {DAY} samples, calls per second")
    print(f"{'workers':>8} {'threads':>9} {'processes':>10} {'threads/processes':>18}")
    sys.stdout = _Sink()
    rows = []
    for k in (1, 2, 4, 8):
        th = threads_throughput(reqs[DAY], k, 2)
        pr = processes_throughput(DAY, k, 2)
        rows.append((k, th, pr))
    share = gil_held_share(reqs[DAY])
    total, profile = task_profile(reqs[DAY])
    sys.stdout = out
    for k, th, pr in rows:
        print(f"{k:>8} {th:>9.2f} {pr:>10.2f} {th / pr:>18.2f}")
    print(f"\nGIL held during a call at {DAY} samples: {share * 100:.1f}% "
          "(second-thread estimate, an upper bound)")

    print(f"\nWhere a call at {DAY} samples spends its time ({total * 1e3:.1f} ms, medians)")
    for label, t in profile:
        print(f"  {label:<44} {t * 1e3:9.2f} ms {t / total * 100:6.1f}%")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss":
        rss_child(int(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
