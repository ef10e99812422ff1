"""Python side of the JSON sink tests: values the native cases need, and
property checks that drive the native writers through functions handed in."""

from __future__ import annotations

import json
import math
import struct

from hypothesis import given, settings
from hypothesis import strategies as st


class ReprFloat(float):
    def __repr__(self) -> str:
        return "R"


class ReprInt(int):
    def __repr__(self) -> str:
        return "I"


class WideReprFloat(float):
    def __repr__(self) -> str:
        return "\u00e9\u20ac"


# Characters of every str kind, with every escape class among them.
SPECIAL = '"\\\b\t\n\f\r\x00\x01\x0b\x1f /\x7f\u00e9\u00ff\u0100\u2028\u20ac\uffff\U0001f600\U0010ffff'

_text = st.text(
    alphabet=st.characters(exclude_categories=["Cs"]) | st.sampled_from(SPECIAL) | st.sampled_from("abc"),
    max_size=80,
)


def _settings(n: int):
    return settings(max_examples=n, deadline=None, database=None, derandomize=True)


def check_strings(native_string_text) -> None:
    """string_value matches json.dumps without ASCII escapes, which escapes
    exactly the same characters the same way."""

    @_settings(1000)
    @given(_text)
    def case(s: str) -> None:
        assert native_string_text(s) == json.dumps(s, ensure_ascii=False)

    case()

    # Escapes that outgrow the room reserved for the characters.
    for s in ("\x01" * 5000, "\u00e9\n" * 3000, "\u20ac\x1f" * 3000, "\U0001f600\\" * 3000):
        assert native_string_text(s) == json.dumps(s, ensure_ascii=False)

    # Every special character at every place of a block and its tail, in
    # strs of each kind.
    for base in "a\u00e9\u20ac\U0001f600":
        for special in SPECIAL:
            for n in (1, 2, 4, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33):
                for at in range(n):
                    s = base * at + special + base * (n - at - 1)
                    assert native_string_text(s) == json.dumps(s, ensure_ascii=False), ascii(s)


_bits = st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0])


# Doubles nearest to short decimals (n / 10**k), those whose scaled value lies
# about 2**50 (where the writer's short path gives way to the general one), and
# their neighbours.
_short = st.tuples(st.integers(-(10**17), 10**17) | st.integers(2**49, 2**51), st.integers(0, 24)).map(
    lambda t: t[0] / 10 ** t[1])
_next = st.tuples(_short, st.sampled_from([-1, 1])).map(lambda t: math.nextafter(t[0], t[1] * math.inf))


def check_floats(native_number_text) -> None:
    """number_value of an exact float is its repr, inside the window and out."""

    @_settings(6000)
    @given(st.floats() | _bits | st.integers(-(2**53), 2**53).map(float) | _short | _next)
    def case(x: float) -> None:
        assert native_number_text(x) == repr(x)

    case()


def mixed_document(size: int) -> list:
    """About `size` bytes of JSON: strings of all four kinds, ints and floats."""
    row = {
        "ascii": "plain ascii text with a \"quote\" and a \\ backslash",
        "latin1": "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e \u00a9 \u00ff",
        "bmp": "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \u20ac \u2028",
        "astral": "emoji \U0001f600\U0001f680 and \U00010400",
        "int": 1234567890123,
        "neg": -42,
        "float": 3.141592653589793,
        "tiny": 2.5e-07,
        "list": [1, 2.5, "x", True, None],
    }
    one = len(json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode())
    return [dict(row, int=i, float=i / 7) for i in range(size // one + 1)]
