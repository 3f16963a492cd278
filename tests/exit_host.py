"""A host that ends while a daemon thread of its own is inside the package.

    python exit_host.py <work> <seconds> <status>

work: "day" or "month" (the thread assesses a PI loop of that length, call after call), or
"import" (the thread imports every module of the package, then makes short calls, one after the
other). The main thread waits the given seconds, writes one line to the real standard output
(not flushed: the interpreter's exit flushes it) and ends, whatever the thread is doing: by
returning from the script for status 0, else by sys.exit(status). The package's own printing goes to a sink, so that the thread never holds the real
output's lock.
"""

import copy
import importlib
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent / "standins"))  # the client library store_client loads

MODULES = ["utilities", "input_screen", "runstate_infer", "misc_checks", "cycle_scan",
           "spread_rating", "offset_watch", "endstop_scan", "ctrl_identify", "reset_excess",
           "curve_probe", "rootcause", "store_client", "report_charts", "loop_dispatch"]
LENGTHS = {"day": 86_400, "month": 2_592_000}


def request(n, seed=5):
    """A loop in automatic mode sampled every second: PV cycling slowly around SP with noise, OP
    following it."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    pv = 50.0 + 0.8 * np.sin(2 * np.pi * t / 600.0) + rng.normal(0.0, 0.1, n)
    op = 40.0 + 4.0 * np.sin(2 * np.pi * t / 600.0 + 1.0) + rng.normal(0.0, 0.2, n)
    return {
        "loop_info": {"loop_id": 1, "loop_name": "TIC-1", "data_sampling_time": 1,
                      "disp_sampling_time": 0, "save_csv": 0},
        "loop_data": {"SP": np.full(n, 50.0), "OP": op, "PV": pv, "MODE": np.ones(n)},
        "loop_property": {"Three_Sigma": {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0,
                                          "histbest": 1.0},
                          "WPV_High_Limit": {"manual": 0.0}, "WPV_Low_Limit": {"manual": 0.0}},
    }


def assess(req):
    """One call on fresh dictionaries (the call updates loop_info and the band in place)."""
    import loopguard.loop_dispatch as ld

    return ld.Loopguard_main({"loop_info": dict(req["loop_info"]), "loop_data": req["loop_data"],
                              "loop_property": copy.deepcopy(req["loop_property"])})


class Sink:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


def main(work, seconds, status):
    out = sys.stdout
    sys.stdout = Sink()
    state = {"inside": False, "calls": 0}
    started = threading.Event()  # the delay counts from the thread's first step

    def call(req):
        state["inside"] = True
        started.set()
        assess(req)
        state["inside"] = False
        state["calls"] += 1

    if work == "import":
        short = request(2_000)

        def run():
            state["inside"] = True
            started.set()
            for name in MODULES:
                importlib.import_module("loopguard." + name)
            while True:
                call(short)
    else:
        req = request(LENGTHS[work])

        def run():
            while True:
                call(req)

    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(seconds)
    out.write(f"host ends: inside={state['inside']} calls={state['calls']}\n")
    if status:
        sys.exit(status)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]))
