"""Checks shared by the JSON writing tests: both methods run, and agree."""

from __future__ import annotations

import json
from typing import Any

import pytest


def written(msg: Any, **opts: Any) -> str:
    """to_json's text, checked to read back as _to_json_value's value."""
    text = msg.to_json(**opts)
    assert json.loads(text) == msg._to_json_value(**opts)
    return text


def refused(msg: Any, exc_type: type[BaseException], text: str | None, **opts: Any) -> BaseException:
    """Both methods raise the same error (text None: any text)."""
    errors = []
    for method in (msg.to_json, msg._to_json_value):
        with pytest.raises(exc_type) as info:
            method(**opts)
        if text is not None:
            assert str(info.value) == text, (str(info.value), text)
        errors.append(str(info.value))
    assert errors[0] == errors[1]
    return info.value
