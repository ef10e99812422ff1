"""from_json, _from_json_value and _merge_from_json: their arguments, the
nesting limit, values that are no object, the types with a special JSON
form among fields, and the text input: every syntax error with its byte offset."""

import json

import pytest

import _quelta_ext as ext
from support.builders import S, classes, field, message_desc, message_value, scalar
from support.jsonread import SOURCES, outcome, read

V, T = ValueError, TypeError
DecodeError = json.JSONDecodeError


@pytest.fixture(scope="module")
def Node(schema):
    return schema["quelta.test.nesting.Node"]


def test_empty_object_gives_the_defaults(schema):
    for name in ("quelta.test.p3.Scalars", "quelta.test.p2.Defaults", "quelta.test.maps.Values"):
        cls = schema[name]
        assert cls.from_json("{}") == cls() == cls._from_json_value({})


def chain(levels: int) -> str:
    """A Node with `levels` levels of `next` below it."""
    return '{"next":' * levels + "{}" + "}" * levels


@pytest.mark.parametrize("source", SOURCES)
def test_nesting_limit(Node, source):
    m = read(Node, chain(100), source)
    for _ in range(100):
        m = m.next
    assert m == Node()
    too_deep = (RecursionError, "exceeded maximum recursion depth 100 while parsing message")
    assert outcome(lambda: read(Node, chain(101), source)) == too_deep
    # The limit counts messages, whichever way they nest.
    assert outcome(lambda: read(Node, '{"children":[' * 101 + "{}" + "]}" * 101, source)) == too_deep
    assert outcome(lambda: read(Node, '{"byName":{"k":' * 101 + "{}" + "}}" * 101, source)) == too_deep
    assert outcome(lambda: read(Node, '{"left":' * 101 + "{}" + "}" * 101, source)) == too_deep


def test_nesting_limit_is_reached_before_reading_on(Node):
    # The level beyond the limit fails before its value is looked at.
    got = outcome(lambda: Node.from_json('{"next":' * 101 + "[" + "}" * 101))
    assert got == (RecursionError, "exceeded maximum recursion depth 100 while parsing message")


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("doc, shown", [("[1,2]", "[1, 2]"), ("null", "None"), ('"abc"', "abc"), ("42", "42"),
                                        ("4.5", "4.5"), ("true", "True")])
def test_not_an_object(schema, source, doc, shown):
    Middle = schema["quelta.test.nesting.Outer.Middle"]
    assert outcome(lambda: read(Middle, doc, source)) == (T, f"cannot decode Outer.Middle from JSON: {shown}")
    # A nested message is named the same way (a null there clears the field).
    Outer = schema["quelta.test.nesting.Outer"]
    if doc != "null":
        assert outcome(lambda: read(Outer, f'{{"middle": {doc}}}', source)) == (
            T, f"cannot decode Outer.Middle from JSON: {shown}")


def test_no_json_value(schema):
    Middle = schema["quelta.test.nesting.Outer.Middle"]
    assert outcome(lambda: Middle._from_json_value((1, 2))) == (T, "unexpected type in JSON tree: <class 'tuple'>")
    assert outcome(lambda: Middle._from_json_value({"inner": b"x"})) == (
        T, "unexpected type in JSON tree: <class 'bytes'>")


def test_rejected_values_are_bounded(schema):
    # The refused value is turned into a Python value for the message; that
    # conversion has a nesting bound of its own.
    Middle = schema["quelta.test.nesting.Outer.Middle"]
    assert outcome(lambda: Middle.from_json("[" * 1001 + "]" * 1001))[0] is RecursionError
    nested = []
    for _ in range(2000):
        nested = [nested]
    assert outcome(lambda: Middle._from_json_value(nested))[0] is RecursionError
    looped = []
    looped.append(looped)
    assert outcome(lambda: Middle._from_json_value({"inners": looped}))[0] is RecursionError


@pytest.mark.parametrize("source", SOURCES)
def test_special_forms_are_not_read_as_objects(schema, source):
    # An object where a well-known type has another form is that form's
    # error, named by the full name; a form that is an object is read as one.
    Event = schema["quelta.test.wkt.Event"]
    assert outcome(lambda: read(Event, {"at": {}}, source)) == (
        T, "cannot decode google.protobuf.Timestamp from JSON: {}")
    assert outcome(lambda: read(Event, {"count": {}}, source)) == (
        T, "unexpected json type: <class 'dict'> for field google.protobuf.Int32Value.value")
    assert read(Event, {"meta": {}}, source).meta == schema["google.protobuf.Struct"]()
    # Null: a Value field holds the null value, other message fields are cleared.
    m = read(Event, {"value": None, "at": None, "nothing": {}}, source)
    assert m.value.kind.field == "null_value" and m.at is None and m.nothing is not None


def test_arguments(schema):
    Scalars = schema["quelta.test.p3.Scalars"]
    m = Scalars()
    assert Scalars.from_json(json="{}", ignore_unknown_fields=False, registry=None) == m
    assert Scalars._from_json_value(data={}) == m
    assert m._merge_from_json(json='{"fInt32": 1}', registry=None) is None and m.f_int32 == 1
    cases = [
        (lambda: Scalars.from_json(), (T, "NativeMessage.from_json() missing 1 required positional argument: 'json'")),
        (lambda: Scalars.from_json("{}", False), (T, "NativeMessage.from_json() takes 1 positional arguments but 2 were given")),
        (lambda: Scalars._from_json_value({}, x=1), (T, "NativeMessage._from_json_value() got an unexpected keyword argument 'x'")),
        (lambda: m._merge_from_json("{}", json="{}"), (T, "NativeMessage._merge_from_json() got multiple values for argument 'json'")),
        (lambda: Scalars.from_json("{}", ignore_unknown_fields=1), (T, "'int' object is not an instance of 'bool'")),
        (lambda: Scalars.from_json(123), (T, "json must be str, bytes, or bytearray, got <class 'int'>")),
        (lambda: Scalars.from_json(memoryview(b"{}")), (T, "json must be str, bytes, or bytearray, got <class 'memoryview'>")),
        (lambda: m._merge_from_json(None), (T, "json must be str, bytes, or bytearray, got <class 'NoneType'>")),
    ]
    for fn, want in cases:
        assert outcome(fn) == want
    with pytest.raises(TypeError) as e:
        Scalars.from_json("{}", ignore_unknown_fields="yes")
    assert e.value.__notes__ == ["while processing 'ignore_unknown_fields'"]
    with pytest.raises(UnicodeEncodeError):
        Scalars.from_json('{"fString": "\ud800"}')


def test_instance_made_before_the_json_is_looked_at(schema):
    Scalars = schema["quelta.test.p3.Scalars"]
    made = []

    class Counted(Scalars):
        __slots__ = ()

        def __new__(cls):
            made.append(cls)
            return super().__new__(cls)

    with pytest.raises(TypeError, match="json must be str"):
        Counted.from_json(123)
    assert made == [Counted]
    assert type(Counted.from_json('{"fInt32": 3}')) is Counted


def test_classes_without_a_marshaler():
    class Unprepared(ext.NativeMessage):
        pass

    class Wrong(ext.NativeMessage):
        _ext_marshaler = 5

    assert outcome(lambda: Unprepared.from_json("{}"))[0] is AttributeError
    assert outcome(lambda: Wrong._from_json_value({})) == (T, "'int' object is not an instance of 'MessageMarshaler'")
    assert outcome(lambda: Unprepared()._merge_from_json("{}"))[0] is AttributeError


@pytest.mark.parametrize("payload", [str, lambda s: s.encode(), lambda s: bytearray(s.encode())])
def test_text_forms_agree(schema, payload):
    Scalars = schema["quelta.test.p3.Scalars"]
    doc = ' {"fString": "h\u00e9", "fInt32": 1}\t\r\n '
    assert Scalars.from_json(payload(doc)) == Scalars(f_string="h\u00e9", f_int32=1)
    m = Scalars()
    m._merge_from_json(payload(doc))
    assert m.f_int32 == 1


@pytest.fixture(scope="module")
def Syntax():
    return classes(message_desc("sx.M", [
        field(1, "x", scalar(S.STRING)),
        field(2, "n", scalar(S.INT32)),
        field(3, "r", __import__("support.builders", fromlist=["repeated"]).repeated(S.INT32)),
        field(4, "d", scalar(S.DOUBLE)),
        field(5, "b", scalar(S.BOOL)),
    ]))[0]


# (JSON text, the parser's message, the byte offset)
SYNTAX_ERRORS = [
    ("", "EOF while parsing a value", 0),
    (" \t\r\n", "EOF while parsing a value", 4),
    ('{"x":', "EOF while parsing a value", 5),
    ('{"x":nul', "EOF while parsing a value", 8),
    ('{"n":-', "EOF while parsing a value", 6),
    ('{"r":[1,', "EOF while parsing a value", 8),
    ('{"r":[1', "EOF while parsing a list", 7),
    ('{"r":[', "EOF while parsing a list", 6),
    ("{", "EOF while parsing an object", 1),
    ('{"x"', "EOF while parsing an object", 4),
    ('{"x":"a"', "EOF while parsing an object", 8),
    ('{"x":"ab', "EOF while parsing a string", 8),
    ('{"x":"\\', "EOF while parsing a string", 7),
    ('{"x" 1}', "expected `:`", 5),
    ('{"r":[1 2]}', "expected `,` or `]`", 8),
    ('{"x":"a" "n":1}', "expected `,` or `}`", 9),
    ('{"x":nulx}', "expected ident", 8),
    ('{"b":trUe}', "expected ident", 7),
    ('{"n":+1}', "expected value", 5),
    ('{"d":NaN}', "expected value", 5),
    ('{"d":Infinity}', "expected value", 5),
    ('{"n":]', "expected value", 5),
    ("\ufeff{}", "expected value", 0),
    ('{"x":"\\q"}', "invalid escape", 7),
    ('{"n":01}', "invalid number", 6),
    ('{"n":-x}', "invalid number", 6),
    ('{"n":1.}', "invalid number", 7),
    ('{"n":1e}', "invalid number", 7),
    ('{"d":-Infinity}', "invalid number", 6),
    ('{"n":' + "1" * 4301 + "}", "number out of range", 5 + 4301),
    ('{"x":"\\udc00"}', "invalid unicode code point", 6),
    ('{"x":"a\nb"}', "control character (\\u0000-\\u001F) found while parsing a string", 7),
    ("{1:2}", "key must be a string", 1),
    ('{"x":"a",1}', "key must be a string", 9),
    ('{"x":"\\ud800x"}', "lone leading surrogate in hex escape", 12),
    ('{"x":"\\ud800\\u0041"}', "lone leading surrogate in hex escape", 12),
    ('{"r":[1,]}', "trailing comma", 8),
    ('{"x":"a",}', "trailing comma", 9),
    ("{} x", "trailing characters", 3),
    ("{}{}", "trailing characters", 2),
    ('{"x": "\u00e9" y', "expected `,` or `}`", 11),  # a byte offset: the character index is 10
    ('{"x": "\u00e9"} y', "trailing characters", 12),
    ('{"x":"\\u12"}', "unexpected end of hex escape", 10),
]


@pytest.mark.parametrize("doc, message, offset", SYNTAX_ERRORS, ids=lambda v: repr(v)[:30])
def test_syntax_errors(Syntax, doc, message, offset):
    with pytest.raises(DecodeError) as e:
        Syntax.from_json(doc)
    assert (e.value.msg, e.value.pos, e.value.doc) == (message, offset, doc)
    with pytest.raises(DecodeError) as b:
        Syntax.from_json(bytearray(doc.encode()))
    assert (b.value.msg, b.value.pos, b.value.doc) == (message, offset, doc)


def test_syntax_error_documents(Syntax):
    # The position is a byte offset: é takes two bytes, so y is at 12, one past its index in the str.
    with pytest.raises(DecodeError) as e:
        Syntax.from_json('{"x": "\u00e9"} y')
    assert (e.value.pos, e.value.lineno, e.value.colno) == (12, 1, 13)
    # Bytes that are not UTF-8 show as U+FFFD in the document.
    with pytest.raises(DecodeError) as e:
        Syntax.from_json(b'{"x": "\xff\xfe"}')
    assert (e.value.msg, e.value.pos, e.value.doc) == ("invalid unicode code point", 7, '{"x": "\ufffd\ufffd"}')


def test_skipped_values_nest_200_deep(Syntax):
    def skipped(levels, inner):
        return Syntax.from_json('{"zz":' + "[" * levels + inner + "]" * levels + ',"n":1}', ignore_unknown_fields=True)

    assert skipped(200, "1").n == 1
    # An empty container passes at any depth.
    assert skipped(201, "").n == 1
    with pytest.raises(DecodeError) as e:
        skipped(201, "1")
    assert (e.value.msg, e.value.pos) == ("recursion limit exceeded", 6 + 201)
