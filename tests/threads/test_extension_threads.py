"""Threads reading, replacing and deleting extensions of one message at once:
every read sees one whole assigned value, and the first use of an extension
from many threads settles on one carrier class."""

import random
import threading

import quelta
import schema_support

THREADS = 8
ITERATIONS = 1500


def test_extension_items_under_contention():
    # Classes of its own (loads of one module share them), so that no
    # extension has been used yet.
    schema = quelta.load_descriptor_set(schema_support.schema_set(), module="extension_threads")
    x = schema.extensions
    e_int32, r_int32, e_payload = (x[f"quelta.test.ext.{n}"] for n in ("e_int32", "r_int32", "e_payload"))
    Base, Payload = schema["quelta.test.ext.Base"], schema["quelta.test.ext.Payload"]
    shared = Base(id=1)
    shared[e_payload] = Payload(a=-1, c=[-1, -1])
    carriers, errors = [], []
    start = threading.Barrier(THREADS)

    def worker(seed):
        rnd = random.Random(seed)
        start.wait()
        try:
            shared[e_int32] = seed  # the first use of the extension, from every thread at once
            carriers.append(e_int32.__dict__["_carrier"])
            for i in range(ITERATIONS):
                op = rnd.randrange(6)
                if op == 0:
                    shared[r_int32] = [seed] * 3
                elif op == 1:
                    shared[e_payload] = Payload(a=seed, c=[seed, seed])
                elif op == 2:
                    del shared[e_int32 if i % 2 else r_int32]
                elif op == 3:
                    shared[e_int32] = i
                elif op == 4:
                    try:
                        v = shared[r_int32]
                    except KeyError:  # deleted, or not assigned yet
                        continue
                    assert len(v) == 3 and len(set(v)) == 1, v
                    p = shared[e_payload]
                    assert p.c == [p.a, p.a], p
                else:
                    # The encoder walks the unknown-fields dict as it is at
                    # each step: it refuses a change of its size, and may see
                    # a key deleted and assigned again twice. What it writes
                    # parses.
                    try:
                        Base.from_binary(shared.to_binary())
                    except RuntimeError as e:
                        assert "changed size" in str(e)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [], errors[:3]
    assert len(carriers) == THREADS and len(set(map(id, carriers))) == 1
    assert shared[e_payload].c == [shared[e_payload].a] * 2
