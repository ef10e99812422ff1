"""The first use of what is built lazily, from many threads released at once:
a type's JSON key table, the resolution of its fields' message handles, a
message's unknown-field dict, and the process-wide state with the native
classes made on demand. Each test makes types of its own, so that nothing is
built before the barrier, and checks what every thread got. Under
ThreadSanitizer (make tsan) a table published without its release and
acquire shows up here as data races where nothing else orders the threads
(the JSON key table published with relaxed atomics does)."""

import json
import subprocess
import sys
import textwrap
import threading

import pytest

from quelta import _factory
from support.builders import S, enum, enum_value, field, map_of, message_desc, message_value, repeated, scalar, unique
from support.wire import vi

THREADS = 16


def at_once(work):
    """work(k) in THREADS threads released together at a barrier; the results in thread order."""
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def body(k):
        start.wait()
        try:
            results[k] = work(k)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive(), "a thread did not finish: deadlock?"
    assert not errors, errors[:3]
    return results


def fresh_types():
    """Inner and Outer, new classes of a new type pair: a message field, a
    list and a map of messages, an enum, and names whose JSON form differs."""
    color = enum(unique("first"), [("C0", 0), ("C1", 1), ("C2", 2)])
    inner = message_desc(unique("first"), [
        field(1, "a", scalar(S.INT32)),
        field(2, "tags", repeated(S.STRING)),
    ])
    outer = message_desc(unique("first"), [
        field(1, "n", scalar(S.INT64)),
        field(2, "top_inner", message_value(inner)),
        field(3, "items", repeated(inner)),
        field(4, "by_id", map_of(S.INT64, inner)),
        field(5, "color", enum_value(color)),
        field(6, "note_text", scalar(S.STRING)),
    ])
    made = [_factory.make_message_class(m, prepare=False) for m in (inner, outer)]
    for cls in made:
        _factory.prepare_class(cls)
    return made


def sample(Inner, Outer):
    return Outer(n=7, top_inner=Inner(a=5, tags=["x"]), items=[Inner(a=1), Inner(a=2, tags=["y", "z"])],
                 by_id={9: Inner(a=3)}, color=2, note_text="hi")


# Known by a twin pair of types (the same descriptors, other classes), so
# that working them out uses nothing of the types under test.
_twin = fresh_types()
WIRE = sample(*_twin).to_binary()
JSON = sample(*_twin).to_json()

# One message as members by JSON name in field order (the key table's
# path for the member expected next), by proto name, and out of order (its
# hash lookup).
DOCUMENTS = [
    JSON,
    '{"n":"7","top_inner":{"a":5,"tags":["x"]},"items":[{"a":1},{"a":2,"tags":["y","z"]}],'
    '"by_id":{"9":{"a":3}},"color":"C2","note_text":"hi"}',
    '{"noteText":"hi","color":2,"byId":{"9":{"tags":[],"a":3}},"items":[{"a":1},{"tags":["y","z"],"a":2}],'
    '"topInner":{"tags":["x"],"a":5},"n":7}',
]


@pytest.mark.parametrize("read", [
    lambda Outer, doc: Outer.from_json(doc),
    lambda Outer, doc: Outer._from_json_value(json.loads(doc)),
    lambda Outer, doc: _merged(Outer, doc),
], ids=["from_json", "_from_json_value", "_merge_from_json"])
def test_first_json_read_of_a_new_type(read):
    # The key table, and the handles of the nested types, built by
    # whichever thread comes first and read by all the others.
    _, Outer = fresh_types()
    got = at_once(lambda k: read(Outer, DOCUMENTS[k % len(DOCUMENTS)]))
    assert [m.to_binary() for m in got] == [WIRE] * THREADS


def _merged(Outer, doc):
    m = Outer()
    m._merge_from_json(doc)
    return m


@pytest.mark.parametrize("use, expected", [
    (lambda Outer, m: Outer.from_binary(WIRE).to_binary(), WIRE),
    (lambda Outer, m: m.to_binary(), WIRE),
    (lambda Outer, m: m.to_json(), JSON),
    (lambda Outer, m: json.dumps(m._to_json_value(), separators=(",", ":")), JSON),
], ids=["from_binary", "to_binary", "to_json", "_to_json_value"])
def test_first_codec_use_of_a_new_type_resolves_its_handles(use, expected):
    # Construction leaves the handles unresolved: the codec's first use
    # resolves them, in every thread at once.
    Inner, Outer = fresh_types()
    messages = [sample(Inner, Outer) for _ in range(THREADS)]
    assert at_once(lambda k: use(Outer, messages[k])) == [expected] * THREADS


@pytest.mark.parametrize("first", ["merge", "read"])
def test_first_unknown_fields_of_a_shared_message(first):
    # One message without an unknown-field dict yet: every thread merges
    # records into it (one number of its own, one shared by all) or first
    # asks for the dict; all get the same dict and no record is lost.
    _, Outer = fresh_types()
    shared = Outer()
    shared_record = vi(103, 1)

    def work(k):
        if first == "read":
            d = shared._get_or_init_unknown_fields()
        shared._merge_from_binary(vi(200 + k, 2) + shared_record, False)
        if first == "merge":
            d = shared._get_or_init_unknown_fields()
        return d

    dicts = at_once(work)
    assert all(d is dicts[0] for d in dicts)
    assert sorted(dicts[0]) == [103] + [200 + k for k in range(THREADS)]
    assert dicts[0][103] == [shared_record] * THREADS
    assert all(len(dicts[0][200 + k]) == 1 for k in range(THREADS))
    assert Outer.from_binary(shared.to_binary())._get_or_init_unknown_fields() == dicts[0]


def test_first_use_of_the_module_in_a_new_process():
    # The process-wide state and the classes the module makes on demand
    # (message handles, enum tables, members) exist once per process: a
    # child interpreter whose threads each prepare and use a type of their
    # own as the first thing the module does there.
    code = textwrap.dedent(f"""
        import sys, threading
        sys.path[:0] = {[p for p in sys.path if p]!r}
        from quelta import _factory
        from support.builders import S, enum, enum_value, field, map_of, message_desc, message_value, repeated, scalar

        THREADS = {THREADS}
        start = threading.Barrier(THREADS)
        got, errors = [], []

        def work(k):
            color = enum(f"p{{k}}.Color", [("C0", 0), ("C1", 1)])
            inner = message_desc(f"p{{k}}.Inner", [field(1, "a", scalar(S.INT32))])
            outer = message_desc(f"p{{k}}.Outer", [
                field(1, "inner", message_value(inner)),
                field(2, "items", repeated(inner)),
                field(3, "color", enum_value(color)),
                field(4, "by_name", map_of(S.STRING, S.INT32)),
            ])
            start.wait()
            try:
                Inner = _factory.make_message_class(inner)
                Outer = _factory.make_message_class(outer)
                m = Outer(inner=Inner(a=k), items=[Inner(a=1)], color=1, by_name={{"k": k}})
                back = Outer.from_binary(m.to_binary())
                got.append((back.inner.a, back.items[0].a, int(back.color), back.by_name, Outer.from_json(m.to_json()) == m))
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(errors or sorted(got) == [(k, 1, 1, {{"k": k}}, True) for k in range(THREADS)])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "True"
