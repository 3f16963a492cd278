"""The Python surface of every function of every extension module, one table for all: the
signature, the defaults (the same objects on every read), the names, the annotation texts and
the TypeError texts of argument binding.

The signatures are written out below; a function whose signature changes, appears or goes away
fails here. The expected names, annotations and defaults are read from a plain Python function
made from the signature text, the binding texts from the interpreter's format strings filled
in plain Python. Every call below fails in binding, before a body runs."""

import importlib
import importlib.machinery
import inspect
import pathlib
import pkgutil
import sys

import pytest

import loopguard

# store_client loads the client library it binds; the in-memory stand-in serves here.
STANDINS = pathlib.Path(__file__).parent / "standins"
if str(STANDINS) not in sys.path:
    sys.path.insert(0, str(STANDINS))

# module -> {qualified name: signature text}
SIGNATURES = {
    "ctrl_identify": {
        "arx_FAI_gen2": "(data_y, data_u, order)",
        "arx_sliced_FAI_gen2": "(data_y, data_u, order, sliceArr=None)",
        "arx_sliced_FAI_gen3": "(data_y, data_u, order, slice_list=[], detrend_type=None)",
        "get_pid_matrix": "(TS=1, pid_type='PID')",
        "_estimate_PID_param": "(dMVarr, ERRarr, TS, sliceArr, pid_type, controller_delay=0)",
        "estimate_PID_param": "(dMVarr, ERRarr, TS, sliceArr, pid_type='PID')",
        "_dMVsim_Integral": "(MVarr, Y_index, dMVsim)",
        "join_nan_array": "(arr, method='unbias')",
        "PID_estimator": "(EVarr, MVarr, TS=1, slice_list=None)",
        "controller_esitmator":
            "(EVarr, MVarr, TS=1, order=[10, 10, 0], slice_list=[], detrend_type=None)",
        "_model_sim": "(num, den, u, slice_list=[])",
        "_model_fit": "(num, den, u, yo, slice_list=[])",
        "_model_fit2": "(num, den, u, yo, slice_list=[])",
        "integral_controller_esitmator": "(EVarr, MVarr, TS=1, nb=3, slice_list=[])",
        "_fit2pid": "(controller_irf: 'np.ndarray', TS: 'int' = 1, controller_delay: 'int' = 0, "
                    "controller_type: 'str' = 'PID')",
        "pid_esitmator2": "(EVarr, MVarr, TS=1, slice_list=None)",
        "standard_PID_sim": "(EVarr, KP, TI, TD, TS=1, delay=0, slice_list=None)",
        "standard_PID_fit": "(EVarr, MVarr, KP, TI, TD, TS=1, delay=0, slice_list=None)",
        "find_typical_freq": "(yarr: 'np.ndarray', threshold: 'float' = 0.8, TS: 'int' = 1, "
                             "min_omega: 'float' = 0.0)",
        "find_typical_freq2": "(x, y, TS=1, threshold=0.0, f_min=None, f_max=None)",
        "controller_typical_angle_detection":
            "(EVarr, MVarr, TS=1, manual_data_slice=None, manual_period=None)",
        "Task_43": "(SP, OP, PV, MODE, OP_saturation_array: 'np.ndarray', d1: 'dict', "
                   "d2: 'dict', d3: 'dict')",
    },
    "curve_probe": {
        "find_project_root": "(current_dir)",
        "two_sides_filter": "(b, a, y)",
        "nonlinear_ratio": "(XV, resample_rate: 'int' = 60, threshold: 'float' = 0.1, Bs=[1], "
                           "As=[1, 1], plot=False)",
        "Task_45": "(SP, OP, PV, MODE, loop_state_array, d1: 'dict', d2: 'dict', d3: 'dict')",
    },
    "cycle_scan": {
        "arg_peak1": "(yfft_abs, fn_low=1, fn_high=None)",
        "arg_peak2": "(yfft_abs, fn_low=1, fn_high=None)",
        "get_fn_start_end_list": "(fn_low, fn_high)",
        "fft_and_find_peak":
            "(y, sampling_time, fn_low=None, fn_high=None, resample_flag=True)",
        "get_peak_score": "(fn0, energy_pct)",
        "get_oscillation_score_v12": "(d: 'dict', debug_flag=False)",
        "get_empty_oscl_mtx": "(N: 'int')",
        "cycle_scan_v12": "(XV, *args, **kargs)",
        "Task_19_v2": "(SP, OP, PV, loop_state_array, d1: 'dict', d2: 'dict', d3: 'dict')",
    },
    "endstop_scan": {
        "Task_11B_v2": "(OP, task_return_dict_05: 'dict', loop_state_array, d1: 'dict', "
                       "d2: 'dict', d3: 'dict')",
        "endstop_scan_v2": "(OP, MODE_EST, data_sampling_time=1)",
    },
    "input_screen": {
        "Task_01A": "(PV, data_sampling_time, d1: 'dict', d2: 'dict', d3: 'dict')",
        "Task_01B": "(PV, OP, WPV, data_sampling_time, loop_property_dict, d1: 'dict', "
                    "d2: 'dict', d3: 'dict')",
        "loop_state_estimation": "(PV, OP, WPV, data_sampling_time, WPV_High_Limit_dict, "
                                 "WPV_Low_Limit_dict)",
    },
    "loop_dispatch": {
        "CustomError.__init__": "(self, message, error_code)",
        "CustomError.__reduce__": "(self)",
        "Loopguard_main":
            "(loopguard_request: 'dict', diagnosis_flag: 'bool' = False) -> 'dict'",
    },
    "misc_checks": {
        "Task_42": "(Loop_operating_state: 'int', SP_tracking_flag_array, OP_saturation_array, "
                   "PV_bias_score_array, overall_bias_flag: 'int', d1: 'dict', d2: 'dict', "
                   "d3: 'dict')",
        "Task_61_v2": "(*args_msg, key: 'str' = 'Monitor_Res_Msg_CN', d1: 'dict' = {}, "
                      "d2: 'dict' = {}, d3: 'dict' = {})",
        "Task_06_v2": "(SP, OP, PV, loop_state_array, OP_resample_interval: 'int', d1: 'dict', "
                      "d2: 'dict', d3: 'dict')",
        "Task_03_v2": "(PV, WPV, loop_state_array, loop_property_dict: 'dict', d1: 'dict', "
                      "d2: 'dict', d3: 'dict')",
        "Task_41_v2": "(PV_bias_array, oscillation_array, PV_benchmark_array, loop_state_array, "
                      "d1: 'dict', d2: 'dict', d3: 'dict')",
        "PV_const_detection_v2": "(PV, data_sampling_time=1)",
        "load_classification_v2": "(WPV, WPV_Low_Limit_dict, WPV_High_Limit_dict)",
        "get_PV_statistics": "(SP, OP, PV, OP_resample_interval=1)",
    },
    "offset_watch": {
        "Task_28_v2": "(SP, OP, PV, loop_state_array, loop_state: 'int', d1: 'dict', d2: 'dict', "
                      "d3: 'dict')",
        "SP_tracking_detection_v2": "(SP, PV)",
        "get_PV_bias_score_v7": "(SP, PV, data_sampling_time=1)",
        "offset_watch_v7": "(SP, PV, data_sampling_time=1)",
        "SP_PV_position_flag": "(SP, PV)",
    },
    "report_charts": {
        "fig_plot": "(pp: 'dict')",
        "plot_data": "(pid_dict: 'dict')",
        "comprehensive_score_plot": "(loop_info, loop_result, index1, index2)",
        "auto_socre_plot": "(loop_info, loop_result, index1, index2)",
        "PV_bias_benchmark_plot": "(loop_info, loop_result, index1, index2)",
        "oscillation_plot": "(loop_info, loop_result, index1, index2)",
        "diagnosis_plot_1": "(loop_info, loop_result, index1, index2)",
        "plot_results2": "(loop_info, loop_result, index1, index2)",
    },
    "reset_excess": {
        "get_diff_angle": "(CVarr, MVarr)",
        "Task_35": "(PV, OP, auto_rate: 'float')",
        "Task_35_v2": "(SP, PV, OP, auto_rate: 'float', d1: 'dict', d2: 'dict', d3: 'dict')",
    },
    "rootcause": {
        "local_linear_kernel_regression": "(x_train, y_train, x_eval, bandwidth)",
        "Loop_rootcause": "(SP, OP, PV, loop_state_array, loop_state: 'int', d1: 'dict', "
                          "d2: 'dict', d3: 'dict')",
    },
    "runstate_infer": {
        "Task_05_v3": "(SP, OP, PV, MODE, loop_state_array, d1: 'dict', d2: 'dict', d3: 'dict')",
        "rebuild_MODE_v11": "(OP, data_sampling_time: 'int' = 1)",
        "rebuild_MODE_v10": "(OP, data_sampling_time=1)",
    },
    "spread_rating": {
        "get_three_sigma_num": "(SP, OP, PV, three_sigma_dict)",
        "Task_31_v2": "(SP, OP, PV, loop_state_array, loop_property_dict: 'dict', d1: 'dict', "
                      "d2: 'dict', d3: 'dict')",
        "Rated_SP_estimation_v2": "(SP, PV, stable_threshold)",
        "get_EV_score_v6": "(SP, PV, three_sigma_benchmark, data_sampling_time=1)",
        "get_PV_performance_v6": "(SP, PV, data_sampling_time, three_sigma_num)",
        "get_SP_EST": "(SP, PV)",
        "get_auto_ThreeSigma": "(SP, OP, PV, ThreeSigmaOld)",
    },
    "store_client": {
        "TSDBclient.__init__": "(self, base_dir: 'Path' = None)",
        "TSDBclient.load_config": "(self) -> 'bool'",
        "TSDBclient.connect_tsdb": "(self) -> 'bool'",
        "TSDBclient.close": "(self)",
    },
    "utilities": {
        "nan_forward_fill_1d_inplace": "(arr: 'np.ndarray') -> 'None'",
        "task_decorator2": "(task)",
        "timer": "(func)",
        "get_subN_start_end_array": "(N: 'int', nperseg: 'int', overlap_ratio: 'float' = 0.5)",
        "XV_resample": "(XV, resampling_time=60)",
        "moving_average": "(a, n=3)",
        "_start_end_index_processing": "(start_index, end_index, N, length_threshold)",
        "const_index_v6": "(s, length_threshold, const_threshold=1e-05)",
        "equal_index_v6": "(s, c, length_threshold=1, const_threshold=1e-05)",
        "equal_index_v5": "(s, c, length_threshold=1, const_threshold=1e-05)",
        "const_index_v5": "(U, length_threshold, a_small_value=1e-05)",
        "equal_index_v3": "(a, num, a_small_value=1e-05)",
    },
}

# The tasks: each module binds the name to the wrapper that task_decorator2 made for the task
# function of that name (Task_35, the older integral-strength task, stays unwrapped).
WRAPPED = {
    ("ctrl_identify", "Task_43"), ("curve_probe", "Task_45"), ("cycle_scan", "Task_19_v2"),
    ("endstop_scan", "Task_11B_v2"), ("input_screen", "Task_01A"), ("input_screen", "Task_01B"),
    ("misc_checks", "Task_42"), ("misc_checks", "Task_61_v2"), ("misc_checks", "Task_06_v2"),
    ("misc_checks", "Task_03_v2"), ("misc_checks", "Task_41_v2"), ("offset_watch", "Task_28_v2"),
    ("reset_excess", "Task_35_v2"), ("rootcause", "Loop_rootcause"),
    ("runstate_infer", "Task_05_v3"), ("spread_rating", "Task_31_v2"),
}

# The test-only module of numeric kernels and runtime probes is no part of the package's
# surface (test_runtime.py covers its binding rows).
NOT_COVERED = {"_kernels"}

ROWS = [(m, q, s) for m, functions in SIGNATURES.items() for q, s in functions.items()]
ROW_IDS = [f"{m}.{q}" for m, q, _ in ROWS]

P = inspect.Parameter


def is_runtime_function(obj):
    """An instance of the runtime's function type, loopguard.function."""
    return repr(type(obj)) == "<class 'loopguard.function'>"


def extension_modules():
    names = [m.name for m in pkgutil.iter_modules(loopguard.__path__)
             if m.name not in NOT_COVERED]
    modules = {n: importlib.import_module(f"loopguard.{n}") for n in names}
    return {n: m for n, m in modules.items()
            if m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))}


def lookup(module, qualname):
    obj = importlib.import_module(f"loopguard.{module}")
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def stub(qualname, signature):
    """A plain Python function of the given signature: the oracle of names, annotations and
    defaults."""
    name = qualname.rpartition(".")[2]
    namespace = {}
    exec(f"def {name}{signature}:\n    pass", namespace)
    return namespace[name]


def functions_of(module, qualname):
    """The function of the row and, for a task, the task function its wrapper calls."""
    f = lookup(module, qualname)
    return [f, f.__wrapped__] if (module, qualname) in WRAPPED else [f]


# --------------------------------------------------------------------------------------------
# The table covers every function


def test_every_function_of_every_extension_module_has_a_row():
    found = set()
    for name, module in extension_modules().items():
        for value in vars(module).values():
            owners = [value] + (list(vars(value).values()) if isinstance(value, type) else [])
            for f in owners:
                inner = getattr(f, "__wrapped__", None)
                if (is_runtime_function(f) or is_runtime_function(inner)) and \
                        f.__module__ == module.__name__:
                    found.add((name, f.__qualname__))
    assert sorted(found) == sorted((m, q) for m, q, _ in ROWS)


@pytest.mark.parametrize("module, qualname, signature", ROWS, ids=ROW_IDS)
def test_rows_are_runtime_functions_and_tasks_are_wrapped_once(module, qualname, signature):
    f = lookup(module, qualname)
    assert is_runtime_function(f)
    if (module, qualname) in WRAPPED:
        assert is_runtime_function(f.__wrapped__) and f.__wrapped__ is not f
        assert not hasattr(f.__wrapped__, "__wrapped__")
    else:
        assert not hasattr(f, "__wrapped__")


# --------------------------------------------------------------------------------------------
# Signature, names, annotations, defaults


@pytest.mark.parametrize("module, qualname, signature", ROWS, ids=ROW_IDS)
def test_signature(module, qualname, signature):
    assert str(inspect.signature(lookup(module, qualname))) == signature


@pytest.mark.parametrize("module, qualname, signature", ROWS, ids=ROW_IDS)
def test_names(module, qualname, signature):
    want = (qualname.rpartition(".")[2], qualname, f"loopguard.{module}")
    for f in functions_of(module, qualname):
        assert (f.__name__, f.__qualname__, f.__module__) == want


@pytest.mark.parametrize("module, qualname, signature", ROWS, ids=ROW_IDS)
def test_annotations(module, qualname, signature):
    want = stub(qualname, signature).__annotations__
    for f in functions_of(module, qualname):
        assert f.__annotations__ == want
        assert all(type(text) is str for text in f.__annotations__.values())


@pytest.mark.parametrize("module, qualname, signature", ROWS, ids=ROW_IDS)
def test_defaults_are_the_same_objects_on_every_read(module, qualname, signature):
    f = lookup(module, qualname)
    want = stub(qualname, signature)
    if (module, qualname) in WRAPPED:
        # The wrapper takes (*args, **kwargs) and has no defaults of its own; the task holds them.
        assert f.__defaults__ is None and f.__kwdefaults__ is None
        holder = f.__wrapped__
    else:
        holder = f
    first, second = holder.__defaults__, holder.__defaults__
    if want.__defaults__ is None:
        assert first is None
        positional = {}
    else:
        assert type(first) is tuple and type(second) is tuple
        assert [type(d) for d in first] == [type(d) for d in want.__defaults__]
        assert first == want.__defaults__
        assert all(a is b for a, b in zip(first, second, strict=True))
        names = [p for p, v in inspect.signature(want).parameters.items()
                 if v.kind is P.POSITIONAL_OR_KEYWORD and v.default is not P.empty]
        positional = dict(zip(names, first, strict=True))
    first, second = holder.__kwdefaults__, holder.__kwdefaults__
    if want.__kwdefaults__ is None:
        assert first is None
        keyword = {}
    else:
        assert type(first) is dict and list(first) == list(want.__kwdefaults__)
        assert {k: type(v) for k, v in first.items()} == {
            k: type(v) for k, v in want.__kwdefaults__.items()}
        assert first == want.__kwdefaults__
        assert all(first[k] is second[k] for k in first)
        keyword = first
    # The signature shows the very objects a call that omits the argument receives.
    objects = positional | keyword
    for sig in (inspect.signature(f), inspect.signature(f)):
        shown = {p.name: p.default for p in sig.parameters.values() if p.default is not P.empty}
        assert shown.keys() == objects.keys()
        assert all(shown[k] is objects[k] for k in shown)


# --------------------------------------------------------------------------------------------
# Binding errors


class Argument:
    """Any argument value: binding fails on the number and names of the arguments alone."""

    def __repr__(self):
        return "ARG"


ARG = Argument()


def binding_cases(module, qualname, signature):
    """(case, args, kwargs, text) of the binding errors this signature allows."""
    name = qualname.rpartition(".")[2]
    params = list(inspect.signature(stub(qualname, signature)).parameters.values())
    pos = [p.name for p in params if p.kind is P.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in params
                if p.kind is P.POSITIONAL_OR_KEYWORD and p.default is P.empty]
    kw_required = {p.name: ARG for p in params
                   if p.kind is P.KEYWORD_ONLY and p.default is P.empty}
    varargs = any(p.kind is P.VAR_POSITIONAL for p in params)
    varkw = any(p.kind is P.VAR_KEYWORD for p in params)
    exact = len(required) == len(pos) and not varargs

    def takes(how, count, given):
        s = "" if count == 1 else "s"
        return f"{name}() takes {how} {count} positional argument{s} ({given} given)"

    cases = []
    if not varargs:
        given = len(pos) + 1
        cases.append(("too many positional", (ARG,) * given, kw_required,
                      takes("exactly" if exact else "at most", len(pos), given)))
    if required:
        given = len(required) - 1
        cases.append(("missing required", (ARG,) * given, {},
                      takes("exactly" if exact else "at least", len(required), given)))
        # With keywords, the count given is that of the parameters in front of the missing one.
        missing = required[len(required) // 2]
        others = {p: ARG for p in pos if p != missing}
        if others:
            cases.append(("missing among keywords", (), others | kw_required,
                          takes("exactly" if exact else "at least", len(required),
                                pos.index(missing))))
    if not varkw:
        cases.append(("unexpected keyword", (ARG,) * len(required),
                      kw_required | {"no_such_parameter": ARG},
                      f"{name}() got an unexpected keyword argument 'no_such_parameter'"))
    if pos:
        cases.append(("multiple values", (ARG,) * max(len(required), 1),
                      {pos[0]: ARG} | kw_required,
                      f"{name}() got multiple values for keyword argument '{pos[0]}'"))
    # A task's wrapper binds (*args, **kwargs) itself before it calls the task, and refuses a
    # keyword that is not text under its own name.
    binder = "wrapper" if (module, qualname) in WRAPPED else name
    cases.append(("keyword not text", (ARG,) * len(required), kw_required | {1: ARG},
                  f"{binder}() keywords must be strings"))
    return cases


# Binding errors of call shapes the generated cases do not make: other keyword names, calls
# with no argument, several parameters missing, keywords on both sides of the missing one.
# (module, qualified name, case, args, kwargs, text)
EXTRA_BINDING = [
    ("ctrl_identify", "join_nan_array", "unexpected keyword mode", ([1.0],), {"mode": "unbias"},
     "join_nan_array() got an unexpected keyword argument 'mode'"),
    ("ctrl_identify", "Task_43", "several missing among keywords", (),
     {"SP": 1, "OP": 2, "d1": {}, "d2": {}, "d3": {}},
     "Task_43() takes exactly 8 positional arguments (2 given)"),
    ("misc_checks", "Task_03_v2", "unexpected keyword x", (1, 2, 3, {}, {}, {}, {}), {"x": 1},
     "Task_03_v2() got an unexpected keyword argument 'x'"),
    ("misc_checks", "Task_61_v2", "unexpected keyword d4", ("a",), {"d4": {}},
     "Task_61_v2() got an unexpected keyword argument 'd4'"),
    ("utilities", "const_index_v6", "no arguments", (), {},
     "const_index_v6() takes at least 2 positional arguments (0 given)"),
    ("utilities", "equal_index_v6", "missing among keywords, default omitted", (),
     {"s": [1.0], "length_threshold": 2},
     "equal_index_v6() takes at least 2 positional arguments (1 given)"),
    ("utilities", "equal_index_v6", "unexpected keyword zz", ([1.0], 1), {"zz": 1},
     "equal_index_v6() got an unexpected keyword argument 'zz'"),
    ("utilities", "_start_end_index_processing", "missing last after keywords", ([0],),
     {"N": 3, "end_index": [1]},
     "_start_end_index_processing() takes exactly 4 positional arguments (3 given)"),
]

BINDING = [(m, q, *case) for m, q, s in ROWS for case in binding_cases(m, q, s)] + EXTRA_BINDING


@pytest.mark.parametrize("module, qualname, case, args, kwargs, text", BINDING,
                         ids=[f"{m}.{q}-{case}" for m, q, case, *_ in BINDING])
def test_binding_errors(module, qualname, case, args, kwargs, text):
    f = lookup(module, qualname)
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value) == text
