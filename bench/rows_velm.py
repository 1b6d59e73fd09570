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
    ] + conv_rows()


# ---------------------------------------------------------------------------------------
# Viterbi decoder of the K = 7 rate-1/2 inner code against komm's.

CONV_G = (0x79, 0x5B)  # the second output is inverted


def conv_encode(bits):
    """The inner code in NumPy: output j of step i is the parity of the register taps of
    generator j over (input i, inputs i-1 .. i-6)."""
    n = bits.size
    padded = np.concatenate([np.zeros(6, np.uint8), bits])
    out = np.empty((n, 2), np.uint8)
    for j, g in enumerate(CONV_G):
        acc = np.zeros(n, np.uint8)
        for k in range(7):
            if g >> k & 1:  # register bit k holds the input 6 - k steps back
                acc ^= padded[k:k + n]
        out[:, j] = acc ^ j
    return out.ravel()


def bpsk_llr(coded, ebno_db, rng):
    """Rate-1/2 BPSK over AWGN at Eb/N0, LLRs 2y/sigma^2 in float32."""
    sigma2 = 1.0 / (2 * 0.5 * 10 ** (ebno_db / 10))
    y = (1.0 - 2.0 * coded.astype(np.float32)) + rng.normal(0.0, np.sqrt(sigma2), coded.size).astype(np.float32)
    return y * np.float32(2 / sigma2)


def komm_decoder(n):
    import komm

    # komm numbers the register the other way round (0o117 = 0x4F and 0o155 = 0x6D are the
    # generators bit-reversed) and does not invert the second output.
    code = komm.ConvolutionalCode(feedforward_polynomials=[[0o117, 0o155]])
    term = komm.TerminatedConvolutionalCode(code, num_blocks=n, mode="direct-truncation")
    dec = komm.ViterbiDecoder(term, input_type="soft")
    flip = np.tile(np.float32([1, -1]), n)
    return lambda llr: dec.decode(llr[:2 * n] * flip)


def conv_rows():
    try:
        import komm  # noqa: F401
    except ImportError:
        return []
    rng = np.random.default_rng(1)
    small, big = 1 << 14, 1 << 20
    llr = bpsk_llr(conv_encode(rng.integers(0, 2, big).astype(np.uint8)), 3.0, rng)
    out = np.empty(big, np.uint8)
    komm_small = komm_decoder(small)
    # the two decoders agree on these LLRs
    assert np.array_equal(np.asarray(komm_small(llr)).astype(np.uint8), velm.conv_decode(llr[:2 * small]))
    head = llr[:2 * small]
    return [
        Row("conv_decode 2^14 bits (Eb/N0 3 dB)", small, lambda: velm.conv_decode(head, out=out),
            lambda: komm_small(llr), "komm ViterbiDecoder(soft).decode"),
        # komm needs about 30 us per bit: timed on 2^14 bits, compared per bit
        Row("conv_decode 2^20 bits (Eb/N0 3 dB)", big, lambda: velm.conv_decode(llr, out=out),
            lambda: komm_small(llr), "komm ViterbiDecoder(soft).decode, on 2^14", baseline_n=small),
    ]


def notes():
    import time

    rng = np.random.default_rng(5)
    lines = []
    for k in (14, 20):
        n = 1 << k
        llr = bpsk_llr(conv_encode(rng.integers(0, 2, n).astype(np.uint8)), 3.0, rng)
        out = np.empty(n, np.uint8)
        best = float("inf")
        for _ in range(7):
            t0 = time.perf_counter()
            velm.conv_decode(llr, out=out)
            best = min(best, time.perf_counter() - t0)
        lines.append(f"conv_decode 2^{k} bits: {n / best / 1e6:.1f} Mbit/s decoded")
    # the streaming decoder over 2^20 bits in chunks of 2^12 bits
    n, chunk = 1 << 20, 1 << 13
    llr = bpsk_llr(conv_encode(rng.integers(0, 2, n).astype(np.uint8)), 3.0, rng)
    dec = velm.ConvDecoder()
    out = np.empty(chunk, np.uint8)
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for i in range(0, llr.size, chunk):
            dec.decode(llr[i:i + chunk], out=out)
        dec.flush()
        best = min(best, time.perf_counter() - t0)
    lines.append(f"ConvDecoder(traceback=64).decode, 2^20 bits in chunks of 2^12: {n / best / 1e6:.1f} Mbit/s")
    # decoded BER at Eb/N0 = 5 dB over 10^7 bits, in blocks of 2^20
    total, errors = 0, 0
    while total < 10_000_000:
        bits = rng.integers(0, 2, 1 << 20).astype(np.uint8)
        errors += int(np.count_nonzero(velm.conv_decode(bpsk_llr(conv_encode(bits), 5.0, rng)) != bits))
        total += bits.size
    lines.append(f"conv_decode BER at Eb/N0 5 dB: {errors} errors in {total} bits = {errors / total:.2e} "
                 "(target <= 1e-5)")
    return lines
