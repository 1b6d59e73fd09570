"""The process-wide stop flag and Interrupt, the scoped guard that arms SIGINT/SIGTERM."""

from typing import Any, Self, Sequence, SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Signals = SupportsIndex | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]

@final
class Interrupt:
    """Interrupt(signals, latency_ms=0)

    Clear the flag, optionally install handlers, and remember what to undo.
    """

    def __init__(self, signals: _Signals, latency_ms: int = 0) -> None: ...
    def interrupt(self) -> None:
        """Raise the process-wide stop flag."""
    def interrupted(self) -> int:
        """1 if the process-wide stop flag is raised, else 0."""
    def resume(self) -> None:
        """Clear the process-wide stop flag."""
    def latency_ms(self) -> int:
        """The process-wide wait slice in milliseconds."""
    def destroy(self) -> None:
        """Disarm the guard's signals and restore the wait slice it found; idempotent."""
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: Any) -> None: ...

# Capsule named "ondrix.zq_interrupt_guard._xvk_procglobal" holding the address of the
# process record {int32 flag; uint32 latency_ms}.
_xvk_pg_zq_interrupt_guard: Any
