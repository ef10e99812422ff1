"""The rules a descriptor set must meet before the schema loader makes classes
of it, all in this module: a set that breaks one is refused with a ValueError
that names the file, type or field and says what is wrong, so that no class
loses or corrupts the values of a type that its set describes badly.

A set need not come from protoc (a schema registry, a reflection service and
code build them too), so the rules are those of Google's descriptor pool,
whose upb backend is the reference: what it refuses is refused, what it loads
loads, except where it refuses what protoc itself writes (JSON names shared
by proto2 fields, subnormal float defaults), which loads too.

The loader calls check_file for each file it loads, once the file's types
are declared; scalar_default for each explicit default it reads; check_set
for the files of one set together. A new rule goes into the one of them that
has what it needs to see.
"""

from __future__ import annotations

import math
import re
import struct
from collections.abc import Iterable, Mapping, Set
from typing import Any

from . import _descriptors as d

__all__ = ["check_file", "check_set", "field_type", "not_utf8", "scalar_default", "c_unescape"]

# FieldDescriptorProto numbers (its Type and Label enums).
TYPE_DOUBLE = 1
TYPE_FLOAT = 2
TYPE_BOOL = 8
TYPE_STRING = 9
TYPE_GROUP = 10
TYPE_MESSAGE = 11
TYPE_BYTES = 12
TYPE_ENUM = 14
LABEL_OPTIONAL = 1
LABEL_REQUIRED = 2
LABEL_REPEATED = 3

# A tag is the number shifted past the 3 bits of the wire type, in 32 bits.
MAX_FIELD_NUMBER = 2**29 - 1

# Map keys are integers, bool or string, as the format defines them (a float
# key would not even equal itself when NaN).
_REFUSED_MAP_KEYS = {
    TYPE_DOUBLE: "double", TYPE_FLOAT: "float", TYPE_BYTES: "bytes", TYPE_GROUP: "group", TYPE_MESSAGE: "message",
    TYPE_ENUM: "enum",
}  # fmt: skip

_NO_NAMES: frozenset[str] = frozenset()

# What a full name of a set names, for the text of a name defined twice:
# (kind, the enum of an enum value).
_TYPE = ("type", None)
_EXTENSION = ("extension", None)
_SERVICE = ("service", None)


def field_type(fp: Any, enums: Mapping[str, Any]) -> int:
    """A field's type: its ``type``, but where it names a type and leaves
    ``type`` out (as descriptor.proto allows), message or enum by that type,
    as Google's pool reads it. (A message or group type that names an enum
    is refused where the field is read.)"""
    t = fp.type
    # An absent type reads as its enum's first value, TYPE_DOUBLE.
    if fp.type_name and t == TYPE_DOUBLE and not fp.HasField("type"):
        return TYPE_ENUM if fp.type_name.lstrip(".") in enums else TYPE_MESSAGE
    return t


def check_file(
    fp: Any, messages: Mapping[str, Any], enums: Mapping[str, d.DescEnum], map_entries: Mapping[str, Any]
) -> tuple[dict[str, tuple[str, str | None]], Set[str]]:
    """The rules for one FileDescriptorProto on its own. The mappings are
    the types it sees by full name (its own and those of its imports): the
    descriptors of messages and enums, the DescriptorProto of map entries.
    Returns, for check_set, the full names the file defines and the map
    entry types its map fields use."""
    syntax = fp.syntax or "proto2"
    if syntax not in ("proto2", "proto3"):
        raise ValueError(f"{fp.name}: syntax {syntax!r} is not supported")
    package = fp.package
    if package and not all(_is_identifier(part) for part in package.split(".")):
        raise ValueError(f"file {fp.name}: the package {package!r} is not a dotted name of identifiers")
    check = _FileCheck(syntax == "proto3", enums, map_entries)
    scope = package + "." if package else ""
    check.scope(scope, fp.enum_type, fp.message_type, fp.extension)
    for sp in fp.service:
        _identifier("service", scope + sp.name, sp.name)
        check.define(scope + sp.name, _SERVICE)
    # Kept with the file for the life of the process: most files use none.
    return check.symbols, check.map_entries_used or _NO_NAMES


def check_set(files: Iterable[Any]) -> None:
    """The rules that span the files of one set (the loader's _File records,
    with what check_file returned as ``symbols`` and ``map_entries_used``,
    and as ``map_entries_stray`` the map entry types of their own that
    none of their own map fields uses)."""
    files = list(files)
    # A map entry type is no class: one that no map field uses would be
    # lost, with its values, without a word (protoc writes none).
    strays = [f for f in files if f.map_entries_stray]
    if strays:
        used = set().union(*(f.map_entries_used for f in files))
        for f in strays:
            for name in f.map_entries_stray:
                if name not in used:
                    raise ValueError(f"message {name} is a map entry type (options.map_entry) that no map field uses")
    symbols: dict[str, tuple[str, str | None]] = {}
    for f in files:
        if not symbols.keys().isdisjoint(f.symbols):
            name = next(n for n in f.symbols if n in symbols)
            raise ValueError(_defined_twice(name, symbols[name], f.symbols[name]))
        symbols.update(f.symbols)
    # A package is a scope that names are looked up in: one that is also
    # another file's type (or other name) would make them mean two things.
    # A file's own names are all within its package, so never the package.
    for f in files:
        package = f.file.package
        if package:
            parts = package.split(".")
            for n in range(1, len(parts) + 1):
                name = ".".join(parts[:n])
                if name in symbols:
                    other = next(g.file.name for g in files if name in g.symbols)
                    within = "" if name == package else f" (of package {package!r})"
                    raise ValueError(
                        f"file {f.file.name}: the package {name!r}{within} is also the name of "
                        f"{_what(symbols[name])} in file {other}"
                    )
    # A number can hold one field or extension of a type: a second would
    # read and write the other's records.
    taken: dict[str, dict[int, str]] = {}
    for f in files:
        for name, ext in f.extensions.items():
            extendee = ext.extendee
            numbers = taken.get(extendee.type_name)
            if numbers is None:
                numbers = taken[extendee.type_name] = {x.number: f"field {x.name}" for x in extendee.fields}
            if ext.number in numbers:
                raise ValueError(
                    f"extension {name} takes number {ext.number} of {extendee.type_name}, used by {numbers[ext.number]}"
                )
            numbers[ext.number] = f"extension {name}"


def not_utf8(fp: Any, which: str) -> str | None:
    """The error for the first text of a file that the loader reads (names,
    type names, JSON names, defaults, the package, imports) and that is not
    UTF-8, naming the element and the text's role; `fp` is the file's record
    read with every text as bytes, `which` names the file. None when every
    such text is UTF-8: what the loader does not read never refuses a set."""
    for element, role, text in _texts(fp, which):
        try:
            text.decode("utf-8")
        except UnicodeDecodeError:
            return f"{element}: the {role} {text!r} is not UTF-8 text"
    return None


def _shown(text: bytes) -> str:
    return text.decode("utf-8", "backslashreplace")


def _texts(fp: Any, which: str) -> Iterable[tuple[str, str, bytes]]:
    """(element, role, text) of every text the loader reads, in file order."""
    yield which, "name", fp.name
    yield which, "package", fp.package
    for dep in fp.dependency:
        yield which, "import", dep
    yield which, "syntax", fp.syntax
    scope = _shown(fp.package) + "." if fp.package else ""
    yield from _scope_texts(scope, fp.enum_type, fp.message_type, fp.extension)
    for sp in fp.service:
        yield f"service {scope}{_shown(sp.name)}", "name", sp.name


def _scope_texts(scope: str, enums: Iterable[Any], messages: Iterable[Any], extensions: Iterable[Any]):
    for ep in enums:
        full_name = scope + _shown(ep.name)
        yield f"enum {full_name}", "name", ep.name
        for v in ep.value:
            yield f"enum value {full_name}.{_shown(v.name)}", "name", v.name
    for mp in messages:
        full_name = scope + _shown(mp.name)
        yield f"message {full_name}", "name", mp.name
        for o in mp.oneof_decl:
            yield f"oneof {full_name}.{_shown(o.name)}", "name", o.name
        for f in mp.field:
            yield from _field_texts("field", full_name + ".", f)
        yield from _scope_texts(full_name + ".", mp.enum_type, mp.nested_type, mp.extension)
    for xp in extensions:
        yield from _field_texts("extension", scope, xp)


def _field_texts(kind: str, scope: str, fp: Any) -> Iterable[tuple[str, str, bytes]]:
    element = f"{kind} {scope}{_shown(fp.name)}"
    yield element, "name", fp.name
    yield element, "type name", fp.type_name
    yield element, "extendee", fp.extendee
    yield element, "default", fp.default_value
    yield element, "JSON name", fp.json_name


class _FileCheck:
    def __init__(self, proto3: bool, enums: Mapping[str, d.DescEnum], map_entries: Mapping[str, Any]) -> None:
        self.proto3 = proto3
        self.enums = enums
        self.map_entries = map_entries
        # Full name -> what it names. Enum values are named in the scope
        # around their enum, as in C++: "p.E.V" is "p.V".
        self.symbols: dict[str, tuple[str, str | None]] = {}
        # The map entry types the file's map fields use, by full name.
        self.map_entries_used: set[str] = set()

    def define(self, name: str, what: tuple[str, str | None]) -> None:
        first = self.symbols.get(name)
        if first is not None:
            raise ValueError(_defined_twice(name, first, what))
        self.symbols[name] = what

    def enum(self, ep: Any, scope: str) -> None:
        full_name = scope + ep.name
        _identifier("enum", full_name, ep.name)
        self.define(full_name, _TYPE)
        values = ep.value
        if not values:
            raise ValueError(f"enum {full_name} has no values")
        if self.proto3 and values[0].number != 0:
            first = values[0]
            raise ValueError(
                f"enum {full_name}: the first value of an open (proto3) enum must be 0, "
                f"not {first.number} ({first.name})"
            )
        what, symbols = ("enum value", full_name), self.symbols
        for v in values:
            name = v.name
            if not (name.isascii() and name.isidentifier()):
                _identifier("enum value", f"{full_name}.{name}", name)
            if scope + name in symbols:
                raise ValueError(_defined_twice(scope + name, symbols[scope + name], what))
            symbols[scope + name] = what

    def extension(self, xp: Any, scope: str) -> None:
        full_name = scope + xp.name
        _identifier("extension", full_name, xp.name)
        self.define(full_name, _EXTENSION)
        _number("extension", full_name, xp.number)
        if xp.type in (TYPE_MESSAGE, TYPE_GROUP) and xp.type_name.lstrip(".") in self.enums:
            raise ValueError(_not_a_message("extension", full_name, xp.type_name.lstrip(".")))

    def scope(self, scope: str, enums: Iterable[Any], messages: Iterable[Any], extensions: Iterable[Any]) -> None:
        """What a file or a message declares, under the prefix `scope`."""
        for ep in enums:
            self.enum(ep, scope)
        for mp in messages:
            self.message(mp, scope)
        for xp in extensions:
            self.extension(xp, scope)

    def message(self, mp: Any, scope: str) -> None:
        full_name = scope + mp.name
        _identifier("message", full_name, mp.name)
        self.define(full_name, _TYPE)
        inner = full_name + "."
        self.scope(inner, mp.enum_type, mp.nested_type, mp.extension)
        oneofs = mp.oneof_decl
        # Fields and oneofs share one namespace per message. Per field this
        # runs for every file loaded: texts are made only for an error.
        names: dict[str, str] = {}
        for o in oneofs:
            name = o.name
            _identifier("oneof", inner + name, name)
            if name in names:
                raise ValueError(f"oneof {inner}{name}: {full_name} has another {names[name]} of that name")
            names[name] = "oneof"
        members = [0] * len(oneofs)
        numbers: dict[int, str] = {}
        proto3, enums = self.proto3, self.enums
        json_names: dict[str, str] | None = {} if proto3 else None
        for fp in mp.field:
            name = fp.name
            if not (name.isascii() and name.isidentifier()):
                _identifier("field", inner + name, name)
            if name in names:
                raise ValueError(f"field {inner}{name}: {full_name} has another {names[name]} of that name")
            names[name] = "field"
            number = fp.number
            if not 1 <= number <= MAX_FIELD_NUMBER:
                _number("field", inner + name, number)
            if number in numbers:
                raise ValueError(f"field {inner}{name}: number {number} is taken by field {numbers[number]} too")
            numbers[number] = name
            label = fp.label
            if label == LABEL_REQUIRED and proto3:
                raise ValueError(f"field {inner}{name}: a proto3 field cannot be required")
            in_oneof = fp.HasField("oneof_index")
            if in_oneof:
                i = fp.oneof_index
                if not 0 <= i < len(oneofs):
                    raise ValueError(
                        f"field {inner}{name}: oneof_index {i} is out of range ({full_name} has {len(oneofs)})"
                    )
                if label != LABEL_OPTIONAL:
                    raise ValueError(
                        f"field {inner}{name}: a member of oneof {oneofs[i].name} cannot be {_LABELS[label]}"
                    )
                members[i] += 1
            t = field_type(fp, enums) if fp.type_name else fp.type
            if t in (TYPE_MESSAGE, TYPE_GROUP):
                type_name = fp.type_name.lstrip(".")
                if type_name in enums:
                    raise ValueError(_not_a_message("field", inner + name, type_name))
                if fp.HasField("default_value"):
                    raise ValueError(f"field {inner}{name}: a message field cannot have a default value")
                if t == TYPE_MESSAGE and label == LABEL_REPEATED:
                    entry_name = type_name
                    entry = self.map_entries.get(entry_name)
                    if entry is not None:
                        self.map_entry(inner + name, entry)
                        self.map_entries_used.add(entry_name)
            elif proto3 and not in_oneof and label != LABEL_REPEATED:
                # Without presence a field holds its type's zero when not set.
                if fp.HasField("default_value"):
                    raise ValueError(
                        f"field {inner}{name}: a proto3 field without presence cannot have a default value"
                    )
                if t == TYPE_ENUM:
                    e = enums.get(fp.type_name.lstrip("."))
                    if e is not None and e.values and e.values[0].number != 0:
                        raise ValueError(
                            f"field {inner}{name}: a proto3 field without presence cannot be of enum {e.type_name}, "
                            "whose first value is not 0"
                        )
            if json_names is not None:
                # proto2 sets may share JSON names: protoc writes them. An
                # empty json_name is no name: protoc always writes one.
                json_name = fp.json_name or d._json_name(name)
                if json_name in json_names:
                    raise ValueError(
                        f"field {inner}{name}: its JSON name {json_name!r} is that of field {json_names[json_name]} too"
                    )
                json_names[json_name] = name
        for o, count in zip(oneofs, members):
            if not count:
                raise ValueError(f"oneof {inner}{o.name} has no fields")

    def map_entry(self, where: str, entry: Any) -> None:
        fields = entry.field
        by_number = {f.number: f for f in fields}
        if len(fields) != 2 or set(by_number) != {1, 2}:
            raise ValueError(f"map field {where}: its entry type must have fields 1 (key) and 2 (value)")
        key = by_number[1]
        refused = _REFUSED_MAP_KEYS.get(field_type(key, self.enums))
        if refused is not None:
            raise ValueError(
                f"map field {where}: a key cannot be of type {refused} (keys are integers, bool or string)"
            )
        for part, f in (("key", key), ("value", by_number[2])):
            if f.label == LABEL_REPEATED or f.HasField("oneof_index"):
                raise ValueError(f"map field {where}: its {part} must be a singular field outside any oneof")
        # A map's message value is never written as a group: other runtimes
        # would read the entry's value as empty.
        if by_number[2].type == TYPE_GROUP:  # a type_name never makes a group
            raise ValueError(f"map field {where}: a value cannot be of type group")


_LABELS = {LABEL_OPTIONAL: "optional", LABEL_REQUIRED: "required", LABEL_REPEATED: "repeated"}


def _is_identifier(name: str) -> bool:
    return name.isascii() and name.isidentifier()


def _identifier(kind: str, full_name: str, name: str) -> None:
    # Names become attributes and class names, and protoc writes no others.
    if not _is_identifier(name):
        raise ValueError(
            f"{kind} {full_name}: the name {name!r} is not an identifier "
            "(ASCII letters, digits and underscores, not beginning with a digit)"
        )


def _not_a_message(kind: str, full_name: str, type_name: str) -> str:
    # A field of type message or group that names an enum: read as either,
    # its values' bytes would mean something else to a reader of the other.
    return f"{kind} {full_name} refers to {type_name!r}, which is an enum type, not a message type"


def _number(kind: str, full_name: str, number: int) -> None:
    if not 1 <= number <= MAX_FIELD_NUMBER:
        raise ValueError(
            f"{kind} {full_name}: number {number} is out of range (field numbers are 1 to {MAX_FIELD_NUMBER})"
        )


def _defined_twice(name: str, first: tuple[str, str | None], second: tuple[str, str | None]) -> str:
    text = f"{second[0]} {name} is defined twice in the descriptor set"
    if first[0] == "enum value" or second[0] == "enum value":
        text += (
            f": as {_what(first)} and as {_what(second)}; "
            "enum value names live in the scope around their enum, not inside it"
        )
    return text


def _what(what: tuple[str, str | None]) -> str:
    kind, enum = what
    return f"a value of enum {enum}" if enum is not None else f"an {kind}" if kind == "extension" else f"a {kind}"


# -- explicit defaults, as C's strtol and strtod read them ---------------------

_INT_RANGES = {
    3: (-(2**63), 2**63 - 1), 4: (0, 2**64 - 1), 5: (-(2**31), 2**31 - 1), 6: (0, 2**64 - 1), 7: (0, 2**32 - 1),
    13: (0, 2**32 - 1), 15: (-(2**31), 2**31 - 1), 16: (-(2**63), 2**63 - 1), 17: (-(2**31), 2**31 - 1),
    18: (-(2**63), 2**63 - 1),
}  # fmt: skip
_C_SPACE = "[ \t\n\v\f\r]*"
_C_INT = re.compile(_C_SPACE + r"([+-]?)(?:0[xX]([0-9a-fA-F]+)|(0[0-7]*)|([1-9][0-9]*))")
_C_FLOAT = re.compile(
    _C_SPACE + r"([+-]?)((?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
    r"|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?"
    r"|(?i:inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?))"
)


def scalar_default(where: str, t: int, text: str) -> Any:
    """An explicit default of a scalar field as a Python value; ValueError
    when it does not parse or is out of range for the type. Numbers read as
    Google's pool reads them (C syntax: hex and octal integers, hex floats);
    protoc writes decimal, "inf", "-inf" and "nan"."""
    try:
        if t == TYPE_STRING:
            return text
        if t == TYPE_BYTES:
            return c_unescape(text)
        if t == TYPE_BOOL:
            if text not in ("true", "false"):
                raise ValueError(text)
            return text == "true"
        if t in (TYPE_DOUBLE, TYPE_FLOAT):
            value = _c_float(text)
            if t == TYPE_FLOAT:
                value = _as_float32(value)
        else:
            value = _c_int(text)
            low, high = _INT_RANGES[t]
            if not low <= value <= high:
                raise OverflowError
    except ValueError:
        raise ValueError(f"field {where}: invalid default value {text!r}") from None
    except OverflowError:
        raise ValueError(
            f"field {where}: default value {text!r} is out of range for {d.ScalarType(t).name.lower()}"
        ) from None
    return value


def _c_int(text: str) -> int:
    m = _C_INT.fullmatch(text)
    if m is None:
        raise ValueError(text)
    sign, hex_digits, octal, decimal = m.groups()
    if hex_digits is not None:
        value = int(hex_digits, 16)
    elif octal is not None:
        value = int(octal, 8)
    else:
        value = int(decimal, 10)
    return -value if sign == "-" else value


def _c_float(text: str) -> float:
    m = _C_FLOAT.fullmatch(text)
    if m is None:
        raise ValueError(text)
    sign, body = m.groups()
    kind = body[:3].lower()
    if kind == "nan":
        value = math.nan
    elif kind[:2] == "0x":
        value = float.fromhex(body)  # OverflowError when out of range
    else:
        value = float(body)
        if math.isinf(value) and kind != "inf":
            raise OverflowError
    return -value if sign == "-" else value


def _as_float32(x: float) -> float:
    # The value a float field holds: 0.1 is stored as the nearest float32,
    # the same value that it reads back as from the wire; a finite value
    # past float32's range raises OverflowError.
    return struct.unpack("<f", struct.pack("<f", x))[0]


_SIMPLE_ESCAPES = {
    "n": 0x0A, "r": 0x0D, "t": 0x09, "a": 0x07, "b": 0x08, "f": 0x0C, "v": 0x0B,
    "\\": 0x5C, "'": 0x27, '"': 0x22, "?": 0x3F,
}  # fmt: skip
_OCTAL = frozenset("01234567")
_HEX = frozenset("0123456789abcdefABCDEF")


def c_unescape(text: str) -> bytes:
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
