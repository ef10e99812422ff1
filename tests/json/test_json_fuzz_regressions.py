"""Inputs the JSON-reader fuzzer (fuzz/, target json) turned up, replayed
through its own per-input check (fuzz/json_target.py: read, encode, read the
encoding back, and read the same document as a tree), plus checks that
reading leaks no objects, on success and in each layer where reading fails.

The text reaches the reader as a bytearray, which it copies into a block of
exactly the text's size: under `make sanitize` a read past its end is a
sanitizer report.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from support.leaks import assert_no_leak

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))
import json_target as jt  # noqa: E402

# (type, JSON text, flags, what went wrong)
FINDINGS = [
    pytest.param("quelta.fuzz.Unpacked", b'{"uFloat": [-0, 1.5]}', {"kind": jt.STR},
                 id="float-minus-zero"),  # the check: json.loads reads -0 as the int 0, the text gives -0.0
    pytest.param("quelta.fuzz.Unpacked", b'{"uFloat": ["NaN", -0]}', {},
                 id="float-minus-zero-beside-nan"),  # the check: NaN unequal to itself, -0.0 and 0.0 unequal encodings
    pytest.param("google.protobuf.Any", b'{"@type": "x/google.protobuf.Struct", "a": "b", "c": {"d": {"@type": 2}}}',
                 {"registry": True, "ignore": True},
                 id="any-payload-map-order"),  # the check: the payload's map order reverses on each round
]


@pytest.mark.parametrize("name, text, flags", FINDINGS)
def test_finding_replays_clean(name, text, flags):
    jt.run(jt.header(name, **flags) + text)


# Inputs that succeed and inputs that fail in each layer of the reader: none
# may leave objects behind however often it is read.
LEAK_CASES = [
    ("quelta.test.p3.Scalars", b'{"fString": "h\\u00e9", "fInt64": "12", "fBytes": "aGk=", "fColor": "COLOR_RED"}', {}),
    ("quelta.test.p3.Scalars", b'{"fString": "abc', {}),                      # text cut short
    ("quelta.test.p3.Scalars", b'{"fInt32": "1.5"}', {}),                     # a scalar's error
    ("quelta.test.p3.Scalars", b'{"fColor": "NOPE"}', {}),                    # an enum's error
    ("quelta.test.p3.Scalars", b'{"x": 1}', {}),                              # an unknown key
    ("quelta.test.p3.Scalars", b'{"[x.num]": 1, "[x.msg]": {"fInt32": 1}}', {"registry": True}),
    ("quelta.test.p3.Repeated", b'{"packedDefault": [1, 2, null]}', {}),      # a list item's error
    ("quelta.test.p3.Repeated", b'{"messages": [{"fInt32": 1}, {"fInt32": "x"}]}', {"merge": True}),
    ("quelta.test.maps.Values", b'{"vMessage": {"1": {"name": "a"}, "x": {}}}', {}),  # a map key's error
    ("quelta.test.maps.Values", b'{"vString": {"a": "b"}, "vInt32": {"a": null}}', {"kind": jt.TREE}),
    ("quelta.test.nesting.Node", b'{"next":' * 101 + b"{}" + b"}" * 101, {}),  # too deep
    ("quelta.test.nesting.Node", b'{"children": [{"value": 1}], "byName": {"a": {}}}', {"kind": jt.STR}),
    ("quelta.test.nesting.Outer", b'{"middle": [1, {"a": [true]}]}', {}),    # not an object
    ("quelta.test.p2.Oneofs", b'{"number": 1, "message": {"fInt32": 2}, "level": null}', {"merge": True}),
]



def _reader(name: str, text: bytes, flags: dict):
    """One read of the case as the fuzz target makes it, without the target's
    checks (json.loads, which they use, keeps caches of its own)."""
    index = jt.bt.NAMES.index(name)
    cls = jt.bt.TYPES[index]
    options = {"registry": jt.REGISTRIES[index]} if flags.get("registry") else {}
    kind = flags.get("kind", jt.BYTEARRAY)
    tree = json.loads(text) if kind == jt.TREE else None
    payload = {jt.BYTES: text, jt.STR: text.decode()}.get(kind, text)

    def read():
        try:
            if kind == jt.TREE:
                cls._from_json_value(tree, **options)
            elif flags.get("merge"):
                cls.from_binary(jt.bt.PREFILL[index])._merge_from_json(bytearray(payload), **options)
            else:
                cls.from_json(bytearray(payload) if kind == jt.BYTEARRAY else payload, **options)
        except jt.EXPECTED:
            pass

    return read


def test_reading_leaks_no_objects():
    reads = [_reader(name, text, flags) for name, text, flags in LEAK_CASES]
    reads += [_reader(name, text, flags) for name, text, flags in (p.values for p in FINDINGS)]

    def one_round():
        for read in reads:
            read()

    assert_no_leak(one_round)
