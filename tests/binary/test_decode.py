"""Decoding the binary wire format: scalars, the path rules, unknown fields,
enums, maps, nested messages, oneofs, merging and the depth limit."""

import math
import random
import struct

import pytest

import _quelta_ext as ext
from quelta import _factory
from support.builders import (
    P, S, classes, enum, enum_value, field, map_of, message, message_desc, message_value, oneof, repeated, scalar,
    unique,
)
from support.wire import ld, tag, varint, vi




# ---- schema --------------------------------------------------------------------------

SCALAR_NAMES = {t: "f_" + t.name.lower() for t in S}


@pytest.fixture(scope="module")
def Scalars():
    # Field n has the scalar type numbered n.
    return message("dec.Scalars", [field(int(t), SCALAR_NAMES[t], scalar(t)) for t in S])


@pytest.fixture(scope="module")
def Color():
    return enum("dec.Color", [("RED", 0), ("GREEN", 1), ("BLUE", 2)], open=True).type


@pytest.fixture(scope="module")
def Shade():
    return enum("dec.Shade", [("DARK", 0), ("LIGHT", 1), ("MINUS", -3)], open=False).type


@pytest.fixture(scope="module")
def types(Color, Shade):
    inner = message_desc("dec.Inner", [
        field(1, "a", scalar(S.INT32)),
        field(2, "b", scalar(S.INT32), presence=P.EXPLICIT),
        field(3, "c", repeated(S.INT32, packed=True)),
    ])
    other = message_desc("dec.Other", [field(1, "a", scalar(S.INT32))])
    g = oneof("choice")
    main = message_desc("dec.Main", [
        field(1, "i", scalar(S.INT32)),
        field(2, "s", scalar(S.STRING), presence=P.EXPLICIT),
        field(3, "shade", enum_value(Shade._desc), presence=P.EXPLICIT),
        field(4, "r", repeated(S.INT32)),
        field(5, "m", map_of(S.STRING, S.INT32)),
        field(6, "inner", message_value(inner)),
        field(7, "rp", repeated(S.INT32, packed=True)),
        field(8, "color", enum_value(Color._desc)),
        field(9, "shades_p", repeated(Shade._desc, packed=True)),
        field(10, "shades_u", repeated(Shade._desc)),
        field(11, "mi", map_of(S.INT32, inner)),
        field(12, "ms", map_of(S.STRING, Shade._desc)),
        field(13, "group", message_value(inner, delimited=True)),
        field(14, "inners", repeated(inner)),
        field(15, "ox", scalar(S.INT32, oneof=g)),
        field(16, "oy", scalar(S.STRING, oneof=g)),
        field(17, "om", message_value(inner, oneof=g)),
        field(18, "rs", repeated(S.STRING)),
        field(19, "groups", repeated(inner, delimited=True)),
        field(20, "colors", repeated(Color._desc, packed=True)),
        field(21, "mb", map_of(S.BOOL, S.DOUBLE)),
    ])
    Inner, Other, Main = classes(inner, other, main)
    return Inner, Other, Main


@pytest.fixture(scope="module")
def Main(types):
    return types[2]


@pytest.fixture(scope="module")
def Inner(types):
    return types[0]


@pytest.fixture(scope="module")
def Empty():
    return message("dec.Empty", [])


# ---- scalars -------------------------------------------------------------------------

TEN_BYTE_MINUS_ONE = bytes.fromhex("ffffffffffffffffff01")

SCALAR_CASES = [
    (S.INT32, varint(150), 150),
    (S.INT32, TEN_BYTE_MINUS_ONE, -1),
    (S.INT32, varint(2**32 + 5), 5),
    (S.INT32, varint(2**31), -(2**31)),
    (S.INT32, bytes.fromhex("81808080808080808000"), 1),  # redundant continuation bytes, ten in all
    (S.INT64, TEN_BYTE_MINUS_ONE, -1),
    (S.INT64, varint(2**63), -(2**63)),
    (S.INT64, varint(2**63 - 1), 2**63 - 1),
    (S.UINT32, varint(2**32 + 5), 5),
    (S.UINT32, varint(2**32 - 1), 2**32 - 1),
    (S.UINT64, TEN_BYTE_MINUS_ONE, 2**64 - 1),
    (S.UINT64, varint(2**63), 2**63),
    (S.SINT32, varint(1), -1),
    (S.SINT32, varint(2), 1),
    (S.SINT32, varint(0xFFFFFFFE), 2**31 - 1),
    (S.SINT32, varint(0xFFFFFFFF), -(2**31)),
    (S.SINT32, varint(2**32 + 3), -2),  # only the low 32 bits count
    (S.SINT64, varint(1), -1),
    (S.SINT64, TEN_BYTE_MINUS_ONE, -(2**63)),
    (S.SINT64, varint(2**64 - 2), 2**63 - 1),
    (S.BOOL, varint(1), True),
    (S.BOOL, varint(128), True),
    (S.BOOL, varint(2**32), True),  # set bits above the low 32 count too
    (S.BOOL, varint(2**63), True),
    (S.BOOL, bytes.fromhex("8000"), False),
    (S.FIXED32, struct.pack("<I", 0xFFFFFFFF), 2**32 - 1),
    (S.SFIXED32, struct.pack("<i", -7), -7),
    (S.FIXED64, struct.pack("<Q", 2**64 - 1), 2**64 - 1),
    (S.SFIXED64, struct.pack("<q", -(2**63)), -(2**63)),
    (S.FLOAT, struct.pack("<f", 0.1), struct.unpack("<f", struct.pack("<f", 0.1))[0]),
    (S.FLOAT, struct.pack("<f", -math.inf), -math.inf),
    (S.DOUBLE, struct.pack("<d", -2.5e300), -2.5e300),
    (S.DOUBLE, struct.pack("<d", -0.0), -0.0),
    (S.STRING, varint(0), ""),
    (S.STRING, varint(1) + b"x", "x"),
    (S.STRING, varint(6) + "héllo".encode(), "héllo"),
    (S.STRING, varint(4) + "😀".encode(), "😀"),
    (S.BYTES, varint(3) + b"\x00\xff\x80", b"\x00\xff\x80"),
    (S.BYTES, varint(0), b""),
]


@pytest.mark.parametrize("stype, value, expected", SCALAR_CASES,
                         ids=[f"{t.name}-{v.hex()[:24]}" for t, v, _ in SCALAR_CASES])
def test_scalar_decoding(Scalars, stype, value, expected):
    wire = {S.DOUBLE: 1, S.FIXED64: 1, S.SFIXED64: 1, S.FLOAT: 5, S.FIXED32: 5, S.SFIXED32: 5,
            S.STRING: 2, S.BYTES: 2}.get(stype, 0)
    m = Scalars.from_binary(tag(int(stype), wire) + value)
    got = getattr(m, SCALAR_NAMES[stype])
    assert type(got) is type(expected)
    assert got == expected
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected)
    assert m._present == [] and m._unknown_fields is None


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 64, 100, 1000])
def test_strings_of_every_length(Scalars, n):
    rng = random.Random(n)
    ascii_text = "".join(chr(rng.randrange(32, 127)) for _ in range(n))
    mixed = "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(128, 0x800), 0x1F600]))
                    for _ in range(n))
    for text in (ascii_text, mixed):
        data = text.encode()
        m = Scalars.from_binary(ld(9, data) + ld(12, data))
        assert m.f_string == text and m.f_bytes == data


# ---- the Google protobuf runtime as an oracle ----------------------------------------

def google_classes(package, messages):
    """Google message classes from a FileDescriptorProto. `messages` holds
    (name, fields, map entries); a field is (number, name, type, label,
    type name or None, packed or None), an entry (name, key type, value
    type, value type name or None)."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    pool = descriptor_pool.DescriptorPool()
    fdp = descriptor_pb2.FileDescriptorProto(name=f"{package}.proto", package=package, syntax="proto3")
    for msg_name, msg_fields, entries in messages:
        m = fdp.message_type.add(name=msg_name)
        for entry_name, k, v, v_name in entries:
            e = m.nested_type.add(name=entry_name)
            e.options.map_entry = True
            e.field.add(name="key", number=1, type=k, label=1)
            e.field.add(name="value", number=2, type=v, label=1, **({"type_name": v_name} if v_name else {}))
        for num, fname, ftype, label, type_name, packed in msg_fields:
            f = m.field.add(name=fname, number=num, type=ftype, label=label,
                            **({"type_name": type_name} if type_name else {}))
            if packed is not None:
                f.options.packed = packed
    pool.Add(fdp)
    return {n: message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{package}.{n}")) for n, _, _ in messages}


def self_referencing(type_name, make_fields):
    """A prepared class whose fields (made by `make_fields(desc)`) may refer to itself."""
    desc = message_desc(type_name, [])
    desc.fields = make_fields(desc)
    for f in desc.fields:
        f.parent = desc
    desc._fields_by_name = {f.local_name: f for f in desc.fields}
    (cls,) = classes(desc)
    return cls


PB = {S.DOUBLE: 1, S.FLOAT: 2, S.INT64: 3, S.UINT64: 4, S.INT32: 5, S.FIXED64: 6, S.FIXED32: 7, S.BOOL: 8,
      S.STRING: 9, S.BYTES: 12, S.UINT32: 13, S.SFIXED32: 15, S.SFIXED64: 16, S.SINT32: 17, S.SINT64: 18}

RANGES = {S.INT32: (-(2**31), 2**31 - 1), S.SINT32: (-(2**31), 2**31 - 1), S.SFIXED32: (-(2**31), 2**31 - 1),
          S.INT64: (-(2**63), 2**63 - 1), S.SINT64: (-(2**63), 2**63 - 1), S.SFIXED64: (-(2**63), 2**63 - 1),
          S.UINT32: (0, 2**32 - 1), S.FIXED32: (0, 2**32 - 1), S.UINT64: (0, 2**64 - 1), S.FIXED64: (0, 2**64 - 1)}


def random_value(rng, t):
    if t in RANGES:
        lo, hi = RANGES[t]
        return rng.choice([lo, hi, 0, 1, -1 if lo < 0 else 2, rng.randint(lo, hi), rng.randint(-300, 300) if lo < 0
                           else rng.randint(0, 300)])
    if t is S.BOOL:
        return rng.random() < 0.5
    if t is S.DOUBLE:
        return rng.choice([0.0, -0.0, math.inf, rng.uniform(-1e300, 1e300), rng.random()])
    if t is S.FLOAT:
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e30, 1e30)))[0]
    if t is S.STRING:
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0xA0, 0x3000)]))
                       for _ in range(rng.randrange(0, 40)))
    return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))


@pytest.fixture(scope="module")
def oracle():
    """Equivalent Google and quelta classes: every scalar singular, packed
    and unpacked, plus maps and nested messages."""
    fields = []
    for t in S:
        n = int(t)
        packable = t not in (S.STRING, S.BYTES)
        fields.append((n, f"s{n}", PB[t], 1, None, None))
        fields.append((100 + n, f"r{n}", PB[t], 3, None, False if packable else None))
        if packable:
            fields.append((200 + n, f"p{n}", PB[t], 3, None, True))
    fields += [(300, "child", 11, 1, ".orc.All", None), (301, "children", 11, 3, ".orc.All", None),
               (302, "msi", 11, 3, ".orc.All.MsiEntry", None), (303, "mim", 11, 3, ".orc.All.MimEntry", None)]
    entries = [("MsiEntry", 9, 17, None), ("MimEntry", 3, 11, ".orc.All")]
    g = google_classes("orc", [("All", fields, entries)])["All"]

    def quelta_fields(desc):
        out = []
        for t in S:
            n = int(t)
            out += [field(n, f"s{n}", scalar(t)), field(100 + n, f"r{n}", repeated(t))]
            if t not in (S.STRING, S.BYTES):
                out.append(field(200 + n, f"p{n}", repeated(t, packed=True)))
        return out + [field(300, "child", message_value(desc)), field(301, "children", repeated(desc)),
                      field(302, "msi", map_of(S.STRING, S.SINT32)), field(303, "mim", map_of(S.INT64, desc))]

    return g, self_referencing("orc.All", quelta_fields)


def fill(rng, msg, depth):
    for t in S:
        n = int(t)
        setattr(msg, f"s{n}", random_value(rng, t))
        getattr(msg, f"r{n}").extend(random_value(rng, t) for _ in range(rng.randrange(0, 4)))
        if t not in (S.STRING, S.BYTES):
            getattr(msg, f"p{n}").extend(random_value(rng, t) for _ in range(rng.randrange(0, 6)))
    for _ in range(rng.randrange(0, 3)):
        msg.msi[random_value(rng, S.STRING)] = random_value(rng, S.SINT32)
    if depth < 3:
        if rng.random() < 0.7:
            fill(rng, msg.child, depth + 1)
        for _ in range(rng.randrange(0, 3)):
            fill(rng, msg.children.add(), depth + 1)
        for _ in range(rng.randrange(0, 2)):
            fill(rng, msg.mim[random_value(rng, S.INT64)], depth + 1)


def same(q, g, depth=0):
    for t in S:
        n = int(t)
        for name in (f"s{n}", f"r{n}", f"p{n}"):
            if hasattr(q, name):
                gv = getattr(g, name)
                assert getattr(q, name) == (gv if name[0] == "s" else list(gv)), name
    assert q.msi == dict(g.msi)
    if g.HasField("child"):
        same(q.child, g.child, depth + 1)
    else:
        assert q.child is None
    assert len(q.children) == len(g.children)
    for a, b in zip(q.children, g.children):
        same(a, b, depth + 1)
    assert q.mim.keys() == g.mim.keys()
    for k in q.mim:
        same(q.mim[k], g.mim[k], depth + 1)


@pytest.mark.parametrize("seed", range(12))
def test_agrees_with_google_protobuf(oracle, seed):
    g, q = oracle
    rng = random.Random(seed)
    msg = g()
    fill(rng, msg, 0)
    data = msg.SerializeToString()
    got = q.from_binary(data)
    same(got, msg)
    assert got._unknown_fields is None
    # Parsing is a merge: the same bytes twice append every list once more.
    got._merge_from_binary(data, False)
    assert got.r9 == list(msg.r9) * 2


# ---- the path rules --------------------------------------------------------------------

class TestPaths:
    def test_known_field(self, Main, Empty):
        assert Main.from_binary(bytes.fromhex("089601")).i == 150
        e = Empty.from_binary(bytes.fromhex("089601"))
        assert e._unknown_fields == {1: [bytes.fromhex("089601")]}
        e = Empty.from_binary(bytes.fromhex("089601"), ignore_unknown_fields=True)
        assert e._unknown_fields is None

    def test_packed_into_unpacked_and_back(self, Main):
        m = Main.from_binary(bytes.fromhex("2203010203") + bytes.fromhex("200420052a00"))
        assert m.r == [1, 2, 3, 4, 5] and m.m == {"": 0}
        m = Main.from_binary(bytes.fromhex("380138023803") + bytes.fromhex("3a020405") + bytes.fromhex("3a00"))
        assert m.rp == [1, 2, 3, 4, 5]
        assert m._unknown_fields is None

    def test_packed_runs_of_every_width(self):
        Lists = message(unique(), [field(int(t), f"l{int(t)}", repeated(t, packed=True)) for t in S
                                   if t not in (S.STRING, S.BYTES)])
        run = struct.pack("<3d", 1.5, -0.0, math.inf)
        m = Lists.from_binary(ld(1, run) + ld(2, struct.pack("<2f", 0.5, -2)) + ld(7, struct.pack("<2I", 7, 2**32 - 1))
                              + ld(16, struct.pack("<q", -5)) + ld(8, bytes.fromhex("00018001")) + ld(17, bytes.fromhex("0102"))
                              + ld(4, TEN_BYTE_MINUS_ONE + varint(5)))
        assert m.l1 == [1.5, -0.0, math.inf] and math.copysign(1, m.l1[1]) == -1
        assert (m.l2, m.l7, m.l16, m.l8, m.l17, m.l4) == (
            [0.5, -2.0], [7, 2**32 - 1], [-5], [False, True, True], [-1, 1], [2**64 - 1, 5])

    @pytest.mark.parametrize("data, number", [
        ("0a0105", 1),        # int32 sent length-delimited
        ("1005", 2),          # string sent as a varint
        ("35000000ff", 6),    # message sent as fixed32
        ("2805", 5),          # map sent as a varint
        ("9101" + "00" * 8, 18),  # repeated string sent as fixed64: fits neither way
        ("4d01000000", 9),    # packable list with a wrong element wire type
        ("6a00", 13),         # group field sent length-delimited
        ("73080174", 14),   # length-delimited message sent as a group
    ])
    def test_wrong_wire_type_is_kept_byte_for_byte(self, Main, data, number):
        raw = bytes.fromhex(data)
        m = Main.from_binary(raw)
        assert m._unknown_fields == {number: [raw]}
        assert m._present == []
        assert Main.from_binary(raw, ignore_unknown_fields=True)._unknown_fields is None

    def test_redundant_tag_continuation(self, Main, Empty):
        assert Main.from_binary(bytes.fromhex("880005")).i == 5
        assert Empty.from_binary(bytes.fromhex("880005"))._unknown_fields == {1: [bytes.fromhex("880005")]}
        assert Main.from_binary(bytes.fromhex("8880808000") + b"\x06").i == 6

    def test_unknown_fields_of_every_wire_type(self, Empty):
        records = [
            vi(1, 2**64 - 1),
            tag(2, 1) + b"12345678",
            ld(3, b"abc"),
            tag(4, 5) + b"wxyz",
            tag(5, 3) + vi(1, 1) + tag(6, 3) + ld(2, b"") + tag(6, 4) + tag(7, 1) + b"\0" * 8 + tag(5, 4),
            ld(3, b""),
            vi(2**29 - 1, 0),
        ]
        e = Empty.from_binary(b"".join(records))
        assert e._unknown_fields == {1: [records[0]], 2: [records[1]], 3: [records[2], records[5]],
                                     4: [records[3]], 5: [records[4]], 2**29 - 1: [records[6]]}
        assert all(type(k) is int for k in e._unknown_fields)
        assert Empty.from_binary(b"".join(records), ignore_unknown_fields=True)._unknown_fields is None

    def test_unknown_records_go_to_an_existing_dict_and_list(self, Empty):
        e = Empty()
        d = e._get_or_init_unknown_fields()
        d[1] = first = [b"x"]
        e._merge_from_binary(vi(1, 1) + vi(2, 2), False)
        assert e._unknown_fields is d and d[1] is first and d == {1: [b"x", b"\x08\x01"], 2: [b"\x10\x02"]}

    def test_unknown_value_that_is_not_a_list(self, Empty):
        e = Empty()
        e._get_or_init_unknown_fields()[1] = (b"x",)
        with pytest.raises(TypeError) as exc:
            e._merge_from_binary(vi(1, 1), False)
        assert str(exc.value) == "'tuple' object is not an instance of 'list'"

    def test_presence(self, Main):
        m = Main.from_binary(vi(1, 0) + ld(2, b"") + vi(3, 1) + vi(8, 1) + ld(6, b""))
        assert m._present == [2, 3]  # implicit fields and messages mark nothing
        assert m.inner is not None

    def test_list_and_map_attributes_must_be_list_and_dict(self, Main):
        m = Main()
        m.r = (1,)
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(vi(4, 1), False)
        assert str(e.value) == "'tuple' object is not an instance of 'list'"
        m.m = []
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(ld(5, b""), False)
        assert str(e.value) == "'list' object is not an instance of 'dict'"

    def test_list_subclass_and_dict_subclass_are_used(self, Main):
        class L(list):
            pass

        class D(dict):
            def __setitem__(self, k, v):
                super().__setitem__(k, v * 10)

        m = Main()
        lst, dct = L(), D()
        m.r, m.m = lst, dct
        m._merge_from_binary(vi(4, 1) + ld(5, ld(1, b"a") + vi(2, 2)), False)
        assert m.r is lst and lst == [1] and m.m is dct and dct == {"a": 20}


# ---- enums -----------------------------------------------------------------------------

class TestEnums:
    def test_listed_numbers_give_members(self, Main, Shade, Color):
        m = Main.from_binary(vi(3, 1) + vi(8, 2) + vi(10, 2**64 - 3) + ld(9, varint(0)))
        assert m.shade is Shade.LIGHT and m.color is Color.BLUE
        assert m.shades_u == [Shade.MINUS] and m.shades_u[0] is Shade.MINUS and m.shades_p == [Shade.DARK]
        assert m._present == [3]

    @pytest.mark.parametrize("number, record", [(5, "1805"), (-1, "18ffffffffffffffffff01")])
    def test_singular_closed_enum_unlisted_is_kept_as_a_record(self, Main, Shade, number, record):
        m = Main(shade=Shade.LIGHT)
        m._merge_from_binary(vi(3, number), False)
        # The field keeps its value and its presence.
        assert m.shade is Shade.LIGHT and m._present == [3]
        assert m._unknown_fields == {3: [bytes.fromhex(record)]}
        m = Main.from_binary(vi(3, number), ignore_unknown_fields=True)
        assert m._unknown_fields is None and m._present == [] and m.shade is Shade.DARK

    def test_low_32_bits_are_the_number(self, Main, Shade):
        assert Main.from_binary(vi(3, 2**32 + 1)).shade is Shade.LIGHT

    def test_records_are_re_encoded(self, Main):
        # A redundant tag and a ten-byte varint come back in their shortest form.
        m = Main.from_binary(bytes.fromhex("9800") + bytes.fromhex("85808080808080808000"))
        assert m._unknown_fields == {3: [bytes.fromhex("1805")]}

    def test_closed_enum_lists(self, Main, Shade):
        m = Main.from_binary(ld(9, bytes.fromhex("0506") + varint(1) + varint(-7)) + vi(10, 9) + vi(10, 0))
        assert m.shades_p == [Shade.LIGHT] and m.shades_u == [Shade.DARK]
        assert m._unknown_fields == {9: [bytes.fromhex("4805"), bytes.fromhex("4806"),
                                         bytes.fromhex("48f9ffffffffffffffff01")],
                                     10: [bytes.fromhex("5009")]}
        m = Main.from_binary(ld(9, bytes.fromhex("0506")) + vi(10, 9), ignore_unknown_fields=True)
        assert m._unknown_fields is None and m.shades_p == [] and m.shades_u == []

    def test_open_enum_calls_the_enum_class(self, Color):
        # An enum class that is not an Enum: its members are its attributes,
        # and calling it gives any value for numbers without a member.
        calls = []

        class Loose:
            RED = "red!"
            GREEN = "green!"

            def __new__(cls, n):
                calls.append((type(n), n))
                return ("made", n)

        desc = enum(unique("open"), [("RED", 0), ("GREEN", 1)], open=True, make=False)
        desc.type = Loose
        cls = message(unique(), [field(1, "e", enum_value(desc)), field(2, "l", repeated(desc, packed=True))])
        m = cls.from_binary(vi(1, 7) + ld(2, varint(1) + varint(-2)))
        assert m.e == ("made", 7) and m.l == ["green!", ("made", -2)]
        assert calls == [(int, 7), (int, -2)]
        # A generated open enum keeps an unlisted number as a value of its own
        # class (data from a newer schema must not fail the parse).
        c = message(unique(), [field(1, "e", enum_value(Color._desc))])
        m = c.from_binary(vi(1, 9))
        assert type(m.e) is Color and m.e == 9 == Color(9)
        assert repr(m.e) == "<Color: 9>"
        assert m.to_binary() == vi(1, 9)


# ---- maps ------------------------------------------------------------------------------

class TestMaps:
    @pytest.mark.parametrize("entry, expected", [
        (ld(1, b"a") + vi(2, 7), {"a": 7}),
        (vi(2, 7), {"": 7}),
        (ld(1, b"a"), {"a": 0}),
        (b"", {"": 0}),
        (ld(1, b"a") + ld(1, b"b") + vi(2, 1) + vi(2, 2), {"b": 2}),  # later key and value win
        (vi(2, 1) + ld(1, b"k") + vi(3, 5) + tag(4, 3) + tag(4, 4), {"k": 1}),  # other numbers are skipped
    ])
    def test_entries(self, Main, entry, expected):
        m = Main.from_binary(ld(5, entry))
        assert m.m == expected and m._unknown_fields is None

    def test_later_entries_win(self, Main):
        m = Main.from_binary(ld(5, ld(1, b"a") + vi(2, 1)) + ld(5, ld(1, b"b") + vi(2, 3)) + ld(5, ld(1, b"a") + vi(2, 2)))
        assert m.m == {"a": 2, "b": 3} and list(m.m) == ["a", "b"]

    def test_other_key_and_value_types(self, Main):
        m = Main.from_binary(ld(21, vi(1, 3) + tag(2, 1) + struct.pack("<d", 1.5)) + ld(21, b""))
        assert m.mb == {True: 1.5, False: 0.0}

    @pytest.mark.parametrize("entry", [
        vi(1, 5) + vi(2, 1),            # key of a string map with wire type 0
        ld(1, b"a") + ld(2, b"\x01"),   # value with wire type 2
        ld(1, b"a") + vi(2, 1) + vi(1, 2) + b"\xff",  # the rest of the entry is not even read
    ])
    def test_entry_that_cannot_be_stored_is_kept(self, Main, entry):
        m = Main.from_binary(ld(5, entry))
        assert m.m == {}
        assert m._unknown_fields == {5: [ld(5, entry)]}
        assert Main.from_binary(ld(5, entry), ignore_unknown_fields=True)._unknown_fields is None

    def test_kept_entry_is_re_encoded_with_shortest_tag_and_length(self, Main):
        entry = vi(1, 5)
        m = Main.from_binary(bytes.fromhex("aa00") + bytes.fromhex("8200") + entry)
        assert m._unknown_fields == {5: [ld(5, entry)]}

    def test_closed_enum_values(self, Main, Shade):
        m = Main.from_binary(ld(12, ld(1, b"a") + vi(2, 1)) + ld(12, ld(1, b"b") + vi(2, 9))
                             + ld(12, ld(1, b"c") + vi(2, 9) + vi(2, 0)) + ld(12, ld(1, b"d") + vi(2, 0) + vi(2, 9))
                             + ld(12, ld(1, b"e")))
        assert m.ms == {"a": Shade.LIGHT, "c": Shade.DARK, "e": Shade.DARK}
        assert m.ms["e"] is Shade.DARK
        assert m._unknown_fields == {12: [ld(12, ld(1, b"b") + vi(2, 9)), ld(12, ld(1, b"d") + vi(2, 0) + vi(2, 9))]}

    def test_message_values(self, Main, Inner):
        m = Main.from_binary(ld(11, vi(1, 1) + ld(2, vi(1, 5))) + ld(11, vi(1, 1) + ld(2, vi(2, 6))))
        # An entry's message value is new, never merged into the value stored before.
        assert list(m.mi) == [1] and type(m.mi[1]) is Inner
        assert (m.mi[1].a, m.mi[1].b, m.mi[1]._present) == (0, 6, [2])

    def test_missing_message_value_is_made_by_calling_the_class(self):
        value = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        holder = message_desc(unique(), [field(1, "m", map_of(S.STRING, value))])
        V, H = classes(value, holder)
        inits = []
        base_init = V.__init__

        def counting_init(self, **kw):
            inits.append(kw)
            base_init(self, **kw)

        V.__init__ = counting_init
        h = H.from_binary(ld(1, ld(1, b"k")) + ld(1, ld(1, b"j") + ld(2, vi(1, 3))))
        assert inits == [{}]
        assert type(h.m["k"]) is V and h.m["k"].a == 0 and h.m["j"].a == 3
        assert h.m["k"] is not h.m["j"]


# ---- nested messages, groups, oneofs -----------------------------------------------------

class TestMessages:
    def test_nested_and_repeated_messages(self, Main, Inner):
        m = Main.from_binary(ld(6, vi(1, 1) + ld(3, b"\x01\x02")) + ld(14, vi(1, 2)) + ld(14, b"")
                             + tag(19, 3) + vi(2, 4) + tag(19, 4))
        assert type(m.inner) is Inner and (m.inner.a, m.inner.c) == (1, [1, 2])
        assert [x.a for x in m.inners] == [2, 0] and m.inners[0] is not m.inners[1]
        assert [x.b for x in m.groups] == [4] and m.groups[0]._present == [2]

    def test_merges_into_the_message_already_held(self, Main, Inner):
        m = Main()
        held = m.inner = Inner(a=1)
        held.c.append(9)
        m._merge_from_binary(ld(6, vi(2, 2) + ld(3, b"\x03")), False)
        assert m.inner is held and (held.a, held.b, held.c) == (1, 2, [9, 3])
        m._merge_from_binary(ld(6, vi(1, 5)), False)
        assert m.inner is held and (held.a, held.b) == (5, 2)

    def test_same_field_twice_merges(self, Main):
        m = Main.from_binary(ld(6, vi(1, 1)) + ld(6, vi(2, 2)) + tag(13, 3) + vi(1, 3) + tag(13, 4)
                             + tag(13, 3) + ld(3, b"\x04") + tag(13, 4))
        assert (m.inner.a, m.inner.b) == (1, 2)
        assert (m.group.a, m.group.c) == (3, [4])

    def test_group_body_with_nested_groups_and_unknown_fields(self, Main):
        body = vi(1, 1) + tag(9, 3) + tag(9, 3) + tag(9, 4) + vi(8, 1) + tag(9, 4) + ld(10, tag(13, 4))
        m = Main.from_binary(tag(13, 3) + body + tag(13, 4) + vi(1, 7))
        assert m.group.a == 1 and m.i == 7
        assert m.group._unknown_fields == {9: [tag(9, 3) + tag(9, 3) + tag(9, 4) + vi(8, 1) + tag(9, 4)],
                                           10: [ld(10, tag(13, 4))]}

    def test_group_example(self):
        inner = message_desc(unique(), [field(1, "v", scalar(S.INT32))])
        outer = message_desc(unique(), [field(2, "g", message_value(inner, delimited=True))])
        _, Outer = classes(inner, outer)
        assert Outer.from_binary(bytes.fromhex("13080114")).g.v == 1

    def test_holding_another_class_is_refused(self, types):
        Inner, Other, Main = types
        for data in (ld(6, vi(1, 1)), tag(13, 3) + tag(13, 4)):
            m = Main()
            m.inner = m.group = Other(a=4)
            with pytest.raises(TypeError) as e:
                m._merge_from_binary(data, False)
            assert str(e.value) == "'Other' object is not an instance of 'Inner'"
            assert m.inner.a == 4
        m = Main(choice=ext.Oneof("om", Other()))
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(ld(17, b""), False)
        assert str(e.value) == "'Other' object is not an instance of 'Inner'"

    def test_holding_a_subclass_instance_merges(self, Inner, Main):
        class Sub(Inner):
            __slots__ = ()

        m = Main()
        held = m.inner = Sub(a=1)
        m._merge_from_binary(ld(6, vi(2, 2)), False)
        assert m.inner is held and (held.a, held.b) == (1, 2)

    def test_holding_something_else(self, Main):
        m = Main()
        m.inner = 5
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(ld(6, b""), False)
        assert str(e.value) == "'int' object is not an instance of 'NativeMessage'"
        m.inner = None
        m._merge_from_binary(ld(6, vi(1, 3)), False)
        assert m.inner.a == 3

    def test_new_instances_skip_init(self, Main):
        inner = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        outer = message_desc(unique(), [field(1, "m", message_value(inner)), field(2, "l", repeated(inner))])
        I, O = classes(inner, outer)
        calls = []
        I.__init__ = O.__init__ = lambda self, **kw: calls.append(self)
        o = O.from_binary(ld(1, vi(1, 1)) + ld(2, b""))
        assert calls == [] and o.m.a == 1 and o.l[0].a == 0

    def test_nested_new_must_give_the_field_class(self):
        inner = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        stranger = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        outer = message_desc(unique(), [field(1, "m", message_value(inner))])
        I, X, O = classes(inner, stranger, outer)
        I.__new__ = staticmethod(lambda cls, *a, **k: X())
        with pytest.raises(TypeError) as e:
            O.from_binary(ld(1, vi(1, 1)))
        assert str(e.value) == f"'{X.__qualname__}' object is not an instance of '{I.__qualname__}'"
        I.__new__ = staticmethod(lambda cls, *a, **k: 5)
        with pytest.raises(TypeError) as e:
            O.from_binary(ld(1, b""))
        assert str(e.value) == "'int' object is not an instance of 'NativeMessage'"


class TestOneofs:
    def test_member_replaces_a_sibling(self, Main):
        m = Main.from_binary(vi(15, 3))
        assert m.choice == ext.Oneof("ox", 3) and m._present == []
        m._merge_from_binary(ld(16, b"hi"), False)
        assert m.choice == ext.Oneof("oy", "hi")
        m._merge_from_binary(ld(17, vi(1, 1)), False)
        assert m.choice.field == "om" and m.choice.value.a == 1 and m._present == []

    def test_message_member_merges_into_itself_only(self, Main, Inner):
        held = Inner(a=1)
        m = Main(choice=ext.Oneof("om", held))
        m._merge_from_binary(ld(17, vi(2, 2)), False)
        assert m.choice.value is held and (held.a, held.b) == (1, 2)
        m = Main(choice=ext.Oneof("oy", "x"))
        m._merge_from_binary(ld(17, vi(2, 2)), False)
        assert m.choice.field == "om" and m.choice.value.b == 2 and m.choice.value.a == 0
        m = Main(choice="not a Oneof")
        m._merge_from_binary(ld(17, b""), False)
        assert m.choice.field == "om"


# ---- merging and failures -----------------------------------------------------------------

class TestMerging:
    def test_empty_input(self, Main, Inner):
        m = Main.from_binary(b"")
        assert m == Main() and m._present == [] and m._unknown_fields is None
        m = Main(i=1, r=[1], inner=Inner())
        before = (m.i, list(m.r), m.inner, m._present)
        m._merge_from_binary(b"", False)
        assert (m.i, m.r, m.inner, m._present) == before

    def test_nothing_is_cleared(self, Main):
        m = Main.from_binary(vi(1, 1) + vi(4, 1) + vi(99, 1))
        m._merge_from_binary(vi(1, 2) + vi(4, 2) + vi(99, 2), False)
        assert m.i == 2 and m.r == [1, 2] and m._unknown_fields == {99: [vi(99, 1), vi(99, 2)]}

    @pytest.mark.parametrize("bad", [b"\x80", ld(2, b"\xc3\x28"), vi(3, 9) + b"\x00"])
    def test_fields_before_an_error_stay_stored(self, Main, bad):
        m = Main()
        with pytest.raises(ValueError):
            m._merge_from_binary(vi(1, 5) + ld(2, b"ok") + vi(4, 1) + ld(6, vi(1, 1)) + bad, False)
        assert (m.i, m.s, m.r, m.inner.a, m._present) == (5, "ok", [1], 1, [2])

    def test_error_inside_a_nested_message_keeps_its_earlier_fields(self, Main, Inner):
        m = Main()
        held = m.inner = Inner()
        with pytest.raises(ValueError):
            m._merge_from_binary(ld(6, vi(1, 4) + b"\x00"), False)
        assert m.inner is held and held.a == 4

    def test_packed_run_error_keeps_the_elements_before_it(self, Main):
        m = Main()
        with pytest.raises(ValueError) as e:
            m._merge_from_binary(vi(4, 9) + ld(7, b"\x01\x02\x80"), False)
        assert str(e.value) == "invalid varint"
        assert m.r == [9] and m.rp == [1, 2]
        Lists = message(unique(), [field(1, "d", repeated(S.DOUBLE, packed=True))])
        m = Lists()
        with pytest.raises(ValueError) as e:
            m._merge_from_binary(ld(1, struct.pack("<2d", 1, 2) + b"\0\0\0"), False)
        assert str(e.value) == "unexpected end of buffer: needed 8 bytes but only 3 available"
        assert m.d == [1.0, 2.0]


# ---- depth -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def R():
    return self_referencing("dec.R", lambda desc: [
        field(1, "child", message_value(desc)),
        field(2, "v", scalar(S.INT32)),
        field(3, "g", message_value(desc, delimited=True)),
    ])


def chain(levels: int, innermost: bytes = b"", grouped: bool = False) -> bytes:
    """`levels` nested messages below the top one; `innermost` inside the last."""
    data = innermost
    for _ in range(levels):
        data = tag(3, 3) + data + tag(3, 4) if grouped else ld(1, data)
    return data


def depth_of(msg, attr):
    n = 0
    while getattr(msg, attr) is not None:
        msg, n = getattr(msg, attr), n + 1
    return n


class TestDepth:
    @pytest.mark.parametrize("grouped", [False, True])
    def test_one_hundred_levels_parse_and_one_more_fails(self, R, grouped):
        attr = "g" if grouped else "child"
        m = R.from_binary(chain(100, vi(2, 1), grouped))
        assert depth_of(m, attr) == 100
        with pytest.raises(RecursionError) as e:
            R.from_binary(chain(101, b"", grouped))
        assert str(e.value) == "exceeded maximum recursion depth 100 while parsing message"

    @pytest.mark.parametrize("unknown", [vi(9, 1), tag(9, 1) + b"\0" * 8, ld(9, b""), tag(9, 5) + b"\0" * 4,
                                         tag(9, 3) + tag(9, 4), tag(9, 4)])
    def test_skipping_at_level_one_hundred_fails(self, R, unknown):
        # The depth is checked before anything else, whatever the wire type.
        if unknown == tag(9, 4):
            with pytest.raises(ValueError) as e:
                R.from_binary(chain(99, unknown))
            assert str(e.value) == "Unexpected end group tag for field 9"
        else:
            m = R.from_binary(chain(99, unknown))
            assert depth_of(m, "child") == 99
            assert m.child._unknown_fields is None
        with pytest.raises(RecursionError) as e:
            R.from_binary(chain(100, unknown))
        assert str(e.value) == "exceeded maximum recursion depth 100 while skipping field 9"

    def test_unknown_map_entry_fields_count_one_level_down(self):
        # A map entry's other fields are skipped as fields of a message one level down.
        H = self_referencing("dec.H", lambda desc: [
            field(1, "child", message_value(desc)), field(4, "m", map_of(S.INT32, S.INT32))])
        assert depth_of(H.from_binary(chain(99, ld(4, vi(3, 1)))), "child") == 99
        with pytest.raises(RecursionError) as e:
            H.from_binary(chain(100, ld(4, vi(3, 1))))
        assert str(e.value) == "exceeded maximum recursion depth 100 while skipping field 3"

    def test_nested_unknown_groups_count_one_level_each(self, Empty):
        def groups(n):
            return b"".join(tag(5, 3) for _ in range(n)) + vi(1, 1) + b"".join(tag(5, 4) for _ in range(n))

        e = Empty.from_binary(groups(100))
        assert e._unknown_fields == {5: [groups(100)]}
        with pytest.raises(RecursionError) as exc:
            Empty.from_binary(groups(101))
        assert str(exc.value) == "exceeded maximum recursion depth 100 while skipping field 5"

    def test_deep_group_nesting_inside_a_known_group_is_scanned(self, Main):
        # Group scanning keeps no depth of its own; the body's parse counts levels.
        n = 5000
        body = b"".join(tag(7, 3) for _ in range(n)) + b"".join(tag(7, 4) for _ in range(n))
        with pytest.raises(RecursionError) as e:
            Main.from_binary(tag(13, 3) + body + tag(13, 4))
        assert str(e.value) == "exceeded maximum recursion depth 100 while skipping field 7"


def test_a_message_type_without_fields_at_all(Empty):
    assert Empty.from_binary(b"")._unknown_fields is None
    assert type(Empty.from_binary(b"")) is Empty


def test_class_prepared_later_is_resolved_on_first_use():
    inner = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
    outer = message_desc(unique(), [field(1, "m", message_value(inner))])
    I = _factory.make_message_class(inner, prepare=False)
    O = _factory.make_message_class(outer)
    with pytest.raises(AttributeError):
        O.from_binary(ld(1, b""))
    _factory.prepare_class(I)
    assert O.from_binary(ld(1, vi(1, 2))).m.a == 2


def test_threads_merging_into_one_message(Main):
    # Appends, map stores and unknown records from several threads at once
    # all land: nothing is lost, nothing is torn.
    import threading

    m = Main()
    data = vi(4, 1) + ld(7, b"\x01\x02") + ld(5, ld(1, b"k") + vi(2, 1)) + vi(99, 1) + ld(14, vi(1, 1)) + vi(3, 9)
    rounds, workers = 200, 4
    barrier = threading.Barrier(workers)

    def work(n):
        barrier.wait()
        for _ in range(rounds):
            m._merge_from_binary(data, False)
            m._merge_from_binary(ld(5, ld(1, str(n).encode()) + vi(2, n)), False)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = rounds * workers
    assert len(m.r) == total and len(m.rp) == 2 * total and len(m.inners) == total
    assert m.m == {"k": 1, **{str(n): n for n in range(workers)}}
    assert m._unknown_fields == {99: [vi(99, 1)] * total, 3: [vi(3, 9)] * total}
