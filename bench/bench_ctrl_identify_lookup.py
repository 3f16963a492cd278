"""Controller identification, small calls: every function whose steps name numpy functions,
on 200 samples, where the time is mostly the Python surface and the look-up of the numpy and
scipy functions at the call (while each is numpy's or scipy's own, C++ serves the step).

    python bench/bench_ctrl_identify_lookup.py [--before OTHER_PYTHON] [--rounds N]

With --before, each round runs this script once under OTHER_PYTHON (another build of the
package, say the one before a change) and once under this interpreter, alternately, and the
table shows the median over the rounds of each run's median time per call, and their ratio."""

import argparse
import json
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


def child(repeat):
    """Median microseconds per call of each case, over `repeat` timings."""
    out = {}
    for name, stmt, number in CASES:
        timer = timeit.Timer(stmt, setup=SETUP)
        timer.timeit(number // 10)  # warm-up
        runs = [timer.timeit(number) / number * 1e6 for _ in range(repeat)]
        out[name] = statistics.median(runs)
    return out


def run(python, repeat):
    res = subprocess.run([python, __file__, "--child", str(repeat)], check=True,
                         capture_output=True, text=True)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="interpreter of the build to compare with")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child)))
        return

    pythons = ([("before", args.before)] if args.before else []) + [("after", sys.executable)]
    samples = {label: [] for label, _ in pythons}
    for _ in range(args.rounds):
        for label, python in pythons:
            samples[label].append(run(python, args.repeat))

    def median_of(label, name):
        return statistics.median(r[name] for r in samples[label])

    print(f"small calls, 200 samples: median over {args.rounds} rounds of the median of "
          f"{args.repeat} timings (us per call)")
    head = f"{'function':>36}" + "".join(f"{label:>10}" for label, _ in pythons)
    print(head + (f"{'change':>9}" if args.before else ""))
    for name, _, _ in CASES:
        row = f"{name:>36}" + "".join(f"{median_of(label, name):10.2f}" for label, _ in pythons)
        if args.before:
            b, a = median_of("before", name), median_of("after", name)
            row += f"{(a - b) / b * 100:+8.1f}%"
        print(row)


if __name__ == "__main__":
    main()
