"""The input of from_binary and _merge_from_binary: bytes-like objects,
their buffer checks, the arguments and the instance that is created."""

import array
import ctypes
import sys
import threading

import pytest

import _quelta_ext as ext
from quelta import _factory
from support.builders import S, enum, enum_value, field, map_of, message, message_desc, repeated, scalar, unique

DATA = b"\x08\x05\x12\x02hi"


@pytest.fixture(scope="module")
def M():
    return message("inp.M", [field(1, "a", scalar(S.INT32)), field(2, "b", scalar(S.STRING)),
                             field(3, "r", repeated(S.INT32, packed=True))])


def contents(m):
    return (m.a, m.b)


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


class Exporter:
    """Exports whatever buffer it is given (the buffer protocol in Python)."""

    def __init__(self, view):
        self.view = view
        self.released = 0

    def __buffer__(self, flags):
        return self.view

    def __release_buffer__(self, view):
        self.released += 1


ACCEPTED = [
    ("bytes", lambda: DATA),
    ("bytes subclass", lambda: BytesSub(DATA)),
    ("bytearray", lambda: bytearray(DATA)),
    ("bytearray subclass", lambda: BytearraySub(DATA)),
    ("memoryview", lambda: memoryview(DATA)),
    ("memoryview slice", lambda: memoryview(b"xx" + DATA + b"yy")[2:-2]),
    ("memoryview of chars", lambda: memoryview(DATA).cast("c")),
    ("two-dimensional", lambda: memoryview(DATA[:6]).cast("B", (2, 3))),
    ("array B", lambda: array.array("B", DATA)),
    # ctypes exports one-byte items with the explicit byte-order prefix "<".
    ("ctypes ubyte", lambda: memoryview((ctypes.c_uint8 * len(DATA)).from_buffer_copy(DATA))),
    ("ctypes char", lambda: memoryview((ctypes.c_char * len(DATA)).from_buffer_copy(DATA))),
    ("python exporter", lambda: Exporter(memoryview(DATA))),
]


@pytest.mark.parametrize("make", [a[1] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted_inputs(M, make):
    data = make()
    assert contents(M.from_binary(data)) == (5, "hi")
    m = M()
    m._merge_from_binary(data, False)
    assert contents(m) == (5, "hi")


def test_the_export_is_released(M):
    e = Exporter(memoryview(DATA))
    M.from_binary(e)
    with pytest.raises(ValueError):
        M.from_binary(Exporter(memoryview(b"\x80")))
    assert e.released == 1
    bad = Exporter(memoryview(array.array("H", [1])))
    with pytest.raises(BufferError):
        M.from_binary(bad)
    assert bad.released == 1


def test_exports_are_released_on_success_and_failure(M):
    # A bytearray cannot be resized while any export of it is held.
    ba = bytearray(DATA)
    M.from_binary(memoryview(ba))
    with pytest.raises(ValueError):
        M.from_binary(memoryview(ba)[:1])
    with pytest.raises(BufferError):
        M.from_binary(memoryview(ba).cast("b"))
    ba.extend(b"\x18\x01")
    assert M.from_binary(ba).r == [1]


REFUSED = [
    ("array b", lambda: array.array("b", [8, 5]), "buffer contents are not compatible with uint8_t"),
    ("array H", lambda: array.array("H", [0x0508]), "buffer contents are not compatible with uint8_t"),
    ("memoryview of signed bytes", lambda: memoryview(DATA).cast("b"), "buffer contents are not compatible with uint8_t"),
    ("ctypes byte", lambda: memoryview((ctypes.c_byte * 2)(8, 5)), "buffer contents are not compatible with uint8_t"),
    ("every second byte", lambda: memoryview(b"\x08\x00\x05\x00")[::2], "buffer is not contiguous"),
    ("reversed", lambda: memoryview(DATA)[::-1], "buffer is not contiguous"),
    # ctypes exports leave the strides (and for a scalar the shape) unset.
    ("ctypes array", lambda: (ctypes.c_uint8 * 2)(8, 5), "strides is null"),
    ("ctypes scalar", lambda: ctypes.c_uint8(8), "shape is null"),
]


@pytest.mark.parametrize("make, text", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_buffers(M, make, text):
    for call in (lambda d: M.from_binary(d), lambda d: M()._merge_from_binary(d, False)):
        with pytest.raises(BufferError) as e:
            call(make())
        assert str(e.value) == text
        assert e.value.__notes__ == ["while processing 'data'"]


@pytest.mark.parametrize("data", ["\x08\x05", 5, None, [8, 5]])
def test_not_bytes_like(M, data):
    with pytest.raises(TypeError) as e:
        M.from_binary(data)
    assert str(e.value) == f"a bytes-like object is required, not '{type(data).__name__}'"
    assert e.value.__notes__ == ["while processing 'data'"]


def test_numpy_arrays():
    np = pytest.importorskip("numpy")
    M = message(unique(), [field(1, "a", scalar(S.INT32))])
    assert M.from_binary(np.frombuffer(b"\x08\x05", dtype=np.uint8)).a == 5
    with pytest.raises(BufferError) as e:
        M.from_binary(np.frombuffer(b"\x08\x05", dtype=np.int8))
    assert str(e.value) == "buffer contents are not compatible with uint8_t"
    with pytest.raises(BufferError) as e:
        M.from_binary(np.zeros((2, 2), dtype=np.uint8, order="F"))
    assert str(e.value) == "buffer is not contiguous"
    assert M.from_binary(b"", ignore_unknown_fields=np.bool_(True)).a == 0


@pytest.fixture
def Hook():
    """A class whose field 1 is an open enum: calling the enum class (for any
    number) runs `Hook.during`, in the middle of a parse."""
    class E:
        A = "a"

        def __new__(cls, n):
            Hook.during()
            return n

    desc = enum(unique("hook"), [("A", 0)], make=False)
    desc.type = E
    Hook = message(unique(), [field(1, "e", enum_value(desc)), field(2, "a", scalar(S.INT32)),
                              field(3, "r", repeated(S.INT32, packed=True)), field(4, "m", map_of(S.INT32, desc))])
    return Hook


def test_bytearray_changed_during_the_parse_is_not_seen(Hook):
    # The bytearray is copied before the parse starts.
    ba = bytearray(b"\x08\x07\x10\x01")

    def change_here():
        ba[:] = b"\x08\x63\x10\x02\x10\x03"

    Hook.during = change_here
    m = Hook.from_binary(ba)
    assert (m.e, m.a) == (7, 1)


def test_bytearray_changed_by_another_thread_during_the_parse(Hook):
    ba = bytearray(b"\x08\x07\x10\x01" + b"\x1a\x03\x01\x02\x03")
    go, done = threading.Event(), threading.Event()

    def other_thread():
        go.wait()
        ba[:] = b"\x10\x09" * 1000  # another length: the storage moves
        done.set()

    def hand_over():
        go.set()
        assert done.wait(60)

    Hook.during = hand_over
    t = threading.Thread(target=other_thread)
    t.start()
    try:
        m = Hook.from_binary(ba)
    finally:
        go.set()
        t.join()
    assert (m.e, m.a, m.r) == (7, 1, [1, 2, 3]) and len(ba) == 2000


@pytest.mark.skipif(sys.version_info < (3, 14) and not getattr(sys, "_is_gil_enabled", lambda: True)(),
                    reason="the free-threaded 3.13 bytearray takes no lock of its own, so no reader can copy it whole")
def test_bytearray_flipped_by_another_thread(M):
    # Every result is the parse of one complete state, never of a mixture.
    a = b"\x1a\x90\x4e" + bytes(range(1, 101)) * 100          # 10000 elements 1..100
    b = b"\x1a\x90\x4e" + bytes(range(101, 0, -1))[:100] * 100  # 10000 elements 101..2
    expected = {tuple(M.from_binary(a).r), tuple(M.from_binary(b).r)}
    shared = bytearray(a)
    stop = threading.Event()

    def flip():
        states = (a, b, a[:5], a)
        i = 0
        while not stop.is_set():
            shared[:] = states[i % 4]
            i += 1

    t = threading.Thread(target=flip)
    t.start()
    try:
        for _ in range(300):
            try:
                got = tuple(M.from_binary(shared).r)
            except ValueError:  # the short state is a cut-off packed run
                continue
            assert got in expected
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("make, in_place", [
    (lambda b: memoryview(bytearray(b)), False),
    (lambda b: array.array("B", b), False),
    (lambda b: memoryview(bytearray(b)).toreadonly(), True),
])
def test_writable_exports_are_copied_and_read_only_ones_read_in_place(Hook, make, in_place):
    # Field 2 comes after the hook of field 1, which rewrites its value byte.
    data = make(b"\x08\x07\x10\x01")
    target = data.obj if isinstance(data, memoryview) else data

    def change_here():
        target[3] = 2

    Hook.during = change_here
    m = Hook.from_binary(data)
    assert (m.e, m.a) == (7, 2 if in_place else 1)


def test_a_map_entry_kept_unknown_is_what_was_checked(Hook):
    # The entry's value runs the hook, which rewrites the bytes read before
    # it; then its key of another wire type makes it an unknown record. The
    # record must be the bytes checked, not a second reading of the buffer.
    data = b"\x22\x07" + b"\x10\x07" + b"\x0d\x01\x02\x03\x04"
    shared = bytearray(data)

    def change_here():
        shared[2:4] = b"\xff\xff"

    Hook.during = change_here
    with pytest.raises(ValueError) as e:
        Hook.from_binary(memoryview(shared).toreadonly())
    assert str(e.value) == "invalid wire type: 7"
    # Unchanged, the entry is kept as it came.
    Hook.during = lambda: None
    m = Hook.from_binary(data)
    assert m.m == {} and m.to_binary() == data and Hook.from_binary(data) == m


# With the GIL the writer never runs while a parse does.
needs_free_threading = pytest.mark.skipif(getattr(sys, "_is_gil_enabled", lambda: True)(),
                                          reason="with the GIL no other thread writes during a parse")


@needs_free_threading
def test_unknown_records_rewritten_during_the_parse_reencode_to_bytes_that_parse(M):
    # An unknown field 5 whose length flips between 1000 and 998: its last
    # two bytes are field 1 then, so both states parse. A record is kept
    # only as it was checked, so what to_binary writes parses again (read
    # twice, the length of one state and the bytes of the other made about
    # one parse in ten keep a record cut short).
    data = b"\x2a\xe8\x07" + b"x" * 998 + b"\x08\x05"
    bad = []
    for m in flipping(data, 1, b"\xe8\xe6", M.from_binary, 2000):
        if m is not None:
            r = m.to_binary()
            try:
                M.from_binary(r)
            except ValueError:
                bad.append(r)
    assert not bad, f"{len(bad)} parses kept records that do not parse, such as {bad[0][:8]!r}..."


def flipping(data, at, states, parse, runs):
    """Calls parse(view) on a read-only view of `data` (read in place) while
    another thread writes states[0], states[1], ... over data[at] in turn;
    yields each result, or None when the parse raised ValueError.

    It parses `runs` times, and on until a tenth of that many parses (50 at
    most: enough to catch a parse that reads a byte twice, few enough for a
    loaded 2-core machine) had the byte rewritten while they ran: a loaded
    machine can leave the writer waiting all along, and a run without a
    rewrite proves nothing. A parse
    counts when the writer finished two writes between the reads of its
    count just before and just after it: the second of them changed the
    byte in between. Each parse starts once the writer is seen writing, so
    that it most likely writes all along the parse (while a bounded number
    of waits lasts). Fails when 100 times `runs` parses did not get there."""
    shared = bytearray(data)
    view = memoryview(shared).toreadonly()
    stop = threading.Event()
    writes = [0]  # written by the writer alone

    def flip():
        i = 0
        while not stop.is_set():
            shared[at] = states[i % len(states)]
            i += 1
            writes[0] = i

    wanted = min(runs // 10, 50)
    waits = 10_000 * runs  # reads of the byte spent waiting for the writer, at most
    t = threading.Thread(target=flip)
    t.start()
    try:
        done = rewritten = 0
        while done < runs or rewritten < wanted:
            if done == 100 * runs:
                pytest.fail(f"the byte was rewritten during only {rewritten} of {done} parses, "
                            f"not the {wanted} this test needs", pytrace=False)
            seen = shared[at]
            while waits and shared[at] == seen:
                waits -= 1
            before = writes[0]
            try:
                r = parse(view)
            except ValueError:
                r = None
            if writes[0] - before >= 2:
                rewritten += 1
            done += 1
            yield r
    finally:
        stop.set()
        t.join()


@needs_free_threading
def test_a_string_rewritten_during_the_parse_is_a_sound_str(M):
    # A byte in the middle of a long ASCII string flips to a UTF-8 lead byte
    # and back: each result is the decode error or the whole ASCII text,
    # never a str flagged ASCII that holds other bytes (which corrupts the
    # interpreter's str operations).
    n = 200_000
    data = b"\x12" + bytes([0x80 | (n & 0x7F), 0x80 | ((n >> 7) & 0x7F), n >> 14]) + b"a" * n
    text = "a" * n
    results = flipping(data, 4 + n // 2, b"a\xc3", M.from_binary, 1000)
    # Counted, not asserted one by one: the repr of a broken str can crash.
    broken = sum(m is not None and m.b != text for m in results)
    assert broken == 0


@needs_free_threading
def test_a_packed_run_rewritten_during_the_parse_never_panics(M):
    # The last but one byte of the run flips between a final byte and a
    # continuation, so the run holds 2000 or 1999 varints: counted in one
    # state, it may be read in the other.
    data = b"\x1a\xd0\x0f" + b"\x01" * 2000
    for m in flipping(data, len(data) - 2, b"\x81\x01", M.from_binary, 3000):
        assert m is not None
        assert m.r == [1] * 2000 or m.r == [1] * 1998 + [129]


# ---- arguments ------------------------------------------------------------------------

class TestArguments:
    def test_from_binary(self, M):
        with pytest.raises(TypeError) as e:
            M.from_binary()
        assert str(e.value) == "NativeMessage.from_binary() missing 1 required positional argument: 'data'"
        with pytest.raises(TypeError) as e:
            M.from_binary(DATA, True)
        assert str(e.value) == "NativeMessage.from_binary() takes 1 positional arguments but 2 were given"
        with pytest.raises(TypeError) as e:
            M.from_binary(DATA, data=DATA)
        assert str(e.value) == "NativeMessage.from_binary() got multiple values for argument 'data'"
        with pytest.raises(TypeError) as e:
            M.from_binary(DATA, ignore=True)
        assert str(e.value) == "NativeMessage.from_binary() got an unexpected keyword argument 'ignore'"
        assert contents(M.from_binary(data=DATA, ignore_unknown_fields=False)) == (5, "hi")

    @pytest.mark.parametrize("flag", [1, 0, None, "yes"])
    def test_the_flag_must_be_a_bool(self, M, flag):
        with pytest.raises(TypeError) as e:
            M.from_binary(DATA, ignore_unknown_fields=flag)
        name = "None" if flag is None else type(flag).__qualname__
        text = "'None' is not an instance of 'bool'" if flag is None else f"'{name}' object is not an instance of 'bool'"
        assert str(e.value) == text
        assert e.value.__notes__ == ["while processing 'ignore_unknown_fields'"]
        with pytest.raises(TypeError) as e:
            M()._merge_from_binary(DATA, flag)
        assert str(e.value) == text
        assert e.value.__notes__ == ["while processing 'ignore_unknown_fields'"]

    def test_data_is_checked_before_the_flag(self, M):
        with pytest.raises(TypeError) as e:
            M.from_binary("text", ignore_unknown_fields=1)
        assert e.value.__notes__ == ["while processing 'data'"]
        with pytest.raises(TypeError) as e:
            M()._merge_from_binary("text", 1)
        assert e.value.__notes__ == ["while processing 'data'"]

    def test_merge_from_binary(self, M):
        m = M()
        assert m._merge_from_binary(ignore_unknown_fields=True, data=b"\x08\x01\x20\x01") is None
        assert m.a == 1 and m._unknown_fields is None
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(DATA)
        assert str(e.value) == ("NativeMessage._merge_from_binary() missing 1 required positional argument: "
                                "'ignore_unknown_fields'")
        with pytest.raises(TypeError) as e:
            m._merge_from_binary()
        assert str(e.value) == ("NativeMessage._merge_from_binary() missing 2 required positional arguments: "
                                "'data' and 'ignore_unknown_fields'")
        with pytest.raises(TypeError) as e:
            m._merge_from_binary(DATA, False, True)
        assert str(e.value) == "NativeMessage._merge_from_binary() takes 2 positional arguments but 3 were given"


# ---- the created instance ---------------------------------------------------------------

class TestInstance:
    def test_init_is_not_called(self):
        calls = []
        cls = message(unique(), [field(1, "a", scalar(S.INT32)), field(2, "l", repeated(S.INT32))])
        cls.__init__ = lambda self, **kw: calls.append(kw)
        m = cls.from_binary(b"\x08\x02")
        assert calls == [] and m.a == 2 and m.l == []
        assert cls.from_binary(b"").l is not cls.from_binary(b"").l

    def test_subclass_of_a_generated_class(self, M):
        class Sub(M):
            __slots__ = ()

        m = Sub.from_binary(DATA)
        assert type(m) is Sub and contents(m) == (5, "hi")

    def test_class_never_prepared(self):
        loose = type("Loose", (ext.NativeMessage,), {})
        with pytest.raises(AttributeError):
            loose.from_binary(b"")
        desc = message_desc(unique(), [field(1, "a", scalar(S.INT32))])
        cls = _factory.make_message_class(desc, prepare=False)
        with pytest.raises(AttributeError):
            cls.from_binary(b"\x08\x01")
        with pytest.raises(AttributeError):
            cls.__new__(cls)._merge_from_binary(b"\x08\x01", False)

    def test_marshaler_of_the_wrong_type(self):
        cls = type("Wrong", (ext.NativeMessage,), {})
        cls._ext_marshaler = 5
        with pytest.raises(TypeError) as e:
            cls.from_binary(b"")
        assert str(e.value) == "'int' object is not an instance of 'MessageMarshaler'"

    def test_new_giving_something_else(self, M):
        odd = type("Odd", (ext.NativeMessage,), {"_ext_marshaler": M._ext_marshaler,
                                                   "__new__": lambda cls, *a: object()})
        with pytest.raises(TypeError) as e:
            odd.from_binary(b"")
        assert str(e.value) == "'object' object is not an instance of 'NativeMessage'"

    def test_new_giving_an_instance_of_another_class(self, M):
        other = message(unique(), [field(1, "z", scalar(S.STRING))])

        class Borrowed(M):
            __slots__ = ()

            def __new__(cls, *a):
                return other()

        with pytest.raises(TypeError) as e:
            Borrowed.from_binary(DATA)
        assert str(e.value) == f"'{other.__qualname__}' object is not an instance of '{Borrowed.__qualname__}'"

    def test_new_error_passes_on(self, M):
        class Failing(M):
            __slots__ = ()

            def __new__(cls, *a):
                raise KeyError("no")

        with pytest.raises(KeyError):
            Failing.from_binary(b"")

    def test_errors_drop_the_instance(self, M):
        import gc
        import weakref
        made = []

        class Tracked(M):
            __slots__ = ()

            def __new__(cls, *a):
                obj = super().__new__(cls)
                made.append(weakref.ref(obj))
                return obj

        with pytest.raises(ValueError):
            Tracked.from_binary(DATA + b"\x80")
        gc.collect()
        assert len(made) == 1 and made[0]() is None
