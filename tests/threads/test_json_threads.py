"""Messages written as JSON while other threads change them: every write
either gives valid JSON of the message as it was at some point of each
field's reading, or fails with the one error a resized dict gives; nothing
crashes and no reference is lost."""

import json
import random
import sys
import threading
import time

import _quelta_ext as ext
from support.builders import S, enum, enum_value, field, map_of, repeated, scalar, stress_types, unique

THREADS = 8
TIME_LIMIT = 3.0
RESIZED = "dictionary changed size during iteration"
KEYS = {"n", "s", "inner", "items", "nums", "counts", "word", "sub", "blob", "color", "byId", "ratios"}


def json_fields(inner):
    color = enum(unique("e"), [("C0", 0), ("C1", 1), ("C2", 2)])
    return [
        field(9, "blob", scalar(S.BYTES)),
        field(10, "color", enum_value(color)),
        field(11, "by_id", map_of(S.INT64, inner)),
        field(12, "ratios", repeated(S.DOUBLE)),
    ]


def test_writing_json_while_others_change_the_messages():
    Inner, Outer = stress_types(json_fields)
    texts = ["plain", "é wide", "€ wider", "😀 widest", 'esc"\\\n']
    sentinel = "sentinel-" * 5
    baseline = sys.getrefcount(sentinel)
    shared = [Outer(n=-1, inner=Inner(a=i, tags=["t"]), items=[Inner(a=1)], ratios=[0.5], counts={"k": i},
                    blob=bytearray(b"xyz"), by_id={1: Inner()}) for i in range(3)]
    errors = []
    counts = {"written": 0, "resized": 0}
    deadline = time.monotonic() + TIME_LIMIT
    start = threading.Barrier(THREADS)

    def change(rnd, m, i):
        op = rnd.randrange(10)
        if op == 0:
            m.s = rnd.choice(texts + [sentinel])
        elif op == 1:
            m.pick = ext.Oneof("word", rnd.choice(texts)) if i % 2 else ext.Oneof("sub", Inner(a=i))
        elif op == 2:
            m.ratios.append(i / 3)
            if len(m.ratios) > 32:
                del m.ratios[:16]
        elif op == 3:
            m.counts[str(i % 7)] = i
            if len(m.counts) > 5:
                m.counts.popitem()
        elif op == 4:
            m.items = [Inner(a=i, tags=[sentinel])] * rnd.randrange(4)
        elif op == 5:
            m.inner = None if i % 3 == 0 else Inner(a=i)
        elif op == 6:
            # Replaced, not changed in place: 3.13t's bytearray has no lock of its own.
            m.blob = bytearray(b"ab" * (i % 5)) if i % 2 else b"\xff" * (i % 4)
        elif op == 7:
            m.color = i % 3
        elif op == 8:
            m.by_id = {i: Inner(a=i)}
        else:
            m.n = rnd.choice([0, 2**62, -1])

    def worker(seed):
        rnd = random.Random(seed)
        start.wait()
        try:
            i = 0
            while time.monotonic() < deadline:
                i += 1
                m = rnd.choice(shared)
                if seed % 2:
                    change(rnd, m, i)
                    continue
                try:
                    if i % 2:
                        got = json.loads(m.to_json())
                    else:
                        got = m._to_json_value()
                        json.dumps(got)
                except RuntimeError as e:
                    if str(e) != RESIZED:
                        raise
                    counts["resized"] += 1
                    continue
                # Each member holds one of the values its field was given.
                assert set(got) <= KEYS, got
                assert got.get("n", "-1") in ("-1", str(2**62))
                assert got.get("s", sentinel) in texts + [sentinel]
                counts["written"] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert counts["written"] > 0, counts
    for m in shared:
        json.loads(m.to_json())
    del shared, m
    assert sys.getrefcount(sentinel) == baseline
