"""Reading descriptors while a class is prepared: every check, its error, and
that a failed build leaves the class unprepared."""

import enum

import pytest

import _quelta_ext as ext
from quelta import _descriptors as d
from quelta import _factory
from support.builders import P, S, enum as make_enum, field, map_of, message_desc, oneof, repeated, scalar, unique


def unprepared(fields, **kw):
    desc = message_desc(unique(), fields, **kw)
    cls = _factory.make_message_class(desc, prepare=False)
    desc._defaults = d.default_values(desc)
    cls._defaults = desc._defaults
    return cls, desc


def expect(cls, exc, text=None):
    with pytest.raises(exc) as e:
        ext.initialize_message_type(cls)
    if text is not None:
        assert str(e.value) == text
    assert "_ext_marshaler" not in cls.__dict__
    return e.value


def good_field(**over):
    kw = dict(number=1, name="a", value=scalar(S.INT32))
    kw.update(over)
    return field(**kw)


class Anything:
    pass


@pytest.mark.parametrize(
    "mutate, exc, text",
    [
        (lambda f: setattr(f, "presence", 0), ValueError, "invalid presence: 0"),
        (lambda f: setattr(f, "presence", 4), ValueError, "invalid presence: 4"),
        (lambda f: setattr(f, "presence", -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda f: setattr(f, "number", 4294967296), OverflowError, "out of range integral type conversion attempted"),
        (lambda f: setattr(f, "number", "1"), TypeError, None),
        (lambda f: setattr(f, "value", scalar(14)), ValueError, "invalid scalar type: 14"),
        (lambda f: setattr(f, "value", scalar(19)), ValueError, "invalid scalar type: 19"),
        (lambda f: setattr(f, "value", scalar(0)), ValueError, "invalid scalar type: 0"),
        (lambda f: setattr(f, "value", scalar(-1)), OverflowError, "out of range integral type conversion attempted"),
        (lambda f: setattr(f, "json_name", None), TypeError, "'None' is not an instance of 'str'"),
        (lambda f: setattr(f, "local_name", 5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda f: setattr(f, "name", b"a"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda f: setattr(f, "_requires_presence", 1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda f: setattr(f, "value", Anything()), ValueError, "invalid field value type"),
        (lambda f: setattr(f, "value", repeated(Anything())), ValueError, "invalid list element type"),
        (lambda f: setattr(f, "value", map_of(S.STRING, Anything())), ValueError, "invalid map value type"),
        (lambda f: setattr(f, "value", map_of(11, S.INT32)), ValueError, "invalid scalar type: 11"),
        (lambda f: setattr(f.value, "oneof", Anything()), AttributeError, None),
        (lambda f: delattr(f, "json_name"), AttributeError, None),
        (lambda f: setattr(f, "value", repeated(S.INT32, packed=None)), TypeError,
         "'None' is not an instance of 'bool'"),
    ],
)
def test_field_checks(mutate, exc, text):
    f = good_field()
    cls, _ = unprepared([f])
    mutate(f)
    expect(cls, exc, text)


def test_number_limit_is_read():
    cls, _ = unprepared([good_field(number=4294967295)])
    ext.initialize_message_type(cls)
    assert type(cls.__dict__["_ext_marshaler"]).__name__ == "MessageMarshaler"
    assert cls(a=5).a == 5
    assert cls(a=5).to_json() == '{"a":5}' and cls.from_json('{"a":7}').a == 7


def test_oneof_local_name_must_be_a_str():
    o = oneof("g")
    cls, _ = unprepared([good_field(value=scalar(S.INT32, oneof=o))])
    o.local_name = 3
    expect(cls, TypeError, "'int' object is not an instance of 'str'")


def test_item_of_fields_must_be_a_field():
    cls, desc = unprepared([])
    desc.fields = [object()]
    expect(cls, ValueError, "invalid field descriptor")


@pytest.mark.parametrize(
    "attr, value, exc, text",
    [
        ("type", 5, TypeError, "'int' object is not an instance of 'type'"),
        ("type_name", None, TypeError, "'None' is not an instance of 'str'"),
        ("type_name", "bad\udc80", UnicodeEncodeError, None),
        ("fields", (), TypeError, "'tuple' object is not an instance of 'list'"),
        ("_defaults", (), TypeError, "'tuple' object is not an instance of 'list'"),
        ("_oneofs_by_local_name", [], TypeError, "'list' object is not an instance of 'dict'"),
        ("_oneofs_by_local_name", {1: None}, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_message_checks(attr, value, exc, text):
    cls, desc = unprepared([good_field()])
    setattr(desc, attr, value)
    expect(cls, exc, text)


@pytest.mark.parametrize("attr", ["_desc"])
def test_missing_class_attribute(attr):
    cls, _ = unprepared([good_field()])
    delattr(cls, attr)
    expect(cls, AttributeError)


@pytest.mark.parametrize("attr", ["type", "fields", "_fields_by_name", "_oneofs_by_local_name", "_defaults"])
def test_missing_descriptor_attribute(attr):
    cls, desc = unprepared([good_field()])
    delattr(desc, attr)
    expect(cls, AttributeError)


def test_unencodable_local_name():
    cls, desc = unprepared([good_field()])
    desc.fields[0].local_name = "a\udc80"
    expect(cls, UnicodeEncodeError)


@pytest.mark.parametrize(
    "attr, error",
    [
        ("a", RuntimeError("lookup failed")),
        ("a", MemoryError()),
        ("g", RuntimeError("lookup failed")),
        ("g", MemoryError()),
        ("a", AttributeError("a")),
        ("g", AttributeError("g")),
    ],
    ids=["field RuntimeError", "field MemoryError", "group RuntimeError", "group MemoryError", "field absent",
         "group absent"],
)  # fmt: skip
def test_error_of_the_class_attribute_lookup(attr, error):
    # Where a field's attribute (a) or a oneof group's (g) lives is looked up
    # on the class: an error of that lookup ends the build; AttributeError
    # says there is no such class attribute, and the values then go through
    # the attribute protocol (here to the __slots__ members all the same).
    member = good_field(number=2, name="b", value=scalar(S.INT32, oneof=oneof("g")))
    desc = message_desc(unique(), [good_field(), member])

    class Meta(type):
        def __getattribute__(cls, name):
            if name == attr:
                raise error
            return super().__getattribute__(name)

    cls = Meta(desc.name, (ext.NativeMessage,), {"__slots__": ("a", "g"), "_desc": desc})
    desc.type = cls
    desc._defaults = d.default_values(desc)
    cls._defaults = desc._defaults
    if not isinstance(error, AttributeError):
        assert expect(cls, type(error)) is error
        return
    ext.initialize_message_type(cls)
    m = cls(a=5, g=ext.Oneof("b", 6))
    assert cls.from_binary(m.to_binary()) == m and m.to_binary() == b"\x08\x05\x10\x06"


class TestDefaults:
    def test_unknown_key(self):
        cls, desc = unprepared([good_field()])
        desc._defaults = [("nope", 1)]
        e = expect(cls, KeyError)
        assert e.args == ("default value specified for unknown field nope",)

    def test_oneof_member_name_is_no_attribute(self):
        o = oneof("choice")
        cls, desc = unprepared([good_field(value=scalar(S.INT32, oneof=o))])
        desc._defaults = [("a", 0)]
        e = expect(cls, KeyError)
        assert e.args == ("default value specified for unknown field a",)

    def test_not_subscriptable_item(self):
        cls, desc = unprepared([good_field()])
        desc._defaults = [5]
        expect(cls, TypeError)

    def test_unhashable_key(self):
        cls, desc = unprepared([good_field()])
        desc._defaults = [([], 1)]
        expect(cls, TypeError)

    def test_items_may_be_lists_or_mappings(self):
        cls, desc = unprepared([good_field(), good_field(number=2, name="b", value=repeated(S.INT32))])
        desc._defaults = [["a", 7], {0: "b", 1: [99]}]
        ext.initialize_message_type(cls)
        m = cls()
        assert m.a == 7
        assert m.b == []  # a list default only marks the slot: a new empty list


class TestEnums:
    def enum_field(self, e):
        return good_field(value=d.DescFieldValueEnum(enum=e))

    @pytest.mark.parametrize(
        "mutate, exc, text",
        [
            (lambda e: setattr(e, "values", []), ValueError, "enum must have at least one value"),
            (lambda e: setattr(e, "values", ()), TypeError, "'tuple' object is not an instance of 'list'"),
            (lambda e: setattr(e, "type_name", 1), TypeError, "'int' object is not an instance of 'str'"),
            (lambda e: setattr(e, "open", None), TypeError, "'None' is not an instance of 'bool'"),
            (lambda e: setattr(e.values[0], "number", 2**31), OverflowError,
             "out of range integral type conversion attempted"),
            (lambda e: setattr(e.values[0], "json_name", 5), TypeError, "'int' object is not an instance of 'str'"),
            (lambda e: setattr(e.values[0], "local_name", "MISSING"), AttributeError, None),
        ],
    )
    def test_enum_checks(self, mutate, exc, text):
        e = make_enum(unique("e"), [("A", 0), ("B", 1)])
        cls, _ = unprepared([self.enum_field(e)])
        mutate(e)
        expect(cls, exc, text)
        assert "_ext_value_type" not in e.type.__dict__

    def test_null_value_candidate_reads_the_file_name(self):
        e = make_enum("google.protobuf.NullValue", [("NULL_VALUE", 0)])
        e.file = d.DescFile(name=5)
        cls, _ = unprepared([self.enum_field(e)])
        expect(cls, TypeError, "'int' object is not an instance of 'str'")

    def test_other_enums_need_no_file(self):
        e = make_enum(unique("e"), [("A", 0), ("B", 1)])
        del e.file
        cls, _ = unprepared([self.enum_field(e)])
        ext.initialize_message_type(cls)
        assert "_ext_marshaler" in cls.__dict__
        assert type(e.type.__dict__["_ext_value_type"]).__name__ == "DescEnum"
        m = cls(a=e.type.B)
        assert m.to_json() == '{"a":"B"}' and cls.from_binary(m.to_binary()).a == e.type.B
        assert cls.from_json('{"a":"B"}').a == e.type.B

    def test_shared_enum_table_is_read_once(self):
        e = make_enum(unique("e"), [("A", 0), ("B", 1)])
        reads = []

        class CountingList(list):
            pass

        e.values = CountingList(e.values)
        a, _ = unprepared([self.enum_field(e)])
        b, _ = unprepared([self.enum_field(e)])
        ext.initialize_message_type(a)
        cached = e.type._ext_value_type
        e.values = []  # would fail if read again
        ext.initialize_message_type(b)
        assert e.type._ext_value_type is cached
        assert type(cached).__name__ == "DescEnum" and type(cached).__module__ == "builtins"
        del reads

    def test_cached_value_type_of_wrong_class(self):
        e = make_enum(unique("e"), [("A", 0)])
        e.type._ext_value_type = 5
        cls, _ = unprepared([self.enum_field(e)])
        expect(cls, TypeError, "'int' object is not an instance of 'DescEnum'")


class TestMessageHandles:
    def test_recursive_type_caches_its_handle_before_it_is_prepared(self):
        desc = message_desc(unique(), [])
        desc.fields.append(field(1, "child", d.DescFieldValueMessage(message=desc)))
        desc.__init__(**{k: v for k, v in desc.__dict__.items() if k not in ("_fields_by_name", "_oneofs_by_local_name")})
        cls = _factory.make_message_class(desc)
        handle = cls._ext_value_type
        assert type(handle).__name__ == "DescMessage"
        assert "Resolved lazily" in type(handle).__doc__
        assert cls(child=cls()).child is not None

    def test_referenced_type_must_be_a_class(self):
        target = message_desc(unique(), [])
        target.type = 5
        cls, _ = unprepared([good_field(value=d.DescFieldValueMessage(message=target))])
        expect(cls, TypeError, "'int' object is not an instance of 'type'")

    def test_cached_value_type_of_wrong_class(self):
        target = message_desc(unique(), [])
        _factory.make_message_class(target)
        target.type._ext_value_type = "x"
        cls, _ = unprepared([good_field(value=d.DescFieldValueMessage(message=target))])
        expect(cls, TypeError, "'str' object is not an instance of 'DescMessage'")

    def test_failed_build_keeps_handles_made_for_other_classes(self):
        target = message_desc(unique(), [])
        _factory.make_message_class(target, prepare=False)
        bad = good_field(number=2, name="b")
        cls, _ = unprepared([good_field(value=d.DescFieldValueMessage(message=target)), bad])
        bad.value = scalar(99)
        expect(cls, ValueError, "invalid scalar type: 99")
        assert type(target.type.__dict__["_ext_value_type"]).__name__ == "DescMessage"


class TestPrepared:
    def test_second_call_reads_nothing(self):
        cls, desc = unprepared([good_field()])
        ext.initialize_message_type(cls)
        marshaler = cls._ext_marshaler
        del cls._desc
        assert ext.initialize_message_type(cls) is None
        assert cls._ext_marshaler is marshaler

    def test_subclass_counts_as_prepared(self):
        cls, _ = unprepared([good_field()])
        ext.initialize_message_type(cls)
        sub = type("Sub", (cls,), {"__slots__": ()})
        ext.initialize_message_type(sub)
        assert "_ext_marshaler" not in sub.__dict__
        assert sub(a=3).a == 3

    def test_failed_build_can_be_retried(self):
        f = good_field(presence=0)
        cls, _ = unprepared([f])
        expect(cls, ValueError, "invalid presence: 0")
        f.presence = P.IMPLICIT
        ext.initialize_message_type(cls)
        assert cls(a=1).a == 1

    def test_fields_shrinking_while_read_end_the_walk_early(self):
        cls, desc = unprepared([good_field(), good_field(number=2, name="b"), good_field(number=3, name="c")])
        first = desc.fields[0]

        class Shrinking(type(first)):
            @property
            def number(self):
                desc.fields.pop()  # another writer shortens the list meanwhile
                return 1

        first.__class__ = Shrinking
        desc._defaults = [("a", 0)]
        ext.initialize_message_type(cls)
        # Items 0 and 1 were read; "c" was removed before its turn.
        assert cls(b=1).b == 1
        with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
            cls(c=1)
