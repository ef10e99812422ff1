"""The part of google/protobuf/descriptor.proto that the schema loader reads,
as classes of this package's own, so that a descriptor set is read by the
native binary codec and a plain install needs no other package.

The records keep the standard's field numbers, types and proto2 presence
(``HasField`` tells a field that protoc wrote from one that it left out).
Fields the loader does not read are not declared: a parse keeps them as
unknown fields or, with ``ignore_unknown_fields``, drops them (read_alike
tells whether two records differ in more than that). The set's
``file`` holds each file as its exact serialized bytes, which key the loader's
cache of classes; FileDescriptorProto reads each of them.

    FileDescriptorSet, FileDescriptorProto = classes()
"""

from __future__ import annotations

import copy
import threading
from typing import Any

from . import _descriptors as d

__all__ = ["classes", "read_alike"]

_P = "google.protobuf."
_FILE = d.DescFile(name="google/protobuf/descriptor.proto", package="google.protobuf", syntax="proto2")

# (full name, values) of the closed enums FieldDescriptorProto.Type and .Label.
_TYPE = ("FieldDescriptorProto.Type", [
    ("TYPE_DOUBLE", 1), ("TYPE_FLOAT", 2), ("TYPE_INT64", 3), ("TYPE_UINT64", 4), ("TYPE_INT32", 5),
    ("TYPE_FIXED64", 6), ("TYPE_FIXED32", 7), ("TYPE_BOOL", 8), ("TYPE_STRING", 9), ("TYPE_GROUP", 10),
    ("TYPE_MESSAGE", 11), ("TYPE_BYTES", 12), ("TYPE_UINT32", 13), ("TYPE_ENUM", 14), ("TYPE_SFIXED32", 15),
    ("TYPE_SFIXED64", 16), ("TYPE_SINT32", 17), ("TYPE_SINT64", 18),
])  # fmt: skip
_LABEL = ("FieldDescriptorProto.Label", [("LABEL_OPTIONAL", 1), ("LABEL_REPEATED", 3), ("LABEL_REQUIRED", 2)])

# Message name -> its fields as (number, name, type), where type is a
# ScalarType, the name of an enum above or of a message here, and a leading
# "*" marks a repeated field. In the order of descriptor.proto.
_S = d.ScalarType
_MESSAGES: dict[str, list[tuple[int, str, Any]]] = {
    "FileDescriptorSet": [(1, "file", "*bytes")],
    "FileDescriptorProto": [
        (1, "name", _S.STRING), (2, "package", _S.STRING), (3, "dependency", "*string"),
        (4, "message_type", "*DescriptorProto"), (5, "enum_type", "*EnumDescriptorProto"),
        (6, "service", "*ServiceDescriptorProto"), (7, "extension", "*FieldDescriptorProto"),
        (10, "public_dependency", "*int32"), (12, "syntax", _S.STRING),
    ],
    "DescriptorProto": [
        (1, "name", _S.STRING), (2, "field", "*FieldDescriptorProto"), (6, "extension", "*FieldDescriptorProto"),
        (3, "nested_type", "*DescriptorProto"), (4, "enum_type", "*EnumDescriptorProto"),
        (5, "extension_range", "*DescriptorProto.ExtensionRange"), (8, "oneof_decl", "*OneofDescriptorProto"),
        (7, "options", "MessageOptions"),
    ],
    "DescriptorProto.ExtensionRange": [(1, "start", _S.INT32), (2, "end", _S.INT32)],
    "FieldDescriptorProto": [
        (1, "name", _S.STRING), (3, "number", _S.INT32), (4, "label", _LABEL[0]), (5, "type", _TYPE[0]),
        (6, "type_name", _S.STRING), (2, "extendee", _S.STRING), (7, "default_value", _S.STRING),
        (9, "oneof_index", _S.INT32), (10, "json_name", _S.STRING), (8, "options", "FieldOptions"),
        (17, "proto3_optional", _S.BOOL),
    ],
    "OneofDescriptorProto": [(1, "name", _S.STRING)],
    "EnumDescriptorProto": [(1, "name", _S.STRING), (2, "value", "*EnumValueDescriptorProto")],
    "EnumValueDescriptorProto": [(1, "name", _S.STRING), (2, "number", _S.INT32)],
    # Its methods are not read: a service is only a name that the names of types are looked up among.
    "ServiceDescriptorProto": [(1, "name", _S.STRING)],
    "MessageOptions": [(1, "message_set_wire_format", _S.BOOL), (7, "map_entry", _S.BOOL)],
    "FieldOptions": [(2, "packed", _S.BOOL)],
    # A FileDescriptorProto's name alone, as bytes: names a file whose
    # record does not read (a name that is not UTF-8, say).
    "FileName": [(1, "name", _S.BYTES)],
}  # fmt: skip
_REPEATED_SCALARS = {"*bytes": _S.BYTES, "*string": _S.STRING, "*int32": _S.INT32}


def _raw(t: Any) -> Any:
    """The type of a field in the records whose texts are bytes ("Raw...")."""
    if t == _S.STRING:
        return _S.BYTES
    if t == "*string":
        return "*bytes"
    star = "*" if isinstance(t, str) and t.startswith("*") else ""
    return star + "Raw" + t[len(star) :] if isinstance(t, str) and t[len(star) :] in _MESSAGES else t


# The records once more, with every text as bytes: read only to tell which
# text of a file that did not read is not UTF-8.
_RAW_MESSAGES = {
    "Raw" + name: [(number, fname, _raw(t)) for number, fname, t in fields]
    for name, fields in _MESSAGES.items() if name not in ("FileDescriptorSet", "FileName")
}  # fmt: skip

_lock = threading.Lock()
_classes: tuple[type, type, type] | None = None
_raw_class: type | None = None


def classes() -> tuple[type, type]:
    """The classes FileDescriptorSet and FileDescriptorProto, made on first use."""
    return _made()[:2]


def raw_file(raw: bytes) -> Any:
    """A serialized FileDescriptorProto read with every text as bytes, or
    None when it does not read even so."""
    global _raw_class
    if _raw_class is None:
        with _lock:
            if _raw_class is None:
                _raw_class = _make(_RAW_MESSAGES, "Raw")[_P + "RawFileDescriptorProto"]
    try:
        return _raw_class.from_binary(raw, ignore_unknown_fields=True)
    except ValueError:
        return None


def file_name(raw: bytes) -> str | None:
    """The name of a serialized FileDescriptorProto that may not read as a
    whole (undecodable bytes escaped), or None when it has none."""
    try:
        record = _made()[2].from_binary(raw, ignore_unknown_fields=True)
    except ValueError:
        return None
    return record.name.decode("utf-8", "backslashreplace") if record.HasField("name") else None


def read_alike(a: Any, b: Any) -> bool:
    """Whether two FileDescriptorProto records, read with
    ``ignore_unknown_fields``, hold the same: equal once every options record
    that holds none of the option fields declared here is left out. (Of two
    copies of a file, one may carry an option the loader does not read,
    `deprecated` say, where the other carries none: its record then holds an
    options record, empty but present.)"""
    return a == b or _without_empty_options(a) == _without_empty_options(b)


def _without_empty_options(fp: Any) -> Any:
    fp = copy.deepcopy(fp)
    holders, messages = [*fp.extension], [*fp.message_type]
    while messages:
        mp = messages.pop()
        holders += (mp, *mp.field, *mp.extension)
        messages += mp.nested_type
    for x in holders:
        if x.options is not None and not x.options.to_binary():
            x.options = None
    return fp


def _made() -> tuple[type, type, type]:
    global _classes
    if _classes is None:
        with _lock:
            if _classes is None:
                made = _make(_MESSAGES)
                _classes = made[_P + "FileDescriptorSet"], made[_P + "FileDescriptorProto"], made[_P + "FileName"]
    return _classes


def _make(records: dict[str, list[tuple[int, str, Any]]], prefix: str = "") -> dict[str, type]:
    """Classes of `records`, whose names begin with `prefix`."""
    from ._factory import make_classes

    enums = {}
    for name, values in (_TYPE, _LABEL):
        enums[name] = d.DescEnum(
            type_name=_P + name, values=[d.DescEnumValue(name=n, number=v) for n, v in values], open=False, file=_FILE
        )
    # Allocated first, initialised after: the records refer to each other.
    messages = {name: d.DescMessage.__new__(d.DescMessage) for name in records}
    for name, fields in records.items():
        d.DescMessage.__init__(
            messages[name],
            type_name=_P + name,
            file=_FILE,
            fields=[_field(number, fname, t, enums, messages) for number, fname, t in fields],
        )
    owner = messages[prefix + "FieldDescriptorProto"]
    for e in enums.values():
        e.parent = owner
    made = make_classes(enums.values(), messages.values(), module=__name__)
    for desc in messages.values():
        _quick_has_field(desc.type)
    return made


def _quick_has_field(cls: type) -> None:
    # The loader and its checks ask every field record of a set for presence
    # a few times: the numbers of the fields with a presence bit are looked
    # up here once, not through their descriptors on each call.
    numbers = {f.local_name: f.number for f in cls._desc.fields if f._requires_presence}
    general = cls.HasField

    def HasField(self: Any, name: str) -> bool:  # noqa: N802 - the Protocol Buffers spelling
        number = numbers.get(name)
        return general(self, name) if number is None else self._get_field_number_present(number)

    cls.HasField = HasField


def _field(number: int, name: str, t: Any, enums: dict, messages: dict) -> d.DescField:
    if isinstance(t, str) and t.startswith("*"):
        element = _REPEATED_SCALARS.get(t) or messages[t[1:]]
        return d.DescField(
            number=number, name=name, presence=d.Presence.IMPLICIT, value=d.DescFieldValueList(element=element)
        )
    if t in enums:
        value: Any = d.DescFieldValueEnum(enum=enums[t])
    elif t in messages:
        value = d.DescFieldValueMessage(message=messages[t])
    else:
        value = d.DescFieldValueScalar(scalar=t)
    return d.DescField(number=number, name=name, presence=d.Presence.EXPLICIT, value=value)
