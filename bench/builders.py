"""The same operations written once per runtime: building a message from a
value tree (bench/data.py) with keyword arguments, assigning its scalar
fields, and reading every field of a message.

Both runtimes get the same shape of code, so the Python glue around each
call costs the same on both sides and the difference is the runtime's own.
"""

from __future__ import annotations

import keyword
from typing import Any, Callable

from quelta import _descriptors as qd

Factory = Callable[[], Any]


# ------------------------------------------------------------------ building

def _static(value: Any) -> Factory:
    return lambda: value


def _copy_list(values: list) -> Factory:
    return lambda: list(values)


def _copy_dict(values: dict) -> Factory:
    return lambda: dict(values)


def _list_of(factories: list[Factory]) -> Factory:
    return lambda: [f() for f in factories]


def _dict_of(factories: dict[Any, Factory]) -> Factory:
    return lambda: {k: f() for k, f in factories.items()}


def _make(cls: type, static: dict[str, Any], dynamic: list[tuple[str, Factory]]) -> Factory:
    # A fresh kwargs dict per call: containers are new objects every time,
    # as they are in code that builds a message from its own data.
    if not dynamic:
        return lambda: cls(**static)

    def make() -> Any:
        kw = static.copy()
        for name, f in dynamic:
            kw[name] = f()
        return cls(**kw)

    return make


def _q_enum(enum_desc: qd.DescEnum, number: int) -> Any:
    cls = enum_desc.type
    try:
        return cls(number)
    except ValueError:  # an open enum's unnamed number stays an int
        return number


def _q_value(kind: Any, value: Any) -> tuple[bool, Any]:
    """(static?, value or factory) for an element, a map value or a singular field."""
    if isinstance(kind, qd.DescMessage):
        return False, quelta_factory(kind.type, value)
    if isinstance(kind, qd.DescEnum):
        return True, _q_enum(kind, value)
    return True, value


def quelta_factory(cls: type, tree: dict) -> Factory:
    """A function that builds `tree` as an instance of the quelta class `cls`."""
    from _quelta_ext import Oneof

    fields = {f.name: f for f in cls._desc.fields}
    static: dict[str, Any] = {}
    dynamic: list[tuple[str, Factory]] = []
    for name, value in tree.items():
        f = fields[name]
        v = f.value
        if isinstance(v, qd.DescFieldValueList):
            items = [_q_value(v.element, x) for x in value]
            if all(s for s, _ in items):
                dynamic.append((f.local_name, _copy_list([x for _, x in items])))
            else:
                dynamic.append((f.local_name, _list_of([x for _, x in items])))
            continue
        if isinstance(v, qd.DescFieldValueMap):
            items = {k: _q_value(v.value, x) for k, x in value.items()}
            if all(s for s, _ in items.values()):
                dynamic.append((f.local_name, _copy_dict({k: x for k, (_, x) in items.items()})))
            else:
                dynamic.append((f.local_name, _dict_of({k: x for k, (_, x) in items.items()})))
            continue
        if isinstance(v, qd.DescFieldValueMessage):
            is_static, x = False, quelta_factory(v.message.type, value)
        elif isinstance(v, qd.DescFieldValueEnum):
            is_static, x = True, _q_enum(v.enum, value)
        else:
            is_static, x = True, value
        oneof = v.oneof
        if oneof is not None:
            # The group attribute holds a Oneof naming the member.
            inner = x if not is_static else _static(x)
            member = f.local_name
            dynamic.append((oneof.local_name, lambda inner=inner, member=member: Oneof(member, inner())))
        elif is_static:
            static[f.local_name] = x
        else:
            dynamic.append((f.local_name, x))
    return _make(cls, static, dynamic)


def _g_class(message_descriptor: Any) -> type:
    from google.protobuf import message_factory

    return message_factory.GetMessageClass(message_descriptor)


def _g_value(fd: Any, value: Any) -> tuple[bool, Any]:
    if fd.message_type is not None:
        return False, protobuf_factory(_g_class(fd.message_type), value)
    return True, value


def _g_is_map(fd: Any) -> bool:
    return fd.message_type is not None and fd.message_type.GetOptions().map_entry


def protobuf_factory(cls: type, tree: dict) -> Factory:
    """A function that builds `tree` as an instance of the protobuf class `cls`."""
    fields = cls.DESCRIPTOR.fields_by_name
    static: dict[str, Any] = {}
    dynamic: list[tuple[str, Factory]] = []
    for name, value in tree.items():
        fd = fields[name]
        if _g_is_map(fd):
            value_fd = fd.message_type.fields_by_name["value"]
            items = {k: _g_value(value_fd, x) for k, x in value.items()}
            if all(s for s, _ in items.values()):
                dynamic.append((name, _copy_dict({k: x for k, (_, x) in items.items()})))
            else:
                dynamic.append((name, _dict_of({k: x for k, (_, x) in items.items()})))
        elif fd.is_repeated:
            items = [_g_value(fd, x) for x in value]
            if all(s for s, _ in items):
                dynamic.append((name, _copy_list([x for _, x in items])))
            else:
                dynamic.append((name, _list_of([x for _, x in items])))
        else:
            is_static, x = _g_value(fd, value)
            if is_static:
                static[name] = x
            else:
                dynamic.append((name, x))
    return _make(cls, static, dynamic)


# ------------------------------------------------------------------ assigning

def _assigner(pairs: list[tuple[str, Any]]) -> Callable[[Any], None] | None:
    """A compiled function storing each (attribute, value) pair on its argument."""
    if not pairs:
        return None
    lines = ["def assign(m):"]
    for i, (name, _) in enumerate(pairs):
        if name.isidentifier() and not keyword.iskeyword(name):
            lines.append(f"    m.{name} = V[{i}]")
        else:
            lines.append(f"    setattr(m, {name!r}, V[{i}])")
    ns: dict[str, Any] = {"V": [v for _, v in pairs]}
    exec("\n".join(lines), ns)
    return ns["assign"]


def quelta_assigner(cls: type, tree: dict) -> Callable[[Any], None] | None:
    """Stores every singular scalar and enum field of `tree` (outside oneofs) on a message."""
    pairs = []
    for f in cls._desc.fields:
        v = f.value
        if f.name in tree and isinstance(v, (qd.DescFieldValueScalar, qd.DescFieldValueEnum)) and v.oneof is None:
            value = tree[f.name]
            if isinstance(v, qd.DescFieldValueEnum):
                value = _q_enum(v.enum, value)
            pairs.append((f.local_name, value))
    return _assigner(pairs)


def protobuf_assigner(cls: type, tree: dict) -> Callable[[Any], None] | None:
    pairs = []
    for fd in cls.DESCRIPTOR.fields:
        if (fd.name in tree and not fd.is_repeated and fd.message_type is None
                and fd.containing_oneof is None):
            pairs.append((fd.name, tree[fd.name]))
    return _assigner(pairs)


def assigned_field_count(cls: type, tree: dict) -> int:
    return sum(1 for f in cls._desc.fields
               if f.name in tree and isinstance(f.value, (qd.DescFieldValueScalar, qd.DescFieldValueEnum))
               and f.value.oneof is None)


# ------------------------------------------------------------------ reading every field

# How a field is read, one code per shape.
_SCALAR, _MESSAGE, _LIST, _LIST_OF_MESSAGES, _MAP, _MAP_OF_MESSAGES, _ONEOF, _ONEOF_MESSAGE = range(8)


def quelta_reader() -> Callable[[Any], None]:
    """A function reading every field of a quelta message, recursively.

    Fields are read by attribute name from the descriptor's local names; a
    oneof member is read through its group attribute.
    """
    plans: dict[type, list[tuple[int, str, str]]] = {}

    def plan(cls: type) -> list[tuple[int, str, str]]:
        out = []
        for f in cls._desc.fields:
            v = f.value
            if isinstance(v, qd.DescFieldValueList):
                out.append((_LIST_OF_MESSAGES if isinstance(v.element, qd.DescMessage) else _LIST, f.local_name, ""))
            elif isinstance(v, qd.DescFieldValueMap):
                out.append((_MAP_OF_MESSAGES if isinstance(v.value, qd.DescMessage) else _MAP, f.local_name, ""))
            elif v.oneof is not None:
                code = _ONEOF_MESSAGE if isinstance(v, qd.DescFieldValueMessage) else _ONEOF
                out.append((code, v.oneof.local_name, f.local_name))
            else:
                out.append((_MESSAGE if isinstance(v, qd.DescFieldValueMessage) else _SCALAR, f.local_name, ""))
        plans[cls] = out
        return out

    def read(m: Any) -> None:
        p = plans.get(type(m))
        if p is None:
            p = plan(type(m))
        for code, name, member in p:
            value = getattr(m, name)
            if code == _SCALAR:
                continue
            if code == _MESSAGE:
                if value is not None:
                    read(value)
            elif code == _LIST:
                for _ in value:
                    pass
            elif code == _LIST_OF_MESSAGES:
                for item in value:
                    read(item)
            elif code == _MAP:
                for _ in value.items():
                    pass
            elif code == _MAP_OF_MESSAGES:
                for _, item in value.items():
                    read(item)
            elif value is not None and value.field == member:
                item = value.value
                if code == _ONEOF_MESSAGE:
                    read(item)

    return read


def protobuf_reader() -> Callable[[Any], None]:
    """A function reading every field of a protobuf message, recursively.

    Fields are read by attribute name from DESCRIPTOR.fields; a singular
    message field is descended into only when present (reading an absent
    one yields a default instance, endlessly for recursive types).
    """
    plans: dict[type, list[tuple[int, str, str]]] = {}

    def plan(cls: type) -> list[tuple[int, str, str]]:
        out = []
        for fd in cls.DESCRIPTOR.fields:
            if _g_is_map(fd):
                value_fd = fd.message_type.fields_by_name["value"]
                out.append((_MAP_OF_MESSAGES if value_fd.message_type is not None else _MAP, fd.name, ""))
            elif fd.is_repeated:
                out.append((_LIST_OF_MESSAGES if fd.message_type is not None else _LIST, fd.name, ""))
            elif fd.containing_oneof is not None:
                out.append((_ONEOF_MESSAGE if fd.message_type is not None else _ONEOF, fd.name, fd.name))
            else:
                out.append((_MESSAGE if fd.message_type is not None else _SCALAR, fd.name, ""))
        plans[cls] = out
        return out

    def read(m: Any) -> None:
        p = plans.get(type(m))
        if p is None:
            p = plan(type(m))
        for code, name, member in p:
            value = getattr(m, name)
            if code == _SCALAR or code == _ONEOF:
                continue
            if code == _MESSAGE or code == _ONEOF_MESSAGE:
                if m.HasField(name):
                    read(value)
            elif code == _LIST:
                for _ in value:
                    pass
            elif code == _LIST_OF_MESSAGES:
                for item in value:
                    read(item)
            elif code == _MAP:
                for _ in value.items():
                    pass
            else:
                for _, item in value.items():
                    read(item)

    return read
