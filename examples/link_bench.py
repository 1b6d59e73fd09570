"""End-to-end link test bench: framed payloads over a noisy PSK channel, swept over Eb/N0.

Uncoded chain: each frame is [ 32-bit sync marker 1ACFFC1D | random payload | CRC-16 ],
sent after a run of random idle bits. It is mapped to BPSK or QPSK, optionally quantised
through an ADC model, and Gaussian noise is added at the requested Eb/N0; every third
frame also gets an unknown 180 degree carrier phase flip. The receiver soft-demaps, takes
hard decisions, searches for the marker in either polarity with a tolerance sized for its
search window, corrects the polarity and checks the CRC.

Each point runs until it has seen --min-errors bit errors (or --max-bits bits), through
ondrix.sweep: every block of frames is simulated from a seed derived from (--seed, Eb/N0,
block index), so a point measures the same alone or inside any sweep, in this process or
on a Dask cluster (--workers N starts a local one, --scheduler ADDRESS uses a running one).
Rows print as points settle; Ctrl-C stops the sweep and prints the points finished so far.

    python examples/link_bench.py                        # BPSK, 0..10 dB
    python examples/link_bench.py --mod qpsk --adc-bits 6 --plot ber.png
    python examples/link_bench.py --workers 8 --min-errors 1000

Everything on the signal path is ondrix: qfmt (marker bits, ADC), velm (CRC-16, noise
amplitude), konst (mapping, soft demapping), source (channel noise) and detection (sync
search and its tolerance); NumPy only glues arrays together.
"""
from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass
from typing import Any

import numpy as np

from ondrix import detection, konst, qfmt, source, sweep as sweeps, velm

MARKER_HEX = "1ACFFC1D"
DEFAULT_PAYLOAD_BITS = 1024      # shared by sweep() and the command line
DEFAULT_IDLE_BITS = 64
DEFAULT_MIN_ERRORS = 100
DEFAULT_MAX_BITS = 10_000_000
DEFAULT_BLOCK_FRAMES = 64
SYNC_PFA = 1e-3                  # false-sync probability the marker tolerance is sized for


def make_noise(seed: int, amplitude: float):
    """Channel noise: complex Gaussian, independent parts of standard deviation `amplitude`."""
    return source.AWGN(seed=seed, amplitude=amplitude)


def bpsk_theory(ebn0_db: float) -> float:
    """Bit error rate of BPSK (and Gray QPSK) over AWGN: Q(sqrt(2 Eb/N0))."""
    return 0.5 * math.erfc(math.sqrt(10 ** (ebn0_db / 10)))


def marker_bits() -> np.ndarray:
    out = np.empty(32, np.uint8)
    if qfmt.hex_to_bin(MARKER_HEX, out, 0) != 32:
        raise RuntimeError("marker expansion failed")
    return out


def sync_tolerance(window_bits: int) -> int:
    """Largest marker bit-error tolerance keeping false syncs in the window below SYNC_PFA."""
    with detection.SyncFinder(marker_bits()) as f:
        return max(0, f.max_errors_for(window_bits, SYNC_PFA))


def adc_label(adc_bits: int) -> str:
    return f"{adc_bits}-bit ADC" if adc_bits else "no ADC"


class Channel:
    """PSK mapping, phase flips, Gaussian noise and the optional ADC, shared by both chains."""

    def __init__(self, mod: str, adc_bits: int):
        self.m = {"bpsk": 2, "qpsk": 4}[mod]
        self.b = konst.konst_bits_per_symbol(self.m)
        self.adc_bits = adc_bits

    def modulate(self, bits: np.ndarray) -> np.ndarray:
        """Bits (a multiple of bits per symbol, LSB first within a symbol) to unit-energy symbols."""
        groups = bits.reshape(-1, self.b)
        labels = np.zeros(groups.shape[0], np.uint8)
        for q in range(self.b):
            labels |= groups[:, q] << q
        return konst.konst_map(labels, self.m)

    def noise_amplitude(self, esn0_db: float) -> float:
        return velm.velm_awgn_amplitude(esn0_db, 1.0)      # unit-power symbols

    def receive(self, tx: np.ndarray, amplitude: float, noise_seed: int) -> tuple[np.ndarray, float]:
        """Noise (and the ADC) on the symbols; returns the received symbols and N0."""
        with make_noise(noise_seed, amplitude) as noise:
            rx = tx + noise.generate(tx.size)
        if self.adc_bits:
            # full scale at amplitude 2 (+6 dBFS) leaves headroom for the noise; TPDF dither on
            with qfmt.ADC(self.adc_bits, 6.0, 1) as adc:
                codes = adc.steps(rx.view(np.float32))
                rx = (codes / adc.scale).astype(np.float32).view(np.complex64)
        return rx, 2.0 * amplitude * amplitude

    def soft(self, rx: np.ndarray, n0: float) -> np.ndarray:
        llr = np.empty(rx.size * self.b, np.float32)
        konst.konst_soft_demap(rx, llr, self.m, n0)
        return llr


@dataclass(frozen=True)
class UncodedTrial:
    """One block of uncoded frames at one Eb/N0: the trial ondrix.sweep calls."""

    mod: str = "bpsk"
    payload_bits: int = DEFAULT_PAYLOAD_BITS
    idle_bits: int = DEFAULT_IDLE_BITS
    adc_bits: int = 0

    def __call__(self, ebn0_db: float, rng_seed: int, n_bits: int) -> dict[str, int]:
        ch = Channel(self.mod, self.adc_bits)
        rng = np.random.default_rng(rng_seed)
        frames = max(1, -(-n_bits // self.payload_bits))
        marker = marker_bits()
        body = 32 + self.payload_bits + 16
        pad = (-(self.idle_bits + body)) % ch.b
        width = self.idle_bits + body + pad
        payload = rng.integers(0, 2, (frames, self.payload_bits), dtype=np.uint8)
        tx_bits = rng.integers(0, 2, (frames, width), dtype=np.uint8)      # idle and pad bits
        start = self.idle_bits
        tx_bits[:, start:start + 32] = marker
        tx_bits[:, start + 32:start + 32 + self.payload_bits] = payload
        crc_at = start + 32 + self.payload_bits
        for i in range(frames):
            qfmt.int_to_bin(velm.crc16(payload[i]), 16, tx_bits[i, crc_at:crc_at + 16], 0)
        sym = ch.modulate(tx_bits.ravel()).reshape(frames, -1)
        sym[2::3] *= -1                      # every third frame: unknown 180 degree flip
        esn0_db = velm.velm_ebno_to_snr_db(ebn0_db, ch.b, 1.0)   # one sample per symbol
        rx, n0 = ch.receive(sym.ravel(), ch.noise_amplitude(esn0_db), int(rng.integers(2**63)))
        rx_bits = (ch.soft(rx, n0) < 0).astype(np.uint8).reshape(frames, width)
        flip = np.zeros((frames, 1), np.uint8)
        flip[2::3] = 1
        got = rx_bits[:, start + 32:start + 32 + self.payload_bits] ^ flip   # true polarity
        bit_errors = int(np.count_nonzero(got != payload))
        tolerance = sync_tolerance(self.idle_bits + 1)
        synced = crc_ok = 0
        with detection.SyncFinder(marker) as finder:
            for i in range(frames):
                hit = finder.find(rx_bits[i], tolerance)
                if not (hit.found and hit.offset == start):
                    continue
                synced += 1
                frame = rx_bits[i, start + 32:crc_at + 16] ^ np.uint8(hit.inverted)
                carried = qfmt.bin_to_int(frame[self.payload_bits:], 0)
                crc_ok += velm.crc16(frame[:self.payload_bits]) == carried
        return {"bits": frames * self.payload_bits, "bit_errors": bit_errors, "frames": frames,
                "frame_errors": frames - int(crc_ok), "synced": synced}


def point_key(ebn0_db: float) -> int:
    """Block seeds follow the Eb/N0 value, not its place in the sweep."""
    return round(ebn0_db * 1000)


def sweep(ebn0_list, *, chain: str = "uncoded", mod: str = "bpsk", payload_bits: int = DEFAULT_PAYLOAD_BITS,
          idle_bits: int = DEFAULT_IDLE_BITS, adc_bits: int = 0, seed: int = 1,
          min_errors: int = DEFAULT_MIN_ERRORS, max_bits: int = DEFAULT_MAX_BITS,
          block_frames: int = DEFAULT_BLOCK_FRAMES, client: Any = None, workers: int | None = None,
          progress: bool = False, on_point=None) -> sweeps.SweepResult:
    """Run one chain over the Eb/N0 list through ondrix.sweep and return its table."""
    if chain != "uncoded":
        raise ValueError(f"chain must be 'uncoded', got {chain!r}")
    trial = UncodedTrial(mod, payload_bits, idle_bits, adc_bits)
    _ship_by_value(client, workers)
    return sweeps.run(trial, list(ebn0_list), seed=seed, min_errors=min_errors, max_bits=max_bits,
                      block_bits=block_frames * payload_bits, client=client, workers=workers,
                      progress=progress, on_point=on_point, point_key=point_key)


def _ship_by_value(client: Any, workers: int | None) -> None:
    """Workers cannot import this example by name, so its trials travel by value."""
    if (client is None and workers is None) or __name__ == "__main__":
        return
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[__name__])


# ---------------------------------------------------------------------------------------
# output

def uncoded_header(mod: str, adc_bits: int, idle_bits: int) -> str:
    return (f"Uncoded {mod.upper()} link, {adc_label(adc_bits)}, marker {MARKER_HEX}, "
            f"sync tolerance {sync_tolerance(idle_bits + 1)} bits\n"
            f"{'Eb/N0 dB':>8} {'BER':>10} {'95% CI':>21} {'theory':>10} {'ratio':>6} "
            f"{'sync':>7} {'CRC ok':>7} {'frames':>8}")


def uncoded_line(r: sweeps.Row) -> str:
    lo, hi = r.ber_ci
    theory = bpsk_theory(r.point)
    ratio = f"{r.ber / theory:>6.2f}" if r.bit_errors and theory > 0 else f"{'-':>6}"
    ber = f"{r.ber:>10.3e}" if r.bit_errors else f"{'< ' + format(hi, '.1e'):>10}"
    mark = "" if r.settled else "  (partial)"
    return (f"{r.point:>8.1f} {ber} [{lo:.2e}, {hi:.2e}] {theory:>10.3e} {ratio} "
            f"{r.counts.get('synced', 0) / r.frames:>7.1%} {1 - r.fer:>7.1%} {r.frames:>8}{mark}")


def plot(results: dict[str, sweeps.SweepResult], mod: str, adc_bits: int, path: str) -> bool:
    """Measured rates with Wilson bars against theory; zero-error points as upper bounds."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: pip install '.[examples]' for --plot", file=sys.stderr)
        return False
    xs = [r.point for res in results.values() for r in res]
    if not xs:
        return False
    fine = np.linspace(min(xs), max(xs), 200)
    fig, ax = plt.subplots(figsize=(7, 5))
    ax.semilogy(fine, [bpsk_theory(e) for e in fine], "-", color="0.4", label="uncoded BPSK theory")
    styles = {"uncoded": ("C0", "o", "uncoded BER")}
    floor = []
    for chain, res in results.items():
        color, marker, label = styles[chain]
        hit = [r for r in res if r.bit_errors]
        if hit:
            y = np.array([r.ber for r in hit])
            ci = np.array([r.ber_ci for r in hit])
            ax.errorbar([r.point for r in hit], y, yerr=[y - ci[:, 0], ci[:, 1] - y], fmt=marker,
                        color=color, capsize=3, label=f"{label} (95% CI)")
        zero = [r for r in res if not r.bit_errors]
        if zero:
            up = [r.ber_ci[1] for r in zero]
            floor += up
            ax.plot([r.point for r in zero], up, "v", color=color, markerfacecolor="none",
                    label=f"{label}: no errors, 95% upper bound")
    ax.set_xlabel("Eb/N0 (dB)")
    ax.set_ylabel("bit error rate")
    low = min([r.ber_ci[0] for res in results.values() for r in res if r.bit_errors] + floor + [1e-6])
    ax.set_ylim(max(low / 3, 1e-12), 0.5)
    ax.set_title(f"ondrix link bench: {mod.upper()}, {adc_label(adc_bits)}; "
                 f"{' and '.join(results)} chain{'s' if len(results) > 1 else ''}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


class _Formatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    pass


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=_Formatter)
    ap.add_argument("--mod", choices=["bpsk", "qpsk"], default="bpsk", help="modulation")
    ap.add_argument("--ebn0", type=float, nargs=3, metavar=("START", "STOP", "STEP"), default=[0.0, 10.0, 1.0],
                    help="Eb/N0 sweep in dB")
    ap.add_argument("--min-errors", type=int, default=DEFAULT_MIN_ERRORS,
                    help="a point settles after this many bit errors ...")
    ap.add_argument("--max-bits", type=int, default=DEFAULT_MAX_BITS, help="... or this many payload bits")
    ap.add_argument("--block-frames", type=int, default=DEFAULT_BLOCK_FRAMES,
                    help="frames per block, the unit of work handed to a worker")
    ap.add_argument("--payload-bits", type=int, default=DEFAULT_PAYLOAD_BITS, help="payload bits per frame")
    ap.add_argument("--idle-bits", type=int, default=DEFAULT_IDLE_BITS, help="random bits ahead of each frame")
    ap.add_argument("--adc-bits", type=int, default=0, help="quantise through an N-bit ADC (0: off)")
    ap.add_argument("--seed", type=int, default=1, help="sweep seed (non-negative)")
    engine = ap.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, metavar="N", help="run on a local Dask cluster of N processes")
    engine.add_argument("--scheduler", metavar="ADDRESS", help="run on a running Dask scheduler (tcp://host:8786)")
    ap.add_argument("--plot", metavar="FILE.png", help="save the BER curves against theory")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = ap.parse_args(argv)
    if (args.min_errors < 1 or args.max_bits < 1 or args.block_frames < 1 or args.payload_bits < 1
            or args.idle_bits < 0 or not 0 <= args.adc_bits <= 64 or args.seed < 0):
        ap.error("min errors, max bits, block frames and payload bits must be positive, idle bits and "
                 "seed non-negative, ADC bits 0..64")
    if args.workers is not None and args.workers < 1:
        ap.error("--workers must be at least 1")
    start, stop, step = args.ebn0
    if step <= 0 or stop < start:
        ap.error("--ebn0 needs STOP >= START and STEP > 0")
    ebn0_list = [round(start + i * step, 6) for i in range(int(math.floor((stop - start) / step + 1e-9)) + 1)]

    client = None
    if args.workers or args.scheduler:
        try:
            import distributed
        except ImportError:
            ap.error("--workers and --scheduler need Dask: pip install '.[dask]'")
        client = sweeps.local_client(args.workers) if args.workers else distributed.Client(args.scheduler)
    progress = not args.no_progress and sys.stderr.isatty()
    results: dict[str, sweeps.SweepResult] = {}
    interrupted = False
    try:
        print(uncoded_header(args.mod, args.adc_bits, args.idle_bits), flush=True)
        res = sweep(ebn0_list, chain="uncoded", mod=args.mod, payload_bits=args.payload_bits,
                    idle_bits=args.idle_bits, adc_bits=args.adc_bits, seed=args.seed,
                    min_errors=args.min_errors, max_bits=args.max_bits, block_frames=args.block_frames,
                    client=client, progress=progress, on_point=lambda r: print(uncoded_line(r), flush=True))
        results["uncoded"] = res
        if res.interrupted:
            interrupted = True
            for r in res:
                if not r.settled:
                    print(uncoded_line(r))
            print("interrupted: the rows above are the points finished so far")
    finally:
        if client is not None:
            client.close()
    if args.plot and plot(results, args.mod, args.adc_bits, args.plot):
        print(f"saved {args.plot}")
    return 130 if interrupted else 0


if __name__ == "__main__":
    raise SystemExit(main())
