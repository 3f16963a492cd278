"""A host that ends while a daemon thread of its own is inside the package.

    python exit_host.py <work> <seconds> <status>

work: "day" or "month" (the thread assesses a PI loop of that length, call after call), or
"import" (the thread imports every module of the package, then makes short calls, one after the
other). The main thread waits the given seconds, writes one line to the real standard output
(not flushed: the interpreter's exit flushes it) and ends, whatever the thread is doing: by
returning from the script for status 0, else by sys.exit(status). The package's own printing
goes to a sink, so that the thread never holds the real output's lock.
"""

import copy
import importlib
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "standins"))  # the client library store_client loads

from long_calls import request  # noqa: E402  (imports numpy only, not the package)

MODULES = ["utilities", "input_screen", "runstate_infer", "misc_checks", "cycle_scan",
           "spread_rating", "offset_watch", "endstop_scan", "ctrl_identify", "reset_excess",
           "curve_probe", "rootcause", "store_client", "report_charts", "loop_dispatch"]
LENGTHS = {"day": 86_400, "month": 2_592_000}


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
