"""Random messages for the differential tests against Google's protobuf: a
value tree per message type drawn by hypothesis from protobuf's descriptor,
built into a message of either runtime."""

from __future__ import annotations

import math

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from _quelta_ext import Oneof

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
