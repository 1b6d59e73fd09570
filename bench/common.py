"""Shared bench helpers: a row pairs an ondrix call with the idiom a user would otherwise write."""
from __future__ import annotations

import pathlib
import sys
from dataclasses import dataclass
from typing import Callable

# The pure-Python models the tests check the cores against double as the bench's loops.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from conftest import lockdet_model  # noqa: E402,F401


@dataclass
class Row:
    name: str                    # operation, e.g. "konst_map m=4"
    n: int                       # elements processed per call (for ns/element)
    ondrix: Callable[[], object]
    baseline: Callable[[], object]
    baseline_name: str           # the idiom, e.g. "points[labels & 3]"
    baseline_n: int = 0          # elements per baseline call when a full-size call is too slow (0: n)
