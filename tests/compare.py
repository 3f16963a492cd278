"""Comparisons of results that the test modules share, each named for what it compares."""

import math

import numpy as np

# Whether this interpreter runs the sanitizer build (its runtime is mapped into the process).
with open("/proc/self/maps") as _maps:
    SANITIZED = "libasan" in _maps.read()


def float_bits_equal(a, b):
    """Bit-for-bit equality of two floats (any NaN equals any NaN)."""
    return np.float64(a).tobytes() == np.float64(b).tobytes() or (
        math.isnan(a) and math.isnan(b))


def arrays_equal_or_both_none(a, b):
    """Equal arrays or numbers, NaN equal to NaN, with None in the same places."""
    if a is None or b is None:
        return a is None and b is None
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def identical_or_typed_equal(a, b):
    """Arrays and dicts: the very same object; any other value: the same type and equal."""
    if isinstance(a, (np.ndarray, dict)) or isinstance(b, (np.ndarray, dict)):
        return a is b
    return type(a) is type(b) and a == b


def assert_typed_equal(got, want):
    """Asserts equal values with exactly the same container and element types, recursively:
    lists and tuples item by item, arrays of the same dtype and shape."""
    assert type(got) is type(want), (got, want)
    if isinstance(want, (list, tuple)):
        assert len(got) == len(want), (got, want)
        for g, w in zip(got, want):
            assert_typed_equal(g, w)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape, (got, want)
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want, (got, want)
