"""Every native recursion (copies, merges, equality, both binary and JSON
codecs, Any and the Struct forms) stops with RecursionError before its
thread's stack runs out: in the main thread, also under a lowered stack
limit, in threads with small stacks and in a child forked from a thread,
whatever the interpreter's own recursion limit; and the smallest stacks
still take messages a few levels deep. Each case runs in a child
interpreter, so that a crash fails the case instead of ending the run."""

import os
import resource
import struct
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = f"""
import copy, json, sys, threading
sys.path.insert(0, {TESTS!r})
import quelta, schema_support

schema = schema_support.load_test_schema()
registry = quelta.Registry(schema)
Node = schema["quelta.test.nesting.Node"]
G = "google.protobuf."
Any, Struct, Value = schema[G + "Any"], schema[G + "Struct"], schema[G + "Value"]

def cycle(how):
    n = Node()
    if how == "list":
        n.children.append(n)
    elif how == "map":
        n.by_name["me"] = n
    else:
        n.next = n
    return n

def chain(levels):
    root = node = Node()
    for _ in range(levels):
        node.next = Node(value=1)
        node = node.next
    return root

def anys(levels):
    doc = {{"@type": "type.googleapis.com/quelta.test.nesting.Node", "value": 1}}
    for _ in range(levels):
        doc = {{"@type": "type.googleapis.com/google.protobuf.Any", "value": doc}}
    return doc

def groups(levels):
    # Unknown field 99 as that many nested groups.
    return b"\\x9b\\x06" * levels + b"\\x9c\\x06" * levels

def nested_lists(levels):
    return "[" * levels + "]" * levels

def nested_structs(levels):
    doc = {{}}
    for _ in range(levels):
        doc = {{"a": doc}}
    return doc
"""

COPY = "RecursionError: maximum recursion depth exceeded while deep-copying a message"
MERGE = "RecursionError: maximum recursion depth exceeded while merging a message"
COMPARE = "RecursionError: maximum recursion depth exceeded in comparison"
OK = "ok"
# Done, or stopped by the stack guard (never by the depth limit of 100).
OK_OR_STACK = "ok or stack"

# name: (the input, made in the main thread; the operation on `x`; outcome
# in the main thread; outcome in a thread with a small stack)
CASES = {
    "deepcopy list cycle": ("cycle('list')", "copy.deepcopy(x)", COPY, COPY),
    "deepcopy map cycle": ("cycle('map')", "copy.deepcopy(x)", COPY, COPY),
    "deepcopy next cycle": ("cycle('next')", "copy.deepcopy(x)", COPY, COPY),
    "merge list cycle into itself": ("cycle('list')", "x._merge_from(x, False)", COPY, COPY),
    "merge map cycle into itself": ("cycle('map')", "x._merge_from(x, False)", COPY, COPY),
    "merge list cycle into new": ("cycle('list')", "Node()._merge_from(x, False)", COPY, COPY),
    "merge map cycle into new": ("cycle('map')", "Node()._merge_from(x, False)", COPY, COPY),
    "merge next cycle into itself": ("cycle('next')", "x._merge_from(x, False)", MERGE, MERGE),
    "compare next cycles": ("(cycle('next'), cycle('next'))", "x[0] == x[1]", COMPARE, COMPARE),
    "compare list cycles": ("(cycle('list'), cycle('list'))", "x[0] == x[1]", COMPARE, COMPARE),
    "deepcopy chain of 9000": ("chain(9000)", "copy.deepcopy(x)", OK, OK_OR_STACK),
    "merge chain of 9000": ("chain(9000)", "Node()._merge_from(x, False)", OK, OK_OR_STACK),
    "compare chains of 9000": ("(chain(9000), chain(9000))", "x[0] == x[1]", OK, OK_OR_STACK),
    "from_json Any in Any 900 times": ("json.dumps(anys(900))", "Any.from_json(x, registry=registry)",
                                       OK, OK_OR_STACK),
    "_from_json_value Any in Any 900 times": ("anys(900)", "Any._from_json_value(x, registry=registry)",
                                              OK, OK_OR_STACK),
    "from_json Value lists to the depth limit": ("nested_lists(50)", "Value.from_json(x)", OK, OK_OR_STACK),
    "_from_json_value Struct to the depth limit": ("nested_structs(50)", "Struct._from_json_value(x)",
                                                   OK, OK_OR_STACK),
    "to_json Struct to the depth limit": ("Struct._from_json_value(nested_structs(50))", "x.to_json()",
                                          OK, OK_OR_STACK),
    "to_binary to the depth limit": ("chain(100)", "x.to_binary()", OK, OK_OR_STACK),
    "from_binary to the depth limit": ("chain(100).to_binary()", "Node.from_binary(x)", OK, OK_OR_STACK),
    "from_binary skipping groups to the depth limit": ("groups(100)", "Node.from_binary(x)", OK, OK_OR_STACK),
    "to_json to the depth limit": ("chain(100)", "x.to_json()", OK, OK_OR_STACK),
    "_to_json_value to the depth limit": ("chain(100)", "x._to_json_value()", OK, OK_OR_STACK),
}

# Smaller than any platform's default for new threads.
SMALL_STACK = 256 << 10

# Under AddressSanitizer (make sanitize) a level of the JSON reader takes
# about 14 KiB of stack instead of 0.8: a few levels need more than a
# 64 KiB thread has, and may end in the guard's RecursionError there.
SANITIZED = os.path.exists("/proc/self/maps") and "libasan" in open("/proc/self/maps").read()


def outcomes_in_child(make, op):
    """The outcome of `op` in a thread with a small stack, then in the main
    thread, each on its own input."""
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(f"""
        kept = []

        def run(x):
            try:
                result = {op}
            except Exception as e:
                print(f"{{type(e).__name__}}: {{e}}", flush=True)
            else:
                print("ok", flush=True)
                # Freed in the main thread, whose stack is the large one.
                kept.append(result)

        x = {make}
        threading.stack_size({SMALL_STACK})
        t = threading.Thread(target=run, args=(x,))
        t.start()
        t.join()
        run({make})
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}{proc.stderr}"
    in_thread, in_main = proc.stdout.splitlines()
    return in_main, in_thread


def agrees(got, expected):
    if expected == OK_OR_STACK:
        return got == OK or got.startswith("RecursionError: maximum recursion depth exceeded ")
    return got == expected


@pytest.mark.parametrize("name", list(CASES))
def test_recursion_ends_in_recursion_error_never_a_crash(name):
    make, op, in_main, in_thread = CASES[name]
    got_main, got_thread = outcomes_in_child(make, op)
    assert agrees(got_main, in_main), got_main
    assert agrees(got_thread, in_thread), got_thread


# A chain far deeper than any stack holds: each of these ends in the guard's
# RecursionError.
DEEP_CHAIN = 100_000
DEEP = [
    ("deepcopy", f"chain({DEEP_CHAIN})", "copy.deepcopy(x)", COPY),
    ("compare", f"(chain({DEEP_CHAIN}), chain({DEEP_CHAIN}))", "x[0] == x[1]", COMPARE),
    ("merge", f"chain({DEEP_CHAIN})", "Node()._merge_from(x, False)", MERGE),
]

# A message a few levels deep, through every kind of nesting: what any stack
# a thread can run Python code on must handle.
SHALLOW = """Node(value=1, next=Node(next=Node(next=Node(value=4))), children=[Node(value=2, next=Node())],
                  by_name={"a": Node(next=Node(value=3))}, link=quelta.Oneof("left", Node(next=Node())))"""
SHALLOW_MESSAGES = {"empty": "Node()", "shallow": SHALLOW}
SHALLOW_OPS = {
    "to_binary": "x.to_binary()",
    "from_binary": "Node.from_binary(x.to_binary())",
    "to_json": "x.to_json()",
    "from_json": "Node.from_json(x.to_json())",
    "_to_json_value": "x._to_json_value()",
    "_from_json_value": "Node._from_json_value(x._to_json_value())",
    "deepcopy": "copy.deepcopy(x)",
    "merge": "Node()._merge_from(x, False)",
    "compare": "x == copy.deepcopy(x)",
}


def _lower_limit(stack_limit):
    """A preexec_fn setting RLIMIT_STACK, the main thread's stack, to `stack_limit` bytes."""

    def lower():
        import resource

        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return lower


def outcomes(cases, *, stack_limit=None, thread_stack=None, fork=False, before=""):
    """{name: outcome} of each (name, input, op) in a child interpreter:
    with RLIMIT_STACK lowered to `stack_limit` bytes (its main thread's
    stack), in the main thread or each in a new thread of `thread_stack`
    bytes; with `fork`, in a child that thread forks. `before` runs first,
    before the module checks any stack."""
    runs = "\n".join(f"run({name!r}, {make}, lambda x: {op})" for name, make, op in cases)
    code = textwrap.dedent(before) + textwrap.dedent(PRELUDE) + textwrap.dedent(f"""
        import os
        kept = []
        thread_stack = {thread_stack!r}
        fork = {fork!r}

        def attempt(name, x, op):
            try:
                kept.append(op(x))
            except Exception as e:
                print(f"{{name}}: {{type(e).__name__}}: {{e}}", flush=True)
            else:
                print(f"{{name}}: ok", flush=True)

        def forked(name, x, op):
            # The operation is the child's first: the thread checked nothing.
            pid = os.fork()
            if pid == 0:
                attempt(name, x, op)
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            if status != 0:
                print(f"{{name}}: child ended with status {{status}}", flush=True)

        # The input is made in the main thread: only the operation runs on
        # the small stack.
        def run(name, x, op):
            if thread_stack is None:
                attempt(name, x, op)
            else:
                t = threading.Thread(target=forked if fork else attempt, args=(name, x, op))
                t.start()
                t.join()
            kept.append(x)

        if thread_stack is not None:
            threading.stack_size(thread_stack)
        """) + runs

    # fork() in a process with threads warns.
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], capture_output=True,
                          text=True, timeout=300, preexec_fn=_lower_limit(stack_limit) if stack_limit else None)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}{proc.stderr}"
    return dict(line.split(": ", 1) for line in proc.stdout.splitlines())


@pytest.mark.parametrize("limit", [512 << 10, 1 << 20, 2 << 20], ids=["512KiB", "1MiB", "2MiB"])
def test_main_thread_under_a_lowered_stack_limit(limit):
    got = outcomes([(name, make, op) for name, make, op, _ in DEEP], stack_limit=limit)
    assert got == {name: expected for name, _, _, expected in DEEP}


def test_main_thread_beside_a_file_named_like_its_stack(tmp_path):
    # The stack is the mapping whose path is "[stack]", not one whose path
    # ends so: mapped first, such a file comes before it in the maps.
    before = f"""
        import mmap
        with open({str(tmp_path / "x[stack]")!r}, "w+b") as f:
            f.write(bytes(4096))
            f.flush()
            decoy = mmap.mmap(f.fileno(), 4096, prot=mmap.PROT_READ)
        """
    got = outcomes([(name, make, op) for name, make, op, _ in DEEP], stack_limit=1 << 20, before=before)
    assert got == {name: expected for name, _, _, expected in DEEP}


def test_child_forked_from_a_thread():
    # The child's only thread is the one that forked, on its own stack,
    # although getpid() == gettid() there as in a main thread.
    cases = [(name, make, op) for name, make, op, _ in DEEP]
    cases += [("shallow " + name, SHALLOW, op) for name, op in SHALLOW_OPS.items()]
    got = outcomes(cases, thread_stack=SMALL_STACK, fork=True)
    assert got == {name: expected for name, _, _, expected in DEEP} | {"shallow " + n: OK for n in SHALLOW_OPS}


def test_child_forked_from_a_thread_under_a_large_stack_limit():
    # A limit so large that the main stack it allows would reach down past
    # the thread's own stack: that thread's stack is not taken for the main
    # one all the same.
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < LARGE_LIMIT:
        pytest.skip(f"the hard stack limit is {hard} bytes")
    before = f"""
        import resource
        resource.setrlimit(resource.RLIMIT_STACK, ({LARGE_LIMIT}, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        """
    cases = [(name, make, op) for name, make, op, _ in DEEP]
    cases += [("shallow " + name, SHALLOW, op) for name, op in SHALLOW_OPS.items()]
    got = outcomes(cases, thread_stack=SMALL_STACK, fork=True, before=before)
    assert got == {name: expected for name, _, _, expected in DEEP} | {"shallow " + n: OK for n in SHALLOW_OPS}


LARGE_LIMIT = 64 << 40


def _without_proc(argv):
    """`argv` with /proc hidden from it (a private mount namespace), or None
    where this user cannot make one."""
    wrapped = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh", *argv]
    try:
        probe = subprocess.run(wrapped[:-len(argv)] + ["test", "!", "-e", "/proc/self"], capture_output=True)
    except FileNotFoundError:
        return None
    return wrapped if probe.returncode == 0 else None


def _loader(executable):
    """The dynamic loader named in an ELF executable (its PT_INTERP), or None
    for a script, such as the launcher of this repository's 3.14, which runs
    its interpreter through the loader already."""
    with open(executable, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return None
        phoff, = struct.unpack_from("<Q", head, 0x20)
        size, count = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(size * count)
        for i in range(count):
            kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", table, i * size)
            if kind == 3:  # PT_INTERP
                f.seek(offset)
                return f.read(filesz).rstrip(b"\0").decode()
    return None


# Prints, first, how far past a page boundary the string AT_EXECFN names
# ends (with the null pointer after it), the place of the stack's top.
EXECFN_END = """
import ctypes, mmap
libc = ctypes.CDLL(None)
libc.getauxval.restype = ctypes.c_ulong
libc.getauxval.argtypes = [ctypes.c_ulong]
name = libc.getauxval(31)
print("execfn end:", (name + len(ctypes.string_at(name)) + 1 + 8) % mmap.PAGESIZE, flush=True)
"""

# A chain of 100 messages, through every deep operation: what the main
# thread must always take.
HUNDRED = [("100 levels " + name, "chain(100)", op) for name, op in SHALLOW_OPS.items()]
# The lowered limits are far below the 4,000,000 bytes that 3.14 takes its
# main stack for without /proc: the guard's own measure must hold there.
STACK_LIMITS = {"256KiB": 256 << 10, "1MiB": 1 << 20, "2MiB": 2 << 20, "8MiB": 8 << 20, "unlimited": -1}
# Under these 100 levels of every operation need not fit, only never crash.
SMALL_LIMITS = {"256KiB", "1MiB"}


def _run_without_proc(tmp_path, start, size, body, *, probe_pad=True):
    """{name: outcome} printed by `body` (after PRELUDE), run in the main
    thread of a child with /proc hidden and RLIMIT_STACK at `size` (-1:
    unlimited), started directly or through the dynamic loader. The child
    ends with os._exit: under a lowered limit 3.14 itself may crash freeing
    a deep chain without /proc, which is not what is tested."""
    loader = _loader(sys.executable)
    if start == "directly":
        if loader is None:
            pytest.skip("this interpreter runs through the dynamic loader")
        prefix = [sys.executable]
    else:
        prefix = [sys.executable] if loader is None else [loader, sys.executable]
    script = tmp_path / "deep.py"
    script.write_text(EXECFN_END + textwrap.dedent(PRELUDE) + textwrap.dedent("""
        import os
        if sys.argv[1] == "probe":
            os._exit(0)
        kept = []
        """) + textwrap.dedent(body) + "\nsys.stdout.flush()\nos._exit(0)\n")
    # The same arguments for the probe and the run: the same layout.
    argv = {mode: _without_proc([*prefix, str(script), mode]) for mode in ("probe", "tests")}
    if argv["probe"] is None:
        pytest.skip("no private mount namespace for this user")
    if size < 0:
        if resource.getrlimit(resource.RLIMIT_STACK)[1] != resource.RLIM_INFINITY:
            pytest.skip("the hard stack limit is not unlimited")
        size = resource.RLIM_INFINITY
    lower = _lower_limit(size)
    # 128 KiB in four strings: one may hold at most 128 KiB. Under a small
    # limit less, since the arguments and the environment may take at most a
    # quarter of the stack.
    pad = 32 << 10 if size == resource.RLIM_INFINITY or size >= 2 << 20 else 4 << 10
    env = dict(os.environ, **{f"QUELTA_PAD{i}": "x" * pad for i in range(4)}, QUELTA_PAD="")

    def run(mode):
        proc = subprocess.run(argv[mode], capture_output=True, text=True, timeout=300, preexec_fn=lower, env=env)
        assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}{proc.stderr}"
        return proc.stdout

    if start != "directly":
        # Moves the arguments' strings, AT_EXECFN's among them, down to the boundary.
        env["QUELTA_PAD"] += "x" * int(run("probe").split(": ", 1)[1])
    got = dict(line.split(": ", 1) for line in run("tests").splitlines())
    assert got.pop("execfn end") == "0"
    return got


@pytest.mark.parametrize("limit", list(STACK_LIMITS))
@pytest.mark.parametrize("start", ["directly", "through the loader"])
def test_main_thread_without_proc(tmp_path, start, limit):
    # Without /proc the main thread's stack is measured from the top the
    # kernel marks with the executable's file name (AT_EXECFN). Through the
    # dynamic loader AT_EXECFN names an argument instead: an environment of
    # 128 KiB sized to end that one on a page boundary must not pass it off
    # as the top, 128 KiB short. Deep recursions end in RecursionError, never
    # a signal, whatever 3.14 guesses; 100 levels go through where the
    # stack is not small.
    cases = [(name, make, op) for name, make, op, _ in DEEP]
    if limit not in SMALL_LIMITS:
        cases += HUNDRED
    body = textwrap.dedent("""
        def attempt(name, make, op):
            x = make()
            kept.append(x)
            try:
                kept.append(op(x))
            except Exception as e:
                print(f"{name}: {type(e).__name__}: {e}", flush=True)
            else:
                print(f"{name}: ok", flush=True)
        """) + "\n".join(f"attempt({name!r}, lambda: {make}, lambda x: {op})" for name, make, op in cases)
    got = _run_without_proc(tmp_path, start, STACK_LIMITS[limit], body)
    expected = {name: text for name, _, _, text in DEEP}
    if limit not in SMALL_LIMITS:
        expected |= {name: OK for name, _, _ in HUNDRED}
    assert got == expected


# A chain whose last message runs Python code when it is copied or merged:
# a map key of a str subclass with its own __hash__. Without /proc 3.14
# takes its main stack for 4,000,000 bytes below its first frame and ends
# the process when Python code runs in the margin below its limit; the
# guard must stop every recursion before it gets there, whatever the
# release. The depth at which the leaf reaches that band depends on the
# build, so each depth from the first refused one on is tried, each in a
# child forked from the main thread (the same stack, the same layout).
LEAF_HOOK = """
    class Key(str):
        def __hash__(self):
            return str.__hash__(self)

    def hooked_chain(levels):
        root = node = Node()
        for _ in range(levels):
            node.next = Node(value=1)
            node = node.next
        node.by_name[Key("leaf")] = Node(value=2)
        return root

    TOP = 20_000
    top = hooked_chain(TOP)
    # Each level's start, so that the chain of any depth is at hand.
    levels = [top]
    for _ in range(TOP):
        levels.append(levels[-1].next)

    def outcome(op, depth):
        pid = os.fork()
        if pid == 0:
            x = levels[TOP - depth]
            try:
                kept.append(op(x))
            except RecursionError:
                # The guard's, or the interpreter's own raised in the hook.
                os._exit(3)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        return "ok" if status == 0 else "RecursionError" if status == 3 << 8 else f"status {status}"

    for name, op in OPS:
        # Where the guard (or the interpreter) first refuses, in steps
        # narrower than the band, then every depth from a step before it.
        first = next(d for d in range(500, TOP, 16) if outcome(op, d) != "ok")
        bad = [(d, got) for d in range(max(1, first - 16), min(TOP, first + 160))
               if (got := outcome(op, d)) not in ("ok", "RecursionError")]
        print(f"{name}: {bad or 'ok'}", flush=True)
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="3.13 counts levels: it has no limit on the stack")
@pytest.mark.parametrize("start", ["directly", "through the loader"])
def test_python_code_at_the_leaf_never_runs_past_the_interpreter_limit_without_proc(tmp_path, start):
    ops = {"deepcopy": "copy.deepcopy", "merge": "lambda x: Node()._merge_from(x, False)"}
    body = f"OPS = [{', '.join(f'({n!r}, {op})' for n, op in ops.items())}]\n" + textwrap.dedent(LEAF_HOOK)
    got = _run_without_proc(tmp_path, start, 8 << 20, body)
    assert got == {name: "ok" for name in ops}


# The smallest threads each interpreter runs Python code on: 3.13 takes 32
# KiB; 3.14 refuses less than 52 KiB, and keeps its last 32 KiB to itself.
SMALL_THREADS = [32, 40, 48, 52, 56, 64, 96]
SMALLEST_314 = 52


@pytest.mark.parametrize("kib", SMALL_THREADS, ids=[f"{n}KiB" for n in SMALL_THREADS])
def test_small_threads_take_shallow_messages_and_refuse_deep_ones(kib):
    if sys.version_info >= (3, 14) and kib < SMALLEST_314:
        pytest.skip(f"3.14 makes no threads of less than {SMALLEST_314} KiB")
    size = kib << 10
    cases = [(f"{which} {name}", make, op) for which, make in SHALLOW_MESSAGES.items()
             for name, op in SHALLOW_OPS.items()]  # fmt: skip
    cases += [("deep " + name, make, op) for name, make, op, _ in DEEP]
    cases += [("deepcopy list cycle", "cycle('list')", "copy.deepcopy(x)"),
              ("to_binary to the depth limit", "chain(100)", "x.to_binary()")]
    got = outcomes(cases, thread_stack=size)
    # Whether 100 levels fit in such a thread does not matter, only that
    # they never crash it.
    assert agrees(got.pop("to_binary to the depth limit"), OK_OR_STACK)
    for which in SHALLOW_MESSAGES:
        for name in SHALLOW_OPS:
            shallow = got.pop(f"{which} {name}")
            assert agrees(shallow, OK_OR_STACK) if SANITIZED else shallow == OK, (which, name, shallow)
    expected = {"deep " + name: text for name, _, _, text in DEEP}
    expected["deepcopy list cycle"] = COPY
    assert got == expected


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's frames are several times larger")
def test_a_64KiB_thread_deep_copies_a_chain_of_20():
    got = outcomes([("deepcopy", "chain(20)", "copy.deepcopy(x)")], thread_stack=64 << 10)
    assert got == {"deepcopy": OK}
