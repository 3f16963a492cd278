"""Random requests for Loopguard_main in the shapes and types hosts send: lists, tuples and
arrays of several dtypes and byte orders, columns and rows of a table, object arrays with None
and numeric text, NaN gaps and infinite samples, sampling times below a second, short and long
records, MODE and WPV present or not, and every kind of Three_Sigma configuration.

Run as a script it assesses COUNT requests drawn with SEED and prints one JSON line: the number
of requests, of completed calls, and of each kind of refusal (exception type and message, with
numbers replaced by #). A crash of the process shows as a failed run, not as an outcome:

    python tests/fuzz_requests.py COUNT SEED
"""

import contextlib
import io
import json
import re
import sys
from collections import Counter

import numpy as np

LENGTHS = [0, 1, 7, 40, 120, 600, 1900, 2500, 3600]
SAMPLING_TIMES = [1, 1, 1, 1, 2, 5, 60, 0.5, 0, -1, 1.9, "1", "5", True, np.int64(3)]
DISPLAY_STEPS = [0, 1, 5, 60, 1.5, "2"]


def _signals(rng, n):
    t = np.arange(n)
    period = rng.uniform(8.0, 300.0)
    phase = rng.uniform(0.0, 2 * np.pi)
    pv = 50 + rng.uniform(0, 5) * np.sin(2 * np.pi * t / period + phase)
    pv = pv + rng.uniform(0, 0.5) * rng.standard_normal(n)
    op = 40 + rng.uniform(0, 10) * np.sin(2 * np.pi * t / period + phase + 1)
    op = op + rng.uniform(0, 0.5) * rng.standard_normal(n)
    kind = rng.integers(4)
    if kind == 0:
        sp = np.full(n, 50.0)
    elif kind == 1:
        sp = pv.copy()  # a host that copies PV into SP
    elif kind == 2:
        sp = np.where(t < n // 2, 50.0, 52.0)
    else:
        sp = np.round(pv, 0)
    if n and rng.random() < 0.15:
        op[:] = op[0]  # valve never moves
    if rng.random() < 0.1:
        pv[:] = 50.0  # PV never moves
    return sp, op, pv


def _damage(rng, x):
    """NaN gaps, now and then an infinite sample."""
    x = np.array(x, dtype=float)
    n = len(x)
    if n and rng.random() < 0.3:
        start = rng.integers(n)
        x[start:start + rng.integers(1, 50)] = np.nan
    if n and rng.random() < 0.04:
        x[rng.integers(n)] = rng.choice([np.inf, -np.inf])
    if n and rng.random() < 0.02:
        x[:] = np.nan
    return x


def _form(rng, x):
    """The signal in one of the forms a host has at hand."""
    n = len(x)
    # Mostly forms that must be accepted; now and then a table column or row, or a text that is
    # no number, which must be refused.
    k = rng.choice(14, p=[0.15, 0.1, 0.02, 0.02, 0.1, 0.1, 0.08, 0.06, 0.08, 0.06, 0.06, 0.01,
                          0.06, 0.1])
    if k == 0:
        return list(x)
    if k == 1:
        return tuple(x)
    if k == 2:
        return x.reshape(-1, 1)  # df[["PV"]].values
    if k == 3:
        return x.reshape(1, -1)
    if k == 4:
        o = x.astype(object)
        if n:
            o[rng.integers(n, size=max(1, n // 50))] = None  # a database column with gaps
        return o
    if k == 5:
        return [None if np.isnan(v) else float(v) for v in x]
    if k == 6:
        return [repr(float(v)) for v in x]  # numeric text
    if k == 7:
        return np.array([str(v) for v in x], dtype=object)
    if k == 8:
        return x.astype(">f8")
    if k == 9:
        return x.astype(np.float32)
    if k == 10:
        return np.nan_to_num(x, nan=0.0, posinf=1e9, neginf=-1e9).astype(np.int32)
    if k == 11 and n:
        bad = list(x)
        bad[rng.integers(n)] = "n/a"  # text that is no number
        return bad
    if k == 12:
        return np.repeat(x, 2)[::2]  # a strided view
    return x


def random_request(rng):
    n = int(rng.choice(LENGTHS))
    sp, op, pv = _signals(rng, n)
    loop_data = {}
    for name, x in (("SP", sp), ("OP", op), ("PV", pv)):
        loop_data[name] = _form(rng, _damage(rng, x))
    wpv = rng.choice(5, p=[0.3, 0.15, 0.15, 0.35, 0.05])
    if wpv == 1:
        loop_data["WPV"] = None
    elif wpv == 2:
        loop_data["WPV"] = []
    elif wpv == 3:
        loop_data["WPV"] = _form(rng, _damage(rng, op * 0.5 + 10))
    elif wpv == 4:
        loop_data["WPV"] = list(np.ones(max(n - 1, 0)))  # wrong length
    mode = rng.choice(7, p=[0.2, 0.1, 0.1, 0.2, 0.2, 0.05, 0.15])
    if mode == 1:
        loop_data["MODE"] = None
    elif mode == 2:
        loop_data["MODE"] = []
    elif mode == 3:
        loop_data["MODE"] = _form(rng, np.ones(n))
    elif mode == 4:
        loop_data["MODE"] = _form(rng, _damage(rng, (rng.random(n) < 0.8).astype(float)))
    elif mode == 5:
        loop_data["MODE"] = list(np.ones(n + 3))  # wrong length
    elif mode == 6:
        loop_data["MODE"] = np.where(np.arange(n) < n // 3, 0.0, 1.0)
    flag = int(rng.integers(4))
    three_sigma = {"flag": flag, "auto": rng.choice([0.0, 1.5, np.nan, np.inf, -np.inf, 1e-6]),
                   "manual": rng.choice([0, 2, 0.5]), "sppct": 5, "histbest": 1.0}
    limit = rng.random() < 0.3
    loop_property = {
        "Three_Sigma": three_sigma,
        "WPV_High_Limit": {"manual": float(np.nanmax(op)) + 1 if limit and n else 0},
        "WPV_Low_Limit": {"manual": float(np.nanmin(op)) - 1 if limit and n else 0},
    }
    loop_info = {
        "loop_id": int(rng.integers(1000)),
        "loop_name": "FUZZ",
        "data_sampling_time": rng.choice(np.array(SAMPLING_TIMES, dtype=object)),
        "disp_sampling_time": rng.choice(np.array(DISPLAY_STEPS, dtype=object)),
    }
    return {"loop_info": loop_info, "loop_data": loop_data, "loop_property": loop_property}


def outcome_of(exc):
    """An exception as one outcome kind: its type and its message with the numbers as #."""
    text = re.sub(r"-?\d+(\.\d+)?(e[-+]?\d+)?", "#", str(exc))
    text = re.sub(r"'[^']*'", "'…'", text)  # quoted values (the text that failed to convert)
    return f"{type(exc).__name__}: {text[:160]}"


def run(count, seed, diagnosis=None):
    import loopguard.loop_dispatch as ld

    rng = np.random.default_rng(seed)
    outcomes = Counter()
    for _ in range(count):
        request = random_request(rng)
        flag = bool(rng.random() < 0.2) if diagnosis is None else diagnosis
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                response = ld.Loopguard_main(request, diagnosis_flag=flag)
            assert isinstance(response, dict)
            outcomes["completed"] += 1
        except Exception as e:  # every refusal is counted by its kind
            outcomes[outcome_of(e)] += 1
    return {"requests": count, "outcomes": dict(sorted(outcomes.items()))}


if __name__ == "__main__":
    summary = run(int(sys.argv[1]), int(sys.argv[2]))
    print(json.dumps(summary, ensure_ascii=False))
