"""quelta: Protocol Buffers messages for Python, accelerated by _quelta_ext."""

from ._descriptors import (
    DescEnum,
    DescExtension,
    DescEnumValue,
    DescField,
    DescFieldValueEnum,
    DescFieldValueList,
    DescFieldValueMap,
    DescFieldValueMessage,
    DescFieldValueScalar,
    DescFile,
    DescMessage,
    DescOneof,
    Presence,
    ScalarType,
)

__all__ = [
    "DescEnum",
    "DescExtension",
    "DescEnumValue",
    "DescField",
    "DescFieldValueEnum",
    "DescFieldValueList",
    "DescFieldValueMap",
    "DescFieldValueMessage",
    "DescFieldValueScalar",
    "DescFile",
    "DescMessage",
    "DescOneof",
    "Oneof",
    "Presence",
    "ScalarType",
    "Message",
    "make_classes",
    "make_enum_class",
    "make_message_class",
    "load_descriptor_set",
    "Schema",
    "Registry",
]


def __dir__() -> list[str]:
    # The names __getattr__ makes on use are listed too (completion in
    # editors and shells).
    return sorted({*globals(), *__all__})


def __getattr__(name: str):
    # The accelerator is imported only when something that needs it is used,
    # so that importing quelta._descriptors never loads it.
    if name == "Oneof":
        from ._oneof import Oneof

        return Oneof
    if name == "Message":
        from ._message import Message

        return Message
    if name in ("make_classes", "make_enum_class", "make_message_class"):
        from . import _factory

        return getattr(_factory, name)
    if name in ("load_descriptor_set", "Schema"):
        from . import _schema

        return getattr(_schema, name)
    if name == "Registry":
        from ._registry import Registry

        return Registry
    raise AttributeError(f"module 'quelta' has no attribute {name!r}")
