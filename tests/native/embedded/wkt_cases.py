"""Classes for the native well-known-type detection tests: the standard's real
types (through the schema loader) and hand-made look-alikes."""

from __future__ import annotations

import schema_support
from quelta import _descriptors as d
from quelta import _factory
from support.builders import S, enum, field, map_of, message_desc, oneof, repeated, scalar

WKT_FILE = "google/protobuf/test.proto"


def real(full_name: str) -> type:
    return schema_support.load_wkt_schema()[full_name]


def real_member(enum_name: str, member: str):
    return getattr(schema_support.load_wkt_schema().enums[enum_name], member)


def _one(type_name: str, fields: list, file_name: str = WKT_FILE) -> type:
    return _factory.make_message_class(message_desc(type_name, fields, file_name=file_name))


def timestamp_in(file_name: str) -> type:
    return _one("google.protobuf.Timestamp", [field(1, "seconds", scalar(S.INT64)), field(2, "nanos", scalar(S.INT32))],
                file_name)


def _value_types(*, null_in_oneof: bool = True, local_suffix: str = ""):
    """google.protobuf.Value, Struct and ListValue (they refer to each other):
    the three classes and the NullValue enum class."""
    null = enum("google.protobuf.NullValue", [("NULL_VALUE", 0)], file_name="google/protobuf/struct.proto")
    kind = oneof("kind")
    struct_ref = d.DescFieldValueMessage(message=None, oneof=kind)
    list_ref = d.DescFieldValueMessage(message=None, oneof=kind)

    def f(n, name, value):
        return field(n, name, value, local_name=name + local_suffix, presence=d.Presence.EXPLICIT)

    value = message_desc("google.protobuf.Value", [
        f(1, "null_value", d.DescFieldValueEnum(enum=null, oneof=kind if null_in_oneof else None)),
        f(2, "number_value", scalar(S.DOUBLE, oneof=kind)),
        f(3, "string_value", scalar(S.STRING, oneof=kind)),
        f(4, "bool_value", scalar(S.BOOL, oneof=kind)),
        f(5, "struct_value", struct_ref),
        f(6, "list_value", list_ref),
    ], file_name=WKT_FILE)  # fmt: skip
    struct_ref.message = message_desc("google.protobuf.Struct", [field(1, "fields", map_of(S.STRING, value))],
                                      file_name=WKT_FILE)  # fmt: skip
    list_ref.message = message_desc("google.protobuf.ListValue", [field(1, "values", repeated(value))],
                                    file_name=WKT_FILE)  # fmt: skip
    made = _factory.make_classes([], [value, struct_ref.message, list_ref.message])
    return made["google.protobuf.Value"], made["google.protobuf.Struct"], made["google.protobuf.ListValue"], null.type


def value_with_local_names():
    return _value_types(local_suffix="_x")


def value_null_outside_oneof() -> type:
    return _value_types(null_in_oneof=False)[0]


def any_with_string_value() -> type:
    return _one("google.protobuf.Any", [field(1, "type_url", scalar(S.STRING)), field(2, "value", scalar(S.STRING))])


def no_fields() -> type:
    return _one("google.protobuf.Nothing", [])


def wrapper_with_second_field() -> type:
    return _one("google.protobuf.Int32Value", [field(1, "value", scalar(S.INT32)), field(2, "extra", scalar(S.INT32))])


def wrapper_with_list_value() -> type:
    return _one("google.protobuf.Int32Value", [field(1, "value", repeated(S.INT32, packed=True))])


def wrapper_with_enum_value() -> type:
    color = enum("google.protobuf.Color", [("RED", 0)], file_name=WKT_FILE)
    return _one("google.protobuf.ColorValue", [field(1, "value", d.DescFieldValueEnum(enum=color))])


def unknown_name_string_wrapper() -> type:
    return _one("google.protobuf.NameValue", [field(7, "value", scalar(S.STRING), local_name="value_")])


def known_name_wrapper_shape() -> type:
    # Has the shape of a wrapper, but its name promises a different form.
    return _one("google.protobuf.Duration", [field(1, "value", scalar(S.INT64))])


def struct_with_int32_values() -> type:
    return _one("google.protobuf.Struct", [field(1, "fields", map_of(S.STRING, S.INT32))])


def timestamp_with_extra_field() -> type:
    return _one("google.protobuf.Timestamp", [
        field(3, "zone", scalar(S.STRING)),
        field(1, "seconds", scalar(S.INT64)),
        field(2, "nanos", scalar(S.INT32)),
    ])  # fmt: skip


def timestamp_with_swapped_types() -> type:
    return _one("google.protobuf.Timestamp", [field(1, "seconds", scalar(S.INT32)), field(2, "nanos", scalar(S.INT64))])


def without_file(type_name: str) -> type:
    """A class whose descriptor has no `file` attribute at all."""
    desc = message_desc(type_name, [field(1, "value", scalar(S.STRING))])
    del desc.file
    return _factory.make_message_class(desc)
