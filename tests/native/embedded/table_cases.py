"""Classes for the native decode- and encode-table tests."""

from __future__ import annotations

from support.builders import P, S, enum, enum_value, field, map_of, message, message_desc, message_value, oneof
from support.builders import repeated, scalar, unique


def numbered(*numbers: int) -> type:
    return message(unique("tables"), [field(n, f"f{n}", scalar(S.INT32)) for n in numbers])


def maps() -> type:
    target = message(unique("tables"), [field(1, "x", scalar(S.INT32))])
    color = enum(unique("tables"), [("FIRST", 0), ("SECOND", 1)])
    return message(unique("tables"), [
        field(1, "by_name", map_of(S.STRING, target._desc)),
        field(2, "colors", map_of(S.INT32, color)),
        field(3, "weights", map_of(S.BOOL, S.DOUBLE)),
    ])


def shapes() -> type:
    inner = message(unique("tables"), [field(1, "x", scalar(S.INT32))])
    g = oneof("choice")
    return message(unique("tables"), [
        field(4, "packed", repeated(S.INT32, packed=True)),
        field(5, "unpacked", repeated(S.INT32)),
        field(6, "names", repeated(S.STRING)),
        field(7, "group", message_value(inner._desc, delimited=True), presence=P.EXPLICIT),
        field(8, "member", scalar(S.INT32, oneof=g)),
        field(9, "plain", scalar(S.INT32), presence=P.EXPLICIT),
        field(10, "implicit", scalar(S.INT32)),
        field(11, "groups", repeated(inner._desc, delimited=True)),
        field(12, "packed_strings", repeated(S.STRING, packed=True)),
    ])


def duplicates() -> type:
    return message(unique("tables"), [field(1, "a", scalar(S.INT32)), field(1, "b", scalar(S.STRING))])
