"""Many threads at once on the same messages and lists: assignment, equality,
copies and merges must neither crash, deadlock nor lose a reference."""

import copy
import random
import sys
import threading
import time

import _quelta_ext as ext
from quelta import _descriptors as d
from quelta import _factory
from support.builders import S, classes, field, message_desc, message_value, scalar, stress_types, unique

THREADS = 8
ITERATIONS = 3000
TIME_LIMIT = 4.0  # seconds; the iteration bound usually ends the run first


def test_shared_messages_under_contention():
    Inner, Outer = stress_types()
    sentinels = [f"sentinel-{i}" * 3 for i in range(4)]
    baseline = [sys.getrefcount(s) for s in sentinels]

    shared = [Outer(n=i, inner=Inner(a=i), nums=[i], counts={"k": i}) for i in range(4)]
    shared_list = [Inner(a=1)]
    errors = []
    deadline = time.monotonic() + TIME_LIMIT
    start = threading.Barrier(THREADS)

    def worker(seed):
        rnd = random.Random(seed)
        start.wait()
        try:
            for i in range(ITERATIONS):
                if time.monotonic() > deadline:
                    return
                a, b = rnd.choice(shared), rnd.choice(shared)
                op = rnd.randrange(9)
                if op == 0:
                    a.s = rnd.choice(sentinels)
                elif op == 1:
                    a.pick = ext.Oneof("word", rnd.choice(sentinels))
                elif op == 2:
                    a == b
                elif op == 3:
                    copy.copy(a)
                elif op == 4:
                    copy.deepcopy(a)
                elif op == 5:
                    # Unbounded growth would make later copies slow: trim first.
                    if len(b.nums) > 64:
                        b.nums = [1]
                    if len(b.items) > 16:
                        b.items = []
                    a._merge_from(b, False)
                elif op == 6:
                    a.nums.append(i)
                    if len(a.nums) > 64:
                        del a.nums[:32]
                elif op == 7:
                    a.items = shared_list
                    shared_list.append(Inner(a=i))
                    if len(shared_list) > 16:
                        del shared_list[:8]
                else:
                    a.counts[rnd.choice(sentinels)] = i
                    if len(a.counts) > 8:
                        a.counts = {}
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a worker did not finish: deadlock?"
    assert errors == []

    # Every reference the workers stored is released with the messages.
    del shared, shared_list
    assert [sys.getrefcount(s) for s in sentinels] == baseline


def test_concurrent_first_use_of_a_recursive_type():
    # Many threads resolve the same handles and build the same unknown-field dicts.
    node = message_desc("stress.Node", [])
    node.fields.append(field(1, "next", message_value(node), parent=node))
    node._fields_by_name = {"next": node.fields[0]}
    (Node,) = classes(node)
    m = Node(next=Node(next=Node()))
    dicts = []
    start = threading.Barrier(THREADS)

    def worker():
        start.wait()
        for _ in range(200):
            copy.deepcopy(m)
        dicts.append(m._get_or_init_unknown_fields())

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(dicts) == THREADS and all(d is dicts[0] for d in dicts)


def test_threads_preparing_one_new_recursive_class_at_once():
    # Every thread builds a marshaler for the class; one is stored on it and
    # all threads then use that one: the others are released (the sanitizer
    # run's leak check sees any that is not).
    for round_ in range(5):
        node = message_desc(unique("race"), [])
        node.fields.append(field(1, "next", message_value(node), parent=node))
        node.fields.append(field(2, "n", scalar(S.INT32), parent=node))
        node._fields_by_name = {f.name: f for f in node.fields}
        Node = _factory.make_message_class(node, prepare=False)
        node._defaults = Node._defaults = d.default_values(node)
        start = threading.Barrier(THREADS)
        marshalers, wire = [], []

        def worker():
            start.wait()
            ext.initialize_message_type(Node)
            marshalers.append(Node._ext_marshaler)
            m = Node(next=Node(n=round_))
            wire.append(m.to_binary())
            assert Node.from_binary(wire[-1]) == m

        threads = [threading.Thread(target=worker) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert len(wire) == THREADS and len(set(wire)) == 1
        assert all(mm is marshalers[0] for mm in marshalers)


def test_class_references_are_exact_after_threads_made_and_freed_instances():
    # Every instance holds a reference to its class, released with it on
    # the thread that frees it: the counts must come back exactly, for the
    # generated classes and for a Python subclass of one.
    Inner, Outer = stress_types()

    class Sub(Outer):
        pass

    wire = Outer(n=1, inner=Inner(a=2), nums=[3], counts={"k": 4}).to_binary()
    kinds = [Inner, Outer, Sub, ext.Oneof]
    baseline = [sys.getrefcount(k) for k in kinds]
    start = threading.Barrier(THREADS)

    def worker():
        start.wait()
        for _ in range(2000):
            m = Sub.from_binary(wire)
            m.pick = ext.Oneof("word", "w")
            copy.deepcopy(m)
            Outer(inner=Inner(a=1)) == Outer.from_binary(wire)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert [sys.getrefcount(k) for k in kinds] == baseline
