"""What the suite times beside protobuf: the cost of making the same objects
in C (marshal.loads of an equivalent tuple tree), and the JSON libraries
orjson and msgspec on the same documents.

orjson and msgspec are not test dependencies: bench/run installs them with
pip --target into <venv>/bench-peers of each interpreter, which this module
puts on sys.path. Where one has no wheel, or would turn the GIL back on in
the free-threaded interpreter, its columns show as unavailable.
"""

from __future__ import annotations

import enum
import importlib
import importlib.util
import keyword
import marshal
import struct
import subprocess
import sys
import types
import typing
from pathlib import Path
from typing import Any

from quelta import _descriptors as qd

from common import free_threaded_build

# <venv>/bin/python -> <venv>/bench-peers
PEERS_DIR = Path(sys.executable).parent.parent / "bench-peers"

# Version 2 writes no back-references and interns nothing, so every loads
# makes each object anew, as a parse does (strings decoded from UTF-8).
MARSHAL_VERSION = 2


# ------------------------------------------------------------------ marshal reference

def tuple_tree(desc: qd.DescMessage, tree: dict) -> tuple:
    """The objects a parse of `tree` makes, as plain Python objects: a
    message is a tuple of its set fields in field order, a oneof member a
    1-tuple (the Oneof that holds it), a list a list, a map a dict, an enum
    its number, every other scalar the same value."""
    out: list[Any] = []
    for f in desc.fields:
        if f.name not in tree:
            continue
        v, x = f.value, tree[f.name]
        if isinstance(v, qd.DescFieldValueList):
            out.append([_element(v.element, e) for e in x])
        elif isinstance(v, qd.DescFieldValueMap):
            out.append({k: _element(v.value, e) for k, e in x.items()})
        else:
            value = tuple_tree(v.message, x) if isinstance(v, qd.DescFieldValueMessage) else x
            out.append((value,) if v.oneof is not None else value)
    return tuple(out)


def _element(kind: Any, x: Any) -> Any:
    return tuple_tree(kind, x) if isinstance(kind, qd.DescMessage) else x


def marshal_blob(desc: qd.DescMessage, tree: dict) -> bytes:
    return marshal.dumps(tuple_tree(desc, tree), MARSHAL_VERSION)


# ------------------------------------------------------------------ the JSON libraries

def load_peer(name: str) -> tuple[Any, str | None]:
    """(module, None), or (None, why it is unavailable)."""
    if PEERS_DIR.is_dir() and str(PEERS_DIR) not in sys.path:
        sys.path.append(str(PEERS_DIR))
    if importlib.util.find_spec(name) is None:
        return None, "unavailable: not installed"
    if free_threaded_build() and name not in sys.modules:
        # An extension that does not declare free-threading support turns the
        # GIL on for the whole process when imported, and the thread scaling
        # would measure that: find out in a child first.
        code = f"import sys; sys.path.append({str(PEERS_DIR)!r}); import {name}; sys.exit(sys._is_gil_enabled())"
        if subprocess.run([sys.executable, "-c", code], capture_output=True).returncode != 0:
            return None, "unavailable: turns the GIL on"
    try:
        return importlib.import_module(name), None
    except Exception as e:  # noqa: BLE001 - shown in the table
        return None, f"unavailable: {type(e).__name__} on import"


_WKT_ANNOTATIONS = {
    # The JSON forms of the well-known types, held as they are written:
    # msgspec has no conversion of its own for them.
    "google.protobuf.Timestamp": "_str",
    "google.protobuf.Duration": "_str",
    "google.protobuf.FieldMask": "_str",
    "google.protobuf.Any": "_dict[_str, _Any]",
    "google.protobuf.Struct": "_dict[_str, _Any]",
    "google.protobuf.Empty": "_dict[_str, _Any]",
    "google.protobuf.ListValue": "_list[_Any]",
    "google.protobuf.Value": "_Any",
    "google.protobuf.DoubleValue": "_float",
    "google.protobuf.FloatValue": "_float",
    "google.protobuf.Int64Value": "_str",
    "google.protobuf.UInt64Value": "_str",
    "google.protobuf.Int32Value": "_int",
    "google.protobuf.UInt32Value": "_int",
    "google.protobuf.BoolValue": "_bool",
    "google.protobuf.StringValue": "_str",
    "google.protobuf.BytesValue": "_bytes",
}

_S = qd.ScalarType
_SCALAR_ANNOTATIONS = {
    _S.DOUBLE: "_float", _S.FLOAT: "_float", _S.BOOL: "_bool", _S.STRING: "_str", _S.BYTES: "_bytes",
    _S.INT32: "_int", _S.SINT32: "_int", _S.SFIXED32: "_int", _S.UINT32: "_int", _S.FIXED32: "_int",
    # The mapping writes 64-bit integers as JSON strings; msgspec writes a str as one.
    _S.INT64: "_str", _S.SINT64: "_str", _S.SFIXED64: "_str", _S.UINT64: "_str", _S.FIXED64: "_str",
}
_MAP_KEY_ANNOTATIONS = {
    # msgspec writes int keys as JSON strings, as the mapping does; it has no
    # bool keys, so those are the strs "true" and "false".
    _S.STRING: "_str", _S.BOOL: "_str",
}


class StructTypes:
    """msgspec.Struct types made from quelta descriptors, for msgspec to
    write and read the same JSON as the Protocol Buffers JSON mapping, as
    far as it can: JSON names as the encoded field names, nested messages
    as nested Structs, repeated fields as lists, maps as dicts, 64-bit
    integers as str, enums as str-valued Enums by name (an open enum's
    unnamed numbers as int), bytes as bytes (msgspec writes base64), fields
    omitted at their default (None for fields with explicit presence, the
    zero value for implicit presence). The well-known types hold their JSON
    form (see _WKT_ANNOTATIONS)."""

    def __init__(self, msgspec: Any) -> None:
        self._msgspec = msgspec
        # Annotations are strings resolved in this module on first use,
        # so recursive types refer to each other by name. Every name they
        # use starts with "_", which no Struct attribute does, so a field
        # called list or str hides nothing.
        self._module = types.ModuleType(f"quelta_bench_structs_{id(self):x}")
        for t in (list, dict, str, int, float, bool, bytes):
            setattr(self._module, f"_{t.__name__}", t)
        self._module._Any = typing.Any
        sys.modules[self._module.__name__] = self._module
        self._names: dict[str, str] = {}  # full name -> name in the module

    def struct(self, desc: qd.DescMessage) -> type:
        return getattr(self._module, self._message(desc))

    def _name(self, full_name: str, make: Any) -> str:
        name = self._names.get(full_name)
        if name is None:
            name = self._names[full_name] = f"_T{len(self._names)}_{full_name.replace('.', '_')}"
            make(name)
        return name

    def _message(self, desc: qd.DescMessage) -> str:
        wkt = _WKT_ANNOTATIONS.get(desc.type_name)
        if wkt is not None:
            return wkt
        return self._name(desc.type_name, lambda name: self._define(name, desc))

    def _enum(self, desc: qd.DescEnum) -> str:
        def make(name: str) -> None:
            setattr(self._module, name, enum.Enum(name, [(v.name, v.name) for v in desc.values],
                                                  module=self._module.__name__))

        return self._name(desc.type_name, make)

    def _kind(self, kind: Any) -> str:
        if isinstance(kind, qd.DescMessage):
            return self._message(kind)
        if isinstance(kind, qd.DescEnum):
            return f"{self._enum(kind)} | int" if kind.open else self._enum(kind)
        return _SCALAR_ANNOTATIONS[qd.ScalarType(kind)]

    def _define(self, name: str, desc: qd.DescMessage) -> None:
        fields: list[tuple[str, str, Any]] = []
        rename: dict[str, str] = {}
        for f in desc.fields:
            v = f.value
            if isinstance(v, qd.DescFieldValueList):
                ann, default = f"_list[{self._kind(v.element)}]", []
            elif isinstance(v, qd.DescFieldValueMap):
                key = _MAP_KEY_ANNOTATIONS.get(qd.ScalarType(v.key), "_int")
                ann, default = f"_dict[{key}, {self._kind(v.value)}]", {}
            elif isinstance(v, qd.DescFieldValueMessage):
                ann, default = f"{self._message(v.message)} | None", None
            else:
                ann = self._kind(v.enum if isinstance(v, qd.DescFieldValueEnum) else v.scalar)
                if v.oneof is not None or f.presence != qd.Presence.IMPLICIT:
                    ann, default = f"{ann} | None", None
                elif isinstance(v, qd.DescFieldValueEnum):
                    default = getattr(self._module, self._enum(v.enum))[v.enum.values[0].name]
                else:
                    default = "0" if ann == "_str" and v.scalar != _S.STRING else qd.scalar_zero(qd.ScalarType(v.scalar))
            attr = f.local_name if f.local_name.isidentifier() and not keyword.iskeyword(f.local_name) \
                and not f.local_name.startswith("_") else f"f{f.number}"
            if attr != f.json_name:
                rename[attr] = f.json_name
            fields.append((attr, ann, default))
        cls = self._msgspec.defstruct(name, fields, module=self._module.__name__, omit_defaults=True,
                                      rename=rename or None)
        setattr(self._module, name, cls)


def json_difference(a: Any, b: Any, path: str = "", desc: Any = None) -> str | None:
    """Where two JSON values differ (the first place found), or None.

    With `desc`, the protobuf descriptor of the message whose JSON `a` and
    `b` are, the two places where the mapping as quelta writes it differs
    from json_format count as equal: an enum number that has aliases is
    named by the name declared last (json_format: first), and a float field
    is written with the digits of the double it holds (json_format: of the
    float32 it stores)."""
    if isinstance(a, dict) and isinstance(b, dict):
        fields = {} if desc is None else {**{f.name: f for f in desc.fields}, **{f.json_name: f for f in desc.fields}}
        for k in a.keys() | b.keys():
            if k not in a or k not in b:
                return f"{path}.{k}: {'missing' if k not in a else repr(a[k])[:40]} vs " \
                       f"{'missing' if k not in b else repr(b[k])[:40]}"
            fd = fields.get(k)
            d = _field_difference(fd, a[k], b[k], f"{path}.{k}") if fd else json_difference(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} vs {len(b)} items"
        for i, (x, y) in enumerate(zip(a, b)):
            d = json_difference(x, y, f"{path}[{i}]", desc)
            if d:
                return d
        return None
    if a != b or (type(a) is bool) != (type(b) is bool):
        return f"{path or '.'}: {repr(a)[:40]} vs {repr(b)[:40]}"
    return None


_FLOAT = 2  # FieldDescriptor.TYPE_FLOAT


def _field_difference(fd: Any, a: Any, b: Any, path: str) -> str | None:
    """json_difference of one field's JSON value (see there)."""
    entry = fd.message_type
    if entry is not None and entry.GetOptions().map_entry and isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            return json_difference(a, b, path)
        value_fd = entry.fields_by_name["value"]
        for k in a:
            d = _field_difference(value_fd, a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            d = _field_difference(fd, x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    if entry is not None:
        return json_difference(a, b, path, entry)
    if fd.enum_type is not None and isinstance(a, str) and isinstance(b, str):
        values = fd.enum_type.values_by_name
        if a in values and b in values and values[a].number == values[b].number:
            return None
    if fd.type == _FLOAT and _is_number(a) and _is_number(b) and _float32(a) == _float32(b):
        return None
    return json_difference(a, b, path)


def _is_number(x: Any) -> bool:
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def _float32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]
