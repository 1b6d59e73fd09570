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


# ---------------------------------------------------------------------------------------
# The streaming synthesiser against the NumPy/SciPy idiom that builds the same signal.

def synth_rows():
    from scipy import signal

    fs, f = 1e6, 12345.0
    w = 2 * np.pi * f / fs
    t = np.arange(N, dtype=np.float64)
    rng = np.random.default_rng(5)

    def carrier():  # the fastest NumPy carrier: float32 cos/sin of the wrapped phase
        ph = np.mod(w * t, 2 * np.pi).astype(np.float32)
        c = np.empty(N, np.complex64)
        c.real = np.cos(ph)
        c.imag = np.sin(ph)
        return c

    # bpsk, RRC sps 8 (65 taps), carrier, noise
    sps = 8
    taps = velm.rrc_taps(0.35, sps, 4)
    h = taps * np.float32(np.sqrt(sps))
    bpsk = velm._SynthEngine(type="bpsk", fs=fs, freq=f, snr=10.0, sps=sps, pn_length=15)
    bpsk.set_rrc(taps)
    pn15 = velm.PN(seed=1, length=15)
    amp_b = np.float32(velm.velm_awgn_amplitude(10 - 10 * np.log10(sps), 1.0))

    def bpsk_idiom():
        chips = pn15.generate(N // sps + 1)
        syms = (1 - 2 * chips.astype(np.float32))
        y = signal.upfirdn(h, syms, up=sps)[:N] * carrier()
        return y + amp_b * rng.standard_normal(2 * N, dtype=np.float32).view(np.complex64)

    # tone and noise
    tone = velm._SynthEngine(type="tone", fs=fs, freq=f, snr=10.0)
    amp_t = np.float32(velm.velm_awgn_amplitude(10.0, 1.0))

    def tone_idiom():
        n = amp_t * rng.standard_normal(2 * N, dtype=np.float32).view(np.complex64)
        return carrier() + n

    # qpsk, sps 4, no shaper, no noise
    qpsk = velm._SynthEngine(type="qpsk", sps=4, pn_length=15)
    pts = (np.array([1, 1, -1, -1]) + 1j * np.array([1, -1, 1, -1])).astype(np.complex64) * np.float32(0.70710677)

    mls_state = np.ones(15, np.int8)

    def qpsk_idiom_scipy():  # chips from scipy's m-sequence generator
        c = signal.max_len_seq(15, state=mls_state.copy(), length=N // 2)[0].astype(np.uint8)
        return np.repeat(pts[(c[0::2] << 1) | c[1::2]], 4)

    def qpsk_idiom_pn():  # chips from velm.PN: only the mapping and the repeat are NumPy's
        c = pn15.generate(N // 2)
        return np.repeat(pts[(c[0::2] << 1) | c[1::2]], 4)

    return [
        Row("_SynthEngine bpsk rrc sps8 + LO + noise", N, lambda: bpsk.steps(N), bpsk_idiom,
            "PN chips -> upfirdn(h, syms, 8) * (cos + 1j sin) + standard_normal"),
        Row("_SynthEngine tone + noise", N, lambda: tone.steps(N), tone_idiom,
            "f32 cos/sin of wrapped phase + standard_normal(2n, f32)"),
        Row("_SynthEngine qpsk sps4 (no shaper/noise)", N, lambda: qpsk.steps(N), qpsk_idiom_scipy,
            "max_len_seq chips -> np.repeat(points[(c0 << 1) | c1], 4)"),
        Row("_SynthEngine qpsk sps4 (vs velm.PN chips)", N, lambda: qpsk.steps(N), qpsk_idiom_pn,
            "velm.PN chips -> np.repeat(points[(c0 << 1) | c1], 4)"),
    ]


_velm_rows_before_synth = rows


def rows():  # noqa: F811  (the synthesiser rows join the module's table)
    return _velm_rows_before_synth() + synth_rows()
