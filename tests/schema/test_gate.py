"""The loader as a gate for sets that did not come from protoc: what Google's
descriptor pool (its upb backend) refuses is refused at load, with a
ValueError that names the type or field and what is wrong, and leaves no
classes, cache entries or module names behind; what that pool loads, loads.
The sets are built with descriptor_pb2; where the upb backend is installed,
each case is asked of it too."""

from __future__ import annotations

import gc
import itertools
import math

import pytest
from google.protobuf import descriptor_pb2 as pb
from google.protobuf import descriptor_pool
from google.protobuf.internal import api_implementation

import quelta
import schema_support
from quelta import _factory, _schema

T = pb.FieldDescriptorProto.Type
L = pb.FieldDescriptorProto.Label
_names = itertools.count()


def _set(*files):
    return pb.FileDescriptorSet(file=files)


def _proto(syntax="proto2", name="r.proto", package="r"):
    return pb.FileDescriptorProto(name=name, package=package, syntax=syntax)


def _field(name, number, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL, **kw):
    return pb.FieldDescriptorProto(name=name, number=number, type=type, label=label, **kw)


def _message(*fields, syntax="proto2", oneofs=(), nested=(), enums=(), name="M"):
    """A set of one file r.proto (package r) holding the message r.M."""
    fp = _proto(syntax)
    fp.message_type.add(name=name, field=fields, nested_type=nested, enum_type=enums,
                        oneof_decl=[pb.OneofDescriptorProto(name=o) for o in oneofs])  # fmt: skip
    return _set(fp)


def _enum(name, *values):
    return pb.EnumDescriptorProto(name=name, value=[pb.EnumValueDescriptorProto(name=n, number=v) for n, v in values])


def _enums(*enums, syntax="proto2", messages=()):
    fp = _proto(syntax)
    fp.enum_type.extend(enums)
    fp.message_type.extend(messages)
    return _set(fp)


def _map(key_type, key_type_name="", value_label=L.LABEL_OPTIONAL):
    """r.M with the map field `a` of the key type, and the types V and E a key can name."""
    entry = pb.DescriptorProto(name="AEntry", field=[
        _field("key", 1, key_type, type_name=key_type_name), _field("value", 2, label=value_label),
    ])  # fmt: skip
    entry.options.map_entry = True
    s = _message(_field("a", 1, T.TYPE_MESSAGE, L.LABEL_REPEATED, type_name=".r.M.AEntry"), nested=[entry])
    s.file[0].message_type.add(name="V")
    s.file[0].enum_type.append(_enum("E", ("E0", 0)))
    return s


def _default(type, text, **kw):
    return _message(_field("a", 1, type, default_value=text, **kw))


def _two_files(first, second):
    """Files a.proto (package p) and b.proto (package p, importing a.proto),
    each filled in by its function."""
    a, b = _proto(name="a.proto", package="p"), _proto(name="b.proto", package="p")
    b.dependency.append("a.proto")
    first(a)
    second(b)
    return _set(a, b)


def _add_message(name, **kw):
    return lambda fp: fp.message_type.add(name=name, **kw)


def _add_extension(name, number):
    def add(fp):
        fp.extension.add(name=name, number=number, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL, extendee=".p.Base")

    return add


def _base_and(*adds):
    def fill(fp):
        fp.message_type.add(name="Base").extension_range.add(start=100, end=200)
        for add in adds:
            add(fp)

    return fill


def _google_refuses(fds):
    pool = descriptor_pool.DescriptorPool()
    try:
        for fp in fds.file:
            pool.AddSerializedFile(fp.SerializeToString())
    except TypeError:
        return True
    return False


_UPB = api_implementation.Type() == "upb"
# Sets refused here that upb loads: a name no attribute or class can have.
_UPB_LOADS = {"field r.M.1a: the name '1a' is not an identifier"}

REFUSED = [
    # field numbers
    (_message(_field("a", 0)), "field r.M.a: number 0 is out of range (field numbers are 1 to 536870911)"),
    (_message(_field("a", -1)), "field r.M.a: number -1 is out of range"),
    (_message(_field("a", 2**29)), "field r.M.a: number 536870912 is out of range"),
    (_message(_field("a", 2**31 - 1)), "field r.M.a: number 2147483647 is out of range"),
    (_message(_field("a", 1), _field("b", 1)), "field r.M.b: number 1 is taken by field a too"),
    # oneofs
    (_message(_field("a", 1, oneof_index=0), _field("b", 2, oneof_index=-1), oneofs=["o"]),
     "field r.M.b: oneof_index -1 is out of range (r.M has 1)"),
    (_message(_field("a", 1, oneof_index=0), _field("b", 2, oneof_index=1), oneofs=["o"]),
     "field r.M.b: oneof_index 1 is out of range (r.M has 1)"),
    (_message(_field("a", 1, label=L.LABEL_REPEATED, oneof_index=0), oneofs=["o"]),
     "field r.M.a: a member of oneof o cannot be repeated"),
    (_message(_field("a", 1), oneofs=["o"]), "oneof r.M.o has no fields"),
    # map keys
    (_map(T.TYPE_DOUBLE), "map field r.M.a: a key cannot be of type double (keys are integers, bool or string)"),
    (_map(T.TYPE_FLOAT), "map field r.M.a: a key cannot be of type float"),
    (_map(T.TYPE_BYTES), "map field r.M.a: a key cannot be of type bytes"),
    (_map(T.TYPE_MESSAGE, ".r.V"), "map field r.M.a: a key cannot be of type message"),
    (_map(T.TYPE_GROUP, ".r.V"), "map field r.M.a: a key cannot be of type group"),
    (_map(T.TYPE_ENUM, ".r.E"), "map field r.M.a: a key cannot be of type enum"),
    (_map(T.TYPE_INT32, value_label=L.LABEL_REPEATED), "map field r.M.a: its value must be a singular field"),
    # defaults that do not parse or are out of range, or on a field that has none
    (_default(T.TYPE_INT32, "2147483648"), "field r.M.a: default value '2147483648' is out of range for int32"),
    (_default(T.TYPE_INT32, "-0x80000001"), "field r.M.a: default value '-0x80000001' is out of range for int32"),
    (_default(T.TYPE_UINT32, "-1"), "field r.M.a: default value '-1' is out of range for uint32"),
    (_default(T.TYPE_FIXED32, "4294967296"), "default value '4294967296' is out of range for fixed32"),
    (_default(T.TYPE_SINT64, "9223372036854775808"), "default value '9223372036854775808' is out of range for sint64"),
    (_default(T.TYPE_UINT64, "18446744073709551616"),
     "default value '18446744073709551616' is out of range for uint64"),
    (_default(T.TYPE_FLOAT, "1e39"), "field r.M.a: default value '1e39' is out of range for float"),
    (_default(T.TYPE_DOUBLE, "1e999"), "field r.M.a: default value '1e999' is out of range for double"),
    (_default(T.TYPE_INT32, "5 "), "field r.M.a: invalid default value '5 '"),
    (_default(T.TYPE_INT32, "1_000"), "field r.M.a: invalid default value '1_000'"),
    (_default(T.TYPE_INT32, "08"), "field r.M.a: invalid default value '08'"),
    (_default(T.TYPE_DOUBLE, "1_0"), "field r.M.a: invalid default value '1_0'"),
    (_default(T.TYPE_DOUBLE, "0x1p"), "field r.M.a: invalid default value '0x1p'"),
    (_default(T.TYPE_BOOL, "True"), "field r.M.a: invalid default value 'True'"),
    (_default(T.TYPE_MESSAGE, "x", type_name=".r.M"), "field r.M.a: a message field cannot have a default value"),
    (_message(_field("a", 1, default_value="1"), syntax="proto3"),
     "field r.M.a: a proto3 field without presence cannot have a default value"),
    # names that are not identifiers
    (_message(_field("a b", 1)), "field r.M.a b: the name 'a b' is not an identifier"),
    (_message(_field("1a", 1)), "field r.M.1a: the name '1a' is not an identifier"),
    (_message(_field("é", 1)), "field r.M.é: the name 'é' is not an identifier"),
    (_message(name="a b"), "message r.a b: the name 'a b' is not an identifier"),
    (_message(name="A.B"), "message r.A.B: the name 'A.B' is not an identifier"),
    (_enums(_enum("a b", ("A", 0))), "enum r.a b: the name 'a b' is not an identifier"),
    (_enums(_enum("E", ("a b", 0))), "enum value r.E.a b: the name 'a b' is not an identifier"),
    (_message(_field("a", 1, oneof_index=0), oneofs=["a b"]), "oneof r.M.a b: the name 'a b' is not an identifier"),
    # duplicate names in one scope; enum values live in the scope around their enum
    (_message(_field("a", 1), _field("a", 2)), "field r.M.a: r.M has another field of that name"),
    (_message(_field("a", 1, oneof_index=0), oneofs=["a"]), "field r.M.a: r.M has another oneof of that name"),
    (_enums(_enum("E", ("X", 0)), _enum("F", ("X", 0))),
     "enum value r.X is defined twice in the descriptor set: as a value of enum r.E and as a value of enum r.F; "
     "enum value names live in the scope around their enum"),
    (_enums(_enum("E", ("A", 0), ("A", 1))), "enum value r.A is defined twice"),
    (_enums(_enum("E", ("M", 0)), messages=[pb.DescriptorProto(name="M")]),
     "type r.M is defined twice in the descriptor set: as a value of enum r.E and as a type"),
    (_message(enums=[_enum("E", ("N", 0))], nested=[pb.DescriptorProto(name="N")]), "type r.M.N is defined twice"),
    (_enums(_enum("M", ("A", 0)), messages=[pb.DescriptorProto(name="M")]), "type r.M is defined twice"),
    # enums
    (_enums(_enum("E")), "enum r.E has no values"),
    (_enums(_enum("E", ("A", 1), ("Z", 0)), syntax="proto3"),
     "enum r.E: the first value of an open (proto3) enum must be 0, not 1 (A)"),
    (_enums(_enum("E", ("A", 1)), messages=[pb.DescriptorProto(name="M", field=[
        _field("e", 1, T.TYPE_ENUM, type_name=".r.E")])], syntax="proto3"),
     "enum r.E: the first value of an open (proto3) enum must be 0"),
    # proto3
    (_message(_field("a", 1, label=L.LABEL_REQUIRED), syntax="proto3"),
     "field r.M.a: a proto3 field cannot be required"),
    (_message(_field("a_b", 1), _field("aB", 2), syntax="proto3"),
     "field r.M.aB: its JSON name 'aB' is that of field a_b too"),
    # spanning files
    (_two_files(_add_message("M"), _add_message("M")), "type p.M is defined twice in the descriptor set"),
    (_two_files(lambda fp: fp.enum_type.append(_enum("E", ("M", 0))), _add_message("M")),
     "type p.M is defined twice in the descriptor set: as a value of enum p.E and as a type"),
    (_two_files(_base_and(_add_extension("x", 100)), _add_extension("y", 100)),
     "extension p.y takes number 100 of p.Base, used by extension p.x"),
]


def _extension_set(number):
    fp = _proto()
    fp.message_type.add(name="Base").extension_range.add(start=1, end=2**29)
    fp.extension.add(name="x", number=number, extendee=".r.Base", type=T.TYPE_INT32, label=L.LABEL_OPTIONAL)
    return _set(fp)


def _closed_enum_in_proto3():
    a = _proto(name="a.proto", package="a")
    a.enum_type.append(_enum("E", ("A", 1)))
    b = _proto("proto3", name="b.proto", package="b")
    b.dependency.append("a.proto")
    b.message_type.add(name="M", field=[_field("e", 1, T.TYPE_ENUM, type_name=".a.E")])
    return _set(a, b)


def _map_entry(value):
    entry = pb.DescriptorProto(name="AEntry", field=[_field("key", 1, T.TYPE_STRING), value])
    entry.options.map_entry = True
    return entry


def _map_of_groups():
    value = _field("value", 2, T.TYPE_GROUP, type_name=".r.M.V")
    return _message(_field("a", 1, T.TYPE_MESSAGE, L.LABEL_REPEATED, type_name=".r.M.AEntry"),
                    nested=[_map_entry(value), pb.DescriptorProto(name="V")])  # fmt: skip


def _unused_map_entry():
    return _message(nested=[_map_entry(_field("value", 2))])


def _twice(change):
    """r.proto twice, the second copy changed by `change`."""
    s = _message(_field("a", 1))
    s.file.append(s.file[0])
    change(s.file[1])
    return s


# Sets that protoc never writes: upb loads them, losing a type or its values.
_UPB_LOADS.add("message r.M.AEntry is a map entry type (options.map_entry) that no map field uses")

REFUSED += [
    (_map_of_groups(), "map field r.M.a: a value cannot be of type group"),
    (_unused_map_entry(), "message r.M.AEntry is a map entry type (options.map_entry) that no map field uses"),
    (_twice(lambda fp: fp.message_type.add(name="N")),
     "file 'r.proto' appears twice in the descriptor set, with different contents"),
    (_twice(lambda fp: setattr(fp.message_type[0].field[0], "number", 2)), "file 'r.proto' appears twice"),
]

def _public_import(index):
    """b.proto, which imports a.proto, with `index` as the index of a public import."""
    a = _proto(name="a.proto", package="a")
    b = _proto(name="b.proto", package="b")
    b.dependency.append("a.proto")
    b.public_dependency.append(index)
    return _set(a, b)


REFUSED += [
    (_public_import(1), "file b.proto: public import #1 is out of range: it has 1 import"),
    (_extension_set(0), "extension r.x: number 0 is out of range"),
    (_extension_set(2**29), "extension r.x: number 536870912 is out of range"),
    (_closed_enum_in_proto3(), "field b.M.e: a proto3 field without presence cannot be of enum a.E, whose first value"),
]


@pytest.mark.parametrize(("fds", "text"), REFUSED, ids=[f"{i}:{c[1][:60]}" for i, c in enumerate(REFUSED)])
def test_refused_at_load(fds, text):
    if _UPB:
        assert _google_refuses(fds) != (text in _UPB_LOADS)
    with pytest.raises(ValueError) as e:
        quelta.load_descriptor_set(fds, module=f"refused_{next(_names)}")
    assert str(e.value).startswith(text) or text in str(e.value), str(e.value)


def _round_trip(schema, json=True, **values):
    M = schema["r.M"]
    m = M(**values)
    assert M.from_binary(m.to_binary()) == m
    assert not json or M.from_json(m.to_json()) == m
    return m


def _as_google(fds, **values):
    """r.M of `values` round-trips, and is written as Google's class writes it."""

    def check(schema):
        google = schema_support.GoogleClasses(fds.SerializeToString())["r.M"](**values)
        return _round_trip(schema, **values).to_binary() == google.SerializeToString()

    return check


_NAMES_NUMBERS = _message(_field("a", 19000), _field("b", 19999), _field("c", 2**29 - 1))
_FIELD_AND_TYPE = _message(_field("N", 1), _field("X", 2), nested=[pb.DescriptorProto(name="N")],
                           enums=[_enum("E", ("X", 0))])  # fmt: skip
_SHARED_JSON_NAME = _message(_field("a_b", 1), _field("aB", 2))
_SUBNORMAL = _default(T.TYPE_FLOAT, "9.9999461e-41")

LOADED = [
    # (what, the set, a check of the loaded Schema)
    ("numbers 19000-19999", _NAMES_NUMBERS, _as_google(_NAMES_NUMBERS, a=1, b=2, c=3)),
    ("enum numbers twice", _enums(_enum("E", ("A", 0), ("B", 0), ("C", 1)), syntax="proto3"),
     lambda s: (s["r.E"](0), s["r.E"].B, s["r.E"](1).name) == (s["r.E"].A, s["r.E"].A, "C")),
    ("closed enum from 1", _enums(_enum("E", ("A", 1))), lambda s: s["r.E"](1).name == "A"),
    ("field and type of one name", _FIELD_AND_TYPE, _as_google(_FIELD_AND_TYPE, N=1, X=2)),
    # defaults as Google's pool reads them: C syntax for numbers
    ("hex int", _default(T.TYPE_INT32, "0x10"), lambda s: s["r.M"]().a == 16),
    ("octal int", _default(T.TYPE_INT32, "010"), lambda s: s["r.M"]().a == 8),
    ("least int32", _default(T.TYPE_INT32, " -0x80000000"), lambda s: s["r.M"]().a == -(2**31)),
    ("-0 uint64", _default(T.TYPE_UINT64, "-0"), lambda s: s["r.M"]().a == 0),
    ("hex float", _default(T.TYPE_DOUBLE, "0x1.8p1"), lambda s: s["r.M"]().a == 3.0),
    (".5", _default(T.TYPE_DOUBLE, ".5"), lambda s: s["r.M"]().a == 0.5),
    ("-Infinity", _default(T.TYPE_DOUBLE, "-Infinity"), lambda s: s["r.M"]().a == -math.inf),
    ("inf float", _default(T.TYPE_FLOAT, "inf"), lambda s: s["r.M"]().a == math.inf),
    ("nan(1)", _default(T.TYPE_DOUBLE, "nan(1)"), lambda s: math.isnan(s["r.M"]().a)),
    # Sets protoc writes that Google's pool refuses. proto2 fields may share
    # a JSON name (JSON cannot tell them apart, the binary format can):
    ("shared JSON name", _SHARED_JSON_NAME,
     lambda s: _round_trip(s, json=False, a_b=1, aB=2).to_binary() == b"\x08\x01\x10\x02"),
    # protoc writes float [default = 1e-40] so:
    ("subnormal float", _SUBNORMAL, lambda s: 0 < s["r.M"]().a < 1e-40),
]


@pytest.mark.parametrize(("fds", "check"), [c[1:] for c in LOADED], ids=[c[0] for c in LOADED])
def test_loaded_as_google_loads(fds, check):
    if _UPB:
        assert _google_refuses(fds) == (fds is _SHARED_JSON_NAME or fds is _SUBNORMAL)
    assert check(quelta.load_descriptor_set(fds, module=f"loaded_{next(_names)}"))


def _concatenated(*sets):
    """The bytes of `cat` of the sets' serializations."""
    return b"".join(x.SerializeToString() for x in sets)


def test_concatenated_sets():
    # `cat a.binpb b.binpb` of two protoc --include_imports outputs: the
    # files both import come twice, byte for byte, and are read once; other
    # bytes that say the same to the loader (source info) count as the same.
    ab = _two_files(_add_message("A"), _add_message("B", field=[_field("a", 1, T.TYPE_MESSAGE, type_name=".p.A")]))
    a = ab.file[0]
    c = _proto(name="c.proto", package="p")
    c.dependency.append("a.proto")
    c.message_type.add(name="C", field=[_field("a", 1, T.TYPE_MESSAGE, type_name=".p.A")])
    commented = pb.FileDescriptorProto()
    commented.CopyFrom(a)
    commented.source_code_info.location.add(path=[4, 0], leading_comments=" A message.")
    for second in (a, commented):
        schema = quelta.load_descriptor_set(_concatenated(ab, _set(second, c)), module=f"cat_{next(_names)}")
        assert list(schema.files) == ["a.proto", "b.proto", "c.proto"]
        A = schema["p.A"]
        assert type(schema["p.B"](a=A()).a) is type(schema["p.C"](a=A()).a) is A


def _copied_file():
    """r.proto: r.M holding the repeated field a and the message N, the enum
    r.E, and the extension r.x of r.M."""
    fp = _proto()
    m = fp.message_type.add(name="M", field=[_field("a", 1, label=L.LABEL_REPEATED)], nested_type=[
        pb.DescriptorProto(name="N")])  # fmt: skip
    m.extension_range.add(start=100, end=200)
    fp.enum_type.append(_enum("E", ("E0", 0)))
    fp.extension.add(name="x", number=100, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL, extendee=".r.M")
    return fp


def _deprecated(options):
    return lambda fp: setattr(options(fp), "deprecated", True)


_DIFFERENT = "file 'r.proto' appears twice in the descriptor set, with different contents"

COPIES = [
    # (what the second copy has that the first has not, the change, the
    # error, None where the copies are one file)
    ("a file option", _deprecated(lambda fp: fp.options), None),
    ("a message option", _deprecated(lambda fp: fp.message_type[0].nested_type[0].options), None),
    ("a field option", _deprecated(lambda fp: fp.message_type[0].field[0].options), None),
    ("an extension option", _deprecated(lambda fp: fp.extension[0].options), None),
    ("an enum option", _deprecated(lambda fp: fp.enum_type[0].options), None),
    ("an enum value option", _deprecated(lambda fp: fp.enum_type[0].value[0].options), None),
    ("packed", lambda fp: setattr(fp.message_type[0].field[0].options, "packed", True), _DIFFERENT),
    ("another field type", lambda fp: setattr(fp.message_type[0].field[0], "type", T.TYPE_SINT32), _DIFFERENT),
]


@pytest.mark.parametrize(("change", "error"), [c[1:] for c in COPIES], ids=[c[0] for c in COPIES])
def test_copies_that_differ_in_what_the_loader_does_not_read(change, error):
    # Two copies of a file, as concatenated sets give: the first is read,
    # and its bytes key the classes, as when it comes alone.
    first, second = _copied_file(), _copied_file()
    change(second)
    module = f"copies_{next(_names)}"
    if error is not None:
        with pytest.raises(ValueError) as e:
            quelta.load_descriptor_set(_set(first, second), module=module)
        assert str(e.value) == error
        return
    schema = quelta.load_descriptor_set(_set(first, second), module=module)
    assert quelta.load_descriptor_set(_set(first), module=module)["r.M"] is schema["r.M"]
    assert schema["r.M"](a=[1, 2]).to_binary() == b"\x08\x01\x08\x02"  # not packed


def _with_bytes(fds, raw, placeholder="@@"):
    """The serialized set with its one text `placeholder` replaced by the
    bytes `raw` of the same length (which Google's classes cannot hold)."""
    data, mark = fds.SerializeToString(), placeholder.encode()
    assert data.count(mark) == 1 and len(raw) == len(mark)
    return data.replace(mark, raw)


def _extension_of(**kw):
    fp = _proto()
    fp.message_type.add(name="Base").extension_range.add(start=1, end=10)
    fp.extension.add(name="x", number=1, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL, **kw)
    return _set(fp)


# A text the loader reads that is not UTF-8 ("@@" becomes b"\xff\x80"): the
# error names the element and the text's role.
NOT_UTF8 = [
    (_default(T.TYPE_STRING, "@@"), "field r.M.a: the default b'\\xff\\x80' is not UTF-8 text"),
    (_message(_field("a", 1, json_name="@@")), "field r.M.a: the JSON name b'\\xff\\x80' is not UTF-8 text"),
    (_message(_field("a", 1, T.TYPE_MESSAGE, type_name=".r.@@")),
     "field r.M.a: the type name b'.r.\\xff\\x80' is not UTF-8 text"),
    (_message(_field("@@", 1)), "field r.M.\\xff\\x80: the name b'\\xff\\x80' is not UTF-8 text"),
    (_message(name="@@"), "message r.\\xff\\x80: the name b'\\xff\\x80' is not UTF-8 text"),
    (_message(_field("a", 1, oneof_index=0), oneofs=["@@"]),
     "oneof r.M.\\xff\\x80: the name b'\\xff\\x80' is not UTF-8 text"),
    (_enums(_enum("E", ("@@", 0))), "enum value r.E.\\xff\\x80: the name b'\\xff\\x80' is not UTF-8 text"),
    (_extension_of(extendee=".r.@@"), "extension r.x: the extendee b'.r.\\xff\\x80' is not UTF-8 text"),
    (_set(pb.FileDescriptorProto(name="r.proto", package="r", service=[pb.ServiceDescriptorProto(name="@@")])),
     "service r.\\xff\\x80: the name b'\\xff\\x80' is not UTF-8 text"),
    (_set(_proto(package="@@")), "file 'r.proto': the package b'\\xff\\x80' is not UTF-8 text"),
    (_set(_proto(name="@@.proto")), "file '\\xff\\x80.proto': the name b'\\xff\\x80.proto' is not UTF-8 text"),
]


@pytest.mark.parametrize(("fds", "text"), NOT_UTF8, ids=[t.split(":")[0] + ":" + t.split(": the ")[1].split(" ")[0]
                                                         for _, t in NOT_UTF8])  # fmt: skip
def test_text_that_is_not_utf8(fds, text):
    with pytest.raises(ValueError) as e:
        quelta.load_descriptor_set(_with_bytes(fds, b"\xff\x80"), module=f"utf8_{next(_names)}")
    assert str(e.value) == text


def _commented(fp):
    fp.source_code_info.location.add(path=[4, 0], leading_comments="@@")


def _file_option(fp):
    fp.options.java_package = "@@"


def _field_option(fp):
    fp.message_type[0].field[0].options.uninterpreted_option.add(identifier_value="@@")


def _reserved_name(fp):
    fp.message_type[0].reserved_name.append("@@")


@pytest.mark.parametrize("change", [_commented, _file_option, _field_option, _reserved_name])
def test_text_the_loader_does_not_read_may_be_anything(change):
    fds = _message(_field("a", 1))
    change(fds.file[0])
    schema = quelta.load_descriptor_set(_with_bytes(fds, b"\xff\x80"), module=f"utf8_{next(_names)}")
    assert schema["r.M"](a=1).to_binary() == b"\x08\x01"


def _unique(fds):
    """The set with file names (and so module names) no other load has."""
    n = next(_names)
    for fp in fds.file:
        fp.name = f"gate{n}_{fp.name}"
        fp.dependency[:] = [f"gate{n}_{dep}" for dep in fp.dependency]
    return fds


def _classes_of(modules):
    gc.collect()
    # type(x), not isinstance: a dead weak proxy raises on the latter.
    return [x for x in gc.get_objects() if issubclass(type(x), type) and x.__module__ in modules]


@pytest.mark.parametrize(
    "make",
    [
        lambda: _two_files(_add_message("M"), _add_message("M")),
        lambda: _two_files(lambda fp: fp.enum_type.append(_enum("E", ("M", 0))), _add_message("M")),
        lambda: _two_files(_base_and(_add_extension("x", 100)), _add_extension("y", 100)),
        lambda: _two_files(_add_message("A"), _add_message("B", field=[_field("a", 1, T.TYPE_MESSAGE, type_name=".C")])),
    ],
    ids=["type twice", "enum value and type", "extension number", "second file refused"],
)
def test_a_refused_set_leaves_nothing(make):
    fds = _unique(make())
    names = [fp.name for fp in fds.file]
    cached, taken = len(_schema._cache), {k: set(v) for k, v in _factory._taken_qualnames.items()}
    errors = set()
    for _ in range(3):
        with pytest.raises(ValueError) as e:
            quelta.load_descriptor_set(fds)
        errors.add(str(e.value))
    assert len(errors) == 1  # the same refusal each time: nothing was kept
    assert len(_schema._cache) == cached
    assert {k: v for k, v in _factory._taken_qualnames.items() if v} == {k: v for k, v in taken.items() if v}
    assert _classes_of(names) == []
    # A good file of the same name gets the name as module, not "name#2".
    again = _set(_proto(name=names[-1], package="p"))
    again.file[0].message_type.add(name="M")
    again.file[0].message_type.add(name="B")
    assert quelta.load_descriptor_set(again)["p.M"].__module__ == names[-1]
