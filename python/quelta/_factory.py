"""Makes the generated classes for quelta descriptors.

A message class puts ``NativeMessage`` first in its bases, declares one
``__slots__`` member per field attribute and per oneof group, and carries
``_desc`` and ``_defaults``. Classes are made for a whole set of types at
once, then prepared, so that references between them (recursion included)
resolve in any order.

The schema loader names its classes so that no two different classes print
alike ("expected <class 'shop.proto.Item'>, got ..."): ``__qualname__`` is
the type's name inside its file, nested names joined by dots
("Order.Line"); ``__module__`` is the loader's ``module`` argument, by
default the file's name ("shop.proto"), and gets "#2", "#3", ... appended
when classes of another file (or of the same file with other content or
other imports) already print so under one of these qualnames
(class_module).
"""

from __future__ import annotations

import enum
import keyword
import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from _quelta_ext import NativeMessage, initialize_message_type

from . import _descriptors as d
from ._message import Message

__all__ = [
    "make_enum_class", "make_message_class", "make_classes", "local_name", "local_names", "enum_local_names",
    "qualname", "class_module", "release_module",
]  # fmt: skip


def local_name(name: str) -> str:
    """The Python attribute name for a Protocol Buffers name.

    Python mangles a name that begins with two underscores (and does not end
    with two) wherever a class body names it, ``__slots__`` included, and
    keeps the names that begin and end with two for itself: such a name
    begins with one underscore instead ("__a" -> "_a", "__a__" -> "_a__").
    A keyword or an attribute of the message classes gets underscores
    appended ("from" -> "from_", "to_binary" -> "to_binary_"). Soft keywords
    ("type", "match", "case", "_") are ordinary names wherever an attribute or
    a keyword argument stands, so they stay as they are.
    """
    return _local_name(name, _unusable)


def _local_name(name: str, unusable: Callable[[str], bool]) -> str:
    if name.startswith("__") and name.strip("_"):
        name = "_" + name.lstrip("_")
    while unusable(name):
        name += "_"
    return name


def local_names(names: Sequence[str]) -> list[str]:
    """The attribute names for the fields and oneofs of one message, in order.

    A name that local_name keeps stays as it is; any other becomes what
    local_name makes of it, with more underscores appended while that is the
    attribute of another field ("from" next to a field "from_" -> "from__").
    """
    return _local_names(names, _unusable)


def enum_local_names(enum_name: str, names: Sequence[str]) -> list[str]:
    """The member names of the enum class `enum_name` for its values' names,
    in order, by the rule of local_names; Python's enum keeps more names for
    itself, which get an underscore appended too: "mro", every _sunder_ name
    ("_missing_", "_ignore_", "_order_", "_UNKNOWN_", ...), and the names
    private to the class ("_E__x" in E), which would be no members at all.
    """
    private = f"_{enum_name}__"

    def unusable(name: str) -> bool:
        return (
            _unusable(name)
            or name == "mro"
            or (len(name) > 2 and name[0] == "_" and name[1] != "_" and name[-1] == "_" and name[-2] != "_")
            or (len(name) > len(private) and name.startswith(private) and not name.endswith("__"))
        )

    return _local_names(names, unusable)


def _local_names(names: Sequence[str], unusable: Callable[[str], bool]) -> list[str]:
    out = [_local_name(n, unusable) for n in names]
    taken = {n for n, local in zip(names, out) if n == local}
    for i, (n, local) in enumerate(zip(names, out)):
        if n == local:
            continue
        while local in taken or unusable(local):
            local += "_"
        taken.add(local)
        out[i] = local
    return out


def _unusable(name: str) -> bool:
    return (
        keyword.iskeyword(name)
        or name in _RESERVED
        or (name.startswith("__") and bool(name.strip("_")))
    )


# Attributes of the message classes themselves must not be shadowed by fields
# (the accelerator stores the last two on the classes).
_RESERVED = frozenset(dir(NativeMessage)) | frozenset(dir(Message)) | {
    "_desc", "_defaults", "_ext_marshaler", "_ext_value_type",
}  # fmt: skip


def make_enum_class(desc: d.DescEnum, *, module: str | None = None, qualname: str | None = None) -> type:
    """An IntEnum class for an enum descriptor; sets ``desc.type``."""
    members = []
    seen: set[str] = set()
    for v in desc.values:
        if v.local_name in seen:
            continue
        seen.add(v.local_name)
        members.append((v.local_name, v.number))
    try:
        cls = enum.IntEnum(desc.name, members, module=module, qualname=qualname or desc.name)
    except TypeError as e:
        # enum reports a member it could not make (out of memory) as
        # TypeError "_value_ not set in __new__, ...", the MemoryError its cause.
        if isinstance(e.__cause__, MemoryError):
            raise e.__cause__ from None
        raise
    except AttributeError as e:
        # And a member it could not store on the class as _CLASS_DICT_FULL says.
        if e.name in seen:
            raise MemoryError from None
        raise
    try:
        if desc.open:
            # An open enum's numbers without a declared value are still
            # values (data from a newer schema): they become pseudo-members,
            # so parsing such data does not fail.
            cls._missing_ = classmethod(_open_enum_missing)
            cls.__repr__ = _open_enum_repr
        cls._desc = desc
    except AttributeError:
        raise MemoryError from None  # _CLASS_DICT_FULL
    desc.type = cls
    return cls


# _CLASS_DICT_FULL: type.__setattr__ reports a class dict that cannot take
# one more entry (out of memory) as AttributeError "type object ... has no
# attribute ...", the MemoryError lost. For the names stored on classes
# here, which no data descriptor of the metaclass takes and no enum member
# has, nothing else raises AttributeError there.


def _open_enum_missing(cls: type, value: object):
    # An enum number is a 32-bit signed integer: beyond that range it is no
    # value of any enum, and the enum machinery raises its ValueError.
    if not isinstance(value, int) or isinstance(value, bool) or not _INT32_MIN <= value <= _INT32_MAX:
        return None
    # Made anew on every call and kept nowhere: open enums take numbers from
    # untrusted input, and a member kept per number would grow without
    # bound. Equal numbers give equal values, not the same object.
    # The value is the plain int, not another IntEnum's member or an int
    # subclass that the caller passed.
    number = int.__int__(value)
    pseudo = int.__new__(cls, number)
    pseudo._name_ = None
    pseudo._value_ = number
    return pseudo


_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _open_enum_repr(self) -> str:
    if self._name_ is None:
        return f"<{type(self).__name__}: {int(self)}>"
    return enum.IntEnum.__repr__(self)


def _slot_names(desc: d.DescMessage) -> list[str]:
    # One attribute per field outside a oneof and per oneof group. Two of them
    # under one name would share a slot, and a name that Python mangles would
    # be a slot that no attribute lookup finds: both are refused here.
    owners: dict[str, Any] = {}
    for f in desc.fields:
        owner = f.oneof if f.oneof is not None else f
        name = owner.local_name
        other = owners.setdefault(name, owner)
        if other is not owner:
            raise ValueError(f"{desc.type_name}: {_what(other)} and {_what(owner)} have the same attribute {name!r}")
        if name.startswith("__") and not name.endswith("__"):
            raise ValueError(f"{desc.type_name}: the attribute {name!r} of {_what(owner)} would be mangled by Python")
    return list(owners)


def _what(owner: Any) -> str:
    return f"{'oneof' if isinstance(owner, d.DescOneof) else 'field'} {owner.name!r}"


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
    try:
        cls._defaults = desc._defaults
    except AttributeError:
        raise MemoryError from None  # _CLASS_DICT_FULL
    initialize_message_type(cls)


def make_classes(
    enums: Iterable[d.DescEnum], messages: Iterable[d.DescMessage], *, module: str | None = None
) -> dict[str, type]:
    """Classes for a set of types, keyed by full name: enums first, then all
    message classes, then every message class is prepared."""
    out: dict[str, type] = {}
    for e in enums:
        out[e.type_name] = make_enum_class(e, module=module, qualname=qualname(e))
    made = []
    for m in messages:
        cls = make_message_class(m, module=module, qualname=qualname(m), prepare=False)
        out[m.type_name] = cls
        made.append(cls)
    for cls in made:
        prepare_class(cls)
    return out


def qualname(desc: Any) -> str:
    """A type's name inside its file: nested names joined by dots ("Outer.Inner")."""
    parts = [desc.name]
    p = desc.parent
    while isinstance(p, d.DescMessage):
        parts.append(p.name)
        p = p.parent
    return ".".join(reversed(parts))


_modules_lock = threading.Lock()
# Module text -> the qualnames taken under it by the loader's classes.
_taken_qualnames: dict[str, set[str]] = {}


def class_module(base: str, qualnames: Iterable[str]) -> str:
    """The ``__module__`` for the classes of one loaded file: `base`, or
    `base` followed by "#2", "#3", ... where that is already taken for one of
    `qualnames`; the result is taken for all of them."""
    names = set(qualnames)
    with _modules_lock:
        n = 1
        while True:
            module = base if n == 1 else f"{base}#{n}"
            taken = _taken_qualnames.setdefault(module, set())
            if taken.isdisjoint(names):
                try:
                    taken |= names
                except BaseException:  # out of memory part of the way
                    taken -= names
                    raise
                return module
            n += 1


def release_module(module: str, qualnames: Iterable[str]) -> None:
    """Gives back what class_module took, for classes that were not made."""
    with _modules_lock:
        _taken_qualnames[module].difference_update(qualnames)
