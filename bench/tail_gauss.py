"""Tail measurement of the two Gaussian noise sources: P(|x| > t) per component against
the exact normal tail erfc(t / sqrt(2)), for GaussNoise (full tails) beside AWGN (radius
capped at 5.77 sigma).

    python bench/tail_gauss.py [--log2-components 33] [--workers 4] [--json FILE]

Each source draws 2**log2_components components (real and imaginary parts of
2**(log2_components - 1) complex samples at amplitude 1), split over worker processes, one
seed per worker (seeds 1000 + worker). Intervals are 95% Poisson intervals of the count.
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
    kind, seed, samples = job
    from ondrix import source
    gen = getattr(source, kind)(seed, 1.0)
    buf = np.empty(CHUNK, np.complex64)
    mag = np.empty(2 * CHUNK, np.float32)
    counts = [0] * len(THRESHOLDS)
    peak = 0.0
    done = 0
    while done < samples:
        n = min(CHUNK, samples - done)
        comp = gen.generate(n, out=buf).view(np.float32)
        a = np.abs(comp, out=mag[:2 * n])
        far = a[a > THRESHOLDS[0]]  # rare: every other threshold is counted on these
        for i, t in enumerate(THRESHOLDS):
            counts[i] += int(np.count_nonzero(far > t))
        if far.size:
            peak = max(peak, float(far.max()))
        done += n
    return kind, counts, peak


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
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args(argv)
    components = 1 << args.log2_components
    samples = components // 2
    per = -(-samples // args.workers)
    jobs = []
    for kind in args.sources.split(","):
        left = samples
        for w in range(args.workers):
            n = min(per, left)
            if n > 0:
                jobs.append((kind, 1000 + w, n))
            left -= n
    t0 = time.perf_counter()
    with mp.get_context("spawn").Pool(args.workers) as pool:
        results = pool.map(_count, jobs)
    elapsed = time.perf_counter() - t0
    table = []
    print(f"{components} components per source (2**{args.log2_components}), {args.workers} workers, {elapsed:.1f} s")
    print(f"{'source':<11} {'t':>4} {'count':>7} {'measured P(|x|>t)':>18} {'exact':>10} {'ratio':>6}  95% interval of ratio")
    for kind in args.sources.split(","):
        counts = np.sum([c for k, c, _ in results if k == kind], axis=0)
        peak = max(m for k, _, m in results if k == kind)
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
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(table, indent=2))


if __name__ == "__main__":
    main()
