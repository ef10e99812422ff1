"""Equality, shallow and deep copies, and merge."""

import copy

import pytest

import _quelta_ext as ext
from support.builders import (
    P, S, classes, enum, enum_value, field, map_of, message, message_desc, message_value, oneof, repeated, scalar,
    unique,
)


@pytest.fixture(scope="module")
def types():
    inner = message_desc("ecm.Inner", [
        field(1, "a", scalar(S.INT32), presence=P.EXPLICIT),
        field(2, "b", scalar(S.STRING), presence=P.EXPLICIT),
    ])
    g = oneof("choice")
    outer = message_desc("ecm.Outer", [
        field(1, "n", scalar(S.INT32)),
        field(2, "opt", scalar(S.INT32), presence=P.EXPLICIT),
        field(3, "inner", message_value(inner), presence=P.EXPLICIT),
        field(4, "items", repeated(inner)),
        field(5, "nums", repeated(S.INT32)),
        field(6, "by_key", map_of(S.STRING, inner)),
        field(7, "counts", map_of(S.STRING, S.INT32)),
        field(8, "text", scalar(S.STRING, oneof=g)),
        field(9, "msg", message_value(inner, oneof=g)),
        field(10, "s", scalar(S.STRING)),
    ])
    Inner, Outer = classes(inner, outer)
    return Inner, Outer


class TestEquality:
    def test_same_values_equal_and_unknown_fields_ignored(self, types):
        Inner, Outer = types
        a = Outer(n=1, inner=Inner(a=1), nums=[1, 2], counts={"x": 1})
        b = Outer(n=1, inner=Inner(a=1), nums=[1, 2], counts={"x": 1})
        b._get_or_init_unknown_fields()[99] = [b"\x98\x06\x01"]
        assert a == b and not (a != b)

    def test_presence_differs(self, types):
        _, Outer = types
        a, b = Outer(), Outer()
        b.opt = 0  # same value, but present
        assert a != b and b != a

    def test_absent_presence_fields_are_not_read(self, types):
        _, Outer = types
        a, b = Outer(), Outer()
        b.__class__.opt.__set__(b, 5)  # raw slot write: no presence mark
        assert a == b

    @pytest.mark.parametrize("other", [None, 1, "x", object()])
    def test_non_messages(self, types, other):
        _, Outer = types
        m = Outer()
        assert (m == other) is False and (m != other) is True
        assert m.__eq__(other) is NotImplemented

    def test_other_classes_and_subclasses(self, types):
        Inner, Outer = types
        Sub = type("Sub", (Outer,), {"__slots__": ()})
        for a, b in [(Outer(), Inner()), (Outer(), Sub()), (Sub(), Outer())]:
            assert (a == b) is False and (b == a) is False

    def test_ordering_refused(self, types):
        _, Outer = types
        with pytest.raises(TypeError):
            Outer() < Outer()

    def test_comparison_errors_propagate(self, types):
        _, Outer = types

        class Bad:
            def __eq__(self, other):
                raise ValueError("boom")

        with pytest.raises(ValueError, match="boom"):
            Outer(n=Bad()) == Outer(n=Bad())

    def test_uninitialized_instance_cannot_be_compared(self, types):
        _, Outer = types
        for a, b in [(Outer.__new__(Outer), Outer()), (Outer(), Outer.__new__(Outer))]:
            with pytest.raises(AttributeError, match="uninitialized slot"):
                a == b

    def test_cycle_raises_recursion_error(self, types):
        Inner, Outer = types
        a, b = Outer(), Outer()
        a.inner = a
        b.inner = b
        with pytest.raises(RecursionError):
            a == b


class TestCopies:
    def test_shallow_copy_shares_values(self, types):
        Inner, Outer = types
        m = Outer(n=1, opt=2, nums=[1], inner=Inner(a=1), choice=ext.Oneof("text", "t"))
        m._get_or_init_unknown_fields()[99] = [b"\x98\x06\x01"]
        c = copy.copy(m)
        assert c == m and c is not m
        assert c.nums is m.nums and c.inner is m.inner and c.choice is m.choice
        assert c._present == m._present == [2]
        assert c._unknown_fields == m._unknown_fields and c._unknown_fields is not m._unknown_fields
        assert c._unknown_fields[99] is not m._unknown_fields[99]

    def test_deep_copy(self, types):
        Inner, Outer = types
        m = Outer(
            n=1, opt=2, s="text", inner=Inner(a=1), items=[Inner(b="x"), None], nums=[1, 2],
            by_key={"k": Inner(a=3)}, counts={"c": 1}, choice=ext.Oneof("msg", Inner(a=9)),
        )
        c = copy.deepcopy(m)
        assert c == m
        assert c.inner is not m.inner and c.items[0] is not m.items[0] and c.items[1] is None
        assert c.by_key["k"] is not m.by_key["k"] and c.nums is not m.nums
        assert c.choice is not m.choice and c.choice.value is not m.choice.value
        assert c.s is m.s  # immutable values are shared
        assert type(c.nums) is list

    def test_deep_copy_of_a_wide_message(self, types):
        # Values on both sides of the 64th attribute, mutable and not.
        Inner, _ = types
        fields = [field(i, f"f{i}", scalar(S.INT32)) for i in range(1, 80)]
        fields += [field(80, "near", repeated(S.INT32)), field(81, "far", message_value(Inner._desc),
                                                                 presence=P.EXPLICIT)]
        fields[2] = field(3, "f3", message_value(Inner._desc), presence=P.EXPLICIT)
        (Wide,) = classes(message_desc("ecm.Wide", fields))
        m = Wide(f3=Inner(a=3), f70=70, near=[1, 2], far=Inner(b="x"))
        c = copy.deepcopy(m)
        assert c == m and c.f70 == 70 and c._present == m._present
        assert c.f3 is not m.f3 and c.near is not m.near and c.far is not m.far

    def test_deep_copy_shares_a_scalar_oneof(self, types):
        _, Outer = types
        m = Outer(choice=ext.Oneof("text", "t"))
        assert copy.deepcopy(m).choice is m.choice

    def test_deep_copy_makes_plain_containers(self, types):
        Inner, Outer = types

        class MyList(list):
            pass

        class MyDict(dict):
            pass

        m = Outer(nums=MyList([1]), items=MyList([Inner(a=1)]), by_key=MyDict(k=Inner(a=2)))
        c = copy.deepcopy(m)
        assert (type(c.nums), type(c.items), type(c.by_key)) == (list, list, dict)
        assert c == m and c.items[0] is not m.items[0] and c.by_key["k"] is not m.by_key["k"]

    def test_deep_copy_error_in_a_container_propagates(self, types):
        Inner, Outer = types
        for m in (Outer(items=[Inner(a=1), Inner.__new__(Inner)]), Outer(by_key={"k": Inner.__new__(Inner)})):
            with pytest.raises(AttributeError, match="uninitialized slot"):
                copy.deepcopy(m)

    def test_uninitialized_instance_cannot_be_copied(self, types):
        _, Outer = types
        m = Outer.__new__(Outer)
        for fn in (copy.copy, copy.deepcopy):
            with pytest.raises(AttributeError, match="uninitialized slot"):
                fn(m)

    def test_deep_copy_of_a_cycle_raises_recursion_error(self, types):
        _, Outer = types
        m = Outer()
        m.inner = m
        with pytest.raises(RecursionError):
            copy.deepcopy(m)

    def test_deepcopy_requires_its_memo(self, types):
        _, Outer = types
        with pytest.raises(TypeError):
            Outer().__deepcopy__()


class TestMerge:
    def test_rules(self, types):
        Inner, Outer = types
        target = Outer(n=1, inner=Inner(a=1), nums=[1], counts={"a": 1, "b": 2},
                       by_key={"k": Inner(a=1)}, items=[Inner(a=1)])
        kept_inner = target.inner
        source = Outer(n=0, inner=Inner(b="x"), nums=[2, 3], counts={"b": 20, "c": 30},
                       by_key={"k": Inner(b="y")}, items=[Inner(a=2)])
        target._merge_from(source, False)
        assert target.n == 0  # implicit presence: copied even at its zero value
        assert target.inner is kept_inner and (target.inner.a, target.inner.b) == (1, "x")
        assert target.nums == [1, 2, 3]
        assert target.counts == {"a": 1, "b": 20, "c": 30}
        assert target.by_key["k"] == Inner(b="y") and target.by_key["k"] is not source.by_key["k"]
        assert target.items == [Inner(a=1), Inner(a=2)] and target.items[1] is not source.items[0]

    def test_absent_explicit_fields_are_skipped_and_present_ones_copied(self, types):
        _, Outer = types
        target = Outer(opt=5)
        target._merge_from(Outer(), False)
        assert target.opt == 5
        target._merge_from(Outer(opt=0), False)
        assert target.opt == 0 and target._present == [2]

    def test_skipped_values_are_not_kept_alive(self, types):
        import sys
        _, Outer = types
        source = Outer()
        value = object()
        Outer.opt.__set__(source, value)  # raw slot write: absent, so skipped
        before = sys.getrefcount(value)
        for _ in range(10):
            Outer()._merge_from(source, False)
        assert sys.getrefcount(value) == before

    def test_nested_message_created_with_defaults(self, types):
        Inner, Outer = types
        target = Outer()
        source = Outer(inner=Inner(a=4))
        target._merge_from(source, False)
        assert target.inner == Inner(a=4) and target.inner is not source.inner

    def test_oneof_replaced_not_merged(self, types):
        Inner, Outer = types
        target = Outer(choice=ext.Oneof("msg", Inner(a=1)))
        source = Outer(choice=ext.Oneof("msg", Inner(b="z")))
        target._merge_from(source, False)
        assert target.choice.value == Inner(b="z") and target.choice.value is not source.choice.value

    def test_unknown_fields_appended_or_ignored(self, types):
        _, Outer = types
        target, source = Outer(), Outer()
        target._get_or_init_unknown_fields()[5] = [b"\x28\x01"]
        source._get_or_init_unknown_fields().update({5: [b"\x28\x02"], 6: [b"\x30\x03"]})
        target._merge_from(source, False)
        assert target._unknown_fields == {5: [b"\x28\x01", b"\x28\x02"], 6: [b"\x30\x03"]}
        fresh = Outer()
        fresh._merge_from(source, True)
        assert fresh._unknown_fields is None

    def test_wrong_source_class(self, types):
        Inner, Outer = types
        target = Outer(n=1)
        with pytest.raises(TypeError) as e:
            target._merge_from(Inner(a=1), False)
        assert str(e.value) == "invalid source message type, expected Outer, got Inner"
        assert target == Outer(n=1)

    @pytest.mark.parametrize(
        "attr, bad, name",
        [("inner", 5, "NativeMessage"), ("nums", (1,), "list"), ("counts", [], "dict")],
    )
    def test_target_holding_the_wrong_kind(self, types, attr, bad, name):
        Inner, Outer = types
        source = Outer(inner=Inner(a=1), nums=[1], counts={"a": 1})
        target = Outer(**{attr: bad})
        with pytest.raises(TypeError) as e:
            target._merge_from(source, False)
        assert str(e.value) == f"'{type(bad).__qualname__}' object is not an instance of '{name}'"

    def test_unknown_fields_value_must_be_a_list(self, types):
        _, Outer = types
        target, source = Outer(), Outer()
        source._get_or_init_unknown_fields()[1] = (b"\x08\x01",)
        with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
            target._merge_from(source, False)

    def test_failed_merge_keeps_what_it_stored(self, types):
        _, Outer = types
        target = Outer(counts=[])
        with pytest.raises(TypeError):
            target._merge_from(Outer(n=3, opt=4, counts={"a": 1}), False)
        assert target.n == 3 and target.opt == 4

    def test_into_itself(self, types):
        Inner, Outer = types
        m = Outer(nums=[1, 2], inner=Inner(a=1), items=[Inner(a=5)], counts={"a": 1})
        m._get_or_init_unknown_fields()[7] = [b"\x38\x01"]
        m._merge_from(m, False)
        assert m.nums == [1, 2, 1, 2]
        assert m.items == [Inner(a=5), Inner(a=5)]
        assert m.counts == {"a": 1}
        assert m._unknown_fields == {7: [b"\x38\x01", b"\x38\x01"]}

    def test_into_a_shallow_copy_of_itself(self, types):
        _, Outer = types
        m = Outer(nums=[1, 2, 3])
        c = copy.copy(m)
        c._merge_from(m, False)
        assert m.nums is c.nums and m.nums == [1, 2, 3, 1, 2, 3]

    def test_cycle_raises_recursion_error(self, types):
        _, Outer = types
        m = Outer()
        m.inner = m
        with pytest.raises(RecursionError):
            m._merge_from(m, False)
