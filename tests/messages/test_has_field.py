"""HasField answers as Google's runtime does, for every kind of field: set or
not for a field with presence, ValueError for a field without presence (a
proto3 implicit field holding its zero included) and for a name the type does
not have; a field is named by its attribute or by its name in the schema."""

import pytest

CASES = [
    # (type, Google message keywords, field names asked)
    ("quelta.test.p3.Scalars", {}, ["f_int32", "f_string", "f_color", "f_message"]),
    ("quelta.test.p3.Scalars", {"f_int32": 5, "f_message": {}}, ["f_int32", "f_message", "f_double"]),
    ("quelta.test.p3.Optionals", {}, ["o_int32", "o_string", "o_message", "plain"]),
    ("quelta.test.p3.Optionals", {"o_int32": 0, "o_message": {}, "plain": 3}, ["o_int32", "o_message", "plain"]),
    ("quelta.test.p3.Oneofs", {}, ["choice", "number", "other", "outside"]),
    ("quelta.test.p3.Oneofs", {"text": "", "flag": False}, ["choice", "text", "number", "other", "flag", "ratio"]),
    ("quelta.test.p3.Repeated", {"packed_default": [1]}, ["packed_default", "messages"]),
    ("quelta.test.maps.Keys", {}, ["k_int32"]),
    ("quelta.test.p2.Scalars", {"f_int32": 0, "f_message": {}}, ["f_int32", "f_message", "f_string", "f_level"]),
    ("quelta.test.p3.Scalars", {}, ["nope", "F_INT32", "fInt32"]),
    # By the schema's name as well as by the attribute's (from -> from__ here)
    ("quelta.test.p2.Clashes", {"from": 1, "to_binary": 0, "a": 2},
     ["from", "from_", "to_binary", "to_binary_", "__x", "_x", "__items", "_x_", "a"]),
    ("quelta.test.p3.Names", {"in": 0}, ["if", "in", "not", "class", "from", "to_binary"]),
]


def _answer(call):
    try:
        return call()
    except ValueError:
        return ValueError


@pytest.mark.parametrize(("type_name", "values", "names"), CASES)
def test_has_field_agrees_with_google(schema, pb, type_name, values, names):
    g = pb[type_name](**values)
    ours = schema[type_name].from_binary(g.SerializeToString())
    for name in names:
        assert _answer(lambda: ours.HasField(name)) == _answer(lambda: g.HasField(name)), name


@pytest.mark.parametrize(
    ("type_name", "name", "text"),
    [
        ("quelta.test.p3.Scalars", "f_int32", "Field quelta.test.p3.Scalars.f_int32 does not have presence."),
        ("quelta.test.p3.Repeated", "strings", "Field quelta.test.p3.Repeated.strings does not have presence."),
        ("quelta.test.maps.Keys", "k_int32", "Field quelta.test.maps.Keys.k_int32 does not have presence."),
        # The field's own name in the text, its attribute in the call.
        ("quelta.test.p3.Names", "class_", "Field quelta.test.p3.Names.class does not have presence."),
        ("quelta.test.p3.Scalars", "nope", 'Protocol message quelta.test.p3.Scalars has no "nope" field.'),
        ("quelta.test.p3.Names", "class", "Field quelta.test.p3.Names.class does not have presence."),
        ("quelta.test.p3.Names", "class__", 'Protocol message quelta.test.p3.Names has no "class__" field.'),
    ],
)
def test_has_field_errors(schema, type_name, name, text):
    m = schema[type_name]()
    with pytest.raises(ValueError) as e:
        m.HasField(name)
    assert str(e.value) == text
