"""Makes the generated classes for quelta descriptors.

A message class puts ``NativeMessage`` first in its bases, declares one
``__slots__`` member per field attribute and per oneof group, and carries
``_desc`` and ``_defaults``. Classes are made for a whole set of types at
once, then prepared, so that references between them (recursion included)
resolve in any order.
"""

from __future__ import annotations

import enum
import keyword
from collections.abc import Iterable
from typing import Any

from _quelta_ext import NativeMessage, initialize_message_type

from . import _descriptors as d
from ._message import Message

__all__ = ["make_enum_class", "make_message_class", "make_classes", "local_name"]


def local_name(name: str) -> str:
    """The Python attribute name for a Protocol Buffers name."""
    if keyword.iskeyword(name) or keyword.issoftkeyword(name) or name in _RESERVED:
        return name + "_"
    return name


# Attributes of the message classes themselves must not be shadowed by fields.
_RESERVED = frozenset(dir(NativeMessage)) | frozenset(dir(Message)) | {"_desc", "_defaults", "_ext_marshaler"}


def make_enum_class(desc: d.DescEnum, *, module: str | None = None, qualname: str | None = None) -> type:
    """An IntEnum class for an enum descriptor; sets ``desc.type``."""
    members = []
    seen: set[str] = set()
    for v in desc.values:
        if v.local_name in seen:
            continue
        seen.add(v.local_name)
        members.append((v.local_name, v.number))
    cls = enum.IntEnum(desc.name, members, module=module, qualname=qualname or desc.name)
    if desc.open:
        # An open enum's numbers without a declared value are still values
        # (data from a newer schema): they become pseudo-members, so parsing
        # such data does not fail.
        cls._missing_ = classmethod(_open_enum_missing)
        cls.__repr__ = _open_enum_repr
    cls._desc = desc
    desc.type = cls
    return cls


def _open_enum_missing(cls: type, value: object):
    if not isinstance(value, int) or isinstance(value, bool):
        return None
    pseudo = cls._value2member_map_.get(value)
    if pseudo is None:
        pseudo = int.__new__(cls, value)
        pseudo._name_ = None
        pseudo._value_ = value
        # Kept, so that a number gives the same object every time.
        pseudo = cls._value2member_map_.setdefault(value, pseudo)
    return pseudo


def _open_enum_repr(self) -> str:
    if self._name_ is None:
        return f"<{type(self).__name__}: {int(self)}>"
    return enum.IntEnum.__repr__(self)


def _slot_names(desc: d.DescMessage) -> list[str]:
    names: list[str] = []
    for f in desc.fields:
        o = f.oneof
        name = o.local_name if o is not None else f.local_name
        if name not in names:
            names.append(name)
    return names


def make_message_class(
    desc: d.DescMessage, *, module: str | None = None, qualname: str | None = None, prepare: bool = True
) -> type:
    """A generated class for a message descriptor; sets ``desc.type``.

    With ``prepare`` the class is handed to ``initialize_message_type`` at
    once; a set of mutually referring types is better made with make_classes.
    """
    ns: dict[str, Any] = {
        "__slots__": tuple(_slot_names(desc)),
        "__qualname__": qualname or desc.name,
        "_desc": desc,
    }
    if module is not None:
        ns["__module__"] = module
    cls = type(desc.name, (NativeMessage, Message), ns)
    desc.type = cls
    if prepare:
        prepare_class(cls)
    return cls


def prepare_class(cls: type) -> None:
    desc = cls._desc
    if desc._defaults is None:
        desc._defaults = d.default_values(desc)
    cls._defaults = desc._defaults
    initialize_message_type(cls)


def make_classes(
    enums: Iterable[d.DescEnum], messages: Iterable[d.DescMessage], *, module: str | None = None
) -> dict[str, type]:
    """Classes for a set of types, keyed by full name: enums first, then all
    message classes, then every message class is prepared."""
    out: dict[str, type] = {}
    for e in enums:
        out[e.type_name] = make_enum_class(e, module=module, qualname=_qualname(e))
    made = []
    for m in messages:
        cls = make_message_class(m, module=module, qualname=_qualname(m), prepare=False)
        out[m.type_name] = cls
        made.append(cls)
    for cls in made:
        prepare_class(cls)
    return out


def _qualname(desc: Any) -> str:
    parts = [desc.name]
    p = desc.parent
    while isinstance(p, d.DescMessage):
        parts.append(p.name)
        p = p.parent
    return ".".join(reversed(parts))
