import binascii
import math
import random
import re

import numpy as np
import pytest

velm = pytest.importorskip("ondrix.velm")
from ondrix.velm import (PN, Gold, bpsk_map, crc16, dsss_spread, mls_poly, qpsk_map, rc_h, rrc_h, rrc_taps,
                         velm_awgn_amplitude, velm_ebno_to_snr_db)

# The maximal-length polynomial table as published (register length -> Galois tap mask).
MLS_TABLE = {
    2: 0x3, 3: 0x5, 4: 0x9, 5: 0x12, 6: 0x21, 7: 0x41, 8: 0x8e, 9: 0x108, 10: 0x204, 11: 0x402,
    12: 0x829, 13: 0x100d, 14: 0x2015, 15: 0x4001, 16: 0x8016, 17: 0x10004, 18: 0x20013, 19: 0x40013,
    20: 0x80004, 21: 0x100002, 22: 0x200001, 23: 0x400010, 24: 0x80000d, 25: 0x1000004, 26: 0x2000023,
    27: 0x4000013, 28: 0x8000004, 29: 0x10000002, 30: 0x20000029, 31: 0x40000004, 32: 0x80000057,
    33: 0x100000029, 34: 0x200000073, 35: 0x400000002, 36: 0x80000003b, 37: 0x100000001f,
    38: 0x2000000031, 39: 0x4000000008, 40: 0x800000001c, 41: 0x10000000004, 42: 0x2000000001f,
    43: 0x4000000002c, 44: 0x80000000032, 45: 0x10000000000d, 46: 0x200000000097, 47: 0x400000000010,
    48: 0x80000000005b, 49: 0x1000000000038, 50: 0x200000000000e, 51: 0x4000000000025,
    52: 0x8000000000004, 53: 0x10000000000023, 54: 0x2000000000003e, 55: 0x40000000000023,
    56: 0x8000000000004a, 57: 0x100000000000016, 58: 0x200000000000031, 59: 0x40000000000003d,
    60: 0x800000000000001, 61: 0x1000000000000013, 62: 0x2000000000000034, 63: 0x4000000000000001,
    64: 0x800000000000000d,
}


# ---------------------------------------------------------------------------------------
# Small pure-Python models of the registers, written from the algorithm text.

def pn_model(poly, seed, length, lfsr, n):
    mask = (1 << length) - 1
    reg = seed & mask
    poly &= mask
    taps = (1 | (poly << 1)) & mask
    out = []
    for _ in range(n):
        chip = reg & 1
        out.append(chip)
        if lfsr == "fibonacci":
            f = bin(reg & taps).count("1") & 1
            reg = (reg >> 1) | (f << (length - 1))
        else:
            reg = ((reg >> 1) ^ (poly if chip else 0)) & mask
    return np.array(out, np.uint8), reg


def gold_model(taps_a, seed_a, taps_b, seed_b, length, n):
    mask = (1 << length) - 1
    a, b = seed_a & mask, seed_b & mask
    out = []
    for _ in range(n):
        out.append(((a ^ b) >> (length - 1)) & 1)
        a = ((a << 1) | (bin(a & taps_a).count("1") & 1)) & mask
        b = ((b << 1) | (bin(b & taps_b).count("1") & 1)) & mask
    return np.array(out, np.uint8), a, b


def chunked(gen, n, rng):
    parts, left = [], n
    while left:
        k = min(left, rng.choice([1, 2, 3, 7, 8, 9, 15, 16, 17, 64, 100]))
        parts.append(gen.generate(k))
        left -= k
    return np.concatenate(parts)


def prime_factors(n):
    """Distinct prime factors of n < 2^64 (Miller-Rabin + Pollard rho, Brent's variant)."""
    def is_prime(m):
        if m < 2:
            return False
        for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
            if m % p == 0:
                return m == p
        d, s = m - 1, 0
        while d % 2 == 0:
            d, s = d // 2, s + 1
        for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
            x = pow(a, d, m)
            if x in (1, m - 1):
                continue
            for _ in range(s - 1):
                x = x * x % m
                if x == m - 1:
                    break
            else:
                return False
        return True

    def rho(m):
        if m % 2 == 0:
            return 2
        for c in range(1, 100):
            y, r, q, g = 2, 1, 1, 1
            while g == 1:
                x = y
                for _ in range(r):
                    y = (y * y + c) % m
                k = 0
                while k < r and g == 1:
                    ys = y
                    for _ in range(min(128, r - k)):
                        y = (y * y + c) % m
                        q = q * abs(x - y) % m
                    g = math.gcd(q, m)
                    k += 128
                r *= 2
            if g == m:
                g = 1
                while g == 1:
                    ys = (ys * ys + c) % m
                    g = math.gcd(abs(x - ys), m)
            if g != m:
                return g
        raise AssertionError("no factor found")

    out, stack = set(), [n]
    while stack:
        m = stack.pop()
        if m == 1:
            continue
        if is_prime(m):
            out.add(m)
            continue
        d = rho(m)
        stack += [d, m // d]
    return sorted(out)


def gf2_mulmod(a, b, g, deg):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if (a >> deg) & 1:
            a ^= g
    return r


def gf2_powx(e, g, deg):
    result, base = 1, 2  # 1 and x
    while e:
        if e & 1:
            result = gf2_mulmod(result, base, g, deg)
        base = gf2_mulmod(base, base, g, deg)
        e >>= 1
    return result


# ---------------------------------------------------------------------------------------
# PN

def test_pn_worked_examples():
    g = PN(poly=96, seed=1, length=7)
    np.testing.assert_array_equal(g.generate(8), [1, 0, 0, 0, 0, 0, 1, 1])
    g.reset()
    first = g.generate(127)
    assert first.dtype == np.uint8 and int(first.sum()) == 64
    g.reset()
    np.testing.assert_array_equal(g.generate(8), first[:8])
    g.reset()
    np.testing.assert_array_equal(g.generate(254), np.tile(first, 2))

    f = PN(poly=96, seed=1, length=7, lfsr="fibonacci")
    chips = f.generate(127)
    np.testing.assert_array_equal(chips[:8], [1, 0, 0, 0, 0, 0, 0, 1])
    assert int(chips.sum()) == 64


def test_mls_poly_table_and_lookup():
    for n, poly in MLS_TABLE.items():
        assert mls_poly(n) == poly
        assert poly >> (n - 1) == 1  # bit n-1 set, nothing above
    for n in (0, 1, 65, 1000, -1):
        assert mls_poly(n) == 0
    assert mls_poly(n=7) == 0x41
    assert mls_poly(2**32 + 7) == 0x41  # unsigned 32-bit argument, taken modulo 2^32
    # poly 0 selects the table entry
    np.testing.assert_array_equal(PN(seed=1, length=7).generate(200), PN(poly=0x41, seed=1, length=7).generate(200))
    np.testing.assert_array_equal(PN(seed=5, length=33, lfsr="fibonacci").generate(300),
                                  pn_model(MLS_TABLE[33], 5, 33, "fibonacci", 300)[0])


def test_mls_table_polynomials_are_primitive():
    # Galois form x^n + sum_k p_k x^(n-1-k): x must have multiplicative order exactly 2^n - 1.
    for n, poly in MLS_TABLE.items():
        g = 1 << n
        for k in range(n):
            if (poly >> k) & 1:
                g |= 1 << (n - 1 - k)
        order = (1 << n) - 1
        assert gf2_powx(order, g, n) == 1, n
        for q in prime_factors(order):
            assert gf2_powx(order // q, g, n) != 1, (n, q)


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_mls_period_in_both_realisations(lfsr):
    for n in range(2, 19):
        period = (1 << n) - 1
        seq = PN(seed=1, length=n, lfsr=lfsr).generate(2 * period)
        assert int(seq[:period].sum()) == 1 << (n - 1)
        np.testing.assert_array_equal(seq[:period], seq[period:])
        for q in prime_factors(period):  # no shorter period
            d = period // q
            assert not np.array_equal(seq[:period - d], seq[d:period]), (n, q)


def test_fibonacci_runs_the_reciprocal_polynomial():
    # The Fibonacci chips are the Galois chips reversed in time (up to a shift), so for a
    # polynomial that is not its own reciprocal they are not a phase of the Galois chips.
    def is_rotation(a, b):
        return any(np.array_equal(a, np.roll(b, s)) for s in range(len(b)))

    for n in (5, 7, 8, 10):
        period = (1 << n) - 1
        gal = PN(seed=1, length=n).generate(period)
        fib = PN(seed=1, length=n, lfsr="fibonacci").generate(period)
        assert is_rotation(fib, gal[::-1])
    gal = PN(seed=1, length=7).generate(127)
    fib = PN(seed=1, length=7, lfsr="fibonacci").generate(127)
    assert not is_rotation(fib, gal)


PN_CASES = [
    (0x41, 1, 7, "galois"), (0x41, 1, 7, "fibonacci"), (0x3, 3, 2, "fibonacci"), (1, 1, 1, "galois"),
    (1, 1, 1, "fibonacci"), (0, 1, 1, "galois"), (0x8e, 0xA5, 8, "fibonacci"), (0x108, 0x1FF, 9, "fibonacci"),
    (0x2D3, 77, 10, "galois"), (MLS_TABLE[31], 12345, 31, "galois"), (MLS_TABLE[33], 2**32 + 9, 33, "fibonacci"),
    (0xDEADBEEFCAFEF00D, 0x123456789ABCDEF, 63, "fibonacci"), (MLS_TABLE[64], 2**64 - 1, 64, "galois"),
    (0xF0E1D2C3B4A59687, 0x8000000000000001, 64, "fibonacci"), (0xFFFF_FFFF_FFFF_FFFF, 3, 57, "galois"),
]


@pytest.mark.parametrize("poly, seed, length, lfsr", PN_CASES)
def test_pn_matches_model_whatever_the_chunking(poly, seed, length, lfsr):
    n = 700
    ref, _ = pn_model(poly, seed, length, lfsr, n)
    np.testing.assert_array_equal(PN(poly, seed, length, lfsr).generate(n), ref)
    rng = random.Random(length * 7 + len(lfsr))
    np.testing.assert_array_equal(chunked(PN(poly, seed, length, lfsr), n, rng), ref)


def test_pn_length_64_uses_all_register_bits():
    for lfsr in ("galois", "fibonacci"):
        chips = PN(poly=MLS_TABLE[64], seed=1 << 63, length=64, lfsr=lfsr).generate(64)
        np.testing.assert_array_equal(chips[:63], 0)
        assert chips[63] == 1


def test_pn_seed_without_bits_inside_the_mask_gives_zeros():
    g = PN(poly=0x41, seed=0x80, length=7)
    np.testing.assert_array_equal(g.generate(300), 0)
    assert g.get_state()[16:] == bytes(8)


@pytest.mark.parametrize("kwargs", [
    {}, {"seed": 1}, {"length": 7}, {"seed": 0, "length": 7}, {"seed": 1, "length": 65},
    {"seed": 1, "length": 2**32}, {"seed": 2**64, "length": 7},  # seed reduced to 0
])
def test_pn_create_refusals(kwargs):
    with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
        PN(**kwargs)


def test_pn_arguments():
    with pytest.raises(ValueError) as e:
        PN(seed=1, length=7, lfsr="Galois")
    assert str(e.value) == "lfsr must be one of \"galois\", \"fibonacci\", got 'Galois'"
    with pytest.raises(TypeError):
        PN(seed=1, length=7, lfsr=None)
    with pytest.raises(TypeError):
        PN(seed=1.5, length=7)
    ref = PN(poly=96, seed=1, length=7).generate(50)
    # 64-bit values wrap modulo 2^64, the length modulo 2^32
    np.testing.assert_array_equal(PN(poly=2**64 + 96, seed=2**64 + 1, length=7).generate(50), ref)
    np.testing.assert_array_equal(PN(96, 1, 2**32 + 7).generate(50), ref)
    np.testing.assert_array_equal(PN(poly=-1, seed=1, length=5).generate(40),
                                  pn_model(2**64 - 1, 1, 5, "galois", 40)[0])


def test_pn_generate_out_is_sized_by_the_request():
    # bound 0: an out of `count` elements is enough (the rule table covers the other out rules)
    g = PN(poly=96, seed=1, length=7)
    ref, _ = pn_model(96, 1, 7, "galois", 13)
    a = np.full(10, 9, np.uint8)
    g.reset()
    v = g.generate(4, out=a)
    assert v.base is a and v.shape == (4,)
    np.testing.assert_array_equal(a, np.r_[ref[:4], [9] * 6])
    v = g.generate(count=9, out=a[:9])
    np.testing.assert_array_equal(v, ref[4:13])
    with pytest.raises(ValueError, match="out has 3 elements, need >= 4"):
        g.generate(4, out=np.zeros(3, np.uint8))


def test_pn_snapshot():
    g = PN(poly=96, seed=1, length=7)
    g.generate(8)
    _, reg = pn_model(96, 1, 7, "galois", 8)
    blob = g.get_state()
    assert g.state_bytes() == 24
    assert blob == b"PN__\x01\x00\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00" + reg.to_bytes(8, "little")
    after = g.generate(40)
    other = PN(poly=96, seed=1, length=7)
    other.set_state(blob)
    np.testing.assert_array_equal(other.generate(40), after)


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_pn_set_state_masks_the_register(lfsr):
    # A register word with bits above the generator's length behaves as its masked value.
    header = b"PN__\x01\x00\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00"
    g = PN(poly=0x41, seed=1, length=7, lfsr=lfsr)
    g.set_state(header + (0xFFFFFFFFFFFFFF80 | 0x35).to_bytes(8, "little"))
    assert g.get_state() == header + (0x35).to_bytes(8, "little")
    np.testing.assert_array_equal(g.generate(300), pn_model(0x41, 0x35, 7, lfsr, 300)[0])


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_pn_snapshot_refuses_a_zero_register(lfsr):
    # a zero register never moves again and gives only zero chips; creation refuses seed 0
    header = b"PN__\x01\x00\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00"
    g = PN(poly=0x41, seed=1, length=7, lfsr=lfsr)
    g.generate(5)
    before = g.get_state()
    for reg in (0, 0x80, 2**64 - 128):  # zero once masked to 7 bits
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            g.set_state(header + reg.to_bytes(8, "little"))
    assert g.get_state() == before


@pytest.mark.parametrize("poly, seed, steps", [(0x41, 0x80, 0), (0x20, 0x41, 1)])
def test_pn_snapshot_keeps_a_zero_register_the_generator_can_reach(poly, seed, steps):
    # a seed with no bits inside the mask starts at zero; a Galois poly without the top stage
    # steps (poly << 1) | 1 to zero: their own snapshots still restore
    g = PN(poly=poly, seed=seed, length=7)
    assert g.generate(steps + 3)[steps:].tolist() == [0, 0, 0]
    blob = g.get_state()
    assert blob[16:] == bytes(8)
    other = PN(poly=poly, seed=seed, length=7)
    other.set_state(blob)
    assert other.generate(4).tolist() == [0, 0, 0, 0]


# ---------------------------------------------------------------------------------------
# Gold

def test_gold_ccsds_defaults():
    g = Gold()
    code = g.generate(1023)
    np.testing.assert_array_equal(code[:15], [0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1])
    assert int(code.sum()) == 512
    np.testing.assert_array_equal(g.generate(1023), code)
    g.reset()
    np.testing.assert_array_equal(g.generate(8), code[:8])
    np.testing.assert_array_equal(code, gold_model(934, 350, 567, 73, 10, 1023)[0])
    np.testing.assert_array_equal(Gold(934, 350, 567, 73, 10).generate(30), code[:30])


def test_gold_family_cross_correlation_is_three_valued():
    # Members of the family (varying seed_a) of a preferred pair: periodic correlations
    # take only the values -1, -65 and 63.
    codes = [1.0 - 2.0 * Gold(seed_a=s).generate(1023) for s in (350, 1, 777, 1023)]
    allowed = {-65, -1, 63}
    for i in range(len(codes)):
        for j in range(i + 1, len(codes)):
            corr = np.fft.ifft(np.fft.fft(codes[i]) * np.conj(np.fft.fft(codes[j]))).real
            assert set(np.rint(corr).astype(int)) <= allowed


GOLD_CASES = [
    (934, 350, 567, 73, 10), (0x3, 1, 0x2, 1, 2), (1, 1, 0, 1, 1), (0x8E, 0x5A, 0xB8, 0x81, 8),
    (0x1B3, 0x101, 0x155, 0x1FF, 9), (0x400000004, 2**32 + 3, 0x2A, 7, 33),
    (0x800000000000000D, 1, 0xD800000000000000, 2**64 - 1, 64),
    (0xFFFFFFFFFFFFFFFF, 0x123456789ABCDEF, 0x5555555555555555, 0xF0F0F0F0F0F0F0F0, 64),
]


@pytest.mark.parametrize("taps_a, seed_a, taps_b, seed_b, length", GOLD_CASES)
def test_gold_matches_model_whatever_the_chunking(taps_a, seed_a, taps_b, seed_b, length):
    n = 600
    ref, _, _ = gold_model(taps_a, seed_a, taps_b, seed_b, length, n)
    np.testing.assert_array_equal(Gold(taps_a, seed_a, taps_b, seed_b, length).generate(n), ref)
    rng = random.Random(length)
    np.testing.assert_array_equal(chunked(Gold(taps_a, seed_a, taps_b, seed_b, length), n, rng), ref)


@pytest.mark.parametrize("kwargs", [{"length": 0}, {"length": 65}, {"seed_a": 0}, {"seed_b": 0},
                                    {"seed_b": 2**64}, {"length": 2**32}])
def test_gold_create_refusals(kwargs):
    with pytest.raises(MemoryError, match="^gold_create returned NULL$"):
        Gold(**kwargs)


def test_gold_snapshot():
    g = Gold()
    g.generate(100)
    blob = g.get_state()
    _, a, b = gold_model(934, 350, 567, 73, 10, 100)
    assert g.state_bytes() == 32 and len(blob) == 32
    assert blob == (b"GOLD\x01\x00\x01\x00\x20\x00\x00\x00\x00\x00\x00\x00"
                    + a.to_bytes(8, "little") + b.to_bytes(8, "little"))
    fresh = Gold()
    fresh.set_state(blob)
    np.testing.assert_array_equal(fresh.generate(50), gold_model(934, 350, 567, 73, 10, 150)[0][100:])
    # registers restored with bits above the length are masked
    fresh.set_state(blob[:16] + (2**64 - 1).to_bytes(8, "little") + (0x1000 | 73).to_bytes(8, "little"))
    assert fresh.get_state()[16:] == (1023).to_bytes(8, "little") + (73).to_bytes(8, "little")
    np.testing.assert_array_equal(fresh.generate(40), gold_model(934, 1023, 567, 73, 10, 40)[0])


def test_gold_snapshot_refuses_a_zero_register():
    g = Gold()
    g.generate(7)
    before = g.get_state()
    for a, b in [(0, 73), (350, 0), (0, 0), (1024, 73)]:  # 1024 is zero inside 10 bits
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            g.set_state(before[:16] + a.to_bytes(8, "little") + b.to_bytes(8, "little"))
    assert g.get_state() == before
    # with taps that leave the top stage out, register A reaches zero and its snapshot restores
    g = Gold(taps_a=0x1A6, seed_a=0x200)
    g.generate(1)
    blob = g.get_state()
    assert blob[16:24] == bytes(8)
    other = Gold(taps_a=0x1A6, seed_a=0x200)
    other.set_state(blob)
    np.testing.assert_array_equal(other.generate(30), g.generate(30))


def test_gold_generate_out():
    g = Gold()
    assert g.generate_max_out() == 0
    a = np.zeros(4, np.uint8)
    v = g.generate(4, out=a)
    assert v.base is a
    np.testing.assert_array_equal(a, [0, 1, 0, 0])


# ---------------------------------------------------------------------------------------
# Module functions

def test_bpsk_and_qpsk_map():
    b = bpsk_map([0, 1, 0, 1])
    assert b.dtype == np.complex64
    np.testing.assert_array_equal(b, [1, -1, 1, -1])
    np.testing.assert_array_equal(bpsk_map(np.array([[2, 3], [255, 4]], np.uint8)), [1, -1, -1, 1])
    q = qpsk_map(np.array([0, 1, 2, 3, 4, 7], np.uint8))
    a = np.float32(0.70710677)
    np.testing.assert_array_equal(q.real, [a, -a, a, -a, a, -a])
    np.testing.assert_array_equal(q.imag, [a, a, -a, -a, a, -a])
    assert bpsk_map([]).shape == (0,) and qpsk_map(syms=[]).dtype == np.complex64
    with pytest.raises(TypeError):
        bpsk_map(np.array([0.0, 1.0]))  # float64 -> uint8 is not a safe cast
    with pytest.raises(TypeError):
        qpsk_map(None)
    with pytest.raises(TypeError):
        bpsk_map(np.array([1], np.int16))


def test_noise_and_ebno_conversions():
    f32 = np.float32
    for snr, power in [(10.0, 1.0), (0.0, 1.0), (-3.5, 2.5), (40.0, 0.01)]:
        p = f32(10.0) ** (f32(snr) * f32(0.1))
        assert velm_awgn_amplitude(snr, power) == pytest.approx(float(np.sqrt(f32(power) / (p + p))), rel=1e-6)
    assert velm_awgn_amplitude(10.0, 1.0) == pytest.approx(0.223607, abs=1e-6)
    assert velm_awgn_amplitude(snr_db=0.0, signal_power=1.0) == pytest.approx(0.707107, abs=1e-6)
    assert velm_ebno_to_snr_db(10.0, 2, 8.0) == pytest.approx(3.9794, abs=1e-4)
    assert velm_ebno_to_snr_db(10.0, 1, 8.0) == pytest.approx(0.9691, abs=1e-4)
    assert velm_ebno_to_snr_db(ebno_db=3.0, bits_per_symbol=3, samples_per_symbol=1.0) == pytest.approx(
        3.0 + 10 * math.log10(3), rel=1e-6)
    assert math.isnan(velm_awgn_amplitude(float("nan"), 1.0))
    with pytest.raises(TypeError):
        velm_ebno_to_snr_db(10.0, 2.5, 8.0)  # bits_per_symbol is an int
    with pytest.raises(TypeError):
        velm_awgn_amplitude("10", 1.0)


def crc16_model(bits):
    crc = 0xFFFF
    for b in bits:
        if ((crc >> 15) ^ (int(b) & 1)) & 1:
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF
        else:
            crc = (crc << 1) & 0xFFFF
    return crc


def test_crc16():
    bits = np.unpackbits(np.frombuffer(b"123456789", np.uint8))
    assert crc16(bits) == 0x29B1
    assert crc16(bits=bits.tolist()) == 0x29B1
    assert crc16([]) == 0xFFFF
    assert crc16(bits | 0xFE) == 0x29B1  # only bit 0 of each element counts
    rng = np.random.default_rng(5)
    for n in [1, 7, 63, 64, 65, 127, 128, 129, 200, 1000]:
        b = rng.integers(0, 256, n).astype(np.uint8)
        assert crc16(b) == crc16_model(b), n
    data = rng.integers(0, 256, 4096).astype(np.uint8)
    assert crc16(np.unpackbits(data)) == binascii.crc_hqx(data.tobytes(), 0xFFFF)
    strided = np.unpackbits(data)[::3]
    assert crc16(strided) == crc16_model(strided)
    with pytest.raises(TypeError):
        crc16(np.array([1, 0], np.int64))  # int64 -> uint8 is not a safe cast
    with pytest.raises(TypeError):
        crc16(None)


def rrc_ref(t, beta):
    t = np.asarray(t, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = 4 * beta * t
        return (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
            np.pi * t * (1 - q * q))


def rc_ref(t, beta):
    t = np.asarray(t, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.sinc(t) * np.cos(np.pi * beta * t) / (1 - (2 * beta * t) ** 2)


def beside(f, t, beta, h=1e-5):
    """The pulse's limit at a removable singularity: the mean of its values at t -+ h."""
    return float((f(t - h, beta) + f(t + h, beta)) / 2)


def test_pulses_regular_points_and_singular_limits():
    t = np.array([-3.3, -1.1, -0.37, 0.2, 0.45, 0.9, 1.7, 4.01])
    for beta in (0.0, 0.22, 0.35, 0.5, 1.0):
        np.testing.assert_allclose(rrc_h(t, beta), rrc_ref(t, beta), rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(rc_h(t, beta), rc_ref(t, beta), rtol=1e-12, atol=1e-15)
    assert rrc_h([0.0], 0.35)[0] == pytest.approx(1 + 0.35 * (4 / math.pi - 1), rel=1e-15)
    assert rrc_h([0.0], 0.35)[0] == pytest.approx(1.095634, abs=1e-6)
    np.testing.assert_allclose(rc_h([0.0, 0.5], 0.0), [1.0, 2 / math.pi], rtol=1e-15)
    assert abs(rc_h([1.0], 0.5)[0]) < 1e-15
    # the limit branches agree with the pulse just beside the singular point
    for beta in (0.25, 0.35, 0.8):
        ts = 1 / (4 * beta)
        v = rrc_h([ts, -ts], beta)
        assert v[0] == v[1]
        assert v[0] == pytest.approx(beside(rrc_ref, ts, beta), rel=1e-8)
        tc = 1 / (2 * beta)
        assert rc_h([tc], beta)[0] == pytest.approx(beside(rc_ref, tc, beta), rel=1e-8, abs=1e-9)
    assert rrc_h(np.float32([0.0]), 0.5).dtype == np.float64  # float32 is widened
    assert math.isnan(rrc_h([float("nan")], 0.3)[0])


@pytest.mark.parametrize("beta", [1.5, -0.1, float("nan"), float("inf")])
def test_pulses_out_of_range_beta_give_zeros(beta):
    t = np.linspace(-2, 2, 9)
    np.testing.assert_array_equal(rrc_h(t, beta), 0.0)
    np.testing.assert_array_equal(rc_h(t, beta), 0.0)
    taps = rrc_taps(beta, 4, 2)
    assert taps.shape == (17,)
    np.testing.assert_array_equal(taps, 0.0)


def test_pulse_bad_inputs():
    with pytest.raises(TypeError):
        rrc_h(np.array([0j]), 0.3)
    with pytest.raises(TypeError):
        rc_h([0.0], None)
    with pytest.raises(TypeError):
        rrc_h(None, 0.3)
    assert rc_h(np.ones((2, 3)), 0.3).shape == (6,)


def test_rrc_taps():
    taps = rrc_taps(0.35, 8, 4)
    assert taps.dtype == np.float32 and taps.shape == (65,)
    np.testing.assert_array_equal(taps, taps[::-1])
    assert taps[32] == pytest.approx(0.387422, abs=1e-6)
    assert float(np.sum(taps.astype(float) ** 2)) == pytest.approx(1.0, abs=1e-6)
    t = (np.arange(65) - 32) / 8
    ref = rrc_ref(t, 0.35)
    ref[32] = 1 + 0.35 * (4 / math.pi - 1)
    np.testing.assert_allclose(taps, ref / np.sqrt(np.sum(ref**2)), rtol=2e-6, atol=1e-7)
    # t = +-1/(4 beta) falls on a tap for beta 0.25, sps 4
    t25 = rrc_taps(beta=0.25, sps=4, span=3)
    assert np.all(np.isfinite(t25)) and float(np.sum(t25.astype(float) ** 2)) == pytest.approx(1.0, abs=1e-6)
    assert t25[12 - 4] == t25[12 + 4] and t25[12 - 4] == pytest.approx(
        beside(rrc_ref, 1.0, 0.25) / np.sqrt(np.sum(rrc_h((np.arange(25) - 12) / 4, 0.25) ** 2)), rel=1e-6)


@pytest.mark.parametrize("sps, span, n", [(0, 4, 1), (8, 0, 1), (0, 0, 1), (-1, -1, 3), (-2, -3, 13)])
def test_rrc_taps_degenerate_sizes_are_zeros(sps, span, n):
    taps = rrc_taps(0.35, sps, span)
    assert taps.shape == (n,)
    np.testing.assert_array_equal(taps, 0.0)


@pytest.mark.parametrize("sps, span", [(-1, 4), (8, -1), (2**30, 2**30), (-2**31, -2**31), (2**31 - 1, 2**31 - 1)])
def test_rrc_taps_impossible_sizes_fail_cleanly(sps, span):
    with pytest.raises((ValueError, MemoryError)):
        rrc_taps(0.35, sps, span)


def test_rrc_taps_argument_types():
    with pytest.raises(OverflowError):
        rrc_taps(0.35, 2**31, 4)
    with pytest.raises(TypeError):
        rrc_taps(0.35, 8.0, 4)


def test_dsss_spread():
    np.testing.assert_array_equal(dsss_spread([1 + 0j, -1 + 0j], [0, 1, 1], 3), [1, -1, -1, -1, 1, 1])
    z = dsss_spread([1 + 0j, -1 + 0j], [0, 1, 1], 4)
    assert z.dtype == np.complex64 and z.shape == (8,)
    np.testing.assert_array_equal(z, 0)
    assert dsss_spread([1 + 0j], [0, 1], 0).shape == (0,)
    # only the first sf chips, and only bit 0 of each, are used
    np.testing.assert_array_equal(dsss_spread(syms=[2 + 3j], code=[3, 2, 1, 1, 1], sf=2), [-2 - 3j, 2 + 3j])
    rng = np.random.default_rng(3)
    syms = (rng.standard_normal(50) + 1j * rng.standard_normal(50)).astype(np.complex64)
    code = rng.integers(0, 2, 31).astype(np.uint8)
    ref = (syms[:, None] * (1 - 2 * code.astype(np.float32))).ravel()
    np.testing.assert_array_equal(dsss_spread(syms, code, 31), ref)
    # negation is exact: signed zeros and NaN flip sign too
    out = dsss_spread(np.array([complex(0.0, -0.0), complex(np.nan, 1.0)], np.complex64), [1], 1)
    assert np.signbit(out.real).tolist() == [True, True] and np.signbit(out.imag).tolist() == [False, True]


def test_dsss_spread_bad_inputs():
    with pytest.raises(ValueError):
        dsss_spread([1 + 0j], [0, 1], -1)
    with pytest.raises((ValueError, MemoryError)):
        dsss_spread(np.zeros(1 << 20, np.complex64), [0], 2**31 - 1)
    with pytest.raises(TypeError):
        dsss_spread(np.array([1 + 0j], np.complex128), [0], 1)  # complex128 -> complex64 is unsafe
    with pytest.raises(TypeError):
        dsss_spread([1 + 0j], None, 1)
    with pytest.raises(OverflowError):
        dsss_spread([1 + 0j], [0], 2**31)


# =======================================================================================
# Frames: descriptions, layout, the stage chain, build, deframe and check, Frame/FrameDesc.

import threading  # noqa: E402
import time  # noqa: E402

from ondrix.velm import Frame, FrameCheck, FrameDesc, FrameLayout  # noqa: E402

SYNC13 = [1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1]
PAY16 = [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1]
TRAILER16 = [0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0]
EMPTY = np.zeros(0, np.uint8)

BUILD_MSG = ("cannot build: the description is empty, unbuildable, names a stage no kernel here covers, "
             "or was already built (rc=-1)")
FIELD_MSG = ("cannot append a field: the description is full, already built, or the literal could not be "
             "copied (rc=-1)")
STAGE_MSG = "cannot append a stage: the description is full or already built (rc=-1)"
NAME_MSG = ("cannot name a field: the index is out of range, another field already carries the name, or the "
            "frame is already built (rc=-1)")
HEX_MSG = ("cannot append a hex field: the description is full, already built, or the digits could not be "
           "expanded (rc=-1)")
VALUE_MSG = ("cannot append a value field: the description is full, already built, or the value does not fit "
             "the declared width (rc=-1)")
DERIVED_MSG = "cannot append a derived field: the description is full or already built (rc=-1)"
OVER_MSG = ("cannot append a stage: the description is full, already built, or names a field the description "
            "does not carry (and `last` must not precede `first`) (rc=-1)")
GEOMETRY_MSG = ("frame geometry is empty or a field is unbuildable (a literal with no array, or a generated "
                "field with no register width)")


def refused(msg):
    return pytest.raises(ValueError, match=f"^{re.escape(msg)}$")



def bits_of(v, n):
    return [(v >> (n - 1 - i)) & 1 for i in range(n)]


def trailer(bits):
    return bits_of(crc16_model(bits), 16)


def frame45(**kw):
    return Frame(EMPTY, SYNC13, PAY16, crc="crc16", **kw)


def test_four_field_frame_worked_values():
    f = frame45()
    assert f.nbits == 45 and f.n_fields() == 4 and f.n_stages() == 1
    lay = f.layout()
    assert isinstance(lay, FrameLayout) and tuple(lay) == (0, 0, 0, 13, 13, 16, 29, 16, 45)
    assert lay.payload_off == 13 and lay.total_bits == 45
    b = f.bits()
    assert b.dtype == np.uint8 and b.tolist() == SYNC13 + PAY16 + TRAILER16
    assert trailer(PAY16) == TRAILER16
    assert f.crc_ok(b) == 1
    b[20] ^= 1
    assert f.crc_ok(b) == 0
    assert [f.field_off(i) for i in range(5)] == [0, 0, 13, 29, 0]
    assert [f.field_bits(i) for i in range(5)] == [0, 13, 16, 16, 0]
    assert (f.stage_first(0), f.stage_bits(0), f.stage_first(1), f.stage_bits(1)) == (13, 32, 0, 0)
    assert f.field_index("payload") == -1  # the four fields carry no names
    assert f.bits_max_out(3) == 135 and f.bits(2).tolist() == 2 * (SYNC13 + PAY16 + TRAILER16)


def test_four_field_frame_without_crc():
    f = Frame(EMPTY, SYNC13, PAY16)
    assert f.nbits == 29 and f.layout().crc_bits == 0 and f.layout().total_bits == 29
    b = f.bits()
    assert f.crc_ok(b) == -1
    assert tuple(f.check(b)) == (0,) * 7  # nothing checked is not a pass
    assert len(f.deframe(b)) == 29 and (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols) == (0, 0, 0, 0)
    # an empty payload leaves the CRC nothing to protect
    g = Frame(EMPTY, SYNC13, EMPTY, crc="crc16")
    assert g.nbits == 13 and g.layout().crc_bits == 0 and g.crc_ok(g.bits()) == -1


def test_generated_fields():
    f = Frame(EMPTY, SYNC13, EMPTY, payload_kind="pn", payload_nbits=1024, payload_reg_bits=10, crc="crc16")
    assert f.nbits == 1053
    pn, _ = pn_model(mls_poly(10), 1, 10, "galois", 1024)
    b = f.bits()
    np.testing.assert_array_equal(b[13:1037], pn)
    assert b[1037:].tolist() == trailer(pn)
    # dotted preamble repeated, a Gold sync word, a Fibonacci PN payload with its own seed
    g = Frame(EMPTY, EMPTY, EMPTY, preamble_kind="dotted", preamble_nbits=5, preamble_reps=3,
              sync_kind="gold", sync_nbits=40, sync_reg_bits=10, sync_taps_a=934, sync_seed_a=0,
              sync_taps_b=567, sync_seed_b=73,
              payload_kind="pn", payload_nbits=50, payload_poly=0x12, payload_seed=9, payload_reg_bits=5,
              payload_lfsr="fibonacci")
    gold, _, _ = gold_model(934, 1, 567, 73, 10, 40)
    pn5, _ = pn_model(0x12, 9, 5, "fibonacci", 50)
    assert g.bits().tolist() == [1, 0, 1, 0, 1] * 3 + gold.tolist() + pn5.tolist()
    assert tuple(g.layout()) == (0, 15, 15, 40, 55, 50, 105, 0, 105)


def test_constructor_takes_all_35_keywords():
    kw = dict(preamble=[1, 1, 0], sync=EMPTY, payload=EMPTY,
              preamble_kind="literal", preamble_nbits=99, preamble_reps=2, preamble_poly=5, preamble_seed=6,
              preamble_reg_bits=7, preamble_lfsr="galois", preamble_taps_a=1, preamble_seed_a=2,
              preamble_taps_b=3, preamble_seed_b=4,
              sync_kind="pn", sync_nbits=20, sync_poly=0, sync_seed=0, sync_reg_bits=6, sync_lfsr="fibonacci",
              sync_taps_a=0, sync_seed_a=0, sync_taps_b=0, sync_seed_b=0,
              payload_kind="gold", payload_nbits=30, payload_poly=0, payload_seed=0, payload_reg_bits=10,
              payload_lfsr="galois", payload_taps_a=934, payload_seed_a=350, payload_taps_b=567,
              payload_seed_b=0, crc="crc16")
    assert len(kw) == 35
    for cls in (Frame, FrameDesc):
        f = cls(**kw)
        if cls is FrameDesc:
            f.build()
        pn, _ = pn_model(mls_poly(6), 1, 6, "fibonacci", 20)
        gold, _, _ = gold_model(934, 350, 567, 1, 10, 30)
        want = [1, 1, 0, 1, 1, 0] + pn.tolist() + gold.tolist()
        want += trailer(gold)
        assert f.bits().tolist() == want


@pytest.mark.parametrize("kw, msg", [
    (dict(preamble_kind="prbs"), "preamble_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'prbs'"),
    (dict(preamble_lfsr="Galois"), "preamble_lfsr must be one of \"galois\", \"fibonacci\", got 'Galois'"),
    (dict(sync_kind=""), "sync_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got ''"),
    (dict(sync_lfsr="fib"), "sync_lfsr must be one of \"galois\", \"fibonacci\", got 'fib'"),
    (dict(payload_kind="prbs"), "payload_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'prbs'"),
    (dict(payload_lfsr="x"), "payload_lfsr must be one of \"galois\", \"fibonacci\", got 'x'"),
    (dict(crc="CRC16"), "crc must be one of \"none\", \"crc16\", got 'CRC16'"),
    # checked in order: the first bad one is reported
    (dict(crc="bad", sync_kind="bad"), "sync_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'bad'"),
])
@pytest.mark.parametrize("cls", [Frame, FrameDesc])
def test_constructor_enumerations(cls, kw, msg):
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        cls(EMPTY, SYNC13, PAY16, **kw)


@pytest.mark.parametrize("args, kw, err", [
    ((None, SYNC13, PAY16), {}, TypeError),
    ((EMPTY, np.array([0.5, 1.0]), PAY16), {}, TypeError),  # float64 -> uint8 is an unsafe cast
    ((EMPTY, SYNC13, np.array([1, 2], np.int64)), {}, TypeError),
    ((EMPTY, SYNC13), {}, TypeError),
    ((EMPTY, SYNC13, PAY16), dict(crc=None), TypeError),
    ((EMPTY, SYNC13, PAY16), dict(preamble_reps=1.5), TypeError),
    ((EMPTY, SYNC13, PAY16), dict(bogus=1), TypeError),
])
def test_constructor_bad_arguments(args, kw, err):
    for cls in (Frame, FrameDesc):
        with pytest.raises(err):
            cls(*args, **kw)


def test_empty_and_unbuildable_configurations():
    with pytest.raises(ValueError, match=f"^{re.escape(GEOMETRY_MSG)}$"):
        Frame(EMPTY, EMPTY, EMPTY, crc="crc16")
    with pytest.raises(ValueError, match=f"^{re.escape(GEOMETRY_MSG)}$"):
        Frame(EMPTY, SYNC13, EMPTY, payload_kind="pn", payload_nbits=8)  # no register width
    with pytest.raises(ValueError, match=f"^{re.escape(GEOMETRY_MSG)}$"):
        Frame([1, 0], EMPTY, EMPTY)  # preamble_reps 0: no preamble, nothing else
    d = FrameDesc(EMPTY, EMPTY, EMPTY)
    assert d.n_fields() == 0 and d.n_stages() == 0 and d.nbits == 0
    with refused(BUILD_MSG):
        d.build()
    # a preamble array without repetitions is ignored
    d = FrameDesc([1, 1, 1], SYNC13, PAY16, crc="crc16")
    d.build()
    assert d.nbits == 45 and d.field_bits(0) == 0


def test_frame_desc_from_configuration():
    d = FrameDesc(EMPTY, SYNC13, PAY16, crc="crc16")
    assert d.n_fields() == 4 and d.n_stages() == 1
    assert d.field_off(2) == 0 and d.nbits == 0 and len(d.bits()) == 0 and d.bits_max_out(5) == 0
    assert d.deframe_max_out(100) == 0
    d.build()
    assert d.field_off(2) == 13 and d.nbits == 45
    assert len(d.bits()) == 45 and len(d.bits(2)) == 90
    assert tuple(d.layout()) == (0,) * 9  # only a Frame reports the named layout
    assert d.deframe_max_out(0) == d.deframe_max_out(10**6) == 45
    with refused(BUILD_MSG):
        d.build()  # twice
    f = frame45()
    for call, msg in [(lambda: f.add_field([1]), FIELD_MSG), (lambda: f.build(), BUILD_MSG),
                      (lambda: f.add_stage(), STAGE_MSG), (lambda: f.name_field(1, "s"), NAME_MSG),
                      (lambda: f.add_hex("h", "AB"), HEX_MSG), (lambda: f.add_value("v", 1, 4), VALUE_MSG),
                      (lambda: f.add_derived("d", 16), DERIVED_MSG), (lambda: f.add_stage_over(0, "a", "a"), OVER_MSG)]:
        with refused(msg):
            call()
    assert f.n_fields() == 4 and f.n_stages() == 1


# ------------------------------------------------------------------------ field appends


def desc():
    return FrameDesc(EMPTY, EMPTY, EMPTY)


def test_value_and_hex_fields():
    d = desc()
    assert d.add_value("marker", 0x1A, 8) == 0
    assert d.add_hex("asm", "1ACFFC1D") == 1
    assert d.add_hex("", "ABC") == 2
    assert d.add_value("ones", 0x1FF, 8) == 3
    assert d.add_value("rep", 0b10, 2, reps=3) == 4
    for bad in ("", "0x1A", "1A CF", "G1"):
        with refused(HEX_MSG):
            d.add_hex("h", bad)
    for bits in (0, 65, 2**32):  # 2**32 wraps to 0
        with refused(VALUE_MSG):
            d.add_value("v", 1, bits)
    assert d.n_fields() == 5
    d.build()
    want = [0, 0, 0, 1, 1, 0, 1, 0] + bits_of(0x1ACFFC1D, 32) + bits_of(0xABC, 12) + [1] * 8 + [1, 0] * 3
    assert d.bits().tolist() == want
    assert [d.field_bits(i) for i in range(5)] == [8, 32, 12, 8, 6]


def test_names():
    d = desc()
    d.add_value("sync", 0xABC, 12)
    with refused(VALUE_MSG):
        d.add_value("sync", 0xABC, 12)
    assert d.n_fields() == 1
    d.add_field([1, 0])
    d.name_field(1, "payload")
    assert d.field_index("payload") == 1 and d.field_index("sync") == 0
    assert d.field_index("") == -1 and d.field_index("absent") == -1
    d.name_field(1, "payload")  # its own name again
    with refused(NAME_MSG):
        d.name_field(0, "payload")
    with refused(NAME_MSG):
        d.name_field(2, "x")  # no field 2
    d.name_field(0, "")
    assert d.field_index("sync") == -1  # anonymous again
    # names are kept to 15 characters and are unique in that stored form
    d.add_derived("abcdefghijklmnoX", 8)
    assert d.field_index("abcdefghijklmno") == 2
    assert d.field_index("abcdefghijklmnoX") == -1
    with refused(DERIVED_MSG):
        d.add_derived("abcdefghijklmnoY", 8)
    with refused(VALUE_MSG):
        d.add_value("abcdefghijklmnoZ", 1, 1)
    with refused(HEX_MSG):
        d.add_hex("abcdefghijklmno", "A")
    with refused(NAME_MSG):
        d.name_field(1, "abcdefghijklmnoQ")
    assert d.n_fields() == 3
    for bad in [(None,), (1,)]:
        with pytest.raises(TypeError):
            d.field_index(*bad)
    with pytest.raises(TypeError):
        d.add_value(None, 1, 1)
    with pytest.raises(ValueError):
        d.field_index("a\0b")


def test_sixteen_fields_and_absent_fields():
    d = desc()
    assert d.add_field(EMPTY) == 0  # absent, still takes an index
    assert d.add_field([], derived_by=1, derived_bits=256) == 1
    for i in range(2, 16):
        assert d.add_field([i & 1]) == i
    for call, msg in [(lambda: d.add_field([1]), FIELD_MSG), (lambda: d.add_value("v", 1, 1), VALUE_MSG),
                      (lambda: d.add_hex("h", "A"), HEX_MSG), (lambda: d.add_derived("d", 1), DERIVED_MSG)]:
        with refused(msg):
            call()
    assert d.n_fields() == 16
    with refused(DERIVED_MSG):
        desc().add_derived("d", 0)


def test_add_field_kinds_and_bad_arguments():
    d = desc()
    assert d.add_field([], kind="dotted", gen_len=5) == 0
    assert d.add_field(np.array([[1, 0], [1, 1]], np.uint8), reps=2) == 1  # read flat
    assert d.add_field([3, 2]) == 2  # bit 0 of each byte
    d.build()
    assert d.bits().tolist() == [1, 0, 1, 0, 1] + [1, 0, 1, 1] * 2 + [1, 0]
    with pytest.raises(ValueError, match=r"^invalid kind 'prbs' \(choices: literal, pn, gold, dotted\)$"):
        desc().add_field([], kind="prbs")
    with pytest.raises(ValueError, match=r"^invalid lfsr 'x' \(choices: galois, fibonacci\)$"):
        desc().add_field([], lfsr="x")
    for bad in (None, np.array([0.5]), np.zeros(2, np.int16)):
        with pytest.raises(TypeError):
            desc().add_field(bad)
    with pytest.raises(TypeError):
        desc().add_field()


# --------------------------------------------------------------------------- stage chain


def crc_desc(trailer_bits=16):
    d = desc()
    d.add_value("payload", 0xA5, 8)
    d.add_derived("crc", trailer_bits)
    return d


def test_add_stage_over_wires_the_trailer():
    d = crc_desc()
    assert d.add_stage_over(0, "payload", "crc") == 0
    d.build()
    b = d.bits()
    assert b.tolist() == bits_of(0xA5, 8) + trailer(bits_of(0xA5, 8))
    assert d.crc_ok(b) == 1 and d.check(b).passed == 1
    d = crc_desc()
    with refused(OVER_MSG):
        d.add_stage_over(0, "crc", "payload")  # last before first
    with refused(OVER_MSG):
        d.add_stage_over(0, "payload", "nothing")
    with refused(OVER_MSG):
        d.add_stage_over(0, "", "crc")
    assert d.n_stages() == 0
    with refused(BUILD_MSG):
        d.build()  # the pending derived field was never wired


def test_wired_field_keeps_its_producer():
    d = crc_desc()
    d.add_stage_over(0, "payload", "crc")
    d.add_stage_over(4, "payload", "crc", depth=1)  # identity interleaver: does not take the trailer over
    d.build()
    b = d.bits()
    assert b[8:].tolist() == trailer(b[:8].tolist())
    assert tuple(d.check(b)) == (1, 2, 2, 2, 2, 0, 0)


def test_stage_limits():
    d = crc_desc()
    assert d.add_stage() == 0  # a CRC stage that does not run
    for i in range(1, 8):
        assert d.add_stage(kind=4) == i
    with refused(STAGE_MSG):
        d.add_stage()
    with refused(OVER_MSG):
        d.add_stage_over(0, "payload", "crc")
    d = desc()
    d.add_value("x", 5, 3)
    d.add_stage()
    d.build()  # a stage that does not run still builds
    assert d.stage_bits(0) == 0 and d.bits().tolist() == [1, 0, 1]
    with pytest.raises(OverflowError):
        desc().add_stage(kind=2**31)


@pytest.mark.parametrize("stages", [
    [dict(kind=5, n_fields=1)],
    [dict(kind=0x1000, n_fields=1)],
    [dict(kind=0, first_field=1, n_fields=2)],                     # cover past the last field
    [dict(kind=0, first_field=2**32 - 1, n_fields=2)],             # wrapping cover
    [dict(kind=0, n_fields=1)],                                   # CRC over 16 bits or fewer
    [dict(kind=3, n_fields=2, emit_num=2, emit_den=1)],           # expanding stage over part of the frame
    [dict(kind=3, n_fields=3, emit_num=2, emit_den=1)] * 2,       # two expanding stages
    [dict(kind=3, n_fields=3, emit_num=2, emit_den=1), dict(kind=2, n_fields=3)],  # in-place after expansion
    [dict(kind=3, n_fields=3)],                                   # emitting kernel without an expansion
    [dict(kind=3, n_fields=3, emit_num=4, emit_den=1)],           # expansion the kernel does not produce
    [dict(kind=3, n_fields=3, emit_num=1, emit_den=2)],           # a "contraction": no room for the frame
    [dict(kind=3, n_fields=3, emit_num=1, emit_den=1000)],        # emits nothing
    [dict(kind=2, n_fields=3, emit_num=2, emit_den=1)],           # expansion on an in-place kernel
    [dict(kind=4, n_fields=3, depth=7)],                          # interleaver span not a multiple
    [dict(kind=1, n_fields=3, depth=1)],                          # outer-code span not 2040 bits
])
def test_build_refusals(stages):
    d = desc()
    d.add_value("a", 0xABC, 12)
    d.add_value("b", 0x5, 4)
    d.add_value("c", 0x1, 4)
    for st in stages:
        d.add_stage(**st)
    with refused(BUILD_MSG):
        d.build()
    assert d.nbits == 0 and len(d.bits()) == 0
    # a failed build answers as unbuilt everywhere it reads bits
    rx = np.zeros(100, np.uint8)
    assert tuple(d.check(rx)) == (0,) * 7
    assert len(d.deframe(rx)) == 0 and d.deframe_max_out(100) == 0 and d.crc_ok(rx) == -1
    # ... and stays extendable
    d.add_value("d", 1, 1)
    assert d.n_fields() == 4


def test_failed_build_layout_queries():
    # a description that lays out but fails later keeps its layout readable; one that
    # cannot be laid out reports zeros
    for stage, bits0 in [(dict(kind=5, n_fields=1), 12), (dict(kind=0, first_field=1, n_fields=5), 0)]:
        d = desc()
        d.add_value("a", 0xABC, 12)
        d.add_value("b", 0x5, 4)
        d.add_stage(**stage)
        with refused(BUILD_MSG):
            d.build()
        assert (d.field_bits(0), d.field_off(1)) == (bits0, bits0)


def test_inner_code_doubles_the_frame():
    d = desc()
    d.add_value("a", 0x80, 8)
    d.add_stage(kind=3, n_fields=1, emit_num=2, emit_den=1)
    d.build()
    assert d.nbits == 16 and d.bits_max_out(2) == 32 and d.field_bits(0) == 8
    assert d.bits().tolist() == [1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]  # the impulse response
    assert d.deframe_max_out(0) == 8  # the frame before inner coding
    # the inner code has no undo here: nothing is checked, which is not a pass
    assert tuple(d.check(np.zeros(8, np.uint8))) == (0,) * 7


def test_build_refuses_lengths_that_overflow():
    d = desc()
    d.add_field([], kind="dotted", gen_len=2**62, reps=8)
    with refused(BUILD_MSG):
        d.build()
    d = desc()
    d.add_field([], kind="dotted", gen_len=2**63)
    d.add_field([], kind="dotted", gen_len=2**63)
    with refused(BUILD_MSG):
        d.build()
    d = desc()
    d.add_field([], kind="dotted", gen_len=2**62)
    d.add_stage(kind=3, n_fields=1, emit_num=2**31, emit_den=1)
    with refused(BUILD_MSG):
        d.build()


# ---------------------------------------------------------------------------- receive side


def outer_desc(depth=1, marker=True, randomise=False):
    rng = np.random.default_rng(depth)
    d = desc()
    if marker:
        d.add_hex("asm", "1ACFFC1D")
    if depth == 1:
        data = np.array([(29 * i + 5) & 0xFF for i in range(223)], np.uint8)
    else:
        data = rng.integers(0, 256, 223 * depth).astype(np.uint8)
    d.add_field(np.unpackbits(data))
    d.name_field(d.n_fields() - 1, "data")
    d.add_derived("check", 256 * depth)
    d.add_stage_over(1, "data", "check", depth=depth)
    if randomise:
        d.add_stage_over(2, "data", "check")
    return d, data


def test_outer_code_example():
    d, data = outer_desc()
    d.build()
    assert (d.stage_first(0), d.stage_bits(0), d.nbits) == (32, 2040, 2072)
    tx = d.bits()
    assert tx[:32].tolist() == bits_of(0x1ACFFC1D, 32)
    np.testing.assert_array_equal(np.packbits(tx[32:32 + 1784]), data)  # systematic
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    rx = tx.copy()
    rx[32 + 100] ^= 1
    assert tuple(d.check(rx)) == (1, 1, 1, 1, 1, 1, 1)
    assert rx[132] != tx[132]  # check() leaves its input alone
    np.testing.assert_array_equal(d.deframe(rx), tx)
    assert (d.rx_ok, d.rx_units, d.rx_checked, d.rx_symbols) == (1, 1, 1, 1)
    # 16 symbol errors are repaired, 17 are not and come back as received
    rng = np.random.default_rng(5)
    for nerr, want in [(16, (1, 1, 1, 1, 1, 1, 16)), (17, (0, 1, 1, 1, 0, 0, 0))]:
        rx = tx.copy()
        for s in rng.choice(255, nerr, replace=False):
            rx[32 + 8 * s + rng.integers(0, 8)] ^= 1
        assert tuple(d.check(rx)) == want
        out = d.deframe(rx)
        np.testing.assert_array_equal(out, tx if nerr == 16 else rx)
        assert (d.rx_ok, d.rx_units, d.rx_symbols) == ((1, 1, 16) if nerr == 16 else (0, 1, 0))


def test_cadu_with_randomiser_and_inner_code():
    d, _ = outer_desc(depth=5, randomise=True)
    d.build()
    frame = d.bits()
    assert d.nbits == 32 + 5 * 2040
    assert frame[:32].tolist() == bits_of(0x1ACFFC1D, 32)  # the marker is covered by neither stage
    assert tuple(d.check(frame)) == (1, 2, 2, 6, 6, 0, 0)
    coded, _ = outer_desc(depth=5, randomise=True)
    coded.add_stage(kind=3, n_fields=3, emit_num=2, emit_den=1)
    coded.build()
    assert coded.nbits == 2 * d.nbits and coded.deframe_max_out(0) == d.nbits
    # the receiver holds the frame before inner coding
    assert tuple(coded.check(frame)) == (1, 3, 2, 6, 6, 0, 0)
    assert coded.crc_ok(frame) == -1
    rx = frame.copy()
    rx[40:48] ^= 1
    c = coded.check(rx)
    assert (c.passed, c.corrected, c.symbols) == (1, 1, 1)


def test_randomiser_only_and_capture_lengths():
    d = desc()
    d.add_value("x", 0, 32)
    assert d.add_stage_over(2, "x", "x", depth=2) == 0  # a one-field cover by name
    d.build()
    tx = d.bits()
    assert tx[:16].tolist() == [1] * 8 + [0, 1, 0, 0, 1, 0, 0, 0]  # zeros whitened: the sequence itself
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    assert d.deframe(tx).tolist() == [0] * 32 and (d.rx_ok, d.rx_units, d.rx_checked) == (1, 1, 1)
    # a short capture gives nothing; a longer one is read up to the frame length
    assert len(d.deframe(tx[:-1])) == 0 and (d.rx_ok, d.rx_units, d.rx_checked) == (0, 0, 0)
    assert tuple(d.check(tx[:-1])) == (0,) * 7
    longer = np.concatenate([tx, np.ones(9, np.uint8)])
    assert d.deframe(longer).tolist() == [0] * 32 and tuple(d.check(longer))[0] == 1
    # deframe's out= follows the sized-input rules
    out = np.full(40, 7, np.uint8)
    v = d.deframe(tx, out=out)
    assert v.base is out and len(v) == 32 and out[32:].tolist() == [7] * 8
    with pytest.raises(ValueError, match="^out has 31 elements, need >= 32$"):
        d.deframe(tx, out=np.zeros(31, np.uint8))
    with pytest.raises(TypeError, match=re.escape("out must be a writable, C-contiguous ndarray of the output dtype")):
        d.deframe(tx, out=np.zeros(40, np.int8))
    for bad in (None, np.array([0.5]), np.zeros(3, np.int32)):
        with pytest.raises(TypeError):
            d.check(bad)
        with pytest.raises(TypeError):
            d.deframe(bad)
        with pytest.raises(TypeError):
            d.crc_ok(bad)


@pytest.mark.parametrize("trailer_bits", [12, 16, 24])
def test_crc_ok_agrees_with_check(trailer_bits):
    # the trailer is the last 16 bits of the cover whatever the field's declared length
    d = crc_desc(trailer_bits)
    d.add_stage_over(0, "payload", "crc")
    d.build()
    b = d.bits()
    n = 8 + trailer_bits
    assert len(b) == n and b[n - 16:].tolist() == trailer(b[:n - 16].tolist())
    assert d.crc_ok(b) == 1 and d.check(b).passed == 1
    b[0] ^= 1
    assert d.crc_ok(b) == 0 and d.check(b).passed == 0


def test_crc_ok_edge_cases():
    f = frame45()
    assert f.crc_ok(f.bits()[:44]) == -1  # capture shorter than the frame
    assert f.crc_ok(np.concatenate([f.bits(), np.ones(2, np.uint8)])) == 1
    d = FrameDesc(EMPTY, SYNC13, PAY16, crc="crc16")
    assert d.crc_ok(np.zeros(45, np.uint8)) == -1  # unbuilt


def test_bits_counts_and_overflow():
    f = frame45()
    assert len(f.bits(0)) == 0
    with pytest.raises(ValueError):
        f.bits(-1)
    with pytest.raises(OverflowError):
        f.bits(2**62)  # 2**62 frames of 45 bits do not fit in 64 bits
    with pytest.raises(OverflowError):
        f.bits_max_out(2**62)
    with pytest.raises(MemoryError):
        f.bits(2**58)  # fits in 64 bits, not in one array
    with pytest.raises(OverflowError):
        f.bits(2**62, out=np.zeros(45, np.uint8))
    with pytest.raises(ValueError, match="^out has 89 elements, need >= 90$"):
        f.bits(2, out=np.zeros(89, np.uint8))
    out = np.zeros(100, np.uint8)
    v = f.bits(2, out=out)
    assert v.base is out and len(v) == 90
    assert f.bits(count=1, out=None).tolist() == f.bits().tolist()
    with pytest.raises(TypeError):
        f.bits_max_out(n=3)
    with pytest.raises(TypeError):
        f.deframe_max_out(rx_bits_len=3)
    with pytest.raises(TypeError):
        f.bits(1.0)


def destroying(obj, value, hook="__array__"):
    """An argument whose conversion runs Python code that destroys `obj`."""
    def run(self, *args, **kw):
        obj.destroy()
        return value
    return type("Destroyer", (), {hook: run})()


def test_conversions_that_destroy_the_frame():
    f = frame45()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        f.bits(destroying(f, 1, "__index__"))
    for name in ("check", "deframe", "crc_ok"):
        g = frame45()
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(g, name)(destroying(g, np.zeros(45, np.uint8)))
    d = desc()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.add_stage(kind=destroying(d, 3, "__index__"))
    d = desc()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.add_field(destroying(d, np.zeros(1, np.uint8)))


@pytest.mark.parametrize("method", ["bits", "check"])
def test_destroy_during_unlocked_call(method):
    """destroy() from another thread while bits()/check() run without the interpreter lock:
    the record lives until the running calls return, later calls see "destroyed"."""
    ref, _ = outer_desc(depth=8, randomise=True)
    ref.build()
    tx = ref.bits()
    rx = tx.copy()
    rx[100:100 + 8 * 16:8] ^= 1
    for _ in range(3):
        d, _ = outer_desc(depth=8, randomise=True)
        d.build()
        errors, done = [], []

        def run():
            try:
                while True:
                    if method == "bits":
                        r = d.bits(300)
                        assert len(r) == 300 * len(tx) and np.array_equal(r[-len(tx):], tx)
                    else:
                        assert tuple(d.check(rx)) == (1, 2, 2, 9, 9, 8, 16)  # 16 octets over 8 codewords
                    done.append(1)
            except RuntimeError as e:
                if str(e) != "destroyed":
                    errors.append(e)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=run) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.03)
        d.destroy()
        for t in threads:
            t.join()
        assert not errors and done
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(d, method)(rx)


def test_check_record_type():
    c = frame45().check(frame45().bits())
    assert isinstance(c, FrameCheck) and isinstance(c, tuple) and len(c) == 7
    assert (c.passed, c.stages, c.checked, c.units, c.ok, c.corrected, c.symbols) == (1, 1, 1, 1, 1, 0, 0)
    assert FrameLayout.__module__ == "ondrix.velm" and FrameCheck.__module__ == "ondrix.velm"


# _SynthEngine: the streaming synthesiser
# =======================================================================================

Synth = velm._SynthEngine
A = np.float32(0.70710677)


def _source():
    return pytest.importorskip("ondrix.source")


def noise_amp(snr_fs):
    """Per-component noise deviation for a unit-power signal, in single precision."""
    return float(np.sqrt(np.float32(0.5) * np.float32(10.0) ** (np.float32(snr_fs) * np.float32(-0.1))))


def pn_chips(n, seed=0, length=7, poly=0, lfsr="galois"):
    return pn_model(poly or MLS_TABLE[length], seed or 1, length, lfsr, n)[0]


def hold(values, sps, n):
    """Each symbol held for sps samples."""
    return np.repeat(np.asarray(values, np.complex64), sps)[:n]


def shaped(values, taps, sps, n):
    """The zero-stuffed symbol stream convolved with taps * sqrt(sps), in float64."""
    u = np.zeros(len(values) * sps, np.complex128)
    u[::sps] = values
    h = np.asarray(taps, np.float32) * np.float32(np.sqrt(sps))
    return np.convolve(u, h.astype(np.float64))[:n]


def psk_point(bits, m):
    """Gray-coded pattern symbol of the bits (first most significant)."""
    g = 0
    for b in bits:
        g = (g << 1) | int(b)
    if m == 0:
        return complex(g, 0)
    v, s = g, g >> 1
    while s:
        v ^= s
        s >>= 1
    th = v * 2 * math.pi / 2**m + (math.pi / 4 if m == 2 else 0.0)
    return complex(np.float32(math.cos(th)), np.float32(math.sin(th)))


def pattern_symbols(pattern, m, count):
    out, pos, k = [], 0, max(m, 1)
    for _ in range(count):
        bits = [pattern[(pos + j) % len(pattern)] for j in range(k)]
        pos = (pos + k) % len(pattern)
        out.append(psk_point(bits, m))
    return np.array(out, np.complex64)


def dsss_cont_model(code, cps, nchips, data_bits=None, window=(0, 0), prbs=None):
    """Continuous DSSS chips (+1/-1): code chip k inverted by the bit of data symbol floor(k/cps)."""
    K, F = window
    out, cur_sym, b, used = [], None, 0, 0
    for k in range(nchips):
        s = math.floor(k / cps)
        if s != cur_sym:
            cur_sym = s
            if F and s % F < K:
                b = 0
            elif prbs is not None:
                b = int(prbs[used])
                used += 1
            elif data_bits is not None:
                i = s if F == 0 else (s % F - K) + (F - K) * (s // F)
                b = int(data_bits[i % len(data_bits)])
            else:
                b = 0
        out.append(1.0 if (code[k % len(code)] & 1) == b else -1.0)
    return np.array(out, np.complex64)


def close(got, want, tol=2e-6):
    np.testing.assert_allclose(np.asarray(got, np.complex128), np.asarray(want, np.complex128), rtol=tol, atol=tol)


def draw_chunked(s, n, rng):
    """n samples drawn as a random mix of step() and steps(k), some k across 2048."""
    parts, left = [], n
    while left:
        r = rng.random()
        k = 1 if r < 0.2 else int(rng.integers(2, 40)) if r < 0.6 else int(rng.integers(1500, 4500))
        k = min(k, left)
        parts.append(np.array([s.step()], np.complex64) if k == 1 and r < 0.1 else s.steps(k))
        left -= k
    return np.concatenate(parts)


# ---------------------------------------------------------------------------- creation


def test_synth_reference_examples():
    s = Synth(type="tone", fs=1.0, freq=0.0, snr=100.0)
    np.testing.assert_array_equal(s.steps(4), np.ones(4, np.complex64))
    assert s.step() == 1 + 0j and isinstance(s.step(), complex)
    assert s.state_bytes() == 83  # no LO, no AWGN, no PN
    b = Synth(type="bpsk", sps=2)
    np.testing.assert_array_equal(b.steps(16), np.r_[-np.ones(14), np.ones(2)].astype(np.complex64))
    q = Synth(type="qpsk", sps=4, seed=1, snr=100.0)
    a = q.steps(16)
    np.testing.assert_array_equal(a[:4], np.full(4, complex(-A, -A), np.complex64))
    q.reset()
    np.testing.assert_array_equal(q.steps(16), a)
    e = Synth().steps(0)
    assert e.shape == (0,) and e.dtype == np.complex64
    assert Synth(sps=0).get_nsps() == 1 and Synth(sps=1).get_nsps() == 1 and Synth(sps=-5).get_nsps() == 1
    assert Synth(sps=6).get_nsps() == 6


@pytest.mark.parametrize("kwargs, has_noise", [
    (dict(snr=99.9), True), (dict(snr=100.0), False), (dict(snr=float("nan")), False),
    (dict(type="noise", snr=100.0), True), (dict(type="noise", snr=1e9), True),
])
def test_synth_noise_generator_exists(kwargs, has_noise):
    s = Synth(**kwargs)
    assert s.state_bytes() == 83 + (304 if has_noise else 0)


def test_synth_noise_type_is_unit_power_awgn():
    source = _source()
    for seed in (0, 5):
        got = Synth(type="noise", seed=seed, snr=3.0, freq=1000.0).steps(3000)
        np.testing.assert_array_equal(got, source.AWGN(seed, 0.70710677).generate(3000))


@pytest.mark.parametrize("type, mode, snr_fs", [
    ("tone", "fs", 10.0), ("tone", "auto", 10.0), ("bpsk", "esno", 10 - 10 * math.log10(8)),
    ("bpsk", "auto", 10 - 10 * math.log10(8)), ("qpsk", "auto", 10 - 10 * math.log10(8)),
    ("qpsk", "ebno", 10 + 10 * (math.log10(2) - math.log10(8))), ("bpsk", "ebno", 10 - 10 * math.log10(8)),
    ("pn", "auto", 10.0), ("bits", "esno", 10 - 10 * math.log10(8)),
])
def test_synth_snr_amplitudes(type, mode, snr_fs):
    source = _source()
    s = Synth(type=type, snr_mode=mode, snr=10.0, sps=8, seed=11)
    clean = Synth(type=type, snr_mode=mode, snr=100.0, sps=8, seed=11)
    n = 4000
    want = clean.steps(n) + source.AWGN(11, noise_amp(snr_fs)).generate(n)
    close(s.steps(n), want)


def test_synth_snr_examples():
    # unit-power signal, sps 8, snr 10: the documented deviations
    assert noise_amp(10.0) == pytest.approx(0.2236068, rel=1e-6)
    assert noise_amp(10 - 10 * math.log10(8)) == pytest.approx(0.6324555, rel=1e-6)
    assert noise_amp(10 + 10 * (math.log10(2) - math.log10(8))) == pytest.approx(0.4472136, rel=1e-6)


def test_synth_create_refusals_and_messages():
    with pytest.raises(MemoryError, match="^velm_synth_create returned NULL$"):
        Synth(type="pn", pn_length=1)
    with pytest.raises(MemoryError, match="^velm_synth_create returned NULL$"):
        Synth(type="qpsk", pn_length=65)
    with pytest.raises(MemoryError, match="^velm_synth_create returned NULL$"):
        Synth(type="bpsk", pn_poly=5, pn_length=-1)
    assert Synth(type="pn", pn_length=1, pn_poly=1).state_bytes() == 107
    assert Synth(type="dsss", pn_length=0).state_bytes() == 83  # no PN
    assert Synth(type="dsss").state_bytes() == 107
    assert Synth(type="dsss", pn_length=99).state_bytes() == 83
    with pytest.raises(ValueError, match=re.escape(
            "type must be one of \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", "
            "\"symbols\", \"dsss\", got 'BPSK'")):
        Synth(type="BPSK", lfsr="x", snr_mode="y")  # the type is checked first
    with pytest.raises(ValueError, match=re.escape(
            "snr_mode must be one of \"auto\", \"fs\", \"ebno\", \"esno\", got 'y'")):
        Synth(lfsr="x", snr_mode="y")
    with pytest.raises(ValueError, match=re.escape("lfsr must be \"galois\" or \"fibonacci\", got 'x'")):
        Synth(lfsr="x")
    for bad in (dict(fs="a"), dict(sps=2**31), dict(type=None), dict(bogus=1)):
        with pytest.raises((TypeError, OverflowError)):
            Synth(**bad)
    # positional order: type, snr_mode, fs, freq, snr, seed, sps, pn_length, pn_poly, lfsr, f_end
    a = Synth("qpsk", "fs", 1000.0, 10.0, 100.0, 7, 4, 9, 0, "fibonacci", 0.0).steps(50)
    b = Synth(type="qpsk", fs=1000.0, freq=10.0, seed=7, sps=4, pn_length=9, lfsr="fibonacci").steps(50)
    np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ sample sequences (models)


def _carrier(source, fs, freq, n):
    return source.LO(freq / fs).steps(n) if freq else np.ones(n, np.complex64)


@pytest.mark.parametrize("type, sps, lfsr, pn_length", [
    ("pn", 3, "galois", 7), ("bpsk", 5, "fibonacci", 9), ("qpsk", 4, "galois", 11), ("qpsk", 1, "fibonacci", 5),
])
def test_synth_pn_types_match_the_model(type, sps, lfsr, pn_length):
    source = _source()
    n, fs, freq, seed = 700, 48000.0, 1234.5, 9
    chips = pn_chips(2 * n, seed, pn_length, lfsr=lfsr)
    if type == "qpsk":
        c1, c2 = chips[0::2], chips[1::2]
        syms = (np.where(c1, -A, A) + 1j * np.where(c2, -A, A)).astype(np.complex64)
    else:
        syms = np.where(chips, -1.0, 1.0).astype(np.complex64)
    sym = hold(syms, sps, n)
    amp = noise_amp(6.0 - 10 * math.log10(sps)) if type != "pn" else noise_amp(6.0)
    want = sym * _carrier(source, fs, freq, n) + source.AWGN(seed, amp).generate(n)
    s = Synth(type=type, fs=fs, freq=freq, snr=6.0, seed=seed, sps=sps, pn_length=pn_length, lfsr=lfsr)
    close(s.steps(n), want)


def test_synth_tone_with_carrier_and_noise():
    source = _source()
    n = 3000
    want = _carrier(source, 1e6, 12345.0, n) + source.AWGN(3, noise_amp(20.0)).generate(n)
    close(Synth(type="tone", fs=1e6, freq=12345.0, snr=20.0, seed=3).steps(n), want)
    # a negative or out-of-band frequency folds like the LO's
    close(Synth(fs=1.0, freq=-0.25).steps(4), [1, -1j, -1, 1j], tol=1e-6)


# ---------------------------------------------------------------------------- chunking


def _configured(kind):
    if kind == "tone":
        return Synth(type="tone", fs=1e6, freq=1e5 / 3, snr=12.0, seed=4)
    if kind == "qpsk_poly":
        s = Synth(type="qpsk", fs=1e6, freq=-3e4, snr=8.0, seed=5, sps=8)
        s.set_rrc(rrc_taps(0.35, 8, 4))
        return s
    if kind == "bpsk_direct":
        s = Synth(type="bpsk", fs=1e6, freq=2e4, snr=8.0, seed=6, sps=6)
        s.set_rrc(rrc_taps(0.25, 6, 5))
        return s
    if kind == "bpsk_poly_sps1":
        s = Synth(type="bpsk", snr=30.0, seed=6, sps=1)
        s.set_rrc([0.5, 1.0, -0.25])
        return s
    if kind == "qpsk_plain":
        return Synth(type="qpsk", sps=3, seed=2)
    if kind == "bits":
        s = Synth(type="bits", sps=5, snr=15.0, freq=1e3)
        s.set_bits(np.random.default_rng(1).integers(0, 2, 37).astype(np.uint8), 3)
        return s
    if kind == "symbols_shaped":
        s = Synth(type="symbols", sps=4, snr=25.0)
        s.set_symbols(np.exp(1j * np.arange(11)))
        s.set_rrc(rrc_taps(0.5, 4, 3))
        return s
    if kind == "dsss_window":
        s = Synth(type="dsss", sps=3, snr=10.0, freq=5e3, pn_length=9)
        s.set_dsss_cont(pn_chips(31, length=5), 7.3, "prbs")
        s.set_dsss_window(3, 10)
        return s
    if kind == "dsss_shaped":
        s = Synth(type="dsss", sps=2, snr=10.0)
        s.set_dsss_cont([0, 1, 1, 0, 1], 2.5, payload=[1, 0, 0, 1])
        s.set_rrc(rrc_taps(0.3, 2, 6))
        return s
    if kind == "chirp":
        s = Synth(type="chirp", fs=1000.0, freq=-100.0, f_end=300.0, snr=20.0)
        s.set_chirp_span(3000)
        return s
    raise AssertionError(kind)


CHUNK_KINDS = ["tone", "qpsk_poly", "bpsk_direct", "bpsk_poly_sps1", "qpsk_plain", "bits", "symbols_shaped",
               "dsss_window", "dsss_shaped", "chirp"]


@pytest.mark.parametrize("kind", CHUNK_KINDS)
def test_synth_chunking_does_not_matter(kind):
    n = 9000
    whole = _configured(kind).steps(n)
    rng = np.random.default_rng(abs(hash(kind)) % 2**32)
    assert whole.tobytes() == draw_chunked(_configured(kind), n, rng).tobytes()
    s = _configured(kind)
    steps = np.array([s.step() for _ in range(2100)], np.complex64)  # across the 2048 boundary
    assert steps.tobytes() == whole[:2100].tobytes()


# ----------------------------------------------------------------------------- shaping


@pytest.mark.parametrize("type, sps, taps", [
    ("bpsk", 8, rrc_taps(0.35, 8, 4)),        # polyphase, T = 9
    ("bpsk", 6, rrc_taps(0.35, 6, 4)),        # direct form
    ("qpsk", 4, rrc_taps(0.5, 4, 2)[:-3]),    # polyphase, ragged last branch
    ("bpsk", 1, [0.25, 1.0, -0.5, 0.125]),   # sps 1 is 2^0: polyphase
    ("qpsk", 3, [1.0]),                       # one tap, direct form
    ("bpsk", 16, [0.5, 0.25]),                # fewer taps than phases
])
def test_synth_shaping_equals_zero_stuffed_convolution(type, sps, taps):
    n = 1500
    chips = pn_chips(2 * n + 2)
    if type == "qpsk":
        syms = np.where(chips[0::2], -A, A) + 1j * np.where(chips[1::2], -A, A)
    else:
        syms = np.where(chips, -1.0, 1.0)
    s = Synth(type=type, sps=sps)
    s.set_rrc(taps)
    got = s.steps(n)
    want = shaped(syms[: n // sps + 2], taps, sps, n)
    assert got[0] == pytest.approx(np.float32(taps[0]) * np.float32(np.sqrt(sps)) * syms[0], rel=1e-6)
    close(got, want, tol=2e-5)


def test_synth_shaper_rules():
    t = Synth(type="tone")
    assert t.set_rrc(rrc_taps(0.35, 8, 4)) is None and t.state_bytes() == 83
    np.testing.assert_array_equal(t.steps(3), np.ones(3, np.complex64))
    for other in ("noise", "chirp"):
        s = Synth(type=other)
        before = s.state_bytes()
        s.set_rrc([1.0, 2.0])
        assert s.state_bytes() == before
    b = Synth(type="bpsk", sps=8)
    with pytest.raises(ValueError, match="^set_rrc: empty taps or alloc failed$"):
        b.set_rrc([])
    with pytest.raises(TypeError):
        b.set_rrc(np.ones(3))  # float64 -> float32 is not a safe cast
    with pytest.raises(TypeError):
        b.set_rrc(None)
    # the polyphase form leaves sym_pos and the held symbol alone
    b.set_rrc(rrc_taps(0.35, 8, 2))
    b.steps(100)
    assert (b.get_sym_pos(), b.get_cur_re()) == (0, 0.0)
    # state size: interpolator 40 + 16*D + 8*T + 8*(T-1); 33 taps at sps 8: T = 5, D = 8
    assert b.state_bytes() == 107 + 40 + 16 * 8 + 8 * 5 + 8 * 4
    # a later set_rrc replaces the shaper (here by the direct form)
    b.set_nsps(6)
    b.set_rrc(np.ones(33, np.float32))
    assert b.state_bytes() == 107 + 16 + 8 * 32
    one = Synth(type="bpsk", sps=6)
    one.set_rrc([1.0])
    assert one.state_bytes() == 107 + 16


def test_synth_reset_replays_shaped_stream():
    s = _configured("qpsk_poly")
    a = s.steps(3000)
    s.reset()
    np.testing.assert_array_equal(s.steps(3000), a)
    d = _configured("bpsk_direct")
    a = d.steps(3000)
    d.reset()
    np.testing.assert_array_equal(d.steps(3000), a)


# ------------------------------------------------------------------------------- chirp


def test_synth_chirp_increments():
    s = Synth(type="chirp", fs=1000.0, freq=0.0, f_end=250.0)
    s.set_chirp_span(4)
    s.set_chirp_span(8)  # only the first span counts
    y = s.steps(7)
    inc = np.mod(np.angle(y[1:] / y[:-1]) / (2 * np.pi), 1.0)
    inc[inc > 0.999] -= 1.0
    np.testing.assert_allclose(inc, [0, 0.0625, 0.125, 0.1875, 0.25, 0.25], atol=1e-6)
    np.testing.assert_array_equal(Synth(type="chirp", fs=1000.0, f_end=250.0).steps(5), np.ones(5, np.complex64))


def test_synth_chirp_matches_model():
    source = _source()
    fs, f0, f1, span, n = 8000.0, 300.0, -700.0, 500, 900
    s = Synth(type="chirp", fs=fs, freq=f0, f_end=f1, snr=30.0, seed=2)
    s.set_chirp_span(span)
    a, b = f0 / fs, f1 / fs
    slope = (b - a) / span
    ph, phases = 0.0, []
    for k in range(n):
        phases.append(ph)
        x = (ph + a) + min(k, span) * slope
        ph = x - math.floor(x)
    th = (np.array(phases) * (2 * np.pi)).astype(np.float32)
    carrier = (np.cos(th) + 1j * np.sin(th)).astype(np.complex64)
    close(s.steps(n), carrier + source.AWGN(2, noise_amp(30.0)).generate(n), tol=1e-5)
    # set_chirp_span on other types does nothing
    t = Synth(type="tone", fs=fs, f_end=f1)
    t.set_chirp_span(10)
    np.testing.assert_array_equal(t.steps(20), np.ones(20, np.complex64))


# -------------------------------------------------------------------------- bits, symbols


def test_synth_bits_maps():
    def run(pattern, m, n=8, sps=1):
        s = Synth(type="bits", sps=sps)
        assert s.set_bits(pattern, modulation=m) is None
        return s.steps(n)

    np.testing.assert_array_equal(run([0, 1, 1, 0], 1).real, [1, -1, -1, 1, 1, -1, -1, 1])
    assert abs(run([1], 1, 1)[0].imag) == pytest.approx(1.2246469e-16, rel=1e-6)
    np.testing.assert_array_equal(run([0, 1, 1, 0], 0), [0, 1, 1, 0, 0, 1, 1, 0])
    np.testing.assert_array_equal(run([0, 1, 1, 0], 2, 2), [complex(-A, A), complex(A, -A)])
    np.testing.assert_array_equal(run([3, 0, 7], 1, 3).real, [-1, 1, -1])  # non-zero is 1
    rng = np.random.default_rng(8)
    for m, sps in ((2, 3), (3, 2), (3, 1), (1, 4)):
        pat = rng.integers(0, 2, 29).astype(np.uint8)
        n = 400
        want = hold(pattern_symbols(pat, m, n), sps, n)
        np.testing.assert_array_equal(run(pat, m, n, sps), want)
    # 8-PSK is Gray coded: neighbouring points differ in one bit
    pts = [psk_point([(g >> 2) & 1, (g >> 1) & 1, g & 1], 3) for g in range(8)]
    for g in range(8):
        near = [h for h in range(8) if abs(pts[h] - pts[g]) < 0.8 and h != g]
        assert all(bin(g ^ h).count("1") == 1 for h in near) and len(near) == 2


def test_synth_bits_refusals():
    s = Synth(type="bits")
    msg = "^set_bits: empty pattern, modulation not in 0..2, or not a bits synth$"
    for args in (([0, 1], 4), ([0, 1], -1), ([], 1)):
        with pytest.raises(ValueError, match=msg):
            s.set_bits(*args)
    with pytest.raises(TypeError):
        s.set_bits(np.array([0.5, 1.0]))  # float -> uint8 is not a safe cast
    with pytest.raises(OverflowError):
        s.set_bits([1], 2**31)
    np.testing.assert_array_equal(s.steps(4), np.zeros(4, np.complex64))  # no pattern: 0
    t = Synth(type="tone")
    assert t.set_bits([1, 0], 1) is None and t.set_bits([], 9) is None
    np.testing.assert_array_equal(t.steps(2), [1, 1])


def test_synth_symbols():
    pts = np.array([1 + 2j, -0.5j, 3.0], np.complex64)
    s = Synth(type="symbols", sps=2)
    np.testing.assert_array_equal(s.steps(2), [0, 0])  # no stream yet: 0
    s.reset()
    s.set_symbols(pts)
    np.testing.assert_array_equal(s.steps(14), hold(np.tile(pts, 3), 2, 14))
    s.set_symbols([1 + 1e-300j, 2])  # complex128 is narrowed (the cast is forced)
    np.testing.assert_array_equal(s.steps(4), [1, 1, 2, 2])
    with pytest.raises(ValueError, match="^set_symbols: empty stream or not a symbols synth$"):
        s.set_symbols([])
    b = Synth(type="bits", sps=2)
    assert b.set_symbols(pts) is None
    np.testing.assert_array_equal(b.steps(4), np.zeros(4, np.complex64))


# ------------------------------------------------------------------------- continuous DSSS


def test_synth_dsss_cont_examples():
    s = Synth(type="dsss", sps=1)
    np.testing.assert_array_equal(s.steps(3), np.zeros(3, np.complex64))  # no code yet
    s.set_dsss_cont(code=[0, 1, 1], chips_per_symbol=1.5, data="bits", payload=[1])
    np.testing.assert_array_equal(s.steps(9), np.tile([-1, 1, 1], 3))
    s.set_dsss_cont([0, 1, 1], 1.5, data="none")
    np.testing.assert_array_equal(s.steps(9), np.tile([1, -1, -1], 3))
    w = Synth(type="dsss", sps=1)
    w.set_dsss_cont(code=[0], chips_per_symbol=1, payload=[1, 0, 0, 1, 1, 0])
    w.set_dsss_window(2, 5)
    np.testing.assert_array_equal(w.steps(10), [1, 1, -1, 1, 1, 1, 1, -1, -1, 1])


@pytest.mark.parametrize("cps, window, data", [
    (1.0, (0, 0), "bits"), (2.5, (0, 0), "bits"), (3.7, (2, 7), "bits"), (1.3, (0, 0), "prbs"),
    (4.25, (3, 4), "prbs"), (5.0, (1, 3), "none"), (2.0, (4, 4), "bits"),
])
def test_synth_dsss_cont_matches_model(cps, window, data):
    code = pn_chips(15, length=4)
    payload = np.random.default_rng(2).integers(0, 2, 23).astype(np.uint8)
    sps, n = 2, 1200
    s = Synth(type="dsss", sps=sps, seed=3, pn_length=10, lfsr="fibonacci")
    s.set_dsss_cont(code, cps, data, payload if data == "bits" else None)
    if window[1]:
        s.set_dsss_window(*window)
    nchips = n // sps
    prbs = pn_chips(nchips, seed=3, length=10, lfsr="fibonacci") if data == "prbs" else None
    want = hold(dsss_cont_model(code, cps, nchips, payload if data == "bits" else None, window, prbs), sps, n)
    np.testing.assert_array_equal(s.steps(n), want)


def test_synth_dsss_refusals():
    geo = re.escape("set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
                    "data='bits', a valid pn_length for data='prbs'), or not a dsss synth")
    s = Synth(type="dsss")
    for args, kw in [(([0, 1], 0.5), {}), ((None, 2.0), {}), (([], 2.0), {}), (([1], float("nan")), {}),
                     (([1], 2.0), {"data": "bits"})]:
        with pytest.raises(ValueError, match=f"^{geo}$"):
            s.set_dsss_cont(*args, **kw)
    with pytest.raises(ValueError, match=f"^{geo}$"):
        Synth(type="dsss", pn_length=0).set_dsss_cont([1, 0], 2.0)  # prbs needs a PN
    with pytest.raises(ValueError, match="^set_dsss_cont: data must be 'none', 'prbs', or 'bits'$"):
        s.set_dsss_cont([1], 1.0, "PRBS")
    assert s.set_dsss_cont([1], 1.0, "nonsense", [1, 0]) is None  # a payload decides alone
    with pytest.raises(ValueError, match="^set_dsss_window: symbol counts must be >= 0$"):
        s.set_dsss_window(-1, 0)
    with pytest.raises(ValueError, match="^set_dsss_window: symbol counts must be >= 0$"):
        Synth(type="bpsk").set_dsss_window(0, -1)
    with pytest.raises(ValueError, match="^set_dsss_window: code_only_symbols must not exceed a non-zero "
                                         "frame_symbols$"):
        s.set_dsss_window(3, 2)
    assert s.set_dsss_window(3, 0) is None
    with pytest.raises(TypeError):
        s.set_dsss_window(1)
    # other types: no effect, no error
    b = Synth(type="bpsk", sps=2)
    ref = Synth(type="bpsk", sps=2).steps(40)
    assert b.set_dsss_cont([0, 1], 0.1) is None and b.set_dsss_window(5, 1) is None
    np.testing.assert_array_equal(b.steps(40), ref)


def test_synth_dsss_cont_replaces_pattern_and_restarts():
    s = Synth(type="dsss", sps=1)
    s.set_dsss_cont([0, 1, 1, 0, 1], 2.0, payload=[1, 1, 0])
    first = s.steps(30)
    s.set_dsss_cont([0, 1, 1, 0, 1], 2.0, payload=[1, 1, 0])
    np.testing.assert_array_equal(s.steps(30), first)  # the chip count starts over
    s.reset()
    np.testing.assert_array_equal(s.steps(30), first)


# ----------------------------------------------------------------------------- snapshots


def _full(kind):
    """A synthesiser with every sub-object: a shaper of the given form, LO, AWGN and PN."""
    if kind == "fir":
        s = Synth(type="qpsk", fs=1e6, freq=3e4, snr=10.0, seed=3, sps=6)
        s.set_rrc(rrc_taps(0.35, 6, 3))
    else:
        s = Synth(type="dsss", fs=1e6, freq=-2e4, snr=10.0, seed=3, sps=4)
        s.set_dsss_cont(pn_chips(31, length=5), 3.5, "prbs")
        s.set_dsss_window(2, 9)
        s.set_rrc(rrc_taps(0.35, 4, 3))
    return s


@pytest.mark.parametrize("kind", ["fir", "rsmp"])
def test_synth_snapshot_mid_stream(kind):
    s = _full(kind)
    if kind == "fir":
        assert s.state_bytes() == 83 + (16 + 8 * 36) + 20 + 304 + 24
    else:  # 25 taps at sps 4: T = 7, D = 8
        assert s.state_bytes() == 83 + (40 + 16 * 8 + 8 * 7 + 8 * 6) + 20 + 304 + 24
    s.steps(1000)
    blob = s.get_state()
    assert blob[:4] == b"QVMS" and blob[4:8] == b"\x02\x00\x01\x00"
    assert int.from_bytes(blob[8:12], "little") == len(blob) == s.state_bytes()
    assert list(blob[78:83]) == ([1, 0, 1, 1, 1] if kind == "fir" else [0, 1, 1, 1, 1])
    tail = s.steps(500)
    s.set_state(blob)
    np.testing.assert_array_equal(s.steps(500), tail)
    other = _full(kind)
    other.set_state(blob)
    np.testing.assert_array_equal(other.steps(500), tail)


def test_synth_snapshot_layout_fields():
    s = Synth(type="symbols", sps=3)
    s.set_symbols([1, 2, 3, 4])
    s.steps(7)  # third symbol latched, position 1
    b = s.get_state()
    assert int.from_bytes(b[16:20], "little", signed=True) == 1
    assert np.frombuffer(b[20:28], "<f4").tolist() == [3.0, 0.0]
    assert int.from_bytes(b[36:44], "little") == 3
    d = Synth(type="dsss", sps=1, pn_length=0)
    d.set_dsss_cont([0, 1, 1], 2.0, payload=[1, 0])
    d.steps(5)
    b = d.get_state()
    assert int.from_bytes(b[60:68], "little") == 5 and int.from_bytes(b[68:76], "little") == 2 and b[76] == 1


def test_synth_snapshot_sizes_must_match():
    noisy, quiet = Synth(type="bpsk", snr=10.0), Synth(type="bpsk")
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        quiet.set_state(noisy.get_state())
    assert Synth(type="bpsk", freq=1000.0, snr=10.0).state_bytes() == 431


def _patched(blob, offset, value):
    b = bytearray(blob)
    b[offset:offset + len(value)] = value
    return bytes(b)


@pytest.mark.parametrize("kind", ["fir", "rsmp"])
def test_synth_rejected_blob_changes_nothing(kind):
    s = _full(kind)
    s.steps(777)
    blob = s.get_state()
    s.steps(333)
    state = s.get_state()
    subs = 83
    sizes = [len(blob) - 83 - 348, 20, 304, 24]  # shaper, LO, AWGN, PN
    bad = [_patched(blob, 78 + i, b"\x00" if blob[78 + i] else b"\x01") for i in range(5)]  # presence
    off = subs
    for size in sizes:  # each embedded blob's tag, and its version
        bad.append(_patched(blob, off, b"ZZZZ"))
        bad.append(_patched(blob, off + 4, b"\x09\x00"))
        bad.append(_patched(blob, off + 8, (size + 1).to_bytes(4, "little")))
        off += size
    bad.append(_patched(blob, 76, b"\x02"))  # data_bit is 0 or 1
    if kind == "rsmp":
        bad.append(_patched(blob, subs + 20, (8).to_bytes(8, "little")))  # ring index >= D
        bad.append(_patched(blob, subs + 20, (2**64 - 1).to_bytes(8, "little")))
    for b in bad:
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            s.set_state(b)
        assert s.get_state() == state
    cont = s.steps(400)
    s.set_state(state)
    np.testing.assert_array_equal(s.steps(400), cont)


def test_synth_snapshot_positions_are_range_checked():
    s = Synth(type="bits", sps=1)
    s.set_bits([1, 0, 1], 1)
    s.steps(2)
    blob = s.get_state()
    for pos in (3, 2**63, 2**64 - 1):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            s.set_state(_patched(blob, 28, pos.to_bytes(8, "little")))
    s.set_state(_patched(blob, 28, (2).to_bytes(8, "little")))
    np.testing.assert_array_equal(s.steps(2).real, [-1, -1])
    y = Synth(type="symbols", sps=1)
    y.set_symbols([1, 2])
    blob = y.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        y.set_state(_patched(blob, 36, (2).to_bytes(8, "little")))
    t = Synth(type="tone")  # no pattern, no stream: positions must be 0
    blob = t.get_state()
    for off in (28, 36):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            t.set_state(_patched(blob, off, (1).to_bytes(8, "little")))


def test_synth_snapshot_restores_extreme_running_fields():
    # any sym_pos and chip count a blob carries is safe to run from
    d = Synth(type="dsss", sps=3)
    d.set_dsss_cont([0, 1, 1], 1.0, payload=[1, 0])
    blob = d.get_state()
    for sym_pos in (2**31 - 1, -2**31, -7):
        for chip_n in (2**64 - 1, 2**63):
            b = _patched(_patched(blob, 16, sym_pos.to_bytes(4, "little", signed=True)), 60,
                         chip_n.to_bytes(8, "little"))
            d.set_state(b)
            y = d.steps(20)
            assert np.all(np.isin(np.abs(y), [0.0, 1.0]))  # the held value, then chips


# ------------------------------------------------------------------------------ accessors


def test_synth_accessors():
    b = Synth(type="bpsk", sps=8)
    assert (b.get_wtype(), b.get_nsps(), b.get_sym_pos()) == (3, 8, 0)
    b.steps(3)
    b.set_nsps(4)
    b.set_sym_pos(0)
    chips = np.where(pn_chips(3), -1.0, 1.0)
    np.testing.assert_array_equal(b.steps(8).real, np.repeat(chips[1:3], 4))
    t = Synth(type="tone")
    assert t.get_cur_re() == 1.0 and Synth(type="noise").get_cur_re() == 0.0
    t.set_cur_re(0.5)
    t.set_cur_im(-0.25)
    assert (t.get_cur_re(), t.get_cur_im()) == (0.5, -0.25)
    np.testing.assert_array_equal(t.steps(2), [0.5 - 0.25j] * 2)
    t.set_cur_re(1 / 3)
    assert t.get_cur_re() == float(np.float32(1 / 3))
    t.set_wtype(5)
    assert t.get_wtype() == 5
    for m, bad in (("set_nsps", 2**31), ("set_sym_pos", -2**31 - 1), ("set_wtype", 2**40)):
        with pytest.raises(OverflowError):
            getattr(t, m)(bad)
    for m in ("set_nsps", "set_cur_re"):
        with pytest.raises(TypeError):
            getattr(t, m)("1")
        with pytest.raises(TypeError):
            getattr(t, m)(v=1)
        with pytest.raises(TypeError):
            getattr(t, m)()
    with pytest.raises(TypeError):
        t.get_nsps(1)


def _hostile_configs():
    yield "pn types without a PN", lambda: Synth(type="tone"), [("set_wtype", 2), ("set_wtype", 4)]
    yield "rsmp without a PN", lambda: _with_rrc(Synth(type="bits", sps=4)), [("set_wtype", 3)]
    yield "nsps 0", lambda: Synth(type="qpsk", sps=4), [("set_nsps", 0)]
    yield "nsps negative", lambda: Synth(type="bpsk", sps=4), [("set_nsps", -3), ("set_sym_pos", -9)]
    yield "sym_pos at the limit", lambda: Synth(type="bpsk", sps=4), [("set_sym_pos", 2**31 - 1)]
    yield "sym_pos at the limit, nsps too", lambda: Synth(type="qpsk"), [("set_nsps", 2**31 - 1),
                                                                        ("set_sym_pos", 2**31 - 1)]
    yield "sym_pos negative, nsps negative", lambda: Synth(type="bits"), [("set_nsps", -2**31),
                                                                          ("set_sym_pos", -2**31)]
    yield "fir, nsps 0", lambda: _with_rrc(Synth(type="bpsk", sps=6)), [("set_nsps", 0), ("set_sym_pos", 5)]
    yield "rsmp, nsps changed", lambda: _with_rrc(Synth(type="bpsk", sps=8)), [("set_nsps", 3)]
    yield "rsmp, then fir at nsps 0", lambda: _with_rrc(Synth(type="qpsk", sps=2)), [("set_nsps", 0), ("rrc", 0)]
    yield "rsmp, nsps 1024", lambda: Synth(type="bpsk", sps=4), [("set_nsps", 1024), ("rrc", 0)]
    yield "unknown wtype", lambda: _with_rrc(Synth(type="symbols", sps=2)), [("set_wtype", -1)]
    yield "dsss turned bits", lambda: _dsss_cont(), [("set_wtype", 6)]
    yield "bits pattern replaced while dsss", lambda: _bits_then_dsss(), [("set_wtype", 6)]


def _with_rrc(s):
    s.set_rrc(rrc_taps(0.35, 4, 2))
    return s


def _bits_then_dsss():
    # a bits synthesiser part-way through a long pattern becomes dsss, takes a one-bit
    # continuous payload (which replaces the pattern), and is turned back into bits
    s = Synth(type="bits", sps=1)
    s.set_bits(np.ones(10, np.uint8))
    s.steps(7)
    s.set_wtype(8)
    s.set_dsss_cont([1, 0], 1.0, payload=[1])
    return s


def _dsss_cont():
    s = Synth(type="dsss", sps=2)
    s.set_dsss_cont([1, 0, 1, 1], 1.5, payload=[1, 0, 1])
    return s


@pytest.mark.parametrize("name, make, calls", list(_hostile_configs()), ids=[c[0] for c in _hostile_configs()])
def test_synth_accessor_values_never_fault(name, make, calls):
    def build():
        s = make()
        for m, v in calls:
            if m == "rrc":
                s.set_rrc(rrc_taps(0.5, 2, 2))
            else:
                getattr(s, m)(v)
        return s

    whole = build().steps(5000)
    assert whole.shape == (5000,)
    rng = np.random.default_rng(len(name))
    assert draw_chunked(build(), 5000, rng).tobytes() == whole.tobytes()
    s = build()
    s.get_state()
    s.set_state(s.get_state())
    s.reset()  # keeps the overridden type and nsps, restarts at sym_pos 0
    assert np.all(np.isfinite(s.steps(4000)))


def test_synth_polyphase_ignores_a_changed_nsps():
    # the interpolator keeps its own number of phases: pre-roll and symbol timing do not
    # follow a later set_nsps
    ref = Synth(type="bpsk", sps=8)
    ref.set_rrc(rrc_taps(0.35, 8, 4))
    s = Synth(type="bpsk", sps=8)
    s.set_rrc(rrc_taps(0.35, 8, 4))
    s.set_nsps(3)
    np.testing.assert_array_equal(s.steps(3000), ref.steps(3000))
    s.set_nsps(-1)
    s.set_sym_pos(2**31 - 1)
    np.testing.assert_array_equal(s.steps(100), ref.steps(100))


# ------------------------------------------------------------------------- bad inputs, races


def test_synth_steps_arguments():
    s = Synth(type="qpsk", snr=5.0)
    before = s.get_state()
    with pytest.raises(ValueError):
        s.steps(-1)
    for huge in (2**62, 10**14):
        with pytest.raises((MemoryError, ValueError)):
            s.steps(huge)
    with pytest.raises(TypeError):
        s.steps(n=4)
    with pytest.raises(TypeError):
        s.steps(1.5)
    with pytest.raises(TypeError):
        s.steps(1, 2)
    with pytest.raises(TypeError):
        s.step(1)
    assert s.get_state() == before
    assert s.steps().shape == (1,)


def test_synth_conversions_that_destroy_the_instance():
    s = Synth(type="bpsk", sps=4)

    class Index:
        def __index__(self):
            s.destroy()
            return 4

    with pytest.raises(RuntimeError, match="^destroyed$"):
        s.steps(Index())
    s.__init__(type="bpsk", sps=4)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        s.set_nsps(Index())

    class Arr:
        def __array__(self, dtype=None, copy=None):
            s.destroy()
            return np.ones(5, np.float32)

    s.__init__(type="bpsk", sps=4)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        s.set_rrc(Arr())

    class Reinit:
        def __index__(self):
            s.__init__(type="qpsk", sps=2)
            return 3

    s.__init__(type="bpsk", sps=4)
    got = s.steps(Reinit())  # finishes on the record it started with
    np.testing.assert_array_equal(got, Synth(type="bpsk", sps=4).steps(3))
    np.testing.assert_array_equal(s.steps(3), Synth(type="qpsk", sps=2).steps(3))  # then the new one

    class Float:
        def __float__(self):
            s.destroy()
            return 2.0

    s.__init__(type="dsss")
    with pytest.raises(RuntimeError, match="^destroyed$"):
        s.set_dsss_cont([0, 1], Float())


# ---------------------------------------------------------------------------------------
# DSSS bursts: the synthesiser's acquisition preamble and spread [sync | payload | CRC-16].

DSSS_GEOMETRY_MSG = ("set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), "
                     "or not a dsss synth")


def burst_model(acq=(), reps=1, data=(), payload=(), sync=(), crc=1):
    frame = [b & 1 for b in sync] + [b & 1 for b in payload]
    if crc and len(payload):
        frame += trailer([b & 1 for b in payload])
    chips = [c & 1 for c in acq] * max(reps, 0)
    for b in frame:
        chips += [(c & 1) ^ b for c in data]
    return chips


def burst_chips(s, n):
    y = s.steps(n)
    assert np.all(np.abs(y.real) == 1)
    return (y.real < 0).astype(np.uint8).tolist()


def dsss(**kw):
    return velm._SynthEngine(type="dsss", sps=1, **kw)


def test_dsss_burst_worked_example():
    s = dsss()
    assert s.set_dsss(acq_code=[0, 1], acq_reps=2, data_code=[0, 0, 1], payload=[1], crc=0) is None
    y = s.steps(14)
    np.testing.assert_array_equal(y.real, [1, -1, 1, -1, -1, -1, 1] * 2)
    s = dsss()
    s.set_dsss(acq_code=[1, 0, 1])  # acquisition alone
    assert burst_chips(s, 6) == [1, 0, 1] * 2


@pytest.mark.parametrize("kw", [
    dict(acq_code=[1, 1, 0, 1], acq_reps=3, data_code=[0, 1, 1, 0, 1], sync=SYNC13, payload=PAY16),
    dict(acq_code=[2, 3], acq_reps=1, data_code=[1, 0, 0], sync=[1, 0], payload=PAY16, crc=7),  # bit 0; any crc
    dict(acq_code=[1, 0], acq_reps=0, data_code=[1], sync=SYNC13, payload=PAY16, crc=0),
    dict(acq_code=[1, 0], acq_reps=-5, data_code=[0, 1], sync=SYNC13),     # no payload: no trailer
    dict(data_code=[0, 1, 1], payload=np.array(PAY16, np.uint8)),
])
def test_dsss_burst_layout(kw):
    s = dsss()
    s.set_dsss(**kw)
    want = burst_model(kw.get("acq_code", ()), kw.get("acq_reps", 1), kw["data_code"],
                       kw.get("payload", ()), kw.get("sync", ()), kw.get("crc", 1))
    assert burst_chips(s, 2 * len(want)) == want * 2
    if kw.get("payload") is not None and kw.get("crc", 1):
        assert len(want) == len(kw.get("acq_code", ())) * max(kw.get("acq_reps", 1), 0) + \
            len(kw["data_code"]) * (len(kw.get("sync", ())) + 16 + 16)


def test_dsss_burst_refusals_keep_the_previous_burst():
    s = dsss()
    s.set_dsss(acq_code=[1, 1, 0])
    for kw in [dict(sync=[1], data_code=None), dict(), dict(acq_code=[1], acq_reps=0),
               dict(payload=PAY16, data_code=[]),
               # acq_len x acq_reps does not fit in 64 bits: refused, not wrapped
               dict(acq_code=[1, 0, 1, 1], acq_reps=2**63 - 1),
               # the product fits, the sum with the spread frame does not
               dict(acq_code=[1, 0], acq_reps=2**63 - 1, data_code=[1] * 8, payload=[1] * 2**10)]:
        with pytest.raises(ValueError, match=f"^{re.escape(DSSS_GEOMETRY_MSG)}$"):
            s.set_dsss(**kw)
    assert burst_chips(s, 6) == [1, 1, 0] * 2
    with pytest.raises((ValueError, MemoryError)):
        s.set_dsss(acq_code=[1, 0], acq_reps=2**61)  # fits, but is far too long to hold
    assert burst_chips(s, 3) == [1, 1, 0]


def test_dsss_burst_on_other_types_and_bad_arguments():
    s, ref = velm._SynthEngine(type="bpsk", sps=2), velm._SynthEngine(type="bpsk", sps=2)
    assert s.set_dsss(acq_code=[1, 0], data_code=[1], payload=[1]) is None
    assert s.set_dsss() is None  # nothing to check on another type
    np.testing.assert_array_equal(s.steps(20), ref.steps(20))
    d = dsss()
    for kw in [dict(acq_code=np.array([0.5])), dict(data_code=np.zeros(2, np.int16)), dict(crc="x"),
               dict(acq_reps=1.5), dict(bogus=1)]:
        with pytest.raises(TypeError):
            d.set_dsss(**kw)


# ---------------------------------------------------------------------------------------
# Frame stage kernels through FrameDesc: CRC-16 trailer, block interleaver, randomisers,
# convolutional inner code and the Reed-Solomon (255,223) outer code.

STAGE_CRC16, STAGE_RS, STAGE_RANDOMISE, STAGE_CONV, STAGE_INTERLEAVE = range(5)
_EMPTY = np.zeros(0, np.uint8)


def one_stage_frame(bits, kind, depth=0, unit_bits=0, trailer=0, emit=(0, 0)):
    """A built FrameDesc of one literal field (plus a derived field of `trailer` bits) under one stage."""
    d = velm.FrameDesc(_EMPTY, _EMPTY, _EMPTY)
    d.add_field(np.asarray(bits, np.uint8))
    if trailer:
        d.add_field(_EMPTY, derived_by=1, derived_bits=trailer)
    d.add_stage(kind, 0, 2 if trailer else 1, depth, emit[0], emit[1], unit_bits)
    d.build()
    return d


def crc_model(bits):
    crc = 0xFFFF
    for b in bits:
        m = (crc >> 15) & 1
        crc = (crc << 1) & 0xFFFF
        if (int(b) & 1) ^ m:
            crc ^= 0x1021
    return [(crc >> (15 - j)) & 1 for j in range(16)]


def lfsr_model(taps, seed, length, n):
    mask, r, out = (1 << length) - 1, seed, bytearray(n)
    for i in range(n):
        r &= mask
        out[i] = (r >> (length - 1)) & 1
        r = (r << 1) | ((r & taps).bit_count() & 1)
    return np.frombuffer(bytes(out), np.uint8)


def conv_model(bits, k=7, gens=(0x79, 0x5B), invert=2):
    state, out = 0, []
    for b in bits:
        w = ((int(b) & 1) << (k - 1)) | state
        out += [((w & g).bit_count() & 1) ^ ((invert >> j) & 1) for j, g in enumerate(gens)]
        state = w >> 1
    return out


def test_crc_stage_worked_trailer_and_check():
    payload = [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1]
    d = one_stage_frame(payload, STAGE_CRC16, trailer=16)
    tx = d.bits()
    assert tx[16:].tolist() == [0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0]
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    for pos in (0, 9, 15, 16, 31):  # payload and trailer bits alike
        rx = tx.copy()
        rx[pos] ^= 1
        assert tuple(d.check(rx)) == (0, 1, 1, 1, 0, 0, 0)
        np.testing.assert_array_equal(d.deframe(rx), rx)  # checked, never changed
    # byte-aligned data against the standard library's CRC-CCITT
    data = np.random.default_rng(1).integers(0, 256, 40).astype(np.uint8)
    d = one_stage_frame(np.unpackbits(data), STAGE_CRC16, trailer=16)
    assert int(np.packbits(d.bits()[-16:]).view(">u2")[0]) == binascii.crc_hqx(data.tobytes(), 0xFFFF)


@pytest.mark.parametrize("data_bits, trailer", [(1, 16), (7, 16), (100, 20), (9, 24)])
def test_crc_stage_trailer_is_the_last_16_bits_of_the_cover(data_bits, trailer):
    data = np.random.default_rng(data_bits).integers(0, 2, data_bits).astype(np.uint8)
    d = one_stage_frame(data, STAGE_CRC16, trailer=trailer)
    tx = d.bits()
    # the front of a longer trailer stays zero and is covered by the CRC
    covered = np.concatenate([data, np.zeros(trailer - 16, np.uint8)])
    assert tx[:-16].tolist() == covered.tolist()
    assert tx[-16:].tolist() == crc_model(covered)
    assert d.check(tx).passed == 1


def test_crc_stage_over_16_bits_or_fewer_refuses_to_build():
    d = velm.FrameDesc(_EMPTY, _EMPTY, _EMPTY)
    d.add_field(_EMPTY, derived_by=1, derived_bits=16)
    d.add_stage(STAGE_CRC16, 0, 1)
    with pytest.raises(ValueError, match="cannot build"):
        d.build()


def test_interleaver_order_and_inverse():
    x = np.array([0, 1, 1, 0, 0, 1], np.uint8)
    d = one_stage_frame(x, STAGE_INTERLEAVE, depth=2, unit_bits=1)
    tx = d.bits()
    assert tx.tolist() == x[[0, 3, 1, 4, 2, 5]].tolist()
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    np.testing.assert_array_equal(d.deframe(tx), x)


@pytest.mark.parametrize("rows, unit, cols", [(3, 8, 5), (4, 1, 9), (1, 3, 4), (5, 8, 255), (2, 0, 3)])
def test_interleaver_matches_numpy_transpose(rows, unit, cols):
    u = max(unit, 1)
    x = np.random.default_rng(rows * 100 + cols).integers(0, 2, rows * u * cols).astype(np.uint8)
    d = one_stage_frame(x, STAGE_INTERLEAVE, depth=rows, unit_bits=unit)
    tx = d.bits()
    np.testing.assert_array_equal(tx, x.reshape(rows, cols, u).transpose(1, 0, 2).ravel())
    np.testing.assert_array_equal(d.deframe(tx), x)


@pytest.mark.parametrize("nbits, rows, unit", [(7, 2, 1), (20, 3, 8), (12, 1, 8)])
def test_interleaver_span_not_a_multiple_refuses_to_build(nbits, rows, unit):
    with pytest.raises(ValueError, match="cannot build"):
        one_stage_frame(np.zeros(nbits, np.uint8), STAGE_INTERLEAVE, depth=rows, unit_bits=unit)


@pytest.mark.parametrize("depth, head, params, n", [
    (2, "ff480ec09a", (0x95, 0xFF, 8), 2 * 2040 + 13),
    (0, "1c71b91ba9ba", (0x10004, 0x38E3, 17), 70001),  # past 2^16 bits
    (1, "1c71b91ba9ba", (0x10004, 0x38E3, 17), 1000),
    (5, "1c71b91ba9ba", (0x10004, 0x38E3, 17), 333),
])
def test_randomiser_sequences(depth, head, params, n):
    seq = lfsr_model(*params, n)
    d = one_stage_frame(np.zeros(n, np.uint8), STAGE_RANDOMISE, depth=depth)
    tx = d.bits()
    assert np.packbits(tx[:len(head) * 4]).tobytes().hex() == head
    np.testing.assert_array_equal(tx, seq)
    if depth == 2:
        np.testing.assert_array_equal(seq[:255], seq[255:510])  # period 255
    # over data the sequence is XORed, and undoing it restores the data
    data = np.random.default_rng(n).integers(0, 2, n).astype(np.uint8)
    d = one_stage_frame(data, STAGE_RANDOMISE, depth=depth)
    tx = d.bits()
    np.testing.assert_array_equal(tx, data ^ seq)
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    np.testing.assert_array_equal(d.deframe(tx), data)


def test_randomiser_worked_first_bits():
    d = one_stage_frame(np.zeros(16, np.uint8), STAGE_RANDOMISE, depth=2)
    assert d.bits().tolist() == [1] * 8 + [0, 1, 0, 0, 1, 0, 0, 0]
    d = one_stage_frame(np.zeros(16, np.uint8), STAGE_RANDOMISE, depth=0)
    assert d.bits().tolist() == [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1]


def test_conv_encoder_impulse_response_and_model():
    d = one_stage_frame([1, 0, 0, 0, 0, 0, 0, 0], STAGE_CONV, emit=(2, 1))
    assert d.nbits == 16
    assert d.bits().tolist() == [1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]
    d = one_stage_frame(np.zeros(8, np.uint8), STAGE_CONV, emit=(2, 1))
    assert d.bits().tolist() == [0, 1] * 8
    # expanding in place over the frame must not read outputs it already wrote
    x = np.random.default_rng(7).integers(0, 2, 999).astype(np.uint8)
    d = one_stage_frame(x, STAGE_CONV, emit=(4, 2))
    assert d.bits().tolist() == conv_model(x)
    # the encoder register starts from zero on every frame
    assert d.bits(2).tolist() == conv_model(x) * 2


# --- Reed-Solomon (255,223), CCSDS: GF(2^8) over 0x187, roots alpha^(11 j), j = 112..143,
# symbols in the dual basis. The oracle is reedsolo in the conventional basis.

def _basis_table(rows):
    t = np.zeros(256, np.uint8)
    for v in range(256):
        acc = 0
        for b in range(8):
            if (v >> (7 - b)) & 1:
                acc ^= rows[b]
        t[v] = acc
    return t


DUAL_TO_CONV = _basis_table([0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC])
CONV_TO_DUAL = _basis_table([0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B])
MARKER = "1ACFFC1D"


@pytest.fixture(scope="module")
def rs_oracle():
    reedsolo = pytest.importorskip("reedsolo")
    return reedsolo.RSCodec(nsym=32, nsize=255, fcr=112, prim=0x187, generator=0xAD, c_exp=8)


def oracle_codeword(rs, data):
    """The dual-basis codeword of 223 dual-basis data octets."""
    conv = bytes(DUAL_TO_CONV[np.asarray(data, np.uint8)])
    return CONV_TO_DUAL[np.frombuffer(bytes(rs.encode(conv)), np.uint8)]


def oracle_decode(rs, reedsolo, cw):
    """The corrected dual-basis codeword, or None when the oracle cannot correct it."""
    try:
        out = rs.decode(bytes(DUAL_TO_CONV[cw]))
    except reedsolo.ReedSolomonError:
        return None
    return CONV_TO_DUAL[np.frombuffer(bytes(out[1]), np.uint8)]


def rs_frame(data, depth, marker=True, randomise=None, check_bits=None):
    """Marker, depth x 223 data octets and the derived check symbols under an outer code stage
    (and optionally a randomiser stage over the same fields)."""
    d = velm.FrameDesc(_EMPTY, _EMPTY, _EMPTY)
    if marker:
        d.add_hex("asm", MARKER)
    d.add_field(np.unpackbits(np.asarray(data, np.uint8)))
    d.name_field(d.n_fields() - 1, "data")
    d.add_derived("check", depth * 256 if check_bits is None else check_bits)
    d.add_stage_over(STAGE_RS, "data", "check", depth)
    if randomise is not None:
        d.add_stage_over(STAGE_RANDOMISE, "data", "check", randomise)
    d.build()
    return d


def codeblock(d, bits):
    """The octets of the outer-code span of one frame."""
    first, span = d.stage_first(0), d.stage_bits(0)
    return np.packbits(bits[first:first + span])


def with_symbol_errors(d, tx, depth, errors, rng):
    """tx with `errors[w]` distinct symbols of codeword w changed."""
    first = d.stage_first(0)
    block = codeblock(d, tx)
    for w, n in enumerate(errors):
        pos = rng.choice(255, n, replace=False)
        block[pos * depth + w] ^= rng.integers(1, 256, n).astype(np.uint8)
    rx = tx.copy()
    rx[first:first + len(block) * 8] = np.unpackbits(block)
    return rx


WORKED_DATA = np.array([(29 * i + 5) & 0xFF for i in range(223)], np.uint8)


def test_outer_code_worked_example(rs_oracle):
    d = rs_frame(WORKED_DATA, 1)
    assert (d.stage_first(0), d.stage_bits(0), d.nbits) == (32, 2040, 2072)
    tx = d.bits()
    assert np.packbits(tx[:32]).tobytes().hex().upper() == MARKER
    np.testing.assert_array_equal(codeblock(d, tx), oracle_codeword(rs_oracle, WORKED_DATA))
    assert tuple(d.check(tx)) == (1, 1, 1, 1, 1, 0, 0)
    rx = tx.copy()
    rx[32 + 8 * 100 + 3] ^= 1  # one flipped data bit
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (1, 1, 1, 1, 1)
    np.testing.assert_array_equal(d.deframe(rx), tx)
    assert (d.rx_checked, d.rx_units, d.rx_ok, d.rx_symbols) == (1, 1, 1, 1)


@pytest.mark.parametrize("seed", range(4))
def test_outer_code_16_symbol_errors_repaired_17_fail(seed):
    rng = np.random.default_rng(seed)
    d = rs_frame(WORKED_DATA, 1)
    tx = d.bits()
    rx = with_symbol_errors(d, tx, 1, [16], rng)
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (1, 1, 1, 1, 16)
    np.testing.assert_array_equal(d.deframe(rx), tx)
    rx = with_symbol_errors(d, tx, 1, [17], rng)
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (0, 1, 0, 0, 0)
    np.testing.assert_array_equal(d.deframe(rx), rx)  # left as received
    assert (d.rx_units, d.rx_ok, d.rx_symbols) == (1, 0, 0)


def test_outer_code_depth2_alternates_codewords(rs_oracle):
    rng = np.random.default_rng(11)
    data = rng.integers(0, 256, 446).astype(np.uint8)
    d = rs_frame(data, 2, marker=False)
    assert (d.stage_first(0), d.stage_bits(0)) == (0, 4080)
    tx = d.bits()
    block = codeblock(d, tx)
    np.testing.assert_array_equal(block[:446], data)  # data first, still interleaved
    np.testing.assert_array_equal(block[0::2], oracle_codeword(rs_oracle, data[0::2]))
    np.testing.assert_array_equal(block[1::2], oracle_codeword(rs_oracle, data[1::2]))
    # codeword 0 beyond repair, codeword 1 repaired: only codeword 1's octets change
    rx = with_symbol_errors(d, tx, 2, [17, 3], rng)
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (0, 2, 1, 1, 3)
    out = codeblock(d, d.deframe(rx))
    np.testing.assert_array_equal(out[0::2], codeblock(d, rx)[0::2])
    np.testing.assert_array_equal(out[1::2], block[1::2])


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 8])
def test_outer_code_every_depth(depth, rs_oracle):
    rng = np.random.default_rng(depth)
    data = rng.integers(0, 256, 223 * depth).astype(np.uint8)
    d = rs_frame(data, depth)
    assert d.stage_bits(0) == 2040 * depth
    tx = d.bits()
    block = codeblock(d, tx)
    for w in range(depth):
        np.testing.assert_array_equal(block[w::depth], oracle_codeword(rs_oracle, data[w::depth]))
    rx = with_symbol_errors(d, tx, depth, [16] * depth, rng)
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (1, depth, depth, depth, 16 * depth)
    np.testing.assert_array_equal(d.deframe(rx), tx)


@pytest.mark.parametrize("depth, data_octets, check_bits", [
    (6, 6 * 223, None), (7, 7 * 223, None), (9, 9 * 223, None), (0, 223, 256),
    (1, 222, None),  # span one octet short
    (1, 223, 248), (2, 446, 256),
])
def test_outer_code_refuses_bad_depth_or_span(depth, data_octets, check_bits):
    with pytest.raises(ValueError, match="cannot build"):
        rs_frame(np.zeros(data_octets, np.uint8), depth, check_bits=check_bits)


def test_outer_code_decoder_agrees_with_reedsolo(rs_oracle):
    reedsolo = pytest.importorskip("reedsolo")
    rng = np.random.default_rng(5)
    data = rng.integers(0, 256, 223).astype(np.uint8)
    d = rs_frame(data, 1, marker=False)
    tx = d.bits()
    cases = [0, 1, 2, 7, 15, 16, 17, 18, 24, 40]
    for n in cases:
        rx = with_symbol_errors(d, tx, 1, [n], rng)
        c = d.check(rx)
        want = oracle_decode(rs_oracle, reedsolo, codeblock(d, rx))
        got = codeblock(d, d.deframe(rx))
        if want is None:
            assert (c.ok, c.corrected, c.symbols) == (0, 0, 0)
            np.testing.assert_array_equal(got, codeblock(d, rx))
        else:
            assert c.ok == 1 and c.symbols == int(np.count_nonzero(want != codeblock(d, rx)))
            np.testing.assert_array_equal(got, want)
    # random words: outcome and result agree whatever the decoder makes of them
    for _ in range(6):
        rx = rng.integers(0, 2, 2040).astype(np.uint8)
        want = oracle_decode(rs_oracle, reedsolo, np.packbits(rx))
        got = codeblock(d, d.deframe(rx))
        if want is None:
            np.testing.assert_array_equal(got, np.packbits(rx))
            assert d.rx_ok == 0
        else:
            np.testing.assert_array_equal(got, want)


def test_cadu_outer_code_under_randomiser():
    rng = np.random.default_rng(8)
    data = rng.integers(0, 256, 5 * 223).astype(np.uint8)
    d = rs_frame(data, 5, randomise=2)
    tx = d.bits()
    assert np.packbits(tx[:32]).tobytes().hex().upper() == MARKER  # the marker is covered by neither
    seq = lfsr_model(0x95, 0xFF, 8, 5 * 2040)
    plain = tx.copy()
    plain[32:] ^= seq
    np.testing.assert_array_equal(np.packbits(plain[32:])[:5 * 223], data)
    assert tuple(d.check(tx)) == (1, 2, 2, 6, 6, 0, 0)
    rx = tx.copy()
    rx[32 + 8 * np.arange(0, 5 * 255, 17)] ^= 1  # 75 symbol errors, 15 in each codeword
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (1, 6, 6, 5, 75)
    out = d.deframe(rx)
    np.testing.assert_array_equal(out[32:], plain[32:])  # derandomised and repaired


def test_stage_kernels_read_only_bit_0():
    rng = np.random.default_rng(9)
    data = rng.integers(0, 256, 2 * 223).astype(np.uint8)
    frames = [  # (description, whether its undo kernels rewrite every bit)
        (rs_frame(data, 2, marker=False, randomise=0), True),
        (one_stage_frame(rng.integers(0, 2, 96), STAGE_INTERLEAVE, depth=3, unit_bits=8), True),
        (one_stage_frame(rng.integers(0, 2, 64), STAGE_CRC16, trailer=16), False),  # only checks
    ]
    for d, rewrites in frames:
        rx = d.bits()
        rx[::300] ^= 1  # a few errors, so repair runs too
        junk = rx | (rng.integers(0, 128, rx.size).astype(np.uint8) << 1)
        assert tuple(d.check(junk)) == tuple(d.check(rx))
        out = d.deframe(junk)
        np.testing.assert_array_equal(out & 1, d.deframe(rx))
        if rewrites:
            assert out.max() <= 1


def test_outer_code_tables_built_once_under_concurrent_first_use(tmp_path):
    # A fresh interpreter whose first outer-code calls come from several threads at once
    # (check() runs without the interpreter lock).
    import os
    import subprocess
    import sys
    code = (
        "import threading, numpy as np\n"
        "from ondrix import velm\n"
        "e = np.zeros(0, np.uint8)\n"
        "d = velm.FrameDesc(e, e, e)\n"
        "d.add_field(np.zeros(223 * 8, np.uint8)); d.add_field(e, derived_by=1, derived_bits=256)\n"
        "d.add_stage(1, 0, 2, 1)\n"
        "d.build()\n"  # all-zero data: the build's encoder sees only zeros
        "rx = d.bits(); rx[::9] ^= 1\n"
        "res = []\n"
        "go = threading.Barrier(8)\n"
        "def run():\n"
        "    go.wait(); res.append(tuple(d.check(rx)))\n"
        "ts = [threading.Thread(target=run) for _ in range(8)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "print(sorted(set(res)))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[(0, 1, 1, 1, 0, 0, 0)]"


# ---------------------------------------------------------------------------------------
# Viterbi decoder of the K = 7 rate-1/2 inner code: conv_decode and ConvDecoder.

from ondrix.velm import ConvDecoder, conv_decode  # noqa: E402


def conv_encode_model(bits):
    """The inner code from its definition: a six-bit register from zero, generators 0x79 and
    0x5B over (input << 6) | register, the second output inverted."""
    reg, out = 0, []
    for b in bits:
        w = (int(b) << 6) | reg
        out += [bin(w & 0x79).count("1") & 1, (bin(w & 0x5B).count("1") & 1) ^ 1]
        reg = w >> 1
    return np.array(out, np.uint8)


def hard_llr(coded, scale=1.0):
    """LLR log(P(0)/P(1)) of certain decisions: +scale for 0, -scale for 1."""
    return ((1.0 - 2.0 * coded.astype(np.float64)) * scale).astype(np.float32)


def noisy_llr(coded, ebno_db, rng):
    """Rate-1/2 BPSK over AWGN at Eb/N0, exact LLRs 2y / sigma^2."""
    sigma2 = 1.0 / (2 * 0.5 * 10 ** (ebno_db / 10))
    y = (1.0 - 2.0 * coded) + rng.normal(0.0, math.sqrt(sigma2), coded.size)
    return (2 * y / sigma2).astype(np.float32)


def test_conv_model_matches_the_published_impulse_response():
    assert conv_encode_model([1, 0, 0, 0, 0, 0, 0, 0]).tolist() == [1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]
    assert conv_encode_model([0] * 4).tolist() == [0, 1] * 4


@pytest.mark.parametrize("n", [1, 2, 6, 7, 64, 1000, 20000])
def test_conv_decode_inverts_the_encoder(n):
    rng = np.random.default_rng(n)
    bits = rng.integers(0, 2, n).astype(np.uint8)
    coded = conv_encode_model(bits)
    got = conv_decode(hard_llr(coded))
    assert got.dtype == np.uint8 and got.shape == (n,)
    assert np.array_equal(got, bits)
    # the decision does not depend on the LLRs' scale, up to infinities
    for scale in (1e-30, 3.7, 1e6, 1e30, np.inf):
        assert np.array_equal(conv_decode(hard_llr(coded, scale)), bits), scale


def test_conv_decode_edge_blocks():
    assert conv_decode(np.zeros(0, np.float32)).shape == (0,)
    assert conv_decode([]).dtype == np.uint8
    # lists and float16 arrays are converted; any shape is read flat
    bits = np.array([1, 0, 1, 1, 0], np.uint8)
    llr = hard_llr(conv_encode_model(bits))
    assert np.array_equal(conv_decode(llr.tolist()), bits)
    assert np.array_equal(conv_decode(llr.astype(np.float16)), bits)
    assert np.array_equal(conv_decode(llr.reshape(2, 5)), bits)
    assert np.array_equal(conv_decode(np.repeat(llr, 2)[::2]), bits)  # non-contiguous input


@pytest.mark.parametrize("spacing", [40, 80])
def test_conv_decode_corrects_scattered_errors_and_erasures(spacing):
    rng = np.random.default_rng(spacing)
    bits = rng.integers(0, 2, 4000).astype(np.uint8)
    coded = conv_encode_model(bits)
    llr = hard_llr(coded)
    flipped = llr.copy()
    flipped[3::2 * spacing] *= -1  # one wrong channel bit every `spacing` information bits
    flipped[spacing + 1::4 * spacing] *= -1  # and some in the other output
    assert np.array_equal(conv_decode(flipped), bits)
    erased = llr.copy()
    erased[7::spacing] = np.nan  # NaN: an erasure
    assert np.array_equal(conv_decode(erased), bits)
    # one confident wrong value among weak right ones does not win
    weak = hard_llr(coded, 0.5)
    weak[101] = -weak[101] * 4
    assert np.array_equal(conv_decode(weak), bits)


def test_conv_decode_single_error_anywhere_in_a_short_block():
    bits = np.array([1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1] * 3, np.uint8)
    llr = hard_llr(conv_encode_model(bits))
    for i in range(llr.size - 12):  # the last bits have too little code behind them
        bad = llr.copy()
        bad[i] = -bad[i]
        assert np.array_equal(conv_decode(bad), bits), i


def test_conv_decode_nan_and_infinity_are_defined():
    n = 300
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2, n).astype(np.uint8)
    coded = conv_encode_model(bits)
    # all NaN is all erasures: exactly the result of all zeros
    assert np.array_equal(conv_decode(np.full(2 * n, np.nan, np.float32)), conv_decode(np.zeros(2 * n, np.float32)))
    # infinities, huge finite values and NaN mixed never fault and keep the certain bits
    llr = hard_llr(coded, 2.0)
    llr[::5] = np.where(coded[::5] == 0, np.inf, -np.inf)
    llr[1::7] = np.nan
    llr[2::11] = np.where(coded[2::11] == 0, 3e38, -3e38)
    assert np.array_equal(conv_decode(llr), bits)
    # a contradiction between two certain values still decodes to bits
    clash = hard_llr(coded, np.inf)
    clash[50] = -clash[50]
    got = conv_decode(clash)
    assert got.shape == (n,) and set(np.unique(got)) <= {0, 1}
    # extreme alternating garbage: the metrics never overflow into NaN decisions
    garbage = np.tile(np.array([3e38, -np.inf, np.nan, -3e38, np.inf, 1e-45], np.float32), 20000)
    assert set(np.unique(conv_decode(garbage))) <= {0, 1}


def test_conv_decode_vector_and_portable_kernels_agree():
    rng = np.random.default_rng(11)
    for ebno in (-2.0, 1.0, 4.0):
        bits = rng.integers(0, 2, 3001).astype(np.uint8)
        llr = noisy_llr(conv_encode_model(bits), ebno, rng)
        llr[::97] = np.nan
        llr[5::113] = np.inf
        llr[9::127] = 0.0
        assert np.array_equal(conv_decode(llr), velm._conv_decode_portable(llr))
    ties = np.tile(np.array([1, -1, -1, 1, 0, 0], np.float32), 500)  # many equal metrics
    assert np.array_equal(conv_decode(ties), velm._conv_decode_portable(ties))


def test_conv_decode_beats_uncoded_bpsk_at_3db():
    rng = np.random.default_rng(2024)
    n = 20000
    bits = rng.integers(0, 2, n).astype(np.uint8)
    llr = noisy_llr(conv_encode_model(bits), 3.0, rng)
    ber = np.count_nonzero(conv_decode(llr) != bits) / n
    uncoded = 0.5 * math.erfc(math.sqrt(10 ** 0.3))  # 0.0229
    assert ber <= uncoded / 10, ber


def test_conv_decode_out_and_bad_inputs():
    bits = np.array([0, 1, 1, 0, 1, 0, 0, 1], np.uint8)
    llr = hard_llr(conv_encode_model(bits))
    out = np.full(12, 7, np.uint8)
    got = conv_decode(llr, out=out)
    assert got.base is out and np.array_equal(got, bits) and np.all(out[8:] == 7)
    assert np.array_equal(conv_decode(llr, out=None), bits)
    # `out` may even share the input's memory: every LLR is read before a bit is written
    shared = llr.copy()
    assert np.array_equal(conv_decode(shared, out=shared.view(np.uint8)), bits)
    with pytest.raises(ValueError, match=r"^out has 7 elements, need >= 8$"):
        conv_decode(llr, out=np.zeros(7, np.uint8))
    ro = np.zeros(8, np.uint8)
    ro.flags.writeable = False
    for bad in (np.zeros(8, np.int8), ro, np.zeros(16, np.uint8)[::2], [0] * 8):
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
            conv_decode(llr, out=bad)
    with pytest.raises(ValueError, match=r"^llr must hold an even number of values \(two per information bit\), got 3$"):
        conv_decode(np.zeros(3, np.float32))
    with pytest.raises(TypeError, match="llr"):
        conv_decode(None)
    for bad in (np.zeros(4, np.float64), np.zeros(4, np.complex64), np.zeros(4, np.int32), "ab"):
        with pytest.raises((TypeError, ValueError)):
            conv_decode(bad)  # float64 -> float32 is not a safe cast
    with pytest.raises(TypeError):
        conv_decode()
    with pytest.raises(TypeError):
        conv_decode(llr, bogus=1)


def _chunks(llr, rng):
    i = 0
    while i < llr.size:
        step = 2 * int(rng.integers(0, 400))
        yield llr[i:i + step]
        i += step


@pytest.mark.parametrize("traceback", [1, 16, 64, 300])
def test_conv_decoder_chunks_equal_one_call(traceback):
    rng = np.random.default_rng(traceback)
    bits = rng.integers(0, 2, 5000).astype(np.uint8)
    llr = noisy_llr(conv_encode_model(bits), 2.0, rng)
    one = ConvDecoder(traceback)
    whole = np.concatenate([one.decode(llr), one.flush()])
    parts = ConvDecoder(traceback=traceback)
    pieces = []
    for c in _chunks(llr, rng):
        want = parts.decode_max_out(c.size)
        got = parts.decode(c)
        assert got.size == want
        pieces.append(got)
    assert parts.pending == whole.size - sum(p.size for p in pieces)
    pieces.append(parts.flush())
    assert parts.pending == 0
    assert np.array_equal(np.concatenate(pieces), whole)
    assert whole.size == bits.size


def test_conv_decoder_decodes_streams_and_matches_the_block_decoder():
    rng = np.random.default_rng(3)
    d = ConvDecoder()
    assert d.traceback == 64 and d.pending == 0
    # noiseless: exact whatever the length
    bits = rng.integers(0, 2, 3000).astype(np.uint8)
    llr = hard_llr(conv_encode_model(bits))
    assert np.array_equal(np.concatenate([d.decode(llr), d.flush()]), bits)
    # nothing decided before traceback + block bits are held; flush then traces back from
    # the best state over the whole stream, which is exactly the block decoder
    noisy = noisy_llr(conv_encode_model(bits[:300]), 1.0, rng)
    assert d.decode(noisy).size == 0 and d.pending == 300
    assert np.array_equal(d.flush(), conv_decode(noisy))
    # every decided bit has `traceback` bits behind it
    assert d.decode_max_out(2 * 319) == 0 and d.decode_max_out(2 * 320) == 256
    assert d.decode_max_out(2 * 320 + 1) == 256  # an odd count is sized as the even part
    # a flush starts a new stream from the all-zero register
    d.decode(llr[:100])
    d.flush()
    assert np.array_equal(np.concatenate([d.decode(llr), d.flush()]), bits)
    d.decode(llr[:100])
    d.reset()
    assert d.pending == 0
    assert np.array_equal(np.concatenate([d.decode(llr), d.flush()]), bits)
    # long noisy stream: near the block decoder
    bits = rng.integers(0, 2, 20000).astype(np.uint8)
    noisy = noisy_llr(conv_encode_model(bits), 3.0, rng)
    streamed = np.concatenate([d.decode(noisy), d.flush()])
    assert np.count_nonzero(streamed != bits) <= np.count_nonzero(conv_decode(noisy) != bits) + 10


def test_conv_decoder_snapshot_resumes_exactly():
    rng = np.random.default_rng(8)
    llr = noisy_llr(conv_encode_model(rng.integers(0, 2, 4000).astype(np.uint8)), 1.5, rng)
    d = ConvDecoder(traceback=40)
    d.decode(llr[:1234])
    blob = d.get_state()
    assert blob[:4] == b"VITD" and len(blob) == d.state_bytes() == 16 + 24 + 256 + 8 * (40 + 256)
    rest = np.concatenate([d.decode(llr[1234:]), d.flush()])
    e = ConvDecoder(traceback=40)
    e.set_state(blob)
    assert e.pending == 617 - 2 * 256
    assert np.array_equal(np.concatenate([e.decode(llr[1234:]), e.flush()]), rest)
    # another depth has another blob size
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        ConvDecoder(traceback=41).set_state(blob)
    # everything is checked before anything is assigned
    e.decode(llr[:500])
    state = e.get_state()

    def patched(offset, value):
        b = bytearray(blob)
        b[offset:offset + len(value)] = value
        return bytes(b)

    for bad in (patched(16, (41).to_bytes(4, "little")),           # another traceback
                patched(24, (296).to_bytes(8, "little")),          # held >= traceback + block
                patched(24, (2**63).to_bytes(8, "little")),
                patched(40 + 4 * 5, np.float32(np.nan).tobytes()),  # a metric no decoder holds
                patched(40 + 4 * 9, np.float32(np.inf).tobytes()),
                patched(40, np.float32(-1e20).tobytes())):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            e.set_state(bad)
        assert e.get_state() == state


def test_conv_decoder_arguments():
    for bad in (0, -1, 2**20 + 1, 2**70):
        with pytest.raises((ValueError, OverflowError)):
            ConvDecoder(traceback=bad)
    with pytest.raises(ValueError, match="^traceback must be between 1 and 1048576, got 0$"):
        ConvDecoder(0)
    with pytest.raises(TypeError):
        ConvDecoder("64")
    assert ConvDecoder(2**20).traceback == 2**20
    d = ConvDecoder(8)
    llr = hard_llr(conv_encode_model(np.ones(400, np.uint8)))
    state = d.get_state()
    with pytest.raises(ValueError, match="^llr must hold an even number"):
        d.decode(llr[:5])
    for bad in (None, np.zeros(4), np.zeros(4, np.complex64)):
        with pytest.raises(TypeError):
            d.decode(bad)
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 256$"):
        d.decode(llr, out=np.zeros(3, np.uint8))
    with pytest.raises(TypeError, match="^out must be"):
        d.decode(llr, out=np.zeros(800, np.uint8)[::2])
    assert d.get_state() == state  # refused calls change nothing
    out = np.full(300, 9, np.uint8)
    got = d.decode(llr, out=out)
    assert got.base is out and got.size == 256 and np.all(got == 1) and np.all(out[256:] == 9)
    # an `out` sharing the input's memory: the input is read as it was
    e = ConvDecoder(8)
    buf = llr.copy()
    got = e.decode(buf, out=buf.view(np.uint8))
    assert got.size == 256 and np.all(got == 1)
    with pytest.raises(ValueError, match=r"^out has 2 elements, need >= 144$"):
        d.flush(out=np.zeros(2, np.uint8))
    got = d.flush(out=np.zeros(150, np.uint8))
    assert got.size == 144 and np.all(got == 1)
    assert d.flush().size == 0


def test_conv_decoder_hostile_conversion_and_threads():
    import threading

    d = ConvDecoder(16)
    llr = hard_llr(conv_encode_model(np.zeros(2000, np.uint8)))

    class Destroys:
        def __array__(self, dtype=None, copy=None):
            d.destroy()
            return llr

    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.decode(Destroys())

    class Recreates:
        def __array__(self, dtype=None, copy=None):
            d.__init__(traceback=16)
            return llr

    d.__init__(16)
    d.decode(llr[:100])
    # the call finishes on the record it started with (50 bits held, then 2000 more); the
    # new record is untouched
    got = d.decode(Recreates())
    assert got.size == (50 + 2000 - 16) // 256 * 256 and np.all(got == 0)
    assert d.pending == 0

    stop = threading.Event()

    def churn():
        while not stop.is_set():
            d.destroy()
            d.__init__(16)

    t = threading.Thread(target=churn)
    t.start()
    try:
        for _ in range(300):
            try:
                got = d.decode(llr)
                assert np.all(got == 0)
                d.flush()
            except RuntimeError as e:
                assert str(e) == "destroyed"
    finally:
        stop.set()
        t.join()
