"""Tail measurement of the two Gaussian noise sources: P(|x| > t) per component against
the exact normal tail erfc(t / sqrt(2)), for GaussNoise (full tails) beside AWGN (radius
capped at 5.77 sigma).

    python bench/tail_gauss.py [--log2-components 33] [--workers 4] [--bpsk-ebn0 12] [--json FILE]

Each source draws 2**log2_components components (real and imaginary parts of
2**(log2_components - 1) complex samples at amplitude 1), split over worker processes, one
seed per worker (seeds 1000 + worker). Intervals are 95% Poisson intervals of the count.

--bpsk-ebn0 DB adds an uncoded BPSK point: every component is the noise on one +1 symbol at
that Eb/N0 (sigma = 1/sqrt(2 Eb/N0)), an error when it falls below -sqrt(2 Eb/N0) sigma;
theory Q(sqrt(2 Eb/N0)) = erfc(sqrt(Eb/N0)) / 2 (12 dB: 9.0e-9).
"""
from __future__ import annotations

import argparse
import json
import math
import multiprocessing as mp
import pathlib
import time

import numpy as np

THRESHOLDS = (4.5, 5.0, 5.5, 5.7, 6.0, 6.5)
CHUNK = 1 << 20  # complex samples per generate call


def _count(job):
    kind, seed, samples, bpsk_t = job
    from ondrix import source
    gen = getattr(source, kind)(seed, 1.0)
    buf = np.empty(CHUNK, np.complex64)
    mag = np.empty(2 * CHUNK, np.float32)
    counts = [0] * len(THRESHOLDS)
    errors = 0
    peak = 0.0
    done = 0
    while done < samples:
        n = min(CHUNK, samples - done)
        comp = gen.generate(n, out=buf).view(np.float32)
        a = np.abs(comp, out=mag[:2 * n])
        signed = comp[a > min(THRESHOLDS[0], bpsk_t)]  # rare: every count is taken on these
        far = np.abs(signed)
        for i, t in enumerate(THRESHOLDS):
            counts[i] += int(np.count_nonzero(far > t))
        errors += int(np.count_nonzero(signed < -bpsk_t))
        if far.size:
            peak = max(peak, float(far.max()))
        done += n
    return kind, counts, peak, errors


def _poisson_interval(k):
    """95% interval of a Poisson mean from a count (Wilson-Hilferty / exact at 0)."""
    if k == 0:
        return 0.0, 3.689
    try:
        from scipy.stats import chi2
        return chi2.ppf(0.025, 2 * k) / 2, chi2.ppf(0.975, 2 * k + 2) / 2
    except ImportError:
        s = 1.96 * math.sqrt(k)
        return max(0.0, k - s), k + s + 1


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--log2-components", type=int, default=33)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--sources", default="GaussNoise,AWGN")
    ap.add_argument("--bpsk-ebn0", type=float, default=None, metavar="DB")
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args(argv)
    components = 1 << args.log2_components
    samples = components // 2
    per = -(-samples // args.workers)
    bpsk_t = math.sqrt(2 * 10 ** (args.bpsk_ebn0 / 10)) if args.bpsk_ebn0 is not None else math.inf
    jobs = []
    for kind in args.sources.split(","):
        left = samples
        for w in range(args.workers):
            n = min(per, left)
            if n > 0:
                jobs.append((kind, 1000 + w, n, bpsk_t))
            left -= n
    t0 = time.perf_counter()
    with mp.get_context("spawn").Pool(args.workers) as pool:
        results = pool.map(_count, jobs)
    elapsed = time.perf_counter() - t0
    table = []
    print(f"{components} components per source (2**{args.log2_components}), {args.workers} workers, {elapsed:.1f} s")
    print(f"{'source':<11} {'t':>4} {'count':>7} {'measured P(|x|>t)':>18} {'exact':>10} {'ratio':>6}  95% interval of ratio")
    for kind in args.sources.split(","):
        counts = np.sum([r[1] for r in results if r[0] == kind], axis=0)
        peak = max(r[2] for r in results if r[0] == kind)
        for t, k in zip(THRESHOLDS, counts):
            exact = math.erfc(t / math.sqrt(2))
            expect = exact * components
            lo, hi = _poisson_interval(int(k))
            row = dict(source=kind, threshold=t, count=int(k), measured=k / components, exact=exact,
                       ratio=k / expect, ratio_lo=lo / expect, ratio_hi=hi / expect, components=components)
            table.append(row)
            print(f"{kind:<11} {t:>4} {k:>7} {k / components:>18.4e} {exact:>10.4e} {k / expect:>6.3f}"
                  f"  [{lo / expect:.3f}, {hi / expect:.3f}]")
        print(f"{kind:<11} largest |component| seen: {peak:.4f}")
        if args.bpsk_ebn0 is not None:
            errors = sum(r[3] for r in results if r[0] == kind)
            theory = 0.5 * math.erfc(math.sqrt(10 ** (args.bpsk_ebn0 / 10)))
            lo, hi = _poisson_interval(errors)
            ber = errors / components
            table.append(dict(source=kind, bpsk_ebn0_db=args.bpsk_ebn0, bits=components, errors=errors, ber=ber,
                              theory=theory, ber_lo=lo / components, ber_hi=hi / components))
            print(f"{kind:<11} uncoded BPSK at Eb/N0 = {args.bpsk_ebn0} dB: {errors} errors in {components} bits,"
                  f" BER {ber:.3e} (95% [{lo / components:.3e}, {hi / components:.3e}]), theory {theory:.3e}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(table, indent=2))


if __name__ == "__main__":
    main()
