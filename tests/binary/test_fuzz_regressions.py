"""Inputs the binary-parser fuzzer (fuzz/) turned up, replayed through its
own per-input check (fuzz/binary_target.py: parse, then encode, parse and
encode again), plus checks that parsing them leaks no objects.

Each input reaches the parser as a memoryview over a malloc'd block of exactly
its size, as in the fuzzer, so that under `make sanitize` a read past its end
is a sanitizer report (bytes objects live in the interpreter's own heap).
"""

from __future__ import annotations

import ctypes
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest

from support.leaks import assert_no_leak

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))
import binary_target as bt  # noqa: E402

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_libc.free.argtypes = [ctypes.c_void_p]
_from_memory = ctypes.pythonapi.PyMemoryView_FromMemory
_from_memory.restype = ctypes.py_object
_from_memory.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]
_PyBUF_READ = 0x100


@contextmanager
def exact_view(data: bytes):
    """A read-only memoryview of a heap block holding exactly `data`."""
    p = _libc.malloc(max(len(data), 1))
    ctypes.memmove(p, data, len(data))
    view = _from_memory(p, len(data), _PyBUF_READ)
    try:
        yield view
    finally:
        # Fails if the parser kept an export of the input.
        view.release()
        _libc.free(p)


def fuzz_input(name: str, data: bytes, **flags) -> bytes:
    return bt.header(name, **flags) + data


# (type, data, flags, what went wrong)
FINDINGS = [
    pytest.param("google.protobuf.Empty", b"", {"merge": True},
                 id="encode-type-without-fields"),  # to_binary stepped a null entry pointer below the table
]


@pytest.mark.parametrize("name, data, flags", FINDINGS)
def test_finding_replays_clean(name, data, flags):
    with exact_view(fuzz_input(name, data, **flags)) as view:
        bt.run(view)


def nested(tag: bytes, levels: int) -> bytes:
    """`levels` length-delimited fields `tag`, each inside the one before."""
    data = b""
    for _ in range(levels):
        assert len(data) < 0x4000
        n = len(data)
        data = tag + (bytes([n]) if n < 0x80 else bytes([n & 0x7F | 0x80, n >> 7])) + data
    return data


# Error paths are where a reference is most easily lost: inputs that fail in
# each of the parser's layers, and ones that succeed, must not leave objects
# behind however often they are parsed.
LEAK_CASES = [
    ("quelta.test.p3.Scalars", bytes.fromhex("4a03616263")),              # a string
    ("quelta.test.p3.Scalars", bytes.fromhex("4a05616263")),              # string cut short
    ("quelta.test.p3.Scalars", bytes.fromhex("4a02c328")),                # invalid UTF-8
    ("quelta.test.p3.Repeated", bytes.fromhex("0a0401020380")),           # packed run, bad last varint
    ("quelta.test.p3.Repeated", bytes.fromhex("420308011a")),             # nested message cut short
    ("quelta.test.maps.Values", bytes.fromhex("2a050a01611005")),         # map entry
    ("quelta.test.maps.Values", bytes.fromhex("aa0106080112030a01")),     # map entry, message value cut short
    ("quelta.test.p2.Groups", bytes.fromhex("0b10011c")),                 # group closed by the wrong end tag
    ("quelta.test.p2.Packing", bytes.fromhex("32020507")),                # closed enum, unlisted numbers
    ("quelta.test.nesting.Node", nested(b"\x12", 120)),                  # too deep
    ("quelta.test.p3.Scalars", bytes.fromhex("f8ffffff0f01")),            # unknown field
]



@pytest.mark.parametrize("kind", [bt.VIEW, bt.BYTEARRAY, bt.BYTES], ids=["memoryview", "bytearray", "bytes"])
@pytest.mark.parametrize("merge", [False, True], ids=["from_binary", "merge"])
def test_parsing_leaks_no_objects(merge, kind):
    inputs = [fuzz_input(name, data, merge=merge, kind=kind) for name, data in LEAK_CASES]
    inputs += [fuzz_input(name, data, **flags) for name, data, flags in (p.values for p in FINDINGS)]

    def one_round():
        for data in inputs:
            bt.run(memoryview(data))

    assert_no_leak(one_round)
