"""Writing single values as JSON: every scalar type's range and accepted
types, float32 bounds, NaN and the infinities, -0.0, base64 padding, open
and closed enums, NullValue and message values, through both methods."""

import enum as pyenum
import math
from decimal import Decimal

import pytest

from _quelta_ext import Oneof
from support.json_out import refused, written
from support.wkt_values import G

P2 = "quelta.test.p2.Scalars"
P3 = "quelta.test.p3.Scalars"

MyInt = type("MyInt", (int,), {})
MyStr = type("MyStr", (str,), {})
MyBytes = type("MyBytes", (bytes,), {})


# NumPy 2's scalars are subclasses that repr as "np.float64(1e-05)".
class ReprFloat(float):
    def __repr__(self):
        return f"np.float64({float.__repr__(self)})"


class ReprInt(int):
    def __repr__(self):
        return f"np.int64({int.__repr__(self)})"


class Small(pyenum.IntEnum):
    FIVE = 5


def one(cls, name, value):
    """A message with one field set by assignment (which marks presence, None included)."""
    m = cls()
    setattr(m, name, value)
    return m


def camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(p.capitalize() for p in rest)


# Explicit presence: every value set is written, defaults included.
SCALARS = [
    ("f_int32", 2147483647, "2147483647"),
    ("f_int32", -2147483648, "-2147483648"),
    ("f_int32", 0, "0"),
    ("f_int32", MyInt(-7), "-7"),
    ("f_int32", Small.FIVE, "5"),
    ("f_sint32", -1, "-1"),
    ("f_sfixed32", -2147483648, "-2147483648"),
    ("f_uint32", 4294967295, "4294967295"),
    ("f_fixed32", 4294967295, "4294967295"),
    ("f_int64", -2**63, '"-9223372036854775808"'),
    ("f_int64", 2**63 - 1, '"9223372036854775807"'),
    ("f_int64", 2**59, '"576460752303423488"'),
    ("f_sint64", MyInt(-3), '"-3"'),
    ("f_sfixed64", -1, '"-1"'),
    ("f_uint64", 2**64 - 1, '"18446744073709551615"'),
    ("f_uint64", 2**63, '"9223372036854775808"'),
    ("f_fixed64", 0, '"0"'),
    ("f_bool", True, "true"),
    ("f_bool", False, "false"),
    ("f_float", 3.4028234663852886e38, "3.4028234663852886e+38"),
    ("f_float", -3.4028234663852886e38, "-3.4028234663852886e+38"),
    ("f_float", 0.1, "0.1"),
    ("f_float", math.inf, '"Infinity"'),
    ("f_float", -math.inf, '"-Infinity"'),
    ("f_float", math.nan, '"NaN"'),
    ("f_float", 5, "5"),
    ("f_double", -0.0, "-0.0"),
    ("f_double", 0.0, "0.0"),
    ("f_double", 1e16, "1e+16"),
    ("f_double", 1e15, "1000000000000000.0"),
    ("f_double", 1e-5, "1e-05"),
    ("f_double", 0.0001, "0.0001"),
    ("f_double", 2.5e-07, "2.5e-07"),
    ("f_double", -1.7976931348623157e308, "-1.7976931348623157e+308"),
    ("f_double", 10**20, "100000000000000000000"),
    ("f_double", Decimal("1.5"), "1.5"),
    ("f_double", ReprFloat(2.5), "2.5"),
    ("f_double", ReprFloat(1e300), "1e+300"),
    ("f_double", ReprFloat(1e-05), "1e-05"),
    ("f_double", ReprInt(2**70), str(2**70)),
    ("f_double", math.nan, '"NaN"'),
    ("f_string", "", '""'),
    ("f_string", 'q"b\\s/\t\x01\x1f\x7f', r'"q\"b\\s/\t\u0001\u001f' + '\x7f"'),
    ("f_string", "é\u2028€😀", '"é\u2028€😀"'),
    ("f_string", MyStr("sub"), '"sub"'),
    ("f_bytes", b"", '""'),
    ("f_bytes", b"a", '"YQ=="'),
    ("f_bytes", b"ab", '"YWI="'),
    ("f_bytes", b"abc", '"YWJj"'),
    ("f_bytes", b"\xfb\xff\xbf", '"+/+/"'),
    ("f_bytes", bytearray(b"ab"), '"YWI="'),
    ("f_bytes", MyBytes(b"abcd"), '"YWJjZA=="'),
]


@pytest.mark.parametrize(("name", "value", "text"), SCALARS)
def test_scalar(schema, name, value, text):
    assert written(one(schema[P2], name, value)) == f'{{"{camel(name)}":{text}}}'


def test_repeated_scalars_are_written_alike(schema):
    # The same values as list items, in the list's own loop.
    R = schema["quelta.test.p3.Repeated"]
    m = R(packed_default=[2147483647, -2147483648, MyInt(3)], doubles=[-0.0, math.nan, 10**20, 0.1, ReprFloat(1e300)],
          strings=["a", 'q"\n', "é", MyStr("s")], blobs=[b"", b"a", bytearray(b"ab")], bools=[True, False],
          zigzag=[-2**63, 2**63 - 1], fixed=[0, 4294967295])
    assert written(m) == (
        '{"packedDefault":[2147483647,-2147483648,3],"doubles":[-0.0,"NaN",100000000000000000000,0.1,1e+300],'
        r'"strings":["a","q\"\n","é","s"],"blobs":["","YQ==","YWI="],"fixed":[0,4294967295],'
        '"zigzag":["-9223372036854775808","9223372036854775807"],"bools":[true,false]}')


SCALAR_ERRORS = [
    ("f_int32", 2147483648, OverflowError, "value 2147483648 out of range for int32"),
    ("f_sint32", -2**31 - 1, OverflowError, "value -2147483649 out of range for int32"),
    ("f_sfixed32", 2**70, OverflowError, f"value {2**70} out of range for int32"),
    ("f_int32", True, TypeError, "expected int, got <class 'bool'>"),
    ("f_int32", 5.0, TypeError, "expected int, got <class 'float'>"),
    ("f_int32", None, TypeError, "expected int, got <class 'NoneType'>"),
    ("f_uint32", -1, OverflowError, "value -1 out of range for uint32"),
    ("f_fixed32", 2**32, OverflowError, "value 4294967296 out of range for uint32"),
    ("f_int64", 2**63, OverflowError, "value 9223372036854775808 out of range for int64"),
    ("f_sfixed64", -2**63 - 1, OverflowError, "value -9223372036854775809 out of range for int64"),
    ("f_sint64", "1", TypeError, "expected int, got <class 'str'>"),
    ("f_uint64", -1, OverflowError, "value -1 out of range for uint64"),
    ("f_fixed64", 2**64, OverflowError, "value 18446744073709551616 out of range for uint64"),
    ("f_uint64", False, TypeError, "expected int, got <class 'bool'>"),
    ("f_float", 3.5e38, OverflowError, "value 3.5e+38 out of range for float"),
    ("f_float", -3.5e38, OverflowError, "value -3.5e+38 out of range for float"),
    ("f_float", 10**39, OverflowError, f"value {10**39} out of range for float"),
    ("f_float", True, TypeError, "expected float, got <class 'bool'>"),
    ("f_double", True, TypeError, "expected float, got <class 'bool'>"),
    ("f_double", "1.0", TypeError, "expected float, got <class 'str'>"),
    ("f_double", 10**400, TypeError, "expected float, got <class 'int'>"),
    ("f_bool", 1, TypeError, "expected bool, got <class 'int'>"),
    ("f_string", b"x", TypeError, "expected str, got <class 'bytes'>"),
    ("f_bytes", "x", TypeError, "expected bytes, got <class 'str'>"),
    ("f_bytes", memoryview(b"x"), TypeError, "expected bytes, got <class 'memoryview'>"),
]


def test_number_subclasses_are_written_by_value_everywhere(schema):
    # Their own repr is no JSON: every place that writes a number writes the value.
    V = schema[G + "Value"]
    cases = [
        (schema[P3](f_double=ReprFloat(1e-05)), '{"fDouble":1e-05}'),
        (schema["quelta.test.p3.Repeated"](doubles=[ReprFloat(1e300), ReprInt(-(2**70))]),
         f'{{"doubles":[1e+300,{-(2**70)}]}}'),
        (schema["quelta.test.maps.Values"](v_double={"k": ReprFloat(2.5e-07)}), '{"vDouble":{"k":2.5e-07}}'),
        (schema[G + "DoubleValue"](value=ReprFloat(1e16)), "1e+16"),
        (schema[G + "Struct"](fields={"a": V(kind=Oneof("number_value", ReprFloat(1e-300))),
                                      "b": V(kind=Oneof("number_value", ReprInt(2**64)))}),
         f'{{"a":1e-300,"b":{2**64}}}'),
    ]
    for m, text in cases:
        assert written(m) == text


@pytest.mark.parametrize(("name", "value", "exc_type", "text"), SCALAR_ERRORS)
def test_scalar_refused(schema, name, value, exc_type, text):
    refused(one(schema[P2], name, value), exc_type, text)
    # The same in a list, a map and a oneof member, without field context.
    R, V = schema["quelta.test.p3.Repeated"], schema["quelta.test.maps.Values"]
    if name == "f_int32":
        refused(R(packed_default=[1, value]), exc_type, text)
        refused(V(v_int32={"k": value}), exc_type, text)


def test_lone_surrogate(schema):
    m = schema[P3](f_string="a\ud800b")
    with pytest.raises(UnicodeEncodeError):
        m.to_json()
    # The value builder passes the str itself on: no UTF-8 is made.
    assert m._to_json_value()["fString"] is m.f_string
    with pytest.raises(UnicodeEncodeError):
        schema["quelta.test.maps.Keys"](k_string={"\udc80": "x"}).to_json()


def test_builder_values_are_the_fields_objects(schema):
    s, f, d = MyStr("sub"), ReprFloat(1e300), Decimal("2.5")
    got = schema[P2](f_string=s, f_double=f, f_int32=MyInt(4))._to_json_value()
    assert got["fString"] is s and got["fDouble"] is f
    assert type(got["fInt32"]) is int and got["fInt32"] == 4
    assert schema[P2](f_double=d)._to_json_value()["fDouble"] is d


def test_float_kinds_at_their_bounds(schema):
    # Values inside float32's range are written with the double's digits.
    m = schema[P2](f_float=1.401298464324817e-45, f_double=5e-324)
    assert written(m) == '{"fDouble":5e-324,"fFloat":1.401298464324817e-45}'


ENUMS = [
    # (field, value, options, text)
    ("f_color", 2, {}, '"COLOR_GREEN"'),
    ("f_color", -1, {}, '"COLOR_NEGATIVE"'),
    ("f_color", -2**31, {}, '"COLOR_MIN"'),
    ("f_color", 1, {}, '"COLOR_CRIMSON"'),  # an alias: the last declared name of the number
    ("f_color", 99, {}, "99"),              # open: an unknown number as it is
    ("f_color", 2**31, {}, "2147483648"),
    ("f_color", -2**70, {}, str(-2**70)),
    ("f_color", 3, {"print_enums_as_ints": True}, "3"),
    ("f_color", MyInt(2), {}, '"COLOR_GREEN"'),
]


@pytest.mark.parametrize(("name", "value", "opts", "text"), ENUMS)
def test_open_enum(schema, name, value, opts, text):
    assert written(schema[P3](**{name: value}), **opts) == f'{{"fColor":{text}}}'


def test_enum_members_and_closed_enums(schema):
    Color, Level = schema["quelta.test.p3.Color"], schema["quelta.test.p2.Level"]
    assert written(schema[P3](f_color=Color.COLOR_BLUE)) == '{"fColor":"COLOR_BLUE"}'
    assert written(schema[P2](f_level=Level.LEVEL_HIGH)) == '{"fLevel":"LEVEL_HIGH"}'
    assert written(schema[P2](f_level=-3)) == '{"fLevel":"LEVEL_NEGATIVE"}'
    assert written(schema[P2](f_level=10), print_enums_as_ints=True) == '{"fLevel":10}'
    for value, opts in ((7, {}), (7, {"print_enums_as_ints": True})):
        refused(schema[P2](f_level=value), ValueError, "invalid enum value 7 for enum quelta.test.p2.Level", **opts)
    refused(schema[P2](f_level=2**40), ValueError, f"invalid enum value {2**40} for enum quelta.test.p2.Level")
    closed = schema["quelta.test.p2.ClosedEnumMap"]
    refused(closed(shade_list=[1, 3]), ValueError, "invalid enum value 3 for enum quelta.test.p2.Shade")


@pytest.mark.parametrize("value", [True, 1.0, "COLOR_RED", None])
def test_enum_refuses_non_ints(schema, value):
    refused(one(schema["quelta.test.p3.Optionals"], "o_color", value), TypeError,
            f"expected int for enum quelta.test.p3.Color, got {type(value)}")


def test_null_value(schema):
    Event = schema["quelta.test.wkt.Event"]
    for opts in ({}, {"print_enums_as_ints": True}):
        assert written(Event(), always_emit_implicit=True, **opts) == (
            '{"null":null,"history":[],"extra":{},"color":%s}' % ("0" if opts else '"COLOR_UNSPECIFIED"'))
    # Open: any number is a NullValue.
    assert written(Event(null=5)) == '{"null":null}'


def test_message_values(schema):
    S, O = schema[P3], schema["quelta.test.p3.Optionals"]
    assert written(S(f_message=S())) == '{"fMessage":{}}'
    assert written(O(o_message=S(f_int32=1, f_message=S(f_bool=True)))) == (
        '{"oMessage":{"fInt32":1,"fMessage":{"fBool":true}}}')
    for wrong in (O(), 5):
        refused(S(f_message=wrong), TypeError, f"expected 'quelta.test.p3.Scalars', got {type(wrong)}")
    # None in a list of messages is not a message.
    refused(schema["quelta.test.p3.Repeated"](messages=[S(), None]), TypeError,
            "expected 'quelta.test.p3.Scalars', got <class 'NoneType'>")
    # Passes the instance test, but has no native layout.
    impostor = type("Impostor", (), {"__class__": property(lambda self: S)})()
    refused(S(f_message=impostor), TypeError, "'Impostor' object is not an instance of 'NativeMessage'")
