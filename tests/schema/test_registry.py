"""quelta.Registry: message types and extensions of loaded schemas resolved by
full name and by (message descriptor, field number); the public names of the
package layer."""

from __future__ import annotations

import subprocess
import sys

import pytest

import quelta
import schema_support
from quelta import _registry, _schema


@pytest.fixture(scope="module")
def registry(schema):
    return quelta.Registry(schema)


def test_public_names():
    assert quelta.load_descriptor_set is _schema.load_descriptor_set
    assert quelta.Schema is _schema.Schema and quelta.Registry is _registry.Registry
    assert {"load_descriptor_set", "Schema", "Registry", "DescExtension"} <= set(quelta.__all__)
    # The descriptor records stay importable without the accelerator.
    code = "import sys, quelta._descriptors, quelta; quelta.DescExtension; print('_quelta_ext' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "False"


def test_message_lookup(schema, registry):
    desc = registry.message("quelta.test.ext.Payload")
    assert desc is schema.message_descs["quelta.test.ext.Payload"] and desc.type is schema["quelta.test.ext.Payload"]
    assert registry.message("google.protobuf.Timestamp").type is schema["google.protobuf.Timestamp"]
    for name in (".quelta.test.ext.Payload", "quelta.test.ext.payload", "quelta.test.ext.Tone", "quelta.test.ext.e_int32",
                 ""):  # fmt: skip
        assert registry.message(name) is None, name


def test_extension_lookup(schema, registry):
    x = schema.extensions
    for name in ("quelta.test.ext.e_int32", "quelta.test.ext.Scope.nested_scopes", "quelta.test.ext3.codes"):
        assert registry.extension(name) is x[name]
    for name in ("[quelta.test.ext.e_int32]", ".quelta.test.ext.e_int32", "quelta.test.ext.Payload", ""):
        assert registry.extension(name) is None, name

    base = schema["quelta.test.ext.Base"]._desc
    assert registry.extension_for(base, 100) is x["quelta.test.ext.e_int32"]
    assert registry.extension_for(base, 201) is x["quelta.test.ext.Scope.nested_scopes"]
    assert registry.extension_for(schema.message_descs["quelta.test.ext.Other"], 100) is x["quelta.test.ext.other_int32"]
    options = schema["google.protobuf.MessageOptions"]._desc
    assert registry.extension_for(options, 50003) is x["quelta.test.ext3.note"]
    for desc, number in ((base, 1), (base, 199), (schema.message_descs["quelta.test.ext.Payload"], 100)):
        assert registry.extension_for(desc, number) is None


def test_several_schemas():
    test, wkt = schema_support.load_test_schema(), schema_support.load_wkt_schema()
    # The first schema's type wins a name both have; every other name is found.
    both = quelta.Registry(wkt, test)
    assert both.message("google.protobuf.Any") is wkt.message_descs["google.protobuf.Any"]
    assert both.message("quelta.test.ext.Base") is test.message_descs["quelta.test.ext.Base"]
    assert both.extension("quelta.test.ext.e_int32") is test.extensions["quelta.test.ext.e_int32"]
    assert quelta.Registry(test, wkt).message("google.protobuf.Any") is test.message_descs["google.protobuf.Any"]
    empty = quelta.Registry()
    assert empty.message("google.protobuf.Any") is None and empty.extension("quelta.test.ext.e_int32") is None


def test_extensions_of_a_type_loaded_twice(schema):
    # Types are matched by full name: an extension serves a second loading
    # of its extendee, through the registry and as an item key.
    again = quelta.load_descriptor_set(schema_support.schema_set())
    ext = quelta.Registry(schema).extension_for(again["quelta.test.ext.Base"]._desc, 100)
    assert ext is schema.extensions["quelta.test.ext.e_int32"]
    m = again["quelta.test.ext.Base"]()
    m[ext] = 3
    assert m[ext] == 3 and m.to_binary() == bytes.fromhex("a00603")


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda r, s: r.message(b"quelta.test.ext.Base"), "message name must be str, not bytes"),
        (lambda r, s: r.message(None), "message name must be str, not NoneType"),
        (lambda r, s: r.extension(1), "extension name must be str, not int"),
        (lambda r, s: r.extension_for(s["quelta.test.ext.Base"], 100), "descriptor must be a DescMessage, not type"),
        (lambda r, s: r.extension_for("quelta.test.ext.Base", 100), "descriptor must be a DescMessage, not str"),
        (lambda r, s: r.extension_for(s["quelta.test.ext.Base"]._desc, "100"), "field number must be int, not str"),
        (lambda r, s: quelta.Registry(s.message_descs), "Registry\\(\\) takes Schema objects, got dict"),
    ],
)
def test_wrong_argument_types(schema, registry, call, text):
    with pytest.raises(TypeError, match=f"^{text}$"):
        call(registry, schema)
