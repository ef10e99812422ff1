"""The schema loader: descriptors read from protoc's output, checked field by
field against Google protobuf's reading of the same set, plus the rules the
oracle does not show (defaults as Python values, classes, qualnames, maps
without classes, references across files, errors)."""

from __future__ import annotations

import copy
import enum
import math
import pathlib
import re
import struct
import subprocess
import sys
from collections.abc import Mapping

import pytest
from google.protobuf import descriptor_pb2

import schema_support
from quelta import Oneof
from quelta import _descriptors as d
from quelta import _schema
from quelta._checks import c_unescape as _c_unescape
from quelta._schema import load_descriptor_set

P = d.Presence
S = d.ScalarType

# FieldDescriptor.TYPE_*
_GROUP, _MESSAGE, _ENUM = 10, 11, 14


def _fields(schema):
    for m in schema.message_descs.values():
        for f in m.fields:
            yield m, f


def _message_protos(fds):
    def walk(scope, mps):
        for mp in mps:
            yield scope + mp.name, mp
            yield from walk(scope + mp.name + ".", mp.nested_type)

    for fp in fds.file:
        yield from walk(fp.package + "." if fp.package else "", fp.message_type)


def _element_of(field_desc):
    """What quelta should hold for one value of a Google field descriptor."""
    if field_desc.type in (_GROUP, _MESSAGE):
        return ("message", field_desc.message_type.full_name)
    if field_desc.type == _ENUM:
        return ("enum", field_desc.enum_type.full_name)
    return ("scalar", field_desc.type)


def _quelta_element(x):
    if isinstance(x, d.DescMessage):
        return ("message", x.type_name)
    if isinstance(x, d.DescEnum):
        return ("enum", x.type_name)
    assert isinstance(x, S)
    return ("scalar", int(x))


def _value_element(v):
    if isinstance(v, d.DescFieldValueMessage):
        return _quelta_element(v.message)
    if isinstance(v, d.DescFieldValueEnum):
        return _quelta_element(v.enum)
    assert isinstance(v, d.DescFieldValueScalar), v
    return _quelta_element(v.scalar)


@pytest.fixture(scope="module", params=["test schemas", "well-known types"])
def loaded(request):
    if request.param == "test schemas":
        return schema_support.load_test_schema(), schema_support.google_test_classes()
    return schema_support.load_wkt_schema(), schema_support.google_wkt_classes()


def test_every_field_matches_google(loaded):
    """Number, names, presence, kind, packing, group encoding and oneof
    membership of every field, compared with protobuf's descriptors."""
    schema, pb = loaded
    protos = dict(_message_protos(pb.descriptor_set))
    checked = 0
    for m, f in _fields(schema):
        gf = pb.pool.FindMessageTypeByName(m.type_name).fields_by_number[f.number]
        fp = next(x for x in protos[m.type_name].field if x.number == f.number)
        where = f"{m.type_name}.{f.name}"

        assert (f.name, f.json_name) == (gf.name, gf.json_name), where
        expected_presence = P.LEGACY_REQUIRED if gf.is_required else P.EXPLICIT if gf.has_presence else P.IMPLICIT
        assert f.presence == expected_presence, where

        real_oneof = gf.containing_oneof is not None and not fp.proto3_optional
        assert (f.oneof.name if f.oneof else None) == (gf.containing_oneof.name if real_oneof else None), where

        v = f.value
        is_map = gf.message_type is not None and gf.message_type.GetOptions().map_entry
        if is_map:
            assert isinstance(v, d.DescFieldValueMap), where
            assert int(v.key) == gf.message_type.fields_by_name["key"].type, where
            assert _quelta_element(v.value) == _element_of(gf.message_type.fields_by_name["value"]), where
        elif gf.is_repeated:
            assert isinstance(v, d.DescFieldValueList), where
            assert _quelta_element(v.element) == _element_of(gf), where
            assert v.packed == gf.is_packed, where
            assert v.delimited_encoding == (gf.type == _GROUP), where
        else:
            assert _value_element(v) == _element_of(gf), where
            if isinstance(v, d.DescFieldValueMessage):
                assert v.delimited_encoding == (gf.type == _GROUP), where
        checked += 1
    assert checked > 20


def _google_extensions(pb):
    """Every extension of protobuf's pool for the set, by full name."""
    out = {}
    for fp in pb.descriptor_set.file:
        out.update((e.full_name, e) for e in pb.pool.FindFileByName(fp.name).extensions_by_name.values())
    for name, _ in _message_protos(pb.descriptor_set):
        out.update((e.full_name, e) for e in pb.pool.FindMessageTypeByName(name).extensions)
    return out


def test_every_extension_matches_google(schema, pb):
    """Extendee, number, names, kind, packing and group encoding of every
    extension (file level and nested, proto2 and proto3), compared with
    protobuf's descriptors."""
    google = _google_extensions(pb)
    assert set(schema.extensions) == set(google) and len(google) > 25
    for name, ext in schema.extensions.items():
        ge = google[name]
        assert ext.type is ext and ext.type_name == name
        assert ext.extendee is schema.message_descs[ge.containing_type.full_name], name
        assert (ext.number, ext.name, ext.json_name) == (ge.number, ge.name, ge.json_name), name
        v = ext.value
        if ge.is_repeated:
            assert isinstance(v, d.DescFieldValueList), name
            assert _quelta_element(v.element) == _element_of(ge), name
            assert (v.packed, v.delimited_encoding) == (ge.is_packed, ge.type == _GROUP), name
        else:
            assert _value_element(v) == _element_of(ge) and v.oneof is None, name
            if isinstance(v, d.DescFieldValueMessage):
                assert v.delimited_encoding == (ge.type == _GROUP), name


def test_extension_defaults(schema):
    x = schema.extensions
    assert x["quelta.test.ext.e_default"].value.default == 7
    assert x["quelta.test.ext.e_tone"].value.default is schema["quelta.test.ext.Tone"].TONE_HIGH
    assert x["quelta.test.ext.e_int32"].value.default is None


def test_defaults_of_new_instances_match_google(loaded):
    schema, pb = loaded
    for name, cls in schema.messages.items():
        ours, theirs = cls(), pb[name]()
        for f in cls._desc.fields:
            if f.oneof is not None or not isinstance(f.value, (d.DescFieldValueScalar, d.DescFieldValueEnum)):
                continue
            a, b = getattr(ours, f.local_name), getattr(theirs, f.name)
            if f.value.__class__ is d.DescFieldValueScalar and f.value.scalar == S.FLOAT:
                # Google's pure-Python backend keeps a float default unrounded.
                b = struct.unpack("<f", struct.pack("<f", b))[0]
            if isinstance(f.value, d.DescFieldValueEnum):
                assert type(a) is f.value.enum.type and a == b, (name, f.name, a, b)
            elif isinstance(b, float) and math.isnan(b):
                assert math.isnan(a), (name, f.name)
            else:
                assert type(a) is type(b) and a == b, (name, f.name, a, b)


def test_enums_match_google(loaded):
    schema, pb = loaded
    for name, e in schema.enum_descs.items():
        ge = pb.enum(name)
        assert [(v.name, v.number) for v in e.values] == [(v.name, v.number) for v in ge.values]
        assert e.open == (not ge.is_closed)
        assert e.type is schema.enums[name]


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        ("d_int32", -42),
        ("d_int64", -9007199254740993),
        ("d_uint32", 4294967295),
        ("d_uint64", 18446744073709551615),
        ("d_sint32", -2147483648),
        ("d_sint64", -9223372036854775808),
        ("d_fixed32", 127),  # written as 0x7f
        ("d_sfixed64", 9223372036854775807),
        ("d_float", struct.unpack("<f", struct.pack("<f", 0.1))[0]),
        ("d_double", 1.5e300),
        ("d_inf", math.inf),
        ("d_neg_inf", -math.inf),
        ("d_bool", True),
        ("d_string", 'héllo "quoted"\n'),
        ("d_bytes", b"\x00\x01\xffabc\n\"'\\\x7f"),
        ("d_empty_string", ""),
    ],
)
def test_proto2_explicit_defaults(schema, field, expected):
    f = schema.message_descs["quelta.test.p2.Defaults"]._fields_by_name[field]
    assert type(f.value.default) is type(expected) and f.value.default == expected
    assert getattr(schema["quelta.test.p2.Defaults"](), field) == expected


def test_proto2_special_defaults(schema):
    m = schema["quelta.test.p2.Defaults"]()
    level = schema["quelta.test.p2.Level"]
    assert math.isnan(m.d_nan)
    assert m.d_neg_zero == 0.0 and math.copysign(1.0, m.d_neg_zero) == -1.0
    assert m.d_level is level.LEVEL_HIGH
    assert m.no_default_level is level.LEVEL_LOW  # the first declared value, not 0
    # Without a default the descriptor carries none; the zero comes from the type.
    assert schema.message_descs["quelta.test.p2.Scalars"]._fields_by_name["f_int32"].value.default is None


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (r"\000\001\377", b"\x00\x01\xff"),
        (r"\0012", b"\x012"),  # at most three octal digits
        (r"\7x", b"\x07x"),
        (r"\x41\x4g", b"A\x04g"),
        (r"\n\r\t\a\b\f\v\\\'\"\?", b"\n\r\t\a\b\f\v\\'\"?"),
        ("plain é", "plain é".encode()),
    ],
)
def test_c_unescape(text, expected):
    assert _c_unescape(text) == expected


@pytest.mark.parametrize("text", ["\\", r"\q", r"\x", r"\400"])
def test_c_unescape_rejects(text):
    with pytest.raises(ValueError):
        _c_unescape(text)


def test_maps_have_no_entry_classes(schema):
    keys = schema.message_descs["quelta.test.maps.Keys"]
    assert keys.nested_messages == []
    assert not any(n.endswith("Entry") for n in schema.messages)
    values = schema.message_descs["quelta.test.maps.Values"]._fields_by_name
    assert values["v_enum"].value.value is schema.enum_descs["quelta.test.maps.Mood"]
    assert values["v_message"].value.value is schema.message_descs["quelta.test.maps.Item"]
    assert values["v_recursive"].value.value is schema.message_descs["quelta.test.maps.Values"]
    m = schema["quelta.test.maps.Values"](v_message={1: schema["quelta.test.maps.Item"](name="x")})
    assert m.v_message[1].name == "x" and m.v_string == {}


def test_groups(schema):
    g = schema.message_descs["quelta.test.p2.Groups"]
    single, multi = g._fields_by_name["single"], g._fields_by_name["multi"]
    assert single.json_name == "single" and single.presence == P.EXPLICIT
    assert single.value.delimited_encoding and single.value.message.type_name == "quelta.test.p2.Groups.Single"
    assert isinstance(multi.value, d.DescFieldValueList) and multi.value.delimited_encoding
    inner = multi.value.element._fields_by_name["inner"]
    assert inner.value.delimited_encoding and inner.value.message.parent is multi.value.element
    assert schema["quelta.test.p2.Groups.Multi.Inner"].__qualname__ == "Groups.Multi.Inner"


def test_oneofs(schema):
    m = schema.message_descs["quelta.test.p3.Oneofs"]
    assert [o.name for o in m.oneofs] == ["choice", "other"]
    choice = m.oneofs[0]
    assert [f.name for f in choice.fields] == ["number", "text", "message", "color", "blob"]
    assert all(f.presence == P.EXPLICIT for f in choice.fields)
    assert m._fields_by_name["outside"].oneof is None
    assert schema["quelta.test.p3.Oneofs"].__slots__ == ("choice", "other", "outside")
    # proto3 `optional` makes a synthetic oneof, which is no oneof here.
    opt = schema.message_descs["quelta.test.p3.Optionals"]
    assert opt.oneofs == [] and opt._fields_by_name["o_int32"].presence == P.EXPLICIT
    o = schema["quelta.test.p3.Optionals"]()
    assert not o.HasField("o_int32")
    o.o_int32 = 0
    assert o.HasField("o_int32")


def test_python_names(schema):
    m = schema.message_descs["quelta.test.p3.Names"]
    by_name = {f.name: f for f in m.fields}
    assert {n: (f.local_name, f.json_name) for n, f in by_name.items()} == {
        "renamed": ("renamed", "customName"),
        "class": ("class_", "class"),
        "from": ("from_", "from"),
        "type": ("type", "type"),
        "snake_case_name": ("snake_case_name", "snakeCaseName"),
        "to_binary": ("to_binary_", "toBinary"),
        "in": ("in_", "in"),
        "not": ("not_", "not"),
    }
    assert [(o.name, o.local_name) for o in m.oneofs] == [("if", "if_")]
    n = schema["quelta.test.p3.Names"](class_="c", from_=True, type=4)
    assert (n.class_, n.from_, n.type) == ("c", True, 4)


def test_nesting_and_files(schema):
    outer = schema.message_descs["quelta.test.nesting.Outer"]
    middle = schema.message_descs["quelta.test.nesting.Outer.Middle"]
    inner = schema.message_descs["quelta.test.nesting.Outer.Middle.Inner"]
    depth = schema.enum_descs["quelta.test.nesting.Outer.Middle.Inner.Depth"]
    assert (middle.parent, inner.parent, depth.parent, outer.parent) == (outer, middle, inner, None)
    assert outer.nested_messages == [middle] and inner.nested_enums == [depth]
    assert outer._fields_by_name["depth"].value.enum is depth
    assert schema["quelta.test.nesting.Outer.Middle.Inner"].__qualname__ == "Outer.Middle.Inner"
    assert schema["quelta.test.nesting.Outer.Middle.Inner.Depth"].__qualname__ == "Outer.Middle.Inner.Depth"
    assert schema["quelta.test.nesting.Outer"].__module__ == "quelta_test_schemas"

    f = schema.files["quelta/test/nesting.proto"]
    assert (f.package, f.syntax) == ("quelta.test.nesting", "proto3")
    assert [m.type_name for m in f.messages] == [
        "quelta.test.nesting.Outer", "quelta.test.nesting.Node",
        "quelta.test.nesting.Tree", "quelta.test.nesting.Forest",
    ]  # fmt: skip
    assert inner.file is f
    assert schema.files["quelta/test/proto2.proto"].syntax == "proto2"
    # References across files resolve to the one descriptor of the type.
    event = schema.message_descs["quelta.test.wkt.Event"]._fields_by_name
    assert event["color"].value.enum is schema.enum_descs["quelta.test.p3.Color"]
    assert event["at"].value.message is schema.message_descs["google.protobuf.Timestamp"]
    assert schema.message_descs["google.protobuf.Timestamp"].file.name == "google/protobuf/timestamp.proto"


def test_recursive_types_prepare(schema):
    names = ["quelta.test.nesting.Node", "quelta.test.nesting.Tree", "quelta.test.nesting.Forest"]
    for n in names:
        cls = schema[n]
        assert "_ext_marshaler" in cls.__dict__
        assert "_ext_value_type" in cls.__dict__  # cached once, on the class itself
    Node, Tree, Forest = (schema[n] for n in names)
    a = Node(value=1, next=Node(value=2), children=[Node(value=3)], by_name={"x": Node(value=4)})
    b = copy.deepcopy(a)
    assert a == b
    b.by_name["x"].value = 5
    assert a != b
    assert Forest(tallest=Tree(forest=Forest())) == Forest(tallest=Tree(forest=Forest()))


def test_enum_classes(schema):
    color = schema["quelta.test.p3.Color"]
    assert color.COLOR_CRIMSON is color.COLOR_RED  # alias
    assert color(-1) is color.COLOR_NEGATIVE and color.COLOR_MIN == -2147483648
    assert schema.enum_descs["quelta.test.p3.Color"].open
    assert not schema.enum_descs["quelta.test.p2.Level"].open
    assert [v.name for v in schema.enum_descs["quelta.test.p2.Level"].values][-1] == "LEVEL_MEDIUM"


def test_schema_lookup(schema):
    assert schema["bench.Record"] is schema.messages["bench.Record"]
    assert schema["bench.Record.Kind"] is schema.enums["bench.Record.Kind"]
    assert "bench.Record" in schema and ".bench.Record" not in schema
    with pytest.raises(KeyError):
        schema["bench.Missing"]


def test_schema_is_a_read_only_mapping_of_full_names(schema):
    names = [*schema.messages, *schema.enums]
    assert isinstance(schema, Mapping) and list(schema) == list(schema.keys()) == names and len(schema) == len(names)
    assert dict(schema.items()) == {**schema.messages, **schema.enums}
    assert list(schema.values()) == [schema[n] for n in names]
    assert schema.get("bench.Record") is schema["bench.Record"] and schema.get("Record", 0) == 0
    # Loaded again, the same classes under the same names.
    assert schema == load_descriptor_set(schema_support.schema_set(), module="quelta_test_schemas")
    assert schema != load_descriptor_set(schema_support.wkt_set())
    with pytest.raises(TypeError):
        schema["bench.Record"] = None


@pytest.mark.parametrize(
    ("name", "hint"),
    [
        ("Record", "; did you mean 'bench.Record'?"),
        (".bench.Record", "; did you mean 'bench.Record'?"),
        ("Record.Kind", "; did you mean 'bench.Record.Kind'?"),
        ("Scalars", ""),  # in two packages
        ("bench.Missing", ""),
    ],
)
def test_a_missing_name_says_names_are_full_names(schema, name, hint):
    with pytest.raises(KeyError) as e:
        schema[name]
    assert e.value.args == (f"{name!r} is no type of the schema: names are full names, with the package{hint}",)


def _standard_files_set():
    files = sorted(p.relative_to(schema_support.STD_INCLUDE).as_posix()
                   for p in (schema_support.STD_INCLUDE / "google" / "protobuf").glob("*.proto"))  # fmt: skip
    return schema_support.compile_protos(files, [schema_support.STD_INCLUDE])


def _same_records(ours, theirs, where):
    """Every field the loader's records declare reads as protobuf reads it."""
    for f in type(ours)._desc.fields:
        a, b, at = getattr(ours, f.local_name), getattr(theirs, f.name), f"{where}.{f.name}"
        v = f.value
        if isinstance(v, d.DescFieldValueList):
            assert len(a) == len(b), at
            for i, (x, y) in enumerate(zip(a, b)):
                if isinstance(v.element, d.DescMessage):
                    _same_records(x, y, f"{at}[{i}]")
                else:
                    assert x == y, at
        elif isinstance(v, d.DescFieldValueMessage):
            assert (a is not None) == theirs.HasField(f.name), at
            if a is not None:
                _same_records(a, b, at)
        else:
            assert (ours.HasField(f.local_name), a) == (theirs.HasField(f.name), b), at


@pytest.mark.parametrize("make_set", [schema_support.schema_set, _standard_files_set])
def test_descriptor_records_read_as_protobuf_reads_them(make_set):
    # The records the loader reads a set with, native and without protobuf,
    # against protobuf's own parse of the same bytes.
    from quelta import _descriptor_proto

    data = make_set()
    FileDescriptorSet, FileDescriptorProto = _descriptor_proto.classes()
    files = FileDescriptorSet.from_binary(data).file
    theirs = descriptor_pb2.FileDescriptorSet.FromString(data).file
    assert [descriptor_pb2.FileDescriptorProto.FromString(raw) for raw in files] == list(theirs)
    assert "google/protobuf/descriptor.proto" in [f.name for f in theirs]
    for raw, fp in zip(files, theirs):
        _same_records(FileDescriptorProto.from_binary(raw), fp, fp.name)


def _plain(x, top=False):
    """A descriptor record as plain values, the records it refers to by name
    (classes by qualname), so that two loadings compare with ==."""
    if isinstance(x, (d.DescMessage, d.DescEnum, d.DescExtension)) and not top:
        return (type(x).__name__, x.type_name)
    if isinstance(x, d.DescFile):
        return ("file", x.name)
    if isinstance(x, d.DescOneof) and not top:
        return ("oneof", x.name, x.local_name, [f.name for f in x.fields])
    if isinstance(x, d._Record):
        skip = ("type", "parent", "_carrier", "_local_names_by_name")
        return (type(x).__name__, {k: _plain(v) for k, v in vars(x).items() if k not in skip})
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    if isinstance(x, dict):
        return {k: _plain(v) for k, v in x.items()}
    if isinstance(x, enum.Enum):
        return (type(x).__qualname__, x.name, x.value)
    if isinstance(x, float):
        return ("float", struct.pack("<d", x))  # NaN and -0.0 compare too
    assert x is None or isinstance(x, (bool, int, str, bytes)), x
    return (type(x).__name__, x)


@pytest.mark.parametrize("make_set", [schema_support.schema_set, _standard_files_set])
def test_loads_as_through_protobuf(make_set):
    # The loader reads Google's records as well (duck-typed): what it makes of
    # protobuf's parse of a set is what it makes of its own.
    data = make_set()
    ours = load_descriptor_set(data, module="records_native")
    google = {fp.name: (fp.SerializeToString(), fp) for fp in descriptor_pb2.FileDescriptorSet.FromString(data).file}
    theirs = _schema._load(google, module="records_protobuf")
    for part in ("message_descs", "enum_descs", "extensions"):
        a, b = getattr(ours, part), getattr(theirs, part)
        assert list(a) == list(b), part
        for name in a:
            assert _plain(a[name], top=True) == _plain(b[name], top=True), name
    assert [_plain(f.messages + f.enums) for f in ours.files.values()] == [
        _plain(f.messages + f.enums) for f in theirs.files.values()
    ]
    for name, cls in ours.messages.items():
        assert cls.__slots__ == theirs.messages[name].__slots__ and cls.__qualname__ == theirs.messages[name].__qualname__


def test_input_forms():
    data = schema_support.wkt_set()
    fds = descriptor_pb2.FileDescriptorSet.FromString(data)
    # The set as a quelta message, of the classes of descriptor.proto itself.
    described = load_descriptor_set(_standard_files_set())
    ours = described["google.protobuf.FileDescriptorSet"].from_binary(data)
    for arg in (data, fds, ours, bytearray(data), memoryview(data)):
        assert "google.protobuf.Timestamp" in load_descriptor_set(arg).messages
    timestamp = described["google.protobuf.Timestamp"]()
    for arg, name in ((data.decode("latin-1"), "str"), (timestamp, "Timestamp"), (None, "NoneType")):
        with pytest.raises(TypeError) as e:
            load_descriptor_set(arg)
        assert str(e.value).startswith(f"expected a serialized FileDescriptorSet or a FileDescriptorSet, got {name}")
    # A file's name, as str or as a path, gets how to make and pass the bytes.
    path = pathlib.PurePosixPath("shop.binpb")
    for arg, name in (("shop.binpb", "str"), (path, "PurePosixPath")):
        with pytest.raises(TypeError) as e:
            load_descriptor_set(arg)
        assert str(e.value) == (
            f"expected a serialized FileDescriptorSet or a FileDescriptorSet, got {name}: protoc writes the set of "
            ".proto files with `protoc --include_imports --descriptor_set_out=FILE file.proto`; pass the bytes of FILE")
    with pytest.raises(ValueError):
        load_descriptor_set(data[:-1])


def test_loading_imports_no_protobuf():
    # A blocked import of google fails the load if the loader tries one.
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.partition('.')[0] == 'google': raise ImportError(name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "import quelta\n"
        "schema = quelta.load_descriptor_set(sys.stdin.buffer.read())\n"
        "schema['quelta.test.ext.Base'](id=1).to_json(registry=quelta.Registry(schema))\n"
        "print(len(schema.messages), [m for m in sys.modules if m.partition('.')[0] == 'google'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], input=schema_support.schema_set(), capture_output=True,
                         check=True).stdout  # fmt: skip
    assert out.decode().split(" ", 1)[1].strip() == "[]" and int(out.split()[0]) > 50


def _set_of(names):
    fds = descriptor_pb2.FileDescriptorSet.FromString(schema_support.schema_set())
    out = descriptor_pb2.FileDescriptorSet()
    out.file.extend(f for f in fds.file if f.name in names)
    return out


def test_missing_import_is_reported():
    with pytest.raises(ValueError) as e:
        load_descriptor_set(_set_of({"quelta/test/wkt_fields.proto"}))
    text = str(e.value)
    assert text.startswith(
        "field quelta.test.wkt.Event.at refers to unknown message type 'google.protobuf.Timestamp'; the descriptor "
        "set lacks 'google/protobuf/"
    )
    assert "'google/protobuf/timestamp.proto' (imported by quelta/test/wkt_fields.proto)" in text
    assert text.endswith(": write it with `protoc --include_imports --descriptor_set_out=FILE`, which adds the files "
                         "imported")  # fmt: skip


def _not_utf8(fp):
    raw = fp.SerializeToString()
    return b"\n" + bytes([len(raw)]) + raw  # FileDescriptorSet.file


@pytest.mark.parametrize(
    ("make", "text"),
    [
        # (the set's bytes, the error), a name made invalid UTF-8 by a byte replaced
        (lambda: _not_utf8(descriptor_pb2.FileDescriptorProto(name="r.proto", package="r\u00ff")).replace(
            b"r\xc3\xbf", b"r\xff\xff"), "file 'r.proto': the package b'r\\xff\\xff' is not UTF-8 text"),
        (lambda: _not_utf8(descriptor_pb2.FileDescriptorProto(name="\u00ff.proto", package="r")).replace(
            b"\xc3\xbf", b"\xff\xfe"), "file '\\xff\\xfe.proto': the name b'\\xff\\xfe.proto' is not UTF-8 text"),
        (lambda: b"syntax = 'proto3';\n\nmessage M {}\n",
         "expected a serialized FileDescriptorSet, got text (a .proto file?): protoc writes the set of .proto files "
         "with `protoc --include_imports --descriptor_set_out=FILE file.proto`; pass the bytes of FILE"),
        (lambda: b"\n\x05\n\x01", "expected a serialized FileDescriptorSet, got 4 bytes b'\\n\\x05\\n\\x01' "
                                  "(unexpected end of buffer"),
        # Bytes past ASCII that are no UTF-8: not text, and said as what they are.
        (lambda: b"\xff\xfe" * 20, "expected a serialized FileDescriptorSet, got 40 bytes "
                                 "b'\\xff\\xfe\\xff\\xfe\\xff\\xfe\\xff\\xfe\\xff\\xfe\\xff\\xfe\\xff\\xfe\\xff\\xfe'... ("),
        (lambda: b"\n\x02\n\x05", "file #1 of the descriptor set is not a serialized FileDescriptorProto ("),
    ],
    ids=["package", "file name", ".proto text", "truncated", "not text", "not a file"],
)
def test_unreadable_sets(make, text):
    with pytest.raises(ValueError) as e:
        load_descriptor_set(make())
    assert type(e.value) is ValueError and str(e.value).startswith(text), str(e.value)


def test_module_must_be_a_str():
    with pytest.raises(TypeError, match="^module must be a str or None, not bytes$"):
        load_descriptor_set(schema_support.wkt_set(), module=b"m")


def test_dir_lists_the_exports():
    import quelta

    assert set(quelta.__all__) <= set(dir(quelta))
    assert {"load_descriptor_set", "Registry", "Oneof", "Message", "Schema", "make_classes"} <= set(dir(quelta))


def _extension_set(change):
    fds = _set_of({"quelta/test/extensions.proto"})
    change(fds.file[0])
    return fds


def _set_extension(which, ranges=(), **kw):
    """Sets fields of extension `which`; `ranges` are more extension ranges
    of its extendee, Base."""

    def change(fp):
        base = next(m for m in fp.message_type if m.name == "Base")
        for start, end in ranges:
            base.extension_range.add(start=start, end=end)
        ext = next(e for e in fp.extension if e.name == which)
        for k, v in kw.items():
            setattr(ext, k, v)

    return change


@pytest.mark.parametrize(
    ("change", "text"),
    [
        (_set_extension("e_int32", extendee=".quelta.test.ext.Nope"),
         "extension quelta.test.ext.e_int32 extends unknown message type 'quelta.test.ext.Nope'"),
        (_set_extension("e_int32", number=1, ranges=[(1, 2)]),
         "extension quelta.test.ext.e_int32 takes number 1 of quelta.test.ext.Base, used by field id"),
        (_set_extension("e_int64", number=100),
         "takes number 100 of quelta.test.ext.Base, used by extension quelta.test.ext.e_int32"),
        (_set_extension("e_int32", name="Payload"), "extension quelta.test.ext.Payload is defined twice"),
        (_set_extension("e_payload", type_name=".quelta.test.ext.Nope"),
         "field quelta.test.ext.e_payload refers to unknown message type"),
    ],
)
def test_bad_extensions_are_refused(change, text):
    with pytest.raises(ValueError, match=text):
        load_descriptor_set(_extension_set(change))


def test_extensions_of_a_message_set_are_not_read():
    def message_set(fp):
        next(m for m in fp.message_type if m.name == "Base").options.message_set_wire_format = True

    schema = load_descriptor_set(_extension_set(message_set))
    assert list(schema.extensions) == ["quelta.test.ext.other_int32"]


def test_concatenated_sets_load_their_shared_files_once():
    # `cat a.binpb b.binpb`: each protoc --include_imports output holds the
    # well-known types both import.
    events = schema_support.compile_protos(["quelta/test/wkt_fields.proto"], [schema_support.SCHEMA_DIR,
                                                                           schema_support.STD_INCLUDE])
    extensions = schema_support.compile_protos(["quelta/test/extensions_wkt.proto"], [schema_support.SCHEMA_DIR,
                                                                                   schema_support.STD_INCLUDE])
    names = [[f.name for f in descriptor_pb2.FileDescriptorSet.FromString(s).file] for s in (events, extensions)]
    shared = set(names[0]) & set(names[1])
    assert "google/protobuf/duration.proto" in shared
    both = load_descriptor_set(events + extensions, module="concatenated")
    assert list(both.files) == names[0] + [n for n in names[1] if n not in shared]
    alone = load_descriptor_set(events, module="concatenated")
    assert both["quelta.test.wkt.Event"] is alone["quelta.test.wkt.Event"]
    assert both["google.protobuf.Duration"] is alone["google.protobuf.Duration"]


def test_bad_sets_are_refused():
    # One name with two contents: which one is meant cannot be told.
    twice = _set_of({"quelta/test/maps.proto"})
    twice.file.append(twice.file[0])
    twice.file[1].message_type[0].name = "Other"
    with pytest.raises(ValueError) as e:
        load_descriptor_set(twice)
    assert str(e.value) == (
        "file 'quelta/test/maps.proto' appears twice in the descriptor set, with different contents"
    )
    editions = _set_of({"quelta/test/maps.proto"})
    editions.file[0].syntax = "editions"
    with pytest.raises(ValueError, match="not supported"):
        load_descriptor_set(editions)


TYPE_NAMES_ONLY = """
syntax = "proto2";
package t;
enum E { A = 0; B = 1; }
message M {
  optional M child = 1;
  optional E e = 2;
  repeated M children = 3;
  repeated E es = 4;
  map<int32, M> by_id = 5;
  map<string, E> by_name = 6;
  oneof choice { M one = 7; E other = 8; }
  optional E with_default = 9 [default = B];
}
"""


def _strip_types(fds, to):
    """The set with `type` of every field that names its type set by `to`
    (None: left out, as descriptor.proto allows)."""
    fds = copy.deepcopy(fds)
    for fp in fds.file:
        for m in fp.message_type:
            for mp in (m, *m.nested_type):
                for f in mp.field:
                    if f.type_name:
                        f.ClearField("type") if to is None else setattr(f, "type", to)
    return fds


def test_fields_that_only_name_their_type(tmp_path):
    # Google's pool reads such a field as a message or an enum by the type it
    # names; one of type message that names an enum it refuses, as we do.
    (tmp_path / "names.proto").write_text(TYPE_NAMES_ONLY)
    data = schema_support.compile_protos(["names.proto"], [tmp_path])
    fds = descriptor_pb2.FileDescriptorSet.FromString(data)
    not_a_message = "field t.M.ByNameEntry.value refers to 't.E', which is an enum type, not a message type"
    with pytest.raises(ValueError, match="^" + re.escape(not_a_message) + "$"):
        load_descriptor_set(_strip_types(fds, _MESSAGE), module="named_as_messages")
    typed = load_descriptor_set(data, module="typed")
    named = load_descriptor_set(_strip_types(fds, None), module="named")
    assert _plain(named.message_descs["t.M"], top=True) == _plain(typed.message_descs["t.M"], top=True)
    M, E = named["t.M"], named["t.E"]
    m = M(child=M(e=E.B), children=[M()], es=[E.B], by_id={1: M()}, by_name={"x": E.B}, choice=Oneof("other", E.B))
    assert M.from_binary(m.to_binary()) == m and M.from_json(m.to_json()) == m
    assert m.to_binary() == typed["t.M"].from_binary(m.to_binary()).to_binary() and M().with_default is E.B


def _late_failure_set(n):
    """Files a and b (importing a), each with one message, under names no
    other load has."""
    a = descriptor_pb2.FileDescriptorProto(name=f"late{n}_a.proto", package=f"late{n}")
    a.message_type.add(name="A")
    b = descriptor_pb2.FileDescriptorProto(name=f"late{n}_b.proto", package=f"late{n}", dependency=[a.name])
    b.message_type.add(name="B")
    return descriptor_pb2.FileDescriptorSet(file=[a, b])


def _fail_after_the_classes(monkeypatch):
    def fail(files):
        raise MemoryError

    monkeypatch.setattr(_schema, "_schema", fail)


def _fail_in_the_second_file(monkeypatch):
    from quelta import _factory

    make_classes = _factory.make_classes

    def fail_for_b(enums, messages, **kw):
        messages = list(messages)
        if any(m.type_name.endswith(".B") for m in messages):
            raise MemoryError
        return make_classes(enums, messages, **kw)

    monkeypatch.setattr(_factory, "make_classes", fail_for_b)


@pytest.mark.parametrize("fail", [_fail_after_the_classes, _fail_in_the_second_file], ids=["after", "second file"])
def test_a_load_that_fails_late_keeps_nothing(monkeypatch, fail):
    # Out of memory, say, once every class of the set is made, or while
    # those of its second file are: no cache entry, no module name is kept,
    # and the next load makes the classes under the files' own names.
    from quelta import _factory

    fds = _late_failure_set(len(_schema._cache))
    names = [fp.name for fp in fds.file]
    cached = len(_schema._cache)
    fail(monkeypatch)
    with pytest.raises(MemoryError):
        load_descriptor_set(fds)
    monkeypatch.undo()
    assert len(_schema._cache) == cached
    assert not any(_factory._taken_qualnames.get(name) for name in names)
    schema = load_descriptor_set(fds)
    assert [schema[f"{fds.file[0].package}.{m}"].__module__ for m in "AB"] == names
