"""Scaling of ondrix.sweep on local Dask clusters: the coded link chain at one Eb/N0.

    python bench/sweep_scaling.py [--ebn0 6] [--blocks-per-worker 8] [--block-frames 1024]
                                  [--workers 1 2 4 8]

The point (6 dB by default) sees no errors after Viterbi, so it runs exactly --max-bits
worth of blocks whatever the cluster: the same work on every row, and the same totals
(checked). Each row starts its cluster first and warms every worker up with one sweep,
then times the sweep alone. Needs the dask extra: pip install ".[dask,examples]".
"""
from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import sys
import time

from ondrix import sweep

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_link_bench():
    spec = importlib.util.spec_from_file_location("link_bench", ROOT / "examples" / "link_bench.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules["link_bench"] = mod
    spec.loader.exec_module(mod)
    return mod


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ebn0", type=float, default=6.0)
    ap.add_argument("--blocks-per-worker", type=int, default=8, help="blocks per worker of the largest cluster")
    ap.add_argument("--block-frames", type=int, default=1024)
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    args = ap.parse_args(argv)
    lb = load_link_bench()
    trial = lb.CodedTrial("bpsk", 1, 0)
    block_bits = args.block_frames * trial.payload_bits
    blocks = args.blocks_per_worker * max(args.workers)
    run = dict(seed=1, min_errors=10**12, max_bits=blocks * block_bits, block_bits=block_bits, progress=False)

    t = time.perf_counter()
    sweep.run(trial, [args.ebn0], **{**run, "max_bits": block_bits})
    one_block = time.perf_counter() - t
    print(f"coded chain, BPSK, RS depth 1, {args.ebn0:g} dB: {blocks} blocks of {args.block_frames} frames "
          f"({block_bits} payload bits), one block in process {one_block:.3f} s; {os.cpu_count()} cores")
    print(f"{'workers':>7} {'seconds':>8} {'blocks/s':>9} {'speedup':>8} {'per worker':>10}")
    base = None
    totals = None
    import cloudpickle
    cloudpickle.register_pickle_by_value(lb)     # the workers cannot import the example by name
    for n in args.workers:
        with sweep.local_client(n) as client:
            sweep.run(trial, [args.ebn0], client=client, **{**run, "max_bits": n * block_bits})   # warm up
            t = time.perf_counter()
            res = sweep.run(trial, [args.ebn0], client=client, **run)
            dt = time.perf_counter() - t
        if totals is None:
            totals = dict(res[0].counts)
        assert dict(res[0].counts) == totals and res[0].blocks == blocks, "totals differ between clusters"
        rate = blocks / dt
        base = base or rate
        print(f"{n:>7} {dt:>8.2f} {rate:>9.2f} {rate / base:>8.2f} {rate / base / n:>10.2f}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
