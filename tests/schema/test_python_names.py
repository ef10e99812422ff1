"""Attribute names of fields and oneofs: every Protocol Buffers name gives an
attribute that Python neither mangles nor reserves (hard keywords only; soft
keywords stay), that no other field and
no attribute of the classes has, while `name` and `json_name` stay as they
are."""

from __future__ import annotations

import pytest

import schema_support
from quelta._descriptors import ScalarType as S
from quelta._factory import local_name
from quelta._schema import load_descriptor_set
from support.builders import field, message, oneof, scalar


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("plain", "plain"),
        ("_single", "_single"),
        ("trailing__", "trailing__"),
        ("__private", "_private"),
        ("___three", "_three"),
        ("__dunder__", "_dunder__"),
        ("__init__", "_init__"),
        ("__desc", "_desc_"),  # unmangled, it is an attribute of the classes
        ("class", "class_"),
        ("type", "type"),  # soft keywords are names wherever attributes and keywords stand
        ("match", "match"),
        ("case", "case"),
        ("_", "_"),
        ("to_binary", "to_binary_"),
        ("HasField", "HasField_"),
        ("_ext_value_type", "_ext_value_type_"),
        ("__", "__"),
    ],
)
def test_local_name(name, expected):
    assert local_name(name) == expected


LOADED = {
    "quelta.test.p3.Underscores": {
        "__private": "_private", "__Capital": "_Capital", "__dunder__": "_dunder__", "trailing__": "trailing__",
        "_single": "_single", "__text": "_text", "__number__": "_number__", "__choice": "_choice",
    },
    "quelta.test.p2.Clashes": {
        "from": "from__", "from_": "from_", "__x": "_x__", "_x": "_x", "to_binary": "to_binary__",
        "to_binary_": "to_binary_", "__items": "_items", "a": "a", "_x_": "_x_",
    },
}  # fmt: skip


@pytest.mark.parametrize("full_name", LOADED)
def test_loaded_names(schema, pb, full_name):
    desc = schema.message_descs[full_name]
    theirs = pb[full_name].DESCRIPTOR
    named = {f.name: f.local_name for f in desc.fields} | {o.name: o.local_name for o in desc.oneofs}
    assert named == LOADED[full_name]
    assert {f.name: f.json_name for f in desc.fields} == {f.name: f.json_name for f in theirs.fields}
    assert set(desc._fields_by_name) == {f.local_name for f in desc.fields}
    # Every slot is reachable under its own name on a new instance.
    m = schema[full_name]()
    assert all(hasattr(m, slot) for slot in type(m).__slots__)


def test_underscore_fields_round_trip(schema, pb):
    from _quelta_ext import Oneof

    M, G = schema["quelta.test.p3.Underscores"], pb["quelta.test.p3.Underscores"]
    m = M(_private=1, _Capital=2, _dunder__=3, trailing__=5, _single=6, _choice=Oneof("_number__", 7))
    g = G(**{"__private": 1, "__Capital": 2, "__dunder__": 3, "trailing__": 5, "_single": 6, "__number__": 7})
    assert m.to_binary() == g.SerializeToString()
    back = M.from_binary(m.to_binary())
    assert back == m and (back._private, back._dunder__, back._choice) == (1, 3, Oneof("_number__", 7))
    assert back.HasField("_number__") and not back.HasField("_text")


PYTHON_OWN_NAMES = """
syntax = "proto2";
package names;
message Own {
  optional int32 __init__ = 1;
  optional int32 __len__ = 2;
  optional bool __bool__ = 3;
  optional string __class__ = 4;
  optional int32 __dict__ = 5;
  optional int32 __weakref__ = 6;
  optional int32 __slots__ = 7;
  oneof __eq__ { int32 __hash__ = 8; }
}
"""


def test_fields_named_like_pythons_own_attributes(tmp_path):
    # The oracle's pure-Python backend cannot even construct such a message.
    (tmp_path / "own.proto").write_text(PYTHON_OWN_NAMES)
    M = load_descriptor_set(schema_support.compile_protos(["own.proto"], [tmp_path]))["names.Own"]
    assert M.__slots__ == ("_init__", "_len__", "_bool__", "_class__", "_dict__", "_weakref__", "_slots__", "_eq__")
    m = M(_init__=1, _bool__=False, _class__="c")
    assert type(m) is M and bool(m) and not hasattr(m, "__dict__")
    with pytest.raises(TypeError):
        len(m)
    m._len__ = 2
    back = M.from_binary(m.to_binary())
    assert back == m and (back._init__, back._len__, back._bool__, back._class__) == (1, 2, False, "c")
    assert back._eq__ is None


def test_clashing_fields_round_trip(schema, pb):
    M, G = schema["quelta.test.p2.Clashes"], pb["quelta.test.p2.Clashes"]
    m = M(from__=1, from_=2, _x__=3, _x=4, to_binary__=5, to_binary_=6, _items=["a", "b"])
    g = G(**{"from": 1, "from_": 2, "__x": 3, "_x": 4, "to_binary": 5, "to_binary_": 6, "__items": ["a", "b"]})
    assert m.to_binary() == g.SerializeToString()
    back = M.from_binary(g.SerializeToString())
    assert back == m and (back.from__, back._x__, back.to_binary__) == (1, 3, 5)
    assert back.HasField("from__") and not M().HasField("from__")


@pytest.mark.parametrize(
    ("make", "text"),
    [
        (lambda: [field(1, "a", scalar(S.INT32), local_name="__a")], "the attribute '__a' of field 'a' would be mangled"),
        (
            lambda: [field(1, "a", scalar(S.INT32), local_name="b"), field(2, "b", scalar(S.INT32))],
            "field 'a' and field 'b' have the same attribute 'b'",
        ),
        (
            lambda: [field(1, "g", scalar(S.INT32)), field(2, "x", scalar(S.INT32, oneof=oneof("g")))],
            "field 'g' and oneof 'g' have the same attribute 'g'",
        ),
    ],
)
def test_factory_refuses_unusable_attributes(make, text):
    with pytest.raises(ValueError, match=text):
        message("t.Bad", make())


# Enum value names that Python's enum keeps for itself, as protoc accepts
# them: (schema name, number, member name).
ENUM_VALUES = [
    ("ZERO", 0, "ZERO"),
    ("mro", 1, "mro_"),
    ("_UNKNOWN_", 2, "_UNKNOWN__"),  # _sunder_ names
    ("_ignore_", 3, "_ignore__"),
    ("_missing_", 4, "_missing__"),
    ("_order_", 5, "_order__"),
    ("_generate_next_value_", 6, "_generate_next_value__"),
    ("_numeric_repr_", 7, "_numeric_repr__"),
    ("_E__x", 8, "_E__x__"),  # private to the class E: no member at all
    ("__init__", 9, "_init__"),  # as for fields
    ("class", 10, "class_"),
    ("_desc", 11, "_desc__"),  # "_desc_" would be _sunder_
    ("name", 12, "name"),  # the members' own attributes are fine
    ("value", 13, "value"),
]


@pytest.fixture(scope="module")
def enum_names(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("enum_names")
    values = "".join(f"  {n} = {v};\n" for n, v, _ in ENUM_VALUES)
    (tmp / "open.proto").write_text(
        f'syntax = "proto3";\npackage o;\nenum E {{\n{values}}}\nmessage M {{ E e = 1; }}\n'
    )
    (tmp / "closed.proto").write_text(
        f'syntax = "proto2";\npackage c;\nenum E {{\n{values}}}\nmessage M {{ optional E e = 1; }}\n'
    )
    data = schema_support.compile_protos(["open.proto", "closed.proto"], [tmp])
    return load_descriptor_set(data), schema_support.GoogleClasses(data)


@pytest.mark.parametrize("package", ["o", "c"], ids=["open", "closed"])
def test_enum_values_named_like_enum_internals(enum_names, package):
    from google.protobuf import json_format

    schema, google = enum_names
    E, M, G = schema[f"{package}.E"], schema[f"{package}.M"], google[f"{package}.M"]
    assert [(m.name, m.value) for m in E] == [(local, number) for _, number, local in ENUM_VALUES]
    for name, number, local in ENUM_VALUES:
        member = getattr(E, local)
        assert E(number) is member and E[local] is member and member.value == number, name
        m = M(e=member)
        assert M.from_binary(m.to_binary()) == m and m.to_binary() == G(e=number).SerializeToString(), name
        assert M.from_json(m.to_json()) == m and json_format.Parse(m.to_json(), G()).e == number, name
        if number:
            assert m.to_json() == f'{{"e":"{name}"}}', name  # the schema's name in JSON
    assert E._missing_ is not E._missing__  # the enum's own hook is left alone
    unknown = M.from_binary(b"\x08\x63")
    if package == "o":  # an open enum keeps numbers it does not declare
        assert type(unknown.e) is E and unknown.e == 99 == E(99) and unknown.to_binary() == b"\x08\x63"
    else:
        assert unknown.e is E.ZERO and unknown.to_binary() == b"\x08\x63"
