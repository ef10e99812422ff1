"""An allocation that fails while classes are made, at every point of the
operation in turn (support/memory_scan.py, a forked child per point): each
outcome is a loud one, the MemoryError raised with nothing kept or the
process ended by the module's allocator, or classes that work. A class kept
broken or an error that names something else than the memory is a fault.

The interpreters have faults of their own here, which a scan meets where
the allocation that fails is theirs: the free-threaded builds' PyList_New
(3.13t and 3.14t alike) releases a list whose items it never set when their
array cannot be had (a crash in str.split and str.rsplit, which the load
path calls; a control without the module dies so too), 3.14's dict items
iterator releases itself untracked when its result tuple cannot be had (a
crash in `for k, v in d.items()`). The load scan runs where the interpreter
itself survives every point of the load path: the GIL build of 3.14.
"""

from __future__ import annotations

import collections
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from support.memory_scan import memory_scan_set

TESTS = Path(__file__).resolve().parent.parent
# The loud outcomes: the MemoryError, or the module's PanicException where the
# module could not make one of its own classes or names (the MemoryError is
# then printed as unraisable).
LOUD = ("raised MemoryError ", "raised PanicException ", "aborted ")


def scan(case: str) -> dict[int, str]:
    """Every point of the operation of `case`, N -> outcome, from workers
    that take every W-th point each."""
    workers = max(1, min(4, os.cpu_count() or 1))
    env = dict(os.environ, PYTHONHASHSEED="0")  # one allocation sequence in every worker
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS), *filter(None, [env.get("PYTHONPATH")])])
    script = TESTS / "support" / "memory_scan.py"
    cap = 200_000
    procs = [
        subprocess.Popen([sys.executable, str(script), case, str(k), str(workers), str(cap)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        for k in range(workers)
    ]  # fmt: skip
    outcomes: dict[int, str] = {}
    for p in procs:
        out, err = p.communicate()
        assert p.returncode == 0, err.decode()
        for line in out.decode().splitlines():
            n, text = line.split(" ", 1)
            outcomes[int(n)] = text
    ends = [n for n, text in outcomes.items() if text == "end"]
    assert ends, f"no worker reached the end of the operation below {cap} allocations"
    end = min(ends)
    assert all(n in outcomes for n in range(end)), "a point was not run"
    return {n: outcomes[n] for n in range(end)}


def kind(text: str) -> str:
    """An outcome without its details: "raised MemoryError", "aborted", ..."""
    if text.startswith("aborted "):
        return "aborted"
    words = text.split(" ", 2)
    return " ".join(words[:2]) if words[0] in ("raised", "broken", "signal", "exit") else words[0]


def check(outcomes: dict[int, str]) -> None:
    print(f"{len(outcomes)} points: {dict(collections.Counter(map(kind, outcomes.values())))}")
    faults = [(n, text) for n, text in outcomes.items() if text != "works" and not text.startswith(LOUD)]
    assert not faults, f"{len(faults)} of {len(outcomes)} points: " + "\n".join(
        f"N={n}: {text[:3000]}" for n, text in faults[:8]
    )


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(sys.version_info[:2] != (3, 14) or FREE_THREADED,
                    reason="the load scan runs on the GIL build of 3.14, which survives it (see the docstring)")
@pytest.mark.parametrize("case", ["first-load", "later-load"])
def test_loading_a_schema(case):
    memory_scan_set()  # compiled once, before the workers read it
    check(scan(case))


def test_reading_json_nulls():
    # Each null of a float field or a DoubleValue is a new 0.0.
    check(scan("json-nulls"))


@pytest.mark.parametrize("width", range(8))
def test_making_classes(width):
    # The message has `width` plain fields besides its others: its class's
    # dict grows past another size at each attribute stored on it.
    check(scan(f"made-{width}"))
