"""Fixtures shared by the test modules."""

import pytest

import loopguard.loop_dispatch as ld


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
