"""Weak references to messages taken, read and dropped in some threads while
the messages are freed in others. A weak reference freed in one thread takes
itself off its referent's list while the referent may be dying in another:
the deallocation must leave that list to the interpreter. The race is seen
only under ThreadSanitizer (scripts/tsan); here each callback runs once, for
the weak references still alive when their message goes, and no read fails."""

import queue
import random
import threading
import weakref

from support.builders import stress_types

MAKERS = 2
READERS = 2
FREERS = 2
MESSAGES = 4000  # per maker


def test_weak_references_dropped_while_messages_are_freed():
    Inner, Outer = stress_types()
    readers = [queue.SimpleQueue() for _ in range(READERS)]
    freers = [queue.SimpleQueue() for _ in range(FREERS)]
    kept, called, errors = [], [], []
    start = threading.Barrier(MAKERS + READERS + FREERS)

    def callback(ref):
        called.append(ref)

    def maker(seed):
        rnd = random.Random(seed)
        start.wait()
        try:
            for i in range(MESSAGES):
                if rnd.randrange(4) == 0:
                    # The weak references go to the inner message, which
                    # dies with its parent.
                    m = Outer(n=i, inner=Inner(a=i))
                    target = m.inner
                else:
                    target = m = Inner(a=i, tags=["t"])
                # (i, ref, has a callback): a weak reference's __callback__
                # is not to be read while its referent may be dying.
                refs = [(i, weakref.ref(target, callback), True) if rnd.randrange(2)
                        else (i, weakref.ref(target), False) for _ in range(rnd.randrange(1, 4))]
                del target
                own = refs.pop()[1] if rnd.randrange(3) == 0 else None
                while refs:
                    rnd.choice(readers).put(refs.pop())
                rnd.choice(freers).put(m)
                del m
                # This thread's own weak reference goes while a freer may be
                # dropping the message.
                if own is not None and rnd.randrange(2):
                    own()
                del own
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader(inbox, seed):
        rnd = random.Random(seed)
        start.wait()
        try:
            while (item := inbox.get()) is not None:
                i, r, with_callback = item
                del item
                if rnd.randrange(2):
                    m = r()
                    assert m is None or m.a == i, (i, m)
                    del m
                if with_callback and rnd.randrange(8) == 0:
                    kept.append(r)
                del r
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    def freer(inbox):
        start.wait()
        while inbox.get() is not None:
            pass

    makers = [threading.Thread(target=maker, args=(n,)) for n in range(MAKERS)]
    others = [threading.Thread(target=reader, args=(q, 100 + n)) for n, q in enumerate(readers)]
    others += [threading.Thread(target=freer, args=(q,)) for q in freers]
    for t in makers + others:
        t.start()
    for t in makers:
        t.join(timeout=120)
    for q in readers + freers:
        q.put(None)
    for t in makers + others:
        t.join(timeout=120)
        assert not t.is_alive(), "a thread did not finish: deadlock?"
    assert errors == [], errors[:3]
    # Every message is gone: the weak references kept to the end are dead,
    # and each of them had its callback called once.
    assert all(r() is None for r in kept)
    ids = [id(r) for r in called]
    assert len(set(ids)) == len(ids) and set(map(id, kept)) <= set(ids)
