"""Whether repeating some work leaves objects behind."""

from __future__ import annotations

import gc
import sys
from typing import Callable


def _allocated_blocks() -> int:
    gc.collect()
    return sys.getallocatedblocks()


def assert_no_leak(one_round: Callable[[], None], rounds: int = 40) -> None:
    """Runs one_round a few times (caches fill on first use), then `rounds`
    times more; a lost reference per round would leave at least `rounds`
    objects."""
    for _ in range(3):
        one_round()
    before = _allocated_blocks()
    for _ in range(rounds):
        one_round()
    grown = _allocated_blocks() - before
    assert grown < rounds, f"{grown} more blocks after {rounds} rounds"
