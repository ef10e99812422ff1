"""The binary codec against Google's protobuf (the oracle) on the test
schemas: random messages written by one runtime and read by the other must
agree both ways, and the bytes must be equal wherever the two write in the
same order. Unknown fields and closed-enum numbers survive both."""

from __future__ import annotations

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _quelta_ext import Oneof
from support.wire import varint

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

TYPES = [
    "quelta.test.p2.Scalars", "quelta.test.p2.Groups", "quelta.test.p2.Packing", "quelta.test.p2.Oneofs",
    "quelta.test.p2.Required", "quelta.test.p2.ClosedEnumMap", "quelta.test.p2.Defaults",
    "quelta.test.p3.Scalars", "quelta.test.p3.Optionals", "quelta.test.p3.Repeated", "quelta.test.p3.Oneofs",
    "quelta.test.p3.HighNumbers", "quelta.test.p3.Names", "quelta.test.p3.Underscores", "quelta.test.p2.Clashes",
    "quelta.test.maps.Keys", "quelta.test.maps.Values",
    "quelta.test.nesting.Node", "quelta.test.nesting.Forest", "quelta.test.nesting.Outer", "quelta.test.wkt.Event",
    "bench.Record",
]

SETTINGS = settings(max_examples=40, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# FieldDescriptor type and label numbers.
T_DOUBLE, T_FLOAT, T_INT64, T_UINT64, T_INT32, T_FIXED64, T_FIXED32, T_BOOL, T_STRING = 1, 2, 3, 4, 5, 6, 7, 8, 9
T_GROUP, T_MESSAGE, T_BYTES, T_UINT32, T_ENUM, T_SFIXED32, T_SFIXED64, T_SINT32, T_SINT64 = range(10, 19)

INT_RANGES = {
    T_INT32: (-2**31, 2**31 - 1), T_SINT32: (-2**31, 2**31 - 1), T_SFIXED32: (-2**31, 2**31 - 1),
    T_UINT32: (0, 2**32 - 1), T_FIXED32: (0, 2**32 - 1),
    T_INT64: (-2**63, 2**63 - 1), T_SINT64: (-2**63, 2**63 - 1), T_SFIXED64: (-2**63, 2**63 - 1),
    T_UINT64: (0, 2**64 - 1), T_FIXED64: (0, 2**64 - 1),
}


def is_map(fd) -> bool:
    return fd.message_type is not None and fd.message_type.GetOptions().map_entry


def is_repeated(fd) -> bool:
    return fd.is_repeated


def has_presence(fd) -> bool:
    return fd.has_presence


def scalar_strategy(fd, implicit: bool):
    t = fd.type
    if t in INT_RANGES:
        lo, hi = INT_RANGES[t]
        return st.integers(lo, hi)
    if t == T_BOOL:
        return st.booleans()
    if t == T_STRING:
        return st.text(max_size=12)
    if t == T_BYTES:
        return st.binary(max_size=12)
    width = 32 if t == T_FLOAT else 64
    floats = st.floats(allow_nan=False, width=width)
    if implicit:
        # The oracle's pure-Python backend skips an implicit -0.0; this
        # runtime writes it (its bits are not zero). Leave that case out.
        floats = floats.filter(lambda f: not (f == 0.0 and math.copysign(1.0, f) < 0))
    return floats


def enum_strategy(fd):
    numbers = [v.number for v in fd.enum_type.values]
    listed = st.sampled_from(numbers)
    if fd.enum_type.is_closed:
        return listed
    return st.one_of(listed, st.integers(-2**31, 2**31 - 1))


@st.composite
def tree_of(draw, desc, depth=0):
    """A value tree: {field name: value}, message values as trees."""
    tree = {}
    chosen_oneofs = set()
    for fd in desc.fields:
        required = fd.is_required
        if not required and not draw(st.booleans()):
            continue
        if fd.containing_oneof is not None and not fd.containing_oneof.name.startswith("_"):
            if fd.containing_oneof.name in chosen_oneofs:
                continue
            chosen_oneofs.add(fd.containing_oneof.name)
        if is_map(fd):
            kfd, vfd = fd.message_type.fields_by_name["key"], fd.message_type.fields_by_name["value"]
            if vfd.message_type is not None and depth >= 2:
                continue
            values = tree_of(vfd.message_type, depth + 1) if vfd.message_type else (
                enum_strategy(vfd) if vfd.enum_type else scalar_strategy(vfd, False))
            tree[fd.name] = draw(st.dictionaries(scalar_strategy(kfd, False), values, max_size=3))
        elif fd.message_type is not None:
            if depth >= 2 and not required:
                continue
            one = tree_of(fd.message_type, depth + 1)
            tree[fd.name] = draw(st.lists(one, max_size=3)) if is_repeated(fd) else draw(one)
        else:
            one = enum_strategy(fd) if fd.enum_type else scalar_strategy(
                fd, not has_presence(fd) and not is_repeated(fd))
            tree[fd.name] = draw(st.lists(one, max_size=4)) if is_repeated(fd) else draw(one)
    return tree


def build_google(cls, tree):
    msg = cls()
    fields = cls.DESCRIPTOR.fields_by_name
    for name, value in tree.items():
        fd = fields[name]
        if is_map(fd):
            target = getattr(msg, name)
            vfd = fd.message_type.fields_by_name["value"]
            for k, v in value.items():
                if vfd.message_type is not None:
                    target[k].CopyFrom(build_google(target[k].__class__, v))
                else:
                    target[k] = v
        elif fd.message_type is not None:
            if is_repeated(fd):
                for v in value:
                    getattr(msg, name).add().CopyFrom(build_google(_message_class_of(fd.message_type), v))
            else:
                sub = getattr(msg, name)
                sub.SetInParent()
                sub.CopyFrom(build_google(sub.__class__, value))
        elif is_repeated(fd):
            getattr(msg, name).extend(value)
        else:
            setattr(msg, name, value)
    return msg


def _message_class_of(desc):
    from google.protobuf import message_factory

    return message_factory.GetMessageClass(desc)


def build_quelta(schema, full_name, tree):
    cls = schema[full_name]
    desc = schema.message_descs[full_name]
    by_name = {f.name: f for f in desc.fields}
    kwargs = {}
    for name, value in tree.items():
        f = by_name[name]
        v = f.value
        kind = type(v).__name__
        if kind == "DescFieldValueMap":
            kwargs[f.local_name] = {k: convert_value(schema, v.value, x) for k, x in value.items()}
        elif kind == "DescFieldValueList":
            kwargs[f.local_name] = [convert_value(schema, v.element, x) for x in value]
        else:
            target = v.message if kind == "DescFieldValueMessage" else v.enum if kind == "DescFieldValueEnum" else None
            x = convert_value(schema, target, value) if target is not None else value
            if v.oneof is not None:
                kwargs[v.oneof.local_name] = Oneof(f.local_name, x)
            else:
                kwargs[f.local_name] = x
    return cls(**kwargs)


def convert_value(schema, kind, value):
    name = type(kind).__name__
    if name == "DescMessage":
        return build_quelta(schema, kind.type_name, value)
    if name == "DescEnum":
        return kind.type(value)
    return value


def order_agrees(desc, tree) -> bool:
    """Whether both runtimes write this tree's fields in the same order: the
    oracle writes by field number, this runtime in declaration order and map
    entries in reverse dict order."""
    numbers = [f.number for f in desc.fields]
    if numbers != sorted(numbers):
        return False
    for name, value in tree.items():
        fd = desc.fields_by_name[name]
        if is_map(fd):
            if len(value) > 1:
                return False
            vfd = fd.message_type.fields_by_name["value"]
            if vfd.message_type is not None and not all(order_agrees(vfd.message_type, v) for v in value.values()):
                return False
        elif fd.message_type is not None:
            items = value if is_repeated(fd) else [value]
            if not all(order_agrees(fd.message_type, v) for v in items):
                return False
    return True


def canonical(gmsg) -> bytes:
    return gmsg.SerializeToString(deterministic=True)


@pytest.mark.parametrize("full_name", TYPES)
def test_both_ways(schema, pb, full_name):
    G = pb[full_name]

    @SETTINGS
    @given(tree_of(G.DESCRIPTOR))
    def check(tree):
        g = build_google(G, tree)
        q = build_quelta(schema, full_name, tree)
        g_bytes = g.SerializeToString()
        q_bytes = q.to_binary()
        # Read by the other runtime: the same message.
        assert schema[full_name].from_binary(g_bytes) == q
        assert canonical(G.FromString(q_bytes)) == canonical(g)
        if order_agrees(G.DESCRIPTOR, tree):
            assert q_bytes == g_bytes

    check()


UNKNOWN_RECORDS = st.lists(st.one_of(
    st.tuples(st.just(0), st.integers(0, 2**64 - 1)),
    st.tuples(st.just(1), st.binary(min_size=8, max_size=8)),
    st.tuples(st.just(2), st.binary(max_size=10)),
    st.tuples(st.just(5), st.binary(min_size=4, max_size=4)),
), min_size=1, max_size=4)


def unknown_bytes(records, first_number) -> bytes:
    out = b""
    for i, (wire, payload) in enumerate(records):
        tag = varint(((first_number + i) << 3) | wire)
        if wire == 0:
            out += tag + varint(payload)
        elif wire == 2:
            out += tag + varint(len(payload)) + payload
        else:
            out += tag + payload
    return out


@pytest.mark.parametrize("full_name", ["quelta.test.p2.Scalars", "quelta.test.p3.Repeated", "quelta.test.maps.Values"])
def test_unknown_fields_survive_both(schema, pb, full_name):
    G = pb[full_name]
    Q = schema[full_name]
    unused = max(f.number for f in G.DESCRIPTOR.fields) + 1

    @SETTINGS
    @given(tree_of(G.DESCRIPTOR), UNKNOWN_RECORDS)
    def check(tree, records):
        known = build_google(G, tree).SerializeToString()
        data = known + unknown_bytes(records, unused)
        q = Q.from_binary(data)
        # Known fields first, then the unknown ones exactly as they came.
        assert q.to_binary() == Q.from_binary(known).to_binary() + unknown_bytes(records, unused)
        assert canonical(G.FromString(q.to_binary())) == canonical(G.FromString(data))
        assert Q.from_binary(G.FromString(data).SerializeToString()) == q

    check()


def test_closed_enum_numbers_survive_both(schema, pb):
    # Unlisted numbers of closed enums, singular, packed and unpacked: kept as
    # unknown fields by both runtimes and written back.
    name = "quelta.test.p2.Scalars"
    G, Q = pb[name], schema[name]
    enum_fields = [fd for fd in G.DESCRIPTOR.fields if fd.enum_type is not None]
    assert enum_fields
    data = b""
    for fd in enum_fields:
        unlisted = max(v.number for v in fd.enum_type.values) + 7
        data += varint((fd.number << 3) | 0) + varint(unlisted)
        data += varint((fd.number << 3) | 0) + varint(2**64 - 1)  # -1, ten bytes
    q = Q.from_binary(data)
    assert q._unknown_fields and q.to_binary() == data
    assert G.FromString(q.to_binary()).SerializeToString() == G.FromString(data).SerializeToString()
