"""Run searches, analysis windows, moving mean and decimation of loopguard.utilities."""

import numpy as np
import pytest

import loopguard.utilities as u

from compare import assert_typed_equal
from oracles import ref_const_v6, ref_equal_v6, ref_windows

NAN = float("nan")
INF = float("inf")
I = np.int64  # element type of the indices that come from a search


# --------------------------------------------------------------------------------------------
# Checks of a run list


def check_tiling(total, runs, gaps, N):
    pieces = sorted(
        [list(map(int, r)) + ["run"] for r in runs] + [list(map(int, g)) + ["gap"] for g in gaps]
    )
    pos = 0
    for start, end, length, kind in pieces:
        assert start == pos and end > start and length == end - start, pieces
        pos = end
    assert pos == N
    assert int(total) == sum(int(r[2]) for r in runs)
    # a gap never lies between two touching runs, and two gaps never touch
    for a, b in zip(pieces[:-1], pieces[1:]):
        assert not (a[3] == "gap" and b[3] == "gap")


# --------------------------------------------------------------------------------------------
# Worked examples, values and element types


RUN_EXAMPLES = [
    (lambda: u.const_index_v6([1, 1, 1, 2], 2), (I(3), [[I(0), I(3), I(3)]], [[I(3), 4, I(1)]])),
    (lambda: u.const_index_v6([1, 1, 1, 2], 4), (0, [], [[0, 4, 4]])),
    (
        lambda: u.const_index_v6([1, 1, 2, 2], 2),
        (I(4), [[I(0), I(2), I(2)], [I(2), I(4), I(2)]], []),
    ),
    (lambda: u.const_index_v6([5, 6, 7], 1), (0, [], [[0, 3, 3]])),
    (lambda: u.const_index_v6([5.0], 1), (0, [], [[0, 1, 1]])),
    (lambda: u.const_index_v6([], 1), (0, [], [])),
    (
        lambda: u.const_index_v6([3, 3, NAN, 3, 3], 2),
        (I(4), [[I(0), I(2), I(2)], [I(3), I(5), I(2)]], [[I(2), I(3), I(1)]]),
    ),
    (lambda: u.const_index_v6([0.0, 0.5, 1.0], 2, 0.5), (I(3), [[I(0), I(3), I(3)]], [])),
    (lambda: u.const_index_v6(np.array([INF, INF, 1.0]), 1), (0, [], [[0, 3, 3]])),
    (
        lambda: u.equal_index_v6([0, 1, 1, 0, 1], 1),
        (
            I(3),
            [[I(1), I(3), I(2)], [I(4), I(5), I(1)]],
            [[0, I(1), I(1)], [I(3), I(4), I(1)]],
        ),
    ),
    (
        lambda: u.equal_index_v6([0, 1, 1, 0, 1], 1, 2),
        (I(2), [[I(1), I(3), I(2)]], [[0, I(1), I(1)], [I(3), 5, I(2)]]),
    ),
    (
        lambda: u.equal_index_v6([1, NAN, 1], 1),
        (I(2), [[I(0), I(1), I(1)], [I(2), I(3), I(1)]], [[I(1), I(2), I(1)]]),
    ),
    (lambda: u.equal_index_v6([1, 1, 1], 1), (I(3), [[I(0), I(3), I(3)]], [])),
    (lambda: u.equal_index_v6([], 1), (0, [], [])),
    (lambda: u.equal_index_v6([1.0, 1.5], 1, 1, 0.5), (I(2), [[I(0), I(2), I(2)]], [])),
    (lambda: u.equal_index_v6(np.array([INF, 1.0]), INF), (0, [], [[0, 2, 2]])),
    # a numpy scalar c turns a tuple into an array by the subtraction
    (
        lambda: u.equal_index_v6((1, 1, 2), np.float64(1)),
        (I(2), [[I(0), I(2), I(2)]], [[I(2), 3, I(1)]]),
    ),
    # integer records with an integer c compare exactly
    (
        lambda: u.equal_index_v6(np.array([2**62, 2**62 + 1]), 2**62, 1, 0.5),
        (I(1), [[I(0), I(1), I(1)]], [[I(1), 2, I(1)]]),
    ),
    # steps are true differences even where int64 arithmetic would wrap around
    (lambda: u.const_index_v6(np.array([2**63 - 1, -1]), 2), (0, [], [[0, 2, 2]])),
    (
        lambda: u._start_end_index_processing([0, 4], [2, 5], 6, 1),
        (3, [[0, 2, 2], [4, 5, 1]], [[2, 4, 2], [5, 6, 1]]),
    ),
    (lambda: u._start_end_index_processing([], [], 3, 1), (0, [], [[0, 3, 3]])),
]


@pytest.mark.parametrize("call, want", RUN_EXAMPLES)
def test_run_search_examples(call, want):
    assert_typed_equal(call(), want)


def A(rows, shape=None):
    a = np.array(rows, dtype=np.int64)
    return a.reshape(shape) if shape is not None else a


OLDER_EXAMPLES = [
    (lambda: u.const_index_v5([], 2), (0, A([], (0, 3)), A([]))),
    (lambda: u.const_index_v5([1.0], 2), (0, A([], (0, 3)), A([[0, 1, 1]]))),
    (lambda: u.const_index_v5([1, 1, 1, 2, 2, 3], 3), (I(3), A([[0, 3, 3]]), A([[3, 6, 3]]))),
    (
        lambda: u.const_index_v5([1, 1, 1, 2, 2, 3], 2),
        (I(5), A([[0, 3, 3], [3, 5, 2]]), A([[5, 6, 1]])),
    ),
    (lambda: u.const_index_v5([1, 1, 2, 2], 2), (I(4), A([[0, 2, 2], [2, 4, 2]]), A([]))),
    (lambda: u.const_index_v5(np.full(5, 7.0), 5), (I(5), A([[0, 5, 5]]), A([]))),
    (lambda: u.const_index_v5(np.full(5, 7.0), 6), (0, A([], (0, 3)), A([[0, 5, 5]]))),
    (lambda: u.const_index_v5([0, 1e-05], 2), (I(2), A([[0, 2, 2]]), A([]))),
    # a short run is one with length < threshold; NaN never makes a run short
    (lambda: u.const_index_v5([1, 1, 2], NAN), (I(2), A([[0, 2, 2]]), A([[2, 3, 1]]))),
    (lambda: u.const_index_v5([1, NAN, 1, 1], 1), (I(2), A([[2, 4, 2]]), A([[0, 2, 2]]))),
    (lambda: u.equal_index_v5(np.array([]), 5), (I(0), A([], (0, 3)), A([], (0, 3)))),
    (
        lambda: u.equal_index_v5(np.array([3, 5, 5, 5, 3]), 5, 2),
        (I(3), A([[1, 4, 3]]), A([[0, 1, 1], [4, 5, 1]])),
    ),
    (
        lambda: u.equal_index_v5(np.array([3, 5, 5, 5, 3]), 5, 4),
        (I(0), A([], (0, 3)), A([[0, 5, 5]])),
    ),
    (
        lambda: u.equal_index_v5(np.array([5.0, NAN, 5.0]), 5, 2),
        (I(0), A([], (0, 3)), A([[0, 3, 3]])),
    ),
    (lambda: u.equal_index_v5(np.array([5.0, 5.0]), 5), (I(2), A([[0, 2, 2]]), A([], (0, 3)))),
    (lambda: u.equal_index_v3(np.array([]), 5), (I(0), A([], (0, 3)), A([]))),
    (
        lambda: u.equal_index_v3(np.array([5, 3, 5]), 5),
        (I(2), A([[0, 1, 1], [2, 3, 1]]), A([[1, 2, 1]])),
    ),
    (lambda: u.equal_index_v3(np.array([5.0, 5.0]), 5), (I(2), A([[0, 2, 2]]), A([]))),
    (lambda: u.equal_index_v3(np.array([NAN, 5.0]), 5), (I(1), A([[1, 2, 1]]), A([[0, 1, 1]]))),
]


@pytest.mark.parametrize("call, want", OLDER_EXAMPLES)
def test_older_search_examples(call, want):
    assert_typed_equal(call(), want)


# --------------------------------------------------------------------------------------------
# Randomized agreement with the numpy formulation, and tiling


def random_record(rng, n, kind):
    base = rng.integers(0, 3, n)
    if kind == "float":
        s = base.astype(float) + rng.choice([0.0, 4e-06, 0.3], n)
        s[rng.random(n) < 0.05] = NAN
        return s
    if kind == "int":
        return base
    if kind == "bool":
        return base > 0
    if kind == "float32":
        return base.astype(np.float32)
    if kind == "uint8":
        return base.astype(np.uint8)
    if kind == "list":
        return [float(v) for v in base]
    raise AssertionError(kind)


KINDS = ["float", "int", "bool", "float32", "uint8", "list"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(2))
def test_const_index_v6_matches_numpy(kind, seed):
    rng = np.random.default_rng(seed)
    for n in [0, 1, 2, 3, 17, 63, 64, 65, 66, 128, 129, 200, 40_000]:
        s = random_record(rng, n, kind)
        for lt in [1, 2, 3, 5.5]:
            got = u.const_index_v6(s, lt)
            assert_typed_equal(got, ref_const_v6(s, lt))
            check_tiling(*got, n)
        assert_typed_equal(u.const_index_v6(s, 2, 0.5), ref_const_v6(s, 2, 0.5))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(2))
def test_equal_index_v6_matches_numpy(kind, seed):
    rng = np.random.default_rng(100 + seed)
    for n in [0, 1, 2, 3, 17, 63, 64, 65, 66, 128, 129, 200, 40_000]:
        s = random_record(rng, n, kind)
        for c, lt in [(1, 1), (0, 2), (1.0, 3), (2, 1.5)]:
            got = u.equal_index_v6(s, c, lt)
            assert_typed_equal(got, ref_equal_v6(s, c, lt))
            check_tiling(*got, n)
        assert_typed_equal(u.equal_index_v6(s, 1, 1, 0.9), ref_equal_v6(s, 1, 1, 0.9))


@pytest.mark.parametrize("search", ["const", "equal"])
@pytest.mark.parametrize("n", [127, 128, 129, 5000])
def test_long_runs_across_words_of_flags(search, n):
    # Runs that start and end on every side of the 64-sample steps of the search, with NaN and
    # infinite samples among them.
    rng = np.random.default_rng(n)
    s = np.repeat(rng.integers(0, 2, n).astype(float), rng.integers(1, 150, n))[:n]
    s[rng.random(n) < 0.01] = NAN
    s[rng.random(n) < 0.01] = np.inf
    if search == "const":
        for lt in [1, 2, 64, 65]:
            assert_typed_equal(u.const_index_v6(s, lt), ref_const_v6(s, lt))
    else:
        for lt in [1, 63, 64, 130]:
            assert_typed_equal(u.equal_index_v6(s, 1, lt), ref_equal_v6(s, 1, lt))


@pytest.mark.parametrize("seed", range(3))
def test_older_searches_agree_with_current(seed):
    rng = np.random.default_rng(200 + seed)
    for n in [0, 1, 2, 50, 500]:
        s = random_record(rng, n, "float")
        for lt in [1, 2, 4]:
            total, runs, gaps = u.const_index_v6(s, lt)
            t5, r5, g5 = u.const_index_v5(s, lt)
            assert int(t5) == total and r5.tolist() == runs and g5.ravel().tolist() == sum(gaps, [])
            total, runs, gaps = u.equal_index_v6(s, 1, lt)
            t5, r5, g5 = u.equal_index_v5(s, 1, lt)
            assert int(t5) == total and r5.tolist() == runs and g5.ravel().tolist() == sum(gaps, [])
        total, runs, gaps = u.equal_index_v6(s, 2)
        t3, r3, g3 = u.equal_index_v3(s, 2)
        assert int(t3) == total and r3.tolist() == runs and g3.ravel().tolist() == sum(gaps, [])


def test_inputs_are_not_modified():
    s = np.array([1.0, 1.0, NAN, 2.0])
    keep = s.copy()
    u.const_index_v6(s, 1)
    u.equal_index_v6(s, 1.0)
    u.const_index_v5(s, 1)
    np.testing.assert_array_equal(s, keep)


def test_replaced_processing_is_called(monkeypatch):
    calls = []

    def fake(start_index, end_index, N, length_threshold):
        calls.append((start_index.tolist(), end_index.tolist(), N, length_threshold))
        return ["t", "r", "g"]

    monkeypatch.setattr(u, "_start_end_index_processing", fake)
    assert u.const_index_v6([1.0, 1.0, 2.0, 2.0, 2.0], 3) == ["t", "r", "g"]
    assert u.equal_index_v6([1, 0, 1], 1) == ("t", "r", "g")  # unpacked into a new tuple
    assert calls == [([0, 2], [2, 5], 5, 3), ([0, 2], [1, 3], 3, 1)]


def test_older_defaults_keep_the_load_time_tolerance(monkeypatch):
    monkeypatch.setattr(u, "SYS_SMALL_VALUE", 0.5)
    assert u.const_index_v5.__defaults__ == (1e-05,)
    assert u.equal_index_v3.__defaults__ == (1e-05,)
    assert_typed_equal(u.const_index_v5([0.0, 0.1], 1), (0, A([], (0, 3)), A([[0, 2, 2]])))


# --------------------------------------------------------------------------------------------
# Analysis windows


WINDOW_EXAMPLES = [
    ((10, 4), [0, 2, 4, 6], 4),
    ((100, 30, 0.5), [0, 14, 28, 42, 56, 70], 30),
    ((11, 5, 0.5), [0, 3, 6], 5),
    ((12, 5, 0.5), [0, 2, 4, 7], 5),
    ((25, 10, 0.9), list(range(16)), 10),
    ((100, 5, 0.9), list(range(96)), 5),
    ((100, 10, 0.0), list(range(0, 100, 10)), 10),
    ((100, 10, -0.3), list(range(0, 100, 10)), 10),
    ((100, 10, NAN), list(range(0, 100, 10)), 10),
    ((100.7, 30), [0, 14, 28, 42, 56, 70], 30),
]


@pytest.mark.parametrize("args, starts, nperseg", WINDOW_EXAMPLES)
def test_window_examples(args, starts, nperseg):
    n_start, n_end = u.get_subN_start_end_array(*args)
    assert_typed_equal(n_start, np.array(starts))
    assert_typed_equal(n_end, np.array(starts) + nperseg)


@pytest.mark.parametrize(
    "args, end", [((10, 10), 10), ((10, 20), 10), ((0, 0), 0), ((-5, 3), -5)]
)
def test_single_window(args, end):
    n_start, n_end = u.get_subN_start_end_array(*args)
    assert_typed_equal(n_start, np.array([0]))
    assert_typed_equal(n_end, np.array([end]))


def test_windows_match_numpy_formula():
    rng = np.random.default_rng(7)
    ratios = [0.0, 0.25, 0.5, 0.7, 0.85, 0.9, 0.99, 1.5, INF]
    for _ in range(3000):
        N = int(rng.integers(1, 200_000))
        nperseg = int(rng.integers(1, 20_000))
        ratio = float(rng.choice(ratios)) if rng.random() < 0.5 else float(rng.random())
        try:
            want = ref_windows(N, nperseg, ratio)
        except ZeroDivisionError:
            with pytest.raises(ZeroDivisionError, match="division by zero"):
                u.get_subN_start_end_array(N, nperseg, ratio)
            continue
        got = u.get_subN_start_end_array(N, nperseg, overlap_ratio=ratio)
        assert_typed_equal(got, want)
        start, end = got
        assert start[0] == 0 and end[-1] == N and np.all(np.diff(start) > 0)


def test_windows_for_counts_beyond_double_precision():
    N, nperseg = 2**60, 2**59
    assert_typed_equal(u.get_subN_start_end_array(N, nperseg), ref_windows(N, nperseg))


# --------------------------------------------------------------------------------------------
# Moving mean and decimation


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize(
    "a, n",
    [
        ([1, 2, 3, 4, 5], 3),
        (np.arange(7), 7),
        (np.arange(7), 8),
        ([2.5, -1.0, 4.0], 1),
        ([], 0),
        ([], 4),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), 2),
        (np.array([1, 2, 3], dtype=np.uint8), 2),
        (np.array([1.0, NAN, 3.0, 4.0, 5.0]), 2),
        (np.array([0.1, 0.7, 1e16, 3.3, -1e16, 2.2]), 2),
        (np.array([1 + 0j, 2 + 0j]), 1),
        (np.random.default_rng(3).normal(size=5000), 37),
    ],
)
def test_moving_average_matches_running_sums(a, n):
    ret = np.cumsum(a, dtype=float)
    ret[n:] = ret[n:] - ret[:-n]
    want = ret[n - 1 :] / n
    got = u.moving_average(a, n)
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_moving_average_default_window():
    assert_typed_equal(u.moving_average([1, 2, 3, 4, 5]), np.array([2.0, 3.0, 4.0]))


@pytest.mark.parametrize(
    "XV, step, want",
    [
        (np.arange(125), 60, [0, 60, 120]),
        (np.arange(120), 60, [0, 60]),
        (np.arange(5), 1, [0, 1, 2, 3, 4]),
        (np.arange(5), 9, [0]),
        (np.arange(5), -2, [0]),
        (np.arange(0), 60, []),
    ],
)
def test_XV_resample(XV, step, want):
    np.testing.assert_array_equal(u.XV_resample(XV, step), want)


def test_XV_resample_views_arrays_and_copies_lists():
    x = np.arange(130.0)
    view = u.XV_resample(x)
    view[1] = -1.0
    assert x[60] == -1.0
    assert_typed_equal(u.XV_resample(list(range(5)), 2), [0, 2, 4])


# --------------------------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (lambda: u.const_index_v6(np.array(5.0), 2), ValueError, "at least one dimensional"),
        (lambda: u.const_index_v6(["a", "b"], 2), TypeError, None),
        (lambda: u.equal_index_v6((1, 2), 1), TypeError, "unsupported operand"),
        (lambda: u.equal_index_v6(["a", "b"], 1), TypeError, None),
        (lambda: u.equal_index_v6(np.array([True]), True), TypeError, "boolean subtract"),
        (lambda: u.equal_index_v6(np.array([1, 2]), 2**70), OverflowError, None),
        (lambda: u.equal_index_v5([1, 2], 5), TypeError, "unsupported operand"),
        (lambda: u.equal_index_v3([1, 2], 5), TypeError, "unsupported operand"),
        (lambda: u.const_index_v6([1, 1], "x"), TypeError, None),
        (lambda: u.const_index_v5([1, 1], "x"), TypeError, None),
        (lambda: u.equal_index_v5(np.array([5]), 5, "x"), TypeError, None),
        (lambda: u._start_end_index_processing([0, 2], [1], 3, 1), AssertionError, "^$"),
        (lambda: u.get_subN_start_end_array(100, 10, 1.5), ZeroDivisionError, "division by zero"),
        (lambda: u.get_subN_start_end_array(100, 4, 0.9), ZeroDivisionError, "division by zero"),
        (lambda: u.get_subN_start_end_array(5, 0), ZeroDivisionError, "division by zero"),
        (lambda: u.get_subN_start_end_array(100, -4), ValueError, "nperseg must not be negative"),
        (
            lambda: u.get_subN_start_end_array("100", 30),
            TypeError,
            r"Argument 'N' has incorrect type \(expected int, got str\)",
        ),
        (lambda: u.get_subN_start_end_array(NAN, 30), ValueError, None),
        (lambda: u.get_subN_start_end_array(100, INF), OverflowError, None),
        (lambda: u.moving_average([1, 2, 3], 3.0), TypeError, "slice indices must be integers"),
        (lambda: u.moving_average([1, 2, 3], 0), ValueError, "could not be broadcast"),
        (lambda: u.moving_average([1], 0), ValueError, "could not broadcast"),
        (lambda: u.moving_average([1, 2, 3], -1), ValueError, "must not be negative"),
        (lambda: u.moving_average(["a"], 1), TypeError, None),
        (lambda: u.XV_resample(np.arange(3), 0), ValueError, "slice step cannot be zero"),
        (lambda: u.XV_resample(np.arange(3), 2.0), TypeError, "slice indices must be integers"),
    ],
)
def test_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_length_threshold_compared_only_when_a_run_exists():
    assert_typed_equal(u.const_index_v6([1.0, 2.0], "x"), (0, [], [[0, 2, 2]]))
    assert_typed_equal(u.equal_index_v5(np.array([3]), 5, "x"),
                       (I(0), A([], (0, 3)), A([[0, 1, 1]])))


def test_assertions_follow_the_interpreters_debug_flag():
    import subprocess
    import sys

    code = (
        "import loopguard.utilities as u\n"
        "print(u._start_end_index_processing([0, 2], [1], 3, 1))"
    )
    out = subprocess.run(
        [sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == "(1, [[0, 1, 1]], [[1, 3, 2]])"
