"""Malformed binary input: every error text of the parser, and fuzzed
encodings that must end in an exception or a result, never in a crash."""

import random
import struct

import pytest

from support.builders import S, classes, field, map_of, message_desc, message_value, repeated, scalar
from support.wire import ld, tag, varint




@pytest.fixture(scope="module")
def M():
    inner = message_desc("bad.Inner", [field(1, "v", scalar(S.INT32))])
    outer = message_desc("bad.M", [
        field(1, "i", scalar(S.INT32)),
        field(2, "g", message_value(inner, delimited=True)),
        field(4, "packed", repeated(S.INT32, packed=True)),
        field(5, "m", map_of(S.STRING, S.INT32)),
        field(6, "s", scalar(S.STRING)),
        field(7, "d", scalar(S.DOUBLE)),
        field(8, "f", scalar(S.FLOAT)),
        field(9, "x64", scalar(S.FIXED64)),
        field(10, "x32", scalar(S.SFIXED32)),
        field(11, "inner", message_value(inner)),
        field(12, "b", scalar(S.BYTES)),
        field(13, "doubles", repeated(S.DOUBLE, packed=True)),
        field(14, "mi", map_of(S.INT32, inner)),
    ])
    return classes(inner, outer)[1]


EOB = "unexpected end of buffer: needed {} bytes but only {} available"

ERRORS = [
    # tags
    ("tag of 2^32", "8080808010", ValueError, "invalid varint"),
    ("six-byte tag", "808080808000", ValueError, "invalid varint"),
    ("tag cut off", "80", ValueError, "invalid varint"),
    ("tag cut off after a field", "0801ff", ValueError, "invalid varint"),
    ("largest tag, wire type 7", "ffffffff0f", ValueError, "invalid wire type: 7"),
    ("field number 0", "00", ValueError, "invalid field number: 0"),
    ("field number 0 with wire type 6", "06", ValueError, "invalid field number: 0"),
    ("wire type 6", "0e", ValueError, "invalid wire type: 6"),
    ("wire type 7 on an unknown field", "ff01", ValueError, "invalid wire type: 7"),
    # values
    ("value varint cut off", "0880", ValueError, "invalid varint"),
    ("value varint empty", "08", ValueError, "invalid varint"),
    ("tenth byte above 1", "08ffffffffffffffffff02", ValueError, "invalid varint"),
    ("eleven-byte varint", "08ffffffffffffffffff8001", ValueError, "invalid varint"),
    ("string longer than the data", "320568656c", ValueError, EOB.format(5, 3)),
    ("string length cut off", "3280", ValueError, "invalid varint"),
    ("bytes longer than the data", "620a00", ValueError, EOB.format(10, 1)),
    ("huge length", "62ffffffffffffffffff01", ValueError, EOB.format(2**64 - 1, 0)),
    ("double with 7 bytes", "39" + "00" * 7, ValueError, EOB.format(8, 7)),
    ("float with 3 bytes", "45" + "00" * 3, ValueError, EOB.format(4, 3)),
    ("fixed64 with nothing", "49", ValueError, EOB.format(8, 0)),
    ("sfixed32 with 1 byte", "5500", ValueError, EOB.format(4, 1)),
    ("invalid UTF-8", "3202c328", UnicodeDecodeError, None),
    ("message longer than the data", "5a0408", ValueError, EOB.format(4, 1)),
    ("error inside a nested message", "5a020880", ValueError, "invalid varint"),
    ("packed run longer than the data", "220301", ValueError, EOB.format(3, 1)),
    ("packed double cut off", "6a09" + "00" * 9, ValueError, EOB.format(8, 1)),
    ("map entry longer than the data", "2a0501", ValueError, EOB.format(5, 1)),
    ("map entry with wire type 6", "2a010e", ValueError, "invalid wire type: 6"),
    ("map entry tag cut off", "2a0180", ValueError, "invalid varint"),
    ("map entry key cut off", "2a020a05", ValueError, EOB.format(5, 0)),
    ("map entry value invalid", "2a021080", ValueError, "invalid varint"),
    ("map entry unknown end group", "2a011c", ValueError, "Unexpected end group tag for field 3"),
    ("map message value broken", "720412020880", ValueError, "invalid varint"),
    ("map key invalid UTF-8", "2a040a02c328", UnicodeDecodeError, None),
    # groups of a known field
    ("group", "1308011c", ValueError, "mismatched group end tag: expected 2, got 3"),
    ("group without end", "130801", ValueError, "unterminated group"),
    ("group start at the end", "13", ValueError, "unterminated group"),
    ("group with a cut-off varint", "130880", ValueError, "invalid varint"),
    ("group with wire type 6", "130e14", ValueError, "invalid wire type: 6"),
    ("group with a short fixed64", "1309" + "00" * 3, ValueError, EOB.format(8, 3)),
    ("group with a short fixed32", "130d00", ValueError, EOB.format(4, 1)),
    ("group with a long length", "130a05", ValueError, EOB.format(5, 0)),
    ("group nested end mismatch", "131b14", ValueError, "mismatched group end tag: expected 3, got 2"),
    ("group nested, outer open", "131b1c", ValueError, "unterminated group"),
    ("group body invalid", "13000014", ValueError, "invalid field number: 0"),
    # unknown fields
    ("unknown group mismatched", "1b080124", ValueError, "mismatched group end tag: expected 3, got 4"),
    ("unknown group unterminated", "1b0801", ValueError, "Unterminated group in unknown field"),
    ("unknown group empty", "1b", ValueError, "Unterminated group in unknown field"),
    ("unknown end group", "1c", ValueError, "Unexpected end group tag for field 3"),
    ("unknown end group of field 1", "0c", ValueError, "Unexpected end group tag for field 1"),
    ("unknown group with wire type 7", "1b0f", ValueError, "invalid wire type: 7"),
    ("unknown group with a cut-off tag", "1b80", ValueError, "invalid varint"),
    ("unknown group, inner end group", "1b0c1c", ValueError, "mismatched group end tag: expected 3, got 1"),
    ("unknown varint cut off", "1880", ValueError, "invalid varint"),
    ("unknown fixed64 short", "19" + "00" * 7, ValueError, EOB.format(8, 7)),
    ("unknown fixed32 short", "1d0000", ValueError, EOB.format(4, 2)),
    ("unknown length too long", "1a0200", ValueError, EOB.format(2, 1)),
    ("unknown inside an unknown group, short", "1b1d00", ValueError, EOB.format(4, 1)),
]


@pytest.mark.parametrize("data, exc, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_texts(M, data, exc, text):
    raw = bytes.fromhex(data)
    for ignore in (False, True):
        with pytest.raises(exc) as e:
            M.from_binary(raw, ignore_unknown_fields=ignore)
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text
        # No field context is added to parse errors.
        assert getattr(e.value, "__notes__", None) is None


def test_field_number_zero_inside_an_unknown_group_is_no_error(M):
    # Only the message loop refuses field number 0.
    m = M.from_binary(bytes.fromhex("1b00001c"))
    assert m._unknown_fields == {3: [bytes.fromhex("1b00001c")]}


def test_largest_field_number_is_accepted(M):
    m = M.from_binary(bytes.fromhex("f8ffffff0f00"))
    assert m._unknown_fields == {2**29 - 1: [bytes.fromhex("f8ffffff0f00")]}


def test_unicode_error_is_the_interpreters(M):
    with pytest.raises(UnicodeDecodeError) as e:
        M.from_binary(bytes.fromhex("3202c328"))
    assert e.value.encoding == "utf-8" and e.value.object == b"\xc3\x28"
    assert (e.value.start, e.value.reason) == (0, "invalid continuation byte")


# ---- fuzzing -------------------------------------------------------------------------

def rich_encoding(rng) -> bytes:
    """A valid encoding of M touching every field kind, with unknown fields."""
    inner = lambda: tag(1, 0) + varint(rng.randrange(-5, 1 << 40))  # noqa: E731
    parts = [
        tag(1, 0) + varint(rng.randrange(-(2**31), 2**31)),
        tag(2, 3) + inner() + tag(9, 3) + tag(1, 0) + b"\x01" + tag(9, 4) + tag(2, 4),
        ld(4, b"".join(varint(rng.randrange(-3, 3000)) for _ in range(rng.randrange(0, 9)))),
        ld(5, ld(1, "ké".encode()) + tag(2, 0) + varint(rng.randrange(0, 99))),
        ld(6, "héllo wörld".encode()),
        tag(7, 1) + struct.pack("<d", rng.random()),
        tag(8, 5) + struct.pack("<f", 1.5),
        tag(9, 1) + struct.pack("<Q", rng.getrandbits(64)),
        tag(10, 5) + struct.pack("<i", -9),
        ld(11, inner() + ld(15, b"unknown")),
        ld(12, bytes(rng.randrange(256) for _ in range(20))),
        ld(13, struct.pack("<3d", 1, 2, 3)),
        ld(14, tag(1, 0) + b"\x07" + ld(2, inner())),
        tag(20, 3) + tag(21, 0) + b"\x05" + tag(22, 3) + tag(22, 4) + tag(20, 4),
        tag(23, 5) + b"abcd" + tag(24, 1) + b"abcdefgh" + ld(25, b"xyz"),
    ]
    rng.shuffle(parts)
    return b"".join(parts)


OUTCOMES = (ValueError, RecursionError)  # UnicodeDecodeError is a ValueError


def parse_or_fail(M, data):
    for ignore in (False, True):
        try:
            m = M.from_binary(data, ignore_unknown_fields=ignore)
        except OUTCOMES:
            continue
        assert type(m) is M


@pytest.fixture(scope="module")
def encodings():
    rng = random.Random(20240611)
    return [rich_encoding(rng) for _ in range(8)]


def test_encodings_are_valid(M, encodings):
    for data in encodings:
        m = M.from_binary(data)
        assert m.s == "héllo wörld" and m.g is not None and m._unknown_fields


def test_every_truncation(M, encodings):
    for data in encodings:
        for n in range(len(data)):
            parse_or_fail(M, data[:n])


def test_bit_flips_and_byte_changes(M, encodings):
    rng = random.Random(7)
    for data in encodings:
        for _ in range(400):
            b = bytearray(data)
            for _ in range(rng.randrange(1, 4)):
                i = rng.randrange(len(b))
                if rng.random() < 0.5:
                    b[i] ^= 1 << rng.randrange(8)
                else:
                    b[i] = rng.choice([0x00, 0x7F, 0x80, 0xFF, rng.randrange(256)])
            parse_or_fail(M, bytes(b))


def test_random_splices(M, encodings):
    rng = random.Random(11)
    for _ in range(1500):
        a, b = rng.choice(encodings), rng.choice(encodings)
        i, j = rng.randrange(len(a)), rng.randrange(len(b))
        parse_or_fail(M, a[:i] + b[j:])
        parse_or_fail(M, bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))))
