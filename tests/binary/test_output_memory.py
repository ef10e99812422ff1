"""What an encoding leaves allocated in its thread and the memory it needs on
the way, seen by tracemalloc, which traces the interpreter's raw allocator
(the one the module's native blocks come from) along with its objects. Each
case runs in a thread of its own: a thread starts keeping nothing."""

import gc
import sys
import threading
import tracemalloc

import pytest

MiB = 1 << 20
KEPT_BUDGET = 4 * MiB
SLACK = 256 * 1024  # the thread's own frames, interned names and the like


def scaled_message(schema, n):
    """A p3.Repeated of about n * 110 encoded bytes: strings, bytes, packed
    ints and nested messages with strings and bytes of their own."""
    Repeated = schema["quelta.test.p3.Repeated"]
    Scalars = schema["quelta.test.p3.Scalars"]
    return Repeated(
        strings=[f"s{i:07d}" * 3 for i in range(n)],
        blobs=[bytes([i % 256]) * 100 for i in range(n // 5)],
        packed_default=list(range(n)),
        messages=[Scalars(f_string=f"name {i:06d}" * 2, f_bytes=bytes([i % 256]) * 60, f_int64=i,
                          f_message=Scalars(f_string=f"inner {i}")) for i in range(n * 3 // 5)],
    )


@pytest.fixture(scope="module")
def big(schema):
    """About 12 MB encoded."""
    return scaled_message(schema, 110_000)


def in_thread(fn):
    result = {}

    def run():
        gc.collect()
        result.update(fn())

    tracemalloc.start()
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        tracemalloc.stop()
    return result


def peak_of(call):
    """(result, peak traced bytes above the start of the call)."""
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    out = call()
    return out, tracemalloc.get_traced_memory()[1] - before


def test_big_to_binary_peaks_below_three_times_its_output(schema, big):
    def measure():
        # A small message of the type first: the big one starts without a
        # size hint, then it is encoded again with its own.
        type(big)(strings=["x"]).to_binary()
        out, first = peak_of(big.to_binary)
        again, second = peak_of(big.to_binary)
        assert again == out
        return {"size": len(out), "first": first / len(out), "second": second / len(out)}

    r = in_thread(measure)
    assert r["size"] > 10 * MiB
    assert r["first"] <= 3.0, r
    assert r["second"] <= 3.0, r


def test_a_thread_keeps_at_most_the_budget_after_big_outputs(schema, big):
    def measure():
        before = tracemalloc.get_traced_memory()[0]
        out = big.to_binary()
        text = big.to_json()
        size, text_size = len(out), len(text)
        del out, text
        gc.collect()
        return {"size": size, "text": text_size, "kept": tracemalloc.get_traced_memory()[0] - before}

    r = in_thread(measure)
    assert r["size"] > 10 * MiB and r["text"] > 10 * MiB
    assert r["kept"] <= KEPT_BUDGET + SLACK, r


def test_repeated_one_megabyte_outputs_reuse_the_kept_buffers(schema):
    # The binary and the JSON text of about 1 MB: from the third call on
    # neither needs a buffer beyond what the thread kept, so the peak is
    # the result alone.
    message = scaled_message(schema, 10_000)

    def measure():
        for _ in range(2):
            message.to_binary()
            message.to_json()
        out, binary = peak_of(message.to_binary)
        text, json = peak_of(message.to_json)
        return {"size": len(out), "binary": binary / len(out), "json": json / sys.getsizeof(text)}

    r = in_thread(measure)
    assert 1 * MiB < r["size"] < 2 * MiB
    assert r["binary"] <= 1.1, r
    assert r["json"] <= 1.1, r
