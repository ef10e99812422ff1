"""Random valid messages of the test schemas, made and encoded with Google's
protobuf: the seed corpus of the binary-parser fuzzer and the messages it
merges into. Deterministic for a given random.Random."""

from __future__ import annotations

import math
import random
import struct

from google.protobuf.descriptor import FieldDescriptor as FD

_INT_RANGES = {
    FD.TYPE_INT32: (-(1 << 31), (1 << 31) - 1),
    FD.TYPE_SINT32: (-(1 << 31), (1 << 31) - 1),
    FD.TYPE_SFIXED32: (-(1 << 31), (1 << 31) - 1),
    FD.TYPE_INT64: (-(1 << 63), (1 << 63) - 1),
    FD.TYPE_SINT64: (-(1 << 63), (1 << 63) - 1),
    FD.TYPE_SFIXED64: (-(1 << 63), (1 << 63) - 1),
    FD.TYPE_UINT32: (0, (1 << 32) - 1),
    FD.TYPE_FIXED32: (0, (1 << 32) - 1),
    FD.TYPE_UINT64: (0, (1 << 64) - 1),
    FD.TYPE_FIXED64: (0, (1 << 64) - 1),
}

_TEXT = "abcxyz09 _-/.é߷€😀\u0000\u007f"


def _int(rng: random.Random, lo: int, hi: int) -> int:
    pick = rng.random()
    if pick < 0.3:
        return rng.choice([0, 1, -1 if lo < 0 else 2, lo, hi, 127, 128, 300])
    if pick < 0.6:
        return rng.randint(max(lo, -1000), min(hi, 1000))
    return rng.randint(lo, hi)


def _float(rng: random.Random, single: bool) -> float:
    pick = rng.random()
    if pick < 0.25:
        return rng.choice([0.0, -0.0, 1.0, -1.5, math.inf, -math.inf, math.nan, 1e-300, 3.4e38])
    v = rng.uniform(-1e6, 1e6)
    return struct.unpack("<f", struct.pack("<f", v))[0] if single else v


def scalar_value(f: FD, rng: random.Random):
    t = f.type
    if t in _INT_RANGES:
        return _int(rng, *_INT_RANGES[t])
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_DOUBLE:
        return _float(rng, False)
    if t == FD.TYPE_FLOAT:
        return _float(rng, True)
    if t == FD.TYPE_STRING:
        return "".join(rng.choice(_TEXT) for _ in range(rng.choice([0, 1, 3, 8, 20])))
    if t == FD.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 4, 16, 40])))
    if t == FD.TYPE_ENUM:
        # Listed numbers only: the package's enum classes refuse others, open
        # enums too, and a seed is to parse.
        return rng.choice([v.number for v in f.enum_type.values])
    raise AssertionError(f"not a scalar: {f.full_name}")


def _is_message(f: FD) -> bool:
    return f.type in (FD.TYPE_MESSAGE, FD.TYPE_GROUP)


def fill(msg, rng: random.Random, depth: int = 0, max_depth: int = 4, density: float = 0.6) -> None:
    """Sets a random selection of the fields of `msg`, nesting up to max_depth."""
    for f in msg.DESCRIPTOR.fields:
        if rng.random() > density and not f.is_required:
            continue
        name = f.name
        if _is_message(f) and f.message_type.GetOptions().map_entry:
            kf = f.message_type.fields_by_name["key"]
            vf = f.message_type.fields_by_name["value"]
            target = getattr(msg, name)
            for _ in range(rng.randint(0, 3)):
                k = scalar_value(kf, rng)
                if _is_message(vf):
                    if depth < max_depth:
                        fill(target[k], rng, depth + 1, max_depth, density * 0.7)
                else:
                    target[k] = scalar_value(vf, rng)
        elif f.is_repeated:
            target = getattr(msg, name)
            for _ in range(rng.choice([0, 1, 2, 3, 6])):
                if _is_message(f):
                    if depth < max_depth:
                        fill(target.add(), rng, depth + 1, max_depth, density * 0.7)
                else:
                    target.append(scalar_value(f, rng))
        elif _is_message(f):
            if depth < max_depth or f.is_required:
                sub = getattr(msg, name)
                sub.SetInParent()
                fill(sub, rng, depth + 1, max_depth, density * 0.7)
        else:
            setattr(msg, name, scalar_value(f, rng))


def random_encoding(cls, rng: random.Random, **kw) -> bytes:
    """The encoding of a random valid message of the Google class `cls`
    (required fields may be missing: the parser does not check them)."""
    m = cls()
    fill(m, rng, **kw)
    return m.SerializePartialToString()


def fuzz_type_names(names) -> list[str]:
    """The message types the fuzzer picks from, in a fixed order (entry types of
    maps are no classes of their own)."""
    return sorted(names)
