"""The per-input logic of the JSON-reader fuzzer (fuzz/fuzz_driver.cpp built
as quelta_fuzz_json calls `run` once per input; tests/json/test_json_fuzz_regressions.py
replays inputs through it too).

An input is two header bytes and the JSON text:
    byte 0         the message type: an index into binary_target.TYPES, modulo its length
    byte 1, bit 0  ignore_unknown_fields
            bit 1  merge (`_merge_from_json` into a message that already
                   holds fields) instead of `from_json`
            bits 2-3  how the text is passed: 0 a bytearray (which the reader
                   copies into a block of exactly its size, so that a read
                   past its end is a sanitizer report), 1 bytes, 2 a str (the
                   bytes decoded as UTF-8; a bytearray if they are not UTF-8),
                   3 a tree of Python values (`_from_json_value` of what
                   json.loads makes of the text; nothing if it refuses it)
            bit 4  a registry that knows extensions of the type, of each kind
After a successful read the message must encode to binary and read back
to the same encoding (after two rounds: maps come out reversed), and what
to_json writes of it must read back to it; a text that json.loads reads as
well, without repeated keys, must give the same message as a tree.
"""

from __future__ import annotations

import json

import binary_target as bt
from support import builders as b

IGNORE, MERGE, REGISTRY = 1, 2, 16
BYTEARRAY, BYTES, STR, TREE = 0, 1, 2, 3

# What a read may raise for bad input: malformed text (JSONDecodeError, a
# ValueError), wrong JSON types, values out of range, nesting too deep, and
# the registry's extensions, which the generated classes cannot store.
EXPECTED = (ValueError, TypeError, OverflowError, RecursionError)

# What the writer refuses of values the reader takes: a Value's number beyond
# the doubles (read as an infinity), a FieldMask path whose lowerCamelCase
# does not give it back (a space, a non-ASCII letter).
UNWRITABLE = ("value cannot be NaN or Infinity", "invalid FieldMask path: ")

_LEVEL = b.enum("fz.Level", [("LOW", 0), ("HIGH", 1)])


class _Extension:
    def __init__(self, extendee: str, type_name: str, value) -> None:
        self.extendee = type("Extendee", (), {"type_name": extendee})()
        self.type = type_name
        self.type_name = type_name
        self.value = value


class _Found:
    def __init__(self, cls: type) -> None:
        self.type = cls


class Registry:
    """Extensions of every kind for one message type, named x.num, x.list,
    x.msg, x.enum and x.map; and every message type of the fuzzer for Any."""

    def __init__(self, cls: type) -> None:
        name = cls._desc.type_name
        self._exts = {
            "x.num": _Extension(name, "x.num", b.scalar(b.S.INT64)),
            "x.list": _Extension(name, "x.list", b.repeated(b.S.STRING)),
            "x.msg": _Extension(name, "x.msg", b.message_value(cls._desc)),
            "x.enum": _Extension(name, "x.enum", b.enum_value(_LEVEL)),
            "x.map": _Extension(name, "x.map", b.map_of(b.S.STRING, b.S.INT32)),
            "x.other": _Extension("fz.Other", "x.other", b.scalar(b.S.INT32)),
        }

    def extension(self, name: str):
        return self._exts.get(name)

    def message(self, name: str):
        cls = _BY_NAME.get(name)
        return None if cls is None else _Found(cls)


_BY_NAME = {cls._desc.type_name: cls for cls in bt.TYPES}


REGISTRIES = [Registry(cls) for cls in bt.TYPES]


def header(name: str, *, ignore: bool = False, merge: bool = False, kind: int = BYTEARRAY,
           registry: bool = False) -> bytes:
    """The two header bytes that select type `name`, the flags and the input kind."""
    flags = (kind << 2) | (MERGE if merge else 0) | (IGNORE if ignore else 0) | (REGISTRY if registry else 0)
    return bytes([bt.NAMES.index(name), flags])


def _no_repeated_keys(pairs):
    d = dict(pairs)
    if len(d) != len(pairs):
        raise ValueError("repeated key")
    return d


def _as_tree(text: bytes):
    """What json.loads makes of the text, or None; with repeated keys (which a
    dict cannot hold) also None."""
    try:
        return True, json.loads(text, object_pairs_hook=_no_repeated_keys)
    except (ValueError, RecursionError):
        return False, None


def _encoding(m) -> tuple:
    try:
        return True, m.to_binary()
    except (ValueError, OverflowError) as e:
        # Reading checks neither required fields nor map keys' ranges; encoding does.
        return False, (type(e), str(e))


def _same_json(a: object, b: object, options: dict) -> bool:
    # A NaN is "NaN" in the JSON value, equal to itself, and -0.0 == 0.0 there.
    try:
        return json.loads(a.to_json(**options)) == json.loads(b.to_json(**options))
    except ValueError:
        return False


def run(data) -> None:
    """One input: returns, also when the read raises one of EXPECTED (a
    rejected input); anything else raised is a finding."""
    data = bytes(data)
    if len(data) < 2:
        return
    index = data[0] % len(bt.TYPES)
    flags = data[1]
    kind = (flags >> 2) & 3
    body = data[2:]
    cls = bt.TYPES[index]
    options = {"ignore_unknown_fields": bool(flags & IGNORE)}
    if flags & REGISTRY:
        options["registry"] = REGISTRIES[index]
    if kind == TREE:
        ok, tree = _as_tree(body)
        if not ok:
            return
        try:
            cls._from_json_value(tree, **options)
        except EXPECTED:
            pass
        return
    if kind == BYTES:
        text = body
    elif kind == STR:
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = bytearray(body)
    else:
        text = bytearray(body)
    try:
        if flags & MERGE:
            m = cls.from_binary(bt.PREFILL[index])
            m._merge_from_json(text, **options)
        else:
            m = cls.from_json(text, **options)
    except EXPECTED:
        return
    ok, out = _encoding(m)
    if not ok:
        return
    # Map entries come out in the reverse of the dict's order, so encodings
    # repeat every second round.
    out2 = cls.from_binary(out).to_binary()
    if cls.from_binary(out2).to_binary() != out or len(out2) != len(out):
        raise AssertionError(f"{bt.NAMES[index]}: the encoding does not read back to itself")
    if flags & MERGE:
        return
    # What the JSON writer makes of the message reads back to it.
    write_options = {"registry": options["registry"]} if "registry" in options else {}
    try:
        written = m.to_json(**write_options)
    except RecursionError:
        return  # the reader counts depth afresh inside every Any, the writer counts on
    except ValueError as e:
        if str(e).startswith(UNWRITABLE):
            return
        raise AssertionError(f"{bt.NAMES[index]}: to_json refuses what from_json gave ({e!r})") from None
    try:
        again = cls.from_json(written, **write_options)
    except EXPECTED as e:
        raise AssertionError(f"{bt.NAMES[index]}: to_json gives what from_json refuses ({e!r})") from None
    if _encoding(again) != (True, out) and again != m:
        # An Any's payload holds its maps in the order of its encoding, which
        # each round through the writer reverses: then the JSON must agree.
        if '"@type"' not in written or json.loads(again.to_json(**write_options)) != json.loads(written):
            raise AssertionError(f"{bt.NAMES[index]}: to_json does not read back to the message")
    parsed, tree = _as_tree(body)
    if not parsed:
        return
    # A text json.loads reads as well must give the same message as its tree.
    try:
        from_tree = cls._from_json_value(tree, **options)
    except EXPECTED as e:
        raise AssertionError(f"{bt.NAMES[index]}: the text reads, its tree does not ({e!r})") from None
    # Equal encodings (NaN values compare there), or equal messages: json.loads
    # reads -0 as the int 0, which a float field stores as 0.0, where the
    # text's -0 gives -0.0; with both in one message, equal JSON values.
    if _encoding(from_tree) != (True, out) and from_tree != m and not _same_json(from_tree, m, write_options):
        raise AssertionError(f"{bt.NAMES[index]}: the text and its tree give different messages")
