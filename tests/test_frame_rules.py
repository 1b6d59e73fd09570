"""Rules every ondrix class shares: lifecycle, destroyed guard, context manager, type flags,
argument wrapping, `out=` checks and snapshots. Tested once per class, parametrised over
CASES; a class of a module that is not built is skipped.

To cover a new class, add a ClassCase: its constructor arguments, the read/write properties
with a valid value, its block methods by family, and a `probe` that runs the object a little
and returns what it produced (used to compare objects and continuations).
"""
from __future__ import annotations

import importlib
import os
import re
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pytest

OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
SIZE_MAX = 2**64 - 1

# 2**62 elements overflow the array library's size check (ValueError, nothing allocated);
# 10**14 asks the allocator for hundreds of terabytes (MemoryError), which AddressSanitizer
# turns into an abort unless it is allowed to return NULL.
_ASAN_ABORTS = "asan" in os.environ.get("LD_PRELOAD", "") and \
    "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", "")
HUGE_COUNTS = (2**62,) if _ASAN_ABORTS else (2**62, 10**14)


@dataclass
class ClassCase:
    module: str                      # ondrix submodule
    name: str                        # class name in it
    type_name: str                   # "module.Class" as the type reports it
    kwargs: dict = field(default_factory=dict)
    rw_props: dict = field(default_factory=dict)     # writable property -> a valid value
    ro_props: tuple = ()                             # read-only properties
    uint32_props: tuple = ()                         # written with format k (modulo 2**32)
    producers: tuple = ()            # (method, out dtype, state-only bound)
    controls: tuple = ()             # (method, ctrl value, out dtype, state-only bound)
    positional_only: tuple = ()      # (method, kwargs that must be refused)
    snapshot: bool = True
    probe: Callable[[Any], Any] = None          # runs the object, returns its output
    equivalent: tuple = ()           # (kwargs_a, kwargs_b): constructors that build the same object
    bad_init: tuple = ((object(),), {})        # arguments __init__ refuses with TypeError

    def __str__(self) -> str:
        return f"{self.module}.{self.name}"

    def cls(self):
        try:
            mod = importlib.import_module(f"ondrix.{self.module}")
        except ImportError:
            pytest.skip(f"ondrix.{self.module} is not built")
        return getattr(mod, self.name)

    def make(self, **over):
        return self.cls()(**{**self.kwargs, **over})


def _cat(*arrays):
    return np.concatenate([np.asarray(a).ravel() for a in arrays])


CASES = [
    ClassCase(
        "source", "NCO", "source.NCO",
        kwargs=dict(norm_freq=0.1, nmax=1000),
        rw_props={"norm_freq": 0.3, "phase": 12345},
        ro_props=("phase_inc",),
        uint32_props=("phase",),
        producers=(("steps_u32", np.uint32, 65536), ("steps_u32_scaled", np.uint32, 65536)),
        controls=(("steps_u32_ctrl", [0.1, 0.2], np.uint32, 65536),
                  ("steps_u32_scaled_ctrl", [0.1, 0.2], np.uint32, 65536)),
        positional_only=(("steps_u32_ovf", {"count": 4}),),
        probe=lambda o: _cat(o.steps_u32(5), o.steps_u32_scaled(3), *o.steps_u32_ovf(2),
                             o.steps_u32_ctrl([0.3, -0.2]), *o.steps_u32_ovf_ctrl([0.7])),
        equivalent=((dict(norm_freq=0.3, nmax=-1), dict(norm_freq=0.3, nmax=2**32 - 1)),
                    (dict(norm_freq=0.3, nmax=2**32 + 7), dict(norm_freq=0.3, nmax=7))),
    ),
    ClassCase(
        "source", "LO", "source.LO",
        kwargs=dict(norm_freq=0.01),
        rw_props={"norm_freq": 0.3, "phase": 12345},
        ro_props=("phase_inc",),
        uint32_props=("phase",),
        producers=(("steps", np.complex64, 65536),),
        controls=(("steps_ctrl", [0.1, 0.2], np.complex64, 65536),),
        probe=lambda o: _cat(o.steps(5), o.steps_ctrl([0.3, -0.2])),
    ),
    ClassCase(
        "source", "AWGN", "source.AWGN",
        kwargs=dict(seed=7, amplitude=0.5),
        rw_props={"amplitude": 2.0},
        producers=(("generate", np.complex64, 65536),),
        probe=lambda o: o.generate(9),
        equivalent=((dict(seed=-1), dict(seed=2**64 - 1)), (dict(seed=2**64 + 3), dict(seed=3))),
    ),
    ClassCase(
        "velm", "PN", "velm.PN",
        kwargs=dict(seed=1, length=7),
        producers=(("generate", np.uint8, 0),),
        probe=lambda o: o.generate(9),
        equivalent=((dict(poly=-1), dict(poly=2**64 - 1)),
                    (dict(seed=2**64 + 5, length=2**32 + 7), dict(seed=5, length=7))),
    ),
    ClassCase(
        "velm", "Gold", "velm.Gold",
        producers=(("generate", np.uint8, 0),),
        probe=lambda o: o.generate(9),
        equivalent=((dict(taps_a=-1), dict(taps_a=2**64 - 1)),
                    (dict(seed_a=2**64 + 5, length=2**32 + 10), dict(seed_a=5, length=10))),
    ),
    ClassCase(
        "qfmt", "F32ToI16", "qfmt.F32ToI16",
        kwargs=dict(scale=1000.0), ro_props=("clipped",),
        probe=lambda o: o.steps(np.array([0.5, -40.0, 0.0015], np.float32)),
    ),
    ClassCase(
        "qfmt", "I16ToF32", "qfmt.I16ToF32",
        kwargs=dict(scale=1000.0), snapshot=False,
        probe=lambda o: o.steps(np.array([1, -2, 3], np.int16)),
    ),
    ClassCase(
        "qfmt", "ADC", "qfmt.ADC",
        kwargs=dict(bits=8, dbfs=0.0, dithering=1), ro_props=("bits", "clipped", "scale"),
        probe=lambda o: o.steps(np.array([0.5, 2.0, -0.25, 0.1], np.float32)),
    ),
    ClassCase(
        "detection", "LockDet", "detection.LockDet",
        kwargs=dict(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=3),
        rw_props={"up_thresh": 2.5, "down_thresh": 0.5}, ro_props=("cnt", "locked", "n_down", "n_up"),
        probe=lambda o: o.steps([2.0, 2.0, 1.3, 1.0, 1.0, 2.0, 1.0, 1.0, 1.0]),
        equivalent=((dict(n_up=-1), dict(n_up=2**32 - 1)), (dict(n_down=2**32 + 2), dict(n_down=2))),
    ),
    ClassCase(
        "detection", "SyncFinder", "detection.SyncFinder",
        kwargs=dict(marker=[1, 0, 1, 1, 0, 0, 1, 0]), ro_props=("nbits",), snapshot=False,
        probe=lambda o: np.array([*o.find([0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1], 1), o.nbits]),
        bad_init=((), {}),
    ),
    ClassCase(
        "velm", "ConvDecoder", "velm.ConvDecoder",
        kwargs=dict(traceback=16), ro_props=("pending", "traceback"),
        probe=lambda o: _cat(o.decode(np.tile(np.float32([1.5, -0.5, -2.0, 0.25, 0.75, 1.0, -1.0]), 90)),
                             [o.pending]),
    ),
]

case = pytest.mark.parametrize("c", CASES, ids=str)


def _props(cls):
    return sorted(k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor")


def _methods(cls):
    """Public methods other than the lifecycle ones, which work in every state."""
    return sorted(k for k, v in vars(cls).items()
                  if type(v).__name__ == "method_descriptor" and not k.startswith("__") and k != "destroy")


def _same(a, b):
    return np.asarray(a).tobytes() == np.asarray(b).tobytes()


# ----------------------------------------------------------------------------- the type


@case
def test_type_name_flags_and_docs(c):
    cls = c.cls()
    assert f"{cls.__module__}.{cls.__name__}" == c.type_name
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    o = c.make()
    assert not hasattr(o, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(o)
    with pytest.raises(AttributeError):
        o.no_such_attribute = 1
    # every class, method and property is documented; a block method's docstring opens
    # with its signature line
    assert cls.__doc__ and cls.__doc__.startswith(f"{c.name}(")
    blocks = {name for name, *_ in c.producers + c.controls + c.positional_only}
    for m in _methods(cls) + ["destroy", "__enter__", "__exit__"]:
        doc = getattr(cls, m).__doc__
        assert doc and "--\n" not in doc, m
        if m in blocks:
            assert doc.startswith(f"{m}("), m
    for p in _props(cls):
        assert getattr(cls, p).__doc__, p


@case
def test_property_tables_are_complete(c):
    assert sorted([*c.rw_props, *c.ro_props]) == _props(c.cls())


# ---------------------------------------------------------------------- lifecycle and guard


def _dead_instances(c):
    cls = c.cls()
    allocated = cls.__new__(cls, 1, 2, x=3)  # arguments are ignored
    destroyed = c.make()
    assert destroyed.destroy() is None
    assert destroyed.destroy() is None  # idempotent
    with c.make() as exited:
        pass
    return {"allocated": allocated, "destroyed": destroyed, "exited": exited}


@case
@pytest.mark.parametrize("state", ["allocated", "destroyed", "exited"])
def test_destroyed_guard_comes_first(c, state):
    o = _dead_instances(c)[state]
    for m in _methods(type(o)):
        for args, kw in [((), {}), ((object(),), {}), ((1, 2, 3), {"bogus": 1})]:
            with pytest.raises(RuntimeError, match="^destroyed$"):
                getattr(o, m)(*args, **kw)
    for p in _props(type(o)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(o, p)
    for p, v in c.rw_props.items():
        for value in (v, "not a number"):
            with pytest.raises(RuntimeError, match="^destroyed$"):
                setattr(o, p, value)
        with pytest.raises(RuntimeError, match="^destroyed$"):
            delattr(o, p)
    # the lifecycle methods still work
    assert o.destroy() is None
    assert o.__enter__() is o
    assert o.__exit__() is None
    assert o.__exit__(None, None, None) is None


@case
def test_with_block(c):
    with c.make() as o:
        assert c.probe(o) is not None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        c.probe(o)

    class Boom(Exception):
        pass

    err = Boom("x")
    with pytest.raises(Boom) as info:
        with c.make() as o2:
            raise err
    assert info.value is err
    with pytest.raises(RuntimeError, match="^destroyed$"):
        c.probe(o2)

    o3 = c.make()
    with pytest.raises(TypeError):
        o3.__exit__(exc_type=None)
    assert c.probe(o3) is not None  # a refused __exit__ does not destroy


@case
def test_init_again(c):
    o = c.make()
    fresh = c.make()
    c.probe(o)
    o.__init__(**c.kwargs)  # a new record, from its start
    assert _same(c.probe(o), c.probe(fresh))
    before = c.probe(c.make())
    o.__init__(**c.kwargs)
    args, kw = c.bad_init
    with pytest.raises(TypeError):
        o.__init__(*args, **kw)
    assert _same(c.probe(o), before)  # the refused __init__ left the record alone


@case
def test_properties(c):
    o = c.make()
    for p, v in c.rw_props.items():
        setattr(o, p, v)
        assert getattr(o, p) == pytest.approx(v)
        with pytest.raises(TypeError):
            setattr(o, p, "text")
        with pytest.raises(TypeError):
            setattr(o, p, None)
        with pytest.raises(TypeError):
            delattr(o, p)
        assert getattr(o, p) == pytest.approx(v)
    for p in c.ro_props:
        value = getattr(o, p)
        with pytest.raises(AttributeError):
            setattr(o, p, value)
    for p in c.uint32_props:
        setattr(o, p, -1)
        assert getattr(o, p) == 2**32 - 1
        setattr(o, p, 2**32 + 5)
        assert getattr(o, p) == 5
        setattr(o, p, -(2**40) - 2)
        assert getattr(o, p) == 2**32 - 2


@case
def test_wrapping_arguments(c):
    if not c.equivalent:
        pytest.skip("no wrapped integer arguments")
    for a, b in c.equivalent:
        assert _same(c.probe(c.make(**a)), c.probe(c.make(**b)))


# ---------------------------------------------------------------------------- block calls


def _blocks(c):
    for name, dt, bound in c.producers:
        yield name, (), dt, bound
    for name, ctrl, dt, bound in c.controls:
        yield name, (ctrl,), dt, bound


def _bad_outs(dt, n):
    dt = np.dtype(dt)
    other = np.float64 if dt != np.float64 else np.float32
    ro = np.zeros(n, dt)
    ro.flags.writeable = False
    bad = {
        "wrong dtype": np.zeros(n, other),
        "read-only": ro,
        "strided": np.zeros(2 * n, dt)[::2],
        "fortran 2-D": np.zeros((2, n), dt, order="F"),
        "list": [0] * n,
        "tuple": (0,) * n,
        "int": 5,
    }
    if dt.itemsize > 1:  # a one-byte type has no byte order and no misalignment
        raw = bytearray(n * dt.itemsize + 1)
        unaligned = np.frombuffer(raw, dtype=dt, count=n, offset=1)
        assert unaligned.flags.writeable and not unaligned.flags.aligned
        bad["byte-swapped"] = np.zeros(n, dt.newbyteorder())
        bad["unaligned"] = unaligned
    return bad


@case
def test_out_rejections(c):
    o = c.make()
    for name, args, dt, bound in _blocks(c):
        m = getattr(o, name)
        for why, bad in _bad_outs(dt, max(bound, 4)).items():
            before = o.get_state() if c.snapshot else None
            with pytest.raises(TypeError, match=f"^{re.escape(OUT_MSG)}$"):
                m(*args, out=bad)
            if c.snapshot:
                assert o.get_state() == before, (name, why)
        if bound:
            small = np.zeros(bound - 1, dt)
            with pytest.raises(ValueError, match=f"^out has {bound - 1} elements, need >= {bound}$"):
                m(*args, out=small)


@case
def test_out_view(c):
    for name, args, dt, bound in _blocks(c):
        o, ref = c.make(), c.make()
        n = 2 if args else 3
        want = getattr(ref, name)(*(args or (n,)))
        out = np.full(max(bound, 8), 7, dt)
        got = getattr(o, name)(*(args or (n,)), out=out)
        assert got.base is out and got.ndim == 1 and got.dtype == np.dtype(dt)
        assert _same(got, want) and _same(out[:n], want)
        assert np.all(out[n:] == 7)
        # a C-contiguous 2-D array of the bound's size is accepted; the result is 1-D
        grid = np.zeros((2, max(bound, 8) // 2), dt)
        got = getattr(o, name)(*(args or (n,)), out=grid)
        assert got.shape == (n,) and got.base is grid


@case
def test_producer_counts(c):
    for name, dt, bound in c.producers:
        o = c.make()
        ref = c.make()
        one = getattr(o, name)(out=np.zeros(max(bound, 1), dt))  # count still defaults to 1
        assert one.shape == (1,)
        assert _same(one, getattr(ref, name)())
        empty = getattr(o, name)(0)
        assert empty.shape == (0,) and empty.dtype == np.dtype(dt)
        big = getattr(o, name)(bound + 10)  # a bound is a hint, not a limit
        assert big.shape == (bound + 10,)
        assert getattr(o, name + "_max_out")() == bound
        before = o.get_state() if c.snapshot else None
        with pytest.raises(ValueError):
            getattr(o, name)(-1)
        with pytest.raises(ValueError, match=f"^out has {max(bound, 1)} elements, need >= {SIZE_MAX}$"):
            getattr(o, name)(-1, out=np.zeros(max(bound, 1), dt))
        for huge in HUGE_COUNTS:
            with pytest.raises((MemoryError, ValueError)):
                getattr(o, name)(huge)
        if c.snapshot:
            assert o.get_state() == before
        with pytest.raises(TypeError):
            getattr(o, name)(1.5)
        with pytest.raises(TypeError):
            getattr(o, name)(None)
        with pytest.raises(TypeError):
            getattr(o, name)(1, None, 3)


@case
def test_control_inputs(c):
    for name, ctrl, dt, bound in c.controls:
        o = c.make()
        ref = c.make()
        want = getattr(ref, name)(np.asarray(ctrl, np.float64))
        assert _same(getattr(o, name)(ctrl=list(ctrl)), want)  # keyword, list
        assert getattr(o, name + "_max_out")() == bound
        assert getattr(o, name)([]).shape == (0,)
        # any shape is read flat; safe casts only
        assert getattr(o, name)(np.zeros((2, 3), np.float32)).shape == (6,)
        assert getattr(o, name)(np.arange(3, dtype=np.int32)).shape == (3,)
        for bad in (np.zeros(3, complex), None, "abc"):
            with pytest.raises((TypeError, ValueError)):
                getattr(o, name)(bad)
        with pytest.raises(TypeError):
            getattr(o, name)()


@case
def test_positional_only(c):
    o = c.make()
    for name, kw in c.positional_only:
        with pytest.raises(TypeError):
            getattr(o, name)(**kw)
        assert all(len(a) == list(kw.values())[0] for a in getattr(o, name)(*kw.values()))


# ------------------------------------------------------------------------------ snapshots


@case
def test_snapshot_round_trip(c):
    if not c.snapshot:
        assert not hasattr(c.cls(), "get_state")
        return
    o = c.make()
    c.probe(o)
    blob = o.get_state()
    assert isinstance(blob, bytes) and len(blob) == o.state_bytes()
    assert blob[6] == 1 and int.from_bytes(blob[8:12], "little") == len(blob)
    first = c.probe(o)
    o.set_state(blob)
    assert _same(c.probe(o), first)
    other = c.make()
    other.set_state(blob)
    assert _same(c.probe(other), first)

    class B(bytes):
        pass

    o.set_state(B(blob))  # a bytes subclass qualifies
    assert _same(c.probe(o), first)
    # reserved header bytes are not looked at
    o.set_state(blob[:7] + b"\xAA" + blob[8:12] + b"\x01\x02\x03\x04" + blob[16:])
    assert _same(c.probe(o), first)


@case
def test_snapshot_refusals(c):
    if not c.snapshot:
        pytest.skip("no snapshot")
    o = c.make()
    c.probe(o)
    blob = o.get_state()
    c.probe(o)
    state = o.get_state()

    def patched(offset, value):
        b = bytearray(blob)
        b[offset:offset + len(value)] = value
        return bytes(b)

    for bad, err, msg in [
        (bytearray(blob), TypeError, "set_state expects bytes"),
        (memoryview(blob), TypeError, "set_state expects bytes"),
        (None, TypeError, "set_state expects bytes"),
        (b"", ValueError, "state blob size mismatch"),
        (blob + b"\0", ValueError, "state blob size mismatch"),
        (blob[:-1], ValueError, "state blob size mismatch"),
        (patched(0, b"XXXX"), ValueError, "set_state rejected the blob"),
        (patched(4, b"\x02\x00"), ValueError, "set_state rejected the blob"),
        (patched(6, b"\x00"), ValueError, "set_state rejected the blob"),
        (patched(8, (len(blob) + 1).to_bytes(4, "little")), ValueError, "set_state rejected the blob"),
    ]:
        with pytest.raises(err, match=f"^{re.escape(msg)}$"):
            o.set_state(bad)
        assert o.get_state() == state  # nothing changed
    with pytest.raises(TypeError):
        o.set_state()
    with pytest.raises(TypeError):
        o.set_state(blob, blob)
    with pytest.raises(TypeError):
        o.set_state(blob=blob)
    for m in ("state_bytes", "get_state"):
        with pytest.raises(TypeError):
            getattr(o, m)(1)
    assert o.get_state() == state


@pytest.mark.parametrize("a", CASES, ids=str)
@pytest.mark.parametrize("b", CASES, ids=str)
def test_snapshot_kinds_do_not_mix(a, b):
    if a is b or not (a.snapshot and b.snapshot):
        return
    x, y = a.make(), b.make()
    if x.state_bytes() != y.state_bytes():
        return
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        y.set_state(x.get_state())
