"""Extension values as items of messages (msg[ext]), kept in the unknown
fields as wire records: every value kind against Google protobuf's extensions
as the oracle (binary, and JSON under bracketed keys through quelta.Registry),
the merge rules of records met more than once, absence, deletion and the
errors of wrong keys and values."""

from __future__ import annotations

import copy
import json

import pytest
from google.protobuf import json_format

import quelta
from _quelta_ext import Oneof

EXT = "quelta.test.ext."
G = "google.protobuf."


def ext_of(schema, name):
    """An extension of tests/schemas by full name, or by name in quelta.test.ext."""
    return schema.extensions.get(name) or schema.extensions[EXT + name]


def new(schema, name, **kw):
    return schema[EXT + name](**kw)


def set_google(g, gext, value):
    """Assign a quelta value to a Google message's extension."""
    if isinstance(value, list):
        items = g.Extensions[gext]
        if gext.message_type is None:
            items.extend(value)
        else:
            for v in value:
                items.add().MergeFromString(v.to_binary())
    elif gext.message_type is not None:
        g.Extensions[gext].SetInParent()
        g.Extensions[gext].MergeFromString(value.to_binary())
    else:
        g.Extensions[gext] = value


# (extension, value maker): every scalar type family, enum, message, group,
# repeated packed and not, repeated messages and groups, nested declarations,
# the largest field number and proto3 custom options.
VALUES = [
    ("e_int32", lambda s: -5),
    ("e_int64", lambda s: -(2**63)),
    ("e_uint64", lambda s: 2**64 - 1),
    ("e_sint32", lambda s: -(2**31)),
    ("e_sint64", lambda s: -1),
    ("e_fixed32", lambda s: 2**32 - 1),
    ("e_sfixed64", lambda s: -(2**63)),
    ("e_float", lambda s: 1.5),
    ("e_double", lambda s: -0.25),
    ("e_bool", lambda s: False),
    ("e_string", lambda s: "héllo"),
    ("e_bytes", lambda s: b"\x00\xff"),
    ("e_tone", lambda s: s[EXT + "Tone"].TONE_LOW),
    ("e_payload", lambda s: new(s, "Payload", a=1, b="x", c=[1, 2], child=new(s, "Payload", a=2))),
    ("e_payload", lambda s: new(s, "Payload")),
    ("egroup", lambda s: new(s, "EGroup", g=1, h="y")),
    ("r_int32", lambda s: [1, -2, 3]),
    ("r_sint64_packed", lambda s: [-1, 2**62]),
    ("r_double_packed", lambda s: [0.5, -1e300]),
    ("r_string", lambda s: ["a", ""]),
    ("r_tone", lambda s: [s[EXT + "Tone"].TONE_HIGH, s[EXT + "Tone"].TONE_LOW]),
    ("r_payload", lambda s: [new(s, "Payload", a=1), new(s, "Payload")]),
    ("rgroup", lambda s: [new(s, "RGroup", x=1), new(s, "RGroup")]),
    ("e_max_number", lambda s: 7),
    ("Scope.nested_string", lambda s: "n"),
    ("Scope.nested_scopes", lambda s: [new(s, "Scope", s=1)]),
    ("quelta.test.ext3.level", lambda s: 0),
    ("quelta.test.ext3.codes", lambda s: [1, 2]),
    ("quelta.test.ext3.label", lambda s: ""),
    ("quelta.test.ext3.note", lambda s: s["quelta.test.ext3.Note"](text="t")),
    # Values of the well-known types, which JSON gives in their own forms.
    ("quelta.test.extwkt.at", lambda s: s[G + "Timestamp"](seconds=-1, nanos=5000)),
    ("quelta.test.extwkt.took", lambda s: [s[G + "Duration"](seconds=-2, nanos=-5), s[G + "Duration"]()]),
    ("quelta.test.extwkt.value", lambda s: s[G + "Value"](kind=Oneof("null_value", s[G + "NullValue"].NULL_VALUE))),
    ("quelta.test.extwkt.value", lambda s: s[G + "Value"](kind=Oneof("string_value", "v"))),
    # (one member per Struct: protobuf's map order is its own)
    ("quelta.test.extwkt.meta", lambda s: s[G + "Struct"](fields={
        "l": s[G + "Value"](kind=Oneof("list_value", s[G + "ListValue"](values=[
            s[G + "Value"](kind=Oneof("bool_value", True)),
            s[G + "Value"](kind=Oneof("struct_value", s[G + "Struct"](fields={
                "n": s[G + "Value"](kind=Oneof("number_value", 1.5))})))])))})),
    ("quelta.test.extwkt.list", lambda s: s[G + "ListValue"]()),
    ("quelta.test.extwkt.big", lambda s: s[G + "Int64Value"](value=2**63 - 1)),
    ("quelta.test.extwkt.blob", lambda s: s[G + "BytesValue"](value=b"\xfb")),
    ("quelta.test.extwkt.nothing", lambda s: s[G + "NullValue"].NULL_VALUE),
    ("quelta.test.extwkt.mask", lambda s: s[G + "FieldMask"](paths=["a_b", "c"])),
]
each_value = pytest.mark.parametrize(("name", "make"), VALUES, ids=[f"{n}-{i}" for i, (n, _) in enumerate(VALUES)])


@each_value
def test_round_trip_against_google(schema, pb, name, make):
    ext = ext_of(schema, name)
    gext = pb.extension(ext.type_name)
    value = make(schema)
    m = ext.extendee.type()
    m[ext] = value
    assert ext in m and m[ext] == value
    data = m.to_binary()

    g = pb[ext.extendee.type_name]()
    set_google(g, gext, value)
    assert data == g.SerializeToString()  # the same bytes as protobuf's
    assert pb[ext.extendee.type_name].FromString(data) == g
    back = type(m).from_binary(data)
    assert back[ext] == value and back.to_binary() == data


def google_json(schema, pb, name, make):
    """(extension, value, protobuf's message holding it, its JSON document)."""
    ext = ext_of(schema, name)
    value = make(schema)
    g = pb[ext.extendee.type_name]()
    set_google(g, pb.extension(ext.type_name), value)
    return ext, value, g, json_format.MessageToDict(g, descriptor_pool=pb.pool)


@each_value
def test_json_written_under_bracketed_keys(schema, pb, name, make):
    ext, value, _, expected = google_json(schema, pb, name, make)
    assert list(expected) == [f"[{ext.type_name}]"]
    m = ext.extendee.type()
    m[ext] = value
    assert json.loads(m.to_json(registry=quelta.Registry(schema))) == expected
    assert m.to_json() == "{}"  # without a registry the records are left out


@each_value
def test_json_read_from_bracketed_keys(schema, pb, name, make):
    ext, value, g, doc = google_json(schema, pb, name, make)
    m = ext.extendee.type.from_json(json.dumps(doc), registry=quelta.Registry(schema))
    assert m[ext] == value and m.to_binary() == g.SerializeToString()


def test_json_null_deletes(schema):
    e_int32, r_int32 = ext_of(schema, "e_int32"), ext_of(schema, "r_int32")
    registry = quelta.Registry(schema)
    Base = schema[EXT + "Base"]
    m = Base(id=1)
    m[e_int32] = 5
    m[r_int32] = [1]
    text = '{"[quelta.test.ext.e_int32]": null, "[quelta.test.ext.r_int32]": null}'
    m._merge_from_json(text, registry=registry)
    assert e_int32 not in m and m[r_int32] == [1]  # a null leaves a repeated extension as it is
    # Absent already: still no error.
    assert e_int32 not in Base.from_json(text, registry=registry)


# (extension, first, second): two records of one extension read as one parse
# of both reads them.
MERGES = [
    ("e_int32", lambda s: 1, lambda s: 2),
    ("e_payload", lambda s: new(s, "Payload", a=1, c=[1]), lambda s: new(s, "Payload", b="x", c=[2])),
    ("egroup", lambda s: new(s, "EGroup", g=1), lambda s: new(s, "EGroup", h="y")),
    ("r_int32", lambda s: [1], lambda s: [2, 3]),
    ("r_sint64_packed", lambda s: [1], lambda s: [-2]),
]


@pytest.mark.parametrize(("name", "first", "second"), MERGES, ids=[m[0] for m in MERGES])
def test_records_merge_as_a_parse_merges_them(schema, pb, name, first, second):
    ext = ext_of(schema, name)
    gext = pb.extension(ext.type_name)
    G = pb[ext.extendee.type_name]
    parts = []
    for make in (first, second):
        g = G()
        set_google(g, gext, make(schema))
        parts.append(g.SerializeToString())
    data = b"".join(parts)
    m = ext.extendee.type.from_binary(data)
    expected = ext.extendee.type.from_binary(G.FromString(data).SerializeToString())
    assert m[ext] == expected[ext]
    assert m.to_binary() == data  # the records stay as they came


def test_absent_present_and_deleted(schema):
    Base = schema[EXT + "Base"]
    e_int32, r_int32, e_payload = (ext_of(schema, n) for n in ("e_int32", "r_int32", "e_payload"))
    m = Base(id=1)
    assert e_int32 not in m and m._unknown_fields is None
    with pytest.raises(KeyError):
        m[e_int32]
    del m[e_int32]  # no error: a JSON null deletes whether or not it is there

    m[e_int32] = 0  # explicit presence: the zero is written
    m[r_int32] = [4]
    m[e_payload] = new(schema, "Payload", a=1)
    assert m[e_int32] == 0 and m.to_binary().startswith(b"\x08\x01\xa0\x06\x00")
    m[e_int32] = 9  # replaces, in place
    assert list(m._unknown_fields) == [100, 120, 113] and m[e_int32] == 9

    del m[e_int32]
    assert e_int32 not in m and list(m._unknown_fields) == [120, 113]
    m[r_int32] = []  # an empty repeated extension has no records
    assert r_int32 not in m and list(m._unknown_fields) == [113]
    assert Base.from_binary(m.to_binary())[e_payload] == new(schema, "Payload", a=1)


def test_values_are_copies_and_copies_carry_extensions(schema):
    r_int32, e_payload = ext_of(schema, "r_int32"), ext_of(schema, "e_payload")
    m = schema[EXT + "Base"]()
    m[r_int32] = [1]
    m[e_payload] = new(schema, "Payload", a=1)
    m[r_int32].append(2)
    m[e_payload].a = 5
    assert m[r_int32] == [1] and m[e_payload].a == 1
    for c in (copy.copy(m), copy.deepcopy(m)):
        assert c[r_int32] == [1] and c[e_payload].a == 1


def test_records_the_type_cannot_take(schema):
    e_tone, r_tone, e_int32 = ext_of(schema, "e_tone"), ext_of(schema, "r_tone"), ext_of(schema, "e_int32")
    # 112: the closed enum's unlisted 9; 124: only unlisted numbers; 100 with wire type 2.
    data = bytes.fromhex("8007" "09" "e007" "09" "a206" "0101")
    m = schema[EXT + "Base"].from_binary(data)
    assert e_tone not in m and e_int32 not in m
    with pytest.raises(KeyError):
        m[e_tone]
    assert m[r_tone] == []  # present: there are records, none gives an element
    assert m.to_binary() == data
    # Without a value each is left out of the JSON, as Google's runtime does.
    registry = quelta.Registry(schema)
    assert m.to_json(registry=registry) == "{}" and m._to_json_value(registry=registry) == {}
    m[e_tone] = schema[EXT + "Tone"].TONE_HIGH  # replaces the unlisted record
    assert m.to_binary() == bytes.fromhex("8007" "02" "e007" "09" "a206" "0101")


def test_json_of_an_extension_deleted_meanwhile(schema):
    # Another thread may delete an extension between the writer's snapshot of
    # the numbers and its read of the value: here the registry does it.
    e_int32, e_string = ext_of(schema, "e_int32"), ext_of(schema, "e_string")
    m = schema[EXT + "Base"](id=1)
    m[e_int32], m[e_string] = 5, "kept"
    registry = quelta.Registry(schema)

    class Deleting:
        def extension_for(self, desc, number):
            ext = registry.extension_for(desc, number)
            if ext is e_int32:
                del m[ext]
            return ext

    assert m.to_json(registry=Deleting()) == '{"id":1,"[quelta.test.ext.e_string]":"kept"}'
    m[e_int32] = 5
    assert m._to_json_value(registry=Deleting()) == {"id": 1, "[quelta.test.ext.e_string]": "kept"}


@pytest.mark.parametrize(
    ("key", "text"),
    [
        ("other_int32", "extension quelta.test.ext.other_int32 extends quelta.test.ext.Other, not quelta.test.ext.Base"),
        ("quelta.test.ext3.level", "extends google.protobuf.MessageOptions, not quelta.test.ext.Base"),
        (None, "expected an extension of quelta.test.ext.Base, got str"),
    ],
)
def test_keys_that_are_no_extension_of_the_type(schema, key, text):
    m = schema[EXT + "Base"]()
    k = ext_of(schema, key) if key else "e_int32"
    for op in (lambda: m[k], lambda: m.__setitem__(k, 1), lambda: m.__delitem__(k), lambda: k in m):
        with pytest.raises(TypeError, match=text):
            op()
    assert m._unknown_fields is None


# The encoder's own errors; None is refused for every kind.
@pytest.mark.parametrize(
    ("name", "make", "error", "text"),
    [
        ("e_int32", lambda s: "1", TypeError, "expected int, got <class 'str'>"),
        ("e_int32", lambda s: 2**31, OverflowError, "out of range for int32"),
        ("e_bool", lambda s: 1, TypeError, "expected bool"),
        ("e_payload", lambda s: 5, TypeError, "not an instance of 'NativeMessage'"),
        ("e_payload", lambda s: new(s, "Scope"), TypeError, "expected <class .*Payload'>, got '<class .*Scope'>'"),
        ("r_int32", lambda s: (1, 2), TypeError, "'tuple' object is not an instance of 'list'"),
        ("r_int32", lambda s: [1, "2"], TypeError, "expected int"),
        ("r_sint64_packed", lambda s: [1, 2.5], TypeError, "expected int"),
        ("e_string", lambda s: None, TypeError, "extension quelta.test.ext.e_string cannot hold None"),
        ("r_payload", lambda s: None, TypeError, "cannot hold None"),
    ],
)
def test_wrong_values_leave_the_message_as_it_was(schema, name, make, error, text):
    ext = ext_of(schema, name)
    m = schema[EXT + "Base"]()
    m[ext_of(schema, "e_sint32")] = 1
    before = dict(m._unknown_fields)
    with pytest.raises(error, match=text):
        m[ext] = make(schema)
    assert m._unknown_fields == before
