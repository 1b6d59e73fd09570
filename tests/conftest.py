"""Shared by the test files (and the bench): the system's own messages and small pure-Python
models of the cores. Nothing here imports pytest or an ondrix module, so the bench can import
it on a machine without the test extras."""
from __future__ import annotations

import math

# ---------------------------------------------------------------------------- messages

DESTROYED = "destroyed"
BUSY = "busy: a lock-released call is running on this object"
OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
LLR_MSG = "llr must be a writable, C-contiguous ndarray of the output dtype"
SET_STATE_TYPE = "set_state expects bytes"
SET_STATE_SIZE = "state blob size mismatch"
SET_STATE_REJECTED = "set_state rejected the blob"

# ------------------------------------------------------------------------------ models

_M32 = 2**32 - 1


def lockdet_model(xs, up, down, n_up, n_down, cnt=0, locked=0):
    """LockDet's look-by-look rule with uint32 counters (NaN looks count as -infinity):
    returns (decisions, cnt, locked)."""
    out = []
    for x in xs:
        if x != x:
            x = -math.inf
        if not locked:
            if x > up:
                cnt = (cnt + 1) & _M32
                if cnt >= n_up:
                    locked, cnt = 1, 0
            else:
                cnt = 0
        else:
            if x < down:
                cnt = (cnt + 1) & _M32
                if cnt >= n_down:
                    locked, cnt = 0, 0
            else:
                cnt = 0
        out.append(locked)
    return out, cnt, locked
