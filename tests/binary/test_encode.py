"""Encoding to the binary wire format: every scalar type against Google's
protobuf, value errors, enums, presence, lists, maps, groups, unknown fields,
class and oneof checks, the depth limit, arguments and concurrent changes."""

import enum as pyenum
import math
import sys
import threading

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import _quelta_ext as ext
from quelta import _factory
from support.builders import (
    P, S, classes, enum, enum_value, field, map_of, message, message_desc, message_value, oneof, repeated, scalar,
    unique,
)
from support.wire import ld, tag, varint




MyInt = type("MyInt", (int,), {})
MyStr = type("MyStr", (str,), {})
MyList = type("MyList", (list,), {})


def raises(exc_type, text, fn):
    with pytest.raises(exc_type) as info:
        fn()
    if text is not None:
        assert str(info.value) == text
    return info.value


# ---- the oracle: one schema as quelta classes and as Google protobuf classes ---------

FD = descriptor_pb2.FieldDescriptorProto
PACKABLE = [t for t in S if t not in (S.STRING, S.BYTES)]
KEY_TYPES = [S.INT32, S.INT64, S.UINT32, S.UINT64, S.SINT32, S.SINT64, S.FIXED32, S.FIXED64, S.SFIXED32,
             S.SFIXED64, S.BOOL, S.STRING]

VALUES = {
    S.DOUBLE: [0.0, -0.0, 1.5, -2.25, 1e300, -1e-300, 5e-324, math.inf, -math.inf, math.nan],
    S.FLOAT: [0.0, -0.0, 1.5, -3.25, 3.4028234663852886e38, 1.401298464324817e-45, math.inf, -math.inf, math.nan],
    S.INT32: [0, 1, -1, 127, 128, 300, 2**30, 2**31 - 1, -2**31],
    S.INT64: [0, 1, -1, 2**31, 2**62, 2**63 - 1, -2**63],
    S.UINT32: [0, 1, 127, 128, 2**30, 2**32 - 1],
    S.UINT64: [0, 1, 2**40, 2**63, 2**64 - 1],
    S.SINT32: [0, 1, -1, 63, -64, 64, 2**31 - 1, -2**31],
    S.SINT64: [0, -1, 2**40, 2**63 - 1, -2**63],
    S.FIXED32: [0, 1, 2**31, 2**32 - 1],
    S.FIXED64: [0, 1, 2**63, 2**64 - 1],
    S.SFIXED32: [0, -1, 2**31 - 1, -2**31],
    S.SFIXED64: [0, -1, 2**63 - 1, -2**63],
    S.BOOL: [True, False],
    S.STRING: ["", "a", "héllo wörld €", "😀 and more", "x" * 200],
    S.BYTES: [b"", b"\x00\xff", bytes(range(256)), b"y" * 300],
}


def _lower(t):
    return t.name.lower()


def _camel(name):
    return "".join(p.capitalize() for p in name.split("_"))


class Oracle:
    """enc.All in both runtimes; field numbers: scalars n, repeated 100+n, packed
    200+n, map<string, T> 300+n, map<K, string> 400+n, then messages and enums."""

    def __init__(self):
        fdp = descriptor_pb2.FileDescriptorProto(name="quelta_encode_oracle.proto", package="enc", syntax="proto2")
        color = fdp.enum_type.add(name="Color")
        for name, number in [("RED", 0), ("GREEN", 1), ("BLUE", 5)]:
            color.value.add(name=name, number=number)
        leaf = fdp.message_type.add(name="Leaf")
        leaf.field.add(name="a", number=1, type=FD.TYPE_INT32, label=FD.LABEL_OPTIONAL)
        leaf.field.add(name="b", number=2, type=FD.TYPE_STRING, label=FD.LABEL_OPTIONAL)
        all_ = fdp.message_type.add(name="All")
        grp = all_.nested_type.add(name="Grp")
        grp.field.add(name="a", number=1, type=FD.TYPE_INT32, label=FD.LABEL_OPTIONAL)

        q_color = enum("enc.Color", [("RED", 0), ("GREEN", 1), ("BLUE", 5)], open=False)
        q_leaf = message_desc("enc.Leaf", [
            field(1, "a", scalar(S.INT32), presence=P.EXPLICIT),
            field(2, "b", scalar(S.STRING), presence=P.EXPLICIT),
        ])
        q_grp = message_desc("enc.All.Grp", [field(1, "a", scalar(S.INT32), presence=P.EXPLICIT)])
        q_fields = []

        def add(number, name, pb_type, label, q_value, *, type_name=None, packed=False, presence=None):
            f = all_.field.add(name=name, number=number, type=pb_type, label=label)
            if type_name:
                f.type_name = type_name
            if packed:
                f.options.packed = True
            q_fields.append(field(number, name, q_value, presence=presence))

        def add_map(number, name, key_type, value_type, q_value, *, value_type_name=None):
            entry = all_.nested_type.add(name=_camel(name) + "Entry")
            entry.options.map_entry = True
            entry.field.add(name="key", number=1, type=key_type, label=FD.LABEL_OPTIONAL)
            v = entry.field.add(name="value", number=2, type=value_type, label=FD.LABEL_OPTIONAL)
            if value_type_name:
                v.type_name = value_type_name
            add(number, name, FD.TYPE_MESSAGE, FD.LABEL_REPEATED, q_value, type_name=f".enc.All.{entry.name}")

        for t in S:
            add(int(t), f"s_{_lower(t)}", int(t), FD.LABEL_OPTIONAL, scalar(t), presence=P.EXPLICIT)
        for t in S:
            add(100 + t, f"r_{_lower(t)}", int(t), FD.LABEL_REPEATED, repeated(t))
        for t in PACKABLE:
            add(200 + t, f"p_{_lower(t)}", int(t), FD.LABEL_REPEATED, repeated(t, packed=True), packed=True)
        for t in S:
            add_map(300 + t, f"mv_{_lower(t)}", FD.TYPE_STRING, int(t), map_of(S.STRING, t))
        for k in KEY_TYPES:
            add_map(400 + k, f"mk_{_lower(k)}", int(k), FD.TYPE_STRING, map_of(k, S.STRING))
        add(501, "child", FD.TYPE_MESSAGE, FD.LABEL_OPTIONAL, message_value(q_leaf), type_name=".enc.Leaf",
            presence=P.EXPLICIT)
        add(502, "children", FD.TYPE_MESSAGE, FD.LABEL_REPEATED, repeated(q_leaf), type_name=".enc.Leaf")
        add(503, "grp", FD.TYPE_GROUP, FD.LABEL_OPTIONAL, message_value(q_grp, delimited=True),
            type_name=".enc.All.Grp", presence=P.EXPLICIT)
        add(504, "color", FD.TYPE_ENUM, FD.LABEL_OPTIONAL, enum_value(q_color), type_name=".enc.Color",
            presence=P.EXPLICIT)
        add(505, "colors", FD.TYPE_ENUM, FD.LABEL_REPEATED, repeated(q_color, packed=True),
            type_name=".enc.Color", packed=True)
        add_map(506, "leaves", FD.TYPE_STRING, FD.TYPE_MESSAGE, map_of(S.STRING, q_leaf), value_type_name=".enc.Leaf")
        add_map(507, "shades", FD.TYPE_STRING, FD.TYPE_ENUM, map_of(S.STRING, q_color), value_type_name=".enc.Color")

        pool = descriptor_pool.DescriptorPool()
        pool.Add(fdp)
        self.PAll = message_factory.GetMessageClass(pool.FindMessageTypeByName("enc.All"))
        self.PLeaf = message_factory.GetMessageClass(pool.FindMessageTypeByName("enc.Leaf"))
        self.Color = q_color.type
        self.Leaf, self.Grp, self.All = classes(q_leaf, q_grp, message_desc("enc.All", q_fields))

    def check(self, quelta_kwargs, fill_pb):
        """Both encodings of the same contents are equal; returns them."""
        want = self.PAll()
        fill_pb(want)
        got = self.All(**quelta_kwargs).to_binary()
        assert got == want.SerializeToString()
        return got


@pytest.fixture(scope="module")
def oracle():
    return Oracle()


def _scalar_cases():
    return [pytest.param(t, v, id=f"{_lower(t)}-{v!r}"[:60]) for t in S for v in VALUES[t]]


class TestAgainstGoogleProtobuf:
    @pytest.mark.parametrize("t, value", _scalar_cases())
    def test_singular_scalar(self, oracle, t, value):
        name = f"s_{_lower(t)}"
        oracle.check({name: value}, lambda pm: setattr(pm, name, value))

    @pytest.mark.parametrize("t", list(S), ids=_lower)
    def test_repeated_unpacked(self, oracle, t):
        name = f"r_{_lower(t)}"
        oracle.check({name: list(VALUES[t])}, lambda pm: getattr(pm, name).extend(VALUES[t]))

    @pytest.mark.parametrize("t", PACKABLE, ids=_lower)
    def test_repeated_packed(self, oracle, t):
        name = f"p_{_lower(t)}"
        # Enough items that the packed run's length needs two bytes.
        values = VALUES[t] * 20
        oracle.check({name: list(values)}, lambda pm: getattr(pm, name).extend(values))

    @pytest.mark.parametrize("t", list(S), ids=_lower)
    def test_map_values(self, oracle, t):
        name = f"mv_{_lower(t)}"
        for value in VALUES[t]:
            oracle.check({name: {"k": value}}, lambda pm: getattr(pm, name).__setitem__("k", value))

    @pytest.mark.parametrize("k", KEY_TYPES, ids=_lower)
    def test_map_keys(self, oracle, k):
        name = f"mk_{_lower(k)}"
        for key in VALUES[k]:
            oracle.check({name: {key: "v"}}, lambda pm: getattr(pm, name).__setitem__(key, "v"))

    def test_messages_groups_and_enums(self, oracle):
        o = oracle
        kw = dict(
            s_int32=7,
            child=o.Leaf(a=1, b="leaf"),
            children=[o.Leaf(a=i, b="x" * (i * 40)) for i in range(6)] + [o.Leaf()],
            grp=o.Grp(a=-5),
            color=o.Color.BLUE,
            colors=[o.Color.GREEN, o.Color.RED, o.Color.BLUE],
            leaves={"one": o.Leaf(a=1)},
            shades={"s": o.Color.BLUE},
            s_string="tail",
        )

        def fill(pm):
            pm.s_int32 = 7
            pm.child.a, pm.child.b = 1, "leaf"
            for i in range(6):
                pm.children.add(a=i, b="x" * (i * 40))
            pm.children.add()
            pm.grp.a = -5
            pm.color = 5
            pm.colors.extend([1, 0, 5])
            pm.leaves["one"].a = 1
            pm.shades["s"] = 5
            pm.s_string = "tail"

        got = o.check(kw, fill)
        assert len(got) > 256  # lengths were measured across buffer growth

    def test_large_message(self, oracle):
        # Several buffer growths, nested lengths of two and three bytes.
        o = oracle
        texts = [f"item {i} " * (i % 50) for i in range(400)]

        def fill(pm):
            for s in texts:
                pm.children.add(a=len(s), b=s)
            pm.r_string.extend(texts)
            pm.p_int64.extend(range(-500, 500))

        got = o.check(dict(children=[o.Leaf(a=len(s), b=s) for s in texts], r_string=list(texts),
                           p_int64=list(range(-500, 500))), fill)
        assert len(got) > 100_000


# ---- one message per scalar type, explicit presence -----------------------------------

@pytest.fixture(scope="module")
def Scalars():
    # Field n has the scalar type numbered n; explicit presence, so that every
    # assigned value reaches the encoder.
    return message("enc.Scalars", [field(int(t), _lower(t), scalar(t), presence=P.EXPLICIT) for t in S])


def encode_one(Scalars, t, value):
    m = Scalars()
    setattr(m, _lower(t), value)  # marks presence (None included)
    return m.to_binary()


def value_bytes(Scalars, t, value):
    """The encoded value without its tag."""
    return encode_one(Scalars, t, value)[len(tag(int(t), 0)):]


INT_RANGE = "out of range integral type conversion attempted"

SCALAR_ERRORS = [
    (S.INT32, True, TypeError, "expected int, got <class 'bool'>"),
    (S.INT64, True, TypeError, "expected int, got <class 'bool'>"),
    (S.UINT64, False, TypeError, "expected int, got <class 'bool'>"),
    (S.SINT32, 1.0, TypeError, "expected int, got <class 'float'>"),
    (S.FIXED64, "1", TypeError, "expected int, got <class 'str'>"),
    (S.SFIXED32, None, TypeError, "expected int, got <class 'NoneType'>"),
    (S.INT32, 2**31, OverflowError, "value 2147483648 out of range for int32"),
    (S.INT32, -2**31 - 1, OverflowError, "value -2147483649 out of range for int32"),
    (S.INT32, 2**70, OverflowError, "value 1180591620717411303424 out of range for int32"),
    (S.UINT32, 2**32, OverflowError, "value 4294967296 out of range for uint32"),
    (S.UINT32, -1, OverflowError, "value -1 out of range for uint32"),
    (S.INT64, 2**63, OverflowError, "value 9223372036854775808 out of range for int64"),
    (S.INT64, -2**63 - 1, OverflowError, "value -9223372036854775809 out of range for int64"),
    (S.UINT64, -1, OverflowError, "value -1 out of range for uint64"),
    (S.UINT64, 2**64, OverflowError, "value 18446744073709551616 out of range for uint64"),
    (S.FIXED32, -1, OverflowError, INT_RANGE),
    (S.FIXED32, 2**32, OverflowError, INT_RANGE),
    (S.SFIXED32, 2**31, OverflowError, INT_RANGE),
    (S.SFIXED32, -2**31 - 1, OverflowError, INT_RANGE),
    (S.SINT32, 2**31, OverflowError, INT_RANGE),
    (S.SINT32, -2**31 - 1, OverflowError, INT_RANGE),
    # Beyond 64 bits and negative fixed64: the interpreter's own conversion errors.
    (S.FIXED64, -1, OverflowError, "can't convert negative int to unsigned"),
    (S.FIXED64, 2**64, OverflowError, "int too big to convert"),
    (S.SFIXED64, 2**63, OverflowError, "int too big to convert"),
    (S.SINT64, -2**63 - 1, OverflowError, "int too big to convert"),
    (S.FIXED32, 2**64, OverflowError, "int too big to convert"),
    (S.DOUBLE, "1.5", TypeError, "expected float, got <class 'str'>"),
    (S.DOUBLE, None, TypeError, "expected float, got <class 'NoneType'>"),
    (S.DOUBLE, b"", TypeError, "expected float, got <class 'bytes'>"),
    (S.FLOAT, 2**1024, TypeError, "expected float, got <class 'int'>"),  # not OverflowError
    (S.FLOAT, 1e39, OverflowError, "value 1" + "0" * 39 + " out of range for float32"),
    (S.FLOAT, -1e39, OverflowError, "value -1" + "0" * 39 + " out of range for float32"),
    (S.FLOAT, 3.5e38, OverflowError, "value 35" + "0" * 37 + " out of range for float32"),
    # The midpoint between the largest single and 2**128 rounds to infinity.
    (S.FLOAT, 3.4028235677973366e38, OverflowError, "value 34028235677973366" + "0" * 22 + " out of range for float32"),
    (S.FLOAT, 1.7976931348623157e308, OverflowError, "value 17976931348623157" + "0" * 292 + " out of range for float32"),
    (S.BOOL, 1, TypeError, "expected bool, got <class 'int'>"),
    (S.BOOL, None, TypeError, "expected bool, got <class 'NoneType'>"),
    (S.STRING, b"x", TypeError, "expected string, got <class 'bytes'>"),
    (S.STRING, 1, TypeError, "expected string, got <class 'int'>"),
    (S.BYTES, bytearray(b"x"), TypeError, "expected bytes, got <class 'bytearray'>"),
    (S.BYTES, memoryview(b"x"), TypeError, "expected bytes, got <class 'memoryview'>"),
    (S.BYTES, "x", TypeError, "expected bytes, got <class 'str'>"),
]


class TestScalarValues:
    @pytest.mark.parametrize("t, value, exc, text", SCALAR_ERRORS,
                             ids=[f"{_lower(c[0])}-{c[1]!r}"[:50] for c in SCALAR_ERRORS])
    def test_errors(self, Scalars, t, value, exc, text):
        err = raises(exc, text, lambda: encode_one(Scalars, t, value))
        assert type(err) is exc
        assert "for field" not in str(err)  # encoder errors carry no field context

    def test_lone_surrogate_is_the_interpreters_encoding_error(self, Scalars):
        with pytest.raises(UnicodeEncodeError):
            encode_one(Scalars, S.STRING, "ok \ud800")

    def test_str_of_a_range_error_value_that_cannot_be_printed(self, Scalars, monkeypatch):
        class Loud(int):
            def __str__(self):
                raise RuntimeError("no str")

        seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
        raises(OverflowError, "value <unprintable Loud object> out of range for int64",
               lambda: encode_one(Scalars, S.INT64, Loud(2**70)))
        assert [str(e) for e in seen] == ["no str"]

    def test_the_widest_int32_negative_takes_ten_bytes(self, Scalars):
        assert value_bytes(Scalars, S.INT32, -1) == b"\xff" * 9 + b"\x01"
        assert value_bytes(Scalars, S.SINT32, -1) == b"\x01"
        assert value_bytes(Scalars, S.SINT64, 1) == b"\x02"

    def test_float_rounding_to_nearest(self, Scalars):
        # Just below the midpoint to 2**128 rounds down to the largest single.
        assert value_bytes(Scalars, S.FLOAT, 3.4028235677973362e38) == b"\xff\xff\x7f\x7f"
        assert value_bytes(Scalars, S.FLOAT, 0.1) == b"\xcd\xcc\xcc\x3d"
        assert value_bytes(Scalars, S.FLOAT, math.inf) == b"\x00\x00\x80\x7f"

    @pytest.mark.parametrize("t, value, same_as", [
        (S.DOUBLE, 1, 1.0),
        (S.DOUBLE, True, 1.0),
        (S.FLOAT, False, 0.0),
        (S.DOUBLE, 2**53, float(2**53)),
        (S.DOUBLE, type("F", (float,), {})(2.5), 2.5),
        (S.DOUBLE, type("HasFloat", (), {"__float__": lambda self: 4.5})(), 4.5),
        (S.DOUBLE, type("HasIndex", (), {"__index__": lambda self: 3})(), 3.0),
        (S.INT32, type("I", (int,), {})(-7), -7),
        (S.UINT64, type("I", (int,), {})(2**64 - 1), 2**64 - 1),
        (S.SFIXED64, type("I", (int,), {})(-2**63), -2**63),
        (S.STRING, type("Str", (str,), {})("sub"), "sub"),
        (S.BYTES, type("B", (bytes,), {})(b"sub"), b"sub"),
    ], ids=lambda v: repr(v)[:30])
    def test_accepted_values(self, Scalars, t, value, same_as):
        assert encode_one(Scalars, t, value) == encode_one(Scalars, t, same_as)

    def test_int_enum_members_are_ints(self, Scalars):
        class Num(pyenum.IntEnum):
            SMALL = 3
            BIG = 2**40

        assert encode_one(Scalars, S.INT64, Num.SMALL) == encode_one(Scalars, S.INT64, 3)
        assert encode_one(Scalars, S.INT64, Num.BIG) == encode_one(Scalars, S.INT64, 2**40)

    @pytest.mark.parametrize("t, values", [
        (S.DOUBLE, [1.5, 2, True, type("F", (float,), {})(-0.5), type("HasFloat", (), {"__float__": lambda s: 7.0})()]),
        (S.FLOAT, [0.25, 3, type("F", (float,), {})(1e30)]),
        (S.FIXED32, [1, 2**32 - 1, MyInt(7)]),
        (S.SFIXED64, [-1, -2**63, MyInt(2**62)]),
        (S.FIXED64, [2**64 - 1, MyInt(3)]),
        (S.BOOL, [True, False, True]),
    ], ids=lambda v: _lower(v) if isinstance(v, S) else "values")
    def test_packed_fixed_width_runs(self, t, values):
        M = message(unique(), [field(1, "v", repeated(t, packed=True)), field(2, "w", repeated(t))])
        plain = [float(x) if t in (S.DOUBLE, S.FLOAT) else x if t == S.BOOL else int(x) for x in values]
        packed = M(v=values).to_binary()
        assert packed == M(v=plain).to_binary()
        assert packed[0] == 0x0A and packed[1] == len(packed) - 2
        # The same items unpacked, each with its own tag.
        unpacked = M(w=plain).to_binary()
        width = (len(packed) - 2) // len(values)
        assert unpacked == b"".join(tag(2, 1 if width == 8 else 5 if width == 4 else 0) + packed[2 + i * width:2 + (i + 1) * width]
                                    for i in range(len(values)))

    @pytest.mark.parametrize("t, bad, exc, text", [
        (S.DOUBLE, "x", TypeError, "expected float, got <class 'str'>"),
        (S.FLOAT, 1e39, OverflowError, "value 1" + "0" * 39 + " out of range for float32"),
        (S.FIXED32, -1, OverflowError, INT_RANGE),
        (S.SFIXED32, 2**31, OverflowError, INT_RANGE),
        (S.FIXED64, -1, OverflowError, "can't convert negative int to unsigned"),
        (S.SFIXED64, True, TypeError, "expected int, got <class 'bool'>"),
        (S.BOOL, 1, TypeError, "expected bool, got <class 'int'>"),
    ], ids=lambda v: _lower(v) if isinstance(v, S) else repr(v)[:20])
    def test_packed_fixed_width_errors(self, t, bad, exc, text):
        M = message(unique(), [field(1, "v", repeated(t, packed=True))])
        good = True if t == S.BOOL else 1
        raises(exc, text, lambda: M(v=[good, bad, good]).to_binary())

    def test_lists_mix_fast_and_general_values(self):
        Mixed = message(unique(), [field(1, "v", repeated(S.SINT64, packed=True)),
                                   field(2, "d", repeated(S.DOUBLE))])
        I = type("I", (int,), {})
        values = [1, 2**40, I(-3), -2**63, I(2**62), 0]
        doubles = [1.5, 2, True, type("F", (float,), {})(-0.5)]
        assert Mixed(v=values, d=doubles).to_binary() == Mixed(v=[int(x) for x in values],
                                                                 d=[float(x) for x in doubles]).to_binary()
        raises(TypeError, "expected int, got <class 'float'>", lambda: Mixed(v=[1, 2, 3.0]).to_binary())


# ---- enums ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def enums():
    Open = enum("enc.Open", [("ZERO", 0), ("ONE", 1)], open=True).type
    Shade = enum("enc.Shade", [("DARK", 0), ("LIGHT", 1), ("MINUS", -3)], open=False).type
    M = message("enc.EnumHolder", [
        field(1, "open", enum_value(Open._desc), presence=P.EXPLICIT),
        field(2, "closed", enum_value(Shade._desc), presence=P.EXPLICIT),
        field(3, "closed_list", repeated(Shade._desc, packed=True)),
        field(4, "implicit", enum_value(Open._desc)),
    ])
    return Open, Shade, M


class TestEnums:
    @pytest.mark.parametrize("value, want", [
        (1, b"\x08\x01"),
        (7, b"\x08\x07"),  # open: any number
        (True, b"\x08\x01"),
        (-1, b"\x08" + b"\xff" * 9 + b"\x01"),
        (2**31 - 1, b"\x08\xff\xff\xff\xff\x07"),
        (type("HasIndex", (), {"__index__": lambda self: 2})(), b"\x08\x02"),
    ], ids=repr)
    def test_open(self, enums, value, want):
        _, _, M = enums
        assert M(open=value).to_binary() == want

    def test_closed(self, enums):
        _, Shade, M = enums
        assert M(closed=Shade.MINUS).to_binary() == b"\x10" + varint(-3)
        assert M(closed=1).to_binary() == b"\x10\x01"
        raises(ValueError, "invalid enum value 7 for enum 'enc.Shade'", lambda: M(closed=7).to_binary())
        raises(ValueError, "invalid enum value 2 for enum 'enc.Shade'",
               lambda: M(closed_list=[Shade.DARK, 2]).to_binary())

    @pytest.mark.parametrize("value, exc, text", [
        (2**31, OverflowError, INT_RANGE),
        (-2**31 - 1, OverflowError, INT_RANGE),
        ("x", TypeError, "'str' object cannot be interpreted as an integer"),
        (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ], ids=repr)
    def test_conversion_errors(self, enums, value, exc, text):
        _, _, M = enums
        raises(exc, text, lambda: M(open=value).to_binary())

    def test_implicit_default_member_is_not_written(self, enums):
        Open, _, M = enums
        assert M(implicit=Open.ZERO).to_binary() == b""
        assert M(implicit=0).to_binary() == b""  # equal to the default member
        assert M(implicit=Open.ONE).to_binary() == b"\x20\x01"


# ---- presence -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def Implicit():
    leaf = message_desc("enc.PLeaf", [field(1, "a", scalar(S.INT32))])
    desc = message_desc("enc.Implicit", [
        field(1, "i", scalar(S.INT32)),
        field(2, "u", scalar(S.UINT64)),
        field(3, "b", scalar(S.BOOL)),
        field(4, "s", scalar(S.STRING)),
        field(5, "y", scalar(S.BYTES)),
        field(6, "d", scalar(S.DOUBLE)),
        field(7, "f", scalar(S.FLOAT)),
        field(8, "l", repeated(S.INT32)),
        field(9, "m", map_of(S.STRING, S.INT32)),
        field(10, "msg", message_value(leaf)),
    ])
    Leaf, M = classes(leaf, desc)
    M.Leaf = Leaf
    return M



class TestPresence:
    @pytest.mark.parametrize("name, value, want", [
        ("i", 0, b""),
        ("i", MyInt(0), b""),
        ("i", 5, b"\x08\x05"),
        ("i", -1, b"\x08" + b"\xff" * 9 + b"\x01"),
        ("u", 2**64 - 1, b"\x10" + b"\xff" * 9 + b"\x01"),
        ("b", False, b""),
        ("b", True, b"\x18\x01"),
        ("s", "", b""),
        ("s", MyStr(""), b""),
        ("s", "a", b"\x22\x01a"),
        ("y", b"", b""),
        ("y", b"\x00", b"\x2a\x01\x00"),
        ("d", 0.0, b""),
        ("d", 0, b""),
        ("d", -0.0, b"\x31" + b"\x00" * 7 + b"\x80"),
        ("f", 0.0, b""),
        ("f", -0.0, b"\x3d\x00\x00\x00\x80"),
        ("l", [], b""),
        ("l", MyList(), b""),
        ("l", [0], b"\x40\x00"),
        ("m", {}, b""),
        ("m", {"": 0}, b"\x4a\x04\x0a\x00\x10\x00"),
        ("msg", None, b""),
    ], ids=lambda v: repr(v)[:20])
    def test_implicit(self, Implicit, name, value, want):
        assert Implicit(**{name: value}).to_binary() == want

    def test_implicit_nan_and_empty_message_are_written(self, Implicit):
        assert Implicit(d=math.nan).to_binary()[:1] == b"\x31"
        assert Implicit(msg=Implicit.Leaf()).to_binary() == b"\x52\x00"

    def test_explicit_follows_the_presence_bit_not_the_value(self, Scalars):
        m = Scalars(int32=0)
        assert m.to_binary() == b"\x28\x00"  # present, default value
        raw = Scalars()
        type(raw).int32.__set__(raw, 99)  # stored without marking presence
        assert raw.to_binary() == b""
        raw._set_field_number_present(int(S.INT32))
        assert raw.to_binary() == b"\x28\x63"
        none = Scalars(string="x")
        type(none).string.__set__(none, None)  # present but None
        raises(TypeError, "expected string, got <class 'NoneType'>", none.to_binary)

    def test_legacy_required(self):
        leaf = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        desc = message_desc(unique(), [
            field(1, "req", scalar(S.INT32), presence=P.LEGACY_REQUIRED),
            field(2, "sub", message_value(leaf), presence=P.LEGACY_REQUIRED),
        ])
        Leaf, M = classes(leaf, desc)
        raises(ValueError, "cannot encode sub to binary: required field not set", lambda: M(req=1).to_binary())
        raises(ValueError, "cannot encode req to binary: required field not set", lambda: M(sub=Leaf()).to_binary())
        assert M(req=0, sub=Leaf()).to_binary() == b"\x08\x00\x12\x00"

    def test_uninitialized_slot(self, Scalars):
        raw = Scalars.__new__(Scalars)
        raises(AttributeError, "uninitialized slot", raw.to_binary)
        # An absent field whose place was emptied behind the class's back is
        # still read, and reported, though absent fields are not visited.
        m = Scalars(int32=3)
        object.__delattr__(m, "string")
        raises(AttributeError, "uninitialized slot", m.to_binary)


# ---- layout: order, lists, maps, groups ------------------------------------------------

class TestLayout:
    def test_descriptor_order_not_number_order(self):
        M = message(unique(), [field(2, "b", scalar(S.INT32)), field(1, "a", scalar(S.INT32))])
        assert M(a=1, b=2).to_binary() == b"\x10\x02\x08\x01"
        assert M().to_binary() == b""

    @pytest.mark.parametrize("packed, values, want", [
        (True, [1, 2, 300], b"\x22\x04\x01\x02\xac\x02"),
        (True, [], b""),
        (False, [1, 2], b"\x20\x01\x20\x02"),
        (False, [], b""),
        (True, MyList([5]), b"\x22\x01\x05"),
    ], ids=repr)
    def test_repeated_int32(self, packed, values, want):
        M = message(unique(), [field(4, "v", repeated(S.INT32, packed=packed))])
        assert M(v=values).to_binary() == want

    def test_repeated_needs_a_list(self):
        M = message(unique(), [field(1, "v", repeated(S.INT32, packed=True))])
        raises(TypeError, "'tuple' object is not an instance of 'list'", lambda: M(v=(1, 2)).to_binary())

    def test_none_in_lists_of_messages(self):
        leaf = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        desc = message_desc(unique(), [
            field(4, "msgs", repeated(leaf)),
            field(5, "groups", repeated(leaf, delimited=True)),
            field(6, "group", message_value(leaf, delimited=True), presence=P.EXPLICIT),
        ])
        Leaf, M = classes(leaf, desc)
        assert M(msgs=[Leaf(a=1), None]).to_binary() == b"\x22\x02\x08\x01\x22\x00"
        assert M(groups=[None, Leaf(a=1)]).to_binary() == b"\x2b\x2c\x2b\x08\x01\x2c"
        assert M(group=Leaf(a=2)).to_binary() == b"\x33\x08\x02\x34"
        assert M(group=Leaf()).to_binary() == b"\x33\x34"

    def test_maps(self, enums):
        Open = enums[0]
        leaf = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        desc = message_desc(unique(), [
            field(5, "counts", map_of(S.STRING, S.INT32)),
            field(6, "leaves", map_of(S.STRING, leaf)),
            field(7, "opens", map_of(S.INT32, Open._desc)),
            field(8, "flags", map_of(S.BOOL, S.DOUBLE)),
        ])
        Leaf, M = classes(leaf, desc)
        # Entries come out in reverse dict order; defaults are still written.
        assert M(counts={"a": 1, "b": 2}).to_binary() == (
            b"\x2a\x05\x0a\x01b\x10\x02" + b"\x2a\x05\x0a\x01a\x10\x01")
        assert M(counts={"": 0}).to_binary() == b"\x2a\x04\x0a\x00\x10\x00"
        assert M(leaves={"": None}).to_binary() == b"\x32\x04\x0a\x00\x12\x00"
        assert M(leaves={"k": Leaf(a=1)}).to_binary() == b"\x32\x07\x0a\x01k\x12\x02\x08\x01"
        assert M(opens={0: Open.ZERO}).to_binary() == b"\x3a\x04\x08\x00\x10\x00"
        assert M(flags={False: 0.0}).to_binary() == b"\x42\x0b\x08\x00\x11" + b"\x00" * 8
        sub = type("D", (dict,), {})
        assert M(counts=sub(x=3)).to_binary() == b"\x2a\x05\x0a\x01x\x10\x03"

    def test_map_entry_whose_key_needs_the_general_path(self):
        # The value is written (growing the buffer) before the key turns out
        # to need the general path; the entry must still come out whole.
        M = message(unique(), [field(1, "m", map_of(S.STRING, S.BYTES))])
        big = b"v" * 300
        want = M(m={"k": big, "j": b""}).to_binary()
        assert M(m={MyStr("k"): big, "j": b""}).to_binary() == want
        assert want == (ld(1, ld(1, b"j") + ld(2, b"")) + ld(1, ld(1, b"k") + ld(2, big)))

    @pytest.mark.parametrize("value, exc, text", [
        ([("a", 1)], TypeError, "'list' object is not an instance of 'dict'"),
        ({1: 1}, TypeError, "expected string, got <class 'int'>"),
        ({"a": "1"}, TypeError, "expected int, got <class 'str'>"),
        ({"a": 2**31}, OverflowError, "value 2147483648 out of range for int32"),
    ], ids=repr)
    def test_map_errors(self, value, exc, text):
        M = message(unique(), [field(5, "counts", map_of(S.STRING, S.INT32))])
        raises(exc, text, lambda: M(counts=value).to_binary())


# ---- unknown fields -------------------------------------------------------------------

@pytest.fixture(scope="module")
def Known():
    inner = message_desc("enc.UInner", [field(1, "a", scalar(S.INT32))])
    outer = message_desc("enc.UOuter", [field(1, "a", scalar(S.INT32)), field(2, "inner", message_value(inner))])
    Inner, Outer = classes(inner, outer)
    Outer.Inner = Inner
    return Outer


class TestUnknownFields:
    def test_written_last_in_dict_and_list_order(self, Known):
        m = Known(a=1)
        u = m._get_or_init_unknown_fields()
        u[5] = [b"\x28\x01"]
        u[3] = [b"\x18\x02", type("B", (bytes,), {})(b"\x18\x03")]
        assert m.to_binary() == b"\x08\x01\x28\x01\x18\x02\x18\x03"
        assert m.to_binary(write_unknown_fields=False) == b"\x08\x01"

    def test_nested_messages_follow_the_flag(self, Known):
        inner = Known.Inner(a=2)
        inner._get_or_init_unknown_fields()[9] = [b"\x48\x01"]
        m = Known(inner=inner)
        assert m.to_binary() == b"\x12\x04\x08\x02\x48\x01"
        assert m.to_binary(write_unknown_fields=False) == b"\x12\x02\x08\x02"

    @pytest.mark.parametrize("unknown, text", [
        ({1: (b"\x08\x01",)}, "'tuple' object is not an instance of 'list'"),
        ({1: None}, "'None' is not an instance of 'list'"),
        ({1: ["\x08\x01"]}, "'str' object is not an instance of 'bytes'"),
        ({1: ["a", 1]}, "'int' object is not an instance of 'bytes'"),  # the last wrong item
        ({1: ["a"], 2: (b"",)}, "'tuple' object is not an instance of 'list'"),  # lists checked first
        ({1: [bytearray(b"\x08\x01")]}, "'bytearray' object is not an instance of 'bytes'"),
    ], ids=repr)
    def test_errors(self, Known, unknown, text):
        m = Known()
        m._get_or_init_unknown_fields().update(unknown)
        raises(TypeError, text, m.to_binary)
        assert m.to_binary(write_unknown_fields=False) == b""  # not looked at

    def test_encoding_never_creates_the_dict(self, Known):
        m = Known(a=1)
        m.to_binary()
        assert m._unknown_fields is None


# ---- message values, oneofs, depth -----------------------------------------------------

@pytest.fixture(scope="module")
def types():
    leaf = message_desc("enc.MLeaf", [field(1, "a", scalar(S.INT32))])
    other = message_desc("enc.MOther", [field(1, "a", scalar(S.INT32))])
    holder = message_desc("enc.MHolder", [
        field(1, "one", message_value(leaf)),
        field(2, "many", repeated(leaf)),
        field(3, "by_key", map_of(S.STRING, leaf)),
    ])
    return classes(leaf, other, holder)


class TestMessageValues:
    def test_instance_of_another_message_class(self, types):
        Leaf, Other, Holder = types
        text = f"expected {Leaf}, got '{Other}'"
        raises(TypeError, text, lambda: Holder(one=Other(a=1)).to_binary())
        raises(TypeError, text, lambda: Holder(many=[Leaf(), Other()]).to_binary())
        raises(TypeError, text, lambda: Holder(by_key={"k": Other()}).to_binary())

    @pytest.mark.parametrize("value, text", [
        (5, "'int' object is not an instance of 'NativeMessage'"),
        ("x", "'str' object is not an instance of 'NativeMessage'"),
    ])
    def test_not_a_message(self, types, value, text):
        _, _, Holder = types
        raises(TypeError, text, lambda: Holder(one=value).to_binary())
        raises(TypeError, text, lambda: Holder(many=[value]).to_binary())

    def test_subclass_instances_are_written(self, types):
        Leaf, _, Holder = types
        Sub = type("SubLeaf", (Leaf,), {"__slots__": ("extra",)})
        assert Holder(one=Sub(a=3)).to_binary() == b"\x0a\x02\x08\x03"

    def test_a_class_that_only_claims_to_be_the_type_is_refused(self, types):
        # isinstance() says yes through __class__, but the object's layout is
        # another class's: its slots must not be read as the expected class's.
        Leaf, Other, Holder = types

        class Liar(Other):
            __slots__ = ()

            @property
            def __class__(self):
                return Leaf

        liar = Liar(a=1)
        assert isinstance(liar, Leaf)
        raises(TypeError, f"expected {Leaf}, got '{Liar}'", lambda: Holder(one=liar).to_binary())

    def test_unprepared_referenced_class(self):
        leaf = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        Leaf = _factory.make_message_class(leaf, prepare=False)
        Holder = message(unique(), [field(1, "one", message_value(leaf))])
        obj = Leaf.__new__(Leaf)
        with pytest.raises(AttributeError):
            Holder(one=obj).to_binary()
        _factory.prepare_class(Leaf)
        assert Holder(one=Leaf(a=1)).to_binary() == b"\x0a\x02\x08\x01"


@pytest.fixture(scope="module")
def WithOneof():
    g = oneof("choice")
    return message("enc.WithOneof", [
        field(1, "n", scalar(S.INT32)),
        field(2, "x", scalar(S.INT32, oneof=g)),
        field(3, "y", scalar(S.STRING, oneof=g)),
    ])


class TestOneofs:
    def test_the_named_member_is_written(self, WithOneof):
        M = WithOneof
        assert M(choice=ext.Oneof("x", 0)).to_binary() == b"\x10\x00"
        assert M(choice=ext.Oneof("y", "s")).to_binary() == b"\x1a\x01s"
        assert M(choice=None).to_binary() == b""

    def test_checks(self, WithOneof):
        M = WithOneof
        raises(TypeError, "expected Oneof, got '<class 'int'>'", lambda: M(choice=5).to_binary())
        raises(ValueError, "unknown oneof field 'zzz'", lambda: M(choice=ext.Oneof("zzz", 1)).to_binary())
        raises(ValueError, "field 'n' is not a member of oneof 'choice'",
               lambda: M(choice=ext.Oneof("n", 5)).to_binary())
        raises(TypeError, "expected int, got <class 'str'>", lambda: M(choice=ext.Oneof("x", "1")).to_binary())

    def test_check_follows_changes_of_fields_by_name(self):
        # The member's name is looked up in the descriptor's _fields_by_name as
        # it is when the message is written, also for a Oneof the parser made
        # (the field's own str) and for one made with a str of the same text.
        g = oneof("choice")
        M = message(unique("enc"), [field(1, "xy", scalar(S.INT32, oneof=g))])
        messages = [M.from_binary(b"\x08\x07"), M(choice=ext.Oneof("".join(["x", "y"]), 7))]
        names = M._desc._fields_by_name
        for m in messages:
            assert m.to_binary() == b"\x08\x07"
        member = names.pop("xy")
        for m in messages:
            raises(ValueError, "unknown oneof field 'xy'", m.to_binary)
        names["xy"] = member
        for m in messages:
            assert m.to_binary() == b"\x08\x07"


@pytest.fixture(scope="module")
def Node():
    desc = message_desc("enc.Node", [])
    desc.fields.append(field(1, "child", message_value(desc)))  # a field of its own type
    desc.fields[0].parent = desc
    desc._fields_by_name = {"child": desc.fields[0]}
    return classes(desc)[0]


class TestDepth:
    @staticmethod
    def chain(Node, below):
        top = Node()
        cur = top
        for _ in range(below):
            cur.child = Node()
            cur = cur.child
        return top

    def test_limit(self, Node):
        want = b""
        for _ in range(100):
            want = b"\x0a" + varint(len(want)) + want
        assert self.chain(Node, 100).to_binary() == want
        raises(RecursionError, "exceeded maximum recursion depth 100 while serializing message",
               lambda: self.chain(Node, 101).to_binary())


# ---- arguments -------------------------------------------------------------------------

class TestArguments:
    def test_positional_arguments(self, Known):
        m = Known()
        raises(TypeError, "NativeMessage.to_binary() takes 0 positional arguments but 1 was given",
               lambda: m.to_binary(True))
        raises(TypeError, "NativeMessage.to_binary() takes 0 positional arguments but 2 were given",
               lambda: m.to_binary(True, False))
        raises(TypeError, "NativeMessage.to_binary() got an unexpected keyword argument 'unknown'",
               lambda: m.to_binary(unknown=True))

    @pytest.mark.parametrize("value, text", [
        (1, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
    ])
    def test_write_unknown_fields_must_be_bool(self, Known, value, text):
        err = raises(TypeError, text, lambda: Known().to_binary(write_unknown_fields=value))
        assert err.__notes__ == ["while processing 'write_unknown_fields'"]

    def test_numpy_bool_is_accepted(self, Known):
        fake_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: self.v})
        m = Known()
        m._get_or_init_unknown_fields()[7] = [b"\x38\x01"]
        no, yes = fake_bool(), fake_bool()
        no.v, yes.v = False, True
        assert m.to_binary(write_unknown_fields=no) == b""
        assert m.to_binary(write_unknown_fields=yes) == b"\x38\x01"


# ---- values that change while they are written -------------------------------------------

class TestConcurrentChanges:
    def test_map_that_grows_during_the_walk(self):
        M = message(unique(), [field(1, "m", map_of(S.STRING, S.DOUBLE))])
        m = M()

        class Grows:
            def __float__(self):
                m.m[f"k{len(m.m)}"] = 1.0
                return 2.0

        m.m = {"a": Grows()}
        raises(RuntimeError, "dictionary changed size during iteration", m.to_binary)

    def test_map_that_shrinks_during_the_walk(self):
        M = message(unique(), [field(1, "m", map_of(S.STRING, S.DOUBLE))])
        m = M()

        class Shrinks:
            def __float__(self):
                m.m.clear()
                return 2.0

        m.m = {"a": Shrinks(), "b": 1.0}
        raises(RuntimeError, "dictionary changed size during iteration", m.to_binary)

    def test_list_that_shrinks_during_the_walk(self):
        M = message(unique(), [field(1, "v", repeated(S.DOUBLE, packed=True))])
        m = M()

        class Clears:
            def __float__(self):
                m.v.clear()
                return 1.0

        m.v = [1.0, 2.0, Clears()]
        raises(IndexError, "list index out of range", m.to_binary)

    def test_threads_change_fields_while_others_encode(self):
        leaf = message_desc(unique(), [field(1, "a", scalar(S.INT32)), field(2, "s", scalar(S.STRING))])
        desc = message_desc(unique(), [
            field(1, "items", repeated(leaf)),
            field(2, "counts", map_of(S.STRING, S.INT64)),
            field(3, "nums", repeated(S.INT64, packed=True)),
            field(4, "name", scalar(S.STRING)),
        ])
        Leaf, M = classes(leaf, desc)
        m = M(items=[Leaf(a=i, s=str(i)) for i in range(50)], counts={str(i): i for i in range(50)},
              nums=list(range(100)), name="start")
        m._get_or_init_unknown_fields()[99] = [b"\x98\x06\x01"]
        errors = []
        stop = threading.Event()

        def mutate():
            i = 0
            while not stop.is_set():
                i += 1
                m.counts[f"x{i % 64}"] = i
                m.counts.pop(f"x{(i * 7) % 64}", None)
                m.nums.append(i)
                if len(m.nums) > 150:
                    del m.nums[:50]
                m.items = m.items[1:] + [Leaf(a=i, s="n" * (i % 20))]
                m.name = "name" * (i % 5)
                m._get_or_init_unknown_fields()[i % 3 + 100] = [b"\xa0\x06\x01"] * (i % 3)

        def encode():
            for _ in range(300):
                try:
                    data = m.to_binary()
                except (RuntimeError, IndexError):
                    continue
                if not isinstance(data, bytes) or not data:
                    errors.append(data)

        mutators = [threading.Thread(target=mutate) for _ in range(2)]
        encoders = [threading.Thread(target=encode) for _ in range(4)]
        for t in mutators + encoders:
            t.start()
        for t in encoders:
            t.join()
        stop.set()
        for t in mutators:
            t.join()
        assert errors == []
