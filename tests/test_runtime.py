"""The runtime every module shares: binding of required keyword-only parameters, and the
refusal of malformed table rows and unset late-bound names while a module loads, exercised
through rows of the test-only module _kernels; and, for every function of every module, one
function type, pickle and copy by reference, and the signatures inspect shows of wrappers."""

import copy
import functools
import importlib
import importlib.machinery
import inspect
import pathlib
import pickle
import pkgutil
import re
import sys

import pytest

import loopguard
import loopguard._kernels as k
import loopguard.cycle_scan as cs
import loopguard.loop_dispatch as ld
import loopguard.utilities as ut


# The same signatures as Python functions: the interpreter's own binding is the oracle.
def kw_required(a, *, x, y, z, w=0):
    return (a, x, y, z, w)


def kw_required_varargs(*args, key):
    return (args, key)


def kw_required_varkw(a, *, key, **rest):
    return (a, key, rest)


def outcome(f, args, kwargs):
    try:
        return ("returned", f(*args, **kwargs))
    except TypeError as e:
        return ("TypeError", str(e))


@pytest.mark.parametrize("oracle, args, kwargs", [
    (kw_required, (1,), {}),
    (kw_required, (1,), {"x": 1}),
    (kw_required, (1,), {"z": 3, "y": 2}),
    (kw_required, (1,), {"x": 1, "y": 2}),
    (kw_required, (1,), {"x": 1, "y": 2, "z": 3}),
    (kw_required, (1,), {"x": 1, "y": 2, "z": 3, "w": 4}),
    (kw_required, (1,), {"w": 4, "q": 5}),  # the unknown keyword is reported first
    (kw_required_varargs, (), {}),
    (kw_required_varargs, (1, 2), {}),
    (kw_required_varargs, (1, 2), {"key": 3}),
    (kw_required_varkw, (1,), {}),
    (kw_required_varkw, (1,), {"other": 2}),
    (kw_required_varkw, (1,), {"other": 2, "key": 3}),
])
def test_required_keyword_only_parameters_bind_as_the_interpreter_does(oracle, args, kwargs):
    ours = getattr(k, oracle.__name__)
    assert outcome(ours, args, kwargs) == outcome(oracle, args, kwargs)


@pytest.mark.parametrize("oracle", [kw_required, kw_required_varargs, kw_required_varkw])
def test_required_keyword_only_parameters_in_signature(oracle):
    ours = getattr(k, oracle.__name__)
    assert inspect.signature(ours) == inspect.signature(oracle)
    assert ours.__kwdefaults__ == oracle.__kwdefaults__


ORDER = "parameter out of the order positional, *args, keyword-only, **kwargs:"
MALFORMED = [
    ("no body", "no body"),
    ("unnamed parameter", "a parameter without a name"),
    ("parameter named twice", "parameter named twice: 'x'"),
    ("positional after *args", f"{ORDER} 'y'"),
    ("positional after keyword-only", f"{ORDER} 'y'"),
    ("keyword-only after **kwargs", f"{ORDER} 'key'"),
    ("two *args", f"{ORDER} 'b'"),
    ("two **kwargs", f"{ORDER} 'b'"),
    ("required after default", "required parameter after one with a default: 'y'"),
    ("default on *args", "a default or an enforced annotation on 'args'"),
    ("check on **kwargs", "a default or an enforced annotation on 'kw'"),
]


@pytest.mark.parametrize("case, problem", MALFORMED)
def test_malformed_rows_are_refused_while_loading(case, problem):
    default = object()
    refs = sys.getrefcount(default)
    with pytest.raises(RuntimeError) as info:
        k.setup_probe(case, default)
    assert str(info.value) == f"loopguard_probe: malformed function table row probe(): {problem}"
    assert sys.getrefcount(default) == refs


@pytest.mark.parametrize("case", ["undecodable annotation", "undecodable parameter name"])
def test_a_row_failing_halfway_releases_what_it_took(case):
    # The first parameter's default is taken before the text of the second fails to decode.
    default = object()
    refs = sys.getrefcount(default)
    with pytest.raises(UnicodeDecodeError):
        k.setup_probe(case, default)
    assert sys.getrefcount(default) == refs


@pytest.mark.parametrize("case, message", [
    ("unset late name", re.escape("loopguard_probe: the late-bound name declared at "
                                  "loopguard/_kernels.cpp:")
     + r"\d+:\d+ is named by no step of the module's load$"),
    ("misspelt late name", re.escape("loopguard_probe: late-bound name 'prbe' is bound neither in "
                                     "loopguard_probe nor as a builtin") + "$"),
    ("late name named twice", re.escape("loopguard_probe: late-bound name 'probe' is named by "
                                        "more than one load step") + "$"),
])
def test_late_names_are_checked_while_loading(case, message):
    with pytest.raises(RuntimeError, match=message):
        k.setup_probe(case)


def test_well_formed_load_gives_a_working_module():
    default = object()
    m = k.setup_probe("valid", default)
    assert m.__name__ == "loopguard_probe" and m.probe.__module__ == "loopguard_probe"
    assert m.probe(1, 2, 3, key=4, more=5) == (1, 2, (3,), 4, default, {"more": 5})
    assert m.probe(key=0) == (default, default, (), 0, default, {})
    with pytest.raises(TypeError, match=r"^probe\(\) missing 1 required keyword-only argument: "
                                        r"'key'$"):
        m.probe(1)


def test_typed_call_through_a_late_name(monkeypatch):
    # While the module attribute is the original, the C++ path runs and no object-path argument
    # is made; once replaced, the replacement gets the arguments as given (a Python object,
    # callable or not, passed as it is) and the lazily made ones.
    assert k.late_probe(print) == ("native", 0)
    seen = []
    monkeypatch.setattr(k, "late_target", lambda x, n, m: seen.append((x, n, m)) or "replaced")
    assert k.late_probe(print) == ("replaced", 2)
    assert seen == [(print, 1, 2)]  # made left to right


# --------------------------------------------------------------------------------------------
# Every function of every module: one type, pickle and copy, wrappers' signatures

# store_client loads the client library it binds; the in-memory stand-in serves here.
STANDINS = pathlib.Path(__file__).parent / "standins"
if str(STANDINS) not in sys.path:
    sys.path.insert(0, str(STANDINS))

FUNCTION = type(ld.Loopguard_main)


def lookup(module, qualname):
    obj = importlib.import_module(f"loopguard.{module}")
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def package_functions():
    """(module, qualified name) of every function an extension module of the package defines
    and binds under its qualified name: module-level functions, task wrappers, methods."""
    rows = []
    for info in pkgutil.iter_modules(loopguard.__path__):
        module = importlib.import_module(f"loopguard.{info.name}")
        if not module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            continue
        for name, value in vars(module).items():
            found = [(name, value)]
            if isinstance(value, type):
                found += [(f"{name}.{m}", v) for m, v in vars(value).items()]
            rows += [(info.name, q) for q, f in found
                     if type(f) is FUNCTION and f.__module__ == module.__name__
                     and f.__qualname__ == q]
    return rows


FUNCTIONS = package_functions()
FUNCTION_IDS = [f"{m}.{q}" for m, q in FUNCTIONS]
TASKS = [(m, q) for m, q in FUNCTIONS if hasattr(lookup(m, q), "__wrapped__")]


def test_the_table_covers_every_module_and_the_tasks():
    modules = {m for m, _ in FUNCTIONS}
    assert {"utilities", "loop_dispatch", "cycle_scan", "ctrl_identify", "store_client",
            "report_charts", "_kernels"} <= modules
    assert len(modules) == 16
    assert ("loop_dispatch", "CustomError.__init__") in FUNCTIONS
    assert len(TASKS) == 16


def test_one_function_type_for_every_module():
    functions = [lookup(m, q) for m, q in FUNCTIONS]
    inner = [f.__wrapped__ for f in functions if hasattr(f, "__wrapped__")]
    made = [ut.task_decorator2(len), ut.timer(len)]
    assert {type(f) for f in functions + inner + made} == {FUNCTION}
    assert isinstance(cs.Task_19_v2, type(ld.Loopguard_main))


@pytest.mark.parametrize("module, qualname", FUNCTIONS, ids=FUNCTION_IDS)
def test_functions_pickle_and_copy_as_themselves(module, qualname):
    f = lookup(module, qualname)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    held = copy.deepcopy({"calls": [f, (f, 1)]})
    assert held["calls"][0] is f and held["calls"][1][0] is f


def python_wrapper(f):
    """A wrapper made the documented way: functools.wraps over a (*args, **kwargs) function."""
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper


def python_function(x: "np.ndarray", n=3) -> "None":
    pass


# A Python function shadowed by its wrapper under its own name, as a task is by its wrapper.
python_task = python_function
python_function = python_wrapper(python_function)


def local_function(a, b=2):
    def inner(x):
        return x
    return inner


def unreachable_cases():
    """(ours, the same construction in Python): functions that their module and qualified
    name do not lead back to."""
    cases = [(lookup(m, q).__wrapped__, python_task) for m, q in TASKS]
    cases.append((ut.timer(ld.Loopguard_main), python_wrapper(ld.Loopguard_main)))
    inner = local_function(1)
    cases.append((ut.task_decorator2(inner), python_wrapper(inner)))
    return cases


def pickle_refusal(f, protocol):
    try:
        pickle.dumps(f, protocol)
    except Exception as e:
        return type(e)
    return None


@pytest.mark.parametrize("ours, oracle", unreachable_cases())
def test_unreachable_functions_refuse_pickle_as_python_functions_do(ours, oracle):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        refusal = pickle_refusal(oracle, protocol)
        assert refusal in (pickle.PicklingError, AttributeError)
        assert pickle_refusal(ours, protocol) is refusal
    assert copy.copy(ours) is ours and copy.deepcopy(ours) is ours


def wrapped_cases():
    """Functions a wrapper is made of: the package's tasks, package functions with and without
    a return annotation, a Python function."""
    return ([lookup(m, q).__wrapped__ for m, q in TASKS]
            + [ut.nan_forward_fill_1d_inplace, ld.Loopguard_main, ut.get_subN_start_end_array,
               python_task])


@pytest.mark.parametrize("decorator", [ut.task_decorator2, ut.timer])
@pytest.mark.parametrize("wrapped", wrapped_cases())
def test_wrappers_show_their_own_signature_or_the_wrapped_one(decorator, wrapped):
    ours, oracle = decorator(wrapped), python_wrapper(wrapped)
    own = inspect.signature(ours, follow_wrapped=False)
    assert own == inspect.signature(oracle, follow_wrapped=False)
    assert str(own).startswith("(*args, **kwargs)")
    assert inspect.signature(ours) == inspect.signature(wrapped)


@pytest.mark.parametrize("module, qualname", TASKS, ids=[f"{m}.{q}" for m, q in TASKS])
def test_task_wrappers_signature_as_a_python_wrapper_shows(module, qualname):
    task = lookup(module, qualname)
    oracle = python_wrapper(task.__wrapped__)
    assert str(inspect.signature(task, follow_wrapped=False)) == "(*args, **kwargs)"
    assert inspect.signature(task, follow_wrapped=False) == \
        inspect.signature(oracle, follow_wrapped=False)
    assert inspect.signature(task) == inspect.signature(task.__wrapped__) == \
        inspect.signature(oracle)
