"""The numeric kernels against numpy, bit for bit, through the test-only module _kernels."""

import math

import numpy as np
import pytest

import loopguard._kernels as k
from compare import float_bits_equal

LENGTHS = [1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 130, 135, 136, 137, 255,
           256, 257, 999, 1000, 1001, 4097, 8191, 8192, 8193, 16385, 65537, 100000]


def wide_data(rng, n):
    """Values of mixed sign over many magnitudes, where the summation order shows."""
    return rng.standard_normal(n) * 10.0 ** rng.uniform(-6, 6, n)


@pytest.mark.parametrize("n", LENGTHS)
def test_reductions_match_numpy(n):
    rng = np.random.default_rng(n)
    x = wide_data(rng, n)
    assert float_bits_equal(k.sum(x), np.sum(x))
    assert float_bits_equal(k.mean(x), np.mean(x))
    assert float_bits_equal(k.var(x), np.var(x))
    assert float_bits_equal(k.std(x), np.std(x))
    assert float_bits_equal(k.max(x), np.max(x))
    assert float_bits_equal(k.min(x), np.min(x))
    # a slow ramp with an offset, where the deviations from the mean matter
    y = 1e6 + np.cumsum(rng.random(n))
    assert float_bits_equal(k.mean(y), np.mean(y))
    assert float_bits_equal(k.std(y), np.std(y))


@pytest.mark.parametrize("n", LENGTHS)
def test_variance_of_a_difference_is_numpys_of_the_difference_array(n):
    rng = np.random.default_rng(n + 1)
    a, c = 1e3 + wide_data(rng, n), wide_data(rng, n)
    b = a + rng.standard_normal(n) * 1e-3  # nearly equal records: the difference's rounding shows
    assert float_bits_equal(k.var_of_difference(a, b), np.var(a - b))
    assert float_bits_equal(k.var_of_difference(c, a), np.var(c - a))


@pytest.mark.parametrize("n", [5, 300, 4096, 100001])
@pytest.mark.parametrize("stride", [1, 2, 3, 17])
def test_strided_pairwise_sum_matches_numpy_on_views(n, stride):
    x = wide_data(np.random.default_rng(n + stride), n)
    assert float_bits_equal(k.pairwise_sum_strided(x, stride), np.sum(x[::stride]))


def test_pairwise_grouping_is_numpys():
    # 1e16 absorbs a 1.0 added to it: the result depends on which values meet first.
    x = np.ones(136)
    x[0] = 1e16
    x[100] = -1e16
    sequential = 0.0
    for v in x:
        sequential += v
    assert float_bits_equal(k.sum(x), np.sum(x))
    assert k.sum(x) not in (sequential, math.fsum(x))


@pytest.mark.parametrize("x, expected", [
    ([], 0.0),
    ([-0.0], 0.0),
    ([-0.0] * 20, 0.0),  # the reduction starts from +0.0
])
def test_sum_edges(x, expected):
    got = k.sum(np.array(x, dtype=float))
    assert float_bits_equal(got, expected)
    assert float_bits_equal(got, np.sum(np.array(x, dtype=float)))


def test_empty_mean_and_std_are_nan():
    assert math.isnan(k.mean(np.zeros(0)))
    assert math.isnan(k.std(np.zeros(0)))
    assert k.std(np.array([3.5])) == 0.0


@pytest.mark.parametrize("n", [1, 5, 100, 8192, 8193, 9000, 20000, 50000])
def test_integer_sums_follow_numpys_cast_buffers(n):
    rng = np.random.default_rng(n)
    x = rng.integers(-2**62, 2**62, n)
    assert float_bits_equal(k.sum_int64(x), np.sum(x, dtype=np.float64))
    assert float_bits_equal(k.mean_int64(x), np.mean(x))


@pytest.mark.parametrize("n, share", [
    (0, 0.5), (7, 0.0), (7, 1.0), (200, 0.5),
    (16384, 0.5),  # about 8192 selected: the cast buffer boundary
    (8192, 1.0), (8193, 1.0), (40000, 0.3), (100001, 0.9),
])
@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:invalid value encountered")
def test_mean_of_positive_matches_numpys_masked_mean(n, share):
    # Large scores beside small ones, so that a wrong grouping or buffer boundary shows.
    rng = np.random.default_rng(n)
    scores = np.where(rng.random(n) < share, rng.integers(1, 2**53, n), rng.integers(-5, 1, n))
    assert float_bits_equal(k.mean_of_positive(scores.astype(np.int64)),
                            np.mean(scores[scores > 0]))
    floats = np.where(scores > 0, wide_data(rng, n) ** 2, -wide_data(rng, n) ** 2)
    floats[::97] = np.nan  # never selected
    assert float_bits_equal(k.mean_of_positive(floats), np.mean(floats[floats > 0]))


@pytest.mark.parametrize("values", [
    np.arange(-3, 101),                                     # scores, with samples outside
    np.tile(np.arange(0, 101), 900),                         # beyond one cast buffer
    np.array([2**52, 2**52, 0, -7]),                         # sum exactly 2^53
    np.array([2**52 + 1, 2**52 + 1, 3]),                     # past 2^53: rounded sums
    np.array([2**53 + 1]),                                   # one value, rounded on the cast
    np.array([3 * 2**50] * 3 + [1] * 5),                     # odd sum past 2^53 in pairs
])
def test_mean_of_positive_scores_whole_and_rounded(values):
    x = np.asarray(values, dtype=np.int64)
    assert float_bits_equal(k.mean_of_positive(x), np.mean(x[x > 0]))


@pytest.mark.parametrize("n", [2, 9, 130, 1000])
@pytest.mark.parametrize("where", [0, 1, -1, "mid"])
@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf])
def test_max_min_special_values(n, where, special):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n)
    x[n // 2 if where == "mid" else where] = special
    assert float_bits_equal(k.max(x), np.max(x))
    assert float_bits_equal(k.min(x), np.min(x))


@pytest.mark.parametrize("n, start, end", [
    (1, 0, 1), (7, 2, 7), (1000, 0, 1000), (1000, 1, 999), (5000, 129, 4991), (5000, 128, 640),
    (5000, 0, 511), (70000, 12345, 65432),
])
@pytest.mark.parametrize("special", [None, np.nan, np.inf, -np.inf])
def test_extent_of_windows_matches_numpy(n, start, end, special):
    rng = np.random.default_rng(n + start)
    x = wide_data(rng, n)
    if special is not None:  # inside the window, at its edges, and just outside
        for i in {start, end - 1, (start + end) // 2}:
            x[i] = special
        if end < n:
            x[end] = -special if special == special else 0.0
    w = x[start:end]
    by_blocks, direct = k.extent_span(x, start, end)
    with np.errstate(invalid="ignore"):
        want = np.max(w) - np.min(w)
    assert float_bits_equal(by_blocks, want) and float_bits_equal(direct, want)


def formula_abs(re, im):
    """numpy's magnitude of a complex number, step by step: the larger part times
    sqrt(1 + r * r), r = smaller / larger, with 1 + r * r rounded once (exact rational arithmetic,
    then one rounding) and every other step a correctly rounded float operation."""
    from fractions import Fraction

    re, im = abs(re), abs(im)
    if math.isinf(re) or math.isinf(im):
        return math.inf
    if math.isnan(re) or math.isnan(im):
        return math.nan
    big, small = max(re, im), min(re, im)
    if big == 0.0:
        return 0.0
    r = small / big
    return math.sqrt(float(Fraction(r) * Fraction(r) + 1)) * big


def complex_cases(rng):
    from fractions import Fraction

    tiny = 5e-324
    normal = rng.standard_normal(64) * 10.0 ** rng.uniform(-300, 300, 64)
    yield "wide", normal, rng.standard_normal(64) * 10.0 ** rng.uniform(-300, 300, 64)
    yield "similar", normal, normal * (1 + rng.uniform(-1e-15, 1e-15, 64))  # ratio near 1
    yield "subnormal", tiny * rng.integers(0, 2**20, 40), tiny * rng.integers(-2**10, 2**10, 40)
    yield "subnormal and normal", tiny * rng.integers(1, 50, 9), rng.standard_normal(9)
    yield "near overflow", np.full(6, 1.5e308) * [1, -1, 1, 1, -1, 1], [1.5e308, 1e308, 1.0,
                                                                          -1.7e308, 0.0, 1e300]
    # ratios whose 1 + r * r rounds differently in one step and in two: a multiply and an add
    # in place of the fused multiply-add shows here
    r = rng.uniform(0, 1, 4000)
    fused = np.array([float(1 + Fraction(v) * Fraction(v)) for v in r])
    r = r[fused != r * r + 1][:64]
    yield "one rounding", np.ones(len(r)), -r
    specials = [0.0, -0.0, 1.0, -2.5, 5e-324, np.inf, -np.inf, np.nan]
    grid = np.array([(a, b) for a in specials for b in specials])
    yield "specials", grid[:, 0], grid[:, 1]


@pytest.mark.parametrize("n", [1, 3, 4, 5, 9, 64])
@pytest.mark.parametrize("scale", [1.0, 1 / 1024, 1 / 3])
def test_complex_magnitudes_follow_numpys_formula(n, scale):
    rng = np.random.default_rng(n)
    for name, re, im in complex_cases(rng):
        re, im = np.resize(np.asarray(re, float), n), np.resize(np.asarray(im, float), n)
        parts = np.empty(2 * n)
        parts[0::2], parts[1::2] = re, im
        scaled, mag = k.complex_abs(parts, scale)
        assert scaled.tobytes() == (parts * scale).tobytes(), name
        for i in range(n):
            want = formula_abs(float(scaled[2 * i]), float(scaled[2 * i + 1]))
            assert float_bits_equal(mag[i], want), (name, i, scaled[2 * i], scaled[2 * i + 1],
                                                    mag[i], want)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 17, 128, 1000, 1001, 16385])
def test_linear_detrend_and_its_extent(n):
    from scipy import signal

    rng = np.random.default_rng(n)
    x = 1e3 + 0.01 * np.arange(n) + wide_data(rng, n) * 1e-3
    out, span = k.detrend_linear(x)
    np.testing.assert_allclose(out, signal.detrend(x, type="linear"), rtol=0,
                               atol=1e-12 * np.max(np.abs(x)))
    assert float_bits_equal(span, np.max(out) - np.min(out))
    for special in (np.nan, np.inf):
        y = x.copy()
        y[n // 2] = special
        assert k.detrend_linear(y) is None
    # finite samples whose sum overflows are not refused
    assert k.detrend_linear(np.full(max(n, 3), 1.7e308)) is not None


@pytest.mark.parametrize("n", [3, 4, 17, 3000, 43200])
@pytest.mark.parametrize("case", ["offset", "zero mean", "alternating", "tiny among large"])
def test_linear_detrend_near_the_largest_double(n, case):
    # Samples whose sums leave the doubles (n * max|x|, or sum((i - m) * x)): scipy's solver
    # scales them and stays finite, and so does the fit here.
    from scipy import signal

    big = np.finfo(float).max
    t = np.arange(n)
    x = {"offset": (50 + np.sin(t / 20)) * (big / 51),
         "zero mean": np.sin(t / 7 + 0.3) * big / 4,
         "alternating": np.where(t % 2 == 0, big, -big) * 0.5,
         "tiny among large": np.where(t % 3 == 0, 1e-310, big * 0.5)}[case]
    with np.errstate(over="ignore", invalid="ignore"):
        want = signal.detrend(x, type="linear")
    assert np.all(np.isfinite(want))
    out, span = k.detrend_linear(x)
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-12 * big)
    with np.errstate(over="ignore"):  # the extent of a residue of both signs may overflow
        assert float_bits_equal(span, np.max(out) - np.min(out))
    # The scaling is exact: a record of usual magnitude scaled up by a power of two is detrended
    # into its own residue scaled up by the same power, bit for bit.
    usual = x * 2.0 ** -1000
    scaled_up = k.detrend_linear(usual * 2.0 ** 1000)[0]
    assert scaled_up.tobytes() == (k.detrend_linear(usual)[0] * 2.0 ** 1000).tobytes()


@pytest.mark.parametrize("nxp", [1, 2, 3, 4, 5, 6, 10, 50, 1000])
@pytest.mark.parametrize("nx", [1, 7, 100, 3000])
def test_interp_matches_numpy(nxp, nx):
    rng = np.random.default_rng(nxp * 10007 + nx)
    xp = np.sort(rng.uniform(-10, 10, nxp))
    fp = wide_data(rng, nxp)
    # inside, outside, exactly on the sample points, and NaN
    x = np.concatenate([rng.uniform(-12, 12, nx), xp, [np.nan, -np.inf, np.inf]])
    rng.shuffle(x)
    np.testing.assert_array_equal(k.interp(x, xp, fp), np.interp(x, xp, fp))
    np.testing.assert_array_equal(k.interp(x, xp, fp, -7.0, 9.0),
                                  np.interp(x, xp, fp, -7.0, 9.0))
    xs = np.sort(x)  # ordered queries take the guess paths
    np.testing.assert_array_equal(k.interp(xs, xp, fp), np.interp(xs, xp, fp))


@pytest.mark.parametrize("xp, fp, x", [
    ([0, 100], [0.0, 1.0], [-5, 0, 0.5, 50, 99.99, 100, 250, np.nan]),
    ([0, 1], [np.inf, np.inf], [0.5]),          # NaN one way, retried from the right
    ([0, 1], [-np.inf, np.inf], [0.0, 0.5, 1.0]),
    ([0, 1, 1, 2], [0.0, 1.0, 5.0, 6.0], [0.999, 1.0, 1.5]),  # repeated sample point
    ([2.0], [3.0], [1.0, 2.0, 3.0]),
])
def test_interp_edges(xp, fp, x):
    xp, fp, x = (np.array(v, dtype=float) for v in (xp, fp, x))
    with np.errstate(invalid="ignore"):
        expected = np.interp(x, xp, fp)
    np.testing.assert_array_equal(k.interp(x, xp, fp), expected)


def test_hypot_each_is_the_c_librarys_hypot():
    # Bit for bit np.hypot (the C library's, as Python's abs of a complex number is) over every
    # range of magnitudes and ratio of the parts: near the branch of its correction (parts in
    # the ratio 1 / sqrt(3)), near the smallest ratio it corrects (2^-54), near the bounds where
    # it scales (2^511 and 2^-459, where the corrections lose digits to the subnormal range), and
    # zeros, subnormals, infinities and NaN among them.
    rng = np.random.default_rng(11)
    n = 50_000
    mags = [10.0 ** rng.uniform(-300, 300, n), 10.0 ** rng.uniform(-8, 8, n),
            2.0 ** rng.uniform(-520, -440, n), 2.0 ** rng.uniform(505, 515, n)]
    ratios = [10.0 ** rng.uniform(-20, 0, n), 3 ** -0.5 * (1 + rng.normal(0, 1e-9, n)),
              2.0 ** -54 * (1 + rng.uniform(-1e-3, 1e-3, n))]
    parts = []
    for mag in mags:
        for ratio in ratios:
            big = mag * rng.choice([-1.0, 1.0], n)
            small = mag * ratio * rng.choice([-1.0, 1.0], n)
            swap = rng.random(n) < 0.5
            parts.append((np.where(swap, small, big), np.where(swap, big, small)))
    special = np.array([0.0, -0.0, 5e-324, -2.5e-310, np.inf, -np.inf, np.nan, 1.0, 1e308])
    parts.append((np.repeat(special, special.size), np.tile(special, special.size)))
    re = np.concatenate([p[0] for p in parts])
    im = np.concatenate([p[1] for p in parts])
    z = np.empty(re.size, complex)
    z.real, z.imag = re, im  # (re + 1j * im would turn an infinite part's partner into NaN)
    assert k.hypot_each(z).tobytes() == np.hypot(re, im).tobytes()
    # the tail after the last group of four, and short records
    for m in (0, 1, 3, 5):
        assert k.hypot_each(z[:m]).tobytes() == np.hypot(re[:m], im[:m]).tobytes()


def test_rounding_matches_numpy():
    rng = np.random.default_rng(5)
    halves = np.arange(-10, 10) + 0.5
    x = np.concatenate([halves, rng.uniform(-1e3, 1e3, 1000), [0.125, 2.675, 1.005, -0.5]])
    np.testing.assert_array_equal(k.round_half_even(x), np.round(x))
    for d in [-2, -1, 0, 1, 2, 3, 9, 12]:
        np.testing.assert_array_equal(k.round_decimals(x, d), np.round(x, d))


def test_truncating_conversions_match_numpy():
    x = np.array([0.0, -0.0, 2.9, -2.9, 2147483647.9, -2147483648.9, 3e9, -3e9, 1e20,
                  9.3e18, -9.3e18, np.nan, np.inf, -np.inf])
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(k.trunc_int32(x), x.astype(np.int32))
        np.testing.assert_array_equal(k.trunc_int64(x), x.astype(np.int64))


# Lengths of the real FFT and how each is done: self-sorting passes (radix 2, 3, 4, 5, 7, 11, 13
# and any odd prime up to 127), even lengths through the half-length complex transform, odd
# lengths split by a prime factor, and Bluestein's convolution for large prime factors, whole or
# for the large prime part after the passes of the small ones; up to a prime past a million and
# 2^21. The second column names the way, so that the table keeps covering every one.
RFFT_LENGTHS = [
    (1, "copy"),
    (2, "even"),
    (3, "odd 3"),
    (4, "even"),
    (5, "odd 5"),
    (7, "odd 7"),
    (8, "even"),
    (15, "odd"),
    (16, "even"),
    (17, "odd 17"),
    (61, "odd 61"),
    (64, "even"),
    (97, "odd 97"),
    (127, "real bluestein"),
    (210, "passes 7,5,3"),
    (1048, "half split passes 4; bluestein"),
    (3537, "odd 3, pairs split passes 3,3; bluestein"),
    (243, "odd 3"),
    (256, "even"),
    (625, "odd 5"),
    (951, "bluestein"),
    (1000, "passes 5,5,5,4"),
    (1001, "odd"),
    (1024, "passes 2,4,4,4,4"),
    (1543, "real bluestein"),
    (1999, "real bluestein"),
    (2002, "passes 13,11,7"),
    (2 * 59 * 61, "passes 61,59"),
    (82928, "passes 73,71"),
    (4096, "even"),
    (40259, "real bluestein"),
    (65536, "even"),
    (78980, "half split passes 11,5,2; bluestein"),
    (80518, "half bluestein"),
    (82927, "odd 13, pairs bluestein"),
    (86400, "passes 5,5,3,3,3,4,4,4"),
    (99991, "real bluestein"),
    # no prime factor small enough for a pass: a transform of p points for each column
    (131 * 137, "odd 137 (bluestein"),
    (96983, "odd 293 (bluestein"),
    (293 * 293, "odd 293 (bluestein"),
    (3 * 96983, "last odd 293 (bluestein"),
    (131**3, "odd 131 (bluestein 288), pairs bluestein 34560, last odd 131 (bluestein"),
    (100000, "even"),
    (2 * 99991, "half bluestein"),
    (4 * 127 * 131, "half bluestein"),  # an even length by Bluestein: its chirp is symmetric
    (262144, "passes 2,4,4,4,4,4,4,4,4"),
    (2 * 3**10, "half passes 3,3,3,3,3,3,3,3,3,3"),
    (7**6, "odd 7, pairs passes 7,7,7,7,7"),
    (3 * 5 * 7 * 11 * 13 * 17, "odd"),
    (1_000_003, "real bluestein"),
    (2**21, "half passes 4,4,4,4,4,4,4,4,4,4"),  # blocked, its long passes by twiddle powers
    # The passes' vector paths: across transforms, a lane each, where a pass's transforms are
    # shorter than a vector (the last pass, a radix 2 without twiddles when the half length is
    # 2 x odd, and the pass before it), and by columns where they have 4 to 32 points.
    (60, "half passes 5,3,2"),
    (308, "half passes 11,7,2"),
    (572, "half passes 13,11,2"),
    (884, "half passes 17,13,2"),
    (1292, "half passes 19,17,2"),
    (286, "half passes 13,11"),
    (442, "half passes 17,13"),
    (88, "half passes 11,4"),
    (104, "half passes 13,4"),
    (1568, "half passes 7,7,4,4"),  # radix 7 by columns (16 points) with four lanes too
]

# The real FFT's distance from the exact transform (scipy's in extended precision), as a share of
# its largest bin. Over 2,700 lengths of every kind, at most 8.6e-16 (lengths done by Bluestein's
# convolution, whole or in the parts of a split; 4.8e-16 for the passes alone); numpy's, up to
# 1.1e-15. Twiddles an ulp off throughout, or from the C library's cos and sin of a rounded angle,
# take some lengths of the table past the bound (to 2.5e-15 and 1.8e-15).
RFFT_ERROR = 1.5e-15


def rfft(x, kernels="active"):
    parts = k.rfft(x, kernels)
    return None if parts is None else parts[0::2] + 1j * parts[1::2]


@pytest.mark.parametrize("n, way", RFFT_LENGTHS)
def test_rfft_matches_the_exact_transform(n, way):
    from scipy import fft as sfft

    assert way in k.rfft_plan(n)
    rng = np.random.default_rng(n)
    noise = rng.standard_normal(n)
    tone = np.cos(2 * np.pi * 7.3 * np.arange(n) / n) + 1e-3 * rng.standard_normal(n)
    for x in (noise, tone):
        got, want = rfft(x), np.fft.rfft(x)
        assert got.shape == want.shape
        if x is noise or n <= 2**17:
            exact = sfft.rfft(x.astype(np.longdouble))
            assert float(np.abs(got - exact).max()) <= RFFT_ERROR * float(np.abs(exact).max())
        else:  # (the reference of the longest takes seconds: the tone against numpy)
            assert np.abs(got - want).max() <= 1e-13 * np.abs(want).max()
        # bin 0, and the last bin of an even length, are real as numpy makes them
        assert got[0].imag == 0.0 and (n % 2 or got[-1].imag == 0.0)
    # a second call (the plan kept) gives the same bits
    assert rfft(x).tobytes() == got.tobytes()


@pytest.mark.parametrize("n", [n for n, _ in RFFT_LENGTHS])
def test_rfft_is_the_same_with_every_instruction_set(n):
    x = np.random.default_rng(n + 1).standard_normal(n)
    fast = rfft(x, "avx2")
    if fast is None:
        pytest.skip("this processor has no AVX2")
    assert fast.tobytes() == rfft(x, "baseline").tobytes()


def fft_samples(n):
    """n samples in [-1, 1) from splitmix64 of 1 .. n: the same bits whatever numpy's generators."""
    z = np.arange(1, n + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-52 - 1.0


# The real FFT's bits, pinned: the first 128 bits of the sha256 of the bins of fft_samples(n)
# (interleaved real and imaginary parts, little-endian), and a part of the plan's description.
# Every plan kind and kernel path has a length here: the odd butterflies (3, 5, 7, 11, 13 and
# generic) as passes and as the last step of odd lengths; twiddles by rows and by powers (radix
# 2, 3, 4, 5, 7); blocked transforms; the even split from its table and from the roots (262144);
# the passes' vector paths, a lane per transform and by columns (radix 7 by columns on both
# instruction sets: 392, 1568); Bluestein's convolution with odd and even chirps, whole, after a
# split and in an odd length's columns. A twiddle an ulp off, butterfly constants from the C
# library's cos and sin, or a chirp computed in plain double each change some of them.
RFFT_DIGESTS = [
    (1, "copy", "3e614c165086b9f2646cf5b5310be7a4"),
    (2, "even, half passes", "88fb521409a572e0e02f7752dccdc16c"),
    (3, "odd 3", "7934ea544f3a2b6650e57e0d6552b778"),
    (5, "odd 5", "123fa9e7fd38978cf3e5a91c09c864d9"),
    (7, "odd 7", "01c62ee770cb0ff179f50aa193f1a872"),
    (17, "odd 17", "d2aa0bf01ec97001715517e613160153"),
    (97, "odd 97", "c34e437d805abf29054bc63419c828e3"),
    (127, "real bluestein", "b8e0502a18ddfef93ea9cf6cd00111b1"),
    (625, "odd 5, pairs passes 5,5,5", "3ad2f5b80646ef49449ba45331e28e2e"),
    (3537, "odd 3, pairs split", "cf65acae68db5aec3b247f1a9dbd5757"),
    (82927, "odd 13, pairs bluestein", "63bab3a98c31c02a547de63c2c43d153"),
    (117649, "odd 7, pairs passes 7,7,7,7,7", "9136a544ad36f8a9f8b30301cff8595b"),
    (255255, "odd 17, pairs passes 13,11,7,5,3", "8567cecc932f1ae8739a55293b66aa6f"),
    (96983, "odd 293 (bluestein", "8a8c2402439b958dafceb6ed61ec1c8a"),
    (99991, "real bluestein", "619a9bec46e9f285e4b2255c345fdbd8"),
    (60, "half passes 5,3,2", "a18a8aa39b36943f0557d0573449cf37"),
    (308, "half passes 11,7,2", "0b25b4e327f3058066082caab993c289"),
    (572, "half passes 13,11,2", "7607913a1a5a2bef48172da6cae83d80"),
    (884, "half passes 17,13,2", "aed8080550d33638e653a9d953530374"),
    (1292, "half passes 19,17,2", "66ba405adf8dbe4ee0b8cd97333acdfb"),
    (286, "half passes 13,11", "12c1d9e63742fcaed2870c206764202f"),
    (442, "half passes 17,13", "7829e324f69d3b67ff117c993cd304d5"),
    (88, "half passes 11,4", "2c94e772d3fa2f1b54cfc49495b6fcbd"),
    (104, "half passes 13,4", "9242ed56bb721799bd8b59e764fef2db"),
    (392, "half passes 7,7,4", "8116d1f2a501e130d936b812f9cdfecc"),
    (1568, "half passes 7,7,4,4", "a36812fae7f7643a78271a1fb9bfb162"),
    (1000, "half passes 5,5,5,4", "25703b69bd2ebd9b7253d779b29de946"),
    (1024, "half passes 2,4,4,4,4", "ecddf8210b0cfce1a16687bb91b2345b"),
    (2002, "half passes 13,11,7", "955ce410dd650eaacf3b24757b56629a"),
    (7198, "half passes 61,59", "5111b2819f5c7f83edbb9eada1899464"),
    (13122, "half passes 3,3,3,3,3,3,3,3", "dc830382d9b40ee5ffc7dfb46d66fa50"),
    (86400, "half passes 5,5,3,3,3,4,4,4", "9a26551e9603300c48d51eb18358a492"),
    (262144, "half passes 2,4,4,4,4,4,4,4,4", "d57b49086f99f8346633c87ed872077e"),
    (1048, "half split passes 4; bluestein", "02f7c692daea91e343bd401985fa052e"),
    (66548, "half bluestein", "a0bf3815e21881778f7f0fd944296209"),
    (80518, "half bluestein", "17d3ae647297ba08bccbcfac2bc48e39"),
]


@pytest.mark.parametrize("n, way, digest", RFFT_DIGESTS, ids=[str(r[0]) for r in RFFT_DIGESTS])
def test_rfft_bits_are_pinned_on_every_instruction_set(n, way, digest):
    import hashlib

    assert way in k.rfft_plan(n)
    x = fft_samples(n)
    got = {}
    for kernels in ("avx2", "baseline"):  # each with plans of its own (Bluestein's kernel too)
        parts = k.rfft(x, kernels)
        if parts is not None:  # (None: no AVX2 here)
            got[kernels] = hashlib.sha256(parts.astype("<f8").tobytes()).hexdigest()[:32]
    assert got.get("baseline") == digest and got.get("avx2", digest) == digest, got


@pytest.mark.parametrize("n", [6, 97, 1024, 1543, 82927])
def test_rfft_carries_nan_into_every_bin(n):
    # as numpy does: each bin's real or imaginary part is NaN
    x = np.random.default_rng(n).standard_normal(n)
    x[n // 3] = np.nan
    assert np.isnan(rfft(x)).all() and np.isnan(np.fft.rfft(x)).all()


@pytest.mark.parametrize("n", [3, 13, 127, 586, 1000, 1618, 12758, 82927, 165854, 1209600])
def test_fft_roots_of_unity_are_rounded_once(n):
    # The twiddles' roots, against cos and sin in extended precision: within 0.6 of an ulp of
    # 1 (2^-53 here), and the nearest double for all but a few of the large ones. Roots rounded
    # twice are up to an ulp off, half of them not the nearest, and the transforms of lengths
    # split by a prime (82927 = 13 * 6379) then come out twice as far from the exact ones.
    re, im = k.roots_of_unity(n)
    pi = np.longdouble("3.14159265358979323846264338327950288")
    angle = 2 * pi * np.arange(n, dtype=np.longdouble) / n
    want_re, want_im = np.cos(angle), -np.sin(angle)
    for got, want in ((re, want_re), (im, want_im)):
        assert float(np.abs(got - want).max()) <= 0.6 * 2.0**-53
        big = np.abs(want) >= 0.5
        assert np.mean(got[big] != want[big].astype(np.float64)) <= 0.03


def test_rfft_of_a_length_split_by_a_prime_is_as_close_as_numpy():
    # A slow oscillation with drift, detrended, as the oscillation scan transforms it; the
    # reference is the transform in extended precision.
    from scipy import fft as sfft

    n = 82927  # 13 * 6379: pairs of subsequences through Bluestein, joined by 13-point steps
    t = np.arange(n)
    for seed in range(3):
        rng = np.random.default_rng(seed)
        x = 3 * np.sin(2 * np.pi * t / (150 + 10 * seed)) + np.cumsum(rng.normal(0, 0.02, n))
        x = x + rng.normal(0, 0.1, n)
        x = x - np.polyval(np.polyfit(t, x, 1), t)
        exact = sfft.rfft(x.astype(np.longdouble))
        scale = float(np.abs(exact).max())
        assert float(np.abs(rfft(x) - exact).max()) <= 3e-16 * scale
        assert float(np.abs(np.fft.rfft(x) - exact).max()) <= 3e-16 * scale


def test_rfft_plans_from_concurrent_threads_agree():
    # Lengths no other test uses, of every way (cold plans), built by four threads at once.
    import threading

    lengths = [6007, 6011 * 2, 6029 * 3, 6037, 6043 * 13, 2 * 3 * 5 * 7 * 11 * 13, 4 * 6047,
               6053]
    rng = np.random.default_rng(12)
    data = {n: rng.standard_normal(n) for n in lengths}
    got = []

    def work(offset):
        for i in range(2 * len(lengths)):
            n = lengths[(i + offset) % len(lengths)]
            got.append((n, rfft(data[n])))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 4 * 2 * len(lengths)
    for n, x in got:
        assert x.tobytes() == rfft(data[n]).tobytes()
        want = np.fft.rfft(data[n])
        assert np.abs(x - want).max() <= 1e-13 * np.abs(want).max()


# The bounds the package promises on what it keeps between calls: the plan cache's bytes and the
# pool's free blocks.
PLAN_CACHE_BOUND = 16 * 2**20
POOL_BOUND = 32 * 2**20

# The plan cache in a fresh interpreter (its state known): after every transform of a mixed
# sequence (every way of planning, lengths seen twice, hundreds of short lengths that push the
# long ones out, and 1,000,003, whose convolution kernel alone, over 1.5 million points, holds
# more than the cache's bound), the plans it keeps stay within its bounds and count at least the
# pool storage they hold (sub-plans and Bluestein kernels included), and a length planned again
# after its plan was dropped gives the same bits.
PLAN_CACHE_SCRIPT = r"""
import json
import numpy as np
import loopguard._kernels as k

lengths = [86400, 604800, 99991, 2 * 99991, 82927, 96983, 3 * 96983, 78980, 1048, 131 ** 3,
           7 ** 6, 262144, 40259, 2 * 3 ** 10, 1_000_003, 3 * 5 * 7 * 11 * 13 * 17]
first, rows = {}, []
for n in lengths + list(range(2, 400)) + lengths:
    before = k.memory_held()
    got = k.rfft(np.random.default_rng(n).standard_normal(n)).tobytes()
    same = first.setdefault(n, got) == got
    rows.append({"n": n, "same": same, "before": before, "after": k.memory_held()})
print(json.dumps(rows))
"""


def test_plan_cache_counts_every_byte_and_keeps_its_bounds():
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", PLAN_CACHE_SCRIPT], capture_output=True,
                          text=True, check=True, timeout=600)
    rows = json.loads(done.stdout)
    bound = PLAN_CACHE_BOUND
    assert all(r["after"]["plan_bytes_bound"] == bound for r in rows)
    assert all(r["same"] for r in rows)
    evicted = False
    for r in rows:
        m, b = r["after"], r["before"]
        assert m["plan_bytes"] <= bound and m["plans"] <= m["plans_bound"]
        # no array is alive here: the pool storage in use is the plans' and this thread's
        assert m["plan_bytes"] >= m["pool_in_use"] - m["thread_storage"]
        assert m["pool_kept"] <= POOL_BOUND and m["pool_bound"] == POOL_BOUND
        evicted |= m["plans"] < b["plans"] or m["plan_bytes"] < b["plan_bytes"]
    assert evicted and max(r["after"]["plans"] for r in rows) == rows[0]["after"]["plans_bound"]
    # the long lengths fill the cache up to its bound in bytes (not the bound in plans)
    assert max(r["after"]["plan_bytes"] for r in rows) >= 0.9 * bound


# Plans that hold sub-plans (an even length's half-length transform, an odd length's pairs and
# last part, Bluestein's inner transform, a split's tail), used again and again among hundreds of
# short lengths, whose plans push the sub-plans' own entries out of the cache while the holders,
# being used, stay: a plan must keep its sub-plans alive, not merely point at them. In a fresh
# interpreter, whose cache holds nothing else; a sub-plan freed under its holder shows as other
# bits, or as a crash of that interpreter (under the sanitizers, as a use after free).
SUB_PLANS_SCRIPT = r"""
import json
import sys
import numpy as np
import loopguard._kernels as k

held = [4000, 4006, 3027, 2003, 4124, 131 * 137]
data = {n: np.random.default_rng(n).standard_normal(n) for n in held}
first = {n: k.rfft(data[n]).tobytes() for n in held}
changed = []
for other in range(2, 400):
    k.rfft(np.ones(other))
    if other % 4 == 0:  # often enough for the holders to stay among the newest entries
        changed += [[n, other] for n in held if k.rfft(data[n]).tobytes() != first[n]]
print(json.dumps({"plans": [k.rfft_plan(n) for n in held], "changed": changed,
                  "held": k.memory_held()}))
"""


def test_plans_keep_their_sub_plans_while_the_cache_drops_them():
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", SUB_PLANS_SCRIPT], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    for way in ("even, half passes", "even, half bluestein", "odd 3, pairs bluestein",
                "real bluestein", "even, half split", "odd 137 (bluestein"):
        assert any(p.startswith(way) for p in got["plans"]), way
    assert got["changed"] == []
    # the cache was full: each short length's plans pushed out the oldest entries
    assert got["held"]["plans"] == got["held"]["plans_bound"]


def test_pooled_arrays_own_their_data_and_give_it_back():
    from numpy._core.multiarray import get_handler_name

    m = 300_000  # 2.4 MB: from the pool
    a = k.hann_periodic(m)
    want = a.copy()
    assert a.flags.owndata and get_handler_name(a) == "loopguard_pool"
    assert get_handler_name() == "default_allocator"  # numpy's policy outside the call
    a.resize(2 * m, refcheck=False)  # numpy reallocates through the pool
    assert a[:m].tobytes() == want.tobytes() and not a[m:].any()
    del a
    held = k.memory_held()
    b = k.hann_periodic(2 * m)  # takes the block a gave back
    again = k.memory_held()
    assert again["pool_kept"] + again["pool_in_use"] == held["pool_kept"] + held["pool_in_use"]
    assert b.flags.owndata


def test_pool_keeps_at_most_its_bound_once_arrays_go():
    arrays = [k.hann_periodic(1_000_000 + 4096 * i) for i in range(12)]  # 8 MB each
    bound = POOL_BOUND
    assert k.memory_held()["pool_bound"] == bound
    assert k.memory_held()["pool_in_use"] >= 12 * 8_000_000
    del arrays
    kept = k.memory_held()["pool_kept"]
    assert bound - 9_000_000 <= kept <= bound  # the newest that fit stay, for the next call


def test_failed_huge_allocation_keeps_the_kept_blocks():
    # Kept blocks all shorter than a request beyond the address space (2^58 bytes, more than even
    # 5-level paging maps, so no system can grant it and no page of it is ever touched): the
    # pool tries to grow the longest of them, which fails; the request fails and every kept
    # block stays.
    arrays = [k.hann_periodic(1_000_000 + 4096 * i) for i in range(6)]  # 8 MB each
    del arrays
    kept = k.memory_held()["pool_kept"]
    assert kept >= 3 * 8_000_000
    for _ in range(3):
        with pytest.raises(MemoryError):
            k.hann_periodic(1 << 55)
        assert k.memory_held()["pool_kept"] == kept
    again = k.hann_periodic(1_000_000)  # served by a kept block, not by a new one
    assert k.memory_held()["pool_kept"] < kept
    del again


# Zeroed arrays of the pool in a fresh interpreter (an empty pool): one of 512 MB on pages fresh
# from the system; then, each on the block of an 8 MB array of nonzero values just dropped, zeros
# that take it whole, cut from it, and grown from it; each case's count of cuts and growths.
ZEROS_SCRIPT = r"""
import json
import numpy as np
import loopguard._kernels as k

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def paths():
    m = k.memory_held()
    return m["pool_cuts"], m["pool_grows"]

before = rss()
z = k.zeros(64 << 20)
rows = {"fresh": {"rise": rss() - before, "zero": not z.any(), "n": len(z)}}
del z
hold = k.hann_periodic(4_000_000)  # takes the 32 MB the pool kept of it
assert k.memory_held()["pool_kept"] == 0
for name, n in (("fits", 1_000_000), ("cut", 300_000), ("grown", 1_400_000)):
    w = k.hann_periodic(1_000_000)
    del w
    start = paths()
    z = k.zeros(n)
    rows[name] = {"zero": not z.any(), "n": len(z),
                  "paths": [b - a for a, b in zip(start, paths())]}
    del z
print(json.dumps(rows))
"""


def test_zeroed_arrays_commit_no_fresh_page_and_clear_reused_ones():
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", ZEROS_SCRIPT], capture_output=True, text=True,
                          check=True, timeout=300)
    rows = json.loads(done.stdout)
    assert rows["fresh"]["rise"] < 32 << 20  # not the 512 MB of its size
    assert [r["n"] for r in rows.values()] == [64 << 20, 1_000_000, 300_000, 1_400_000]
    assert [rows[c]["paths"] for c in ("fits", "cut", "grown")] == [[0, 0], [1, 0], [0, 1]]
    assert [case for case, r in rows.items() if not r["zero"]] == []


def test_pool_blocks_never_overlap():
    # Arrays of the pool made and dropped in a random order, of lengths that make the pool reuse,
    # cut, join and grow its blocks: every array alive keeps what was written into it (and, under
    # the sanitizers, no array reaches into another block or a kept one).
    rng = np.random.default_rng(3)
    start = k.memory_held()
    alive = {}
    for step in range(160):
        if alive and rng.random() < 0.45:
            del alive[rng.choice(list(alive))]
        else:
            a = k.hann_periodic(int(rng.choice([20_000, 70_000, 150_000, 400_000, 1_100_000])))
            a[:] = step
            alive[step] = a
        for mark, a in alive.items():
            assert a[0] == mark and a[-1] == mark and a[len(a) // 2] == mark
    assert all((a == mark).all() for mark, a in alive.items())
    end = k.memory_held()
    unused = [p for p in ("cuts", "joins", "grows") if end[f"pool_{p}"] == start[f"pool_{p}"]]
    assert unused == []


def test_cross_spectra_from_concurrent_threads_agree():
    # Eight window lengths no other test uses (cold caches), more than the window cache keeps,
    # so that threads build, share and evict windows at the same time.
    import threading

    from scipy import signal

    lengths = [6007, 6011, 6029, 6037, 6043, 6047, 6053, 6067]
    rng = np.random.default_rng(11)
    data = {m: (rng.normal(size=m) + 1.0, rng.normal(size=m)) for m in lengths}
    got = []

    def work(offset):
        for i in range(3 * len(lengths)):
            m, density = lengths[(i + offset) % len(lengths)], (i + offset) % 2 == 0
            got.append((m, density, k.csd(*data[m], 1.0, m, density)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 4 * 3 * len(lengths)
    want = {(m, d): k.csd(*data[m], 1.0, m, d) for m in lengths for d in (False, True)}
    for m, density, (f, p) in got:
        wf, wp = want[m, density]
        assert f.tobytes() == wf.tobytes() and p.tobytes() == wp.tobytes()
    for m in lengths:
        x, y = data[m]
        for density in (False, True):
            ref = signal.csd(x, y, fs=1.0, nperseg=m,
                             scaling="density" if density else "spectrum")[1]
            p = want[m, density][1]
            np.testing.assert_allclose(p[0::2] + 1j * p[1::2], ref, rtol=1e-9,
                                       atol=1e-12 * np.abs(ref).max())


@pytest.mark.parametrize("m", [0, 1, 2, 3, 7, 1000, 4097, 41597, 72964, 262145])
def test_hann_window_is_scipys_cosine_sum(m):
    # scipy's periodic Hann window: w = 0; w += 0.5 cos(0 fac); w += 0.5 cos(fac), fac the first
    # m points of linspace(-pi, pi, m + 1), each cosine the platform's.
    want = np.ones(m)
    if m > 1:
        fac = np.linspace(-np.pi, np.pi, m + 1)[:-1]
        want = np.array([(0.0 + 0.5 * math.cos(0.0 * t)) + 0.5 * math.cos(t) for t in fac])
    assert k.hann_periodic(m).tobytes() == want.tobytes()


def strongest_order(mag):
    """Bins strongest first as the typical-frequency search has always taken them: magnitudes in
    a stable ascending order, reversed (NaN first; of equal magnitudes the later bin first)."""
    return np.argsort(mag, kind="stable")[::-1]


def spectrum_like(rng, n):
    """A few strong peaks over a noise floor, magnitudes rounded so that many are equal."""
    mag = np.round(np.abs(rng.standard_normal(n)) * 64) / 64
    mag[rng.choice(n, 40, replace=False)] = rng.uniform(50, 500, 40)
    return mag


def orders_of_magnitude(rng, n):
    """Magnitudes over more than 600 octaves, zeros of both signs among them."""
    mag = 10.0 ** rng.uniform(-300, 20, n)
    mag[::97] = 0.0
    mag[::89] = -0.0
    return mag


def with_nan(rng, n):
    mag = spectrum_like(rng, n)
    mag[[7, n // 2]] = np.nan
    return mag


@pytest.mark.parametrize("make", [spectrum_like, orders_of_magnitude, with_nan])
@pytest.mark.parametrize("n", [100, 4096, 50000])
@pytest.mark.parametrize("share", [0.0, 0.3, 0.7, 0.999, 1.0, 2.0, np.nan, -1.0])
def test_strongest_first_is_the_stable_descending_order(make, n, share):
    # However far ahead the bins are picked (from the share of the total the caller expects to
    # take), every bin comes in the same order, also past the picked ones.
    mag = make(np.random.default_rng(n), n)
    enough = share * np.sum(mag[np.isfinite(mag)])
    np.testing.assert_array_equal(k.strongest_first(mag, enough, n), strongest_order(mag))
    first = k.strongest_first(mag, enough, 10)
    np.testing.assert_array_equal(first, strongest_order(mag)[:10])


# The pooled stable sort against numpy's stable argsort: even and odd lengths (the halves are
# merged forwards or backwards), short and long enough for many merge passes, with many ties
# (whose order the stability decides) and in a sorted and a reversed order.
@pytest.mark.parametrize("n", [1000, 16_384, 16_385, 300_001])
@pytest.mark.parametrize("make", [
    lambda rng, n: rng.integers(0, 50, n).astype(float),
    lambda rng, n: rng.standard_normal(n),
    lambda rng, n: np.repeat(np.arange(n // 7 + 1.0)[::-1], 7)[:n],
    lambda rng, n: np.arange(float(n)),
], ids=["ties", "distinct", "reversed runs of ties", "sorted"])
def test_pooled_stable_sort_is_the_stable_order(make, n):
    v = make(np.random.default_rng(n), n)
    np.testing.assert_array_equal(k.stable_order(v), np.argsort(v, kind="stable"))


# Keys with NaN (a spectrum whose transform overflowed) are no strict weak order: the order is
# then the standard stable sort's own, kept exactly, at odd and even lengths of every size.
@pytest.mark.parametrize("n", [2, 7, 15, 1000, 16_384, 16_385, 300_001])
@pytest.mark.parametrize("nan_share", [0.01, 0.5, 0.99])
def test_pooled_stable_sort_orders_nan_keys_as_the_standard_sort(n, nan_share):
    rng = np.random.default_rng(n)
    v = rng.integers(0, 20, n).astype(float)
    v[rng.random(n) < nan_share] = np.nan
    np.testing.assert_array_equal(k.stable_order(v), k.stable_order(v, True))


def test_strongest_first_with_equal_magnitudes_across_the_pick():
    # 6000 equal bins straddle the sum at which the caller stops: all of them are picked ahead
    # or none, and they come later bin first.
    mag = np.r_[np.full(6000, 1.0), np.full(10, 1000.0), np.full(3000, 0.5)]
    order = strongest_order(mag)
    for enough in (5000.0, 10000.0, 13000.0, 16000.0):
        np.testing.assert_array_equal(k.strongest_first(mag, enough, len(mag)), order)
