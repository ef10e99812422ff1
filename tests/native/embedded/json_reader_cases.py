"""Values for the JSON reader tests: subclasses of the JSON types, values
that are no JSON, deep and self-containing trees, and a thread runner."""

from __future__ import annotations

import enum
import threading


class Str(str):
    pass


class Int(int):
    pass


class Float(float):
    pass


class List(list):
    pass


class Dict(dict):
    pass


class Color(enum.IntEnum):
    RED = 1


def nested_lists(depth: int) -> list:
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth: int) -> dict:
    value: dict = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def self_containing_list() -> list:
    value: list = [1]
    value.append(value)
    return value


def self_containing_dict() -> dict:
    value: dict = {"a": 1}
    value["self"] = value
    return value


def run_in_thread(fn, arg, stack_size: int = 0):
    """fn(arg) on a new thread: ("ok", result) or ("err", exception)."""
    out: list = []

    def target() -> None:
        try:
            out.append(("ok", fn(arg)))
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            out.append(("err", exc))

    old = threading.stack_size(stack_size) if stack_size else None
    try:
        t = threading.Thread(target=target)
        t.start()
    finally:
        if old is not None:
            threading.stack_size(old)
    t.join()
    return out[0]
