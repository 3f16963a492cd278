"""Stand-in for the outside test-data loader that the script mode of loopguard.curve_probe reads
its test loop from. Not part of the package.

The real loader reads stored loop records; this one synthesises them, deterministically, so the
script runs anywhere. ``get_loop_csv_file2(data_store, loop_number)`` returns one loop as a
dictionary of the request's layout (``loop_info``, ``loop_data``, ``loop_property``), with the
signals as plain lists of floats of one common length.

Loop ``k`` of a store: two hours at one sample per second; SP switches between 40 and 60 every
15 minutes, PV follows it through a valve that opens fast and closes k * k times slower, OP is a
PI controller's output, MODE is automatic throughout, and WPV (the load flag) is 1.0 from
minute 5 to minute 95 and 0.0 outside.
"""

import numpy as np

data_store_20 = "data_store_20"

_STORES = {data_store_20: {"length": 7200, "seed": 20}}


def get_loop_csv_file2(data_store, loop_number):
    if data_store not in _STORES:
        raise KeyError(f"unknown data store {data_store!r}")
    k = int(loop_number)
    if k < 1:
        raise ValueError(f"loop numbers start at 1, got {loop_number!r}")
    store = _STORES[data_store]
    n = store["length"]
    rng = np.random.default_rng(store["seed"] * 100 + k)

    t = np.arange(n)
    sp = np.where((t // 900) % 2 == 0, 40.0, 60.0)
    pv = np.empty(n)
    op = np.empty(n)
    level, integral = sp[0], 0.0
    tau_open, tau_close = 30.0, 30.0 * k * k
    for i in range(n):
        error = sp[i] - level
        integral += error / 120.0
        op[i] = min(max(50.0 + 1.5 * error + integral, 0.0), 100.0)
        target = 0.8 * op[i]
        tau = tau_open if target > level else tau_close
        level += (target - level) / tau
        pv[i] = level
    pv += rng.normal(0.0, 0.05, n)
    wpv = np.where((t >= 300) & (t < 5700), 1.0, 0.0)

    return {
        "loop_info": {
            "loop_name": f"FIC{100 + k}",
            "loop_id": 2000 + k,
            "data_sampling_time": 1,
            "disp_sampling_time": 1,
            "save_csv": False,
            "loop_remark_1": "None",
        },
        "loop_data": {
            "SP": sp.tolist(),
            "PV": pv.tolist(),
            "OP": op.tolist(),
            "WPV": wpv.tolist(),
            "MODE": [1.0] * n,
        },
        "loop_property": {
            "WPV_High_Limit": {"manual": 100.0},
            "WPV_Low_Limit": {"manual": 0.0},
            "Three_Sigma": {"flag": 0, "auto": 1.0, "manual": 1.0, "sppct": 5.0, "histbest": 1.0},
        },
    }
