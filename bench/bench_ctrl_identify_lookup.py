"""Controller identification, small calls: every function whose steps name numpy functions,
on 200 samples, where the time is mostly the Python surface and the look-up of the numpy and
scipy functions at the call (while each is numpy's or scipy's own, C++ serves the step).

    python bench/bench_ctrl_identify_lookup.py [--before OTHER_PYTHON] [--rounds N]

Each interpreter runs one timing process. With --before, OTHER_PYTHON (another build of the
package, say the one before a change) gets one too, and every timing of a case under one build
is followed at once by the same timing under the other (in alternating order), so that a
shared machine's load weighs on both alike. The table shows, per case, the median over the
rounds of the time per call, and the change."""

import argparse
import statistics
import subprocess
import sys
import timeit

# name, statement, calls per timing
CASES = [
    ("arx_FAI_gen2", "ci.arx_FAI_gen2(mv, ev, [2, 2, 1])", 2000),
    ("arx_sliced_FAI_gen3, 2 runs", "ci.arx_sliced_FAI_gen3(mv, ev, [1, 2, 0], runs)", 2000),
    ("arx_sliced_FAI_gen2, mask", "ci.arx_sliced_FAI_gen2(dmv, ev, [0, 3, 0], mask)", 2000),
    ("get_pid_matrix", "ci.get_pid_matrix(1, 'PID')", 5000),
    ("_estimate_PID_param", "ci._estimate_PID_param(dmv, ev, 1, None, 'PID')", 1000),
    ("PID_estimator", "ci.PID_estimator(ev, mv)", 300),
    ("_model_sim, 2 runs", "ci._model_sim(num, den, ev, runs)", 2000),
    ("_model_fit, 2 runs", "ci._model_fit(num, den, ev, mv, runs)", 2000),
    ("_model_fit2, 2 runs", "ci._model_fit2(num, den, ev, mv, runs)", 2000),
    ("integral_controller_esitmator", "ci.integral_controller_esitmator(ev, mv, 1, 3)", 2000),
    ("_fit2pid", "ci._fit2pid(irf)", 5000),
    ("pid_esitmator2", "ci.pid_esitmator2(ev, mv)", 500),
    ("controller_esitmator", "ci.controller_esitmator(ev, mv, 1, [2, 2, 0])", 1000),
    ("standard_PID_sim", "ci.standard_PID_sim(ev, 2, 4, 0.5)", 5000),
    ("find_typical_freq", "ci.find_typical_freq(ev)", 2000),
    ("find_typical_freq2", "ci.find_typical_freq2(ev, mv, 1, 0.7)", 2000),
    ("controller_typical_angle_detection",
     "ci.controller_typical_angle_detection(ev, mv, 1, [[0, 200]])", 300),
]

SETUP = """
import numpy as np
import loopguard.ctrl_identify as ci
rng = np.random.default_rng(3)
ev = rng.normal(size=200)
mv = np.cumsum(0.3 * ev + 0.1 * rng.normal(size=200))
dmv = np.diff(mv, prepend=mv[0])
mask = np.r_[np.ones(90), np.zeros(10), np.ones(100)]
runs = [[0, 100], [100, 200]]
num, den = np.array([0.5, -0.3, 0.1]), np.array([1, -1])
irf = np.array([4.0, 1.0, 2.0, 2.0])
"""


def serve():
    """Timing process: reads a case index per line, answers with microseconds per call."""
    timers = [(timeit.Timer(stmt, setup=SETUP), number) for _, stmt, number in CASES]
    for timer, number in timers:
        timer.timeit(max(1, number // 10))  # warm-up
    for line in sys.stdin:
        timer, number = timers[int(line)]
        print(timer.timeit(number) / number * 1e6, flush=True)


class Timing:
    def __init__(self, python):
        self.proc = subprocess.Popen([python, __file__, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def time(self, case):
        self.proc.stdin.write(f"{case}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="interpreter of the build to compare with")
    ap.add_argument("--rounds", type=int, default=40)
    ap.add_argument("--restart-every", type=int, default=4)
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        serve()
        return

    builds = ([("before", args.before)] if args.before else []) + [("after", sys.executable)]
    samples = {label: [[] for _ in CASES] for label, _ in builds}
    timing = {}
    for r in range(args.rounds):
        if r % args.restart_every == 0:
            # New timing processes now and then: where the system places a process (a busier
            # core, a cooler cache) then weighs on neither build for long.
            for t in timing.values():
                t.close()
            timing = {label: Timing(python) for label, python in builds}
        for case in range(len(CASES)):
            order = builds if (r + case) % 2 == 0 else builds[::-1]
            for label, _ in order:
                samples[label][case].append(timing[label].time(case))
    for t in timing.values():
        t.close()

    print(f"small calls, 200 samples: median over {args.rounds} interleaved rounds "
          "(us per call)")
    head = f"{'function':>36}" + "".join(f"{label:>10}" for label, _ in builds)
    print(head + (f"{'change':>9}" if args.before else ""))
    for case, (name, _, _) in enumerate(CASES):
        med = {label: statistics.median(samples[label][case]) for label, _ in builds}
        row = f"{name:>36}" + "".join(f"{med[label]:10.2f}" for label, _ in builds)
        if args.before:
            row += f"{(med['after'] - med['before']) / med['before'] * 100:+8.1f}%"
        print(row)


if __name__ == "__main__":
    main()
