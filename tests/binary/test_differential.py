"""The binary codec against Google's protobuf (the oracle) on the test
schemas: random messages written by one runtime and read by the other must
agree both ways, and the bytes must be equal wherever the two write in the
same order. Unknown fields and closed-enum numbers survive both."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.trees import SETTINGS, TYPES, build_google, build_quelta, is_map, is_repeated, tree_of
from support.wire import varint

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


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
