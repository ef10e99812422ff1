"""Extension values on messages, as items keyed by the extension: ``msg[ext]``.

A message keeps its extensions where the binary parser leaves every field its
type does not declare: among its unknown fields, as the exact wire records of
each occurrence. An extension's value is decoded from, and encoded to, those
records by the native codec, through a hidden carrier class per extension: a
message type whose one field has the extension's number and value descriptor.
Reading parses every record of the number in order (so the last scalar wins,
repeated values are appended and messages merged, as in any parse); writing
encodes the value and replaces the records. Values are copies: a list or
message read from an item and changed in place changes nothing until it is
assigned back.

A singular extension is present when its records give it a value: records its
type cannot take (another wire type, a closed enum's unlisted number) give
none, as a parse of a type that declares the field keeps them unknown. A
repeated extension is present when the message holds a record of its number.
"""

from __future__ import annotations

from typing import Any

from . import _descriptors as d

__all__ = ["get_item", "set_item", "del_item", "has_item"]

# Carriers are made by the class factory (which loads the accelerator) on
# first use. Their file is no well-known type's.
_CARRIER_FILE = d.DescFile(name="<quelta extension carriers>", syntax="proto2")


def _check(message: Any, ext: Any) -> None:
    if not isinstance(ext, d.DescExtension):
        raise TypeError(f"expected an extension of {type(message)._desc.type_name}, got {type(ext).__name__}")
    # Matched by name, as the JSON reader matches extensions, so that an
    # extension also serves the same type loaded once more.
    extendee = ext.extendee
    desc = type(message)._desc
    if extendee is not desc and extendee.type_name != desc.type_name:
        raise TypeError(f"extension {ext.type_name} extends {extendee.type_name}, not {desc.type_name}")


def _carrier(message: Any, ext: Any) -> type:
    """The carrier of `ext`, after checking that it extends `message`'s type."""
    _check(message, ext)
    cls = ext.__dict__.get("_carrier")
    if cls is None:
        # Two threads may both make one; either serves, the first stored stays.
        cls = ext.__dict__.setdefault("_carrier", _make_carrier(ext))
    return cls


def _make_carrier(ext: d.DescExtension) -> type:
    from ._factory import make_message_class

    value = ext.value
    repeated = isinstance(value, d.DescFieldValueList)
    # Scope and last name, so that the encoder's field errors name the
    # extension: "... for field pkg.Outer.ext".
    scope, _, last = ext.type_name.rpartition(".")
    field = d.DescField(
        number=ext.number,
        name=last,
        local_name="value",
        json_name=ext.json_name,
        presence=d.Presence.IMPLICIT if repeated else d.Presence.EXPLICIT,
        value=value,
    )
    desc = d.DescMessage(type_name=scope, name=last, file=_CARRIER_FILE, fields=[field])
    cls = make_message_class(desc, module=__name__, qualname=f"<extension {ext.type_name}>")
    cls._repeated = repeated
    cls._unpacked_list = repeated and not value.packed
    # Whether a parse gave a value: the presence bit of a scalar or an enum,
    # a message that is not None.
    cls._presence_bit = field._requires_presence
    return cls


def get_item(message: Any, ext: Any) -> Any:
    """The extension's value, or KeyError."""
    carrier = _carrier(message, ext)
    unknown = message._unknown_fields
    records = unknown.get(ext.number) if unknown is not None else None
    if not records:
        raise KeyError(ext)
    c = carrier.from_binary(b"".join(tuple(records)))
    value = c.value
    if not carrier._repeated:
        present = c._get_field_number_present(ext.number) if carrier._presence_bit else value is not None
        if not present:
            raise KeyError(ext)
    return value


def has_item(message: Any, ext: Any) -> bool:
    try:
        get_item(message, ext)
    except KeyError:
        return False
    return True


def set_item(message: Any, ext: Any, value: Any) -> None:
    carrier = _carrier(message, ext)
    if value is None:
        raise TypeError(f"extension {ext.type_name} cannot hold None; delete its item instead")
    if carrier._unpacked_list and isinstance(value, list):
        # One record per element, as a parse keeps them.
        records = [carrier(value=[v]).to_binary() for v in value]
    else:
        data = carrier(value=value).to_binary()
        records = [data] if data else []
    unknown = message._get_or_init_unknown_fields()
    if records:
        unknown[ext.number] = records
    else:
        # An empty list has no records, as protobuf writes it.
        unknown.pop(ext.number, None)


def del_item(message: Any, ext: Any) -> None:
    _check(message, ext)
    unknown = message._unknown_fields
    # Deleting an absent extension is no error: a JSON null for an extension
    # deletes its item whether or not the message holds it.
    if unknown is not None:
        unknown.pop(ext.number, None)
