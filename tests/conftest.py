"""Fixtures shared by the test modules."""

import json
import subprocess
import sys
from urllib.parse import quote, quote_plus

import numpy as np
import pytest

import loopguard.loop_dispatch as ld
import loopguard.reply_forms as rf
from compare import SANITIZED


@pytest.fixture
def optimised_error():
    """The exception a statement raises in a fresh interpreter run with -O (assertions off),
    as "<type> <message>"."""
    def run(setup, statement):
        code = f"{setup}\ntry:\n    {statement}\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                             check=True)
        return out.stdout.strip()
    return run


@pytest.fixture
def limited_memory():
    """Evaluates expressions in a fresh interpreter whose address space is limited to 4 GiB, and
    returns for each "<type> <text>" of the exception it raised, or "ok <repr of len(result)>".
    The limit is a guard: a call that should refuse at once but does not then fails with an
    allocation error of its own instead of taking the machine's memory. Under AddressSanitizer,
    which reserves far more address space for itself, the limit is left off."""
    def run(setup, expressions):
        code = (
            "import json, resource, sys\n"
            f"if not {SANITIZED}:\n"
            "    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
            f"{setup}\n"
            "out = []\n"
            f"for e in {list(expressions)!r}:\n"
            "    try:\n"
            "        out.append(f'ok {len(eval(e))}')\n"
            "    except Exception as x:\n"
            "        out.append(f'{type(x).__name__} {x}')\n"
            "print(json.dumps(out))\n"
        )
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True, timeout=300)
        return json.loads(done.stdout)
    return run


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def workflow():
    """Makes the three workflow dictionaries a task takes as the keywords d1, d2 and d3, as a
    dict {"d1": ..., "d2": ..., "d3": ...}. workflow(n) gives d1 as the result template of n
    samples, workflow(d1) the given d1; d2 is empty; d3 is a new workflow state with the given
    entries set over the initial ones (work_flow_ctrl=2: a stop request left over)."""

    def make(d1, **state):
        if isinstance(d1, int):
            d1 = rf.task_return_ini(array_length=d1)
        d3 = rf.task_state_ini()
        d3.update(state)
        return {"d1": d1, "d2": {}, "d3": d3}

    return make


@pytest.fixture
def ran(monkeypatch):
    """Records which of the first workflow tasks the entry function calls."""
    names = []
    for name in ("Task_01A", "Task_01B", "Task_05_v3", "Task_03_v2"):

        def record(*args, _real=getattr(ld, name), _name=name, **kwargs):
            names.append(_name)
            return _real(*args, **kwargs)

        monkeypatch.setattr(ld, name, record)
    return names


@pytest.fixture(scope="session")
def cjk_fonts():
    """Families of the fonts in matplotlib's font list that have Chinese glyphs. Without one,
    tests that render Chinese text fail in CI and skip elsewhere."""
    import os

    from matplotlib import font_manager, ft2font

    families = set()
    for entry in font_manager.fontManager.ttflist:
        try:
            font = ft2font.FT2Font(entry.fname)
        except (OSError, RuntimeError):
            continue
        if all(font.get_char_index(ord(c)) for c in "中文"):
            families.add(entry.name)
    if not families:
        reason = ("no font with Chinese glyphs installed; tools/setup.sh installs "
                  "fonts-wqy-microhei as root (a font installed later is seen once matplotlib's "
                  "fontlist-*.json cache is removed)")
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)
    return families


@pytest.fixture(scope="session")
def password_forms():
    """The forms in which a text may carry a password: as given, percent-encoded as in a
    connection URL, and escaped as repr() and ascii() write it (also of its UTF-8 bytes)."""

    def forms_of(password):
        return {
            password,
            quote(password, safe=""),
            quote(password),
            quote_plus(password),
            quote_plus(password, safe="/"),
            repr(password)[1:-1],
            ascii(password)[1:-1],
            repr(password.encode())[2:-1],
        }

    return forms_of
