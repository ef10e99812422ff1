"""Reading the well-known types' special JSON forms: Timestamp and Duration
from their strings (range ends, offsets, fraction widths, what is refused),
FieldMask paths from lowerCamelCase, Struct, ListValue and Value from any
JSON value, wrappers from their bare scalars, Any with "@type" anywhere and
its payload resolved through the registry, and extensions of these types;
from both sources, back through the writer, and against Google's
json_format."""

import json
import math
import threading
import types

import pytest
from hypothesis import given

import quelta
from _quelta_ext import Oneof
from support.jsonread import SOURCES, outcome, read
from support.trees import SETTINGS
from support.wkt_values import G, HOST, build_event, events, list_of, struct_of, value_of

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

V, T, O = ValueError, TypeError, OverflowError
DEPTH_ERROR = (RecursionError, "exceeded maximum recursion depth 100 while parsing message")
NESTING_ERROR = (RecursionError, "exceeded maximum nesting depth 1000 while reading a JSON value")


@pytest.fixture(scope="module")
def registry(schema):
    return quelta.Registry(schema)


def both(cls, doc, **kw):
    """The message read from `doc` through each source, which must agree."""
    from_text, from_tree = read(cls, doc, "text", **kw), read(cls, doc, "tree", **kw)
    assert from_text == from_tree
    return from_text


def refused_by_both(cls, doc, **kw):
    """The outcome of reading `doc`, the same through each source."""
    got = outcome(lambda: read(cls, doc, "text", **kw))
    assert outcome(lambda: read(cls, doc, "tree", **kw)) == got
    return got


# ---- Timestamp and Duration --------------------------------------------------------------

TS_MIN, TS_MAX = -62135596800, 253402300799

TIMES = [
    ("Timestamp", "1970-01-01T00:00:00Z", 0, 0),
    ("Timestamp", "1970-01-01T01:00:00+01:00", 0, 0),
    ("Timestamp", "1970-01-01T00:00:00-01:00", 3600, 0),
    ("Timestamp", "1969-12-31T23:59:59-23:59", 86399 - 60, 0),
    ("Timestamp", "0001-01-01T00:00:00Z", TS_MIN, 0),
    ("Timestamp", "0001-01-01T00:00:00-00:01", TS_MIN + 60, 0),
    ("Timestamp", "9999-12-31T23:59:59.999999999Z", TS_MAX, 999999999),
    ("Timestamp", "9999-12-31T23:59:59+00:01", TS_MAX - 60, 0),
    ("Timestamp", "2000-02-29T00:00:00Z", 951782400, 0),
    ("Timestamp", "2004-02-29T12:30:45Z", 1078057845, 0),
    ("Timestamp", "1970-01-01T00:00:00.5Z", 0, 500000000),
    ("Timestamp", "1970-01-01T00:00:00.123Z", 0, 123000000),
    ("Timestamp", "1970-01-01T00:00:00.000123Z", 0, 123000),
    ("Timestamp", "1970-01-01T00:00:00.000000123Z", 0, 123),
    ("Timestamp", "+001-01-01T00:00:00Z", TS_MIN, 0),
    ("Timestamp", "1970-+1-+1T+0:-0:00Z", 0, 0),
    ("Duration", "1.5s", 1, 500000000),
    ("Duration", "-1.5s", -1, -500000000),
    ("Duration", "-0.5s", 0, -500000000),
    ("Duration", "-0s", 0, 0),
    ("Duration", "5.s", 5, 0),
    ("Duration", "0.000000001s", 0, 1),
    ("Duration", "007s", 7, 0),
    ("Duration", "315576000000.999999999s", 315576000000, 999999999),
    ("Duration", "-315576000000.999999999s", -315576000000, -999999999),
]


@pytest.mark.parametrize(("name", "text", "seconds", "nanos"), TIMES)
def test_time_forms(schema, name, text, seconds, nanos):
    cls = schema[G + name]
    m = both(cls, json.dumps(text))
    assert (m.seconds, m.nanos) == (seconds, nanos)
    assert type(m.seconds) is int and type(m.nanos) is int
    # What the writer makes of it reads back to the same.
    assert cls.from_json(m.to_json()) == m
    # As a field, and as the items of a list of them.
    Event = schema["quelta.test.wkt.Event"]
    key = "at" if name == "Timestamp" else "took"
    assert getattr(both(Event, {key: text}), key) == m
    if name == "Timestamp":
        assert both(Event, {"history": [text, text]}).history == [m, m]


INVALID = "invalid RFC 3339 string"
OUT_OF_RANGE = "must be from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z inclusive"

TIMES_REFUSED = [
    ("Timestamp", "1970-01-01t00:00:00Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:00z", INVALID),
    ("Timestamp", "1970-01-01 00:00:00Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:00", INVALID),
    ("Timestamp", "1970-01-01T00:00:00.Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:00.1234567890Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:00.12a4Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:60Z", INVALID),
    ("Timestamp", "1970-01-01T24:00:00Z", INVALID),
    ("Timestamp", "1970-01-01T00:00:00+24:00", INVALID),
    ("Timestamp", "1970-01-01T00:00:00+01:60", INVALID),
    ("Timestamp", "1970-01-01T00:00:00+0100", INVALID),
    ("Timestamp", "1970-1-01T00:00:00Z", INVALID),
    ("Timestamp", "1970-01-01T0:00:00Z", INVALID),
    ("Timestamp", "1970-01-01T-1:00:00Z", INVALID),
    ("Timestamp", "0000-01-01T00:00:00Z", INVALID),
    ("Timestamp", "1970-13-01T00:00:00Z", INVALID),
    ("Timestamp", "1970-02-29T00:00:00Z", INVALID),
    ("Timestamp", "1900-02-29T00:00:00Z", INVALID),
    ("Timestamp", "1970-04-31T00:00:00Z", INVALID),
    ("Timestamp", "１970-01-01T00:00:00Z", INVALID),
    ("Timestamp", "", INVALID),
    ("Timestamp", "Z", INVALID),
    ("Timestamp", "0001-01-01T00:00:00+00:01", OUT_OF_RANGE),
    ("Timestamp", "9999-12-31T23:59:59-00:01", OUT_OF_RANGE),
    # A Duration's reason is the text itself.
    *(("Duration", text, text) for text in (
        "1S", "1", "s", "-s", "", "+1s", "--1s", "-+1s", ".5s", "1e3s", " 1s", "1s ", "1.0000000001s",
        "315576000001s", "-315576000001s", "9223372036854775808s", "1,5s", "0x1s", "١s")),
]


@pytest.mark.parametrize(("name", "text", "reason"), TIMES_REFUSED)
def test_time_forms_refused(schema, name, text, reason):
    full = G + name
    error = (V, f"cannot decode {full} from JSON: {reason}")
    assert refused_by_both(schema[full], json.dumps(text)) == error
    # The same as a field: no field context.
    key = "at" if name == "Timestamp" else "took"
    assert refused_by_both(schema["quelta.test.wkt.Event"], {key: text}) == error


@pytest.mark.parametrize("name", ["Timestamp", "Duration", "FieldMask"])
@pytest.mark.parametrize(("doc", "shown"), [("0", "0"), ("null", "None"), ("[1, {}]", "[1, {}]"),
                                            ('{"seconds": 1}', "{'seconds': 1}"), ("true", "True")])
def test_string_forms_refuse_other_kinds(schema, name, doc, shown):
    assert refused_by_both(schema[G + name], doc) == (T, f"cannot decode {G + name} from JSON: {shown}")


def test_time_forms_store_nothing_on_failure(schema):
    m = schema[G + "Duration"](seconds=7, nanos=8)
    with pytest.raises(ValueError):
        m._merge_from_json('"1.5S"')
    assert (m.seconds, m.nanos) == (7, 8)
    m._merge_from_json('"-0.25s"')
    assert (m.seconds, m.nanos) == (0, -250000000)


# ---- FieldMask ---------------------------------------------------------------------------

@pytest.mark.parametrize(("text", "paths"), [
    ("fooBar,baz", ["foo_bar", "baz"]),
    ("", []),
    ("a,,b", ["a", "", "b"]),
    ("a,", ["a", ""]),
    (",", ["", ""]),
    ("FooBar", ["_foo_bar"]),
    ("a.bC", ["a.b_c"]),
    ("ÀB", ["_à_b"]),
    ("*", ["*"]),
    ("a1B2,x.yZ2", ["a1_b2", "x.y_z2"]),
    ("a b,é", ["a b", "é"]),
])
def test_field_mask(schema, text, paths):
    FM = schema[G + "FieldMask"]
    assert both(FM, json.dumps(text)).paths == paths
    # Appended to what the message holds.
    m = FM(paths=["kept"])
    m._merge_from_json(json.dumps(text))
    assert m.paths == ["kept", *paths]


def test_field_mask_refused(schema):
    FM = schema[G + "FieldMask"]
    error = (V, "cannot decode google.protobuf.FieldMask from JSON: path names must be lowerCamelCase")
    for text in ("foo_bar", "a,b_c", "_"):
        assert refused_by_both(FM, json.dumps(text)) == error
    # The paths before the refused one stay appended.
    m = FM()
    with pytest.raises(ValueError):
        m._merge_from_json('"a,bC,c_d,e"')
    assert m.paths == ["a", "b_c"]
    # paths must be a list; that is checked before the value is looked at.
    m.paths = ("x",)
    assert outcome(lambda: m._merge_from_json("5")) == (T, "'tuple' object is not an instance of 'list'")


def test_field_mask_paths_that_cannot_be_written_back(schema):
    # Read unchanged, but their lowerCamelCase would not give them back.
    FM = schema[G + "FieldMask"]
    for text, path in (("a b", "a b"), ("é", "é"), ("a..b", "a..b"), ("a1", "a1"), ("A1b", "_a1b")):
        m = FM.from_json(json.dumps(text))
        assert m.paths == [path]
        if path in ("a1", "_a1b"):
            assert FM.from_json(m.to_json()) == m
        else:
            with pytest.raises(ValueError, match="irreversible"):
                m.to_json()


# ---- Struct, ListValue, Value ------------------------------------------------------------

def floats(x):
    """A JSON value with its numbers as the floats a Value holds."""
    if isinstance(x, bool) or x is None or isinstance(x, str):
        return x
    if isinstance(x, (int, float)):
        return float(x)
    if isinstance(x, list):
        return [floats(v) for v in x]
    return {k: floats(v) for k, v in x.items()}


DOCS = [
    {"a": 1, "b": 1.5, "s": "x\"y", "t": True, "f": False, "n": None, "l": [1, None, {"k": []}, "z"], "o": {}},
    {"": {"": [[[]]]}, "é😀": -0.0, "big": 2**70, "tiny": 5e-324},
    {},
]


@pytest.mark.parametrize("doc", DOCS)
def test_struct_list_and_value(schema, doc):
    S, L, Val = schema[G + "Struct"], schema[G + "ListValue"], schema[G + "Value"]
    m = both(S, doc)
    assert m == struct_of(schema, floats(doc))
    assert json.loads(m.to_json()) == floats(doc)
    items = list(doc.values())
    assert both(L, items) == list_of(schema, floats(items))
    assert both(Val, doc) == value_of(schema, floats(doc))
    assert both(Val, items) == value_of(schema, floats(items))


@pytest.mark.parametrize(("doc", "field", "value"), [
    ("null", "null_value", "NULL"), ("true", "bool_value", True), ("false", "bool_value", False),
    ("5", "number_value", 5.0), ("-2.5e-3", "number_value", -2.5e-3), ('"s"', "string_value", "s"),
    ("[]", "list_value", []), ("{}", "struct_value", {}),
])
def test_value_kinds(schema, doc, field, value):
    m = both(schema[G + "Value"], doc)
    assert m.kind.field == field
    got = m.kind.value
    if value == "NULL":
        assert got is schema[G + "NullValue"].NULL_VALUE
    elif field == "number_value":
        assert type(got) is float and got == value
    elif field == "list_value":
        assert got == schema[G + "ListValue"]()
    elif field == "struct_value":
        assert got == schema[G + "Struct"]()
    else:
        assert got is value or got == value
    # A Value read replaces the member the group held.
    old = schema[G + "Value"](kind=Oneof("string_value", "old"))
    old._merge_from_json(doc)
    assert old.kind.field == field


def test_value_numbers_beyond_the_doubles(schema):
    Val = schema[G + "Value"]
    # The text's number becomes an infinity, which cannot be written back.
    m = Val.from_json("1e400")
    assert m.kind.value == math.inf
    assert outcome(m.to_json) == (V, "value cannot be NaN or Infinity")
    # A tree's int is converted by the interpreter's float conversion; its
    # float is kept as it is.
    assert outcome(lambda: Val._from_json_value(10**400)) == (O, "int too large to convert to float")
    assert Val._from_json_value(2**70).kind.value == float(2**70)
    assert math.isnan(Val._from_json_value(math.nan).kind.value)


def test_struct_merges(schema):
    S = schema[G + "Struct"]
    # A key given twice takes the later value; a key the dict held is replaced.
    assert S.from_json('{"a": 1, "b": 0, "a": 2}') == struct_of(schema, {"a": 2.0, "b": 0.0})
    m = struct_of(schema, {"a": "old", "keep": True})
    m._merge_from_json('{"a": [], "new": null}')
    assert m == struct_of(schema, {"a": [], "keep": True, "new": None})
    # On failure the members and elements read before it stay.
    m = S()
    with pytest.raises(json.JSONDecodeError):
        m._merge_from_json('{"a": 1, "b": [true, x]}')
    assert list(m.fields) == ["a"]
    lv = schema[G + "ListValue"](values=[value_of(schema, "kept")])
    with pytest.raises(json.JSONDecodeError):
        lv._merge_from_json('[1, {}, x]')
    assert lv == list_of(schema, ["kept", 1.0, {}])


@pytest.mark.parametrize(("name", "doc", "shown"), [
    ("Struct", [1, 2], "[1, 2]"), ("Struct", None, "None"), ("Struct", '"a"', "a"), ("Struct", 5, "5"),
    ("ListValue", {"a": [1]}, "{'a': [1]}"), ("ListValue", None, "None"), ("ListValue", True, "True"),
])
def test_struct_and_list_refuse_other_kinds(schema, name, doc, shown):
    # The type's full name, not the class's qualified name.
    assert refused_by_both(schema[G + name], doc) == (T, f"cannot decode {G + name} from JSON: {shown}")


def test_nulls_in_and_for_dynamic_values(schema):
    Event = schema["quelta.test.wkt.Event"]
    NULL = schema[G + "NullValue"].NULL_VALUE
    m = both(Event, {"value": None, "meta": {"n": None}, "list": [None, [None]], "extra": {"e": None},
                     "null": None})
    null_value = value_of(schema, None)
    assert m.value == null_value and m.meta == struct_of(schema, {"n": None})
    assert m.list == list_of(schema, [None, [None]]) and m.extra == {"e": null_value}
    assert m.null is NULL
    # A null for a message field of another type clears it, the wrapper
    # included; a null for a Value field is the null value.
    m = Event(meta=struct_of(schema, {}), count=schema[G + "Int32Value"](value=3), value=value_of(schema, 1))
    m._merge_from_json('{"meta": null, "count": null, "value": null}')
    assert m.meta is None and m.count is None and m.value == null_value
    assert "value" in m.to_json()


def nested_structs(levels):
    doc = {}
    for _ in range(levels):
        doc = {"a": doc}
    return doc


@pytest.mark.parametrize("source", SOURCES)
def test_struct_nesting_limit(schema, source):
    # Struct, Value, Struct, ...: the innermost of 50 nested objects is at depth 100.
    S = schema[G + "Struct"]
    assert json.loads(read(S, nested_structs(50), source).to_json()) == nested_structs(50)
    assert outcome(lambda: read(S, nested_structs(51), source)) == DEPTH_ERROR
    deep = "[" * 5000 + "]" * 5000
    assert outcome(lambda: read(schema[G + "Value"], deep, source))[0] is RecursionError


# ---- wrappers ----------------------------------------------------------------------------

WRAPPERS = [
    ("DoubleValue", "1.5", 1.5), ("DoubleValue", '"1.5"', 1.5), ("DoubleValue", '"-Infinity"', -math.inf),
    ("DoubleValue", '"NaN"', math.nan), ("DoubleValue", "5", 5.0),
    ("FloatValue", "0.1", 0.1), ("FloatValue", '"Infinity"', math.inf), ("FloatValue", "-3.4e38", -3.4e38),
    ("Int64Value", '"-9223372036854775808"', -2**63), ("Int64Value", "5", 5), ("Int64Value", '"5"', 5),
    ("Int64Value", "1e3", 1000),
    ("UInt64Value", '"18446744073709551615"', 2**64 - 1), ("UInt64Value", "0", 0),
    ("Int32Value", "-2147483648", -2**31), ("Int32Value", '"7"', 7), ("Int32Value", "2.0", 2),
    ("UInt32Value", "4294967295", 2**32 - 1),
    ("BoolValue", "true", True), ("BoolValue", "false", False),
    ("StringValue", '"é\\n"', "é\n"), ("StringValue", '""', ""),
    ("BytesValue", '"AAEC"', b"\x00\x01\x02"), ("BytesValue", '"_w"', b"\xff"), ("BytesValue", '"/w=="', b"\xff"),
]
ZEROS = {"DoubleValue": 0.0, "FloatValue": 0.0, "Int64Value": 0, "UInt64Value": 0, "Int32Value": 0,
         "UInt32Value": 0, "BoolValue": False, "StringValue": "", "BytesValue": b""}


@pytest.mark.parametrize(("name", "doc", "value"), WRAPPERS)
def test_wrappers(schema, name, doc, value):
    cls = schema[G + name]
    for got in (cls.from_json(doc).value, cls._from_json_value(json.loads(doc)).value):
        assert type(got) is type(value)
        assert got == value or (math.isnan(got) and math.isnan(value))
    # What the writer makes of it reads back to the same.
    again = cls.from_json(cls(value=value).to_json()).value
    assert again == value or math.isnan(value)


@pytest.mark.parametrize("name", sorted(ZEROS))
def test_wrapper_null_is_the_zero_value(schema, name):
    m = schema[G + name]()
    m.value = "something else"
    m._merge_from_json("null")
    assert m.value == ZEROS[name] and type(m.value) is type(ZEROS[name])
    assert both(schema[G + name], None).value == ZEROS[name]


@pytest.mark.parametrize(("name", "doc", "exc", "text"), [
    ("BoolValue", '"true"', T, "unexpected json type: <class 'str'>"),
    ("BoolValue", "1", T, "unexpected json type: <class 'int'>"),
    ("Int32Value", "2147483648", O, "value 2147483648 out of range for int32"),
    ("UInt64Value", "-1", O, "value -1 out of range for uint64"),
    ("Int64Value", "1.5", V, "expected integer, got non-integer float: 1.5"),
    ("FloatValue", "1e39", O, "float value out of range: 1000000000000000000000000000000000000000"),
    ("DoubleValue", "[1]", T, "unexpected json type: <class 'list'>"),
    ("StringValue", "1", T, "expected string got: <class 'int'>"),
    ("BytesValue", '"!"', V, "invalid base64 data"),
    ("BytesValue", "{}", T, "expected base64-encoded string got: <class 'dict'>"),
])
def test_wrappers_refused(schema, name, doc, exc, text):
    # The scalar reader's errors, in the context of the wrapper's field.
    assert refused_by_both(schema[G + name], doc) == (exc, f"{text} for field {G + name}.value")


# ---- Any ---------------------------------------------------------------------------------

def scalars_any(schema, **fields):
    return schema[G + "Any"](type_url=HOST + "quelta.test.p3.Scalars",
                             value=schema["quelta.test.p3.Scalars"](**fields).to_binary())


@pytest.mark.parametrize("doc", [
    '{"@type": "type.googleapis.com/quelta.test.p3.Scalars", "fInt32": 5, "fString": "hi"}',
    '{"fInt32": 5, "fString": "hi", "@type": "type.googleapis.com/quelta.test.p3.Scalars"}',
    '{"fInt32": 5, "@type": "x.org/y/quelta.test.p3.Scalars", "f_string": "hi"}',
    '{"@type": "quelta.test.p3.Scalars", "fString": "hi", "fInt32": 5}',
])
def test_any_with_type_anywhere(schema, registry, doc):
    # The stored URL is rebuilt from the default host and the full name.
    m = both(schema[G + "Any"], doc, registry=registry)
    assert m == scalars_any(schema, f_int32=5, f_string="hi")
    assert json.loads(m.to_json(registry=registry)) == {
        "@type": HOST + "quelta.test.p3.Scalars", "fInt32": 5, "fString": "hi"}


def test_any_payload_forms(schema, registry):
    A, D, Ts = schema[G + "Any"], schema[G + "Duration"], schema[G + "Timestamp"]
    # Only "@type": a payload of defaults, encoded as nothing.
    assert both(A, {"@type": "a/quelta.test.p3.Scalars"}, registry=registry) == scalars_any(schema)
    # A payload with a form of its own comes from "value"; other members are ignored.
    m = both(A, {"ignored": 1, "@type": HOST + G + "Duration", "value": "1.5s"}, registry=registry)
    assert m.type_url == HOST + G + "Duration" and D.from_binary(m.value) == D(seconds=1, nanos=500000000)
    assert m.to_json(registry=registry) == f'{{"@type":"{HOST}{G}Duration","value":"1.500s"}}'
    # Without "value" the object itself goes to the form's reader, "@type" left out.
    assert refused_by_both(A, {"@type": HOST + G + "Timestamp"}, registry=registry) == (
        T, "cannot decode google.protobuf.Timestamp from JSON: {}")
    m = both(A, {"@type": HOST + G + "Struct", "a": 1}, registry=registry)
    assert schema[G + "Struct"].from_binary(m.value) == struct_of(schema, {"a": 1.0})
    # Any within Any, and a Struct payload holding what looks like an Any.
    inner = {"@type": HOST + G + "Timestamp", "value": "1970-01-01T00:00:00Z"}
    m = both(A, {"@type": HOST + G + "Any", "value": inner}, registry=registry)
    assert json.loads(m.to_json(registry=registry)) == {"@type": HOST + G + "Any", "value": inner}
    assert Ts.from_binary(A.from_binary(m.value).value) == Ts()
    m = both(A, {"@type": HOST + G + "Struct", "value": {"x": {"@type": 5}}}, registry=registry)
    assert schema[G + "Struct"].from_binary(m.value) == struct_of(schema, {"x": {"@type": 5.0}})


def test_any_empty_object_and_failures_change_nothing(schema, registry):
    A = schema[G + "Any"]
    m = A(type_url="keep", value=b"\x01")
    m._merge_from_json("{}", registry=registry)
    assert (m.type_url, m.value) == ("keep", b"\x01")
    for doc in ('{"@type": "a/quelta.test.p3.Scalars", "fInt32": "x"}', '{"@type": "a/nope.T"}', '{"a": 1}'):
        with pytest.raises(ValueError):
            m._merge_from_json(doc, registry=registry)
        assert (m.type_url, m.value) == ("keep", b"\x01")


def answering(answer, asked=None):
    def message(name):
        if asked is not None:
            asked.append(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer
    return types.SimpleNamespace(message=message)


class WrongMarshaler:
    _ext_marshaler = 5


ANY = "google.protobuf.Any"
ANY_ERRORS = [
    # (document, registry, outcome)
    ("null", "registry", (T, f"cannot decode {ANY} from JSON: None")),
    ("[1]", "registry", (T, f"cannot decode {ANY} from JSON: [1]")),
    ('"x"', "registry", (T, f"cannot decode {ANY} from JSON: x")),
    ('{"a": 1}', "registry", (V, f"cannot decode {ANY} from JSON: {{'a': 1}}, @type is invalid: None")),
    ('{"@type": 5}', "registry", (V, f"cannot decode {ANY} from JSON: {{'@type': 5}}, @type is invalid: 5")),
    ('{"@type": ""}', "registry", (V, f"cannot decode {ANY} from JSON: {{'@type': ''}}, @type is invalid: ")),
    ('{"@type": null, "x": 1}', "registry",
     (V, f"cannot decode {ANY} from JSON: {{'@type': None, 'x': 1}}, @type is invalid: None")),
    ('{"@type": "a/nope.T"}', "registry", (V, f"cannot decode {ANY} from JSON: a/nope.T is not in the type registry")),
    ('{"@type": "a/quelta.test.p3.Scalars"}', None,
     (V, f"cannot decode {ANY} from JSON: a/quelta.test.p3.Scalars is not in the type registry")),
    ('{"@type": "a/b"}', answering(None), (V, f"cannot decode {ANY} from JSON: a/b is not in the type registry")),
    ('{"@type": "a/b"}', answering(LookupError("asked")), (LookupError, "asked")),
    ('{"@type": "a/b"}', answering(types.SimpleNamespace(type=5)),
     (T, "'int' object is not an instance of 'type'")),
    ('{"@type": "a/b"}', answering(types.SimpleNamespace(type=WrongMarshaler)),
     (T, "'int' object is not an instance of 'MessageMarshaler'")),
    ('{"@type": "a/quelta.test.p3.Scalars", "nope": 1}', "registry",
     (V, "cannot decode quelta.test.p3.Scalars from JSON: key: 'nope' is unknown")),
]


@pytest.mark.parametrize(("doc", "reg", "want"), ANY_ERRORS)
def test_any_refused(schema, registry, doc, reg, want):
    opts = {} if reg is None else {"registry": registry if reg == "registry" else reg}
    assert refused_by_both(schema[G + "Any"], doc, **opts) == want


def test_any_asks_the_registry_for_the_name_after_the_last_slash(schema):
    asked = []
    for url in ("h/x/p.T", "p.T", "h/"):
        outcome(lambda: schema[G + "Any"].from_json(json.dumps({"@type": url}), registry=answering(None, asked)))
    assert asked == ["p.T", "p.T", ""]
    # The unknown keys of the payload follow the call's option.
    reg = quelta.Registry(schema)
    m = schema[G + "Any"].from_json('{"@type": "a/quelta.test.p3.Scalars", "nope": 1, "fBool": true}',
                                    registry=reg, ignore_unknown_fields=True)
    assert m == scalars_any(schema, f_bool=True)


def test_any_payload_with_extensions(schema, registry):
    ext = schema.extensions["quelta.test.ext.e_int32"]
    doc = {"@type": HOST + "quelta.test.ext.Base", "id": 1, "[quelta.test.ext.e_int32]": -5}
    m = both(schema[G + "Any"], doc, registry=registry)
    base = ext.extendee.type.from_binary(m.value)
    assert base.id == 1 and base[ext] == -5
    assert json.loads(m.to_json(registry=registry)) == doc


def node_chain(levels):
    return '{"next":' * levels + "{}" + "}" * levels


@pytest.mark.parametrize("source", SOURCES)
def test_any_depth_starts_again_in_its_payload(schema, registry, source):
    # The payload is read at depth 1 wherever the Any is: the innermost of 99
    # levels below it is at depth 100.
    Event, A = schema["quelta.test.wkt.Event"], schema[G + "Any"]
    for levels, ok in ((99, True), (100, False)):
        payload = f'{{"@type": "a/quelta.test.nesting.Node", "next": {node_chain(levels - 1)}}}'
        for cls, doc in ((A, payload), (Event, f'{{"detail": {payload}}}')):
            got = outcome(lambda: read(cls, doc, source, registry=registry))
            assert got == DEPTH_ERROR if not ok else not isinstance(got, tuple)


def nested_anys(levels):
    return '{"@type": "type.googleapis.com/google.protobuf.Any", "value": ' * levels + "{}" + "}" * levels


@pytest.mark.parametrize("source", SOURCES)
def test_any_within_any_ends_in_order(schema, registry, source):
    A = schema[G + "Any"]
    m = read(A, nested_anys(999), source, registry=registry)
    for _ in range(998):
        m = A.from_binary(m.value)
    assert A.from_binary(m.value) == A()
    # However deep, never a crash; on the tree road also a dict holding itself.
    assert outcome(lambda: read(A, nested_anys(5000), source, registry=registry)) == NESTING_ERROR
    looped = {"@type": HOST + ANY}
    looped["value"] = looped
    assert outcome(lambda: A._from_json_value(looped, registry=registry)) == NESTING_ERROR


def test_any_within_any_in_a_thread(schema, registry):
    A, got = schema[G + "Any"], []
    t = threading.Thread(target=lambda: got.append(outcome(
        lambda: A.from_json(nested_anys(999), registry=registry).type_url)))
    t.start()
    t.join()
    assert got == [HOST + ANY]


# ---- extensions of the well-known types ------------------------------------------------

EXTWKT = "quelta.test.extwkt."


@pytest.mark.parametrize(("name", "doc", "check"), [
    ("detail", {"@type": HOST + G + "Duration", "value": "3s"},
     lambda s, v: s[G + "Duration"].from_binary(v.value) == s[G + "Duration"](seconds=3)),
    ("at", "1970-01-01T00:00:01Z", lambda s, v: v == s[G + "Timestamp"](seconds=1)),
    ("took", ["1s", "-1s"], lambda s, v: [d.seconds for d in v] == [1, -1]),
    ("value", None, lambda s, v: v == value_of(s, None)),
    ("nothing", None, lambda s, v: v is s[G + "NullValue"].NULL_VALUE),
    ("big", "9223372036854775807", lambda s, v: v.value == 2**63 - 1),
    ("big", None, None),
    ("at", None, None),
    ("mask", "aB", lambda s, v: v.paths == ["a_b"]),
])
def test_extensions_of_well_known_types(schema, registry, name, doc, check):
    ext = schema.extensions[EXTWKT + name]
    Base = ext.extendee.type
    m = Base(id=1)
    m[ext] = _initial(schema, name)
    m._merge_from_json(json.dumps({f"[{EXTWKT}{name}]": doc}), registry=registry)
    if check is None:
        assert ext not in m  # a null deletes a singular extension
    else:
        assert check(schema, m[ext])
        again = Base._from_json_value(json.loads(m.to_json(registry=registry)), registry=registry)
        assert again[ext] == m[ext]


def _initial(schema, name):
    """Something the extension held before the read."""
    if name == "took":
        return [schema[G + "Duration"](seconds=9)]
    if name == "nothing":
        return schema[G + "NullValue"].NULL_VALUE
    return {"detail": schema[G + "Any"], "at": schema[G + "Timestamp"], "value": schema[G + "Value"],
            "big": schema[G + "Int64Value"], "mask": schema[G + "FieldMask"]}[name]()


# ---- against Google's json_format ------------------------------------------------------

def canonical_dict(pb, name, data):
    from google.protobuf import json_format

    return json_format.MessageToDict(pb[name].FromString(data), descriptor_pool=pb.pool)


def test_events_against_json_format(schema, pb, registry):
    from google.protobuf import json_format

    Event, name = schema["quelta.test.wkt.Event"], "quelta.test.wkt.Event"

    @SETTINGS
    @given(events())
    def check(fields):
        q, g = build_event(schema, pb, fields)
        text = json_format.MessageToJson(g, indent=None, descriptor_pool=pb.pool)
        from_text = Event.from_json(text, registry=registry)
        from_tree = Event._from_json_value(json.loads(text), registry=registry)
        assert from_text == from_tree
        theirs = json_format.Parse(text, pb[name](), descriptor_pool=pb.pool).SerializeToString()
        # Compared as protobuf reads them back: Any payloads and map order
        # are encoded each side's own way.
        assert canonical_dict(pb, name, from_text.to_binary()) == canonical_dict(pb, name, theirs)
        # And the writer's text reads back to the same message, compared as
        # protobuf reads it too: each encoding of an Any's payload writes its
        # map entries in reverse order, so the payload bytes can differ.
        again = Event.from_json(q.to_json(registry=registry), registry=registry)
        assert canonical_dict(pb, name, again.to_binary()) == canonical_dict(pb, name, from_text.to_binary())

    check()


@pytest.mark.parametrize(("name", "doc"), [
    ("Timestamp", '"2000-02-29T23:59:59.5+08:30"'), ("Timestamp", '"0001-01-01T00:00:00Z"'),
    ("Timestamp", '"9999-12-31T23:59:59.999999999Z"'), ("Duration", '"-0.000001s"'),
    ("Duration", '"-315576000000s"'), ("FieldMask", '"a.bC,dEF"'), ("FieldMask", '""'),
    ("Struct", '{"a": {"b": [null, 1, "x", false]}}'), ("ListValue", "[[], {}]"), ("Value", "null"),
    ("Int64Value", "-5"), ("UInt64Value", '"18446744073709551615"'), ("FloatValue", '"-Infinity"'),
    ("BytesValue", '"_-8="'), ("BoolValue", "true"), ("StringValue", '"\\u00e9"'), ("Int32Value", '"-7"'),
])
def test_documents_against_json_format(schema, pb, name, doc):
    from google.protobuf import json_format

    theirs = json_format.Parse(doc, pb[G + name]()).SerializeToString()
    ours = both(schema[G + name], doc).to_binary()
    assert canonical_dict(pb, G + name, ours) == canonical_dict(pb, G + name, theirs)
