import math
import struct
from fractions import Fraction

import numpy as np
import pytest

qfmt = pytest.importorskip("ondrix.qfmt")

from conftest import OUT_MSG  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Float-to-integer converters: an independent model of every member.

# name: output dtype, code range, double arithmetic, packing of the code, tag, default scale
F2I = {
    "F32ToI8": (np.int8, -128, 127, False, lambda c: c, b"F2_8", 128.0),
    "F32ToI16": (np.int16, -32768, 32767, False, lambda c: c, b"F216", 32768.0),
    "F32ToI32": (np.int32, -2**31, 2**31 - 1, True, lambda c: c, b"F232", 2147483648.0),
    "F32ToI16U32": (np.uint32, -32768, 32767, False, lambda c: c & 0xFFFF, b"FU32", 32768.0),
    "F32ToI16U64": (np.uint64, -32768, 32767, False, lambda c: c & 0xFFFF, b"FU64", 32768.0),
    "F32ToUQ15": (np.uint16, -32768, 32767, False, lambda c: (c & 0xFFFF) ^ 0x8000, b"FU15", 32768.0),
}
# name: input dtype, default scale, the code a word carries
I2F = {
    "I8ToF32": (np.int8, 128.0, lambda w: w),
    "I16ToF32": (np.int16, 32768.0, lambda w: w),
    "I32ToF32": (np.int32, 2147483648.0, lambda w: w),
    "I16U32ToF32": (np.uint32, 32768.0, lambda w: ((w & 0xFFFF) ^ 0x8000) - 0x8000),
    "I16U64ToF32": (np.uint64, 32768.0, lambda w: ((w & 0xFFFF) ^ 0x8000) - 0x8000),
    "UQ15ToF32": (np.uint16, 32768.0, lambda w: w - 32768),
}
CREATE_NAMES = {
    "F32ToI8": "f32_to_i8", "F32ToI16": "f32_to_i16", "F32ToI32": "f32_to_i32",
    "F32ToI16U32": "f32_to_i16u32", "F32ToI16U64": "f32_to_i16u64", "F32ToUQ15": "f32_to_uq15",
    "I8ToF32": "i8_to_f32", "I16ToF32": "i16_to_f32", "I32ToF32": "i32_to_f32",
    "I16U32ToF32": "i16u32_to_f32", "I16U64ToF32": "i16u64_to_f32", "UQ15ToF32": "uq15_to_f32",
}
ALL = list(F2I) + list(I2F)


def round_half_away(v):
    """Exact rounding half away from zero of a finite float."""
    f = abs(Fraction(v))
    q = math.floor(f + Fraction(1, 2))
    return -q if v < 0 else q


def f2i_model(name, scale, xs):
    """(codes, clipped) as the definition gives them, sample by sample."""
    dt, lo, hi, wide, pack, _, _ = F2I[name]
    codes, flag = [], False
    with np.errstate(all="ignore"):
        for x in np.asarray(xs, np.float32).ravel():
            if wide:
                s = float(x) * float(np.float32(scale))  # exact in double
            else:
                s = float(np.float32(scale) * x)  # float32 product
            if math.isnan(s):
                code = lo
            else:
                flag |= s < lo or s > hi
                code = round_half_away(min(max(s, lo), hi))
            codes.append(pack(code))
    return np.array(codes, dt), flag


def special_inputs(rng, n=3000):
    fixed = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 0.999, -0.999, np.inf, -np.inf, np.nan,
             1e30, -1e30, 3.4e38, -3.4e38, 1e-45, -1e-45]
    ties = [(k + 0.5) / 128 for k in range(-130, 130)] + [(k + 0.5) / 32768 for k in range(-40, 40)]
    ties += [(32767 - k + 0.5) / 32768 for k in range(4)] + [(-32768 + k - 0.5) / 32768 for k in range(4)]
    rand = list(rng.uniform(-1.5, 1.5, n)) + list(rng.standard_normal(200) * 1e-3)
    return np.array(fixed + ties + rand, np.float32)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


# ---------------------------------------------------------------------------------------------
# Reference examples


@pytest.mark.parametrize("name, xs, expected", [
    ("F32ToI16", [0.0, 0.5, -1.0, 0.999], [0, 16384, -32768, 32735]),
    ("F32ToI16", [0.5 / 32768, -0.5 / 32768, 2.5 / 32768], [1, -1, 3]),
    ("F32ToI8", [0.0, 0.5, -1.0, 0.99], [0, 64, -128, 127]),
    ("F32ToI32", [0.0, 0.25, -1.0], [0, 536870912, -2147483648]),
    ("F32ToI16U32", [0.5, -1.0, -1 / 32768], [16384, 0x8000, 65535]),
    ("F32ToI16U64", [0.5, -1.0, -1 / 32768], [16384, 0x8000, 65535]),
    ("F32ToUQ15", [-1.0, 0.0, 0.999], [0, 32768, 65503]),
])
def test_f2i_examples(name, xs, expected):
    c = getattr(qfmt, name)()
    got = c.steps(xs)
    assert got.dtype == F2I[name][0] and got.shape == (len(xs),)
    np.testing.assert_array_equal(got, expected)
    assert c.clipped is False


# name, x, code, latches
@pytest.mark.parametrize("name, x, code, latch", [
    ("F32ToI16", 1.0, 32767, True),
    ("F32ToI16", -1.0, -32768, False),
    ("F32ToI16", 32767.4 / 32768, 32767, True),  # tested before rounding
    ("F32ToI16", np.inf, 32767, True),
    ("F32ToI16", -np.inf, -32768, True),
    ("F32ToI8", 2.0, 127, True),
    ("F32ToI8", -1.0, -128, False),
    ("F32ToI32", 0.5, 1073741824, False),
    ("F32ToI32", 1.0, 2147483647, True),
    ("F32ToI32", -1.0, -2147483648, False),
    ("F32ToI32", -1e30, -2147483648, True),
    ("F32ToI16U32", 5.0, 32767, True),
    ("F32ToI16U64", 5.0, 32767, True),
    ("F32ToI16U64", -1.0, 0x8000, False),
    ("F32ToUQ15", 2.0, 65535, True),
    ("F32ToUQ15", -3.0, 0, True),
])
def test_f2i_saturation_and_flag(name, x, code, latch):
    c = getattr(qfmt, name)()
    assert c.step(0.25) == f2i_model(name, F2I[name][6], [0.25])[0][0]
    assert c.clipped is False
    assert c.step(x) == code
    assert c.clipped is latch
    c.step(0.0)
    assert c.clipped is latch  # sticky
    c.reset()
    assert c.clipped is False


@pytest.mark.parametrize("name, code", [
    ("F32ToI8", -128), ("F32ToI16", -32768), ("F32ToI32", -2**31),
    ("F32ToI16U32", 0x8000), ("F32ToI16U64", 0x8000), ("F32ToUQ15", 0),
])
def test_f2i_nan_takes_lowest_code_without_latching(name, code):
    c = getattr(qfmt, name)()
    assert c.step(float("nan")) == code
    assert c.clipped is False
    np.testing.assert_array_equal(c.steps(np.full(40, np.nan, np.float32)), np.full(40, code))
    assert c.clipped is False
    c.step(9.0)
    assert c.step(float("nan")) == code and c.clipped is True


# ---------------------------------------------------------------------------------------------
# Against the model: every member, several scales, block == sample by sample, ties included


@pytest.mark.parametrize("name", list(F2I))
@pytest.mark.parametrize("scale", [None, 1000.0, 3.0e-3, 1e9])
def test_f2i_matches_model(name, scale, rng):
    scale = F2I[name][6] if scale is None else scale
    xs = special_inputs(rng)
    expected, flag = f2i_model(name, scale, xs)
    block = getattr(qfmt, name)(scale)
    got = block.steps(xs)
    np.testing.assert_array_equal(got, expected)
    assert block.clipped is flag
    single = getattr(qfmt, name)(scale)
    np.testing.assert_array_equal([single.step(float(x)) for x in xs], expected)
    assert single.clipped is flag
    # a block with nothing out of range leaves the flag down
    quiet = getattr(qfmt, name)(scale)
    quiet.steps(xs[np.abs(xs.astype(np.float64) * np.float32(scale)) < 100.0])
    assert quiet.clipped is False


@pytest.mark.parametrize("name", list(F2I))
def test_f2i_chunking_does_not_change_codes(name, rng):
    xs = special_inputs(rng, 5000)
    whole = getattr(qfmt, name)().steps(xs)
    c = getattr(qfmt, name)()
    parts, i = [], 0
    for k in [1, 7, 15, 16, 17, 31, 33, 100, 1000]:
        parts.append(c.steps(xs[i:i + k]))
        i += k
    parts.append(c.steps(xs[i:]))
    np.testing.assert_array_equal(np.concatenate(parts), whole)


# ---------------------------------------------------------------------------------------------
# Integer-to-float converters


@pytest.mark.parametrize("name, codes, expected", [
    ("I8ToF32", [0, 64, -128], [0.0, 0.5, -1.0]),
    ("I32ToF32", [0, 2**30, -2**31], [0.0, 0.5, -1.0]),
    ("I16ToF32", [16384, -32768, -1], [0.5, -1.0, -1 / 32768]),
    ("I16U32ToF32", [16384, 0x8000, 0x12348000], [0.5, -1.0, -1.0]),
    ("I16U64ToF32", [16384, 0x8000, 0xFFFF_0000_0000_FFFF], [0.5, -1.0, -1 / 32768]),
    ("UQ15ToF32", [32768, 0, 65535], [0.0, -1.0, 0.999969482421875]),
])
def test_i2f_examples(name, codes, expected):
    c = getattr(qfmt, name)()
    got = c.steps(np.array(codes, I2F[name][0]))
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)
    assert [c.step(int(w)) for w in codes] == expected


@pytest.mark.parametrize("name, arg, expected", [
    ("I8ToF32", 200, -0.4375),          # low 8 bits read as int8 (-56)
    ("I16ToF32", 0x18000, -1.0),        # low 16 bits
    ("I16U32ToF32", -1, -1 / 32768),    # taken modulo 2**32
    ("I16U32ToF32", 2**32 + 16384, 0.5),
    ("I16U64ToF32", -32768, -1.0),      # taken modulo 2**64
    ("I16U64ToF32", 2**64 + 16384, 0.5),
    ("UQ15ToF32", 0x1_8000, 0.0),       # low 16 bits
    ("UQ15ToF32", -1, 0.999969482421875),
])
def test_i2f_step_argument_rules(name, arg, expected):
    assert getattr(qfmt, name)().step(arg) == expected


@pytest.mark.parametrize("name", ["I8ToF32", "I16ToF32", "I32ToF32"])
def test_i2f_signed_step_overflow(name):
    with pytest.raises(OverflowError):
        getattr(qfmt, name)().step(2**31)


@pytest.mark.parametrize("name", list(I2F))
@pytest.mark.parametrize("scale", [None, 1000.0, 3.0])
def test_i2f_matches_single_multiply(name, scale, rng):
    dt, default, code_of = I2F[name]
    scale = default if scale is None else scale
    info = np.iinfo(dt)
    words = rng.integers(info.min, info.max, 4000, dtype=dt, endpoint=True)
    words[:2] = [info.min, info.max]
    iscale = np.float32(1.0) / np.float32(scale)
    codes = np.array([code_of(int(w)) for w in words], np.int64)
    expected = codes.astype(np.float32) * iscale  # one float32 multiply
    c = getattr(qfmt, name)(scale)
    np.testing.assert_array_equal(c.steps(words), expected)
    np.testing.assert_array_equal([c.step(int(w)) for w in words[:200]], expected[:200])


@pytest.mark.parametrize("f2i, i2f, dt", [
    ("F32ToI8", "I8ToF32", np.int8), ("F32ToI16", "I16ToF32", np.int16),
    ("F32ToI16U32", "I16U32ToF32", np.int16), ("F32ToI16U64", "I16U64ToF32", np.int16),
    ("F32ToUQ15", "UQ15ToF32", np.int16),
])
def test_round_trip_every_code(f2i, i2f, dt):
    codes = np.arange(np.iinfo(dt).min, np.iinfo(dt).max + 1)
    words = np.array([F2I[f2i][4](int(c)) for c in codes], F2I[f2i][0])
    back = getattr(qfmt, f2i)()
    np.testing.assert_array_equal(back.steps(getattr(qfmt, i2f)().steps(words)), words)
    assert back.clipped is False


def test_round_trip_example_and_i32_limits():
    np.testing.assert_array_equal(qfmt.I16ToF32().steps(qfmt.F32ToI16().steps([0.5, -0.25])), [0.5, -0.25])
    codes = np.array([-2**24, -12345, 0, 1, 2**24], np.int32)
    np.testing.assert_array_equal(qfmt.F32ToI32().steps(qfmt.I32ToF32().steps(codes)), codes)


# ---------------------------------------------------------------------------------------------
# Converter snapshots


@pytest.mark.parametrize("name", list(F2I))
def test_f2i_snapshot_layout_and_restore(name):
    tag = F2I[name][5]
    c = getattr(qfmt, name)(3.0)
    assert c.state_bytes() == 24
    blob = c.get_state()
    assert blob == tag + bytes([1, 0, 1, 0, 24, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<f", 3.0) + bytes(4)
    c.step(1e30)
    assert c.get_state()[20] == 1
    # a restore overwrites the whole record, scale included, and keeps the reserved bytes
    donor = bytearray(getattr(qfmt, name)(100.0).get_state())
    donor[21:24] = b"\xaa\xbb\xcc"
    donor[7] = 0x55
    donor[12:16] = b"\x01\x02\x03\x04"  # reserved header bytes are not checked
    c.set_state(bytes(donor))
    assert c.clipped is False
    assert c.get_state()[16:24] == struct.pack("<f", 100.0) + b"\x00\xaa\xbb\xcc"
    assert c.step(0.5) == F2I[name][4](50)


@pytest.mark.parametrize("name", list(F2I))
def test_f2i_snapshot_rejections(name):
    c = getattr(qfmt, name)()
    c.step(9.0)
    before = c.get_state()
    for scale in [0.0, -1.0, float("nan")]:                          # creation would refuse these
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            c.set_state(before[:16] + struct.pack("<f", scale) + before[20:])
    assert c.get_state() == before


@pytest.mark.parametrize("name", list(F2I))
@pytest.mark.parametrize("scale", [float("inf"), 1e-45, 2.0**-129])
def test_f2i_snapshot_refuses_scales_creation_refuses(name, scale):
    # an infinite scale turns 0.0 into the lowest code; a denormal one has no finite reciprocal
    c = getattr(qfmt, name)()
    before = c.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        c.set_state(before[:16] + struct.pack("<f", scale) + before[20:])
    assert c.get_state() == before


def test_f2i_snapshot_continues_identically(rng):
    xs = special_inputs(rng, 500)
    a = qfmt.F32ToI16(1000.0)
    a.steps(xs[:10])
    b = qfmt.F32ToI16()
    b.set_state(a.get_state())
    np.testing.assert_array_equal(a.steps(xs), b.steps(xs))
    assert a.clipped == b.clipped


# ---------------------------------------------------------------------------------------------
# Construction, lifecycle and arguments shared by the twelve converters


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("scale", [0.0, -1.0, float("nan"), -float("inf")])
def test_converter_create_refusal(name, scale):
    with pytest.raises(MemoryError, match=f"^{CREATE_NAMES[name]}_create returned NULL$"):
        getattr(qfmt, name)(scale)
    with pytest.raises(MemoryError):
        getattr(qfmt, name)(scale=scale)


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("scale", [float("inf"), 1e-45, 2.0**-128 * 0.75])
def test_converter_refuses_scales_without_finite_reciprocal(name, scale):
    # I8ToF32(1e-45).step(0) used to give NaN
    with pytest.raises(MemoryError, match=f"^{CREATE_NAMES[name]}_create returned NULL$"):
        getattr(qfmt, name)(scale=scale)
    getattr(qfmt, name)(2.0**-126)  # the smallest normal scale still has a finite reciprocal


@pytest.mark.parametrize("name", ALL)
def test_converter_bad_inputs(name):
    c = getattr(qfmt, name)()
    assert c.steps(x=np.zeros(0, np.float32 if name in F2I else I2F[name][0])).shape == (0,)
    with pytest.raises(TypeError):
        c.steps(np.zeros(3, np.float64 if name in F2I else np.complex128))  # unsafe cast refused
    with pytest.raises(TypeError):
        c.steps(None)
    with pytest.raises(TypeError):
        c.step("1")
    with pytest.raises(TypeError):
        c.step()


def test_converters_work_in_place():
    buf = np.array([0.25, -0.5, 2.0, np.nan, 1e30, -0.75], np.float32)
    expected = qfmt.F32ToI32().steps(buf)
    c = qfmt.F32ToI32()
    assert c.steps(buf, out=buf.view(np.int32)) is not None
    np.testing.assert_array_equal(buf.view(np.int32), expected)
    assert c.clipped is True
    words = np.array([16384, 0x8000, 0xFFFF, 0x12340001], np.uint32)
    expected = qfmt.I16U32ToF32().steps(words)
    qfmt.I16U32ToF32().steps(words, out=words.view(np.float32))
    np.testing.assert_array_equal(words.view(np.float32), expected)


def test_overlapping_buffers_are_processed_in_order():
    # out starts one element before x: each sample is read before the slot holding it is written
    buf = np.arange(1, 66, dtype=np.float32) * np.float32(0.01)
    xs = buf[1:].copy()
    expected = qfmt.F32ToI32(100.0).steps(xs)
    qfmt.F32ToI32(100.0).steps(buf[1:], out=buf[:-1].view(np.int32))
    np.testing.assert_array_equal(buf[:-1].view(np.int32), expected)
    # out starts one element after x: every sample after the first reads the code just written
    # (the int32 1 read as float32 is a denormal that rounds to 0, and 0 stays 0)
    buf = np.ones(65, np.float32)
    qfmt.F32ToI32(1.0).steps(buf[:-1], out=buf[1:].view(np.int32))
    np.testing.assert_array_equal(buf[1:].view(np.int32), [1] + [0] * 63)


# ---------------------------------------------------------------------------------------------
# ADC: an independent model


def xorshift32(s):
    s ^= (s << 13) & 0xFFFFFFFF
    s ^= s >> 17
    s ^= (s << 5) & 0xFFFFFFFF
    return s


def signed32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def dither(s):
    return (signed32(s) + signed32((s * 0x9E3779B1) & 0xFFFFFFFF)) * 2.0**-32


def adc_model(bits, scale, dithering, xs, rng=0x12345678):
    hi, lo = 2**(bits - 1) - 1, -2**(bits - 1)
    codes, flag = [], False
    for x in np.asarray(xs, np.float32).ravel():
        v = float(x) * scale
        if dithering:
            rng = xorshift32(rng)
            v = v + dither(rng)
        if math.isnan(v):
            codes.append(lo)
            continue
        flag |= v < lo or v > hi  # exact comparisons of a float with the integer bounds
        if math.isinf(v):
            codes.append(hi if v > 0 else lo)
        else:
            codes.append(min(max(round_half_away(v), lo), hi))
    return codes, flag, rng


def test_dither_model_reproduces_reference_vector():
    s, states, values = 0x12345678, [], []
    for _ in range(4):
        s = xorshift32(s)
        states.append(s)
        values.append(dither(s))
    assert states == [0x87985AA5, 0x155B24A3, 0x4820F4C4, 0x81B3AC98]
    assert values[:3] == [-0.39755226811394095, 0.4012072286568582, 0.2840397525578737]


def test_adc_examples():
    a = qfmt.ADC(bits=8, dbfs=0.0, dithering=0)
    assert a.scale == 128.0 and a.bits == 8
    assert a.step(0.5) == 64 and a.clipped is False
    assert a.step(2.0) == 127 and a.clipped is True
    assert a.step(9.0) == 127
    a.reset()
    assert a.clipped is False
    b = qfmt.ADC(12, 0.0, 0)
    np.testing.assert_array_equal(b.steps([0.0, 0.5, 0.999, -1.0]), [0, 1024, 2046, -2048])
    assert b.clipped is False  # -1.0 reaches clip_min exactly
    d = qfmt.ADC()
    assert d.bits == 16
    assert d.scale == 10.0 ** (float(np.float32(-10.0)) * -0.05) * 2.0**15
    assert d.scale == pytest.approx(32768 * math.sqrt(10))
    assert d.step(0.1) == 10362 and d.clipped is False
    assert d.step(1.0) == 32767 and d.clipped is True
    one = qfmt.ADC(bits=1, dbfs=0.0)
    assert set(one.steps(np.linspace(-2, 2, 101, dtype=np.float32)).tolist()) == {-1, 0}
    one.reset()
    assert one.step(0.6) == 0 and one.clipped is True


def test_adc_dithered_codes_and_reset():
    x = [0.00390625] * 4  # each sample scales to exactly 0.5
    a = qfmt.ADC(8, 0.0, 1)
    np.testing.assert_array_equal(a.steps(x), [0, 1, 1, 1])
    np.testing.assert_array_equal(qfmt.ADC(8, 0.0, 0).steps(x), [1, 1, 1, 1])
    a.reset()
    np.testing.assert_array_equal(a.steps(x), [0, 1, 1, 1])
    assert a.get_state()[56:60] == (0x81B3AC98).to_bytes(4, "little")


def test_adc_snapshot_resumes_dither_sequence():
    a = qfmt.ADC(10, -3.0, 5)
    a.steps([0.1, 0.2])
    blob = a.get_state()
    assert blob[56:60] == (0x155B24A3).to_bytes(4, "little")
    xs = np.linspace(-0.5, 0.5, 50, dtype=np.float32)
    expected = a.steps(xs)
    assert a.get_state()[56:60] != blob[56:60]
    b = qfmt.ADC(10, -3.0, 5)
    b.set_state(blob)
    codes, _, rng = adc_model(10, b.scale, 5, xs, rng=0x155B24A3)
    np.testing.assert_array_equal(b.steps(xs), expected)
    np.testing.assert_array_equal(expected, codes)
    assert xorshift32(0x155B24A3) == 0x4820F4C4  # the state the third sample uses
    assert b.get_state()[56:60] == rng.to_bytes(4, "little")


@pytest.mark.parametrize("bits", [1, 2, 8, 12, 16, 24, 32, 33, 52, 53, 54, 55, 63, 64])
@pytest.mark.parametrize("dbfs", [0.0, -10.0, 6.0])
@pytest.mark.parametrize("dithering", [0, 1])
def test_adc_matches_model(bits, dbfs, dithering, rng):
    xs = special_inputs(rng, 1500)
    a = qfmt.ADC(bits, dbfs, dithering)
    codes, flag, _ = adc_model(bits, a.scale, dithering, xs)
    got = a.steps(xs)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, codes)
    assert a.clipped is flag
    s = qfmt.ADC(bits, dbfs, dithering)
    assert [s.step(float(x)) for x in xs] == codes
    assert s.get_state() == a.get_state()
    # a block with nothing out of range does not latch
    q = qfmt.ADC(bits, dbfs, dithering)
    quiet = np.linspace(-0.3, 0.3, 301, dtype=np.float32)
    q.steps(quiet)
    assert q.clipped is adc_model(bits, a.scale, dithering, quiet)[1]


@pytest.mark.parametrize("bits", [1, 12, 24, 52])
def test_adc_ties_round_away_from_zero(bits):
    m = min(bits - 1, 20)
    k = np.arange(-2**m, 2**m, max(1, 2**m // 500))
    xs = ((k + 0.5) / 2.0**(bits - 1)).astype(np.float32)  # exact half codes at 0 dBFS
    assert np.all(xs.astype(np.float64) * 2.0**(bits - 1) == k + 0.5)
    expected = np.where(k >= 0, k + 1, k)
    expected = np.clip(expected, -2**(bits - 1), 2**(bits - 1) - 1)
    a = qfmt.ADC(bits, 0.0, 0)
    np.testing.assert_array_equal(a.steps(xs), expected)
    assert [a.step(float(x)) for x in xs[:50]] == expected[:50].tolist()


def test_adc_64_bit_and_non_finite_inputs():
    a = qfmt.ADC(64, 0.0, 0)
    top, bottom = 2**63 - 1, -2**63
    assert a.step(-1.0) == bottom and a.clipped is False  # exactly the lowest code
    assert a.step(float("nan")) == bottom and a.clipped is False
    assert a.step(1.0) == top and a.clipped is True  # 2**63 lies beyond the top code
    a.reset()
    np.testing.assert_array_equal(a.steps([np.inf, -np.inf, 1e30, -1e30, 0.5]), [top, bottom, top, bottom, 2**62])
    assert a.clipped is True
    b = qfmt.ADC(63, 0.0, 0)
    assert b.step(1.0) == 2**62 - 1 and b.clipped is True
    with pytest.raises(MemoryError, match="^adc_create returned NULL$"):
        qfmt.ADC(16, -7000.0, 0)  # the scale would overflow to infinity


def test_adc_snapshot_layout_and_configuration_restore():
    a = qfmt.ADC(12, -6.0, 3)
    blob = a.get_state()
    assert a.state_bytes() == 64 and len(blob) == 64
    assert blob[:16] == b"ADC " + bytes([1, 0, 1, 0, 64, 0, 0, 0, 0, 0, 0, 0])
    scale, cmax, cmin, bits, dbfs, dith, clipped, rng = struct.unpack_from("<dqqifiB3xI4x", blob, 16)
    assert (scale, cmax, cmin, bits, dith, clipped, rng) == (a.scale, 2047, -2048, 12, 3, 0, 0x12345678)
    assert dbfs == np.float32(-6.0)
    b = qfmt.ADC(8, 0.0, 0)
    b.step(5.0)
    donor = bytearray(blob)
    donor[53:56] = b"\x01\x02\x03"
    donor[60:64] = b"\x04\x05\x06\x07"
    b.set_state(bytes(donor))  # configuration included
    assert (b.bits, b.scale, b.clipped) == (12, a.scale, False)
    assert b.get_state() == bytes(donor)
    np.testing.assert_array_equal(b.steps([0.1, 0.3, -2.0]), a.steps([0.1, 0.3, -2.0]))


def test_adc_snapshot_rejections():
    a = qfmt.ADC(12, 0.0, 1)
    a.step(0.3)
    before = a.get_state()

    def patched(fmt, offset, value):
        b = bytearray(before)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    bad = [patched("<d", 16, 0.0), patched("<d", 16, -1.0), patched("<d", 16, float("nan")),  # scale
           patched("<i", 40, 0), patched("<i", 40, 65), patched("<i", 40, -3),                # bits
           patched("<q", 24, -5000),                                                          # clip_min > clip_max
           patched("<i", 48, -1)]                                                             # dithering
    for blob in bad:
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            a.set_state(blob)
    assert a.get_state() == before


@pytest.mark.parametrize("bits, clip_min, clip_max", [
    (12, -2048, 2**40), (12, -2**40, 2047), (12, -2049, 2047), (12, -2048, 2048), (1, -1, 1), (1, -2, 0),
    (63, -2**62 - 1, 2**62 - 1), (63, -2**62, 2**62),
])
def test_adc_snapshot_refuses_clip_bounds_beyond_the_bit_width(bits, clip_min, clip_max):
    # ADC(bits=12) restored with clip_max 2^40 used to give step(1000.0) == 2048000
    a = qfmt.ADC(bits, 0.0, 0)
    before = a.get_state()
    b = bytearray(before)
    struct.pack_into("<qq", b, 24, clip_max, clip_min)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(b))
    assert a.get_state() == before
    # bounds inside the code range are a configuration restore can carry
    struct.pack_into("<qq", b, 24, 2 ** (bits - 1) - 2 if bits > 1 else 0, -(2 ** (bits - 1)) + 1)
    a.set_state(bytes(b))
    assert a.step(1e6) == (2 ** (bits - 1) - 2 if bits > 1 else 0)


def test_adc_refuses_an_infinite_scale():
    # ADC(dbfs=-inf).step(0.0) used to give -32768 (0 * inf is NaN)
    for kwargs in [dict(dbfs=float("-inf")), dict(dbfs=-3e38), dict(bits=64, dbfs=-6000.0)]:
        with pytest.raises(MemoryError, match="^adc_create returned NULL$"):
            qfmt.ADC(**kwargs)
    a = qfmt.ADC()
    before = a.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(before[:16] + struct.pack("<d", float("inf")) + before[24:])
    assert qfmt.ADC(bits=64, dbfs=-5000.0).step(0.0) == 0


@pytest.mark.parametrize("kwargs", [dict(bits=0), dict(bits=65), dict(bits=-1), dict(dithering=-1),
                                    dict(dbfs=float("nan")), dict(dbfs=float("inf"))])
def test_adc_create_refusal(kwargs):
    with pytest.raises(MemoryError, match="^adc_create returned NULL$"):
        qfmt.ADC(**kwargs)


def test_adc_arguments_and_lifecycle():
    with pytest.raises(OverflowError):
        qfmt.ADC(bits=2**40)
    with pytest.raises(TypeError):
        qfmt.ADC(bits="16")
    a = qfmt.ADC(dithering=7)
    for prop in ["clipped", "scale", "bits"]:
        with pytest.raises(AttributeError):
            setattr(a, prop, 1)
    assert not hasattr(a, "dbfs") and not hasattr(a, "dithering")
    with pytest.raises(TypeError):
        a.steps(np.zeros(3))  # float64 -> float32 is an unsafe cast


def test_module_contents_in_order():
    names = [n for n in vars(qfmt) if not n.startswith("_")]
    classes = ["F32ToI8", "F32ToI16", "F32ToI32", "I8ToF32", "I16ToF32", "I32ToF32", "F32ToI16U32",
               "F32ToI16U64", "I16U32ToF32", "I16U64ToF32", "F32ToUQ15", "UQ15ToF32", "ADC"]
    assert [n for n in names if n[0].isupper()] == classes
    assert sorted(n for n in names if n[0].islower()) == sorted(
        ["int_to_bin", "hex_to_bin", "bin_to_int", "bin_to_hex", "bin_to_nrz", "nrz_to_bin"])
    assert qfmt.ADC.__name__ == "ADC" and type(qfmt.ADC()).__module__ == "qfmt"


# ---------------------------------------------------------------------------------------------
# Bits, integers, hex text and NRZ symbols: a model of the grouping rule


def groups(n_bits):
    """(start, size) of each group of eight, cut from the most significant end."""
    return [(s, min(8, n_bits - s)) for s in range(0, n_bits, 8)]


def model_int_to_bin(v, n_bits, bitorder):
    v &= (1 << n_bits) - 1
    msb_first = [(v >> (n_bits - 1 - i)) & 1 for i in range(n_bits)]
    if bitorder == 0:
        return msb_first
    out = []
    for s, m in groups(n_bits):
        out += msb_first[s:s + m][::-1]
    return out


def sentinel_u8(n):
    return np.full(n, 0xEE, np.uint8)


@pytest.mark.parametrize("v, n, order, bits", [
    (0x1A, 8, 0, [0, 0, 0, 1, 1, 0, 1, 0]),
    (0x1A, 8, 1, [0, 1, 0, 1, 1, 0, 0, 0]),
    (0xABC, 12, 1, [1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1]),
    (-1, 8, 0, [1] * 8),
    (2**64 + 5, 3, 0, [1, 0, 1]),   # taken modulo 2**64, only the low n_bits read
])
def test_int_to_bin_examples(v, n, order, bits):
    out = sentinel_u8(n + 2)
    assert qfmt.int_to_bin(v, n, out, order) == n
    np.testing.assert_array_equal(out[:n], bits)
    assert out[n:].tolist() == [0xEE, 0xEE]


def test_int_to_bin_matches_model_and_numpy(rng):
    for n in range(1, 65):
        for order in (0, 1):
            v = int(rng.integers(0, 2**63)) * 2 + int(rng.integers(0, 2))
            out = np.zeros(n, np.uint8)
            assert qfmt.int_to_bin(v, n, out, order) == n
            assert out.tolist() == model_int_to_bin(v, n, order)
            assert qfmt.bin_to_int(out, order) == v & ((1 << n) - 1)
            if n % 8 == 0:
                raw = np.frombuffer((v & ((1 << n) - 1)).to_bytes(n // 8, "big"), np.uint8)
                np.testing.assert_array_equal(out, np.unpackbits(raw, bitorder="little" if order else "big"))


@pytest.mark.parametrize("n_bits, order, length", [
    (0, 0, 8), (65, 0, 80), (2**32, 0, 8), (-1, 0, 8),        # widths (n_bits wraps modulo 2**32)
    (8, 2, 8), (8, -1, 8), (8, -2**31, 8),                   # bit orders other than 0 and 1
    (8, 0, 7),                                              # out too short
])
def test_int_to_bin_refusals_leave_out_untouched(n_bits, order, length):
    out = sentinel_u8(length)
    assert qfmt.int_to_bin(0xFF, n_bits, out, order) == 0
    assert (out == 0xEE).all()


def test_hex_to_bin_examples_and_refusals():
    out = sentinel_u8(32)
    assert qfmt.hex_to_bin("1ACFFC1D", out, 0) == 32
    assert out[:8].tolist() == [0, 0, 0, 1, 1, 0, 1, 0]
    assert out.tolist() == model_int_to_bin(0x1ACFFC1D, 32, 0)
    assert qfmt.hex_to_bin("abc", out, 0) == 12
    assert out[:12].tolist() == model_int_to_bin(0xABC, 12, 0)
    assert qfmt.hex_to_bin("ABC", out, 1) == 12
    assert out[:12].tolist() == model_int_to_bin(0xABC, 12, 1) == [1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1]
    for text, order, n in [("1G", 0, 32), ("0x1A", 0, 32), ("1A CF", 0, 32), ("", 0, 32), (" 1", 0, 32),
                           ("1ACFFC1D", 0, 31), ("1A", 2, 32), ("1A", -1, 32)]:
        fresh = sentinel_u8(n)
        assert qfmt.hex_to_bin(text, fresh, order) == 0, text
        assert (fresh == 0xEE).all()
    with pytest.raises(ValueError):
        qfmt.hex_to_bin("1A\x00B", out, 0)  # embedded NUL refused by the parser
    with pytest.raises(TypeError):
        qfmt.hex_to_bin(b"1A", out, 0)


@pytest.mark.parametrize("order", [0, 1])
def test_hex_round_trip(order, rng):
    for n_digits in range(1, 21):
        text = "".join(rng.choice(list("0123456789abcdefABCDEF"), n_digits))
        bits = np.zeros(4 * n_digits, np.uint8)
        assert qfmt.hex_to_bin(text, bits, order) == 4 * n_digits
        assert bits.tolist() == model_int_to_bin(int(text, 16), 4 * n_digits, order)
        h = sentinel_u8(n_digits + 3)
        assert qfmt.bin_to_hex(bits, h, order) == n_digits
        assert bytes(h[:n_digits]).decode() == text.lower()
        assert h[n_digits] == 0 and h[n_digits + 1] == 0xEE
        if n_digits <= 16:
            assert qfmt.bin_to_int(bits, order) == int(text, 16)


def test_bin_to_hex_examples_and_refusals():
    b = np.zeros(32, np.uint8)
    qfmt.hex_to_bin("1acffc1d", b, 0)
    h = sentinel_u8(16)
    assert qfmt.bin_to_hex(b, h, 0) == 8
    assert bytes(h[:8]).decode() == "1acffc1d" and h[8] == 0
    assert qfmt.bin_to_hex(b * 7, h, 0) == 8  # any non-zero byte is a 1
    assert bytes(h[:8]).decode() == "1acffc1d"
    for bits, out_len, order in [(b, 8, 0), (b[:10], 16, 0), (b[:0], 16, 0), (b, 16, 2), (b, 16, -1)]:
        h = sentinel_u8(out_len)
        assert qfmt.bin_to_hex(bits, h, order) == 0
        assert (h == 0xEE).all()
    h = sentinel_u8(4)
    assert qfmt.bin_to_hex([1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1], h, 0) == 3
    assert bytes(h[:3]) == b"af1"


def test_bin_to_int_examples():
    assert qfmt.bin_to_int([0, 0, 0, 1, 1, 0, 1, 0], 0) == 0x1A
    assert qfmt.bin_to_int([0, 1, 0, 1, 1, 0, 0, 0], 1) == 0x1A
    assert qfmt.bin_to_int(np.array([0, 0, 0, 9, 255, 0, 2, 0], np.uint8), 0) == 0x1A
    assert qfmt.bin_to_int([1] * 64, 0) == 2**64 - 1
    assert qfmt.bin_to_int([1] * 64, 1) == 2**64 - 1
    assert qfmt.bin_to_int([], 0) == 0
    assert qfmt.bin_to_int([1] * 65, 0) == 0
    assert qfmt.bin_to_int([1] * 8, 2) == 0
    assert qfmt.bin_to_int([1] * 8, -1) == 0
    assert qfmt.bin_to_int(np.ones((2, 4), np.uint8), 0) == 0xFF  # read flat


def test_nrz_examples_and_refusals():
    sym = np.full(5, 9.0, np.float32)
    assert qfmt.bin_to_nrz([0, 1, 1, 0], sym) == 4
    assert sym.tolist() == [1.0, -1.0, -1.0, 1.0, 9.0]
    assert qfmt.bin_to_nrz(np.array([7], np.uint8), sym) == 1 and sym[0] == -1.0
    bits = sentinel_u8(7)
    assert qfmt.nrz_to_bin([1.0, -1.0, -1.0, 1.0, 0.0, -0.0, np.nan], bits) == 7
    assert bits.tolist() == [0, 1, 1, 0, 0, 0, 0]
    for call in [lambda o: qfmt.bin_to_nrz([0, 1, 1], o[:2]), lambda o: qfmt.bin_to_nrz([], o)]:
        o = np.full(4, 9.0, np.float32)
        assert call(o) == 0 and (o == 9.0).all()
    for call in [lambda o: qfmt.nrz_to_bin([1.0, -1.0, 1.0], o[:2]), lambda o: qfmt.nrz_to_bin([], o)]:
        o = sentinel_u8(4)
        assert call(o) == 0 and (o == 0xEE).all()


def test_nrz_matches_numpy_and_round_trips(rng):
    n = 10007
    bits = rng.integers(0, 4, n).astype(np.uint8)
    sym = np.empty(n, np.float32)
    assert qfmt.bin_to_nrz(bits, sym) == n
    np.testing.assert_array_equal(sym, np.where(bits != 0, -1.0, 1.0))
    back = np.empty(n, np.uint8)
    assert qfmt.nrz_to_bin(sym, back) == n
    np.testing.assert_array_equal(back, bits != 0)
    noisy = (rng.standard_normal(n) * 3).astype(np.float32)
    noisy[::97] = np.nan
    assert qfmt.nrz_to_bin(noisy, back) == n
    np.testing.assert_array_equal(back, noisy < 0)


def test_nrz_with_overlapping_buffers():
    # in place: the float32 output over the bit bytes of the same buffer
    buf = np.zeros(64, np.float32)
    raw = buf.view(np.uint8)
    pattern = np.tile([0, 1, 3, 0], 16).astype(np.uint8)
    raw[:64] = pattern
    seq = list(raw[:64])
    expected = []
    for i in range(64):  # strictly in order: later inputs may already be overwritten
        b = raw[i]
        expected.append(-1.0 if b else 1.0)
        raw[4 * i:4 * i + 4] = np.array([expected[-1]], np.float32).view(np.uint8)
    raw[:64] = seq
    raw[64:] = 0
    assert qfmt.bin_to_nrz(raw[:64], buf) == 64
    np.testing.assert_array_equal(buf, expected)


OUT_FUNCS = {
    "int_to_bin": (lambda o: qfmt.int_to_bin(5, 3, o, 0), np.uint8),
    "hex_to_bin": (lambda o: qfmt.hex_to_bin("5", o, 0), np.uint8),
    "bin_to_hex": (lambda o: qfmt.bin_to_hex([0, 1, 0, 1], o, 0), np.uint8),
    "bin_to_nrz": (lambda o: qfmt.bin_to_nrz([0, 1, 0, 1], o), np.float32),
    "nrz_to_bin": (lambda o: qfmt.nrz_to_bin([1.0, -1.0], o), np.uint8),
}


@pytest.mark.parametrize("name", list(OUT_FUNCS))
def test_bit_functions_out_checks(name):
    call, dt = OUT_FUNCS[name]
    ro = np.zeros(8, dt)
    ro.flags.writeable = False
    for bad in [np.zeros(8, np.int8 if dt == np.uint8 else np.float64), np.zeros(16, dt)[::2], ro, [0] * 8, None]:
        with pytest.raises(TypeError, match=f"^{OUT_MSG}$"):
            call(bad)
    assert (ro == 0).all()
    good = np.zeros((2, 4), dt)  # any shape, its size counts
    assert call(good) > 0


def test_bit_functions_bad_arguments():
    out = np.zeros(8, np.uint8)
    with pytest.raises(TypeError):
        qfmt.int_to_bin(1.5, 3, out, 0)
    with pytest.raises(TypeError):
        qfmt.int_to_bin(1, 3, out)
    with pytest.raises(OverflowError):
        qfmt.bin_to_int([1], 2**31)
    with pytest.raises(TypeError):
        qfmt.bin_to_int(np.array([0.5, 1.0]), 0)  # float64 -> uint8 is an unsafe cast
    with pytest.raises(TypeError):
        qfmt.bin_to_nrz(None, np.zeros(2, np.float32))
    with pytest.raises(TypeError):
        qfmt.nrz_to_bin(np.zeros(2), out)  # float64 input
    assert qfmt.int_to_bin(v=6, n_bits=3, out=out, bitorder=1) == 3
    assert out[:3].tolist() == [0, 1, 1]
