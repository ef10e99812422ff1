"""Leak checking with LeakSanitizer for a process of the free-threaded
interpreter: the Python heap is taken into account.

The free-threaded interpreter keeps its objects in mimalloc's heap, which
LeakSanitizer neither tracks nor scans: a native block that only a live
Python object points to (a marshaler held by its class, the presence set of a
message) would be reported as lost. `check()` runs while the objects still
live and marks every block that a live object points to as a root; blocks
that no live object, global, stack or other reachable block points to are
real leaks. The sanitizer's own at-exit check must be off
(LSAN_OPTIONS=leak_check_at_exit=0): after this point the interpreter frees
only part of its heap, and the blocks of objects it never frees would be
reported.
"""

from __future__ import annotations

import ctypes
import gc
import os
import sys


def _runtime():
    try:
        lib = ctypes.CDLL(None)
        lib.__lsan_ignore_object
    except (OSError, AttributeError):
        return None
    lib.__lsan_ignore_object.argtypes = [ctypes.c_void_p]
    lib.__lsan_ignore_object.restype = None
    lib.__lsan_do_recoverable_leak_check.restype = ctypes.c_int
    return lib


def _live_objects() -> dict[int, object]:
    """Every object reachable from the collector's objects, by id."""
    seen: dict[int, object] = {}
    todo = gc.get_objects() + [sys.modules, sys.__dict__]
    while todo:
        nxt = []
        for o in todo:
            i = id(o)
            if i in seen:
                continue
            seen[i] = o
            nxt.extend(gc.get_referents(o))
        todo = nxt
    return seen


_PRE_HEADER_FLAGS = (1 << 3) | (1 << 4)  # managed weak list, managed dict
_HEAP_TYPE = 1 << 9
_WORD = ctypes.sizeof(ctypes.c_void_p)


def _extent(o) -> tuple[int, int]:
    """Start and length of the memory of `o`, its pre-header included."""
    tp = type(o)
    n = tp.__basicsize__
    if tp.__itemsize__:
        try:
            n = max(n, sys.getsizeof(o))
        except Exception:
            pass
    start = id(o)
    if tp.__flags__ & _PRE_HEADER_FLAGS:
        start -= 2 * _WORD
        n += 2 * _WORD
    return start, n - n % _WORD


def available() -> bool:
    """Whether a LeakSanitizer runtime is loaded."""
    return _runtime() is not None


def check() -> None:
    """Fails the process (exit status 23) with the sanitizer's report when
    native blocks have leaked."""
    lib = _runtime()
    if lib is None:
        raise RuntimeError("no LeakSanitizer runtime in this process")
    # A native block that a live object points to is reachable: marking it
    # ignored makes the leak check treat it as a root, scanning what it holds.
    words: set[int] = set()
    for o in _live_objects().values():
        # type(o), not isinstance: a dead weak proxy raises on __class__.
        if issubclass(type(o), type) and not o.__flags__ & _HEAP_TYPE:
            # A static type (the module's own among them) is no heap block,
            # and smaller than type.__basicsize__, a heap type's size.
            continue
        start, n = _extent(o)
        words.update(memoryview(ctypes.string_at(start, n)).cast("Q"))
    # Interior pointers count too, so unaligned values are tried as well.
    for w in words:
        if w >= 4096:
            lib.__lsan_ignore_object(w)
    sys.stdout.flush()
    sys.stderr.flush()
    if lib.__lsan_do_recoverable_leak_check():
        print("leakcheck: native blocks leaked (the report above); failing the process with exit status 23",
              file=sys.stderr, flush=True)
        os._exit(23)


def check_or_fail() -> None:
    """check(), also failing the process when the check itself fails."""
    try:
        check()
    except BaseException:
        # An exception in an atexit callback is only printed; a check that
        # could not run must fail the process.
        import traceback

        traceback.print_exc()
        sys.stderr.flush()
        os._exit(70)

