"""Fixtures shared by the test modules."""

from urllib.parse import quote, quote_plus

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
