"""The JSON writer on random messages of the test schemas: to_json's text
reads back as _to_json_value's value, and both agree with Google's
json_format (MessageToDict, MessageToJson) given the matching options.

Where the mapping as this runtime writes it differs from json_format's,
the comparison normalizes json_format's side:
- an enum number with aliases is written with the name declared last
  (COLOR_CRIMSON, LEVEL_MEDIUM), json_format writes the first;
- a float field is written with the digits of the double the field holds,
  json_format with the shortest digits of the float32 it stores, so float
  values are compared as float32;
- -0.0 in an implicit-presence float field is written (its bits are not
  zero), protobuf's pure-Python backend leaves it out: the trees avoid it.
"""

import json
import struct

import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.trees import SETTINGS, TYPES, build_google, build_quelta, is_map, tree_of

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

# The well-known types' special forms are not written yet.
JSON_TYPES = [t for t in TYPES if t != "quelta.test.wkt.Event"]

OPTIONS = st.fixed_dictionaries({
    "always_emit_implicit": st.booleans(),
    "print_enums_as_ints": st.booleans(),
    "use_proto_field_name": st.booleans(),
})

FD_FLOAT, FD_ENUM = 2, 14


def google_options(o):
    return {
        "always_print_fields_with_no_presence": o["always_emit_implicit"],
        "use_integers_for_enums": o["print_enums_as_ints"],
        "preserving_proto_field_name": o["use_proto_field_name"],
    }


def last_names(enum_desc):
    by_number = {}
    for v in enum_desc.values:
        by_number[v.number] = v.name
    return {v.name: by_number[v.number] for v in enum_desc.values}


def as_float32(x):
    return x if isinstance(x, str) else struct.unpack("<f", struct.pack("<f", x))[0]


def normalized(desc, value, proto_names):
    """A JSON value of a message of `desc` with the differences above taken out."""
    if not isinstance(value, dict):
        return value
    by_key = {(f.name if proto_names else f.json_name): f for f in desc.fields}
    out = {}
    for key, v in value.items():
        fd = by_key[key]
        if is_map(fd):
            vfd = fd.message_type.fields_by_name["value"]
            out[key] = {k: one_value(vfd, x, proto_names) for k, x in v.items()}
        elif isinstance(v, list):
            out[key] = [one_value(fd, x, proto_names) for x in v]
        else:
            out[key] = one_value(fd, v, proto_names)
    return out


def one_value(fd, v, proto_names):
    if fd.message_type is not None:
        return normalized(fd.message_type, v, proto_names)
    if fd.type == FD_ENUM and isinstance(v, str):
        return last_names(fd.enum_type)[v]
    if fd.type == FD_FLOAT:
        return as_float32(v)
    return v


@pytest.mark.parametrize("full_name", JSON_TYPES)
def test_against_json_format(schema, pb, full_name):
    from google.protobuf import json_format

    G = pb[full_name]

    @SETTINGS
    @given(tree_of(G.DESCRIPTOR), OPTIONS)
    def check(tree, opts):
        q = build_quelta(schema, full_name, tree)
        text, value = q.to_json(**opts), q._to_json_value(**opts)
        # The text is exactly the value written compactly.
        assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        g = build_google(G, tree)
        proto_names = opts["use_proto_field_name"]
        want = normalized(G.DESCRIPTOR, json_format.MessageToDict(g, **google_options(opts)), proto_names)
        assert normalized(G.DESCRIPTOR, value, proto_names) == want
        g_text = json_format.MessageToJson(g, indent=None, ensure_ascii=False, **google_options(opts))
        assert normalized(G.DESCRIPTOR, json.loads(g_text), proto_names) == want

    check()
