"""Python code that runs in the middle of an operation (a class attribute
hook reached by the first resolution of a message type, a conversion, an
`__eq__`, a `__new__`, another thread) replaces or frees the values the
operation is reading: each operation must hold its own reference to what it
reads, never a borrowed one. Every case runs in a child interpreter, so that
a crash fails the test instead of ending the run."""

import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = f"""
import gc, sys, threading
sys.path.insert(0, {TESTS!r})
import _quelta_ext as ext
from quelta import _factory
from quelta._message import Message
from support.builders import S, field, message_desc, message_value, repeated, scalar, unique

HOOKS = {{}}

class Hooked(type):
    # The first lookup of _ext_marshaler after a hook is set runs the hook:
    # the first resolution of a handle to the class makes that lookup.
    def __getattribute__(cls, name):
        if name == "_ext_marshaler":
            hook = HOOKS.pop(cls, None)
            if hook is not None:
                hook()
        return super().__getattribute__(name)

def make(desc, meta=type):
    ns = {{"__slots__": tuple(_factory._slot_names(desc)), "__qualname__": desc.name, "_desc": desc}}
    cls = meta(desc.name, (ext.NativeMessage, Message), ns)
    desc.type = cls
    return cls

def types(delimited=False):
    # Holder.inner refers to Inner, whose class runs the hooks; both are
    # prepared, and no handle to Inner is resolved yet.
    inner = message_desc(unique("hook"), [field(1, "a", scalar(S.INT32))])
    holder = message_desc(unique("hook"), [field(1, "inner", message_value(inner, delimited=delimited)),
                                          field(2, "items", repeated(inner))])
    Inner, Holder = make(inner, Hooked), make(holder)
    _factory.prepare_class(Inner)
    _factory.prepare_class(Holder)
    return Inner, Holder
"""


def run_child(body: str) -> str:
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}{proc.stderr}"
    return proc.stdout.strip()


@pytest.mark.parametrize("delimited", [False, True], ids=["length-prefixed", "group"])
def test_to_binary_keeps_a_nested_message_replaced_during_its_first_resolution(delimited):
    # The hook drops the message's only reference to its nested message and
    # makes another of the same size, which may take the freed memory.
    out = run_child(
        f"""
        Inner2, Holder2 = types(delimited={delimited})
        expected = Holder2(inner=Inner2(a=1)).to_binary()
        Inner, Holder = types(delimited={delimited})
        holder = Holder(inner=Inner(a=1))
        junk = []

        def replace():
            holder.inner = None
            junk.extend(Inner(a=777) for _ in range(8))

        HOOKS[Inner] = replace
        got = holder.to_binary()
        print(got == expected, holder.inner is None, Inner not in HOOKS)
        """
    )
    assert out == "True True True"


def test_to_binary_of_a_list_emptied_during_the_first_resolution():
    # The item being written is held; the next one has vanished.
    out = run_child(
        """
        Inner, Holder = types()
        holder = Holder(items=[Inner(a=1), Inner(a=2)])
        junk = []

        def replace():
            holder.items.clear()
            junk.extend(Inner(a=777) for _ in range(8))

        HOOKS[Inner] = replace
        try:
            holder.to_binary()
        except IndexError as e:
            print(e)
        """
    )
    assert out == "list index out of range"


def test_merge_from_binary_merges_into_the_message_the_hook_stored():
    # The parser resolves the nested type first, then reads the field: the
    # merge goes into what the slot holds after the hook.
    out = run_child(
        """
        Inner, Holder = types()
        holder = Holder(inner=Inner(a=1))
        replacement = Inner(a=2)

        def replace():
            holder.inner = replacement
            [Inner(a=777) for _ in range(8)]

        HOOKS[Inner] = replace
        holder._merge_from_binary(b"\\x0a\\x02\\x08\\x05", False)
        print(holder.inner is replacement, replacement.a)
        """
    )
    assert out == "True 5"


def test_equality_reads_each_field_after_an_eq_that_replaces_them():
    # A field value's __eq__ replaces the later fields of both messages and
    # drops the old values: each is read (and held) when its turn comes.
    out = run_child(
        """
        inner = message_desc(unique("hook"), [field(1, "a", scalar(S.INT32))])
        desc = message_desc(unique("hook"), [field(1, "x", scalar(S.INT32)),
                                             field(2, "inner", message_value(inner)),
                                             field(3, "items", repeated(S.INT32))])
        Inner, M = make(inner), make(desc)
        _factory.prepare_class(Inner)
        _factory.prepare_class(M)

        class Sneaky(int):
            def __eq__(self, other):
                for m in (a, b):
                    m.inner = Inner(a=9)
                    m.items = [9]
                [Inner(a=777) for _ in range(8)]
                return int(self) == int(other)
            __hash__ = int.__hash__

        a = M(x=Sneaky(1), inner=Inner(a=1), items=[1])
        b = M(x=Sneaky(1), inner=Inner(a=2), items=[2])
        print(a == b, a.inner.a, b.items)
        """
    )
    assert out == "True 9 [9]"


def test_a_new_that_drops_the_class_of_the_copied_message():
    # Copies and merges make the new instance through Sub.__new__, which gives
    # the message being copied another class, lets go of every reference to
    # Sub, collects it and returns an instance of another class: the error
    # must still name Sub, which the copy holds meanwhile.
    out = run_child(
        """
        inner = message_desc(unique("hook"), [field(1, "a", scalar(S.INT32))])
        outer = message_desc(unique("hook"), [field(1, "inner", message_value(inner))])
        Gen, Outer = make(inner), make(outer)
        _factory.prepare_class(Gen)
        _factory.prepare_class(Outer)

        def attempt(op):
            def new(cls):
                src.__class__ = Gen
                del cls
                gc.collect()
                # Blocks of many sizes, to take the freed class's memory.
                filler = [bytearray(b"\\xff" * n) for n in range(100, 2000, 8) for _ in range(4)]
                return Gen()

            Sub = type("Sub", (Gen,), {"__slots__": (), "__new__": new})
            src = ext.NativeMessage.__new__(Sub)
            Gen.__init__(src, a=1)
            del Sub
            try:
                op(src)
            except TypeError as e:
                return str(e).replace(Gen.__name__, "Gen")

        print(attempt(lambda s: s.__copy__()))
        print(attempt(lambda s: s.__deepcopy__(None)))
        print(attempt(lambda s: Outer()._merge_from(Outer(inner=s), False)))
        """
    )
    assert out.splitlines() == ["'Gen' object is not an instance of 'Sub'"] * 3


def test_to_binary_while_another_thread_replaces_the_nested_message():
    # Fresh types every round, so that every to_binary makes the first
    # resolution of the nested type; meanwhile another thread keeps storing
    # None and new nested messages, and making others it never stores. Each
    # output is the encoding of a state the message had.
    out = run_child(
        """
        sys.setswitchinterval(1e-6)
        valid = set()
        wrong = 0
        current = [None]
        stop = threading.Event()

        def flip():
            junk = []
            while not stop.is_set():
                pair = current[0]
                if pair is None:
                    continue
                h, Inner = pair
                h.inner = None
                junk = [Inner(a=777) for _ in range(4)]
                h.inner = Inner(a=1)

        t = threading.Thread(target=flip)
        t.start()
        Inner, Holder = types()
        ok = {Holder().to_binary(), Holder(inner=Inner(a=1)).to_binary()}
        try:
            for _ in range(2000):
                Inner, Holder = types()
                holder = Holder(inner=Inner(a=1))
                current[0] = (holder, Inner)
                got = holder.to_binary()
                current[0] = None
                if got not in ok:
                    wrong += 1
                    break
        finally:
            stop.set()
            t.join()
        print(wrong)
        """
    )
    assert out == "0"
