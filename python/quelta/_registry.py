"""The type registry that the JSON methods take as ``registry``: message types
for ``Any`` and extensions for bracketed keys and unknown fields, resolved
from loaded schemas.

    registry = Registry(schema)
    text = message.to_json(registry=registry)
"""

from __future__ import annotations

from typing import Any

from . import _descriptors as d
from ._schema import Schema

__all__ = ["Registry"]


class Registry:
    """Message types and extensions of one or more schemas, by full name
    (without a leading dot). A name found in several schemas resolves to the
    first schema's; so does an extension number of one message type."""

    __slots__ = ("_messages", "_extensions", "_by_extendee")

    def __init__(self, *schemas: Schema) -> None:
        messages: dict[str, d.DescMessage] = {}
        extensions: dict[str, d.DescExtension] = {}
        by_extendee: dict[str, dict[int, d.DescExtension]] = {}
        for schema in schemas:
            if not isinstance(schema, Schema):
                raise TypeError(f"Registry() takes Schema objects, got {type(schema).__name__}")
            for name, desc in schema.message_descs.items():
                messages.setdefault(name, desc)
            for name, ext in schema.extensions.items():
                extensions.setdefault(name, ext)
                by_extendee.setdefault(ext.extendee.type_name, {}).setdefault(ext.number, ext)
        self._messages = messages
        self._extensions = extensions
        self._by_extendee = by_extendee

    def message(self, name: str) -> d.DescMessage | None:
        """The descriptor of the message type `name` (its ``type`` is the
        generated class), or None."""
        if not isinstance(name, str):
            raise TypeError(f"message name must be str, not {type(name).__name__}")
        return self._messages.get(name)

    def extension(self, name: str) -> d.DescExtension | None:
        """The extension `name` (e.g. "pkg.Outer.ext"), or None."""
        if not isinstance(name, str):
            raise TypeError(f"extension name must be str, not {type(name).__name__}")
        return self._extensions.get(name)

    def extension_for(self, descriptor: d.DescMessage, number: int) -> d.DescExtension | None:
        """The extension of the message type `descriptor` (a class's ``_desc``)
        with field number `number`, or None."""
        if not isinstance(descriptor, d.DescMessage):
            raise TypeError(f"descriptor must be a DescMessage, not {type(descriptor).__name__}")
        if not isinstance(number, int):
            raise TypeError(f"field number must be int, not {type(number).__name__}")
        by_number = self._by_extendee.get(descriptor.type_name)
        return None if by_number is None else by_number.get(number)

    def __repr__(self) -> str:
        return f"<Registry: {len(self._messages)} messages, {len(self._extensions)} extensions>"
