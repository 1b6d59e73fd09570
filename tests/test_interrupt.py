"""ondrix.interrupt: the process-wide stop flag, Interrupt guards, signal arming, the capsule."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ondrix import interrupt
from ondrix.interrupt import Interrupt

CAPSULE_NAME = b"ondrix.zq_interrupt_guard._xvk_procglobal"
DEFAULT_LATENCY = 100


def _set_latency(ms):
    """Force the process wait slice to `ms` using only guards.

    A guard restores what it saw, so two guards destroyed out of order leave the value the
    second one saw: P saves x and sets ms, Q saves ms; destroying P puts x back, then
    destroying Q puts ms back.
    """
    p = Interrupt([], latency_ms=ms)
    q = Interrupt([], latency_ms=1)
    p.destroy()
    q.destroy()


@pytest.fixture(autouse=True)
def _process_state():
    """Each test starts from the default wait slice and a lowered flag, and leaves them so."""
    with Interrupt([]) as g:
        if g.latency_ms() != DEFAULT_LATENCY:
            _set_latency(DEFAULT_LATENCY)
    yield
    with Interrupt([]) as g:
        if g.latency_ms() != DEFAULT_LATENCY:
            _set_latency(DEFAULT_LATENCY)


def _latency():
    with Interrupt([]) as g:
        return g.latency_ms()


# --- the record as another extension module sees it -----------------------------------


def _record_address():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(interrupt._xvk_pg_zq_interrupt_guard, CAPSULE_NAME)


def test_capsule_is_the_shared_record():
    addr = _record_address()
    flag = ctypes.c_int32.from_address(addr)
    latency = ctypes.c_uint32.from_address(addr + 4)
    with Interrupt([]) as g:
        assert flag.value == 0
        g.interrupt()
        assert flag.value == 1
        g.resume()
        assert flag.value == 0
        # A waiter in another module raising the flag is seen by every guard.
        flag.value = 1
        assert g.interrupted() == 1
        flag.value = 0
        assert latency.value == DEFAULT_LATENCY
    with Interrupt([], latency_ms=40):
        assert latency.value == 40
    assert latency.value == DEFAULT_LATENCY


# --- flag -------------------------------------------------------------------------------


def test_flag_raise_and_clear_across_guards():
    with Interrupt([]) as a, Interrupt([]) as b:
        assert a.interrupted() == 0
        a.interrupt()
        assert a.interrupted() == 1 and b.interrupted() == 1
        b.resume()
        assert a.interrupted() == 0
        a.interrupt()
        # A new guard clears the flag for everybody.
        with Interrupt([]):
            assert a.interrupted() == 0
        # Destroying a guard leaves the flag as it is.
        a.interrupt()
    with Interrupt([]) as c:
        c.interrupt()
        c.destroy()
        with Interrupt.__new__(Interrupt):
            pass
    assert ctypes.c_int32.from_address(_record_address()).value == 1


# --- wait slice -------------------------------------------------------------------------


def test_latency_set_and_restored():
    assert _latency() == DEFAULT_LATENCY
    g = Interrupt([], latency_ms=25)
    assert g.latency_ms() == 25
    # A guard with latency_ms=0 reports the process setting and leaves it alone.
    with Interrupt([]) as h:
        assert h.latency_ms() == 25
    assert g.latency_ms() == 25
    g.destroy()
    assert _latency() == DEFAULT_LATENCY


def test_latency_out_of_order_restores_what_each_saw():
    a = Interrupt([], latency_ms=25)
    b = Interrupt([], latency_ms=50)
    assert b.latency_ms() == 50
    a.destroy()
    assert b.latency_ms() == DEFAULT_LATENCY
    b.destroy()
    assert _latency() == 25


def test_latency_in_order_is_a_stack():
    a = Interrupt([], latency_ms=25)
    b = Interrupt([], latency_ms=50)
    b.destroy()
    assert a.latency_ms() == 25
    a.destroy()
    assert _latency() == DEFAULT_LATENCY


def test_latency_is_uint32_modulo():
    with Interrupt([], latency_ms=-1) as g:
        assert g.latency_ms() == 2**32 - 1
    with Interrupt([], latency_ms=2**32 + 7) as g:
        assert g.latency_ms() == 7
    # 2**32 wraps to 0: the setting is left alone.
    with Interrupt([], latency_ms=2**32) as g:
        assert g.latency_ms() == DEFAULT_LATENCY
    assert _latency() == DEFAULT_LATENCY


# --- arming -----------------------------------------------------------------------------

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads glibc's struct sigaction")


def _disposition(sig):
    """The installed C-level handler of `sig` (its first pointer-sized field)."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(1024)
    assert libc.sigaction(sig, None, buf) == 0
    return ctypes.c_void_p.from_buffer(buf).value


@linux_only
@pytest.mark.parametrize("signals", [[2], 2, [15], [2, 15], [15, 2, 15], np.array([2, 15], np.int32), [2] * 8])
def test_arming_installs_and_destroy_restores(signals):
    sigs = set(np.atleast_1d(signals).tolist())
    before = {s: _disposition(s) for s in (2, 15)}
    g = Interrupt(signals)
    for s in (2, 15):
        assert (_disposition(s) != before[s]) == (s in sigs)
    g.destroy()
    assert {s: _disposition(s) for s in (2, 15)} == before


@linux_only
def test_union_without_counts():
    before = _disposition(signal.SIGINT)
    a = Interrupt([2])
    b = Interrupt([2, 15])
    mine = _disposition(signal.SIGINT)
    b.destroy()
    # b disarmed SIGINT for a as well.
    assert _disposition(signal.SIGINT) == before
    a.destroy()
    assert _disposition(signal.SIGINT) == before
    # Arming again after everything is disarmed installs the same handler.
    with Interrupt([2]):
        assert _disposition(signal.SIGINT) == mine


@pytest.mark.parametrize(
    "signals",
    [[9], [21], [2, 15, 21], [0], [-2], [2**31 - 1], [2] * 9, list(range(1, 10))],
    ids=["SIGKILL", "SIGBREAK", "with-SIGBREAK", "zero", "negative", "huge", "nine", "one-to-nine"],
)
def test_refused_signals(signals):
    with pytest.raises(OSError, match=r"^cannot install a handler for one of the signals requested$"):
        Interrupt(signals)


@linux_only
def test_refusal_rolls_back():
    before = {s: _disposition(s) for s in (2, 15)}
    with Interrupt([]) as g:
        g.interrupt()
        # Refused after allocation: the flag has been cleared, nothing else changed.
        with pytest.raises(OSError):
            Interrupt([15, 2, 9], latency_ms=33)
        assert g.interrupted() == 0
        assert g.latency_ms() == DEFAULT_LATENCY
        assert {s: _disposition(s) for s in (2, 15)} == before
        # More than 8 signals is refused before anything happens: the flag stays raised.
        g.interrupt()
        with pytest.raises(OSError):
            Interrupt([2] * 9, latency_ms=33)
        assert g.interrupted() == 1
        assert g.latency_ms() == DEFAULT_LATENCY


@linux_only
def test_refusal_disarms_a_signal_another_guard_armed():
    before = _disposition(signal.SIGINT)
    with Interrupt([2]):
        with pytest.raises(OSError):
            Interrupt([2, 9])
        assert _disposition(signal.SIGINT) == before


@pytest.mark.parametrize(
    "signals, exc",
    [
        (None, TypeError),
        (np.array([2], np.int64), TypeError),
        (np.array([2.0]), TypeError),
        # NumPy 1.x only warns and wraps an out-of-range Python int
        pytest.param([2**40], OverflowError, marks=pytest.mark.skipif(
            np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 2 refuses out-of-range ints")),
        ("x", ValueError),
    ],
)
def test_bad_signals_argument(signals, exc):
    with pytest.raises(exc):
        Interrupt(signals)


def test_bad_arguments():
    with pytest.raises(TypeError):
        Interrupt()
    with pytest.raises(TypeError):
        Interrupt([], latency_ms=1.5)
    with pytest.raises(TypeError):
        Interrupt([], foo=1)


def test_failed_reinit_leaves_guard_live():
    with Interrupt([], latency_ms=25) as g:
        with pytest.raises(TypeError):
            g.__init__(None)
        assert g.latency_ms() == 25


@linux_only
def test_reinit_replaces_the_guard():
    # the old guard is released before the new one arms, so the new one stays in force
    before = _disposition(2)
    g = Interrupt([2], latency_ms=25)
    g.__init__([2], latency_ms=50)
    assert g.latency_ms() == 50 and _disposition(2) != before
    g.destroy()
    assert _latency() == DEFAULT_LATENCY and _disposition(2) == before


def test_module_contents():
    assert Interrupt.__doc__.startswith("Interrupt(signals, latency_ms=0)")
    assert interrupt.__doc__


# --- real signals, delivered in a child process -----------------------------------------

PRELUDE = """\
import os, signal, sys, time
from ondrix.interrupt import Interrupt
calls = []
def handler(sig, frame):
    calls.append(sig)
def wait_for(cond):
    for _ in range(200):
        if cond():
            return
        time.sleep(0.01)
"""

CHILD_CASES = {
    # Python's own SIGINT handling still raises KeyboardInterrupt, and the flag is raised.
    "sigint-keyboardinterrupt": (
        """
        g = Interrupt([2])
        try:
            signal.raise_signal(signal.SIGINT)
            time.sleep(2)
            print("no KeyboardInterrupt")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", g.interrupted())
        """,
        "KeyboardInterrupt 1",
        0,
    ),
    # A Python-level handler installed before the guard is still called.
    "sigterm-python-handler": (
        """
        signal.signal(signal.SIGTERM, handler)
        g = Interrupt([15])
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: calls)
        print(calls, g.interrupted())
        """,
        "[15] 1",
        0,
    ),
    "sigint-python-handler": (
        """
        signal.signal(signal.SIGINT, handler)
        g = Interrupt([2, 15])
        signal.raise_signal(signal.SIGINT)
        wait_for(lambda: calls)
        print(calls, g.interrupted())
        """,
        "[2] 1",
        0,
    ),
    # An ignored signal stays ignored; the flag is raised all the same.
    "sigterm-ignored": (
        """
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        g = Interrupt([15])
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: g.interrupted())
        print("alive", g.interrupted())
        g.destroy()
        signal.raise_signal(signal.SIGTERM)
        print("still alive", signal.getsignal(signal.SIGTERM) is signal.SIG_IGN)
        """,
        "alive 1\nstill alive True",
        0,
    ),
    # A default SIGTERM still terminates the process by the signal.
    "sigterm-default": (
        """
        g = Interrupt([15])
        signal.raise_signal(signal.SIGTERM)
        time.sleep(2)
        print("survived")
        """,
        "",
        -signal.SIGTERM,
    ),
    # A default SIGINT (Python's handler removed) also terminates by the signal.
    "sigint-default": (
        """
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        g = Interrupt([2])
        signal.raise_signal(signal.SIGINT)
        time.sleep(2)
        print("survived")
        """,
        "",
        -signal.SIGINT,
    ),
    # Only armed signals raise the flag; after destroy, delivery behaves as before.
    "not-armed-and-disarmed": (
        """
        signal.signal(signal.SIGTERM, handler)
        g = Interrupt([2])
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: calls)
        print(calls, g.interrupted())
        g.destroy()
        h = Interrupt([])
        try:
            signal.raise_signal(signal.SIGINT)
            time.sleep(2)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", h.interrupted())
        """,
        "[15] 0\nKeyboardInterrupt 0",
        0,
    ),
    # Two guards armed SIGINT; destroying one disarms it for the other.
    "union-disarms-for-all": (
        """
        a = Interrupt([2])
        b = Interrupt([2])
        b.destroy()
        try:
            signal.raise_signal(signal.SIGINT)
            time.sleep(2)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", a.interrupted())
        """,
        "KeyboardInterrupt 0",
        0,
    ),
    # signal.signal after arming replaces our handler: the flag is no longer raised, and
    # destroying the guard leaves the newer handler in place.
    "python-handler-installed-after": (
        """
        g = Interrupt([15])
        signal.signal(signal.SIGTERM, handler)
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: calls)
        print(calls, g.interrupted())
        g.destroy()
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: len(calls) == 2)
        print(calls)
        """,
        "[15] 0\n[15, 15]",
        0,
    ),
    # A later guard arms over the newer handler again and chains to it.
    "rearm-over-newer-handler": (
        """
        g = Interrupt([15])
        signal.signal(signal.SIGTERM, handler)
        h = Interrupt([15])
        signal.raise_signal(signal.SIGTERM)
        wait_for(lambda: calls)
        print(calls, h.interrupted())
        """,
        "[15] 1",
        0,
    ),
    # Our handler keeps the replaced handler's flags: a blocking read is still interrupted
    # (not restarted), so KeyboardInterrupt comes at once rather than when data arrives.
    "blocking-read-interrupted": (
        """
        import threading
        r, w = os.pipe()
        g = Interrupt([2])
        main = threading.get_ident()
        def poke():
            time.sleep(0.2)
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(5)
            os.write(w, b"x")
        threading.Thread(target=poke, daemon=True).start()
        t0 = time.monotonic()
        try:
            os.read(r, 1)
            print("read returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", g.interrupted(), "before the data" if time.monotonic() - t0 < 4 else "late")
        """,
        "KeyboardInterrupt 1 before the data",
        0,
    ),
    # A signal sent to the process (not to a thread) may land on any thread.
    "sigterm-from-another-process": (
        """
        signal.signal(signal.SIGTERM, handler)
        g = Interrupt([15])
        os.kill(os.getpid(), signal.SIGTERM)
        wait_for(lambda: calls and g.interrupted())
        print(calls, g.interrupted())
        """,
        "[15] 1",
        0,
    ),
}


@pytest.mark.skipif(os.name != "posix", reason="POSIX signal arming")
@pytest.mark.parametrize("case", list(CHILD_CASES))
def test_signal_delivery_in_child(case):
    body, expected_out, expected_rc = CHILD_CASES[case]
    code = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(interrupt.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [package_root, env.get("PYTHONPATH")] if p)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == expected_rc, proc.stderr
    assert proc.stdout.strip() == expected_out, proc.stderr
