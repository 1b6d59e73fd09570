import binascii

import numpy as np

from common import Row
from ondrix import velm

N = 1 << 20


def py_pn(poly, seed, length, fibonacci, n):
    """The LFSR a user would write: a Python loop over an int register, chips into a bytearray."""
    mask = (1 << length) - 1
    taps = (1 | (poly << 1)) & mask
    top = length - 1
    reg = seed & mask
    out = bytearray(n)
    if fibonacci:
        for i in range(n):
            out[i] = reg & 1
            reg = (reg >> 1) | (((reg & taps).bit_count() & 1) << top)
    else:
        for i in range(n):
            b = reg & 1
            out[i] = b
            reg >>= 1
            if b:
                reg ^= poly
    return np.frombuffer(out, np.uint8)


def py_gold(taps_a, seed_a, taps_b, seed_b, length, n):
    mask = (1 << length) - 1
    top = length - 1
    a, b = seed_a, seed_b
    out = bytearray(n)
    for i in range(n):
        out[i] = ((a ^ b) >> top) & 1
        a = ((a << 1) | ((a & taps_a).bit_count() & 1)) & mask
        b = ((b << 1) | ((b & taps_b).bit_count() & 1)) & mask
    return np.frombuffer(out, np.uint8)


def rows():
    rng = np.random.default_rng(0)
    poly31 = velm.mls_poly(31)
    pn_g = velm.PN(poly31, 1, 31)
    pn_f = velm.PN(poly31, 1, 31, "fibonacci")
    gold = velm.Gold()
    bits = rng.integers(0, 2, N).astype(np.uint8)
    sf = 31
    code = velm.PN(seed=1, length=5).generate(sf)
    syms = velm.qpsk_map(rng.integers(0, 4, N // sf).astype(np.uint8))
    signs = 1 - 2 * code.astype(np.float32)
    return [
        Row("PN.generate galois L=31", N, lambda: pn_g.generate(N),
            lambda: py_pn(poly31, 1, 31, False, N), "python int LFSR loop -> bytearray"),
        Row("PN.generate fibonacci L=31", N, lambda: pn_f.generate(N),
            lambda: py_pn(poly31, 1, 31, True, N), "python int LFSR loop (bit_count parity)"),
        Row("Gold.generate CCSDS L=10", N, lambda: gold.generate(N),
            lambda: py_gold(934, 350, 567, 73, 10, N), "python two-register loop -> bytearray"),
        Row("crc16", N, lambda: velm.crc16(bits),
            lambda: binascii.crc_hqx(np.packbits(bits).tobytes(), 0xFFFF), "np.packbits + binascii.crc_hqx"),
        Row(f"dsss_spread sf={sf}", (N // sf) * sf, lambda: velm.dsss_spread(syms, code, sf),
            lambda: (syms[:, None] * signs[None, :]).ravel(), "(syms[:,None] * (1-2*code)).ravel()"),
    ]


def frame_rows():
    """Frame.bits(n): n copies of one built frame, against copying the same bytes with NumPy."""
    rows = []
    sync = velm.PN(seed=1, length=5).generate(13)
    for label, frame, n in [
        ("Frame.bits 1053-bit frame", velm.Frame(np.zeros(0, np.uint8), sync, np.zeros(0, np.uint8),
                                                 payload_kind="pn", payload_nbits=1024, payload_reg_bits=10,
                                                 crc="crc16"), 1000),
        ("Frame.bits 45-bit frame", velm.Frame(np.zeros(0, np.uint8), sync, np.ones(16, np.uint8), crc="crc16"),
         20000),
    ]:
        src = np.tile(frame.bits(), n)
        out = np.empty_like(src)
        rows.append(Row(f"{label} x{n}", src.size, lambda f=frame, n=n, o=out: f.bits(n, out=o),
                        lambda s=src, o=out: np.copyto(o, s), "np.copyto of the same bytes"))
    return rows


_rows_before_frames = rows


def rows():  # noqa: F811 - the frame rows join the module's table
    return _rows_before_frames() + frame_rows()
