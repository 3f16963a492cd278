"""The runtime every module shares: binding of required keyword-only parameters, and the
refusal of malformed table rows and unset late-bound names while a module loads. Exercised
through rows of the test-only module _kernels."""

import inspect
import re
import sys

import pytest

import loopguard._kernels as k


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
