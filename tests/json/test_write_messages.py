"""Writing whole messages as JSON: the presence rule and field order, the
options, oneofs, lists, maps and their key texts, the depth limit,
extensions found through the registry, and the methods' arguments."""

import enum

import pytest

from _quelta_ext import Oneof
from quelta import _descriptors as d
from quelta import _factory
from support.builders import S, enum_value, field, map_of, message_desc, message_value, repeated, scalar, unique
from support.json_out import refused, written

MyStr = type("MyStr", (str,), {})
MyList = type("MyList", (list,), {})
MyDict = type("MyDict", (dict,), {})


def test_fields_in_descriptor_order(schema):
    O = schema["quelta.test.p3.Optionals"]
    assert written(O()) == "{}"
    m = O()
    m.plain = 3
    m.o_string = "s"
    m.o_int32 = 1
    assert written(m) == '{"oInt32":1,"oString":"s","plain":3}'


IMPLICIT = [
    # (field, value, written without always_emit_implicit)
    ("f_int32", 0, False), ("f_int32", 1, True), ("f_bool", False, False), ("f_string", "", False),
    ("f_bytes", b"", False), ("f_double", 0.0, False), ("f_double", -0.0, True), ("f_float", float("nan"), True),
    ("f_color", 0, False), ("f_color", 1, True), ("f_uint64", 2**64 - 1, True),
]


@pytest.mark.parametrize(("name", "value", "shown"), IMPLICIT)
def test_implicit_presence(schema, name, value, shown):
    m = schema["quelta.test.p3.Scalars"](**{name: value})
    assert (name.replace("_", "") in written(m).lower()) is shown
    assert name.replace("_", "") in written(m, always_emit_implicit=True).lower()


def test_always_emit_implicit(schema):
    S3 = schema["quelta.test.p3.Scalars"]
    assert written(S3(), always_emit_implicit=True) == (
        '{"fDouble":0.0,"fFloat":0.0,"fInt64":"0","fUint64":"0","fInt32":0,"fFixed64":"0","fFixed32":0,'
        '"fBool":false,"fString":"","fBytes":"","fUint32":0,"fSfixed32":0,"fSfixed64":"0","fSint32":0,'
        '"fSint64":"0","fColor":"COLOR_UNSPECIFIED"}')
    # Explicit fields and oneof members keep their own rules.
    assert written(schema["quelta.test.p3.Oneofs"](), always_emit_implicit=True) == '{"outside":0}'
    assert written(schema["quelta.test.p3.Optionals"](), always_emit_implicit=True) == '{"plain":0}'
    R = schema["quelta.test.p3.Repeated"]
    assert written(R(), always_emit_implicit=True).startswith('{"packedDefault":[],"unpacked":[],')
    # Written whatever the value holds.
    m = R()
    m.strings = None
    refused(m, TypeError, "'None' is not an instance of 'list'", always_emit_implicit=True)
    assert written(m) == "{}"


def test_explicit_presence_follows_the_presence_bits(schema):
    P2 = schema["quelta.test.p2.Scalars"]
    m = P2(f_int32=0, f_string="")
    assert written(m) == '{"fInt32":0,"fString":""}'
    m._clear_field_number_present(5)
    assert written(m) == '{"fString":""}'
    m._set_field_number_present(13)  # f_uint32, holding its default
    assert written(m) == '{"fString":"","fUint32":0}'


def test_required_field_missing(schema):
    R = schema["quelta.test.p2.Required"]
    refused(R(name="n", detail=schema["quelta.test.p2.Scalars"]()), ValueError,
            "cannot encode id to binary: required field not set")
    assert written(R(id=1, name="n", detail=schema["quelta.test.p2.Scalars"]())) == (
        '{"id":1,"name":"n","detail":{}}')


def test_use_proto_field_name(schema):
    N = schema["quelta.test.p3.Names"]
    m = N(renamed=1, snake_case_name=2, class_="c", if_=Oneof("in_", 3))
    assert written(m) == '{"customName":1,"class":"c","snakeCaseName":2,"in":3}'
    assert written(m, use_proto_field_name=True) == '{"renamed":1,"class":"c","snake_case_name":2,"in":3}'
    # The builder's keys are the descriptor's own strs.
    first = type(m)._desc.fields[0]
    assert next(iter(m._to_json_value(use_proto_field_name=True))) is first.name
    assert next(iter(m._to_json_value())) is first.json_name
    assert written(schema["quelta.test.p2.Clashes"](from_=1, _x=2), use_proto_field_name=True) == (
        '{"from_":1,"_x":2}')


def test_oneofs(schema):
    O = schema["quelta.test.p3.Oneofs"]
    S3 = schema["quelta.test.p3.Scalars"]
    assert written(O(choice=Oneof("number", 0), other=Oneof("flag", False))) == '{"number":0,"flag":false}'
    assert written(O(choice=Oneof("message", S3(f_int32=1)))) == '{"message":{"fInt32":1}}'
    assert written(O(choice=Oneof("color", 3), outside=1)) == '{"color":"COLOR_BLUE","outside":1}'
    refused(O(choice=Oneof("ratio", 1.5)), ValueError, "field 'ratio' is not a member of oneof 'choice'")
    m = O()
    m.choice = 5
    refused(m, TypeError, "expected Oneof, got '<class 'int'>'")
    refused(O(choice=Oneof("nosuch", 1)), ValueError, "unknown oneof field 'nosuch'")
    assert written(O(choice=Oneof(MyStr("number"), 1))) == '{"number":1}'


def test_lists(schema):
    R = schema["quelta.test.p3.Repeated"]
    assert written(R(strings=MyList(["a"]), colors=[0, 1, 7])) == (
        '{"colors":["COLOR_UNSPECIFIED","COLOR_CRIMSON",7],"strings":["a"]}')
    assert written(R(colors=[1, 2]), print_enums_as_ints=True) == '{"colors":[1,2]}'
    refused(R(strings=("a",)), TypeError, "'tuple' object is not an instance of 'list'")
    refused(R(colors=[1, "x"]), TypeError, "expected int for enum quelta.test.p3.Color, got <class 'str'>")
    # Members of nested messages, lists of messages.
    S3 = schema["quelta.test.p3.Scalars"]
    assert written(R(messages=[S3(), S3(f_string="x"), S3()])) == '{"messages":[{},{"fString":"x"},{}]}'


class Loud(int):
    """An int whose str() is not its value."""

    def __str__(self):
        return "loud"


class Twin(int):
    """Equal values, distinct dict keys."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


class Level(enum.IntEnum):
    HIGH = 9


KEYS = [
    # (field, key, key text)
    ("k_int32", -5, "-5"), ("k_int64", -2**63, "-9223372036854775808"), ("k_uint32", 4294967295, "4294967295"),
    ("k_uint64", 2**64 - 1, "18446744073709551615"), ("k_sint32", 0, "0"), ("k_sint64", 2**62, str(2**62)),
    ("k_fixed32", 7, "7"), ("k_fixed64", 2**63, str(2**63)), ("k_sfixed32", -1, "-1"), ("k_sfixed64", 3, "3"),
    ("k_int32", -2**31, "-2147483648"), ("k_sfixed64", 2**63 - 1, str(2**63 - 1)),
    ("k_bool", True, "true"), ("k_bool", False, "false"), ("k_string", "é\"", 'é\\"'), ("k_string", "", ""),
    # An integer key by its value, whatever str() of it says.
    ("k_int32", Loud(3), "3"), ("k_uint64", Loud(2**64 - 1), "18446744073709551615"), ("k_sint32", Level.HIGH, "9"),
]


@pytest.mark.parametrize(("name", "key", "text"), KEYS)
def test_map_keys(schema, name, key, text):
    m = schema["quelta.test.maps.Keys"](**{name: {key: "v"}})
    head, *rest = name.split("_")
    json_text = written(m)
    assert json_text == f'{{"{head}{rest[0].capitalize()}":{{"{text}":"v"}}}}'
    assert type(m).from_json(json_text) == m


KEYS_REFUSED = [
    # (field, key, error, text): the binary encoder's refusal of the key
    ("k_int32", "abc", TypeError, "expected int, got <class 'str'>"),
    ("k_int32", True, TypeError, "expected int, got <class 'bool'>"),
    ("k_int64", 1.5, TypeError, "expected int, got <class 'float'>"),
    ("k_uint64", b"x", TypeError, "expected int, got <class 'bytes'>"),
    ("k_fixed32", None, TypeError, "expected int, got <class 'NoneType'>"),
    ("k_int32", 2**40, OverflowError, "value 1099511627776 out of range for int32"),
    ("k_int32", Loud(2**31), OverflowError, "value loud out of range for int32"),
    ("k_uint32", -1, OverflowError, "value -1 out of range for uint32"),
    ("k_int64", 2**70, OverflowError, f"value {2**70} out of range for int64"),
    ("k_uint64", -1, OverflowError, "value -1 out of range for uint64"),
    ("k_uint64", 2**64, OverflowError, f"value {2**64} out of range for uint64"),
    ("k_sint32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("k_fixed32", -1, OverflowError, "out of range integral type conversion attempted"),
    ("k_sfixed32", -2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    # The interpreter's own conversion errors, whatever their texts.
    ("k_fixed32", 2**64, OverflowError, None), ("k_fixed64", -1, OverflowError, None),
    ("k_sint64", 2**63, OverflowError, None), ("k_sfixed64", -2**63 - 1, OverflowError, None),
]


@pytest.mark.parametrize(("name", "key", "exc", "text"), KEYS_REFUSED)
def test_map_keys_refused_as_binary_refuses_them(schema, name, key, exc, text):
    # After a key that is written, so the refusal is not only the first entry's.
    m = schema["quelta.test.maps.Keys"](**{name: {0: "v", key: "v"}})
    error = refused(m, exc, text)
    with pytest.raises(exc) as binary:
        m.to_binary()
    assert str(binary.value) == str(error)


def test_map_key_read_out_of_range_is_refused_when_written(schema):
    K = schema["quelta.test.maps.Keys"]
    m = K.from_json('{"kInt32":{"4294967296":"v"}}')
    assert m.k_int32 == {4294967296: "v"}
    refused(m, OverflowError, "value 4294967296 out of range for int32")


def test_map_errors_and_builder_keys(schema):
    K = schema["quelta.test.maps.Keys"]
    refused(K(k_string={1: "v"}), TypeError, "'int' object is not an instance of 'str'")
    refused(K(k_bool={1: "v"}), TypeError, "'int' object is not an instance of 'bool'")
    refused(K(k_int32=[(1, "v")]), TypeError, "'list' object is not an instance of 'dict'")
    refused(K(k_int32={1: 2}), TypeError, "expected str, got <class 'int'>")
    key = MyStr("sub")
    got = K(k_string=MyDict({key: "v"}))._to_json_value()
    assert type(next(iter(got["kString"]))) is MyStr
    # Keys whose texts agree: the text has both members, the dict the later value.
    m = K(k_int32={Twin(1): "a", Twin(1): "b", 2: "c"})
    assert m.to_json() == '{"kInt32":{"1":"a","1":"b","2":"c"}}'
    assert m._to_json_value() == {"kInt32": {"1": "b", "2": "c"}}


def test_map_values(schema):
    V, Item = schema["quelta.test.maps.Values"], schema["quelta.test.maps.Item"]
    m = V(v_enum={"a": 1, "b": 9}, v_message={3: Item(name="n"), 4: Item()}, v_bytes={"x": b"\x00"},
          v_recursive={"r": V(v_bool={"t": True})}, v_double={"n": float("-inf")})
    assert written(m) == (
        '{"vDouble":{"n":"-Infinity"},"vBytes":{"x":"AA=="},"vEnum":{"a":"MOOD_HAPPY","b":9},'
        '"vMessage":{"3":{"name":"n"},"4":{}},"vRecursive":{"r":{"vBool":{"t":true}}}}')
    refused(V(v_message={1: None}), TypeError, "expected 'quelta.test.maps.Item', got <class 'NoneType'>")
    assert written(schema["quelta.test.p2.ClosedEnumMap"](shades={1: 2})) == '{"shades":{"1":"SHADE_DARK"}}'


def chain(Node, levels):
    root = node = Node()
    for _ in range(levels):
        node.next = Node(value=1)
        node = node.next
    return root


def test_depth_limit(schema):
    Node = schema["quelta.test.nesting.Node"]
    text = written(chain(Node, 100))
    assert text.count("{") == 101
    refused(chain(Node, 101), RecursionError, "exceeded maximum recursion depth 100 while serializing message")
    loop = Node()
    loop.children = [loop]
    refused(loop, RecursionError, "exceeded maximum recursion depth 100 while serializing message")
    # Through maps and oneofs alike.
    deep = Node()
    for _ in range(101):
        deep = Node(by_name={"k": deep})
    refused(deep, RecursionError, None)


def test_arguments(schema):
    m = schema["quelta.test.p3.Scalars"](f_int32=1)
    for name in ("to_json", "_to_json_value"):
        method = getattr(m, name)
        with pytest.raises(TypeError) as info:
            method(True)
        assert str(info.value) == f"NativeMessage.{name}() takes 0 positional arguments but 1 was given"
        for flag in ("always_emit_implicit", "print_enums_as_ints", "use_proto_field_name"):
            with pytest.raises(TypeError) as info:
                method(**{flag: 1})
            assert str(info.value) == "'int' object is not an instance of 'bool'"
            assert info.value.__notes__ == [f"while processing '{flag}'"]
        with pytest.raises(TypeError, match="unexpected keyword argument 'indent'"):
            method(indent=2)
        assert method(registry=None) == method()
    # Any registry object is passed on: with no unknown fields it is never used.
    assert m.to_json(registry=0) == '{"fInt32":1}'


# ---- extensions -------------------------------------------------------------------------

class Ext:
    """What a registry's extension_for gives: the extension's name, its value
    descriptor, and the key under which the message gives its value."""

    def __init__(self, type_name, value, key=None):
        self.type_name, self.value = type_name, value
        self.type = key if key is not None else type_name


class Registry:
    def __init__(self, extensions):
        self.extensions = extensions
        self.asked = []

    def extension_for(self, desc, number):
        self.asked.append((desc, number))
        return self.extensions.get(number)


@pytest.fixture
def extendable(schema):
    """A class of the test schema whose instances give extension values by
    item access, from `ext_values`."""
    Base = schema["quelta.test.p2.Scalars"]

    class Extendable(Base):
        ext_values = {}

        def __getitem__(self, key):
            return self.ext_values[key]

    def make(unknown_numbers, values, **fields):
        m = Extendable(**fields)
        unknown = m._get_or_init_unknown_fields()
        for n in unknown_numbers:
            unknown[n] = [b""]
        m.ext_values = values
        return m

    return make


def test_extensions(schema, extendable):
    inner = schema.message_descs["quelta.test.p2.Scalars"]
    level = schema.enum_descs["quelta.test.p2.Level"]
    P2 = schema["quelta.test.p2.Scalars"]
    reg = Registry({
        100: Ext("p.count", scalar(S.INT32)),
        101: Ext("p.sub", message_value(inner)),
        102: Ext("p.level", enum_value(level)),
        103: Ext("p.tags", repeated(S.STRING)),
    })
    values = {"p.count": 7, "p.sub": P2(f_bool=True), "p.level": 5, "p.tags": ["a", "b"]}
    m = extendable([103, 100, 999, 101, 102], values, f_int32=1)
    assert written(m, registry=reg) == (
        '{"fInt32":1,"[p.tags]":["a","b"],"[p.count]":7,"[p.sub]":{"fBool":true},"[p.level]":"LEVEL_MEDIUM"}')
    assert [n for _, n in reg.asked[:5]] == [103, 100, 999, 101, 102]
    assert reg.asked[0][0] is type(m)._desc
    assert written(m, registry=reg, print_enums_as_ints=True).endswith('"[p.level]":5}')
    # Without a registry the unknown fields are not looked at.
    assert written(m) == '{"fInt32":1}'
    # Nested messages ask the registry too; extension values are checked like fields.
    values["p.count"] = 2**31
    refused(m, OverflowError, "value 2147483648 out of range for int32", registry=reg)


def test_extension_errors(schema, extendable):
    P2 = schema["quelta.test.p2.Scalars"]
    cases = [
        (Ext("p.m", map_of(S.STRING, S.INT32)), {}, ValueError, "map extensions are not supported"),
        (Ext("p.l", repeated(S.INT32)), (1,), TypeError, "'tuple' object is not an instance of 'list'"),
        (Ext(5, scalar(S.INT32), key="k"), 1, TypeError, "'int' object is not an instance of 'str'"),
        (Ext("p.x", "not a value descriptor"), 1, ValueError, "invalid field value type"),
        (Ext("p.odd", scalar(S.INT32), key=["unhashable"]), None, TypeError, None),  # other errors stop the call
    ]
    for ext, value, exc_type, text in cases:
        values = {} if value is None else {ext.type: value}
        refused(extendable([100], values), exc_type, text, registry=Registry({100: ext}))
    # An extension without a value (KeyError) is left out, an empty list too.
    reg = Registry({100: Ext("p.missing", scalar(S.INT32)), 101: Ext("p.none", repeated(S.INT32))})
    assert written(extendable([100, 101], {"p.none": []}, f_int32=1), registry=reg) == '{"fInt32":1}'

    class Failing:
        def extension_for(self, desc, number):
            raise LookupError("no")

    refused(extendable([100], {}), LookupError, "no", registry=Failing())
    refused(extendable([100], {}), AttributeError, None, registry=0)
    # Unresolved numbers are left out; an empty dict is not looked at.
    assert written(extendable([1, 2], {}, f_int32=1), registry=Registry({})) == '{"fInt32":1}'
    assert written(extendable([], {}), registry=Failing()) == "{}"
    assert written(P2(), registry=Failing()) == "{}"


def test_keys_and_names_of_every_str_kind():
    # Keys and enum names beyond ASCII, with escapes: the text's str takes
    # the kind of its widest character.
    e = d.DescEnum(type_name=unique("e"), values=[
        d.DescEnumValue(name="NEG", number=-1, json_name="n\u00e9g"),
        d.DescEnumValue(name="ONE", number=1, json_name="\U0001f600"),
    ], open=False, file=d.DescFile(name="t.proto"))
    _factory.make_enum_class(e)
    cls = _factory.make_message_class(message_desc(unique("m"), [
        field(1, "e", enum_value(e), json_name='k\u00e9y"'),
        field(2, "by_key", map_of(S.BOOL, e), json_name="\u20ac"),
        field(3, "tags", repeated(S.STRING)),
    ]))
    m = cls(e=1, by_key={True: -1}, tags=["\u20ac", "a\nb", "\U0001f600x"])
    text = written(m)
    assert text == '{"k\u00e9y\\"":"\U0001f600","\u20ac":{"true":"n\u00e9g"},"tags":["\u20ac","a\\nb","\U0001f600x"]}'
    assert written(m, use_proto_field_name=True, print_enums_as_ints=True) == (
        '{"e":1,"by_key":{"true":-1},"tags":["\u20ac","a\\nb","\U0001f600x"]}')
    # A lone surrogate in a list fails the text as it would alone.
    m.tags = ["a", "b\ud800"]
    with pytest.raises(UnicodeEncodeError):
        m.to_json()
    assert m._to_json_value()["tags"][1] == "b\ud800"
