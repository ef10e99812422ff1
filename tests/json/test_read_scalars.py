"""Scalar field values read from JSON, from text and from a tree of Python
values: the accepted forms of each scalar type, the range checks and every
error text with its field suffix."""

import enum
import math

import pytest

from support.jsonread import SOURCES, outcome, read

V, T, O = ValueError, TypeError, OverflowError


@pytest.fixture(scope="module")
def Scalars(schema):
    return schema["quelta.test.p3.Scalars"]


def suffix(field):
    return f" for field quelta.test.p3.Scalars.{field}"


# (field, JSON value, the value stored, or (class, message without the suffix))
CASES = [
    # double: numbers, the three words, decimal text
    ("f_double", 1, 1.0),
    ("f_double", 1.5, 1.5),
    ("f_double", "1.5", 1.5),
    ("f_double", "1e3", 1000.0),
    ("f_double", "+2", 2.0),
    ("f_double", ".5", 0.5),
    ("f_double", "Infinity", math.inf),
    ("f_double", "-Infinity", -math.inf),
    ("f_double", " 1.5", (V, "invalid float/double value:  1.5")),
    ("f_double", "1.5\u00a0", (V, "invalid float/double value: 1.5\u00a0")),
    ("f_double", "", (V, "invalid float/double value: ")),
    ("f_double", "1.5x", (V, "invalid float/double value: 1.5x")),
    ("f_double", "infinity", (V, "unexpected infinite/NaN number")),
    ("f_double", "nan", (V, "unexpected infinite/NaN number")),
    ("f_double", "1e999", (V, "unexpected infinite/NaN number")),
    ("f_double", True, (T, "unexpected json type: <class 'bool'>")),
    ("f_double", [1], (T, "unexpected json type: <class 'list'>")),
    ("f_double", {"a": 1}, (T, "unexpected json type: <class 'dict'>")),
    # float: the range of single precision, the double kept unrounded
    ("f_float", 1.1, 1.1),
    ("f_float", 3.4028234663852886e38, 3.4028234663852886e38),
    ("f_float", "Infinity", math.inf),
    ("f_float", 3.4028235e38, (O, "float value out of range: 340282350000000000000000000000000000000")),
    ("f_float", -1e39, (O, "float value out of range: -1" + "0" * 39)),
    ("f_float", "1e39", (O, "float value out of range: 1" + "0" * 39)),
    # 32-bit integers
    ("f_int32", 2147483647, 2147483647),
    ("f_int32", -2147483648, -2147483648),
    ("f_int32", "2147483647", 2147483647),
    ("f_int32", "-0", 0),
    ("f_int32", "1e3", 1000),
    ("f_int32", "-2.0", -2),
    ("f_int32", "1_000", 1000),
    ("f_int32", "\u0661\u0662", 12),  # decimal digits of another script, as int() takes them
    ("f_int32", 5.0, 5),
    ("f_int32", 2147483648, (O, "value 2147483648 out of range for int32")),
    ("f_int32", "-2147483649", (O, "value -2147483649 out of range for int32")),
    ("f_int32", 1e20, (O, "value 100000000000000000000 out of range for int32")),
    ("f_int32", 1.5, (V, "expected integer, got non-integer float: 1.5")),
    ("f_int32", "1.5", (V, "invalid integer value: '1.5'")),
    ("f_int32", "abc", (V, "invalid integer value: 'abc'")),
    ("f_int32", "1__0", (V, "invalid integer value: '1__0'")),
    ("f_int32", " 1", (V, "invalid integer value:  1")),
    ("f_int32", "1\u3000", (V, "invalid integer value: 1\u3000")),
    ("f_int32", "", (V, "invalid integer value: ")),
    ("f_int32", True, (T, "unexpected json type: <class 'bool'>")),
    ("f_int32", [], (T, "unexpected json type: <class 'list'>")),
    ("f_sint32", 2147483648, (O, "value 2147483648 out of range for int32")),
    ("f_sfixed32", -2147483649, (O, "value -2147483649 out of range for int32")),
    ("f_uint32", 4294967295, 4294967295),
    ("f_uint32", -1, (O, "value -1 out of range for uint32")),
    ("f_fixed32", "4294967296", (O, "value 4294967296 out of range for uint32")),
    # 64-bit integers, as numbers and as the strings the mapping writes
    ("f_int64", "9223372036854775807", 9223372036854775807),
    ("f_int64", "-9223372036854775808", -9223372036854775808),
    ("f_int64", -9223372036854775808, -9223372036854775808),
    ("f_int64", "9223372036854775808", (O, "value 9223372036854775808 out of range for int64")),
    ("f_int64", 9.223372036854776e18, (O, "value 9223372036854775808 out of range for int64")),
    ("f_int64", "123456789012345678901", (O, "value 123456789012345678901 out of range for int64")),
    ("f_sint64", -9223372036854775809, (O, "value -9223372036854775809 out of range for int64")),
    ("f_sfixed64", "1e18", 10**18),
    ("f_uint64", 18446744073709551615, 18446744073709551615),
    ("f_uint64", "18446744073709551615", 18446744073709551615),
    ("f_uint64", "18446744073709551616", (O, "value 18446744073709551616 out of range for uint64")),
    ("f_uint64", -1, (O, "value -1 out of range for uint64")),
    ("f_fixed64", "-0", 0),
    ("f_fixed64", "-1", (O, "value -1 out of range for uint64")),
    # bool, string, bytes
    ("f_bool", True, True),
    ("f_bool", False, False),
    ("f_bool", "true", (T, "unexpected json type: <class 'str'>")),
    ("f_bool", 1, (T, "unexpected json type: <class 'int'>")),
    ("f_string", "h\u00e9llo \U0001f600", "h\u00e9llo \U0001f600"),
    ("f_string", "", ""),
    ("f_string", 1, (T, "expected string got: <class 'int'>")),
    ("f_string", 1.5, (T, "expected string got: <class 'float'>")),
    ("f_bytes", "aGk=", b"hi"),
    ("f_bytes", "aGk", b"hi"),
    ("f_bytes", "aGl=", b"hi"),
    ("f_bytes", "aGk+", b"hi>"),
    ("f_bytes", "aGk-", b"hi>"),
    ("f_bytes", "_-8=", b"\xff\xef"),
    ("f_bytes", "", b""),
    ("f_bytes", "a+b-", (V, "invalid base64 data")),
    ("f_bytes", "aGk=\n", (V, "invalid base64 data")),
    ("f_bytes", "aG=k", (V, "invalid base64 data")),
    ("f_bytes", "aGk==", (V, "invalid base64 data")),
    ("f_bytes", "a", (V, "invalid base64 data")),
    ("f_bytes", "\u00e9AAA", (V, "invalid base64 data")),
    ("f_bytes", 1, (T, "expected base64-encoded string got: <class 'int'>")),
]


def expected(field, want):
    if isinstance(want, tuple):
        return want[0], want[1] + suffix(field)
    return want


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("field, value, want", CASES, ids=lambda v: repr(v)[:40])
def test_scalar_value(Scalars, source, field, value, want):
    key = Scalars._desc._fields_by_name[field].json_name
    got = outcome(lambda: getattr(read(Scalars, {key: value}, source), field))
    want = expected(field, want)
    assert got == want
    if not isinstance(want, tuple):
        assert type(got) is type(want)
        if isinstance(want, float):
            assert math.copysign(1, got) == math.copysign(1, want)


@pytest.mark.parametrize("source", SOURCES)
def test_special_floats(Scalars, source):
    m = read(Scalars, {"fDouble": "NaN", "fFloat": -0.0}, source)
    assert math.isnan(m.f_double)
    assert m.f_float == 0 and math.copysign(1, m.f_float) == -1


def test_text_limits(Scalars):
    # An integer part of 4301 digits is a syntax error; one of 4300 is read
    # and then refused by the range check. A double overflows to infinity.
    digits = "9" * 4300
    assert outcome(lambda: Scalars.from_json('{"fInt64":%s}' % digits)) == (
        O, f"value {digits} out of range for int64" + suffix("f_int64"))
    got = outcome(lambda: Scalars.from_json('{"fInt64":9%s}' % digits))
    assert got[0].__name__ == "JSONDecodeError" and got[1].startswith("number out of range")
    assert outcome(lambda: Scalars.from_json('{"fDouble":1e400}')) == (
        V, "unexpected infinite/NaN number" + suffix("f_double"))


class Level(enum.IntEnum):
    HIGH = 7


class Text(str):
    pass


def test_tree_keeps_its_objects(Scalars):
    # The tree's own int and str objects are stored, subclasses included.
    s = Text("x")
    m = Scalars._from_json_value({"fInt32": Level.HIGH, "fString": s, "fDouble": 3})
    assert m.f_int32 is Level.HIGH and m.f_string is s
    assert m.f_double == 3.0 and type(m.f_double) is float


def test_tree_only_errors(Scalars):
    # Python values no JSON text can give, and the interpreter's own errors.
    assert outcome(lambda: Scalars._from_json_value({"fDouble": 10**400})) == (
        O, "int too large to convert to float")
    assert outcome(lambda: Scalars._from_json_value({"fInt32": math.nan})) == (
        V, "expected integer, got non-integer float: nan" + suffix("f_int32"))
    assert outcome(lambda: Scalars._from_json_value({"fDouble": math.inf})) == (
        V, "unexpected infinite/NaN number" + suffix("f_double"))
    assert outcome(lambda: Scalars._from_json_value({"fInt32": (1,)})) == (
        T, "unexpected type in JSON tree: <class 'tuple'>")
    assert outcome(lambda: Scalars._from_json_value({"fBytes": "\ud800"}))[0] is UnicodeEncodeError
