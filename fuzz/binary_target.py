"""The per-input logic of the binary-parser fuzzer (fuzz/fuzz_binary.cpp calls
`run` once per input; tests/binary/test_fuzz_regressions.py replays inputs
through it too).

An input is two header bytes and the data:
    byte 0         the message type: an index into TYPES, modulo its length
    byte 1, bit 0  ignore_unknown_fields
            bit 1  merge (`_merge_from_binary` into a message that already
                   holds fields) instead of `from_binary`
            bits 2-3  how the data is passed: 0 and 3 the memoryview given
                   (the fuzzer's exact-size buffer), 1 a bytearray, 2 bytes
After a successful parse the message is encoded with `to_binary`; that
encoding must parse and encode again, to the same bytes after two rounds.

TYPES are the message types of the test schemas (tests/schemas) and of
fuzz/schemas, which adds what those lack: every scalar type packed and
unpacked, recursion through groups, maps and oneofs.
"""

from __future__ import annotations

import os
import random
import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
for _p in (_HERE, _HERE.parent / "tests"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

import messages  # noqa: E402
import schema_support  # noqa: E402
from quelta._schema import load_descriptor_set  # noqa: E402


def _fuzz_set() -> bytes:
    root = _HERE / "schemas"
    files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*.proto"))
    return schema_support.compile_protos(files, [root, schema_support.STD_INCLUDE])


_test = schema_support.load_test_schema()
_fuzz = load_descriptor_set(_fuzz_set(), module="quelta_fuzz_schemas")
_google_test = schema_support.google_test_classes()
_google_fuzz = schema_support.GoogleClasses(_fuzz_set())

NAMES = messages.fuzz_type_names(_test.messages) + messages.fuzz_type_names(_fuzz.messages)
TYPES = [_test.messages.get(n) or _fuzz.messages[n] for n in NAMES]
GOOGLE = {n: (_google_test if n in _test.messages else _google_fuzz)[n] for n in NAMES}

# What a parse may raise for bad input: malformed data (ValueError, and
# UnicodeDecodeError under it; an open enum's class refusing a number), nesting
# too deep, a value that cannot be stored.
EXPECTED = (ValueError, RecursionError, TypeError)

IGNORE, MERGE = 1, 2
VIEW, BYTEARRAY, BYTES = 0, 1, 2

# One valid message per type to merge into, made once (Google's encoding).
_rng = random.Random(0x5EED)
PREFILL = [messages.random_encoding(GOOGLE[n], _rng, max_depth=2) for n in NAMES]

# With QUELTA_FUZZ_ORACLE=1 (for runs by hand), every message from_binary
# accepts is also parsed by Google's protobuf, which must accept it and read
# the same known fields. Unknown fields are left out (the two keep them in
# different orders). Known differences: quelta keeps a map entry whose key or
# value has the wrong wire type as an unknown record without reading the rest
# of it; it reads a tag with redundant continuation bytes (A0 00) as the field's
# tag, where Google's pure-Python runtime keeps the field as unknown; that
# runtime stores a map entry with an unlisted closed-enum value under its key,
# and counts map entries as nesting levels.
ORACLE = os.environ.get("QUELTA_FUZZ_ORACLE") == "1"


def header(name: str, *, ignore: bool = False, merge: bool = False, kind: int = VIEW) -> bytes:
    """The two header bytes that select type `name`, the flags and the input kind."""
    return bytes([NAMES.index(name), (kind << 2) | (MERGE if merge else 0) | (IGNORE if ignore else 0)])


def _known_fields(name: str, data: bytes) -> bytes:
    m = GOOGLE[name].FromString(data)
    m.DiscardUnknownFields()
    return m.SerializePartialToString(deterministic=True)


def run(data) -> None:
    """One input: returns, also when the parse raises one of EXPECTED (a
    rejected input); anything else raised is a finding."""
    if len(data) < 2:
        return
    index = data[0] % len(TYPES)
    flags = data[1]
    ignore = bool(flags & IGNORE)
    kind = (flags >> 2) & 3
    body = data[2:]
    if kind == BYTEARRAY:
        body = bytearray(body)
    elif kind == BYTES:
        body = bytes(body)
    cls = TYPES[index]
    try:
        if flags & MERGE:
            m = cls.from_binary(PREFILL[index])
            m._merge_from_binary(body, ignore)
        else:
            m = cls.from_binary(body, ignore_unknown_fields=ignore)
    except EXPECTED:
        return
    try:
        out = m.to_binary()
    except ValueError as e:
        # Parsing does not check required fields; encoding does.
        if "required field not set" in str(e):
            return
        raise
    # Map entries come out in the reverse of the dict's order, so encodings
    # repeat every second round.
    out2 = cls.from_binary(out).to_binary()
    out3 = cls.from_binary(out2).to_binary()
    if out3 != out or len(out2) != len(out):
        raise AssertionError(f"{NAMES[index]}: encodings differ:\n  {out.hex()}\n  {out2.hex()}\n  {out3.hex()}")
    if ORACLE and not flags & MERGE:
        name = NAMES[index]
        try:
            theirs = _known_fields(name, bytes(body))
        except Exception as e:
            raise AssertionError(f"{name}: quelta accepts what protobuf refuses ({e!r})") from None
        ours = _known_fields(name, out)
        if ours != theirs:
            raise AssertionError(f"{name}: fields differ from protobuf's:\n  {ours.hex()}\n  {theirs.hex()}")
