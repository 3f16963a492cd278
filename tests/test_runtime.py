"""The runtime every module shares: binding of required keyword-only parameters, and the
refusal of malformed table rows and unset late-bound names while a module loads, exercised
through rows of the test-only module _kernels; the late-call protocol, the item and index rules,
the typed array probes, the size rule of the GIL release and the one run-list reader, through
_kernels too; and, for every function of every module, one function type, pickle and copy by
reference, and the signatures inspect shows of wrappers."""

import copy
import functools
import importlib
import importlib.machinery
import inspect
import os
import pathlib
import pickle
import pkgutil
import re
import sys
import time
import types

import numpy as np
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
    monkeypatch.setattr(k, "late_target", lambda x, n, *, m: seen.append((x, n, m)) or "replaced")
    assert k.late_probe(print) == ("replaced", 2)
    assert seen == [(print, 1, 2)]  # made left to right, the keyword last


def test_call_object_always_calls_the_bound_object(monkeypatch):
    # The original itself is called (through its Python surface), not its C++ path.
    assert k.late_call_object("x") == "unreachable"
    monkeypatch.setattr(k, "late_target", lambda x, n, m: (x, n, m))
    assert k.late_call_object("x") == ("x", 1, 2)


def test_reach_reports_the_object_and_whether_it_is_the_original(monkeypatch):
    original = k.late_target
    assert k.late_reach() == (True, original)
    replacement = lambda x, n, m: None  # noqa: E731
    monkeypatch.setattr(k, "late_target", replacement)
    assert k.late_reach() == (False, replacement)


# --------------------------------------------------------------------------------------------
# Host code the package calls back: numpy's policy is the host's there, the thread is outside the
# package (a call of the package made there is a host's call), and both are set back after it.


def host_probe(seen):
    """A host function that notes the allocation policy of a host array made in it, of an array
    a call of the package made in it returns, and of one more host array after that call."""

    def probe(*args, **kwargs):
        from numpy._core.multiarray import get_handler_name

        before = get_handler_name(np.ones(200_000))  # 1.6 MB: would come from the pool
        package = get_handler_name(k.hann_periodic(200_000))
        seen.append((before, package, get_handler_name(np.ones(200_000)), get_handler_name()))
        return ({}, {})

    return probe


def _request(n=8):
    return {"loop_info": {"loop_id": 17, "loop_name": "TIC205", "data_sampling_time": 1,
                          "disp_sampling_time": 1},
            "loop_data": {"SP": [50.0] * n, "OP": [float(i % 5) for i in range(n)],
                          "PV": [49.0 + (i % 3) for i in range(n)]},
            "loop_property": {"Three_Sigma": {"flag": 0}}}


def _after(probe, task):
    def call(*args, **kwargs):
        probe()
        return task(*args, **kwargs)
    return call


class _HostStream:
    def __init__(self, probe):
        self.probe = probe

    def write(self, s):
        self.probe()
        return len(s)

    def flush(self):
        pass


def _replaced_forms(mp, probe):
    import loopguard.reply_forms as rf

    def forms(name):
        def call(*args, **kwargs):
            probe()
            return getattr(rf, name)(*args, **kwargs)
        return call

    mp.setattr(ld, "reply_forms", types.SimpleNamespace(
        **{n: forms(n) for n in ("task_state_ini", "task_return_ini", "task_return_normal")}))


def _module_like(module, **replaced):
    """What a host binds in place of a module: a module of the same names, some replaced."""
    m = types.ModuleType(module.__name__)
    m.__dict__.update(vars(module))
    m.__dict__.update(replaced)
    return m


def _request_to_export(tmp, mp, **extra):
    """A request the dispatcher only exports (pickled into csv/ below tmp, the working folder)."""
    mp.chdir(tmp)
    request = _request()
    request["loop_info"]["loop_remark_1"] = "export_data_only"
    request.update(extra)
    return request


class _Reduced:
    """A host object whose pickling runs the host's code."""

    def __init__(self, probe):
        self.probe = probe

    def __reduce__(self):
        self.probe()
        return (int, (0,))


class _HostFile:
    """A file of the host's open: its methods are the host's."""

    def __init__(self, f, probe):
        self.f, self.probe = f, probe

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.probe()
        self.f.flush()

    def fileno(self):
        return self.f.fileno()

    def close(self):
        self.probe()
        self.f.close()


def _host_path(probe):
    """A path class of the host's, its resolution and file test probed."""
    class HostPath(pathlib.Path):
        def resolve(self, strict=False):
            probe()
            return super().resolve(strict)

        def is_file(self):
            probe()
            return super().is_file()
    return HostPath


def _store_client(mp):
    mp.syspath_prepend(str(pathlib.Path(__file__).parent / "standins"))
    import loopguard.store_client as sc
    return sc


def _config_read(mp, probe, tmp):
    import configparser

    class Parser(configparser.ConfigParser):
        def read(self, *args, **kwargs):
            probe()
            return super().read(*args, **kwargs)

    sc = _store_client(mp)
    (tmp / "config.ini").write_text("[TSDBConnection]\nport = x\n")
    mp.setattr(sc, "configparser", _module_like(configparser, ConfigParser=Parser))
    assert sc.TSDBclient(tmp).load_config() is False  # the port does not convert


def _charts(mp, probe, replace_plt):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import loopguard.report_charts as rc

    if replace_plt:
        mp.setattr(rc, "plt", _module_like(plt, figure=_after(probe, plt.figure)))
    else:  # the GUI loop of an interactive backend runs the host's callbacks
        mp.setattr(plt, "show", probe)
    try:
        rc.plot_data(_request())
    finally:
        plt.close("all")


def _plotly_figure(mp, probe):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots
    import loopguard.curve_probe as cp

    mp.setattr(go.Figure, "show", lambda self: probe())
    mp.setattr(cp, "make_subplots", make_subplots, raising=False)
    mp.setattr(cp, "go", _module_like(go, Scatter=_after(probe, go.Scatter)), raising=False)
    cp.nonlinear_ratio(np.sin(np.arange(3000) / 50.0), plot=True)


def _curve_probe():
    import loopguard.curve_probe as cp
    return cp


def _module(name):
    return importlib.import_module(f"loopguard.{name}")


@pytest.mark.parametrize("path", [
    # a late name's typed call, its object path
    lambda mp, probe, tmp: (mp.setattr(k, "late_target", lambda x, n, *, m: probe()),
                            k.late_probe(1)),
    # a late name called through call_object
    lambda mp, probe, tmp: (mp.setattr(k, "late_target", probe), k.late_call_object(1)),
    # a library function reached through a late name
    lambda mp, probe, tmp: (mp.setattr(np.linalg, "lstsq", probe), k.late_attr_probe(1, 2)),
    # a task the dispatcher calls, replaced
    lambda mp, probe, tmp: (mp.setattr(ld, "Task_01A", _after(probe, ld.Task_01A)),
                            ld.Loopguard_main(_request())),
    # the host's reply_forms module
    lambda mp, probe, tmp: (_replaced_forms(mp, probe), ld.Loopguard_main(_request())),
    # the host's stream that print writes to
    lambda mp, probe, tmp: (mp.setattr(sys, "stdout", _HostStream(probe)),
                            ld.Loopguard_main(_request())),
    # a function utilities.timer wraps, and one task_decorator2 wraps
    lambda mp, probe, tmp: ut.timer(probe)(),
    lambda mp, probe, tmp: ut.task_decorator2(probe)(),
    # the clock of a replaced time module that the timer reads
    lambda mp, probe, tmp: (
        mp.setattr(ut, "time", types.SimpleNamespace(perf_counter=_after(probe, time.perf_counter))),
        ut.timer(lambda: None)()),
    # a replaced functools: its wraps, and the decorator that wraps returns
    lambda mp, probe, tmp: (
        mp.setattr(ut, "functools", types.SimpleNamespace(
            wraps=_after(probe, lambda f: _after(probe, functools.wraps(f))))),
        ut.task_decorator2(lambda: None)),
    # numpy's functions through a replaced np, on inputs that take numpy's own steps
    lambda mp, probe, tmp: (mp.setattr(ut, "np", _module_like(np, isnan=_after(probe, np.isnan))),
                            ut.nan_forward_fill_1d_inplace(np.array([1.0, np.nan], ">f8"))),
    lambda mp, probe, tmp: (
        mp.setattr(_module("misc_checks"), "np", _module_like(np, mean=_after(probe, np.mean))),
        _module("misc_checks").Task_42(2, [0.0, 1.0], [0.0], [0.0], 0, {}, {}, {})),
    lambda mp, probe, tmp: (
        mp.setattr(_module("rootcause"), "np", _module_like(np, random=types.SimpleNamespace(
            rand=_after(probe, np.random.rand)))),
        _module("rootcause").Loop_rootcause(None, np.r_[10.0, np.linspace(20, 50, 300), 60.0],
                                            np.linspace(5, 25, 302), None, 1, {}, {}, {})),
    # scipy.signal and os through the curve probe's replaced names
    lambda mp, probe, tmp: (
        mp.setattr(_curve_probe(), "signal", _module_like(
            _curve_probe().signal, lfilter=_after(probe, _curve_probe().signal.lfilter))),
        _curve_probe().two_sides_filter([1.0], [1.0, -0.5], np.arange(10.0))),
    lambda mp, probe, tmp: (
        mp.setattr(_curve_probe(), "os", _module_like(os, listdir=_after(probe, os.listdir))),
        _curve_probe().find_project_root(str(tmp))),
    # plotly's figure: a trace of a replaced go, and the figure's show
    lambda mp, probe, tmp: _plotly_figure(mp, probe),
    # the request export: the host objects' pickling, a replaced open's file, os and time
    lambda mp, probe, tmp: ld.Loopguard_main(_request_to_export(tmp, mp, note=_Reduced(probe))),
    lambda mp, probe, tmp: (
        mp.setattr(ld, "open", lambda *a: _HostFile(open(*a), probe), raising=False),
        ld.Loopguard_main(_request_to_export(tmp, mp))),
    lambda mp, probe, tmp: (
        mp.setattr(ld, "os", _module_like(os, getcwd=_after(probe, os.getcwd))),
        mp.setattr(ld, "time", _module_like(time, localtime=_after(probe, time.localtime))),
        ld.Loopguard_main(_request_to_export(tmp, mp))),
    # the store client: a replaced configparser's parser, and a path class of the host's
    lambda mp, probe, tmp: _config_read(mp, probe, tmp),
    lambda mp, probe, tmp: _store_client(mp).TSDBclient(_host_path(probe)(tmp)).load_config(),
    # the charts: pyplot's show, and a replaced pyplot
    lambda mp, probe, tmp: _charts(mp, probe, replace_plt=False),
    lambda mp, probe, tmp: _charts(mp, probe, replace_plt=True),
], ids=["late-call", "late-call-object", "late-attr", "task", "reply-forms", "print", "timer",
        "task-decorator", "timer-clock", "wraps", "utilities-np", "misc-checks-np",
        "rootcause-np", "curve-probe-signal", "curve-probe-os", "curve-probe-plotly",
        "export-pickle", "export-open", "export-os-time", "store-config", "store-base-dir",
        "charts-show", "charts-plt"])
def test_host_code_called_back_runs_under_the_hosts_allocation_policy(monkeypatch, tmp_path,
                                                                      path):
    from numpy._core.multiarray import get_handler_name

    seen = []
    with monkeypatch.context() as mp:
        path(mp, host_probe(seen), tmp_path)
    assert seen
    host = "default_allocator"
    assert set(seen) == {(host, "loopguard_pool", host, host)}
    assert get_handler_name() == host


def test_host_callbacks_nest_and_keep_their_errors():
    # package -> host -> package -> host, the innermost host code raising: each level finds its
    # own policy again on the way back, and the error arrives as it was raised.
    from numpy._core.multiarray import get_handler_name

    seen = []
    error = ValueError("from the host")

    def inner():
        seen.append(("inner", get_handler_name(np.ones(200_000))))
        raise error

    def outer():
        with pytest.raises(ValueError) as caught:
            ut.timer(inner)()
        seen.append(("caught", caught.value is error, get_handler_name(np.ones(200_000))))
        seen.append(("package", get_handler_name(k.hann_periodic(200_000))))
        raise KeyError("again")

    with pytest.raises(KeyError, match="again"):
        ut.timer(outer)()
    host = "default_allocator"
    assert seen == [("inner", host), ("caught", True, host), ("package", "loopguard_pool")]
    assert get_handler_name() == host


def test_host_code_called_back_is_outside_the_package():
    # Arrays of the pool that the host drops in a callback go as a host's arrays go: what the
    # pool keeps beyond its bound is given back at once, not when the package's call ends.
    kept = []

    def host():
        arrays = [k.hann_periodic(1_000_000 + 4096 * i) for i in range(8)]  # 8 MB each
        del arrays
        kept.append(k.memory_held()["pool_kept"])

    ut.timer(host)()
    assert kept and kept[0] <= k.memory_held()["pool_bound"]


def fake_lstsq(a, b):
    return ("fake", a, b)


@pytest.mark.parametrize("replace", [
    # numpy's own module changed in place: the path runs through plain modules.
    lambda mp: mp.setattr(np.linalg, "lstsq", fake_lstsq),
    # the module's np replaced by an object of another kind: getattr decides.
    lambda mp: mp.setattr(k, "np", types.SimpleNamespace(
        linalg=types.SimpleNamespace(lstsq=fake_lstsq))),
])
def test_library_function_reached_through_a_late_name(monkeypatch, replace):
    assert k.late_attr_probe(1, 2) == ("native", True)
    replace(monkeypatch)
    assert k.late_attr_probe(1, 2) == (("fake", 1, 2), False)


def test_library_function_missing_on_the_path_raises_getattrs_error(monkeypatch):
    monkeypatch.setattr(k, "np", types.SimpleNamespace(linalg=types.SimpleNamespace()))
    with pytest.raises(AttributeError, match="lstsq"):
        k.late_attr_probe(1, 2)


def test_all_original_checks_in_order_and_stops_at_the_first_replaced_name(monkeypatch):
    assert k.all_original_probe() is True
    monkeypatch.setattr(np.linalg, "lstsq", fake_lstsq)
    assert k.all_original_probe() is False
    # np unreadable: reached only while late_target, checked first, is the original.
    monkeypatch.setattr(k, "np", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="linalg"):
        k.all_original_probe()
    monkeypatch.setattr(k, "late_target", lambda x, n, m: None)
    assert k.all_original_probe() is False


class Rows:
    """A sequence whose __getitem__ records the keys it is given."""

    def __init__(self, values):
        self.values, self.keys = values, []

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        self.keys.append(i)
        return self.values[i]


@pytest.mark.parametrize("obj, i, expected", [
    ([10, 20, 30], -1, 30),
    ((10, 20), 1, 20),
    (np.array([[1, 2], [3, 4]]), 1, [3, 4]),
    ({0: "a", -1: "b"}, -1, "b"),  # a mapping's int keys, as Python's o[i] reads them
])
def test_item_reads_as_python_indexes(obj, i, expected):
    got = k.item(obj, i)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got, obj[i])


def test_item_hands_negative_positions_to_the_object():
    rows = Rows([1, 2, 3])
    assert k.item(rows, -1) == 3
    assert rows.keys == [-1]  # not len(rows) - 1, as the sequence protocol would make it


@pytest.mark.parametrize("obj, i, error, text", [
    ([1, 2], 5, IndexError, "list index out of range"),
    ({0: 1}, 1, KeyError, "1"),
    (5, 0, TypeError, "'int' object is not subscriptable"),
])
def test_item_raises_what_python_raises(obj, i, error, text):
    with pytest.raises(error) as ours:
        k.item(obj, i)
    with pytest.raises(error) as python:
        obj[i]
    assert str(ours.value) == str(python.value) == text


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


BIG = 2**70


@pytest.mark.parametrize("value, rule, expected", [
    (7, "exact", 7),
    (np.int64(-3), "exact", -3),
    (True, "exact", 1),
    (Indexable(12), "exact", 12),
    (BIG, "clamped", sys.maxsize),
    (-BIG, "clamped", -sys.maxsize - 1),
    (BIG, "slice", sys.maxsize),
    (Indexable(-BIG), "slice", -sys.maxsize - 1),
    (2**62, "sized", 2**62),
])
def test_index_conversion_values(value, rule, expected):
    assert k.as_index(value, rule) == expected


@pytest.mark.parametrize("value, rule, error, text", [
    (2.5, "exact", TypeError, "'float' object cannot be interpreted as an integer"),
    ("3", "clamped", TypeError, "'str' object cannot be interpreted as an integer"),
    (2.5, "slice", TypeError,
     "slice indices must be integers or None or have an __index__ method"),
    (BIG, "exact", OverflowError, "int too big to convert"),
    (Indexable(BIG), "sized", IndexError,
     "cannot fit 'Indexable' into an index-sized integer"),
])
def test_index_conversion_errors(value, rule, error, text):
    with pytest.raises(error) as info:
        k.as_index(value, rule)
    assert str(info.value) == text


def test_index_conversion_texts_are_the_interpreters():
    with pytest.raises(TypeError) as python:
        [1, 2][2.5:]
    with pytest.raises(TypeError) as ours:
        k.as_index(2.5, "slice")
    assert str(ours.value) == str(python.value)
    with pytest.raises(IndexError) as python:
        [1][Indexable(BIG)]
    with pytest.raises(IndexError) as ours:
        k.as_index(Indexable(BIG), "sized")
    assert str(ours.value) == str(python.value)


class SubArray(np.ndarray):
    pass


F64 = np.arange(6, dtype=np.float64)


@pytest.mark.parametrize("h, dtype, ndim, exact, view, strided", [
    (F64, "float64", 1, True, True, (6, 1)),
    (F64[::2], "float64", 1, True, False, (3, 2)),  # strided: no contiguous view
    (F64.astype(">f8"), "float64", 1, True, False, None),  # swapped: values only
    (F64.reshape(2, 3), "float64", 2, True, True, None),
    (F64.reshape(2, 3), "float64", 1, False, False, None),  # another number of dimensions
    (F64.view(SubArray), "float64", 1, False, False, None),  # a subclass
    (np.arange(3, dtype=np.longlong), "int64", 1, True, True, (3, 1)),  # an equivalent type
    (np.arange(3, dtype=np.int32), "int64", 1, False, False, None),
    (np.zeros(3, dtype=bool), "bool", 1, True, True, (3, 1)),
    (np.zeros(3, dtype=bool), "float64", 1, False, False, None),
    ([1.0, 2.0], "float64", 1, False, False, None),
])
def test_typed_array_probes(h, dtype, ndim, exact, view, strided):
    got_exact, got_view, got_strided = k.exact_probe(h, dtype, ndim)
    assert got_exact is exact
    assert (got_view is h) if view else (got_view is None)
    assert got_strided == strided


def test_the_strided_probe_asks_for_a_writeable_array():
    a = np.arange(4.0)
    a.flags.writeable = False
    assert k.exact_probe(a, "float64", 1) == (True, a, None)


@pytest.mark.parametrize("x, copy", [
    (np.arange(3), False),
    (np.arange(3.0).view(SubArray), False),
    (np.arange(3), True),
    ([1, 2.5], False),
    ([[1, 2], [3, 4]], True),
    (np.array(["a", "b"]), False),
])
def test_the_converter_keeps_numpys_own_type(x, copy):
    got = k.as_any_array(x, copy)
    want = np.array(x, subok=True) if copy else np.asanyarray(x)
    assert type(got) is type(want) and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    if isinstance(x, np.ndarray):
        assert (got is x) is not copy


def test_the_converter_keeps_numpys_errors():
    with pytest.raises(ValueError) as ours:
        k.as_any_array([[1, 2], [3]])
    with pytest.raises(ValueError) as numpy:
        np.asarray([[1, 2], [3]])
    assert str(ours.value) == str(numpy.value)


@pytest.mark.parametrize("h, expected", [
    (np.float64(2.5), (2.5, None, False, None, None)),
    (np.int64(-4), (None, -4, True, None, None)),
    (np.uint8(3), (None, None, True, None, None)),
    (2.5, (None, None, False, None, None)),  # a Python float is no numpy scalar
    (7, (None, None, False, None, None)),
    (np.zeros((2, 3), dtype=np.uint16), (None, None, False, "u", 2)),
    (np.array(1.5), (None, None, False, "f", 0)),
    (np.zeros(2).view(SubArray), (None, None, False, "f", 1)),
])
def test_scalar_and_array_probes(h, expected):
    assert k.scalar_probe(h) == expected


def test_list_of_holds_its_items_once():
    a, b = object(), object()
    before = sys.getrefcount(a), sys.getrefcount(b)
    made = [k.list_of(a, b, a) for _ in range(100)]
    assert all(m == [a, b, a] and type(m) is list for m in made)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (before[0] + 200, before[1] + 100)
    del made
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


def test_unlocked_for_releases_the_gil_from_the_one_threshold():
    assert k.gil_held_during(0) is True
    assert k.gil_held_during(2**15 - 1) is True
    assert k.gil_held_during(2**15) is False
    assert k.gil_held_during(10**7) is False


# --------------------------------------------------------------------------------------------
# The one run-list reader

TRIPLE = (5, [[0, 3, 3], [np.int64(7), np.int64(9), np.int64(2)]], [[3, 7, 4]])


@pytest.mark.parametrize("obj, args, expected", [
    (TRIPLE, ("runs",), (None, [(0, 3, None), (7, 9, None)])),
    (TRIPLE, ("gaps", "items", "slice", "slice"), (None, [(3, 7, 4)])),
    (TRIPLE, ("both",), (None, [(0, 3, None), (7, 9, None), (3, 7, None)])),
    (TRIPLE, ("runs", "unpack", "truncate"), (5, [(0, 3, None), (7, 9, None)])),
    (TRIPLE, ("runs", "items", "exact", "truncate"), (None, [(0, 3, 3), (7, 9, 2)])),
    # entries read as Python's o[i]: a mapping of int keys serves as a row
    ((0, [{0: 1, 1: 4, 2: 3}], []), ("runs", "items", "slice", "slice"), (None, [(1, 4, 3)])),
    # the slice-bound rule clamps; int() truncates
    ((0, [[-BIG, BIG, 1]], []), ("runs",), (None, [(-sys.maxsize - 1, sys.maxsize, None)])),
    ((0, [[0.9, 4.7, 3.2]], []), ("runs", "items", "truncate", "truncate"),
     (None, [(0, 4, 3)])),
    ([[2, 5], [6, 8, "extra"]], ("rows",), (None, [(2, 5, None), (6, 8, None)])),
    ([(2, 5, 3)], ("rows", "need_more"), (None, [(2, 5, None)])),
    # a window split's starts and ends, paired as zip pairs them
    ((np.array([0, 5]), [5, 10, 99]), ("windows",), (None, [(0, 5, None), (5, 10, None)])),
    ((np.array([0, 5]), np.array([5, 10])), ("windows", "items", "exact"),
     (None, [(0, 5, None), (5, 10, None)])),
    (([0.0], [2.0]), ("windows", "unpack", "truncate"), (None, [(0, 2, None)])),
])
def test_run_list_reader(obj, args, expected):
    assert k.read_run_list(obj, *args) == expected


def test_run_list_reader_keeps_objects():
    start, end, length = np.int64(2), 7.5, object()
    total, rows = k.read_run_list((0, [[start, end, length]], []), "runs", "items", "object",
                                  "object")
    assert rows[0][0] is start and rows[0][1] is end and rows[0][2] is length
    total, rows = k.read_run_list(([start], [end]), "windows", "unpack", "object")
    assert rows == [(start, end, None)] and rows[0][1] is end


def unpack_error(statement, values):
    """The text the interpreter gives for an unpacking statement."""
    try:
        exec(statement, {"v": values})
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    raise AssertionError("the statement did not fail")


@pytest.mark.parametrize("obj, args, error", [
    ((0, [[1.5, 2]], []), ("runs",),
     (TypeError, "slice indices must be integers or None or have an __index__ method")),
    ((0, [[1.5, 2]], []), ("runs", "items", "exact"),
     (TypeError, "'float' object cannot be interpreted as an integer")),
    ((0, [[BIG, 2]], []), ("runs", "items", "truncate"), (OverflowError, "int too big to convert")),
    ((0, [[1, 2]], []), ("runs", "items", "slice", "slice"),
     (IndexError, "list index out of range")),
    ([[-1, 3]], ("rows", "items", "slice", "skip", True),
     (ValueError, "run bounds must not be negative, got -1")),
    ((0, [[1, 2]]), ("runs", "unpack"), unpack_error("a, b, c = v", (0, [[1, 2]]))),
    ((0, [[1, 2]], []), ("runs", "unpack"), unpack_error("a, b, c = v", [1, 2])),
    ((0, [5], []), ("runs", "unpack"), unpack_error("a, b, c = v", 5)),
    ([[0, 10]], ("rows", "need_more"), (ValueError, "need more than 2 values to unpack")),
    ([[0, 1, 2, 3]], ("rows", "need_more"), (ValueError, "too many values to unpack (expected 3)")),
    (([0], [1], [2]), ("windows", "unpack"), unpack_error("a, b = v", ([0], [1], [2]))),
    ((np.array([0, 5]), np.array([5])), ("windows", "items", "exact"),
     (ValueError, "window starts and ends must be two arrays of equal length")),
    ((np.array([0, -5]), np.array([5, 10])), ("windows", "items", "exact", "skip", True),
     (ValueError, "run bounds must not be negative, got -5")),
    ((np.array([0.0]), np.array([5])), ("windows", "items", "exact"),
     (TypeError, "Cannot cast array data from dtype('float64') to dtype('int64') according to "
                 "the rule 'safe'")),
    (5, ("runs",), (TypeError, "'int' object is not subscriptable")),
])
def test_run_list_reader_errors(obj, args, error):
    with pytest.raises(error[0]) as info:
        k.read_run_list(obj, *args)
    assert str(info.value) == error[1]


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
