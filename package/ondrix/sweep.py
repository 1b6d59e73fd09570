"""Monte Carlo error-rate sweeps whose totals do not depend on where they ran.

A sweep measures error counts at a list of points (Eb/N0 values, say) by calling a trial
function on blocks of bits until each point is statistically settled::

    from ondrix import sweep

    def trial(ebn0_db, rng_seed, n_bits):
        ...                                   # simulate n_bits at ebn0_db from rng_seed
        return {"bits": n_bits, "bit_errors": e, "frames": f, "frame_errors": fe}

    table = sweep.run(trial, [0.0, 2.0, 4.0], seed=1, min_errors=100)
    print(table)                              # one row per point, with a confidence interval
    rec = table.to_records()                  # the same as a NumPy record array

The same call runs in this process (the default), on a fresh local Dask cluster
(``workers=N``) or on a running one (``client=distributed.Client(...)`` or a scheduler
address such as ``"tcp://10.0.0.5:8786"``), and gives the same totals on every engine:

- Block b of point p is simulated from the seed ``block_seed(seed, p, b)``, derived with
  ``numpy.random.SeedSequence(seed, spawn_key=(p, b))``, so what a block counts depends
  only on (seed, p, b), never on the engine or the schedule. p is the point's index, or
  ``point_key(point)`` when given, which makes a point independent of the other points.
- A point stops after the SHORTEST PREFIX of its blocks, in index order, whose totals reach
  ``min_errors`` (of the ``stop_on`` counter) or ``max_bits``. An engine that runs blocks
  out of order or ahead of need discards every completed block past that prefix.

Dask (``pip install "ondrix[dask]"``) is imported only when a cluster is used. Work is
submitted through a window of four blocks per worker thread, refilled as blocks
complete, so a long sweep never holds more than that many futures. A worker that dies
takes its blocks with it; the scheduler reruns them elsewhere, and a block that still
comes back lost is resubmitted here, with the same seed, so the result is unchanged.

Ctrl-C (KeyboardInterrupt), or a ``stop()`` callable that returns true, cancels the
outstanding blocks and returns the partial table (``interrupted`` set; points that had not
settled carry ``settled=False`` and their totals so far; the block under way is dropped).
Local cluster workers ignore SIGINT, so a Ctrl-C in the terminal reaches only this process.
A trial whose blocks spend long in native waits can arm the ``interrupt`` module's guard
(``ondrix.interrupt.Interrupt(signal.SIGINT)``): Ctrl-C then also raises the process-wide
stop flag those waits consult, and ``stop=guard.interrupted`` ends the sweep on it.

Confidence intervals are Wilson score intervals (no continuity correction) at the
requested two-sided confidence, computed with the standard library only.
"""
from __future__ import annotations

import logging
import math
import operator
import queue
import signal
import statistics
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, overload

import numpy as np

__all__ = ["run", "local_client", "block_seed", "wilson", "Row", "SweepResult", "TrialError", "Trial"]

#: A trial: ``trial(point, rng_seed, n_bits) -> {"bits": ..., "bit_errors": ..., ...}``.
Trial = Callable[[Any, int, int], Mapping[str, int]]

#: Counters every row carries; a trial must report the first two.
BASE_COUNTERS = ("bits", "bit_errors", "frames", "frame_errors")


class TrialError(RuntimeError):
    """A trial raised (or returned something that is not a table of counts) for one block.

    ``point_index``, ``point`` and ``block`` say where; the original exception is the
    ``__cause__``.
    """

    def __init__(self, point_index: int, point: Any, block: int, cause: BaseException):
        self.point_index = point_index
        self.point = point
        self.block = block
        super().__init__(f"trial failed at point {point_index} ({point!r}), block {block}: "
                         f"{type(cause).__name__}: {cause}")


def block_seed(seed: int, point_index: int, block_index: int) -> int:
    """block_seed(seed, point_index, block_index) -> int

    The 64-bit seed block ``block_index`` of point ``point_index`` is simulated from:
    the first uint64 word of ``SeedSequence(seed, spawn_key=(point_index, block_index))``.
    ``point_index`` is the point's position, or its ``point_key`` (taken modulo 2**64).
    """
    ss = np.random.SeedSequence(seed, spawn_key=(point_index % 2**64, block_index))
    return int(ss.generate_state(1, np.uint64)[0])


def wilson(errors: int, trials: int, confidence: float = 0.95) -> tuple[float, float]:
    """wilson(errors, trials, confidence=0.95) -> (low, high)

    Wilson score interval for a binomial proportion (no continuity correction), the same
    as ``scipy.stats.binomtest(errors, trials).proportion_ci(confidence, "wilson")``.
    With zero errors ``low`` is 0 and ``high`` is an upper bound of about z**2 / trials
    (3.84 / trials at 95 %). ``(nan, nan)`` when ``trials`` is 0.
    """
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie in (0, 1), got {confidence!r}")
    if trials < 0 or errors < 0 or errors > trials:
        raise ValueError(f"need 0 <= errors <= trials, got errors={errors}, trials={trials}")
    if trials == 0:
        return math.nan, math.nan
    z = statistics.NormalDist().inv_cdf(0.5 + confidence / 2.0)
    n = float(trials)
    p = errors / n
    z2 = z * z
    denom = 1.0 + z2 / n
    centre = (p + z2 / (2.0 * n)) / denom
    half = z * math.sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / denom
    low = 0.0 if errors == 0 else max(0.0, centre - half)
    high = 1.0 if errors == trials else min(1.0, centre + half)
    return low, high


@dataclass(frozen=True, eq=False)
class Row:
    """The totals of one point: the shortest prefix of its blocks that met the stopping rule.

    ``counts`` holds every counter the trial reported, summed over the prefix; ``bits``,
    ``bit_errors``, ``frames`` and ``frame_errors`` read it (0 when the trial did not
    report frames). ``settled`` is False only in an interrupted sweep's partial table.
    """

    index: int
    point: Any
    counts: Mapping[str, int]
    blocks: int
    settled: bool
    confidence: float = 0.95

    @property
    def bits(self) -> int:
        """Bits simulated over the prefix."""
        return self.counts.get("bits", 0)

    @property
    def bit_errors(self) -> int:
        """Bit errors over the prefix."""
        return self.counts.get("bit_errors", 0)

    @property
    def frames(self) -> int:
        """Frames over the prefix (0 when the trial does not count frames)."""
        return self.counts.get("frames", 0)

    @property
    def frame_errors(self) -> int:
        """Frame errors over the prefix."""
        return self.counts.get("frame_errors", 0)

    def rate(self, errors: str = "bit_errors", of: str = "bits") -> float:
        """rate(errors="bit_errors", of="bits") -> float: counts[errors] / counts[of] (nan when 0)."""
        n = self.counts.get(of, 0)
        return self.counts.get(errors, 0) / n if n else math.nan

    def ci(self, errors: str = "bit_errors", of: str = "bits") -> tuple[float, float]:
        """ci(errors="bit_errors", of="bits") -> (low, high): Wilson interval of rate()."""
        return wilson(self.counts.get(errors, 0), self.counts.get(of, 0), self.confidence)

    @property
    def ber(self) -> float:
        """Bit error rate bit_errors / bits."""
        return self.rate("bit_errors", "bits")

    @property
    def ber_ci(self) -> tuple[float, float]:
        """Wilson interval of the bit error rate."""
        return self.ci("bit_errors", "bits")

    @property
    def fer(self) -> float:
        """Frame error rate frame_errors / frames (nan without frames)."""
        return self.rate("frame_errors", "frames")

    @property
    def fer_ci(self) -> tuple[float, float]:
        """Wilson interval of the frame error rate."""
        return self.ci("frame_errors", "frames")

    def __repr__(self) -> str:
        lo, hi = self.ber_ci
        return (f"Row(index={self.index}, point={self.point!r}, blocks={self.blocks}, "
                f"bits={self.bits}, bit_errors={self.bit_errors}, ber={self.ber:.3e} "
                f"[{lo:.3e}, {hi:.3e}], settled={self.settled})")


def _fmt_point(p: Any) -> str:
    if isinstance(p, (float, np.floating)):
        return f"{float(p):g}"
    return str(p)


@dataclass(eq=False)
class SweepResult(Sequence[Row]):
    """One Row per point, in the order of the points; prints as a table.

    ``interrupted`` is True when Ctrl-C or ``stop()`` ended the sweep early; ``blocks_run``
    counts every block that completed (including those past a prefix, discarded),
    ``blocks_used`` those summed into the rows; ``elapsed`` is wall time in seconds;
    ``extras`` names the trial's own counters, in the order it reports them.
    """

    rows: list[Row]
    interrupted: bool = False
    blocks_run: int = 0
    blocks_used: int = 0
    elapsed: float = 0.0
    confidence: float = 0.95
    extras: tuple[str, ...] = field(default_factory=tuple)

    @overload
    def __getitem__(self, i: int) -> Row: ...
    @overload
    def __getitem__(self, i: slice) -> list[Row]: ...

    def __getitem__(self, i: int | slice) -> Row | list[Row]:
        return self.rows[i]

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[Row]:
        return iter(self.rows)

    def counters(self) -> tuple[str, ...]:
        """counters() -> tuple: the base counters, then every extra counter a trial reported."""
        return BASE_COUNTERS + self.extras

    def to_records(self) -> np.recarray:
        """to_records() -> numpy.recarray

        One record per row: ``index``, ``point`` (float or int when every point is a
        number, else its text), ``blocks``, ``settled``, every counter (int64), ``ber``,
        ``ber_low``, ``ber_high``, ``fer``, ``fer_low``, ``fer_high`` (float64).
        """
        pts = [r.point for r in self.rows]
        arr = np.asarray(pts) if pts else np.zeros(0)
        if arr.ndim != 1 or arr.dtype.kind not in "biuf":
            arr = np.asarray([str(p) for p in pts], dtype=str) if pts else np.zeros(0, "U1")
        cols: dict[str, np.ndarray] = {
            "index": np.asarray([r.index for r in self.rows], np.int64),
            "point": arr,
            "blocks": np.asarray([r.blocks for r in self.rows], np.int64),
            "settled": np.asarray([r.settled for r in self.rows], bool),
        }
        for name in self.counters():
            cols[name] = np.asarray([r.counts.get(name, 0) for r in self.rows], np.int64)
        for tag, errors, of in (("ber", "bit_errors", "bits"), ("fer", "frame_errors", "frames")):
            vals = np.asarray([(r.rate(errors, of), *r.ci(errors, of)) for r in self.rows],
                              np.float64).reshape(-1, 3)
            cols[tag], cols[tag + "_low"], cols[tag + "_high"] = vals[:, 0], vals[:, 1], vals[:, 2]
        dtype = np.dtype([(name, col.dtype) for name, col in cols.items()])
        return np.rec.fromarrays(list(cols.values()), dtype=dtype)

    def __str__(self) -> str:
        pct = f"{100 * self.confidence:g}%"
        head = ["point", "blocks", "bits", "errors", "BER", f"BER {pct} CI", "frames", "FER"]
        head += list(self.extras)
        lines = []
        for r in self.rows:
            lo, hi = r.ber_ci
            cells = [_fmt_point(r.point) + ("" if r.settled else "*"), str(r.blocks), str(r.bits),
                     str(r.bit_errors), f"{r.ber:.3e}", f"[{lo:.2e}, {hi:.2e}]",
                     str(r.frames), f"{r.fer:.3e}" if r.frames else "-"]
            cells += [str(r.counts.get(x, 0)) for x in self.extras]
            lines.append(cells)
        widths = [max(len(h), *(len(c[i]) for c in lines)) if lines else len(h) for i, h in enumerate(head)]
        out = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
        out += ["  ".join(c.rjust(w) for c, w in zip(cells, widths)) for cells in lines]
        if self.interrupted:
            out.append("(interrupted: * marks points that had not settled)")
        return "\n".join(out)


# ---------------------------------------------------------------------------------------
# block evaluation (runs in this process or on a worker)

def _run_block(trial: Trial, point: Any, rng_seed: int, n_bits: int) -> dict[str, int]:
    """Call the trial for one block and return its counts as a plain {name: int} dict."""
    got = trial(point, rng_seed, n_bits)
    if not isinstance(got, Mapping):
        raise TypeError(f"a trial must return a mapping of counter names to counts, got {type(got).__name__}")
    counts: dict[str, int] = {}
    for key, value in got.items():
        if not isinstance(key, str):
            raise TypeError(f"counter names must be str, got {key!r}")
        try:
            v = operator.index(value)
        except TypeError:
            raise TypeError(f"counter {key!r} must be an integer, got {value!r}") from None
        if v < 0:
            raise ValueError(f"counter {key!r} must not be negative, got {v}")
        counts[key] = v
    for key in ("bits", "bit_errors"):
        if key not in counts:
            raise ValueError(f"a trial must report {key!r}; it reported {sorted(counts)}")
    if counts["bits"] == 0:
        raise ValueError("a trial must simulate at least one bit per block (bits = 0)")
    return counts


_loaded: dict[bytes, Any] = {}


def _run_shipped_block(trial_blob: bytes, point_blob: bytes, rng_seed: int, n_bits: int) -> dict[str, int]:
    """_run_block on a worker, from a trial and a point pickled with cloudpickle.

    Dask pickles task arguments with plain pickle when it can, which sends classes by
    reference; a trial defined in a script or a module the workers cannot import would
    then fail to load on the worker, outside any task (and the task would never finish).
    Loading here turns every such failure into an ordinary task error.
    """
    import cloudpickle
    objs = []
    for blob in (trial_blob, point_blob):
        obj = _loaded.get(blob, _loaded)
        if obj is _loaded:
            if len(_loaded) > 64:
                _loaded.clear()
            obj = _loaded[blob] = cloudpickle.loads(blob)
        objs.append(obj)
    return _run_block(objs[0], objs[1], rng_seed, n_bits)


# ---------------------------------------------------------------------------------------
# per-point bookkeeping shared by both engines

class _Point:
    __slots__ = ("index", "key", "point", "totals", "prefix", "next_block", "done", "inflight",
                 "settled", "seen_blocks", "seen_errors", "seen_bits")

    def __init__(self, index: int, key: int, point: Any):
        self.index = index
        self.key = key                      # what the block seeds are derived from
        self.point = point
        self.totals: dict[str, int] = {}
        self.prefix = 0                     # blocks summed into totals (0 .. prefix-1)
        self.next_block = 0                 # next block index to hand out
        self.done: dict[int, dict[str, int]] = {}   # completed blocks past the prefix
        self.inflight: set[int] = set()
        self.settled = False
        self.seen_blocks = 0                # every completed block, for scheduling estimates
        self.seen_errors = 0
        self.seen_bits = 0


class _Sweep:
    """The stopping rule and the estimates that steer how far ahead blocks are handed out."""

    def __init__(self, points: list[Any], keys: list[int], min_errors: int, max_bits: int, block_bits: int,
                 stop_on: str, confidence: float, on_point: Callable[[Row], Any] | None):
        self.pts = [_Point(i, k, p) for i, (k, p) in enumerate(zip(keys, points))]
        self.min_errors = min_errors
        self.max_bits = max_bits
        self.block_bits = block_bits
        self.stop_on = stop_on
        self.confidence = confidence
        self.on_point = on_point
        self.next_emit = 0
        self.blocks_run = 0
        self.bar: Any = None

    def add(self, p: _Point, b: int, counts: dict[str, int]) -> None:
        """Record block b of point p; fold the prefix and settle the point when the rule is met."""
        self.blocks_run += 1
        p.inflight.discard(b)
        if p.settled or b < p.prefix:
            return                              # past a settled prefix: discarded
        p.seen_blocks += 1
        p.seen_errors += counts.get(self.stop_on, 0)
        p.seen_bits += counts["bits"]
        p.done[b] = counts
        while p.prefix in p.done:
            for k, v in p.done.pop(p.prefix).items():
                p.totals[k] = p.totals.get(k, 0) + v
            p.prefix += 1
            if p.totals.get(self.stop_on, 0) >= self.min_errors or p.totals["bits"] >= self.max_bits:
                p.settled = True
                p.done.clear()
                break
        if p.settled:
            self.emit()

    def emit(self) -> None:
        """Hand settled points to on_point in index order."""
        while self.next_emit < len(self.pts) and self.pts[self.next_emit].settled:
            if self.on_point is not None:
                row = self.row(self.pts[self.next_emit])
                if self.bar is not None:           # print above the progress bar, not through it
                    with self.bar.external_write_mode():
                        self.on_point(row)
                else:
                    self.on_point(row)
            self.next_emit += 1

    def row(self, p: _Point) -> Row:
        counts = {k: p.totals.get(k, 0) for k in BASE_COUNTERS}
        counts.update({k: v for k, v in p.totals.items() if k not in counts})
        return Row(p.index, p.point, counts, p.prefix, p.settled, self.confidence)

    def all_settled(self) -> bool:
        return all(p.settled for p in self.pts)

    def blocks_needed(self, p: _Point) -> int | None:
        """Estimated prefix length the point will need, or None when nothing is known yet."""
        if p.settled:
            return p.prefix
        if p.seen_blocks == 0:
            return None
        need = self.max_blocks(p)
        if p.seen_errors:
            need = min(need, math.ceil(self.min_errors * p.seen_blocks / p.seen_errors))
        return max(need, p.prefix + 1)

    def max_blocks(self, p: _Point) -> int:
        """Blocks the point may use before max_bits ends it (from its mean block size)."""
        mean_bits = max(1.0, p.seen_bits / p.seen_blocks) if p.seen_blocks else float(self.block_bits)
        return max(1, math.ceil(self.max_bits / mean_bits))

    def progress_total(self) -> int:
        total = 0
        for p in self.pts:
            need = self.blocks_needed(p)
            total += max(p.next_block, need if need is not None else p.next_block + 1)
        return total


def _progress_bar(enabled: bool, npoints: int) -> Any:
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=npoints, unit="block", file=sys.stderr, leave=False, dynamic_ncols=True)


def _tick(bar: Any, sw: _Sweep, n: int = 1) -> None:
    if bar is None:
        return
    bar.total = max(sw.progress_total(), bar.n + n)
    settled = sum(p.settled for p in sw.pts)
    bar.set_postfix_str(f"{settled}/{len(sw.pts)} points", refresh=False)
    bar.update(n)


# ---------------------------------------------------------------------------------------
# engines

def _run_local(trial: Trial, sw: _Sweep, seed: int, stop: Callable[[], Any] | None, bar: Any) -> bool:
    """Blocks in index order, one point after another. Returns True when interrupted."""
    try:
        for p in sw.pts:
            while not p.settled:
                if stop is not None and stop():
                    return True
                b = p.next_block
                p.next_block += 1
                try:
                    counts = _run_block(trial, p.point, block_seed(seed, p.key, b), sw.block_bits)
                except Exception as exc:
                    raise TrialError(p.index, p.point, b, exc) from exc
                if stop is not None and stop():
                    return True                 # the block may have been cut short
                sw.add(p, b, counts)
                _tick(bar, sw)
    except KeyboardInterrupt:                   # the block under way is dropped
        return True
    return False


def _lost_types() -> tuple[type[BaseException], ...]:
    """Exceptions that mean 'the block was lost with its worker', not 'the trial failed'."""
    types: list[type[BaseException]] = []
    try:
        from distributed.scheduler import KilledWorker
        types.append(KilledWorker)
    except ImportError:  # pragma: no cover
        pass
    try:
        from distributed.comm.core import CommClosedError
        types.append(CommClosedError)
    except ImportError:  # pragma: no cover
        pass
    from concurrent.futures import CancelledError
    types.append(CancelledError)
    return tuple(types)


def _run_dask(trial: Trial, sw: _Sweep, seed: int, client: Any, window: int | None, retries: int,
              stop: Callable[[], Any] | None, bar: Any) -> bool:
    """Blocks through a Dask client, at most `window` in flight. Returns True when interrupted."""
    lost = _lost_types()
    if window is None:
        threads = sum(client.nthreads().values())
        if threads == 0:
            client.wait_for_workers(1, timeout=60)
            threads = sum(client.nthreads().values())
        window = max(8, 4 * threads)
    done_q: queue.SimpleQueue[Any] = queue.SimpleQueue()
    pending: dict[Any, tuple[_Point, int, int]] = {}   # future -> (point, block, attempt)
    run_id = uuid.uuid4().hex[:12]

    import cloudpickle
    trial_blob = cloudpickle.dumps(trial)
    point_blobs = [cloudpickle.dumps(p.point) for p in sw.pts]

    def submit(p: _Point, b: int, attempt: int) -> None:
        fut = client.submit(_run_shipped_block, trial_blob, point_blobs[p.index],
                            block_seed(seed, p.key, b), sw.block_bits,
                            key=f"ondrix-sweep-{run_id}-{p.index}-{b}-{attempt}", pure=False, retries=0)
        pending[fut] = (p, b, attempt)
        p.inflight.add(b)
        fut.add_done_callback(done_q.put)

    def fill() -> None:
        # hand out what each point is estimated to still need, lowest points first; a point
        # with no errors yet doubles its blocks in flight, one with an error rate gets its
        # estimate and a tenth more, so the last few blocks rarely run one after another
        for p in sw.pts:
            if len(pending) >= window:
                return
            if p.settled:
                continue
            need = sw.blocks_needed(p)
            if need is None:
                target = 0 if p.inflight else 1
            elif p.seen_errors == 0:
                target = min(need, p.prefix + 2 * p.seen_blocks) - p.next_block
            else:
                target = min(math.ceil(1.1 * need) + 1, sw.max_blocks(p)) - p.next_block
            while target > 0 and len(pending) < window:
                submit(p, p.next_block, 0)
                p.next_block += 1
                target -= 1
        # spare room goes to the lowest points that have shown no error yet (they may need
        # every block up to max_bits): idle workers would cost more than the few blocks a
        # point discards when its first errors show it needed fewer
        for p in sw.pts:
            if p.settled or p.seen_errors:
                continue
            limit = sw.max_blocks(p)
            while p.next_block < limit and len(pending) < window:
                submit(p, p.next_block, 0)
                p.next_block += 1
            if len(pending) >= window:
                return

    def cancel_all() -> None:
        futs = list(pending)
        pending.clear()
        if futs:
            try:
                client.cancel(futs)
            except Exception:  # pragma: no cover - a closing client
                pass

    try:
        fill()
        while not sw.all_settled():
            try:
                batch = [done_q.get(timeout=0.2)]
            except queue.Empty:
                if stop is not None and stop():
                    cancel_all()
                    return True
                continue
            while True:                         # everything else that completed meanwhile
                try:
                    batch.append(done_q.get_nowait())
                except queue.Empty:
                    break
            batch = [f for f in batch if f in pending]          # not one cancelled by us
            finished = [f for f in batch if f.status == "finished"]
            try:                                # one round trip for the whole batch
                values = dict(zip(finished, client.gather(finished, errors="skip"))) if finished else {}
            except Exception:  # pragma: no cover - fall back to one fetch per future
                values = {}
            for fut in sorted(batch, key=lambda f: (pending[f][0].index, pending[f][1])):
                if fut not in pending:
                    continue                    # dropped when its point settled
                p, b, attempt = pending.pop(fut)
                if p.settled or b < p.prefix:
                    p.inflight.discard(b)
                    sw.blocks_run += fut.status == "finished"
                    continue
                try:
                    counts = values[fut] if fut in values else fut.result()
                except lost as exc:
                    p.inflight.discard(b)
                    if attempt >= retries:
                        raise TrialError(p.index, p.point, b, exc) from exc
                    submit(p, b, attempt + 1)   # same seed: the same counts, wherever it runs
                    continue
                except Exception as exc:
                    raise TrialError(p.index, p.point, b, exc) from exc
                sw.add(p, b, counts)
                _tick(bar, sw)
                if p.settled:
                    stale = [f for f, (q, _, _) in pending.items() if q is p]
                    for f in stale:
                        del pending[f]
                    if stale:
                        client.cancel(stale)
            if stop is not None and stop():
                cancel_all()
                return True
            fill()
        return False
    except KeyboardInterrupt:
        cancel_all()
        return True
    finally:
        cancel_all()


def local_client(workers: int, **cluster_kw: Any) -> Any:
    """local_client(workers, **cluster_kw) -> distributed.Client

    A client owning a fresh local Dask cluster of ``workers`` single-threaded worker
    processes (closing the client closes the cluster), logging only critical errors (a
    failing trial is reported by run() as TrialError). The workers are started with
    SIGINT ignored, so Ctrl-C in a terminal stops the sweep in this process without also
    killing the workers mid-task. Extra keywords go to ``distributed.LocalCluster``.
    """
    workers = operator.index(workers)
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    try:
        from distributed import Client
    except ImportError as exc:
        raise ImportError("a cluster sweep needs Dask: pip install \"ondrix[dask]\" "
                          "(dask[distributed])") from exc
    # quiet logs: blocks still running when a sweep ends are cancelled, and closing the
    # cluster under them would log errors about work nobody is waiting for any more
    kw: dict[str, Any] = dict(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                              silence_logs=logging.CRITICAL)
    kw.update(cluster_kw)
    with _sigint_ignored():
        return Client(**kw)  # type: ignore[no-untyped-call]


class _sigint_ignored:
    """Ignore SIGINT while worker processes are spawned (they inherit the disposition)."""

    def __enter__(self) -> None:
        self.old: Any = None
        if threading.current_thread() is threading.main_thread():
            self.old = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def __exit__(self, *exc: Any) -> None:
        if self.old is not None:
            signal.signal(signal.SIGINT, self.old)


def run(trial: Trial, points: Iterable[Any], *, seed: int, min_errors: int = 100,
        max_bits: int = 10**9, block_bits: int = 1 << 16, client: Any = None,
        workers: int | None = None, progress: bool = True,
        on_point: Callable[[Row], Any] | None = None, stop: Callable[[], Any] | None = None,
        point_key: Callable[[Any], int] | None = None,
        stop_on: str = "bit_errors", confidence: float = 0.95, window: int | None = None,
        retries: int = 3) -> SweepResult:
    """run(trial, points, *, seed, min_errors=100, max_bits=10**9, block_bits=65536, client=None, workers=None, progress=True, ...) -> SweepResult

    Measure error counts at each point until it settles, and return one Row per point.

    Args:
        trial: ``trial(point, rng_seed, n_bits) -> Mapping[str, int]`` simulates one block of
            about ``n_bits`` bits at ``point`` from the 64-bit seed ``rng_seed`` and returns
            its counts: ``bits`` (> 0) and ``bit_errors`` are required, ``frames`` and
            ``frame_errors`` are the usual extras, and any other counter name is summed and
            reported too. It must depend only on its arguments (create generators from
            rng_seed inside it). On a cluster it is pickled to the workers.
        points: the sweep points, passed to the trial as given (numbers, tuples, ...).
        seed: non-negative int; with (point index, block index) it determines every block.
        min_errors: a point settles once its ``stop_on`` counter reaches this many ...
        max_bits: ... or once it has simulated this many bits, whichever comes first.
        block_bits: the ``n_bits`` each trial call is asked for; the unit of work and of the
            stopping rule (a point uses whole blocks).
        client: None runs here, unless ``workers`` is given; a ``distributed.Client`` or a
            scheduler address (str) runs on that cluster.
        workers: start a local Dask cluster of this many single-threaded worker processes for
            this sweep (and close it afterwards).
        progress: show a tqdm progress bar of completed blocks on stderr (when tqdm is
            installed).
        on_point: called with each Row as soon as its point and every earlier point settled.
        stop: polled between blocks; a true result stops the sweep like Ctrl-C.
        point_key: ``point_key(point) -> int`` replaces the point's index in the block seeds,
            so a point measures the same whatever other points share the sweep (for example
            ``lambda ebn0: round(1000 * ebn0)``); keys must be distinct.
        stop_on: the counter ``min_errors`` applies to (for example "frame_errors").
        confidence: two-sided confidence of the rows' Wilson intervals.
        window: blocks in flight on a cluster (default: four per worker thread, at least 8).
        retries: times a block lost with its worker is resubmitted before the sweep fails.

    Raises:
        TrialError: naming the point and block, when a trial raises or returns something
            other than non-negative integer counts.
    """
    if not callable(trial):
        raise TypeError(f"trial must be callable, got {type(trial).__name__}")
    pts = list(points)
    seed = operator.index(seed)
    if seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed}")
    min_errors, max_bits, block_bits = (operator.index(v) for v in (min_errors, max_bits, block_bits))
    if min_errors < 1:
        raise ValueError(f"min_errors must be at least 1, got {min_errors}")
    if max_bits < 1:
        raise ValueError(f"max_bits must be at least 1, got {max_bits}")
    if block_bits < 1:
        raise ValueError(f"block_bits must be at least 1, got {block_bits}")
    if workers is not None:
        workers = operator.index(workers)
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
        if client is not None:
            raise ValueError("pass either client or workers, not both")
    if window is not None and operator.index(window) < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie in (0, 1), got {confidence!r}")
    if not isinstance(stop_on, str):
        raise TypeError("stop_on must be a counter name (str)")

    if point_key is None:
        keys = list(range(len(pts)))
    else:
        keys = [operator.index(point_key(p)) for p in pts]
        if len(set(k % 2**64 for k in keys)) != len(keys):
            raise ValueError("point_key must give every point a distinct key")
    sw = _Sweep(pts, keys, min_errors, max_bits, block_bits, stop_on, confidence, on_point)
    bar = sw.bar = _progress_bar(progress, len(pts))
    start = time.perf_counter()
    owned: list[Any] = []
    try:
        if client is None and workers is None:
            interrupted = _run_local(trial, sw, seed, stop, bar)
        else:
            if workers is not None:
                client = local_client(workers)
                owned.append(client)
            elif isinstance(client, str):
                try:
                    from distributed import Client
                except ImportError as exc:
                    raise ImportError("a cluster sweep needs Dask: pip install \"ondrix[dask]\" "
                                      "(dask[distributed])") from exc
                client = Client(client)  # type: ignore[no-untyped-call]
                owned.append(client)
            interrupted = _run_dask(trial, sw, seed, client, window, retries, stop, bar)
    finally:
        if bar is not None:
            bar.close()
        for obj in reversed(owned):
            try:
                obj.close()
            except Exception:  # pragma: no cover
                pass
    rows = [sw.row(p) for p in sw.pts if p.settled or (interrupted and p.prefix)]
    extras: dict[str, None] = {}                # in the order the trial reports them
    for r in rows:
        extras.update((k, None) for k in r.counts if k not in BASE_COUNTERS)
    return SweepResult(rows, interrupted, sw.blocks_run, sum(r.blocks for r in rows),
                       time.perf_counter() - start, confidence, tuple(extras))
