"""Reading JSON into messages from either source: JSON text (`from_json`) or
a tree of Python values (`_from_json_value`), with the same document."""

from __future__ import annotations

import json
from typing import Any

SOURCES = ("text", "tree")


def text_of(doc: Any) -> str:
    """The compact JSON text of a Python value (a str is taken as text already)."""
    return doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def read(cls: type, doc: Any, source: str, **kw: Any):
    """A new `cls` read from `doc` through the given source."""
    if source == "text":
        return cls.from_json(text_of(doc), **kw)
    return cls._from_json_value(json.loads(doc) if isinstance(doc, str) else doc, **kw)


def outcome(fn) -> Any:
    """fn()'s result, or (exception class, str of the exception) if it raised."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return type(e), str(e)
