"""Descriptor objects of quelta message and enum types.

These are plain records read by the native accelerator ``_quelta_ext`` when a
generated class is prepared. Every constructor takes, as keyword arguments,
the attributes the accelerator reads; the ones a simple schema does not need
have defaults, so tests and the schema loader can build descriptors directly.
"""

from __future__ import annotations

import enum
from typing import Any

__all__ = [
    "ScalarType",
    "Presence",
    "DescFile",
    "DescOneof",
    "DescEnumValue",
    "DescEnum",
    "DescMessage",
    "DescField",
    "DescFieldValueScalar",
    "DescFieldValueEnum",
    "DescFieldValueMessage",
    "DescFieldValueList",
    "DescFieldValueMap",
    "DescExtension",
]


class ScalarType(enum.IntEnum):
    """Protocol Buffers scalar types, with the standard's numbers."""

    DOUBLE = 1
    FLOAT = 2
    INT64 = 3
    UINT64 = 4
    INT32 = 5
    FIXED64 = 6
    FIXED32 = 7
    BOOL = 8
    STRING = 9
    BYTES = 12
    UINT32 = 13
    SFIXED32 = 15
    SFIXED64 = 16
    SINT32 = 17
    SINT64 = 18


class Presence(enum.IntEnum):
    """How a field tracks presence."""

    EXPLICIT = 1
    IMPLICIT = 2
    LEGACY_REQUIRED = 3


class _Record:
    __slots__ = ("__dict__", "__weakref__")
    _required: tuple[str, ...] = ()
    _optional: dict[str, Any] = {}

    # Per class, from _optional: the plain defaults, and the (name, factory)
    # of those made anew for each record (lists).
    _constants: dict[str, Any] = {}
    _factories: tuple[tuple[str, Any], ...] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        cls._constants = {k: v for k, v in cls._optional.items() if not callable(v)}
        cls._factories = tuple((k, v) for k, v in cls._optional.items() if callable(v))

    def __init__(self, **kwargs: Any) -> None:
        for n in self._required:
            if n not in kwargs:
                missing = [n for n in self._required if n not in kwargs]
                raise TypeError(f"{type(self).__name__}() missing required keyword arguments: {', '.join(missing)}")
        d = self.__dict__
        d.update(self._constants)
        d.update(kwargs)
        for name, factory in self._factories:
            if name not in kwargs:
                d[name] = factory()

    def __repr__(self) -> str:
        key = getattr(self, "type_name", None) or getattr(self, "name", None) or getattr(self, "local_name", None)
        return f"<{type(self).__name__} {key!r}>"


class DescFile(_Record):
    """A .proto file: ``name`` is its path, e.g. "google/protobuf/timestamp.proto"."""

    _required = ("name",)
    _optional = {"package": "", "syntax": "proto3", "messages": list, "enums": list}


class DescOneof(_Record):
    """A oneof group; ``local_name`` is the attribute that holds its Oneof value."""

    _required = ("name", "local_name")
    _optional = {"fields": list, "parent": None}


class DescEnumValue(_Record):
    _required = ("name", "number")
    _optional = {"local_name": None, "json_name": None, "parent": None}

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if self.local_name is None:
            self.local_name = self.name


class DescEnum(_Record):
    """An enum type. ``type`` is the generated enum class once it exists."""

    _required = ("type_name", "values")
    _optional = {"name": None, "open": True, "file": None, "type": None, "parent": None}

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if self.name is None:
            self.name = self.type_name.rsplit(".", 1)[-1]
        for v in self.values:
            v.parent = self


class DescFieldValueScalar(_Record):
    _required = ("scalar",)
    _optional = {"oneof": None, "default": None}


class DescFieldValueEnum(_Record):
    _required = ("enum",)
    _optional = {"oneof": None, "default": None}


class DescFieldValueMessage(_Record):
    _required = ("message",)
    _optional = {"oneof": None, "delimited_encoding": False}


class DescFieldValueList(_Record):
    """``element`` is a ScalarType, a DescEnum or a DescMessage."""

    _required = ("element",)
    _optional = {"packed": False, "delimited_encoding": False}


class DescFieldValueMap(_Record):
    """``key`` is a ScalarType; ``value`` is a ScalarType, a DescEnum or a DescMessage."""

    _required = ("key", "value")


class DescField(_Record):
    """A field of a message type."""

    _required = ("number", "name", "value")
    _optional = {
        "local_name": None,
        "json_name": None,
        "presence": Presence.IMPLICIT,
        "_requires_presence": None,
        "parent": None,
    }

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if self.local_name is None:
            self.local_name = self.name
        if self.json_name is None:
            self.json_name = _json_name(self.name)
        if self._requires_presence is None:
            self._requires_presence = _requires_presence(self)

    @property
    def oneof(self) -> DescOneof | None:
        return getattr(self.value, "oneof", None)


class DescMessage(_Record):
    """A message type. ``type`` is the generated class once it exists.

    ``_fields_by_name`` (local name -> field) and ``_oneofs_by_local_name``
    are derived from ``fields`` unless given; ``_defaults`` is filled in by
    the class factory (it needs the enum classes) unless given.
    """

    _required = ("type_name", "fields")
    _optional = {
        "name": None,
        "file": None,
        "type": None,
        "oneofs": None,
        "_fields_by_name": None,
        "_oneofs_by_local_name": None,
        "_defaults": None,
        "nested_messages": list,
        "nested_enums": list,
        "parent": None,
    }

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if self.name is None:
            self.name = self.type_name.rsplit(".", 1)[-1]
        for f in self.fields:
            f.parent = self
        if self.oneofs is None:
            seen: dict[int, DescOneof] = {}
            for f in self.fields:
                o = f.oneof
                if o is not None and id(o) not in seen:
                    seen[id(o)] = o
            self.oneofs = list(seen.values())
        for o in self.oneofs:
            o.parent = self
            if not o.fields:
                o.fields = [f for f in self.fields if f.oneof is o]
        if self._fields_by_name is None:
            self._fields_by_name = {f.local_name: f for f in self.fields}
        if self._oneofs_by_local_name is None:
            self._oneofs_by_local_name = {o.local_name: o for o in self.oneofs}


class DescExtension(_Record):
    """An extension field: ``extendee`` is the DescMessage it extends,
    ``type_name`` its full name (e.g. "pkg.Outer.ext"), ``value`` a value
    descriptor of the kinds a field has (never a map, never in a oneof).

    ``type`` is the key of the extension's item on a message of the
    extendee: ``msg[ext.type]``. It is the record itself.
    """

    _required = ("extendee", "type_name", "number", "value")
    _optional = {"name": None, "json_name": None}

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if self.name is None:
            self.name = self.type_name.rsplit(".", 1)[-1]
        if self.json_name is None:
            self.json_name = _json_name(self.name)

    @property
    def type(self) -> DescExtension:
        return self


def _json_name(name: str) -> str:
    """lowerCamelCase as protoc computes json_name."""
    out = []
    upper = False
    for c in name:
        if c == "_":
            upper = True
        elif upper:
            out.append(c.upper())
            upper = False
        else:
            out.append(c)
    return "".join(out)


def _requires_presence(field: DescField) -> bool:
    """Whether assigning the attribute marks the field number present."""
    v = field.value
    if not isinstance(v, (DescFieldValueScalar, DescFieldValueEnum)):
        return False
    if v.oneof is not None:
        return False
    return field.presence in (Presence.EXPLICIT, Presence.LEGACY_REQUIRED)


_ZERO = {
    ScalarType.DOUBLE: 0.0,
    ScalarType.FLOAT: 0.0,
    ScalarType.BOOL: False,
    ScalarType.STRING: "",
    ScalarType.BYTES: b"",
}


def scalar_zero(t: ScalarType) -> Any:
    return _ZERO.get(t, 0)


def field_default(field: DescField) -> Any:
    """The value a new instance holds for a field outside any oneof."""
    v = field.value
    if isinstance(v, DescFieldValueList):
        return []
    if isinstance(v, DescFieldValueMap):
        return {}
    if isinstance(v, DescFieldValueMessage):
        return None
    if isinstance(v, DescFieldValueEnum):
        if v.default is not None:
            return v.default
        enum_cls = v.enum.type
        first = v.enum.values[0]
        return getattr(enum_cls, first.local_name) if enum_cls is not None else first.number
    if isinstance(v, DescFieldValueScalar):
        return v.default if v.default is not None else scalar_zero(ScalarType(v.scalar))
    raise TypeError(f"unknown field value descriptor {v!r}")


def default_values(desc: DescMessage) -> list[tuple[str, Any]]:
    """(attribute name, default) pairs: one per field outside a oneof, one None per oneof group."""
    out: list[tuple[str, Any]] = []
    groups: set[str] = set()
    for f in desc.fields:
        o = f.oneof
        if o is not None:
            if o.local_name not in groups:
                groups.add(o.local_name)
                out.append((o.local_name, None))
            continue
        out.append((f.local_name, field_default(f)))
    return out
