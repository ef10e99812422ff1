"""Fails one allocation at each point of an operation and tells what came of
it; run as a script by tests/schema/test_memory_failures.py:

    python memory_scan.py CASE FIRST STEP CAP

For N = FIRST, FIRST + STEP, ... below CAP, a child forked from this process
fails the allocation after the first N of the operation
(_testcapi.set_nomemory(N, N + 1)), then checks the outcome with the
allocator restored. Each child starts from the same state, so N names one
point of the operation. One line per N, "N outcome":

- "raised CLASS TEXT": the operation raised, and a failed load left nothing
  behind (no cache entry, no module name; the next one makes working
  classes under the same name);
- "kept WHAT", after a raise: what it left behind;
- "works": the operation absorbed the failure, and its classes work;
- "broken CLASS TEXT": it returned classes that do not work;
- "aborted TEXT": the module's allocator found no memory and ended the
  process ("memory allocation of {} bytes failed");
- "signal N TEXT", "exit CODE TEXT": the child died otherwise (TEXT is what
  it wrote to stderr, faulthandler's report of a crash among it);
- "end": nothing failed, as the operation needs fewer allocations; the scan
  stops there.

Cases: "first-load" loads tests/schemas' nesting.proto (memory_scan_set) as
the process's first load, "later-load" after one load of
it under another module name; "made-N" makes classes from hand-made
descriptors, the message with N plain fields (class dicts of other sizes);
"json-nulls" reads JSON nulls into float fields and a DoubleValue.
"""

from __future__ import annotations

import copy
import faulthandler
import gc
import os
import resource
import sys
import traceback

import schema_support
from quelta import Oneof, _factory, _schema
from quelta._schema import load_descriptor_set
from support.builders import (
    P, S, classes, enum, enum_value, field, map_of, message_desc, message_value, oneof, scalar,
)

NESTING = "quelta.test.nesting."


def memory_scan_set() -> bytes:
    return schema_support.compile_protos(["quelta/test/nesting.proto"], [schema_support.SCHEMA_DIR])


def nesting_works(schema) -> None:
    Node, Tree, Forest = (schema[NESTING + n] for n in ("Node", "Tree", "Forest"))
    Outer, Middle, Inner = (schema[NESTING + n] for n in ("Outer", "Outer.Middle", "Outer.Middle.Inner"))
    Side, Depth = schema[NESTING + "Outer.Side"], schema[NESTING + "Outer.Middle.Inner.Depth"]
    forest = Forest(trees=[Tree(name="u")], tallest=Tree(name="v"))
    values = [
        Node(value=1, next=Node(value=2), children=[Node(value=3)], by_name={"a": Node(value=4)},
             link=Oneof("left", Node(value=5))),
        Node(value=6, link=Oneof("tree", Tree(name="t", forest=forest))),
        Outer(middle=Middle(inner=Inner(depth=Depth.DEPTH_DEEP, label="x"), inners=[Inner(label="y")]),
              inner=Inner(label="z"), side=Side.SIDE_LEFT, depth=Depth.DEPTH_DEEP),
    ]  # fmt: skip
    round_trips(values)
    assert '"side":"SIDE_LEFT"' in values[2].to_json()


def round_trips(values) -> None:
    for m in values:
        cls = type(m)
        assert cls.from_binary(m.to_binary()) == m, m
        assert cls.from_json(m.to_json()) == m, m
        assert copy.deepcopy(m) == m, m


class SchemaLoad:
    def __init__(self, data: bytes, later: bool) -> None:
        self.data = data
        if later:
            load_descriptor_set(data, module="earlier")

    def setup(self, n: int) -> None:
        self.module = f"fresh{n}"

    def run(self):
        return load_descriptor_set(self.data, module=self.module)

    def check(self, schema) -> None:
        nesting_works(schema)

    def left_behind(self) -> str:
        cached = [k for k in _schema._cache if k[3] == self.module]
        taken = _factory._taken_qualnames.get(self.module)
        if cached or taken:
            return f"cache entries {len(cached)}, names {sorted(taken or ())}"
        again = self.run()
        modules = {cls.__module__ for cls in again.messages.values()}
        if modules != {self.module}:
            return f"module names {sorted(modules)}"
        nesting_works(again)
        return ""


class HandMade:
    """An enum and two messages, one with `width` plain fields, a field of
    its own type, a map of doubles and a oneof whose member has a name
    beyond ASCII (its UTF-8 form is made on first use)."""

    def __init__(self, width: int) -> None:
        self.width = width
        # The module's first classes are made here, not in the scan.
        self.setup(-1)
        self.check(self.run())

    def setup(self, n: int) -> None:
        name = f"made{n}.T"
        self.enum = enum(f"{name}E", [(f"V{i}", i) for i in range(18)], make=False)
        g = oneof("pick")
        # Made here: a str constant of the code has its UTF-8 form already.
        member = "".join(["x", "\u00e9"])
        self.inner = message_desc(f"{name}I", [field(1, "a", scalar(S.INT32))])
        own = field(5, "next", message_value(self.inner), presence=P.EXPLICIT)
        self.outer = message_desc(f"{name}O", [
            *(field(10 + i, f"f{i}", scalar(S.INT32)) for i in range(self.width)),
            field(1, "e", enum_value(self.enum)),
            field(2, "doubles", map_of(S.STRING, S.DOUBLE)),
            field(3, member, scalar(S.STRING, oneof=g)),
            field(4, "inner", message_value(self.inner, oneof=g)),
            own,
        ])  # fmt: skip
        own.value.message = self.outer

    def run(self):
        _factory.make_enum_class(self.enum)
        return classes(self.inner, self.outer)

    def check(self, made) -> None:
        Inner, Outer = made
        E = self.enum.type
        m = Outer(e=E.V5, doubles={"k": 1.5}, next=Outer(e=E.V1), **{f"f{i}": i + 1 for i in range(self.width)})
        round_trips([m, Outer(pick=Oneof("x\u00e9", "t")), Outer(pick=Oneof("inner", Inner(a=2)))])
        assert Outer(pick=Oneof("x\u00e9", "t")).to_binary() == b"\x1a\x01t"
        # A map entry without its value holds the value type's default.
        assert Outer.from_binary(b"\x12\x03\x0a\x01k").doubles == {"k": 0.0}

    def left_behind(self) -> str:
        return ""


class JsonNulls:
    """JSON null read into a double field and into a DoubleValue, both of
    which then hold a new 0.0."""

    def __init__(self) -> None:
        wkt = schema_support.load_wkt_schema()
        self.wrapper = wkt["google.protobuf.DoubleValue"]
        (self.message,) = classes(message_desc("nulls.M", [field(1, "d", scalar(S.DOUBLE), presence=P.EXPLICIT),
                                                           field(2, "f", scalar(S.FLOAT), presence=P.EXPLICIT)]))
        self.check(self.run())

    def setup(self, n: int) -> None:
        pass

    def run(self):
        return (self.message.from_json('{"d": null, "f": null}'), self.message._from_json_value({"d": None}),
                self.wrapper.from_json("null"), self.wrapper._from_json_value(None))  # fmt: skip

    def check(self, made) -> None:
        assert [m.d for m in made[:2]] == [0.0, 0.0] and made[0].f == 0.0
        assert [w.value for w in made[2:]] == [0.0, 0.0]

    def left_behind(self) -> str:
        return ""


def outcome(case, n: int) -> str:
    # Imported here, not on import of this module: _testcapi makes classes
    # without __module__, which a test that walks every class cannot read.
    import _testcapi

    case.setup(n)
    error = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = case.run()
    except BaseException as e:
        error = e
    pending = False
    if error is None:
        # Whether the failure is still to come: the operation needed no
        # more than N allocations.
        try:
            for _ in range(n + 1):
                bytearray(1)
        except MemoryError:
            pending = True
    _testcapi.remove_mem_hooks()
    if error is not None:
        try:
            left = case.left_behind()
        except BaseException as e:
            left = f"no working load after it ({type(e).__name__} {e})"
        if left:
            return f"kept {left} (raised {type(error).__name__})"
        return f"raised {type(error).__name__} {str(error)!r}"
    if pending:
        return "end"
    try:
        case.check(result)
    except BaseException as e:
        return f"broken {type(e).__name__} {str(e)!r}"
    return "works"


def child(case, n: int, out_fd: int) -> None:
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    os.dup2(out_fd, 2)
    faulthandler.enable()
    text = outcome(case, n)
    os.write(out_fd, ("\0" + text).encode())


def run_child(case, n: int) -> str:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            child(case, n, w)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(w)
    chunks = []
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    text = b"".join(chunks).decode(errors="replace")
    if "\0" in text:
        return text.rsplit("\0", 1)[1]
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig == 6 and "memory allocation of" in text:
            return f"aborted {text.strip()[:80]!r}"
        return f"signal {sig} {text!r}"
    return f"exit {os.waitstatus_to_exitcode(status)} {text!r}"


def main() -> None:
    import _testcapi  # noqa: F401  (imported before the children are forked)

    name, first, step, cap = sys.argv[1], *map(int, sys.argv[2:5])
    if name in ("first-load", "later-load"):
        case = SchemaLoad(memory_scan_set(), name == "later-load")
    elif name == "json-nulls":
        case = JsonNulls()
    else:
        case = HandMade(int(name.removeprefix("made-")))
    gc.collect()
    for n in range(first, cap, step):
        text = run_child(case, n)
        print(n, text, flush=True)
        if text == "end":
            break


if __name__ == "__main__":
    main()
