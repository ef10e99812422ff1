"""Construction, keyword initialisation, assignment, presence and unknown fields."""

import sys
import weakref

import pytest

import _quelta_ext as ext
from quelta import _descriptors as d
from quelta import _factory
from support.builders import (
    P, S, classes, enum, enum_value, field, map_of, message, message_desc, message_value, oneof, repeated, scalar,
    unique,
)


@pytest.fixture(scope="module")
def Color():
    return enum("msg.Color", [("RED", 0), ("GREEN", 1)]).type


@pytest.fixture(scope="module")
def M(Color):
    g = oneof("choice")
    return message("msg.M", [
        field(1, "i", scalar(S.INT32)),
        field(2, "s", scalar(S.STRING), presence=P.EXPLICIT),
        field(3, "l", repeated(S.INT32)),
        field(4, "m", map_of(S.STRING, S.INT32)),
        field(5, "x", scalar(S.INT32, oneof=g)),
        field(6, "y", scalar(S.STRING, oneof=g)),
        field(7, "c", enum_value(Color._desc), presence=P.EXPLICIT),
        field(8, "big", scalar(S.INT64, default=42), presence=P.EXPLICIT),
    ])


class TestConstruction:
    def test_defaults(self, M, Color):
        m = M()
        assert (m.i, m.s, m.l, m.m, m.choice, m.c, m.big) == (0, "", [], {}, None, Color.RED, 42)
        assert m._present == []
        assert m._unknown_fields is None

    def test_lists_and_dicts_are_new_per_instance_and_scalars_shared(self, M):
        a, b = M(), M()
        assert a.l is not b.l and a.m is not b.m
        assert a.big is b.big

    def test_new_ignores_arguments_and_assigns_nothing(self, M):
        m = M.__new__(M, 1, 2, x=3)
        assert type(m) is M
        with pytest.raises(AttributeError):
            m.i
        m.__init__()
        assert m.i == 0

    def test_keywords_store_unconverted_and_mark_presence(self, M):
        value = object()
        m = M(i=value, s="x")
        assert m.i is value
        assert m._present == [2]

    def test_none_keyword_keeps_the_default_and_presence(self, M):
        m = M(s=None, i=None)
        assert m.s == "" and m.i == 0 and m._present == []

    def test_oneof_group_is_the_keyword(self, M):
        o = ext.Oneof("x", 1)
        assert M(choice=o).choice is o
        assert M(choice="anything").choice == "anything"
        for member in ("x", "y"):
            with pytest.raises(TypeError) as e:
                M(**{member: 1})
            assert str(e.value) == f"M.__init__() got an unexpected keyword argument '{member}'"

    def test_unknown_keyword_names_the_qualname(self):
        inner = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        outer = message_desc(unique(), [field(1, "inner", message_value(inner))])
        inner.parent = outer
        cls = _factory.make_message_class(inner, qualname="Outer.Inner")
        with pytest.raises(TypeError) as e:
            cls(zzz=1)
        assert str(e.value) == "Outer.Inner.__init__() got an unexpected keyword argument 'zzz'"

    def test_second_init_resets_attributes_but_keeps_presence_and_unknown_fields(self, M):
        m = M(s="x", l=[1])
        m._get_or_init_unknown_fields()[9] = [b"\x48\x01"]
        m.__init__()
        assert m.s == "" and m.l == [] and m._present == [2]
        assert m._unknown_fields == {9: [b"\x48\x01"]}

    def test_failure_keeps_what_was_stored(self, M):
        m = M.__new__(M)
        with pytest.raises(TypeError):
            m.__init__(i=5, nope=1)
        assert m.i == 5

    def test_class_without_marshaler(self):
        cls = type("Loose", (ext.NativeMessage,), {})
        m = cls.__new__(cls)
        m._set_field_number_present(1000)  # hashed presence
        assert m._present == [1000]
        with pytest.raises(AttributeError):
            cls()
        with pytest.raises(AttributeError):
            m.x = 1

    def test_marshaler_of_the_wrong_type(self):
        cls = type("Wrong", (ext.NativeMessage,), {"_ext_marshaler": 5})
        with pytest.raises(TypeError) as e:
            cls.__new__(cls)
        assert str(e.value) == "'int' object is not an instance of 'MessageMarshaler'"

    def test_marshaler_of_another_class_is_refused(self, M):
        other = type("Other", (ext.NativeMessage,), {"__slots__": ("zz",), "_ext_marshaler": M._ext_marshaler})
        with pytest.raises(TypeError):
            other.__new__(other)

    def test_a_changed_marshaler_attribute_is_seen_at_once(self, M):
        # The class's marshaler is looked up once per version of the class;
        # any change of its attributes is a new version.
        sub = type("Sub", (M,), {})
        loose = type("Loose", (ext.NativeMessage,), {"__slots__": ("zz",)})
        data = M(i=7).to_binary()
        for _ in range(3):
            assert sub.from_binary(data).i == 7
        sub._ext_marshaler = 5
        with pytest.raises(TypeError, match="not an instance of 'MessageMarshaler'"):
            sub()
        with pytest.raises(TypeError, match="not an instance of 'MessageMarshaler'"):
            sub.from_binary(data)
        del sub._ext_marshaler
        assert sub.from_binary(data).i == 7
        loose._ext_marshaler = M._ext_marshaler
        with pytest.raises(TypeError, match="describes another message class"):
            loose()
        del loose._ext_marshaler
        with pytest.raises(AttributeError):
            loose.from_binary(data)


class TestAssignment:
    def test_field_assignment_marks_presence_for_any_value(self, M):
        m = M()
        m.s = None
        assert m._present == [2]
        m.i = 7
        assert m._present == [2]

    def test_deletion_is_refused(self, M):
        m = M()
        with pytest.raises(AttributeError) as e:
            del m.i
        assert str(e.value) == "can't delete attribute"
        with pytest.raises(AttributeError) as e:
            del m.not_a_field
        assert str(e.value) == "can't delete attribute"

    def test_other_names_use_the_generic_store(self, M):
        m = M()
        with pytest.raises(AttributeError):
            m.not_a_field = 1  # __slots__ classes have no instance dict

        class WithDict(M):
            pass

        w = WithDict()
        w.extra = 1
        assert w.extra == 1 and w._present == []

    def test_name_must_be_a_str(self, M):
        with pytest.raises(TypeError) as e:
            ext.NativeMessage.__setattr__(M(), 1, 2)
        assert str(e.value) == "'int' object is not an instance of 'str'"
        assert e.value.__notes__ == ["while processing 'name'"]


class TestPresenceMethods:
    def test_inline_set(self, M):
        m = M()
        for n in (319, 0, 64, 63):
            m._set_field_number_present(n)
        assert m._present == [0, 63, 64, 319]
        assert m._present is not m._present
        m._clear_field_number_present(63)
        m._clear_field_number_present(5)
        assert m._present == [0, 64, 319]
        assert m._get_field_number_present(320) is False
        assert m._get_field_number_present(4294967295) is False

    @pytest.mark.parametrize("largest, inline", [(319, True), (320, False)])
    def test_form_follows_the_largest_field_number(self, largest, inline):
        cls = message(unique(), [field(1, "a", scalar(S.INT32)), field(largest, "b", scalar(S.INT32),
                                                                        presence=P.EXPLICIT)])
        m = cls(b=1)
        assert m._present == [largest]
        m._set_field_number_present(4000000000)
        assert sorted(m._present) == [largest, 4000000000]
        if inline:
            m._clear_field_number_present(4000000000)
            assert m._present == [largest]


class TestUnknownFields:
    def test_created_once(self, M):
        m = M()
        assert m._unknown_fields is None
        d1 = m._get_or_init_unknown_fields()
        assert d1 == {} and m._unknown_fields is d1 and m._get_or_init_unknown_fields() is d1


class TestLifetime:
    def test_deallocation_frees_everything_and_clears_weak_references(self):
        cls = message(unique(), [field(400, "a", scalar(S.INT32), presence=P.EXPLICIT)])
        m = cls(a=1)
        m._get_or_init_unknown_fields()[5] = [b"\x28\x01"]
        unknown = m._unknown_fields
        r = weakref.ref(m)
        before = sys.getrefcount(unknown)
        del m
        assert r() is None
        assert sys.getrefcount(unknown) == before - 1


class TestStorageSlots:
    def test_properties_and_instance_dicts_are_name_slots(self):
        # A field whose class attribute is a property is read and written by
        # name; writes bypass the class's own __setattr__.
        desc = message_desc(unique(), [field(1, "a", scalar(S.INT32)), field(2, "b", scalar(S.INT32))])
        store = {}
        calls = []

        def getter(self):
            return store["a"]

        def setter(self, v):
            store["a"] = v

        def user_setattr(self, name, value):
            calls.append(name)
            ext.NativeMessage.__setattr__(self, name, value)

        cls = type(desc.name, (ext.NativeMessage,), {
            "a": property(getter, setter), "_desc": desc, "__setattr__": user_setattr})
        desc.type = cls
        desc._defaults = d.default_values(desc)
        ext.initialize_message_type(cls)
        m = cls(a=5, b=6)  # "b" has no class attribute: it lives in the instance dict
        assert store["a"] == 5 and m.__dict__ == {"b": 6}
        assert calls == []
        m.a = 9
        assert store["a"] == 9 and calls == ["a"]

    def test_unassigned_slot_reads_as_uninitialized(self, M):
        # Equality reads through the slots and reports the unset member.
        a, b = M.__new__(M), M()
        with pytest.raises(AttributeError) as e:
            a == b
        assert str(e.value) == "uninitialized slot"

    def test_identity_preserved(self, M):
        v = [1, 2]
        m = M(l=v)
        assert m.l is v
