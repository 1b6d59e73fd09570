import math

import numpy as np
import pytest

konst = pytest.importorskip("ondrix.konst")
from ondrix.konst import (konst_bits_per_symbol, konst_demap, konst_diff_demap, konst_diff_map, konst_map,
                          konst_soft_demap)

GRAY_DECODE = {2: [0, 1], 4: [0, 1, 3, 2], 8: [0, 1, 3, 2, 7, 6, 4, 5]}


def ref_points(m):
    """Points of labels 0..m-1 from the textbook definition (double, then float32)."""
    phi0 = math.pi / 4 if m == 4 else 0.0
    pts = []
    for label in range(m):
        k = GRAY_DECODE[m][label]
        th = (k * 2 * math.pi) * (1 / m) + phi0
        pts.append(complex(np.float32(math.cos(th)), np.float32(math.sin(th))))
    return np.array(pts, np.complex64)


def ref_slice(y, m):
    """Slicer index: round((angle - phi0) * m / 2pi) half away from zero, mod m."""
    y = complex(y)
    if math.isnan(y.real) or math.isnan(y.imag):
        return 0
    phi0 = math.pi / 4 if m == 4 else 0.0
    v = (math.atan2(y.imag, y.real) - phi0) * (m * (1 / (2 * math.pi)))
    j = math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
    return j & (m - 1)


def gray(k):
    return k ^ (k >> 1)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_map_matches_definition_and_masks_high_bits(m):
    labels = np.arange(256, dtype=np.uint8)
    got = konst_map(labels, m)
    assert got.dtype == np.complex64 and got.shape == (256,)
    np.testing.assert_array_equal(got, ref_points(m)[labels & (m - 1)])


def test_map_examples():
    pts = konst_map(np.array([0, 1, 2, 3], np.uint8), 4)
    np.testing.assert_allclose(np.round(np.abs(pts), 5), 1.0)
    np.testing.assert_array_equal(konst_demap(pts, 4), [0, 1, 2, 3])
    bpsk = konst_map(np.array([1], np.uint8), 2)[0]
    assert bpsk.real == -1.0 and bpsk.imag == np.float32(1.2246469e-16)
    assert konst_map(np.array([5], np.uint8), 4)[0] == konst_map(np.array([1], np.uint8), 4)[0]
    assert konst_map([0, 1, 2, 3]).dtype == np.complex64  # list, default m=4


@pytest.mark.parametrize("m, samples, labels", [
    (8, [1, 1j, -1, -1j], [0, 3, 6, 5]),
    (4, [1 + 0j, 1j, -1 + 0j, -1j, 0j], [2, 1, 3, 3, 2]),   # axis ties resolve away from zero
    (2, [1j, -1j, 0j], [1, 1, 0]),
    (4, [complex("nan+1j"), complex("1+nanj")], [0, 0]),   # NaN decides index 0 -> label 0
])
def test_demap_examples_and_ties(m, samples, labels):
    np.testing.assert_array_equal(konst_demap(np.array(samples, np.complex64), m), labels)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_demap_agrees_with_exact_slicer(m):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)).astype(np.complex64)
    # samples on and a hair off every decision boundary, plus zeros and infinities
    ang = np.repeat(np.arange(2 * m) * np.pi / m + (np.pi / 4 if m == 4 else 0), 3)
    ang = ang + np.tile([-1e-7, 0.0, 1e-7], 2 * m) - (np.pi / m)
    edge = np.exp(1j * ang).astype(np.complex64)
    special = np.array([0, 1e-30 + 1j, -1e-30 - 1j, 1 + 1e-30j, complex(np.inf, 1), complex(np.inf, np.inf),
                        complex(-np.inf, -np.inf), complex(0, -np.inf), -0.0 + 0j, complex(-1, -0.0)],
                       np.complex64)
    x = np.concatenate([x, edge, special, 1e-38 * x[:100], 1e38 * x[:100]])
    want = [gray(ref_slice(y, m)) for y in x]
    np.testing.assert_array_equal(konst_demap(x, m), want)


def _hard_cases(m):
    """Random samples mixed with samples on, and a hair off, every boundary, tiny, huge and special ones."""
    rng = np.random.default_rng(11)
    x = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)
    bound = np.arange(2 * m) * np.pi / m + (np.pi / 4 if m == 4 else 0) - np.pi / m
    ang = (bound[:, None] + np.array([-3e-7, -1e-7, -2e-8, 0.0, 2e-8, 1e-7, 3e-7])).ravel()
    edge = np.concatenate([np.exp(1j * ang) * s for s in (1.0, 1e-20, 1e20, 3e-18)]).astype(np.complex64)
    tiny = np.array([1e-45, -1e-45j, 1e-45 + 1e-45j, 2e-18 + 1e-30j, 1e-19j, 1e-40 - 3e-39j], np.complex64)
    special = np.array([0, -0.0, complex(-0.0, -0.0), complex(np.inf, 1), complex(-np.inf, 1e30),
                        complex(np.nan, 1), complex(1, np.inf), complex(np.inf, -np.inf), 3e38 - 3e38j],
                       np.complex64)
    x = np.concatenate([x, edge, tiny, special, 1e-38 * x[:200], 1e38 * x[:200]])
    return x[rng.permutation(x.size)]


@pytest.mark.parametrize("m", [2, 4, 8])
def test_demap_and_diff_demap_are_the_exact_slicer_everywhere(m):
    # whole vector blocks as well as the scalar tail, at every alignment
    x = _hard_cases(m)
    k = np.array([ref_slice(y, m) for y in x])
    want_hard = np.array([gray(v) for v in k], np.uint8)
    want_diff = np.array([gray(v) for v in (k - np.concatenate([[0], k[:-1]])) & (m - 1)], np.uint8)
    for off in (0, 1, 5, 31):
        np.testing.assert_array_equal(konst_demap(x[off:], m), want_hard[off:])
        kk = k[off:]
        d = np.array([gray(v) for v in (kk - np.concatenate([[0], kk[:-1]])) & (m - 1)], np.uint8)
        np.testing.assert_array_equal(konst_diff_demap(x[off:], m), d)
    np.testing.assert_array_equal(konst_diff_demap(x, m), want_diff)
    # long enough for several chunks of the differential demapper
    big = np.tile(x, 3)
    kb = np.tile(k, 3)
    np.testing.assert_array_equal(konst_diff_demap(big, m),
                                  [gray(v) for v in (kb - np.concatenate([[0], kb[:-1]])) & (m - 1)])


@pytest.mark.parametrize("m", [2, 4, 8])
def test_round_trip_random_labels(m):
    labels = np.random.default_rng(2).integers(0, m, 10000).astype(np.uint8)
    np.testing.assert_array_equal(konst_demap(konst_map(labels, m), m), labels)
    np.testing.assert_array_equal(konst_diff_demap(konst_diff_map(labels, m), m), labels)


def test_differential_rotation_changes_only_first_label():
    labels = np.array([1, 0, 3, 2, 1], np.uint8)
    pts = konst_diff_map(labels, 4)
    np.testing.assert_array_equal(konst_diff_demap(pts, 4), labels)
    rotated = (pts * np.exp(1j * np.pi / 2)).astype(np.complex64)
    np.testing.assert_array_equal(konst_diff_demap(rotated, 4)[1:], labels[1:])
    np.testing.assert_array_equal(konst_diff_demap(konst_diff_map([2, 2, 1, 0], 8), 8), [2, 2, 1, 0])


def test_diff_map_is_running_index():
    labels = np.random.default_rng(3).integers(0, 256, 300).astype(np.uint8)
    s, want = 0, []
    pts = ref_points(8)
    for lab in labels:
        s = (s + GRAY_DECODE[8][lab & 7]) & 7
        want.append(pts[gray(s)])
    np.testing.assert_array_equal(konst_diff_map(labels, 8), want)


def ref_llr(x, m, n0):
    pts = ref_points(m).astype(np.complex64)
    b = {2: 1, 4: 2, 8: 3}[m]
    out = []
    for y in x:
        d = ((np.float32(y.real) - pts.real) ** 2 + (np.float32(y.imag) - pts.imag) ** 2).astype(np.float32)
        for q in range(b):
            has = np.array([(lab >> q) & 1 for lab in range(m)], bool)
            out.append(np.float32(d[has].min() - d[~has].min()) * np.float32(1 / np.float32(n0)))
    return np.array(out, np.float32)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_soft_demap_matches_max_log_and_hard_decision(m):
    rng = np.random.default_rng(4)
    x = (rng.standard_normal(500) + 1j * rng.standard_normal(500)).astype(np.complex64)
    b = konst_bits_per_symbol(m)
    llr = np.full(500 * b + 3, 7.0, np.float32)
    assert konst_soft_demap(x, llr, m, 0.5) is None
    np.testing.assert_allclose(llr[:-3], ref_llr(x, m, 0.5), rtol=1e-6, atol=1e-6)
    assert (llr[-3:] == 7.0).all()
    hard = konst_demap(x, m)
    bits = ((hard[:, None] >> np.arange(b)) & 1).ravel()
    np.testing.assert_array_equal((llr[:-3] < 0).astype(np.uint8), bits)


def test_soft_demap_examples():
    x = np.array([0.9 + 0.1j, -0.8 - 0.2j], np.complex64)
    llr = np.zeros(2, np.float32)
    konst_soft_demap(x, llr, 2, 1.0)
    np.testing.assert_allclose(llr, [3.6, -3.2], atol=1e-3)
    half = np.zeros(2, np.float32)
    konst_soft_demap(x, half, m=2, n0=2.0)
    np.testing.assert_allclose(half, llr / 2, rtol=1e-6)


def exact_llr(y, m, n0):
    """Max-log LLRs of one sample in exact rational arithmetic: squared distances
    |y|^2 - 2 Re(y conj p) + |p|^2 to the float32 points, with |p|^2 = 1 (unit amplitude; the
    float32 rounding of the points would otherwise add about 1e-7 to some distances)."""
    from fractions import Fraction
    pts = ref_points(m)
    yr, yi = Fraction(float(np.float32(y.real))), Fraction(float(np.float32(y.imag)))
    d = [yr * yr + yi * yi - 2 * (yr * Fraction(float(p.real)) + yi * Fraction(float(p.imag))) + 1 for p in pts]
    out = []
    for q in range(m.bit_length() - 1):
        d1 = min(d[lab] for lab in range(m) if (lab >> q) & 1)
        d0 = min(d[lab] for lab in range(m) if not (lab >> q) & 1)
        out.append(float((d1 - d0) / Fraction(float(np.float32(n0)))))
    return out


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("scale", [1.0, 1e7, 1e8, 1e20, 1e-20])
def test_soft_demap_keeps_precision_for_any_amplitude(m, scale):
    # squared distances of large samples must not be subtracted: the LLR of a sample 1e8 from
    # the origin is large, not 0
    rng = np.random.default_rng(5)
    x = (scale * (rng.standard_normal(40) + 1j * rng.standard_normal(40))).astype(np.complex64)
    llr = np.zeros(x.size * konst_bits_per_symbol(m), np.float32)
    konst_soft_demap(x, llr, m, 0.5)
    want = np.array([v for y in x for v in exact_llr(y, m, 0.5)])
    np.testing.assert_allclose(llr, want, rtol=2e-5, atol=1e-6 * scale)
    assert (np.abs(llr) > 0).all()


@pytest.mark.parametrize("m", [2, 4, 8])
def test_soft_demap_tiny_n0_gives_signed_infinities(m):
    # 1/n0 overflows float32: certain decisions become infinite LLRs, never NaN
    rng = np.random.default_rng(6)
    x = (rng.standard_normal(37) + 1j * rng.standard_normal(37)).astype(np.complex64)
    x[5] = 0  # no information at all: 0
    ref = np.zeros(x.size * konst_bits_per_symbol(m), np.float32)
    konst_soft_demap(x, ref, m, 1.0)
    llr = np.full(ref.size, 9.0, np.float32)
    konst_soft_demap(x, llr, m, 1e-45)
    assert not np.isnan(llr).any()
    np.testing.assert_array_equal(np.sign(llr), np.sign(ref))
    assert np.isinf(llr[ref != 0]).all()


def test_soft_demap_nan_n0_writes_nothing():
    llr = np.full(4, 5.0, np.float32)
    assert konst_soft_demap(np.ones(2, np.complex64), llr, 4, float("nan")) is None
    assert (llr == 5.0).all()


@pytest.mark.parametrize("kwargs", [dict(m=2, n0=0.0), dict(m=16), dict(m=2, n0=-1.0), dict(m=4)])
def test_soft_demap_refusals_leave_llr_alone(kwargs):
    x = np.ones(2, np.complex64)
    llr = np.full(3, 5.0, np.float32)  # m=4 needs 4 elements
    assert konst_soft_demap(x, llr, **kwargs) is None
    assert (llr == 5.0).all()


from conftest import LLR_MSG as LLR_MESSAGE  # noqa: E402


def _readonly():
    a = np.zeros(4, np.float32)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("llr", [
    [0.0, 0.0], None, np.zeros(4, np.float64), np.zeros(8, np.float32)[::2], _readonly(),
    np.zeros(4, ">f4"), np.frombuffer(bytearray(17), np.float32, 4, offset=1),
])
def test_soft_demap_llr_check(llr):
    with pytest.raises(TypeError, match=LLR_MESSAGE):
        konst_soft_demap(np.ones(2, np.complex64), llr, 2)


def test_soft_demap_accepts_any_shape_llr():
    llr = np.zeros((2, 2), np.float32)
    konst_soft_demap(np.array([0.9 + 0.3j, -0.2 - 0.7j], np.complex64), llr, 4)
    assert (llr != 0).all()


@pytest.mark.parametrize("m, bits", [(2, 1), (4, 2), (8, 3), (16, 0), (0, 0), (-4, 0)])
def test_bits_per_symbol(m, bits):
    assert konst_bits_per_symbol(m) == bits
    assert konst_bits_per_symbol() == 2


@pytest.mark.parametrize("m", [0, 1, 3, -1, -4, 256, 2**31 - 1, -2**31])
def test_odd_m_is_safe(m):
    labels = np.arange(256, dtype=np.uint8)
    pts = konst_map(labels, m)
    assert pts.shape == (256,)
    x = np.array([1, 1j, -1, -1j, 0, complex("nan")], np.complex64)
    for f in (konst_demap, konst_diff_demap):
        assert f(x, m).shape == (6,)
    assert konst_diff_map(labels, m).shape == (256,)
    if m == 0:  # taken as a one-point constellation
        assert (pts == 1 + 0j).all() and (konst_diff_map(labels, m) == 1 + 0j).all()


def test_input_conversion():
    assert konst_map(np.arange(4, dtype=np.uint8).reshape(2, 2)).shape == (4,)   # read flat
    assert konst_map(np.arange(8, dtype=np.uint8)[::2]).shape == (4,)            # non-contiguous copy
    assert konst_demap(np.ones(3, np.float32)).tolist() == [2, 2, 2]             # safe cast float32->complex64
    assert konst_demap(np.zeros(0, np.complex64)).shape == (0,)
    for bad, f in [(np.zeros(3, np.int64), konst_map), (np.zeros(3, np.complex128), konst_demap),
                   (None, konst_map), (None, konst_demap), ("abc", konst_map)]:
        with pytest.raises((TypeError, ValueError)):
            f(bad)
    with pytest.raises(TypeError):
        konst_map([0], m="4")
    with pytest.raises(OverflowError):
        konst_map([0], m=2**31)
    with pytest.raises(TypeError):
        konst_soft_demap(np.ones(1, np.complex64))


def test_module_surface():
    assert konst.__doc__
    for f in (konst_map, konst_demap, konst_diff_map, konst_diff_demap, konst_soft_demap, konst_bits_per_symbol):
        assert f.__doc__.startswith(f.__name__ + "(")
