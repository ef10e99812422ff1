"""The two sources agree, and both agree with Google's protobuf: random valid
messages of the test schemas written as JSON by protobuf's json_format, read
by from_json and by _from_json_value, and by json_format.Parse and ParseDict;
then compared through their binary encodings (deterministic, so that NaN
values and map order compare too).

Where this runtime deliberately differs from protobuf's json_format, the
documents are listed in DIFFERENCES below, with the reason."""

from __future__ import annotations

import json
import random
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))
import messages  # noqa: E402

# The types without well-known-type fields (their JSON forms are read elsewhere).
SKIP = ("quelta.test.wkt.", "google.protobuf.")


def type_names(schema):
    return [n for n in sorted(schema.messages) if not n.startswith(SKIP)]


def canonical(pb, name, data: bytes) -> bytes:
    return pb[name].FromString(data).SerializeToString(deterministic=True)


def check_document(schema, pb, name, gm, *, proto_names: bool) -> None:
    from google.protobuf import json_format

    value = json_format.MessageToDict(gm, preserving_proto_field_name=proto_names)
    text = json.dumps(value)
    Q = schema[name]
    from_text = Q.from_json(text)
    from_tree = Q._from_json_value(value)
    ours = canonical(pb, name, from_text.to_binary())
    assert canonical(pb, name, from_tree.to_binary()) == ours
    assert from_text == from_tree or text.count("NaN")  # NaN != NaN
    theirs = json_format.Parse(text, pb[name]()).SerializeToString(deterministic=True)
    assert ours == theirs, text
    assert json_format.ParseDict(value, pb[name]()).SerializeToString(deterministic=True) == ours


@settings(max_examples=150, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), proto_names=st.booleans(), pick=st.integers(0, 10**6))
def test_sources_and_protobuf_agree(schema, pb, seed, proto_names, pick):
    names = type_names(schema)
    name = names[pick % len(names)]
    gm = pb[name]()
    messages.fill(gm, random.Random(seed), max_depth=3)
    check_document(schema, pb, name, gm, proto_names=proto_names)


def test_every_type_agrees(schema, pb):
    rng = random.Random(20261215)
    for name in type_names(schema):
        for k in range(6):
            gm = pb[name]()
            messages.fill(gm, rng, max_depth=1 + k % 3)
            check_document(schema, pb, name, gm, proto_names=bool(k & 1))


def test_round_trip_with_the_writer(schema, pb):
    rng = random.Random(7)
    for name in type_names(schema):
        Q = schema[name]
        for _ in range(4):
            wire = messages.random_encoding(pb[name], rng, max_depth=2)
            m = Q.from_binary(wire)
            text, value = m.to_json(), m._to_json_value()
            assert canonical(pb, name, Q.from_json(text).to_binary()) == canonical(pb, name, wire)
            assert canonical(pb, name, Q._from_json_value(value).to_binary()) == canonical(pb, name, wire)


# Valid JSON that this runtime deliberately reads otherwise than protobuf's
# json_format: (type, document, what protobuf does, what is read here).
# Reading merges, so a repeated key, or a second member of one oneof, is one
# more assignment and the last one wins. An enum number must be an integer,
# decimal text that overflows a double is refused rather than read as an
# infinity, and one base64 text keeps to one alphabet.
DIFFERENCES = [
    ("quelta.test.p3.Scalars", '{"fInt32": 1, "fInt32": 2}', "refuses a duplicate key", {"f_int32": 2}),
    ("quelta.test.p3.Repeated", '{"packedDefault": [1], "packedDefault": [2]}', "refuses a duplicate key",
     {"packed_default": [2]}),
    ("quelta.test.p3.Oneofs", '{"number": 1, "text": "a"}', "refuses two members of one oneof", {"choice": ("text", "a")}),
    ("quelta.test.p3.Scalars", '{"fColor": 1.0}', "takes a float for an enum", ValueError),
    ("quelta.test.p3.Scalars", '{"fDouble": "1e999"}', "reads an infinity from decimal text", ValueError),
    ("quelta.test.p3.Scalars", '{"fBytes": "a+b-"}', "takes both base64 alphabets in one text", ValueError),
]


@pytest.mark.parametrize("name, doc, theirs, ours", DIFFERENCES, ids=lambda v: v if isinstance(v, str) else "")
def test_documented_differences(schema, pb, name, doc, theirs, ours):
    from google.protobuf import json_format

    if theirs.startswith("refuses"):
        with pytest.raises(json_format.ParseError):
            json_format.Parse(doc, pb[name]())
    else:
        json_format.Parse(doc, pb[name]())
    Q = schema[name]
    if isinstance(ours, type):
        with pytest.raises(ours):
            Q.from_json(doc)
        return
    m = Q.from_json(doc)
    for attr, want in ours.items():
        got = getattr(m, attr)
        assert ((got.field, got.value) if isinstance(want, tuple) else got) == want
