"""Workflow dictionary templates and the response layout.

This module stands in for the host's own ``reply_forms`` module, which a host installs beside
the package to decide what a response looks like. ``loop_dispatch`` calls its three functions:

- ``task_state_ini()``: the workflow state (codes and stop request);
- ``task_return_ini(array_length=N)``: the result template. A task's value reaches the
  response only under a key this template already holds, so it lists every result key that
  any task of the workflow publishes, each with a "not computed" value;
- ``task_return_normal(loop_info, tasks_return_all, tasks_update_all, tasks_state_all)``:
  the response, a plain dict a host can store.

Initial values: per-sample arrays are zeros of N samples (0 means "not assessed"), scores and
other figures that a task computes are -1 until computed, counts and shares 0, texts empty,
the operating state 0 (invalid) and the state label "无效" / "Invalid".
"""

import errno
import mmap

import numpy as np

# Per-sample integer arrays of N samples.
_SAMPLE_ARRAYS = (
    # validity mask (Task_01B)
    "Loop_state_array",
    # controller mode (Task_05_v3)
    "MODE_EST",
    "auto_est_score_array",
    # PV-constant stretches and load (Task_03_v2)
    "PV_const_array",
    "device_load_array",
    # valve saturation (Task_11B_v2)
    "OP_saturation_array",
    # oscillation (Task_19_v2)
    "PV_oscillation_score_array",
    "OP_oscillation_score_array",
    "SP_oscillation_score_array",
    "LOOP_oscillation_score_array",
    # static offset (Task_28_v2)
    "PV_bias_array",
    "SP_tracking_flag_array",
    # three-sigma benchmark (Task_31_v2)
    "PV_benchmark_array",
    # comprehensive score (Task_41_v2)
    "comprehensive_score_array",
)

# Scalars and texts, with their values before any task has run.
_SCALARS = (
    # controller mode and operating state (Task_05_v3)
    ("mode_est_auto_rate", 0),
    ("mode_est_auto_totaltime", 0),
    ("mode_est_manual_totaltime", 0),
    ("Loop_operating_state", 0),
    # load (Task_03_v2)
    ("device_load_score", -1),
    # signal statistics (Task_06_v2)
    ("error_max", 0.0),
    ("error_min", 0.0),
    ("SP_mean", 0.0),
    ("PV_mean", 0.0),
    ("PV_max", 0.0),
    ("PV_min", 0.0),
    ("OP_mean", 0.0),
    ("OP_max", 0.0),
    ("OP_min", 0.0),
    ("OP_movement_count", 0),
    ("three_std_est", 0.0),
    # valve saturation (Task_11B_v2)
    ("OP_saturation_score", -1),
    ("OP_saturation_len", 0),
    # oscillation (Task_19_v2)
    ("PV_oscillation_score", -1),
    ("OP_oscillation_score", -1),
    ("SP_oscillation_score", -1),
    ("Typical_oscillation_period", 0),
    ("LOOP_oscillation_score", -1),
    # static offset (Task_28_v2)
    ("PV_bias_score", -1),
    ("overall_bias_flag", 0),
    # three-sigma benchmark (Task_31_v2)
    ("PV_benchmark_score", -1),
    ("Three_Sigma_num", -1),
    # integral strength (Task_35_v2)
    ("PID_integral_index", -1),
    # comprehensive score (Task_41_v2)
    ("comprehensive_score", -1),
    # operating-state label (Task_42)
    ("loop_state_str", "无效"),
    ("loop_state_str_EN", "Invalid"),
    # nonlinearity (Task_45)
    ("Loop_nonlinear_rate", -1),
    # result message: screening texts (Task_01A, Task_01B), then the joins (Task_61_v2)
    ("Monitor_Res_Msg_CN", ""),
    ("Monitor_Res_Msg_EN", ""),
)

# Diagnosis display data (Loop_rootcause): arrays whose length depends on the data, and texts.
_DIAGNOSIS_ARRAYS = (
    "Diagnosis_freqs",
    "Diagnosis_PVfft",
    "Diagnosis_OPfft",
    "Diagnosis_Scatter_OP",
    "Diagnosis_Scatter_PV",
    "Diagnosis_Scatter_PrdLine_OP",
    "Diagnosis_Scatter_PrdLine_PV",
)
_DIAGNOSIS_TEXTS = ("Diagnosis_Msg_Str_1", "Diagnosis_Msg_Str_2")
_DIAGNOSIS_CURVE = ("Diagnosis_Valve_Stiction_x", "Diagnosis_Valve_Stiction_y")


def _size_text(num_bytes):
    """A byte count as numpy's allocation errors write it: "512 bytes", "6.00 GiB"."""
    units = ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
    unit = max(num_bytes.bit_length() - 1, 1) // 10
    value = num_bytes / (1 << 10 * unit)
    if round(value) == 1024:
        unit, value = unit + 1, value / 1024
    if unit >= len(units):
        unit, value = len(units) - 1, value * (1 << 10 * (unit - len(units) + 1))
    if unit == 0:
        return f"{value:.0f} {units[unit]}"
    return f"{value:#.3g} {units[unit]}" if round(value) < 1000 else f"{value:#.0f} {units[unit]}"


def _zero_pages(n):
    """A writable int64 array of n zeros on fresh pages of an anonymous mapping: nothing is
    cleared when it is made, and no memory is used until a sample is written (the tasks replace
    these arrays; only a workflow that stops early returns them). np.zeros would reuse freed
    memory for records of a day or so and clear it first, while the interpreter waits. A mapping
    the system refuses for want of memory raises MemoryError, as np.zeros does."""
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    try:
        pages = mmap.mmap(-1, 8 * n)
    except OSError as e:
        if e.errno != errno.ENOMEM:
            raise
        raise MemoryError(f"Unable to allocate {_size_text(8 * n)} for an array with shape "
                          f"({n},) and data type int64") from e
    return np.frombuffer(pages, dtype=np.int64)


def task_state_ini():
    """A new workflow state: both code sums 0 and no stop request."""
    return {"error_code_all": 0, "warning_code_all": 0, "work_flow_ctrl": 0}


def task_return_ini(array_length):
    """A new result template for a record of ``array_length`` samples."""
    n = int(array_length)
    if n < 0:
        raise ValueError(f"array_length must not be negative, got {n}")
    d = {
        # the prepared signals and the display axis, set by the dispatcher
        "SP": np.zeros(0, dtype=np.float64),
        "OP": np.zeros(0, dtype=np.float64),
        "PV": np.zeros(0, dtype=np.float64),
        "MODE": np.zeros(0, dtype=np.float64),
        "disp_x_axis": np.zeros(0, dtype=np.int64),
    }
    for key in _SAMPLE_ARRAYS:
        d[key] = _zero_pages(n)
    for key, value in _SCALARS:
        d[key] = value
    for key in _DIAGNOSIS_ARRAYS + _DIAGNOSIS_CURVE:
        d[key] = np.zeros(0, dtype=np.float64)
    for key in _DIAGNOSIS_TEXTS:
        d[key] = ""
    return d


def task_return_normal(loop_info, tasks_return_all, tasks_update_all, tasks_state_all):
    """The response of one call: the loop's info, its results, the loop-property updates for
    the host to store, and the workflow's codes and state."""
    state = dict(tasks_state_all)
    return {
        "loop_info": loop_info,
        "error_code": state.get("error_code_all", 0),
        "warning_code": state.get("warning_code_all", 0),
        "work_flow_ctrl": state.get("work_flow_ctrl", 0),
        "tasks_state": state,
        "loop_result": dict(tasks_return_all),
        "loop_property_update": dict(tasks_update_all),
    }
