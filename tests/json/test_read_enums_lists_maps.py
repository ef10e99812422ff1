"""Enum values, list items and map entries read from JSON, from text and
from trees: names and numbers an enum does not define, nulls inside arrays
and objects, map keys of every type."""

import pytest

from quelta import _descriptors as d
from quelta import _factory
from support.builders import S, classes, enum, enum_value, field, map_of, message_desc, message_value, repeated
from support.jsonread import SOURCES, outcome, read

V, T = ValueError, TypeError


@pytest.fixture(scope="module")
def p3(schema):
    return schema["quelta.test.p3.Scalars"], schema["quelta.test.p3.Repeated"], schema.enums["quelta.test.p3.Color"]


@pytest.fixture(scope="module")
def Named():
    # An enum whose values have JSON names of their own, one equal to another value's name.
    e = d.DescEnum(type_name="en.Named", file=d.DescFile(name="en.proto"), values=[
        d.DescEnumValue(name="ZERO", number=0, json_name="zero"),
        d.DescEnumValue(name="ONE", number=1, json_name="ZERO"),
        d.DescEnumValue(name="TWO", number=2),
    ])
    _factory.make_enum_class(e)
    Holder, = classes(message_desc("en.Holder", [field(1, "e", enum_value(e))]))
    return Holder, e.type


COLOR = "quelta.test.p3.Color"

# (JSON value, the member's name (None: the field keeps its default), or the error)
COLOR_CASES = [
    ("COLOR_GREEN", "COLOR_GREEN"),
    (2, "COLOR_GREEN"),
    ("COLOR_CRIMSON", "COLOR_RED"),  # an alias is its number's member
    (-2147483648, "COLOR_MIN"),
    ("color_green", (V, f"cannot decode {COLOR} from JSON: color_green")),
    ("", (V, f"cannot decode {COLOR} from JSON: ")),
    (1.0, (V, f"cannot decode {COLOR} from JSON: 1.0")),
    (True, (V, f"cannot decode {COLOR} from JSON: True")),
    ([1], (V, f"cannot decode {COLOR} from JSON: [1]")),
    ({"a": 1}, (V, f"cannot decode {COLOR} from JSON: {{'a': 1}}")),
]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("value, want", COLOR_CASES)
def test_enum_value(p3, source, value, want):
    Scalars, _, Color = p3
    got = outcome(lambda: read(Scalars, {"fColor": value}, source).f_color)
    assert got == (want if isinstance(want, tuple) else Color[want])


@pytest.mark.parametrize("source", SOURCES)
def test_enum_numbers_not_declared(p3, schema, source):
    Scalars, _, Color = p3
    # An open enum's class makes a value of any 32-bit number and refuses
    # one beyond; a closed one's refuses every number it lacks.
    assert int(read(Scalars, {"fColor": 7}, source).f_color) == 7
    assert outcome(lambda: read(Scalars, {"fColor": 4294967296}, source)) == (V, "4294967296 is not a valid Color")
    P2 = schema["quelta.test.p2.Scalars"]
    assert outcome(lambda: read(P2, {"fLevel": 7}, source)) == (V, "7 is not a valid Level")
    # Ignored, a name or number the enum lacks leaves the field as it was;
    # a float is refused all the same.
    for value in (7, 4294967296, "COLOR_PURPLE"):
        m = Scalars(f_color=Color.COLOR_BLUE)
        m._merge_from_json(f'{{"fColor": {value!r}}}'.replace("'", '"'), ignore_unknown_fields=True)
        assert m.f_color is Color.COLOR_BLUE
    assert outcome(lambda: read(Scalars, {"fColor": 1.5}, source, ignore_unknown_fields=True)) == (
        V, f"cannot decode {COLOR} from JSON: 1.5")


@pytest.mark.parametrize("source", SOURCES)
def test_enum_names_and_json_names(Named, source):
    Holder, E = Named
    # Proto names first: a JSON name equal to another value's name does not take it.
    assert [read(Holder, {"e": n}, source).e for n in ("ZERO", "zero", "ONE", "TWO")] == [E.ZERO, E.ZERO, E.ONE, E.TWO]


@pytest.fixture(scope="module")
def Lists():
    null_value = enum("google.protobuf.NullValue", [("NULL_VALUE", 0)], file_name="google/protobuf/struct.proto")
    item = message_desc("ls.Item", [field(1, "n", repeated(S.INT32))])
    main = message_desc("ls.Lists", [
        field(1, "ints", repeated(S.INT32)),
        field(2, "items", repeated(item)),
        field(3, "nulls", repeated(null_value)),
        field(4, "null_map", map_of(S.STRING, null_value)),
        field(5, "int_map", map_of(S.INT32, S.INT32)),
        field(6, "item_map", map_of(S.STRING, item)),
    ])
    return classes(item, main)


LISTS = "ls.Lists"

# (field, JSON value, what the field holds, or the error)
ELEMENT_CASES = [
    ("ints", [], []),
    ("ints", [1, "2", 3.0], [1, 2, 3]),
    ("ints", [1, None], (V, f"unexpected null value for list item for field {LISTS}.ints")),
    ("ints", [1, "x"], (V, f"invalid integer value: 'x' for field {LISTS}.ints")),
    ("ints", "x", (T, f"expected list got <class 'str'> for field {LISTS}.ints")),
    ("ints", {"a": 1}, (T, f"expected list got <class 'dict'> for field {LISTS}.ints")),
    ("items", [None], (V, f"unexpected null value for list item for field {LISTS}.items")),
    ("items", [{"n": [1]}, {}], [[1], []]),
    ("nulls", [None, 0, "NULL_VALUE"], ["NULL_VALUE"] * 3),
    ("null_map", {"a": None}, {"a": "NULL_VALUE"}),
    ("int_map", {}, {}),
    ("int_map", {"1": 5, "01": 6, "1e0": 7, "-0": 8}, {1: 7, 0: 8}),
    ("int_map", {"4294967296": 1}, {4294967296: 1}),  # keys are not range-checked
    ("int_map", {"a": None}, (V, f"invalid integer value: 'a' for field {LISTS}.int_map")),
    ("int_map", {"1": None}, (V, f"unexpected null value for map value for field {LISTS}.int_map")),
    ("int_map", {" 1": 1}, (V, f"invalid integer value:  1 for field {LISTS}.int_map")),
    ("int_map", {"1.5": 1}, (V, f"invalid integer value: '1.5' for field {LISTS}.int_map")),
    ("int_map", [1], (T, f"expected dict got <class 'list'> for field {LISTS}.int_map")),
    ("item_map", {"k": {"n": [2]}}, {"k": [2]}),
    ("item_map", {"k": None}, (V, f"unexpected null value for map value for field {LISTS}.item_map")),
]


def shown(value):
    """A field's value with messages by their `n` and enum members by name."""
    if isinstance(value, list):
        return [shown(v) for v in value]
    if isinstance(value, dict):
        return {k: shown(v) for k, v in value.items()}
    if hasattr(value, "_defaults"):
        return value.n
    return getattr(value, "name", value)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("name, value, want", ELEMENT_CASES, ids=lambda v: repr(v)[:30])
def test_elements(Lists, source, name, value, want):
    _, Main = Lists
    key = Main._desc._fields_by_name[name].json_name
    assert outcome(lambda: shown(getattr(read(Main, {key: value}, source), name))) == want


@pytest.mark.parametrize("source", SOURCES)
def test_failed_list_keeps_what_it_appended(Lists, p3, source):
    _, Main = Lists
    m = Main(ints=[5])
    with pytest.raises(ValueError):
        if source == "text":
            m._merge_from_json('{"ints": [1, null]}')
        else:
            Main._from_json_value({"ints": [1, None]})
    if source == "text":
        assert m.ints == [5, 1]
    # Unknown enum names are left out of lists and maps under ignore_unknown_fields.
    Scalars, Repeated, Color = p3
    got = read(Repeated, {"colors": ["COLOR_RED", "COLOR_PURPLE", 3]}, source, ignore_unknown_fields=True)
    assert got.colors == [Color.COLOR_RED, Color.COLOR_BLUE]
    assert outcome(lambda: read(Repeated, {"colors": ["COLOR_RED", "COLOR_PURPLE"]}, source)) == (
        V, f"cannot decode {COLOR} from JSON: COLOR_PURPLE")


@pytest.mark.parametrize("source", SOURCES)
def test_map_keys(schema, source):
    Keys = schema["quelta.test.maps.Keys"]
    doc = {"kBool": {"true": "t", "false": "f"}, "kString": {"": "e", "\u00e9": "x"},
           "kUint64": {"18446744073709551615": "max"}, "kSint32": {"-5": "n"}, "kFixed64": {"7": "s"}}
    m = read(Keys, doc, source)
    assert m.k_bool == {True: "t", False: "f"} and m.k_string == {"": "e", "\u00e9": "x"}
    assert m.k_uint64 == {18446744073709551615: "max"} and m.k_sint32 == {-5: "n"} and m.k_fixed64 == {7: "s"}
    assert outcome(lambda: read(Keys, {"kBool": {"True": "x"}}, source)) == (
        V, "unexpected bool map key value True for field quelta.test.maps.Keys.k_bool")
    Values = schema["quelta.test.maps.Values"]
    m = read(Values, {"vEnum": {"a": "MOOD_SAD", "b": "MOOD_NONE"}}, source, ignore_unknown_fields=True)
    assert list(m.v_enum) == ["a"]


def test_tree_map_keys_must_be_strings(Lists):
    _, Main = Lists
    assert outcome(lambda: Main._from_json_value({"intMap": {1: 2}})) == (T, "JSON object keys must be strings")
    assert outcome(lambda: Main._from_json_value({"intMap": {"\ud800": 2}})) == (T, "JSON object keys must be strings")
