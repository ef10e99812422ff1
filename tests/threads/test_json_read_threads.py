"""JSON reading from many threads at once: shared text, shared trees that
other threads change while they are read, and merges into shared messages.
Nothing may crash, deadlock or lose a reference; a tree changed under the
reader ends the read in an orderly error or a consistent result."""

import threading
import time

from support.builders import S, classes, field, map_of, message_desc, message_value, repeated, scalar

THREADS = 8
TIME_LIMIT = 3.0


def make_types():
    inner = message_desc("thr.Inner", [field(1, "a", scalar(S.INT32)), field(2, "tags", repeated(S.STRING))])
    outer = message_desc("thr.Outer", [
        field(1, "n", scalar(S.INT64)),
        field(2, "items", repeated(inner)),
        field(3, "nums", repeated(S.INT32)),
        field(4, "counts", map_of(S.STRING, S.INT32)),
        field(5, "inner", message_value(inner)),
    ])
    return classes(inner, outer)


def run_threads(work, iterations=400):
    errors = []
    deadline = time.monotonic() + TIME_LIMIT
    start = threading.Barrier(THREADS)

    def body(k):
        start.wait()
        try:
            for i in range(iterations):
                if time.monotonic() > deadline:
                    break
                work(k, i)
        except Exception as e:  # noqa: BLE001 - collected and reported
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:3]


def test_shared_text_and_shared_messages():
    Inner, Outer = make_types()
    text = '{"n": "7", "items": [{"a": 1, "tags": ["x"]}], "nums": [1, 2, 3], "counts": {"k": 1}, "inner": {"a": 2}}'
    expected = Outer.from_json(text)
    shared = [Outer() for _ in range(4)]

    def work(k, i):
        assert Outer.from_json(text) == expected
        m = shared[(k + i) % len(shared)]
        m._merge_from_json('{"nums": [%d], "counts": {"k%d": %d}, "inner": {"a": %d}}' % (i, k, i, k))
        if i % 50 == 0:
            m._merge_from_json('{"nums": null, "nums": [], "counts": {}}')

    run_threads(work)
    for m in shared:
        assert all(isinstance(v, int) for v in m.nums) and m.inner.a in range(THREADS)


def test_trees_changed_while_read():
    _, Outer = make_types()
    nums = list(range(50))
    counts = {f"k{i}": i for i in range(20)}
    tree = {"nums": nums, "counts": counts, "items": [{"a": 1}]}
    outcomes = {"ok": 0, "changed": 0}
    changes = [0]  # written by the changing thread alone
    read_between = threading.Event()

    def work(k, i):
        if k == 0:
            # One thread changes the shared containers all along. After its
            # first change it waits (a while at most) for a read made
            # between two changes, which a loaded machine might otherwise
            # never schedule before the time limit.
            nums.append(i)
            if len(nums) > 80:
                del nums[10:]
            counts[f"x{i % 7}"] = i
            if i % 3 == 0:
                counts.pop(f"x{(i + 1) % 7}", None)
            changes[0] += 1
            if i == 0:
                read_between.wait(timeout=60)
            return
        before = changes[0]
        try:
            m = Outer._from_json_value(tree)
        except RuntimeError as e:
            assert "changed size" in str(e)
            outcomes["changed"] += 1
            return
        assert all(isinstance(v, int) for v in m.nums) and len(m.nums) <= 81
        outcomes["ok"] += 1
        if before and changes[0] == before:
            read_between.set()

    run_threads(work, iterations=2000)
    assert outcomes["ok"] > 0
