"""M-PSK over an AWGN channel: measured symbol and bit error rates against theory.

Random labels -> konst_map -> complex Gaussian noise -> hard demap (konst_demap) and
soft demap (konst_soft_demap, hard decisions from the LLR signs), for BPSK, QPSK and
8-PSK over a sweep of Eb/N0.

    python examples/mpsk_demo.py [--symbols N] [--seed S]
"""
from __future__ import annotations

import argparse
import math

import numpy as np

from ondrix.konst import konst_bits_per_symbol, konst_demap, konst_map, konst_soft_demap


def q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def theory(m: int, ebn0_db: float) -> tuple[float, float]:
    """(symbol error rate, bit error rate) of Gray-coded M-PSK; 8-PSK by the nearest-neighbour bound."""
    b = konst_bits_per_symbol(m)
    ebn0 = 10 ** (ebn0_db / 10)
    if m == 2:
        p = q(math.sqrt(2 * ebn0))
        return p, p
    if m == 4:
        p = q(math.sqrt(2 * ebn0))
        return 1 - (1 - p) ** 2, p
    ser = 2 * q(math.sqrt(2 * b * ebn0) * math.sin(math.pi / m))
    return ser, ser / b


def run(m: int, ebn0_db: float, n: int, rng: np.random.Generator) -> tuple[float, float, float]:
    b = konst_bits_per_symbol(m)
    labels = rng.integers(0, m, n, dtype=np.uint8)
    tx = konst_map(labels, m)
    n0 = 1.0 / (b * 10 ** (ebn0_db / 10))  # unit-energy symbols: Es = 1 = b * Eb
    noise = rng.standard_normal(2 * n, dtype=np.float32).view(np.complex64) * np.float32(math.sqrt(n0 / 2))
    rx = tx + noise
    hard = konst_demap(rx, m)
    ser = float(np.mean(hard != labels))
    bits = ((labels[:, None] >> np.arange(b)) & 1).astype(np.uint8).ravel()
    ber = float(np.mean(((hard[:, None] >> np.arange(b)) & 1).ravel() != bits))
    llr = np.empty(n * b, np.float32)
    konst_soft_demap(rx, llr, m, n0)
    soft_ber = float(np.mean((llr < 0).astype(np.uint8) != bits))
    return ser, ber, soft_ber


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--symbols", type=int, default=200_000, help="symbols per point (default 200000)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    print(f"{'M':>2} {'Eb/N0 dB':>8} {'SER':>10} {'SER theory':>10} {'BER':>10} {'BER theory':>10} {'BER soft':>10}")
    for m in (2, 4, 8):
        for ebn0_db in range(0, 11, 2):
            ser, ber, soft = run(m, ebn0_db, args.symbols, rng)
            ser_t, ber_t = theory(m, ebn0_db)
            print(f"{m:>2} {ebn0_db:>8} {ser:>10.3e} {ser_t:>10.3e} {ber:>10.3e} {ber_t:>10.3e} {soft:>10.3e}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
