"""Loads a ``FileDescriptorSet`` written by protoc into quelta descriptors and
generated classes.

    schema = load_descriptor_set(open("set.binpb", "rb").read())
    Person = schema["example.Person"]

The set is read with Google's ``protobuf`` package (imported only here, and
only when a set is loaded). References between types are resolved across the
whole set, so a set made with ``protoc --include_imports`` loads on its own.

Every ``extend`` of the set, at file level or inside a message, becomes a
DescExtension in ``schema.extensions``; its value on a message is the item
``msg[ext]``. Extensions of a type with the MessageSet wire format
(``message_set_wire_format``) are not read: their values are kept in another
encoding, which the item access does not write.
"""

from __future__ import annotations

import math
import struct
from typing import Any

from . import _descriptors as d

__all__ = ["Schema", "load_descriptor_set"]

# FieldDescriptorProto numbers (Type and Label enums).
_TYPE_DOUBLE = 1
_TYPE_FLOAT = 2
_TYPE_BOOL = 8
_TYPE_STRING = 9
_TYPE_GROUP = 10
_TYPE_MESSAGE = 11
_TYPE_BYTES = 12
_TYPE_ENUM = 14
_LABEL_REQUIRED = 2
_LABEL_REPEATED = 3

_NOT_PACKABLE = frozenset({_TYPE_STRING, _TYPE_GROUP, _TYPE_MESSAGE, _TYPE_BYTES})


class Schema:
    """The types of one loaded descriptor set, by full name (no leading dot).

    ``messages`` and ``enums`` hold the generated classes, ``message_descs``
    and ``enum_descs`` their descriptors, ``extensions`` the DescExtension
    records, ``files`` the DescFile per path.
    """

    __slots__ = ("files", "messages", "enums", "message_descs", "enum_descs", "extensions")

    def __init__(
        self,
        files: dict[str, d.DescFile],
        message_descs: dict[str, d.DescMessage],
        enum_descs: dict[str, d.DescEnum],
        messages: dict[str, type],
        enums: dict[str, type],
        extensions: dict[str, d.DescExtension] | None = None,
    ) -> None:
        self.files = files
        self.message_descs = message_descs
        self.enum_descs = enum_descs
        self.messages = messages
        self.enums = enums
        self.extensions = {} if extensions is None else extensions

    def __getitem__(self, full_name: str) -> type:
        if full_name in self.messages:
            return self.messages[full_name]
        return self.enums[full_name]

    def __contains__(self, full_name: object) -> bool:
        return full_name in self.messages or full_name in self.enums

    def __repr__(self) -> str:
        return (
            f"<Schema: {len(self.files)} files, {len(self.messages)} messages, {len(self.enums)} enums, "
            f"{len(self.extensions)} extensions>"
        )


def load_descriptor_set(data: Any, *, module: str | None = None) -> Schema:
    """Descriptors and classes for every message and enum type of a set.

    ``data`` is the serialized set (bytes-like) or a parsed
    ``FileDescriptorSet``; ``module`` becomes the classes' ``__module__``.
    """
    from google.protobuf import descriptor_pb2

    if isinstance(data, descriptor_pb2.FileDescriptorSet):
        fds = data
    elif isinstance(data, (bytes, bytearray, memoryview)):
        fds = descriptor_pb2.FileDescriptorSet.FromString(bytes(data))
    else:
        raise TypeError(f"expected a serialized FileDescriptorSet or a FileDescriptorSet, got {type(data).__name__}")
    return _Loader(fds, module).load()


class _Loader:
    """Four passes over the set: declare every type (so references resolve
    in any order, recursion included), read the fields, read the extensions,
    then make classes."""

    def __init__(self, fds: Any, module: str | None) -> None:
        self.fds = fds
        self.module = module
        self.files: dict[str, d.DescFile] = {}
        self.enums: dict[str, d.DescEnum] = {}
        self.messages: dict[str, d.DescMessage] = {}
        # Full name -> (DescriptorProto, DescFile, parent DescMessage or None),
        # map entries included: their fields become a map field's key and value.
        self.protos: dict[str, tuple[Any, d.DescFile, d.DescMessage | None]] = {}
        self.map_entries: set[str] = set()
        # Enum defaults name a member, which exists only once the classes do.
        self.enum_defaults: list[tuple[d.DescFieldValueEnum, str]] = []
        # (FieldDescriptorProto, scope prefix, DescFile) of every extension.
        self.extension_protos: list[tuple[Any, str, d.DescFile]] = []
        self.extensions: dict[str, d.DescExtension] = {}
        # Extendee full name -> number -> what uses it, for the extensions' checks.
        self.numbers_taken: dict[str, dict[int, str]] = {}

    def load(self) -> Schema:
        for fp in self.fds.file:
            self._declare_file(fp)
        for full_name, (proto, file, parent) in self.protos.items():
            if full_name not in self.map_entries:
                self._define_message(full_name, proto, file, parent)
        for fp, scope, file in self.extension_protos:
            self._define_extension(fp, scope, file)
        enum_classes = _factory().make_classes(self.enums.values(), (), module=self.module)
        for value, name in self.enum_defaults:
            value.default = _enum_member(value.enum, name)
        message_classes = _factory().make_classes((), self.messages.values(), module=self.module)
        return Schema(self.files, self.messages, self.enums, message_classes, enum_classes, self.extensions)

    # -- pass 1: declarations --------------------------------------------------

    def _declare_file(self, fp: Any) -> None:
        syntax = fp.syntax or "proto2"
        if syntax not in ("proto2", "proto3"):
            raise ValueError(f"{fp.name}: syntax {syntax!r} is not supported")
        if fp.name in self.files:
            raise ValueError(f"file {fp.name!r} appears twice in the descriptor set")
        file = d.DescFile(name=fp.name, package=fp.package, syntax=syntax)
        self.files[fp.name] = file
        scope = fp.package + "." if fp.package else ""
        for ep in fp.enum_type:
            file.enums.append(self._declare_enum(ep, scope, file, None))
        self.extension_protos += [(ext, scope, file) for ext in fp.extension]
        for mp in fp.message_type:
            m = self._declare_message(mp, scope, file, None)
            if m is not None:
                file.messages.append(m)

    def _declare_enum(self, ep: Any, scope: str, file: d.DescFile, parent: d.DescMessage | None) -> d.DescEnum:
        full_name = scope + ep.name
        self._claim(full_name)
        if not ep.value:
            raise ValueError(f"enum {full_name} has no values")
        values = [d.DescEnumValue(name=v.name, number=v.number, local_name=_local_name(v.name)) for v in ep.value]
        e = d.DescEnum(type_name=full_name, values=values, open=file.syntax == "proto3", file=file, parent=parent)
        self.enums[full_name] = e
        return e

    def _declare_message(
        self, mp: Any, scope: str, file: d.DescFile, parent: d.DescMessage | None
    ) -> d.DescMessage | None:
        full_name = scope + mp.name
        self._claim(full_name)
        self.protos[full_name] = (mp, file, parent)
        if mp.options.map_entry:
            self.map_entries.add(full_name)
            return None
        # Allocated now, initialised in pass 2: fields of other types (and of
        # this one) must be able to refer to it before its own fields exist.
        m = d.DescMessage.__new__(d.DescMessage)
        self.messages[full_name] = m
        inner = full_name + "."
        m.nested_enums = [self._declare_enum(ep, inner, file, m) for ep in mp.enum_type]
        self.extension_protos += [(ext, inner, file) for ext in mp.extension]
        m.nested_messages = []
        for np in mp.nested_type:
            n = self._declare_message(np, inner, file, m)
            if n is not None:
                m.nested_messages.append(n)
        return m

    def _claim(self, full_name: str) -> None:
        if full_name in self.protos or full_name in self.enums:
            raise ValueError(f"type {full_name} is defined twice in the descriptor set")

    # -- pass 2: fields ----------------------------------------------------------

    def _define_message(self, full_name: str, mp: Any, file: d.DescFile, parent: d.DescMessage | None) -> None:
        m = self.messages[full_name]
        # A oneof that only carries a proto3 `optional` field is synthetic:
        # such a field is an ordinary field with explicit presence.
        real = [
            any(f.HasField("oneof_index") and f.oneof_index == i and not f.proto3_optional for f in mp.field)
            for i in range(len(mp.oneof_decl))
        ]
        # Fields and oneof groups share the attributes of the class.
        groups = [i for i in range(len(mp.oneof_decl)) if real[i]]
        names = _factory().local_names([fp.name for fp in mp.field] + [mp.oneof_decl[i].name for i in groups])
        field_names, group_names = names[: len(mp.field)], dict(zip(groups, names[len(mp.field) :]))
        oneofs: list[d.DescOneof | None] = [
            d.DescOneof(name=o.name, local_name=group_names[i]) if real[i] else None
            for i, o in enumerate(mp.oneof_decl)
        ]
        fields = [self._field(full_name, fp, local, file, oneofs) for fp, local in zip(mp.field, field_names)]
        nested_messages, nested_enums = m.nested_messages, m.nested_enums
        d.DescMessage.__init__(
            m,
            type_name=full_name,
            fields=fields,
            oneofs=[o for o in oneofs if o is not None],
            file=file,
            parent=parent,
            nested_messages=nested_messages,
            nested_enums=nested_enums,
        )

    def _field(
        self, owner: str, fp: Any, local_name: str, file: d.DescFile, oneofs: list[d.DescOneof | None]
    ) -> d.DescField:
        oneof = None
        if fp.HasField("oneof_index") and not fp.proto3_optional:
            oneof = oneofs[fp.oneof_index]
        if fp.label == _LABEL_REPEATED:
            presence = d.Presence.IMPLICIT
        else:
            presence = _singular_presence(fp, file.syntax == "proto3", oneof is not None)
        return d.DescField(
            number=fp.number,
            name=fp.name,
            local_name=local_name,
            json_name=fp.json_name if fp.HasField("json_name") else None,
            presence=presence,
            value=self._value(f"{owner}.{fp.name}", fp, file, oneof),
        )

    def _value(self, where: str, fp: Any, file: d.DescFile, oneof: d.DescOneof | None) -> Any:
        """The value descriptor of a field or an extension."""
        t = fp.type
        if fp.label == _LABEL_REPEATED:
            entry = self._map_entry(fp)
            if entry is not None:
                return self._map_value(where, entry)
            packed = False
            if t not in _NOT_PACKABLE:
                packed = fp.options.packed if fp.options.HasField("packed") else file.syntax == "proto3"
            return d.DescFieldValueList(
                element=self._element(where, fp), packed=packed, delimited_encoding=t == _TYPE_GROUP
            )
        if t in (_TYPE_MESSAGE, _TYPE_GROUP):
            return d.DescFieldValueMessage(
                message=self._message_ref(where, fp.type_name), delimited_encoding=t == _TYPE_GROUP, oneof=oneof
            )
        if t == _TYPE_ENUM:
            value = d.DescFieldValueEnum(enum=self._enum_ref(where, fp.type_name), oneof=oneof)
            if fp.HasField("default_value"):
                self.enum_defaults.append((value, fp.default_value))
            return value
        default = _scalar_default(where, t, fp.default_value) if fp.HasField("default_value") else None
        return d.DescFieldValueScalar(scalar=d.ScalarType(t), oneof=oneof, default=default)

    # -- pass 3: extensions ------------------------------------------------------

    def _define_extension(self, fp: Any, scope: str, file: d.DescFile) -> None:
        full_name = scope + fp.name
        if full_name in self.protos or full_name in self.enums or full_name in self.extensions:
            raise ValueError(f"extension {full_name} is defined twice in the descriptor set")
        extendee_name = fp.extendee.lstrip(".")
        extendee = self.messages.get(extendee_name)
        if extendee is None:
            raise ValueError(f"extension {full_name} extends unknown message type {extendee_name!r}")
        if self.protos[extendee_name][0].options.message_set_wire_format:
            return
        # A number can hold one field or extension of a type: a second would
        # read and write the other's records.
        taken = self.numbers_taken.get(extendee_name)
        if taken is None:
            taken = self.numbers_taken[extendee_name] = {f.number: f"field {f.name}" for f in extendee.fields}
        if fp.number in taken:
            raise ValueError(
                f"extension {full_name} takes number {fp.number} of {extendee_name}, used by {taken[fp.number]}"
            )
        taken[fp.number] = f"extension {full_name}"
        ext = d.DescExtension(
            extendee=extendee,
            type_name=full_name,
            number=fp.number,
            name=fp.name,
            json_name=fp.json_name if fp.HasField("json_name") else None,
            value=self._value(full_name, fp, file, None),
        )
        self.extensions[full_name] = ext

    def _map_entry(self, fp: Any) -> Any:
        if fp.type != _TYPE_MESSAGE:
            return None
        name = fp.type_name.lstrip(".")
        return self.protos[name][0] if name in self.map_entries else None

    def _map_value(self, where: str, entry: Any) -> d.DescFieldValueMap:
        by_number = {f.number: f for f in entry.field}
        if set(by_number) != {1, 2}:
            raise ValueError(f"map field {where}: its entry type must have fields 1 (key) and 2 (value)")
        return d.DescFieldValueMap(key=d.ScalarType(by_number[1].type), value=self._element(where, by_number[2]))

    def _element(self, where: str, fp: Any) -> Any:
        if fp.type in (_TYPE_MESSAGE, _TYPE_GROUP):
            return self._message_ref(where, fp.type_name)
        if fp.type == _TYPE_ENUM:
            return self._enum_ref(where, fp.type_name)
        return d.ScalarType(fp.type)

    def _message_ref(self, where: str, type_name: str) -> d.DescMessage:
        name = type_name.lstrip(".")
        m = self.messages.get(name)
        if m is None:
            raise ValueError(f"field {where} refers to unknown message type {name!r}")
        return m

    def _enum_ref(self, where: str, type_name: str) -> d.DescEnum:
        name = type_name.lstrip(".")
        e = self.enums.get(name)
        if e is None:
            raise ValueError(f"field {where} refers to unknown enum type {name!r}")
        return e


def _singular_presence(fp: Any, proto3: bool, in_oneof: bool) -> d.Presence:
    if fp.label == _LABEL_REQUIRED:
        return d.Presence.LEGACY_REQUIRED
    if not proto3 or in_oneof or fp.proto3_optional or fp.type in (_TYPE_MESSAGE, _TYPE_GROUP):
        return d.Presence.EXPLICIT
    return d.Presence.IMPLICIT


def _scalar_default(where: str, t: int, text: str) -> Any:
    """A proto2 explicit default, as protoc writes it, as a Python value."""
    try:
        if t == _TYPE_STRING:
            return text
        if t == _TYPE_BYTES:
            return _c_unescape(text)
        if t == _TYPE_BOOL:
            if text not in ("true", "false"):
                raise ValueError(text)
            return text == "true"
        if t == _TYPE_DOUBLE:
            return float(text)
        if t == _TYPE_FLOAT:
            return _as_float32(float(text))
        return int(text, 10)
    except ValueError:
        raise ValueError(f"field {where}: invalid default value {text!r}") from None


def _as_float32(x: float) -> float:
    # The value a float field holds: 0.1 is stored as the nearest float32,
    # the same value that it reads back as from the wire.
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


_SIMPLE_ESCAPES = {
    "n": 0x0A, "r": 0x0D, "t": 0x09, "a": 0x07, "b": 0x08, "f": 0x0C, "v": 0x0B,
    "\\": 0x5C, "'": 0x27, '"': 0x22, "?": 0x3F,
}  # fmt: skip
_OCTAL = frozenset("01234567")
_HEX = frozenset("0123456789abcdefABCDEF")


def _c_unescape(text: str) -> bytes:
    """The bytes of a C-escaped default (protoc escapes every byte >= 128)."""
    out = bytearray()
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        if i + 1 >= n:
            raise ValueError("trailing backslash")
        c = text[i + 1]
        if c in _OCTAL:
            j = i + 1
            while j < n and j < i + 4 and text[j] in _OCTAL:
                j += 1
            code = int(text[i + 1 : j], 8)
            if code > 0xFF:
                raise ValueError("octal escape out of range")
            out.append(code)
            i = j
        elif c == "x":
            j = i + 2
            while j < n and j < i + 4 and text[j] in _HEX:
                j += 1
            if j == i + 2:
                raise ValueError("\\x without hex digits")
            out.append(int(text[i + 2 : j], 16))
            i = j
        elif c in _SIMPLE_ESCAPES:
            out.append(_SIMPLE_ESCAPES[c])
            i += 2
        else:
            raise ValueError(f"unknown escape \\{c}")
    return bytes(out)


def _enum_member(e: d.DescEnum, value_name: str) -> Any:
    for v in e.values:
        if v.name == value_name:
            return getattr(e.type, v.local_name)
    raise ValueError(f"enum {e.type_name} has no value {value_name!r}")


def _local_name(name: str) -> str:
    return _factory().local_name(name)


def _factory() -> Any:
    # Imported on use: the factory loads the accelerator.
    from . import _factory

    return _factory
