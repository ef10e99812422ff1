"""The numbers an open (proto3) enum does not declare: values of the enum
class within 32 bits, refused beyond, and nothing kept per number, so that a
service parsing untrusted input does not grow."""

import enum
import os
import subprocess
import sys

import pytest

import schema_support

COLOR = "quelta.test.p3.Color"
OPTIONALS = "quelta.test.p3.Optionals"

# (number, the name of its member, or None: a value the enum does not declare)
IN_RANGE = [(2, "COLOR_GREEN"), (-1, "COLOR_NEGATIVE"), (-2147483648, "COLOR_MIN"), (7, None), (-7, None),
            (2147483647, None)]
OUT_OF_RANGE = [2147483648, -2147483649, 4294967296, 2**100, -(2**100)]


@pytest.mark.parametrize("number, name", IN_RANGE)
def test_numbers_within_32_bits_are_values(schema, number, name):
    Color, Optionals = schema[COLOR], schema[OPTIONALS]
    value = Color(number)
    assert type(value) is Color and value == number
    if name is not None:
        assert value is Color[name]
    else:
        assert repr(value) == f"<Color: {number}>" and Color(number) == value
    m = Optionals.from_json(f'{{"oColor": {number}}}')
    assert type(m.o_color) is Color and m.o_color == number
    assert Optionals.from_binary(m.to_binary()) == m and Optionals.from_json(m.to_json()) == m
    assert Optionals._from_json_value({"oColor": number}) == m


class _Other(enum.IntEnum):
    X = 7


class _MyInt(int):
    pass


@pytest.mark.parametrize("given, number", [(_Other.X, 7), (_MyInt(9), 9)], ids=["IntEnum", "int subclass"])
def test_an_undeclared_number_is_kept_as_a_plain_int(schema, given, number):
    value = schema[COLOR](given)
    assert type(value.value) is int and value.value == number and int(value) == number
    assert repr(value) == f"<Color: {number}>"


@pytest.mark.parametrize("number", OUT_OF_RANGE)
def test_numbers_beyond_32_bits_are_refused(schema, number):
    Color, Optionals = schema[COLOR], schema[OPTIONALS]
    text = f"{number} is not a valid Color"
    with pytest.raises(ValueError) as e:
        Color(number)
    assert str(e.value) == text
    for read in (lambda **kw: Optionals.from_json(f'{{"oColor": {number}}}', **kw),
                 lambda **kw: Optionals._from_json_value({"oColor": number}, **kw)):
        with pytest.raises(ValueError) as e:
            read()
        assert str(e.value) == text
        # Dropped as any unusable number is, and nothing is stored.
        m = read(ignore_unknown_fields=True)
        assert not m.HasField("o_color") and m.to_binary() == b""


def test_values_are_not_kept_per_number():
    # 200,000 messages, each with another number, read and dropped at once,
    # binary and JSON: the enum once kept a member for every one (about
    # 95 MiB here).
    code = """if True:
        import gc, sys, tracemalloc
        import quelta
        Optionals = quelta.load_descriptor_set(sys.stdin.buffer.read())["quelta.test.p3.Optionals"]
        Optionals.from_binary(b"\\x18\\x07"), Optionals.from_json('{"oColor": 8}')
        tracemalloc.start()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for n in range(100, 100_100):
            Optionals.from_binary(b"\\x18" + bytes([0x80 | n & 0x7F, 0x80 | n >> 7 & 0x7F, n >> 14]))
        for n in range(-100_100, -100):
            Optionals.from_json('{"oColor": %d}' % n)
        gc.collect()
        print(tracemalloc.get_traced_memory()[0] - before)
    """
    # Under make sanitize: no leak check at exit, and the fast unwinding of
    # every allocation that tracemalloc doubles (a minute and a half else).
    env = dict(os.environ, QUELTA_LSAN_CHECK="0")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=1"
    out = subprocess.run([sys.executable, "-c", code], input=schema_support.schema_set(), capture_output=True,
                         check=True, env=env).stdout
    held = int(out)
    assert held < 2**20, f"{held / 2**20:.1f} MiB held"
