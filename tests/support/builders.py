"""Compact builders for hand-made descriptors and classes in tests.

    Msg = message("t.Msg", [
        field(1, "a", scalar(S.INT32)),
        field(2, "b", scalar(S.STRING), presence=P.EXPLICIT),
        field(3, "c", repeated(S.INT32, packed=True)),
        field(4, "d", map_of(S.STRING, S.INT32)),
    ])

Every builder returns quelta descriptor objects; `message` and `classes`
also make (and prepare) the generated classes.
"""

from __future__ import annotations

import itertools
from typing import Any

from quelta import _descriptors as d
from quelta import _factory
from quelta._descriptors import Presence as P  # noqa: F401  (re-exported for tests)
from quelta._descriptors import ScalarType as S  # noqa: F401

_counter = itertools.count()


def file(name: str = "test/test.proto") -> d.DescFile:
    return d.DescFile(name=name)


def scalar(t: d.ScalarType, *, oneof: d.DescOneof | None = None, default: Any = None) -> d.DescFieldValueScalar:
    return d.DescFieldValueScalar(scalar=t, oneof=oneof, default=default)


def enum_value(e: d.DescEnum, *, oneof: d.DescOneof | None = None) -> d.DescFieldValueEnum:
    return d.DescFieldValueEnum(enum=e, oneof=oneof)


def message_value(m: d.DescMessage, *, delimited: bool = False, oneof: d.DescOneof | None = None):
    return d.DescFieldValueMessage(message=m, delimited_encoding=delimited, oneof=oneof)


def repeated(element: Any, *, packed: bool = False, delimited: bool = False) -> d.DescFieldValueList:
    return d.DescFieldValueList(element=element, packed=packed, delimited_encoding=delimited)


def map_of(key: d.ScalarType, value: Any) -> d.DescFieldValueMap:
    return d.DescFieldValueMap(key=key, value=value)


def oneof(name: str) -> d.DescOneof:
    return d.DescOneof(name=name, local_name=name)


def field(number: int, name: str, value: Any, *, presence: d.Presence | None = None, **kw: Any) -> d.DescField:
    if presence is None:
        presence = d.Presence.EXPLICIT if getattr(value, "oneof", None) is not None else d.Presence.IMPLICIT
    return d.DescField(number=number, name=name, value=value, presence=presence, **kw)


def enum(type_name: str, values: list[tuple[str, int]], *, open: bool = True, make: bool = True,
         file_name: str = "test/test.proto") -> d.DescEnum:
    desc = d.DescEnum(
        type_name=type_name,
        values=[d.DescEnumValue(name=n, number=v) for n, v in values],
        open=open,
        file=file(file_name),
    )
    if make:
        _factory.make_enum_class(desc)
    return desc


def message_desc(type_name: str, fields: list[d.DescField], *, file_name: str = "test/test.proto") -> d.DescMessage:
    return d.DescMessage(type_name=type_name, fields=fields, file=file(file_name))


def message(type_name: str, fields: list[d.DescField], **kw: Any) -> type:
    """A prepared class for one message type (its referenced types must exist)."""
    return _factory.make_message_class(message_desc(type_name, fields, **kw))


def classes(*descs: d.DescMessage) -> list[type]:
    """Classes for several message descriptors that may refer to each other."""
    made = [_factory.make_message_class(m, prepare=False) for m in descs]
    for cls in made:
        _factory.prepare_class(cls)
    return made


def unique(prefix: str = "t") -> str:
    """A fresh full name, for tests that must not share classes."""
    return f"{prefix}.T{next(_counter)}"


def stress_types(extra=None) -> list[type]:
    """Inner and Outer, the classes the thread tests share: Outer holds a field
    of each kind, oneof members included; `extra(inner)` gives more fields of
    Outer (from 9 on) for a test that needs them."""
    inner = message_desc(unique("stress"), [
        field(1, "a", scalar(S.INT32), presence=P.EXPLICIT),
        field(2, "tags", repeated(S.STRING)),
    ])
    g = oneof("pick")
    outer = message_desc(unique("stress"), [
        field(1, "n", scalar(S.INT64)),
        field(2, "s", scalar(S.STRING), presence=P.EXPLICIT),
        field(3, "inner", message_value(inner), presence=P.EXPLICIT),
        field(4, "items", repeated(inner)),
        field(5, "nums", repeated(S.INT32)),
        field(6, "counts", map_of(S.STRING, S.INT32)),
        field(7, "word", scalar(S.STRING, oneof=g)),
        field(8, "sub", message_value(inner, oneof=g)),
        *(extra(inner) if extra else ()),
    ])
    return classes(inner, outer)
