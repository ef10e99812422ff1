"""The pure-Python base of generated message classes.

Generated classes list ``NativeMessage`` first in their bases, so every
operation the accelerator provides is native; this base adds only what is
convenient in Python.
"""

from __future__ import annotations

from typing import Any

from . import _extensions
from ._descriptors import DescFieldValueMessage

__all__ = ["Message"]


class Message:
    __slots__ = ()
    _desc: Any

    # Items are the message's extensions, keyed by their records (the `type`
    # of a DescExtension): msg[ext], msg[ext] = value, del msg[ext], ext in msg.
    __getitem__ = _extensions.get_item
    __setitem__ = _extensions.set_item
    __delitem__ = _extensions.del_item
    __contains__ = _extensions.has_item

    # Items do not make a message a sequence.
    __iter__ = None

    def __repr__(self) -> str:
        parts = []
        for name, _ in type(self)._defaults:
            try:
                parts.append(f"{name}={getattr(self, name)!r}")
            except AttributeError:
                parts.append(f"{name}=<unset>")
        return f"{type(self).__qualname__}({', '.join(parts)})"

    def HasField(self, name: str) -> bool:  # noqa: N802 - the Protocol Buffers spelling
        """Whether a field with explicit presence is set (a message field: not
        None; a oneof member: the one its group holds), or whether a oneof
        group holds a member. The name is the attribute's or, as in Google's
        runtime, the schema's ("from" for the attribute from_). A field
        without presence (proto3 implicit, repeated, map) raises ValueError,
        as Google's runtime does."""
        desc = type(self)._desc
        field = desc._fields_by_name.get(name)
        if field is None:
            if name in desc._oneofs_by_local_name:
                return getattr(self, name) is not None
            local = _local_names_by_name(desc).get(name)
            if local is None:
                raise ValueError(f'Protocol message {desc.type_name} has no "{name}" field.')
            return self.HasField(local)
        if field._requires_presence:
            return self._get_field_number_present(field.number)
        oneof = field.oneof
        if oneof is not None:
            value = getattr(self, oneof.local_name)
            return value is not None and value.field == name
        if not isinstance(field.value, DescFieldValueMessage):
            raise ValueError(f"Field {desc.type_name}.{field.name} does not have presence.")
        return getattr(self, name) is not None


def _local_names_by_name(desc: Any) -> dict[str, str]:
    """Schema name -> attribute name of the fields and oneofs whose two
    differ, kept on the descriptor once made."""
    names = desc.__dict__.get("_local_names_by_name")
    if names is None:
        names = {x.name: x.local_name for x in (*desc.oneofs, *desc.fields) if x.name != x.local_name}
        names = desc.__dict__.setdefault("_local_names_by_name", names)
    return names
