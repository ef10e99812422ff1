"""The Oneof value class."""

import types

import pytest

from _quelta_ext import Oneof


def test_fields_repr_and_match():
    o = Oneof("name", [1])
    assert o.field == "name" and o.value == [1]
    assert repr(o) == "Oneof(field='name', value=[1])"
    assert Oneof.__match_args__ == ("field", "value")
    match o:
        case Oneof(f, v):
            assert (f, v) == ("name", [1])
        case _:
            pytest.fail("no match")


@pytest.mark.parametrize("attr", ["field", "value"])
def test_read_only(attr):
    with pytest.raises(AttributeError):
        setattr(Oneof("a", 1), attr, 2)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (Oneof("a", 1), Oneof("a", 1), True),
        (Oneof("a", 1), Oneof("a", 2), False),
        (Oneof("a", 1), Oneof("b", 1), False),
        (Oneof("a", 1), ("a", 1), False),
        (Oneof("a", 1), None, False),
        (Oneof("a", 1.0), Oneof("a", 1), True),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_values_are_compared_only_when_fields_are_equal():
    class Loud:
        def __eq__(self, other):
            raise AssertionError("value compared")

    assert Oneof("a", Loud()) != Oneof("b", Loud())
    with pytest.raises(AssertionError):
        Oneof("a", Loud()) == Oneof("a", Loud())


def test_equality_with_non_oneof_never_asks_the_other_side():
    class Greedy:
        def __eq__(self, other):
            return True

    assert (Oneof("a", 1) == Greedy()) is False


def test_ordering_is_refused_and_repr_errors_propagate():
    with pytest.raises(TypeError):
        Oneof("a", 1) < Oneof("a", 2)

    class Bad:
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(ValueError, match="no repr"):
        repr(Oneof("a", Bad()))


def test_class_subscription_gives_a_generic_alias():
    alias = Oneof[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is Oneof and alias.__args__ == (int,)



def _parsed_member(schema):
    # The parser's Oneof names its member by the field's own str object.
    return schema["quelta.test.p3.Oneofs"].from_binary(b"\x08\x05").choice


@pytest.mark.parametrize(
    "group, make, text",
    [
        ("choice", lambda schema: Oneof("outside", 5), "field 'outside' is not a member of oneof 'choice'"),
        ("choice", lambda schema: Oneof("ratio", 1.5), "field 'ratio' is not a member of oneof 'choice'"),
        ("other", lambda schema: Oneof("number", 5), "field 'number' is not a member of oneof 'other'"),
        ("other", _parsed_member, "field 'number' is not a member of oneof 'other'"),
        ("choice", lambda schema: Oneof("adress", 5), "unknown oneof field 'adress'"),
    ],
    ids=["plain field", "member of another oneof", "other group", "parsed, in another group", "unknown"],
)
def test_a_oneof_naming_no_member_of_its_group_is_refused_by_every_writer(schema, group, make, text):
    # Written, it would be no member at all: the value would be lost. Storing
    # it is not checked; writing is, before anything is written.
    m = schema["quelta.test.p3.Oneofs"](outside=1, **{group: make(schema)})
    for write in (m.to_binary, m.to_json, m._to_json_value):
        with pytest.raises(ValueError) as e:
            write()
        assert str(e.value) == text
