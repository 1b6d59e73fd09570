"""End-to-end link test bench: framed PN payload over a noisy PSK channel.

Each frame is [ 32-bit sync marker 1ACFFC1D | PN payload | CRC-16 ], sent after a few
random idle bits. The bench maps it to BPSK or QPSK, optionally quantises it through an
ADC model, adds complex Gaussian noise at the requested Eb/N0 and, on some frames, an
unknown 180 degree carrier phase offset. The receiver soft-demaps, takes hard decisions,
searches for the marker in either polarity with a tolerance sized for its search window,
corrects the polarity and checks the CRC. A sweep over Eb/N0 prints, per point, the
measured bit error rate against theory, the frame sync rate and the CRC pass rate.

    python examples/link_bench.py                       # BPSK, 0..10 dB
    python examples/link_bench.py --mod qpsk --adc-bits 6 --plot ber.png

Everything on the signal path is ondrix: velm (PN payload, CRC-16, noise amplitude),
qfmt (marker bits, CRC bits, ADC), konst (mapping, soft demapping), source (AWGN) and
detection (sync search and its tolerance); NumPy only glues arrays together.
"""
from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass

import numpy as np

from ondrix import detection, konst, qfmt, source, velm

MARKER_HEX = "1ACFFC1D"


@dataclass
class Point:
    ebn0_db: float
    bits: int = 0             # payload bits compared (all frames, true polarity)
    bit_errors: int = 0
    frames: int = 0
    synced: int = 0           # marker found at the right offset
    crc_ok: int = 0           # synced and CRC-16 passed

    @property
    def ber(self) -> float:
        return self.bit_errors / self.bits if self.bits else float("nan")

    @property
    def theory(self) -> float:
        # BPSK and Gray QPSK share the per-bit error rate Q(sqrt(2 Eb/N0))
        return 0.5 * math.erfc(math.sqrt(10 ** (self.ebn0_db / 10)))


def marker_bits() -> np.ndarray:
    out = np.empty(32, np.uint8)
    if qfmt.hex_to_bin(MARKER_HEX, out, 0) != 32:
        raise RuntimeError("marker expansion failed")
    return out


def crc_bits(payload: np.ndarray) -> np.ndarray:
    out = np.empty(16, np.uint8)
    qfmt.int_to_bin(velm.crc16(payload), 16, out, 0)
    return out


class Link:
    def __init__(self, mod: str, payload_bits: int, idle_bits: int, adc_bits: int, seed: int):
        self.m = {"bpsk": 2, "qpsk": 4}[mod]
        self.b = konst.konst_bits_per_symbol(self.m)
        self.payload_bits = payload_bits
        self.idle_bits = idle_bits
        self.adc_bits = adc_bits
        self.rng = np.random.default_rng(seed)
        self.seed = seed
        self.marker = marker_bits()
        self.pn = velm.PN(seed=1, length=15)
        self.finder = detection.SyncFinder(self.marker)
        # the marker may start anywhere in the idle run: every earlier offset is a chance
        # of a false frame, so the tolerance is the largest that keeps that below 1e-3
        window = idle_bits + 1
        self.max_errors = max(0, self.finder.max_errors_for(window, 1e-3))
        # full scale at amplitude 2 (+6 dBFS) leaves headroom for the noise; TPDF dither on
        self.adc = qfmt.ADC(adc_bits, 6.0, 1) if adc_bits else None

    def close(self):
        for obj in (self.pn, self.finder, self.adc):
            if obj is not None:
                obj.destroy()

    def frame(self) -> tuple[np.ndarray, np.ndarray]:
        """One transmitted bit stream (idle + frame + idle) and its payload."""
        payload = self.pn.generate(self.payload_bits)
        body = np.concatenate([self.marker, payload, crc_bits(payload)])
        idle = self.rng.integers(0, 2, self.idle_bits, dtype=np.uint8)
        tail = self.rng.integers(0, 2, (-(self.idle_bits + body.size)) % self.b, dtype=np.uint8)
        return np.concatenate([idle, body, tail]), payload

    def modulate(self, bits: np.ndarray) -> np.ndarray:
        # bits are LSB first within a symbol, as the soft demapper reports them
        groups = bits.reshape(-1, self.b).astype(np.uint8)
        labels = np.zeros(groups.shape[0], np.uint8)
        for q in range(self.b):
            labels |= groups[:, q] << q
        return konst.konst_map(labels, self.m)

    def channel(self, tx: np.ndarray, ebn0_db: float, awgn: source.AWGN, flip: bool) -> np.ndarray:
        if flip:
            tx = -tx  # 180 degree carrier phase offset, unknown to the receiver
        rx = tx + awgn.generate(tx.size)
        if self.adc is not None:
            codes = self.adc.steps(rx.view(np.float32))
            rx = (codes / self.adc.scale).astype(np.float32).view(np.complex64)
        return rx

    def receive(self, rx: np.ndarray, n0: float) -> np.ndarray:
        llr = np.empty(rx.size * self.b, np.float32)
        konst.konst_soft_demap(rx, llr, self.m, n0)
        return (llr < 0).astype(np.uint8)

    def run_point(self, ebn0_db: float, frames: int, progress=None) -> Point:
        point = Point(ebn0_db)
        snr_db = velm.velm_ebno_to_snr_db(ebn0_db, self.b, 1.0)  # one sample per symbol
        amplitude = velm.velm_awgn_amplitude(snr_db, 1.0)         # unit-power symbols
        n0 = 2.0 * amplitude * amplitude
        with source.AWGN(self.seed * 1000 + int(round(ebn0_db * 10)), amplitude) as awgn:
            for i in range(frames):
                bits, payload = self.frame()
                flip = bool(i % 3 == 2)
                rx_bits = self.receive(self.channel(self.modulate(bits), ebn0_db, awgn, flip), n0)
                # channel bit errors over the payload, with the true polarity
                start = self.idle_bits + self.marker.size
                truth = rx_bits[start:start + self.payload_bits] ^ np.uint8(flip)
                point.bits += self.payload_bits
                point.bit_errors += int(np.count_nonzero(truth != payload))
                point.frames += 1
                hit = self.finder.find(rx_bits, self.max_errors)
                if hit.found and hit.offset == self.idle_bits:
                    point.synced += 1
                    body = rx_bits[hit.offset + self.marker.size:]
                    if hit.inverted:
                        body = body ^ np.uint8(1)
                    got_payload = body[:self.payload_bits]
                    got_crc = body[self.payload_bits:self.payload_bits + 16]
                    if np.array_equal(crc_bits(got_payload), got_crc):
                        point.crc_ok += 1
                if progress is not None:
                    progress.update(1)
        return point


class _TextProgress:
    """A plain progress bar on stderr when tqdm is not installed."""

    def __init__(self, total: int):
        self.total, self.done, self.shown = total, 0, -1

    def update(self, n: int):
        self.done += n
        percent = 100 * self.done // self.total
        if percent == self.shown:
            return
        self.shown = percent
        filled = 30 * self.done // self.total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {percent:3d}% of {self.total} frames")
        sys.stderr.flush()

    def close(self):
        sys.stderr.write("\r" + " " * 60 + "\r")
        sys.stderr.flush()


def make_progress(total: int, enabled: bool):
    if not enabled or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
        return tqdm(total=total, unit="frame", file=sys.stderr, leave=False)
    except ImportError:
        return _TextProgress(total)


def sweep(ebn0_list, frames: int, mod="bpsk", payload_bits=1024, idle_bits=64, adc_bits=0, seed=1,
          progress=False) -> list[Point]:
    link = Link(mod, payload_bits, idle_bits, adc_bits, seed)
    bar = make_progress(frames * len(ebn0_list), progress)
    try:
        return [link.run_point(e, frames, bar) for e in ebn0_list]
    finally:
        if bar is not None:
            bar.close()
        link.close()


def print_table(points: list[Point], mod: str, max_errors: int | None = None) -> None:
    print(f"{mod.upper()} link, marker {MARKER_HEX}" + (f", sync tolerance {max_errors} bits" if max_errors is not None
                                                       else ""))
    print(f"{'Eb/N0 dB':>8} {'BER':>10} {'theory':>10} {'ratio':>6} {'sync':>7} {'CRC ok':>7} {'frames':>7}")
    for p in points:
        ratio = p.ber / p.theory if p.theory > 0 and p.bit_errors else float("nan")
        print(f"{p.ebn0_db:>8.1f} {p.ber:>10.3e} {p.theory:>10.3e} {ratio:>6.2f} "
              f"{p.synced / p.frames:>7.1%} {p.crc_ok / p.frames:>7.1%} {p.frames:>7}")


def plot(points: list[Point], mod: str, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: pip install '.[examples]' for --plot", file=sys.stderr)
        return False
    x = [p.ebn0_db for p in points]
    fine = np.linspace(min(x), max(x), 200)
    theory = [0.5 * math.erfc(math.sqrt(10 ** (e / 10))) for e in fine]
    fig, ax = plt.subplots(figsize=(6, 4.5))
    ax.semilogy(fine, theory, "-", label="theory Q(sqrt(2Eb/N0))")
    measured = [(p.ebn0_db, p.ber) for p in points if p.bit_errors]
    if measured:
        ax.semilogy(*zip(*measured), "o", label="measured")
    ax.set_xlabel("Eb/N0 (dB)")
    ax.set_ylabel("bit error rate")
    ax.set_title(f"ondrix link bench: {mod.upper()}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mod", choices=["bpsk", "qpsk"], default="bpsk")
    ap.add_argument("--ebn0", type=float, nargs=3, metavar=("START", "STOP", "STEP"), default=[0.0, 10.0, 1.0],
                    help="Eb/N0 sweep in dB (default 0 10 1)")
    ap.add_argument("--frames", type=int, default=200, help="frames per point (default 200)")
    ap.add_argument("--payload-bits", type=int, default=512)
    ap.add_argument("--idle-bits", type=int, default=64, help="random bits ahead of each frame")
    ap.add_argument("--adc-bits", type=int, default=0, help="quantise through an N-bit ADC (0: off)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--plot", metavar="FILE.png", help="save the BER curve against theory")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)
    if args.frames < 1 or args.payload_bits < 1 or args.idle_bits < 0 or not 0 <= args.adc_bits <= 64:
        ap.error("frames and payload bits must be positive, idle bits non-negative, ADC bits 0..64")
    start, stop, step = args.ebn0
    if step <= 0 or stop < start:
        ap.error("--ebn0 needs STOP >= START and STEP > 0")
    ebn0_list = [round(start + i * step, 6) for i in range(int(math.floor((stop - start) / step + 1e-9)) + 1)]
    points = sweep(ebn0_list, args.frames, args.mod, args.payload_bits, args.idle_bits, args.adc_bits, args.seed,
                   progress=not args.no_progress)
    with detection.SyncFinder(marker_bits()) as f:
        tolerance = max(0, f.max_errors_for(args.idle_bits + 1, 1e-3))
    print_table(points, args.mod, tolerance)
    if args.plot and plot(points, args.mod, args.plot):
        print(f"saved {args.plot}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
