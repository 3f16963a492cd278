"""Size arguments far beyond a record of 20 samples: ARX orders of 2**24 and 2**30 in the row
builders and the high-order controller model, and a dead time of the same sizes in the standard
PID simulation. Each call runs in a child process of its own, which reports its wall time and
how far the call raised the process's peak resident memory; the scipy formulation of the PID
simulation (a numerator of `delay` leading zeros through scipy.signal.lfilter) stands beside
ours at the size where it finishes in seconds."""

import json
import subprocess
import sys

CHILD = """
import json, resource, time
import numpy as np
from scipy import signal
import loopguard.ctrl_identify as ci
rng = np.random.default_rng(1)
u, y = rng.standard_normal(20), rng.standard_normal(20)
mask = np.ones(20)
big = {big}
calls = {{
    "arx_FAI_gen2": lambda: ci.arx_FAI_gen2(y, u, [big, 2, 0]),
    "arx_sliced_FAI_gen3": lambda: ci.arx_sliced_FAI_gen3(y, u, [big, 2, 0]),
    "arx_sliced_FAI_gen2 (mask)": lambda: ci.arx_sliced_FAI_gen2(y, u, [big, 2, 0], mask),
    "controller_esitmator na": lambda: ci.controller_esitmator(u, y, 1, [big, 2, 0]),
    "controller_esitmator nk": lambda: ci.controller_esitmator(u, y, 1, [1, 2, big]),
    "standard_PID_sim": lambda: ci.standard_PID_sim(u, 1.0, 2.0, 0.5, 1, big),
    "standard_PID_sim (list)": lambda: ci.standard_PID_sim(list(u), 1.0, 2.0, 0.5, 1, big),
    "standard_PID_fit": lambda: ci.standard_PID_fit(u, y, 1.0, 2.0, 0.5, 1, big),
    "scipy lfilter, delay zeros": lambda: signal.lfilter(
        np.hstack([np.zeros(big), [1.75, -2.0, 0.5]]), [1.0, -1.0], u - u[0]),
}}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
calls[{name!r}]()
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({{"seconds": seconds, "rss_mb": (peak - before) / 1024}}))
"""

NAMES = ["arx_FAI_gen2", "arx_sliced_FAI_gen3", "arx_sliced_FAI_gen2 (mask)",
         "controller_esitmator na", "controller_esitmator nk", "standard_PID_sim",
         "standard_PID_sim (list)", "standard_PID_fit"]


def measure(name, big):
    out = subprocess.run([sys.executable, "-c", CHILD.format(big=big, name=name)],
                         capture_output=True, text=True, timeout=600, check=True)
    return json.loads(out.stdout)


def main():
    print("20-sample record, size argument 2**k: wall time and peak memory added by the call")
    print(f"{'call':<30}{'2**k':>6}{'time':>12}{'peak RSS':>12}")
    for k in (24, 30):
        for name in NAMES + (["scipy lfilter, delay zeros"] if k == 24 else []):
            r = measure(name, 2**k)
            print(f"{name:<30}{k:>6}{r['seconds'] * 1e3:>10.3f}ms{r['rss_mb']:>10.1f}MB")


if __name__ == "__main__":
    main()
