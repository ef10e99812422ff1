"""Writing the well-known types' special JSON forms: Timestamp and Duration
as strings with their ranges and fraction widths, FieldMask paths in
lowerCamelCase, Struct, ListValue and Value as plain JSON, wrappers as their
bare scalars, and Any resolved through the registry, through both methods
and against Google's json_format."""

import json
import math
import struct
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quelta
from _quelta_ext import Oneof
from support.builders import S, field, map_of, message, repeated, unique
from support.json_out import refused, written
from support.trees import SETTINGS
from support.wkt_values import G, HOST, any_of, build_event, events, list_of, struct_of, value_of

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

DEPTH_ERROR = "exceeded maximum recursion depth 100 while serializing message"


@pytest.fixture(scope="module")
def registry(schema):
    return quelta.Registry(schema)


# ---- Timestamp and Duration --------------------------------------------------------------

TIMES = [
    ("Timestamp", 253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"),
    ("Timestamp", -62135596800, 0, "0001-01-01T00:00:00Z"),
    ("Timestamp", 0, 1000000, "1970-01-01T00:00:00.001Z"),
    ("Timestamp", 0, 1000, "1970-01-01T00:00:00.000001Z"),
    ("Timestamp", 0, 10, "1970-01-01T00:00:00.000000010Z"),
    ("Timestamp", -1, 500000000, "1969-12-31T23:59:59.500Z"),
    ("Timestamp", 951782400, 0, "2000-02-29T00:00:00Z"),
    ("Duration", 1, 500000000, "1.500s"),
    ("Duration", -1, -500000000, "-1.500s"),
    ("Duration", 0, -1, "-0.000000001s"),
    ("Duration", 0, -500000000, "-0.500s"),
    ("Duration", 0, 120000, "0.000120s"),
    ("Duration", 3, 0, "3s"),
    ("Duration", 0, 0, "0s"),
    ("Duration", 315576000000, 999999999, "315576000000.999999999s"),
    ("Duration", -315576000000, -999999999, "-315576000000.999999999s"),
]


@pytest.mark.parametrize(("name", "seconds", "nanos", "text"), TIMES)
def test_time_forms(schema, name, seconds, nanos, text):
    m = schema[G + name](seconds=seconds, nanos=nanos)
    assert written(m) == json.dumps(text)
    assert m._to_json_value() == text
    # As a field: the same string under the field's key.
    key = "at" if name == "Timestamp" else "took"
    assert written(schema["quelta.test.wkt.Event"](**{key: m})) == f'{{"{key}":"{text}"}}'


TIME_ERRORS = [
    ("Timestamp", 253402300800, 0, ValueError, "timestamp seconds out of range"),
    ("Timestamp", -62135596801, 0, ValueError, "timestamp seconds out of range"),
    ("Timestamp", 2**40, -1, ValueError, "timestamp seconds out of range"),
    ("Timestamp", 0, -1, ValueError, "timestamp nanos out of range"),
    ("Timestamp", 0, 10**9, ValueError, "timestamp nanos out of range"),
    ("Duration", 315576000001, 0, ValueError, "duration seconds out of range"),
    ("Duration", 0, -10**9, ValueError, "duration nanos out of range"),
    ("Duration", 1, -1, ValueError, "duration seconds and nanos have different signs"),
    ("Duration", -1, 1, ValueError, "duration seconds and nanos have different signs"),
    ("Timestamp", True, 0, TypeError, "expected int, got <class 'bool'>"),
    ("Duration", 0, 1.0, TypeError, "expected int, got <class 'float'>"),
    ("Duration", 2**63, 0, OverflowError, "value 9223372036854775808 out of range for int64"),
    ("Timestamp", 0, 2**31, OverflowError, "value 2147483648 out of range for int32"),
    # seconds are converted first.
    ("Timestamp", None, "x", TypeError, "expected int, got <class 'NoneType'>"),
]


@pytest.mark.parametrize(("name", "seconds", "nanos", "exc", "text"), TIME_ERRORS)
def test_time_forms_refused(schema, name, seconds, nanos, exc, text):
    m = schema[G + name]()
    m.seconds, m.nanos = seconds, nanos
    refused(m, exc, text)
    # No field context, also inside another message.
    key = "at" if name == "Timestamp" else "took"
    refused(schema["quelta.test.wkt.Event"](**{key: m}), exc, text)


# ---- FieldMask ------------------------------------------------------------------------

@pytest.mark.parametrize(("paths", "text"), [
    (["foo_bar", "baz.qux_quux"], "fooBar,baz.quxQuux"),
    ([], ""),
    (["*"], "*"),
    (["_foo"], "Foo"),
    (["a1_b", "x.y_z2"], "a1B,x.yZ2"),
])
def test_field_mask(schema, paths, text):
    assert written(schema[G + "FieldMask"](paths=paths)) == json.dumps(text)


@pytest.mark.parametrize("path", ["foo__bar", "foo_", "foo_1", "fooBar", "a..b", "", "a.*", ".a", "é"])
def test_field_mask_irreversible_paths(schema, path):
    # Refused whole, also after good paths.
    refused(schema[G + "FieldMask"](paths=["ok", path]), ValueError,
            f"invalid FieldMask path: lowerCamelCase of {path} is irreversible")


def test_field_mask_wrong_types(schema):
    FM = schema[G + "FieldMask"]
    refused(FM(paths=("a",)), TypeError, "'tuple' object is not an instance of 'list'")
    refused(FM(paths=["a", 5]), TypeError, "'int' object is not an instance of 'str'")


# ---- Struct, ListValue, Value ---------------------------------------------------------

def test_struct_list_and_value(schema):
    doc = {"a": 1, "b": 1.5, "s": "x\"y", "t": True, "n": None, "l": [1, None, {"k": []}, "z"], "o": {}}
    m = struct_of(schema, doc)
    assert written(m) == '{"a":1,"b":1.5,"s":"x\\"y","t":true,"n":null,"l":[1,null,{"k":[]},"z"],"o":{}}'
    assert m._to_json_value() == doc
    assert written(list_of(schema, [None, [None], {"n": None}])) == '[null,[null],{"n":null}]'
    assert written(schema[G + "Struct"]()) == "{}"
    assert written(schema[G + "ListValue"]()) == "[]"
    # A Value alone is its JSON value; a map of Values is an object of them.
    assert written(value_of(schema, "hi")) == '"hi"'
    Event = schema["quelta.test.wkt.Event"]
    assert written(Event(extra={"k": value_of(schema, [2.5])}, value=value_of(schema, None))) == (
        '{"value":null,"extra":{"k":[2.5]}}')


def test_value_number_forms(schema):
    V = schema[G + "Value"]
    # Written as the object itself: an int as an int, True as 1 in text and True in the tree.
    for x, text in ((True, "1"), (5, "5"), (2**70, str(2**70)), (-0.0, "-0.0"), (1e300, "1e+300")):
        m = V(kind=Oneof("number_value", x))
        assert m.to_json() == text
        got = m._to_json_value()
        assert got is x or (type(got) is type(x) and got == x)


VALUE_ERRORS = [
    (None, ValueError, "value must have exactly one field set"),
    (Oneof("nothing", 1), ValueError, "value must have exactly one field set"),
    (Oneof(5, 1), TypeError, "'int' object is not an instance of 'str'"),
    (Oneof("number_value", math.nan), ValueError, "value cannot be NaN or Infinity"),
    (Oneof("number_value", math.inf), ValueError, "value cannot be NaN or Infinity"),
    (Oneof("number_value", -math.inf), ValueError, "value cannot be NaN or Infinity"),
    (Oneof("number_value", "1"), TypeError, "must be real number, not str"),
    (Oneof("string_value", b"x"), TypeError, "'bytes' object is not an instance of 'str'"),
    (Oneof("bool_value", 1), TypeError, "'int' object is not an instance of 'bool'"),
    (5, ValueError, "value must have exactly one field set"),
]


@pytest.mark.parametrize(("kind", "exc", "text"), VALUE_ERRORS)
def test_value_refused(schema, kind, exc, text):
    m = schema[G + "Value"]()
    m.kind = kind
    refused(m, exc, text)
    # The same inside a Struct and a ListValue, with no field context.
    refused(schema[G + "Struct"](fields={"a": m}), exc, text)
    refused(schema[G + "ListValue"](values=[m]), exc, text)


def test_struct_and_list_wrong_types(schema):
    S, L, V = schema[G + "Struct"], schema[G + "ListValue"], schema[G + "Value"]
    refused(S(fields={1: value_of(schema, 1)}), TypeError, "'int' object is not an instance of 'str'")
    refused(S(fields={"a": 1}), TypeError, "expected 'google.protobuf.Value', got <class 'int'>")
    refused(S(fields=[]), TypeError, "'list' object is not an instance of 'dict'")
    refused(L(values=(value_of(schema, 1),)), TypeError, "'tuple' object is not an instance of 'list'")
    refused(L(values=[None]), TypeError, "expected 'google.protobuf.Value', got <class 'NoneType'>")
    refused(V(kind=Oneof("struct_value", L())), TypeError,
            f"expected 'google.protobuf.Struct', got {L}")
    refused(V(kind=Oneof("list_value", S())), TypeError, f"expected 'google.protobuf.ListValue', got {S}")


def test_struct_nested_beyond_the_depth_limit(schema):
    doc = {}
    for _ in range(60):  # Struct, Value, Struct, ...: 120 levels
        doc = {"a": doc}
    refused(struct_of(schema, doc), RecursionError, DEPTH_ERROR)


# ---- wrappers -------------------------------------------------------------------------

WRAPPERS = [
    ("DoubleValue", 1.5, "1.5"), ("DoubleValue", 0.0, "0.0"), ("DoubleValue", 5, "5"),
    ("DoubleValue", math.nan, '"NaN"'), ("FloatValue", -math.inf, '"-Infinity"'), ("FloatValue", 0.1, "0.1"),
    ("Int64Value", -2**63, '"-9223372036854775808"'), ("Int64Value", 0, '"0"'),
    ("UInt64Value", 2**64 - 1, '"18446744073709551615"'), ("UInt64Value", 0, '"0"'),
    ("Int32Value", -2**31, "-2147483648"), ("Int32Value", 0, "0"),
    ("UInt32Value", 2**32 - 1, "4294967295"), ("UInt32Value", 0, "0"),
    ("BoolValue", False, "false"), ("BoolValue", True, "true"),
    ("StringValue", "", '""'), ("StringValue", "é\n", '"é\\n"'),
    ("BytesValue", b"", '""'), ("BytesValue", b"\x00\x01\x02", '"AAEC"'), ("BytesValue", bytearray(b"\xff"), '"/w=="'),
]


@pytest.mark.parametrize(("name", "value", "text"), WRAPPERS)
def test_wrappers(schema, name, value, text):
    # Written also when the value is the zero value.
    assert written(schema[G + name](value=value)) == text


@pytest.mark.parametrize(("name", "value", "exc", "text"), [
    ("Int32Value", 2**31, OverflowError, "value 2147483648 out of range for int32"),
    ("UInt64Value", -1, OverflowError, "value -1 out of range for uint64"),
    ("FloatValue", 3.5e38, OverflowError, "value 3.5e+38 out of range for float"),
    ("Int64Value", "5", TypeError, "expected int, got <class 'str'>"),
    ("BoolValue", 1, TypeError, "expected bool, got <class 'int'>"),
    ("DoubleValue", True, TypeError, "expected float, got <class 'bool'>"),
    ("BytesValue", "x", TypeError, "expected bytes, got <class 'str'>"),
])
def test_wrappers_refused(schema, name, value, exc, text):
    refused(schema[G + name](value=value), exc, text)


# ---- Any ------------------------------------------------------------------------------

def test_any_forms(schema, registry):
    A, D = schema[G + "Any"], schema[G + "Duration"]
    P = schema["quelta.test.p3.Scalars"]
    assert written(any_of(schema, D(seconds=1, nanos=500000000)), registry=registry) == (
        '{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.500s"}')
    # A plain payload's members follow "@type", with the call's options.
    plain = any_of(schema, P(f_int32=5, f_string="hi"), url="x.org/y/quelta.test.p3.Scalars")
    assert written(plain, registry=registry) == '{"@type":"x.org/y/quelta.test.p3.Scalars","fInt32":5,"fString":"hi"}'
    assert written(plain, registry=registry, use_proto_field_name=True) == (
        '{"@type":"x.org/y/quelta.test.p3.Scalars","f_int32":5,"f_string":"hi"}')
    # A URL without "/" is the name itself; a bytearray value is read too.
    bare = A(type_url="quelta.test.p3.Scalars", value=bytearray(P(f_bool=True).to_binary()))
    assert written(bare, registry=registry) == '{"@type":"quelta.test.p3.Scalars","fBool":true}'
    # Any inside Any.
    inner = any_of(schema, schema[G + "Timestamp"](seconds=0))
    assert written(any_of(schema, inner), registry=registry) == (
        '{"@type":"type.googleapis.com/google.protobuf.Any","value":'
        '{"@type":"type.googleapis.com/google.protobuf.Timestamp","value":"1970-01-01T00:00:00Z"}}')
    Event = schema["quelta.test.wkt.Event"]
    assert written(Event(detail=any_of(schema, P())), registry=registry) == (
        '{"detail":{"@type":"type.googleapis.com/quelta.test.p3.Scalars"}}')


NO_URL = [
    # (value, holds bytes): with no type URL, only an Any without bytes is written
    (b"", False), (bytearray(), False), (None, False),
    (b"\x08\x01", True), (bytearray(b"\xff"), True), (b"\x00", True),
]


@pytest.mark.parametrize(("value", "holds"), NO_URL)
@pytest.mark.parametrize(("reg", "text"), [(None, 'any "" is not in the type registry'),
                                           ("registry", 'any: "" is not in the type registry')],
                         ids=["no registry", "registry"])
def test_any_without_url(schema, registry, value, holds, reg, text):
    m = schema[G + "Any"](type_url="", value=value)
    opts = {} if reg is None else {"registry": registry}
    if holds:
        refused(m, ValueError, text, **opts)
    else:
        assert written(m, **opts) == "{}"


@pytest.fixture(scope="module")
def any_holder(schema):
    any_desc = schema[G + "Any"]._desc
    return message(unique("anys"), [field(1, "items", repeated(any_desc)),
                                    field(2, "by_key", map_of(S.STRING, any_desc))])


PLACES = [
    # (where, the JSON text with an empty Any there)
    ("field", '{"detail":{}}'),
    ("list", '{"items":[{},{}]}'),
    ("map value", '{"byKey":{"a":{},"b":{}}}'),
    ("Any payload", '{"@type":"type.googleapis.com/quelta.test.wkt.Event","detail":{}}'),
]


@pytest.mark.parametrize(("where", "empty_text"), PLACES)
def test_any_without_url_at_any_depth(schema, registry, any_holder, where, empty_text):
    A, Event = schema[G + "Any"], schema["quelta.test.wkt.Event"]

    def holding(a):
        return {
            "field": lambda: Event(detail=a),
            "list": lambda: any_holder(items=[A(), a]),
            "map value": lambda: any_holder(by_key={"a": A(), "b": a}),
            "Any payload": lambda: any_of(schema, Event(detail=a)),
        }[where]()

    refused(holding(A(type_url="", value=b"\x08\x01")), ValueError, 'any: "" is not in the type registry',
            registry=registry)
    assert written(holding(A()), registry=registry) == empty_text


def test_any_payload_extensions(schema, registry):
    ext = schema.extensions["quelta.test.ext.e_int32"]
    base = ext.extendee.type(id=1)
    base[ext] = -5
    assert written(any_of(schema, base), registry=registry) == (
        '{"@type":"type.googleapis.com/quelta.test.ext.Base","id":1,"[quelta.test.ext.e_int32]":-5}')


def registry_answering(answer):
    def message(name):
        if isinstance(answer, BaseException):
            raise answer
        return answer
    return types.SimpleNamespace(message=message)


class NoMarshaler:
    pass


class WrongMarshaler:
    _ext_marshaler = 5


ANY_ERRORS = [
    # (type URL, registry, error, text)
    (HOST + "google.protobuf.Duration", None, ValueError,
     'any "type.googleapis.com/google.protobuf.Duration" is not in the type registry'),
    (HOST + "nope.Missing", "registry", ValueError, 'any: "type.googleapis.com/nope.Missing" is not in the type registry'),
    ("nope.Missing", registry_answering(None), ValueError, 'any: "nope.Missing" is not in the type registry'),
    (HOST, "registry", ValueError, "invalid type url: type.googleapis.com/"),
    ("a/b", registry_answering(LookupError("asked")), LookupError, "asked"),
    ("a/b", registry_answering(types.SimpleNamespace(type=5)), TypeError, "'int' object is not an instance of 'type'"),
    ("a/b", registry_answering(types.SimpleNamespace()), AttributeError, None),
    ("a/b", registry_answering(types.SimpleNamespace(type=NoMarshaler)), AttributeError, None),
    ("a/b", registry_answering(types.SimpleNamespace(type=WrongMarshaler)), TypeError,
     "'int' object is not an instance of 'MessageMarshaler'"),
]


@pytest.mark.parametrize(("url", "reg", "exc", "text"), ANY_ERRORS)
def test_any_refused(schema, registry, url, reg, exc, text):
    m = schema[G + "Any"](type_url=url, value=b"")
    opts = {} if reg is None else {"registry": registry if reg == "registry" else reg}
    refused(m, exc, text, **opts)


def test_any_bad_members(schema, registry):
    A = schema[G + "Any"]
    refused(A(type_url=5), TypeError, "'int' object is not an instance of 'str'", registry=registry)
    refused(A(type_url="a/quelta.test.p3.Scalars", value="x"), TypeError,
            "'str' object is not an instance of 'bytes' or 'bytearray'", registry=registry)
    # The payload's parse errors pass on: a length running past the end.
    refused(A(type_url="a/quelta.test.p3.Scalars", value=b"\x0a\x05"), ValueError, None, registry=registry)
    # The registry is asked with the name after the last "/".
    asked = []
    reg = types.SimpleNamespace(message=lambda name: asked.append(name))
    refused(A(type_url="h/x/p.T"), ValueError, 'any: "h/x/p.T" is not in the type registry', registry=reg)
    assert asked == ["p.T", "p.T"]


def nested_anys(schema, innermost, levels):
    m = innermost
    for _ in range(levels):
        m = any_of(schema, m)
    return m


@pytest.mark.parametrize("innermost", ["quelta.test.p3.Scalars", G + "Duration"])
def test_any_depth_counts_on_through_payloads(schema, registry, innermost):
    # The k-th payload is at depth k: 100 levels are written, 101 are not.
    leaf = schema[innermost]()
    assert written(nested_anys(schema, leaf, 100), registry=registry).count("@type") == 100
    refused(nested_anys(schema, leaf, 101), RecursionError, DEPTH_ERROR, registry=registry)
    # Far deeper: still the orderly error, never a crash.
    refused(nested_anys(schema, leaf, 2000), RecursionError, DEPTH_ERROR, registry=registry)


# ---- against Google's json_format -----------------------------------------------------

def test_events_against_json_format(schema, pb, registry):
    from google.protobuf import json_format

    @SETTINGS
    @given(events())
    def check(fields):
        q, g = build_event(schema, pb, fields)
        text, value = q.to_json(registry=registry), q._to_json_value(registry=registry)
        assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        assert value == json_format.MessageToDict(g, descriptor_pool=pb.pool)
        g_text = json_format.MessageToJson(g, indent=None, ensure_ascii=False, descriptor_pool=pb.pool)
        assert json.loads(text) == json.loads(g_text)

    check()


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


WRAPPER_VALUES = {
    "DoubleValue": st.floats(), "FloatValue": st.floats(width=32),
    "Int64Value": st.integers(-2**63, 2**63 - 1), "UInt64Value": st.integers(0, 2**64 - 1),
    "Int32Value": st.integers(-2**31, 2**31 - 1), "UInt32Value": st.integers(0, 2**32 - 1),
    "BoolValue": st.booleans(), "StringValue": st.text(max_size=8), "BytesValue": st.binary(max_size=8),
}


@pytest.mark.parametrize("name", sorted(WRAPPER_VALUES))
def test_wrappers_against_json_format(schema, pb, name):
    from google.protobuf import json_format

    @SETTINGS
    @given(WRAPPER_VALUES[name])
    def check(x):
        q, g = schema[G + name](value=x), pb[G + name](value=x)
        got, want = json.loads(written(q)), json_format.MessageToDict(g)
        if name == "FloatValue" and isinstance(want, float):
            # json_format writes the float32's shortest digits, this runtime the double's.
            got, want = as_float32(got), as_float32(want)
        assert got == want or (got != got and want != want)

    check()
