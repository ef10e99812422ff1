"""The object merge: keys by JSON name or proto name, a key given twice, JSON
null for each kind of field, oneof groups, unknown keys, and bracketed
extension keys resolved through the registry."""

import pytest

import _quelta_ext as ext  # noqa: F401  (the module under test)
from quelta import _descriptors as d
from support.builders import (P, S, classes, enum, enum_value, field, map_of, message_desc, message_value, oneof,
                              repeated, scalar, unique)
from support.jsonread import SOURCES, outcome, read, text_of

V, T = ValueError, TypeError


@pytest.fixture(scope="module")
def types():
    color = enum("mg.Color", [("RED", 0), ("BLUE", 1)])
    null_value = enum("google.protobuf.NullValue", [("NULL_VALUE", 0)], file_name="google/protobuf/struct.proto")
    inner = message_desc("mg.Inner", [field(1, "a", scalar(S.INT32)), field(2, "b", scalar(S.INT32))])
    g = oneof("pick")
    main = message_desc("mg.Main", [
        field(1, "foo_bar", repeated(S.INT32)),
        field(2, "counts", map_of(S.STRING, S.INT32)),
        field(3, "inner", message_value(inner)),
        field(4, "n", scalar(S.INT32), presence=P.EXPLICIT),
        field(5, "s", scalar(S.STRING)),
        field(6, "color", enum_value(color), presence=P.EXPLICIT),
        field(7, "null", enum_value(null_value)),
        field(8, "o_int", scalar(S.INT32, oneof=g)),
        field(9, "o_color", enum_value(color, oneof=g)),
        field(10, "o_inner", message_value(inner, oneof=g)),
        field(11, "d", scalar(S.DOUBLE)),
    ])
    Inner, Main = classes(inner, main)
    return Inner, Main, color.type


@pytest.fixture(scope="module")
def Main(types):
    return types[1]


def present(m, number):
    return m._get_field_number_present(number)


def test_repeated_keys(types):
    Inner, Main, _ = types
    # Both names of a field are one field: the later list, map or message
    # replaces the earlier; a scalar's later value wins.
    m = Main.from_json('{"fooBar": [1], "foo_bar": [2], "counts": {"a": 1}, "counts": {"b": 2},'
                       ' "inner": {"a": 1}, "inner": {"b": 2}, "n": 1, "n": 3}')
    assert (m.foo_bar, m.counts, m.inner.a, m.inner.b, m.n) == ([2], {"b": 2}, 0, 2, 3)
    # A repeated list key whose second value is null ends empty; null first, the array's items.
    assert Main.from_json('{"fooBar": [1], "fooBar": null}').foo_bar == []
    assert Main.from_json('{"fooBar": null, "fooBar": [4]}').foo_bar == [4]
    # A later message member of a oneof merges into the one the group holds.
    m = Main.from_json('{"oInner": {"a": 1}, "oInner": {"b": 2}}')
    assert (m.pick.value.a, m.pick.value.b) == (1, 2)


@pytest.mark.parametrize("source", SOURCES)
def test_two_names_and_two_members(Main, source):
    # A tree can repeat a field only under its two names.
    assert read(Main, {"fooBar": [1], "foo_bar": [2]}, source).foo_bar == [2]
    # Two members of one oneof: the later is stored, without an error.
    m = read(Main, {"oInt": 1, "oColor": "BLUE"}, source)
    assert (m.pick.field, m.pick.value.name) == ("o_color", "BLUE")


# Fields as (number, name, json_name) where a JSON name is another field's
# name, and the field each key reads into. Every JSON name reads into its own
# field, a name only when no JSON name has its text, whatever the order of
# declaration, so that what to_json writes reads back where it came from.
FOO_BAR_KEYS = {"foo_bar": "s", "fooBar": "foo_bar", "s": "s"}
SHARED_TEXTS = {
    "JSON name first": ([(1, "s", "foo_bar"), (2, "foo_bar", None)], FOO_BAR_KEYS),
    "name first": ([(1, "foo_bar", None), (2, "s", "foo_bar")], FOO_BAR_KEYS),
    "swapped": ([(1, "a", "b"), (2, "b", "a")], {"a": "b", "b": "a"}),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("case", list(SHARED_TEXTS))
def test_a_json_name_that_is_another_fields_name(case, source):
    specs, keys = SHARED_TEXTS[case]
    (M,) = classes(message_desc(unique("mg.Shared"), [field(n, name, scalar(S.STRING), json_name=j)
                                                      for n, name, j in specs]))  # fmt: skip
    for _, name, _ in specs:
        m = M(**{name: "text"})
        assert read(M, m.to_json(), source) == m, name
        assert read(M, m._to_json_value(), source) == m, name
    for key, name in keys.items():
        assert getattr(read(M, {key: "t"}, source), name) == "t", key


def test_merge_into_a_message(types):
    Inner, Main, _ = types
    m = Main(foo_bar=[5], inner=Inner(a=1, b=2))
    assert m._merge_from_json('{"fooBar": [1], "inner": {"b": 3}}') is None
    assert (m.foo_bar, m.inner.a, m.inner.b) == ([5, 1], 1, 3)
    m._merge_from_json('{"fooBar": [1], "fooBar": [2], "inner": {"b": 4}, "inner": {"b": 5}}')
    assert (m.foo_bar, m.inner.a, m.inner.b) == ([2], 0, 5)
    before = Main(n=1, foo_bar=[1])
    unchanged = Main(n=1, foo_bar=[1])
    before._merge_from_json("{}")
    assert before == unchanged


def test_merge_keeps_what_it_stored(Main):
    m = Main()
    with pytest.raises(ValueError):
        m._merge_from_json('{"n": 4, "s": "x", "d": "bad", "fooBar": [1]}')
    assert (m.n, m.s, m.d, m.foo_bar) == (4, "x", 0.0, [])


@pytest.mark.parametrize("source", SOURCES)
def test_null(types, source):
    Inner, Main, Color = types
    # Outside a oneof: the default, presence cleared; a message field None.
    m = Main(n=5, s="x", color=Color.BLUE, inner=Inner(a=1), d=2.5)
    doc = '{"n": null, "s": null, "color": null, "inner": null, "d": null, "fooBar": null, "counts": null}'
    if source == "text":
        m._merge_from_json(doc)
    else:
        m = Main._from_json_value({"n": None, "color": None})
        m2 = Main._from_json_value({"n": 5, "n": None})  # noqa: F601
        assert not present(m2, 4)
    assert (m.n, m.color, present(m, 4), present(m, 6)) == (0, Color.RED, False, False)
    if source == "text":
        assert (m.s, m.inner, m.d, m.foo_bar, m.counts) == ("", None, 0.0, [], {})
    # NullValue takes null as its first member.
    assert read(Main, '{"null": null}', source).null.name == "NULL_VALUE"


def test_null_in_oneofs(types):
    Inner, Main, Color = types
    cases = [
        # (the group before, the JSON, the group's field after)
        (("o_int", 1), '{"oInt": null}', "o_int"),          # a scalar member's null changes nothing
        (("o_color", Color.BLUE), '{"oInt": null}', "o_color"),
        (("o_color", Color.BLUE), '{"oColor": null}', None),  # its own enum or message member clears it
        (("o_inner", Inner(a=1)), '{"oInner": null}', None),
        (("o_int", 1), '{"oColor": null}', "o_int"),          # another member's null leaves it
        (("o_int", 1), '{"oInner": null}', "o_int"),
    ]
    for (name, value), doc, after in cases:
        m = Main(pick=ext.Oneof(name, value))
        m._merge_from_json(doc)
        assert (m.pick.field if m.pick is not None else None) == after, doc
    m = Main()
    m._merge_from_json('{"oInt": null}')
    assert m.pick is None


@pytest.mark.parametrize("source", SOURCES)
def test_unknown_keys(Main, source):
    unknown = "cannot decode mg.Main from JSON: key: '{}' is unknown"
    for key in ("x", "N", "[mg.ext]", "[]", "foo-bar"):
        assert outcome(lambda: read(Main, {key: 1}, source)) == (V, unknown.format(key))
        assert read(Main, {key: [{"deep": [1, {"x": None}]}], "n": 2}, source, ignore_unknown_fields=True).n == 2
    # Skipped text is still read as JSON.
    got = outcome(lambda: Main.from_json('{"x": [1,], "n": 1}', ignore_unknown_fields=True))
    assert got[0].__name__ == "JSONDecodeError" and got[1].startswith("trailing comma")


def test_tree_keys_must_be_strings(Main):
    # Also where no field could be named by the key.
    assert outcome(lambda: Main._from_json_value({"n": 1, 2: 3})) == (T, "JSON object keys must be strings")
    assert outcome(lambda: Main._from_json_value({2: 3}, ignore_unknown_fields=True)) == (
        T, "JSON object keys must be strings")


# ---- extensions ---------------------------------------------------------------------------


class Extension:
    """What a registry returns for an extension name."""

    def __init__(self, extendee: str, type_name: str, value) -> None:
        self.extendee = d.DescMessage(type_name=extendee, fields=[])
        self.type = ("ext", type_name)  # the key of the message's item
        self.type_name = type_name
        self.value = value


class Registry:
    def __init__(self, *exts: Extension) -> None:
        self.extensions = {e.type_name: e for e in exts}
        self.asked: list[str] = []

    def extension(self, name: str):
        self.asked.append(name)
        if name == "boom":
            raise LookupError("registry failed")
        return self.extensions.get(name)


@pytest.fixture(scope="module")
def ext_types(types):
    Inner, _, Color = types
    host_desc = message_desc("mg.Host", [field(1, "a", scalar(S.INT32)), field(2, "next", message_value(Inner._desc))])
    Base, = classes(host_desc)

    class Host(Base):
        """A message that keeps its extensions as items."""

        def __getitem__(self, key):
            return self.__dict__.setdefault("exts", {})[key]

        def __setitem__(self, key, value):
            # The message is complete when its item assignment sees it.
            self.__dict__["seen_a"] = self.a
            self.__dict__.setdefault("exts", {})[key] = value

        def __delitem__(self, key):
            self.__dict__.setdefault("exts", {}).pop(key, None)
            self.__dict__["deleted"] = key

    reg = Registry(
        Extension("mg.Host", "x.num", scalar(S.INT32)),
        Extension("mg.Host", "x.color", enum_value(Color._desc)),
        Extension("mg.Host", "x.inner", message_value(Inner._desc)),
        Extension("mg.Host", "x.nums", repeated(S.INT32)),
        Extension("mg.Host", "x.map", map_of(S.STRING, S.INT32)),
        Extension("mg.Other", "x.elsewhere", scalar(S.INT32)),
        Extension("mg.Host", "", scalar(S.STRING)),
    )
    return Host, Inner, Color, reg


def exts(m):
    return {k[1]: v for k, v in m.__dict__.get("exts", {}).items()}


@pytest.mark.parametrize("source", SOURCES)
def test_extension_values(ext_types, source):
    Host, Inner, Color, reg = ext_types
    m = read(Host, {"a": 1, "[x.num]": 5, "[x.color]": "BLUE", "[x.inner]": {"a": 2}, "[x.nums]": [1, "2"],
                    "[x.elsewhere]": "not read", "[]": "empty"}, source, registry=reg)
    got = exts(m)
    assert (got["x.num"], got["x.color"], got["x.inner"].a, got["x.nums"], got[""]) == (5, Color.BLUE, 2, [1, 2], "empty")
    assert "x.elsewhere" not in got
    # The key without its brackets, untrimmed.
    assert reg.asked[-6:] == ["x.num", "x.color", "x.inner", "x.nums", "x.elsewhere", ""]
    assert m.seen_a == 1 and read(Host, {"[x.num]": 1}, source, registry=reg).seen_a == 0
    # A message extension is always a new instance: given twice, only the second's fields.
    m = read(Host, '{"[x.inner]": {"a": 1}, "[x.inner]": {"b": 2}}', source, registry=reg)
    assert (exts(m)["x.inner"].a, exts(m)["x.inner"].b) == (0, 2)
    assert exts(read(Host, {"[x.nums]": []}, source, registry=reg))["x.nums"] == []


def test_extension_nulls_and_merges(ext_types):
    Host, Inner, Color, reg = ext_types
    m = Host()
    m[("ext", "x.nums")] = [9]
    m[("ext", "x.inner")] = Inner(a=1, b=1)
    m._merge_from_json('{"[x.nums]": null, "[x.inner]": {"b": 2}}', registry=reg)
    # A null leaves a repeated extension as it is; a message is replaced, not merged into.
    assert exts(m)["x.nums"] == [9] and (exts(m)["x.inner"].a, exts(m)["x.inner"].b) == (0, 2)
    for key in ("x.num", "x.color", "x.inner"):
        m._merge_from_json(f'{{"[{key}]": null}}', registry=reg)
        assert m.deleted == ("ext", key) and key not in exts(m)
    m._merge_from_json('{"[x.color]": "GREEN"}', registry=reg, ignore_unknown_fields=True)
    assert "x.color" not in exts(m)


@pytest.mark.parametrize("source", SOURCES)
def test_extension_errors(ext_types, source):
    Host, _, _, reg = ext_types
    cases = [
        ({"[x.num]": "z"}, (V, "invalid integer value: 'z' for extension x.num")),
        ({"[x.nums]": "z"}, (T, "expected list got <class 'str'> for extension x.nums")),
        ({"[x.nums]": [None]}, (V, "unexpected null value for list item for extension x.nums")),
        ({"[x.color]": "GREEN"}, (V, "cannot decode mg.Color from JSON: GREEN")),
        ({"[x.map]": None}, (V, "map extensions are not supported")),
        ({"[boom]": 1}, (LookupError, "registry failed")),
        ({"[x.unknown]": 1}, (V, "cannot decode mg.Host from JSON: key: '[x.unknown]' is unknown")),
    ]
    for doc, want in cases:
        assert outcome(lambda: read(Host, doc, source, registry=reg)) == want
    assert read(Host, {"[x.unknown]": 1, "a": 3}, source, registry=reg, ignore_unknown_fields=True).a == 3


def test_extension_object_errors(ext_types):
    Host, *_ = ext_types

    class Odd:
        def __init__(self, extendee_name=None, type_name="x.odd", value=None):
            self.extendee = d.DescMessage(type_name="mg.Host", fields=[])
            if extendee_name is not None:
                self.extendee.type_name = extendee_name
            self.type, self.type_name, self.value = "k", type_name, value

    class OneRegistry:
        def __init__(self, e):
            self.e = e

        def extension(self, name):
            return self.e

    cases = [
        (Odd(extendee_name=5), (T, "'int' object is not an instance of 'str'")),
        (Odd(type_name=5, value=scalar(S.INT32)), (T, "'int' object is not an instance of 'str'")),
        (Odd(value=object()), (V, "invalid field value type")),
    ]
    for e, want in cases:
        assert outcome(lambda: Host.from_json('{"[x]": 1}', registry=OneRegistry(e))) == want
