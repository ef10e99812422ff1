"""Writes the seed corpus of a fuzzer: for every message type
(binary_target.TYPES), random messages made with Google's protobuf, each
behind a header for each way of reading it, and chains of nested messages
around the depth limit for every kind of recursion. The binary target's
seeds are the messages' encodings (see binary_target.py), the JSON target's
their JSON documents as protobuf's json_format writes them, with JSON names
or proto names, compact or indented (see json_target.py). Deterministic: the
same files on every run.

    python fuzz/make_seeds.py OUT_DIR [PER_TYPE] [binary|json]
"""

from __future__ import annotations

import hashlib
import os
import random
import sys

import json

import binary_target as bt
import json_target as jt
import messages

# (type, a step down from a message of that type to one nested in it) for
# every path of recursion in the schemas. A step is one or two levels deep.
CHAINS = [
    ("quelta.test.nesting.Node", lambda m: m.next),
    ("quelta.test.nesting.Node", lambda m: m.children.add()),
    ("quelta.test.nesting.Node", lambda m: m.by_name["k"]),
    ("quelta.test.nesting.Node", lambda m: m.left),
    ("quelta.test.nesting.Tree", lambda m: m.forest.tallest),
    ("quelta.test.maps.Values", lambda m: m.v_recursive["v"]),
    ("quelta.test.p2.Scalars", lambda m: m.f_message),
    ("google.protobuf.Value", lambda m: m.list_value.values.add()),
    ("google.protobuf.Struct", lambda m: m.fields["s"].struct_value),
    ("quelta.fuzz.Tree", lambda m: m.branch.tree),
    ("quelta.fuzz.Tree", lambda m: m.branch.leaf.add().under),
    ("quelta.fuzz.Tree", lambda m: m.by_id[-1]),
]


def chain(name: str, step, steps: int) -> bytes:
    """A message of type `name` with `steps` steps nested below it."""
    root = bt.GOOGLE[name]()
    m = root
    for _ in range(steps):
        m = step(m)
        m.SetInParent()
    return root.SerializePartialToString()


def seeds(per_type: int):
    rng = random.Random(20261215)
    for name in bt.NAMES:
        cls = bt.GOOGLE[name]
        for k in range(per_type):
            # Small messages as well as larger ones: mutations work best from small.
            data = messages.random_encoding(cls, rng, max_depth=1 + k % 4, density=0.3 + 0.5 * (k % 3) / 2)
            yield bt.header(name, ignore=bool(k & 1), merge=bool(k & 2), kind=(k >> 2) % 3) + data
    for name, step in CHAINS:
        # Around the limit of 100 levels below the message parsed.
        for steps in (49, 50, 51, 99, 100, 101):
            yield bt.header(name) + chain(name, step, steps)


def json_text(message, k: int) -> bytes:
    from google.protobuf import json_format

    value = json_format.MessageToDict(message, preserving_proto_field_name=bool(k & 1))
    return json.dumps(value, ensure_ascii=bool(k & 4), indent=1 if k & 2 else None).encode()


G = "google.protobuf."
ANY = "type.googleapis.com/" + G

# Documents of the well-known types' forms, which random messages rarely
# have valid (a Timestamp's range, an Any's type URL): (type, document, with
# the registry). Range ends and just beyond, offsets, fractions of every
# width, nested Struct and ListValue, every wrapper, Any in its forms.
WKT_SEEDS = [
    (G + "Timestamp", '"0001-01-01T00:00:00Z"', False),
    (G + "Timestamp", '"9999-12-31T23:59:59.999999999Z"', False),
    (G + "Timestamp", '"0001-01-01T00:00:00+00:01"', False),
    (G + "Timestamp", '"2000-02-29T23:59:59.123456-08:00"', False),
    (G + "Timestamp", '"1970-+1-+1T+0:-0:00.5Z"', False),
    (G + "Duration", '"-0.500s"', False),
    (G + "Duration", '"315576000000.999999999s"', False),
    (G + "Duration", '"-315576000001s"', False),
    (G + "FieldMask", '"fooBar,baz.quxQuux,,A\\u00c0"', False),
    (G + "Struct", '{"a": [1, null, {"b": "c"}], "d": true, "e": -1.5e300, "a": {}}', False),
    (G + "ListValue", '[[], {}, "x", 0, [null, [false]]]', False),
    (G + "Value", "null", False),
    (G + "Value", '{"k": [null, 1e400]}', False),
    (G + "Int64Value", '"-9223372036854775808"', False),
    (G + "UInt64Value", "18446744073709551615", False),
    (G + "Int32Value", "-2147483648", False),
    (G + "UInt32Value", '"4294967295"', False),
    (G + "DoubleValue", '"-Infinity"', False),
    (G + "FloatValue", "3.4e38", False),
    (G + "BoolValue", "null", False),
    (G + "StringValue", '"\\u00e9\\ud83d\\ude00"', False),
    (G + "BytesValue", '"AAEC-_8="', False),
    (G + "Any", "{}", False),
    (G + "Any", '{"@type": "' + ANY + 'Duration", "value": "1.5s"}', True),
    (G + "Any", '{"fInt32": 1, "fString": "x", "@type": "x/quelta.test.p3.Scalars"}', True),
    (G + "Any", '{"@type": "' + ANY + 'Any", "value": {"@type": "' + ANY + 'Timestamp", '
     '"value": "1970-01-01T00:00:00Z"}}', True),
    (G + "Any", '{"@type": "' + ANY + 'Struct", "value": {"a": {"@type": 5}}}', True),
    ("quelta.test.wkt.Event", '{"at": "2000-02-29T00:00:00Z", "took": "-1.5s", "mask": "a.bC", "meta": {"x": [1]}, '
     '"value": null, "list": [{}], "null": null, "count": "5", "label": null, "flag": true, "blob": "AA==", '
     '"history": ["1970-01-01T00:00:00Z"], "extra": {"k": "v"}, '
     '"detail": {"@type": "' + ANY + 'FieldMask", "value": "x"}}', True),
]


def json_seeds(per_type: int):
    rng = random.Random(20261216)
    for name in bt.NAMES:
        cls = bt.GOOGLE[name]
        for k in range(per_type):
            m = cls.FromString(messages.random_encoding(cls, rng, max_depth=1 + k % 4, density=0.3 + 0.5 * (k % 3) / 2))
            try:
                text = json_text(m, k)
            except Exception:  # noqa: BLE001 - protobuf's own error classes
                continue  # random well-known-type values (an Any's type URL, a Timestamp's range) may have no JSON form
            yield jt.header(name, ignore=bool(k & 1), merge=bool(k & 2), kind=(k >> 2) % 4,
                            registry=k % 5 == 0) + text
        yield jt.header(name, registry=True) + b'{"[x.num]": "5", "[x.list]": ["a"], "[x.msg]": {}, "[x.enum]": ' \
            b'"HIGH", "[x.map]": {}, "[x.other]": 1, "[x.none]": null}'
        yield jt.header(name, ignore=True) + b'{"unknown": [[[{"a": [1, -2.5e-3, "\\u00e9", true, null]}]]]}'
    for name, doc, registry in WKT_SEEDS:
        for k in range(4):
            yield jt.header(name, ignore=bool(k & 1), merge=bool(k & 2), kind=k, registry=registry) + doc.encode()
    for name, step in CHAINS:
        for steps in (99, 100, 101):
            root = bt.GOOGLE[name]()
            m = root
            for _ in range(steps):
                m = step(m)
                m.SetInParent()
            yield jt.header(name) + json_text(root, 0)


def main() -> None:
    out = sys.argv[1]
    per_type = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    target = bt if len(sys.argv) <= 3 or sys.argv[3] == "binary" else jt
    os.makedirs(out, exist_ok=True)
    n = 0
    for data in (seeds if target is bt else json_seeds)(per_type):
        target.run(data)  # a seed must pass the whole check
        with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
        n += 1
    print(f"[fuzz] {n} seeds for {len(bt.NAMES)} message types in {out}")


if __name__ == "__main__":
    main()
