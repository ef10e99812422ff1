"""The process-wide ModuleState: built once on first use, retried after a failure.

Each case runs in a fresh interpreter, since a built state lasts for the
process.
"""

import subprocess
import sys
import textwrap

PRELUDE = """
import sys, threading, time, types
import quelta._descriptors as real
import _quelta_ext as ext

class Tracing(types.ModuleType):
    # Counts and optionally slows down reads of the descriptor classes.
    def __init__(self, source, drop=(), replace=None, delay=0.0):
        super().__init__("quelta._descriptors")
        object.__setattr__(self, "_source", source)
        object.__setattr__(self, "_drop", set(drop))
        object.__setattr__(self, "_replace", replace or {})
        object.__setattr__(self, "_delay", delay)
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        self.reads.append(name)
        if self._delay:
            time.sleep(self._delay)
        if name in self._drop:
            raise AttributeError(name)
        if name in self._replace:
            return self._replace[name]
        return getattr(self._source, name)

def plain_class():
    # A class the state can be asked for without building any descriptor.
    return type("Plain", (ext.NativeMessage,), {})
"""


def run(body: str) -> str:
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip()


def test_import_failure_is_reported_and_retried():
    out = run(
        """
        sys.modules["quelta._descriptors"] = None
        try:
            ext.initialize_message_type(plain_class())
        except ModuleNotFoundError as e:
            print("first:", type(e).__name__)
        try:
            plain_class()()
        except ModuleNotFoundError:
            print("construction: ModuleNotFoundError")
        sys.modules["quelta._descriptors"] = real
        m = plain_class().__new__(plain_class())
        print("then:", type(m).__name__)
        """
    )
    assert out.splitlines() == ["first: ModuleNotFoundError", "construction: ModuleNotFoundError", "then: Plain"]


def test_a_class_slot_that_is_not_a_class():
    out = run(
        """
        sys.modules["quelta._descriptors"] = Tracing(real, replace={"ScalarType": 5})
        try:
            plain_class().__new__(plain_class())
        except TypeError as e:
            print(e)
        """
    )
    assert out == "'int' object is not an instance of 'type'"


def test_a_missing_class_fails_after_the_ones_before_it():
    out = run(
        """
        fake = Tracing(real, drop={"DescEnum"})
        sys.modules["quelta._descriptors"] = fake
        try:
            plain_class().__new__(plain_class())
        except AttributeError as e:
            print("AttributeError")
        print(",".join(fake.reads))
        """
    )
    lines = out.splitlines()
    assert lines[0] == "AttributeError"
    assert lines[1].split(",") == [
        "DescField", "DescFieldValueScalar", "DescFieldValueEnum", "DescFieldValueMessage",
        "DescFieldValueList", "DescFieldValueMap", "ScalarType", "DescMessage", "DescEnum",
    ]


def test_concurrent_first_use_builds_once():
    out = run(
        """
        fake = Tracing(real, delay=0.01)
        sys.modules["quelta._descriptors"] = fake
        cls = plain_class()
        start = threading.Barrier(8)
        errors = []
        def worker():
            start.wait()
            try:
                for _ in range(50):
                    cls.__new__(cls)
            except BaseException as e:
                errors.append(e)
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(errors), fake.reads.count("DescField"))
        """
    )
    assert out == "0 1"


def test_a_failed_build_under_contention_is_retried_by_a_waiting_thread():
    out = run(
        """
        fake = Tracing(real, drop={"DescEnum"}, delay=0.005)
        sys.modules["quelta._descriptors"] = fake
        cls = plain_class()
        results = []
        start = threading.Barrier(4)
        def worker():
            start.wait()
            try:
                cls.__new__(cls)
                results.append("ok")
            except AttributeError:
                results.append("fail")
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        # Every thread tried and failed on its own: nothing was cached.
        print(sorted(set(results)), fake.reads.count("DescEnum"))
        sys.modules["quelta._descriptors"] = real
        cls.__new__(cls)
        print("recovered")
        """
    )
    lines = out.splitlines()
    assert lines[0] == "['fail'] 4"
    assert lines[1] == "recovered"
