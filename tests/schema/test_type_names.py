"""Type names and extendees written without the leading dot, as sets made by
hand (with descriptor_pb2, say) or by tools other than protoc may write them:
read relative to the scope of their field or extension, the innermost scope
first, as Google's pools read them, and what protoc refuses besides in the
names and numbers that a set's files share. Each case is asked of Google's
C++ pool (protoc, reading the set with --descriptor_set_in) and of its
Python pool (pure Python or upb, whichever is installed)."""

from __future__ import annotations

import functools
import itertools
import json
import subprocess
import tempfile
from pathlib import Path

import pytest
from google.protobuf import descriptor_pb2 as pb
from google.protobuf import descriptor, descriptor_pool, json_format, message_factory
from google.protobuf.internal import api_implementation

from quelta import _descriptors as d
from quelta import _schema, load_descriptor_set

T = pb.FieldDescriptorProto.Type
L = pb.FieldDescriptorProto.Label
_names = itertools.count()


def _file(name, package, *imports, public=(), messages=(), enums=(), extensions=(), services=()):
    """A proto2 file; `public`: the indexes of its public imports."""
    return pb.FileDescriptorProto(name=name, package=package, syntax="proto2", dependency=imports,
                                  public_dependency=public, message_type=messages, enum_type=enums,
                                  extension=extensions,
                                  service=[pb.ServiceDescriptorProto(name=n) for n in services])  # fmt: skip


def _message(name, *fields, nested=(), enums=(), extensions=()):
    return pb.DescriptorProto(name=name, field=fields, nested_type=nested, enum_type=enums, extension=extensions)


def _ref(name, type_name, number=1, type=T.TYPE_MESSAGE, label=L.LABEL_OPTIONAL, **kw):
    field = pb.FieldDescriptorProto(name=name, number=number, type_name=type_name, label=label, **kw)
    if type is not None:
        field.type = type
    return field


def _int32(name, number):
    return pb.FieldDescriptorProto(name=name, number=number, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL)


def _extension(name, number, extendee, type_name=""):
    if type_name:
        return _ref(name, type_name, number, extendee=extendee)
    return pb.FieldDescriptorProto(name=name, number=number, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL,
                                   extendee=extendee)


def _base():
    base = _message("Base")
    base.extension_range.add(start=100, end=200)
    return base


def _map_entry(name, value_type_name):
    entry = _message(name, _int32("key", 1), _ref("value", value_type_name, 2))
    entry.options.map_entry = True
    return entry


def _enum(name, *values):
    return pb.EnumDescriptorProto(name=name, value=[pb.EnumValueDescriptorProto(name=v, number=0) for v in values])


# Two messages C: b.C at the root, a.b.C in package a.b; each with a field
# of its own, so that a value read by the other type is lost.
ROOT_C = _file("root.proto", "b", messages=[_message("C", _int32("outer", 2))])
AB_C = _file("ab.proto", "a.b", messages=[_message("C", _int32("inner", 1))])


def _u(*fields, imports=("root.proto", "ab.proto"), messages=(), **kw):
    """u.proto (package a) with a.U of `fields`, and `messages`."""
    return _file("u.proto", "a", *imports, messages=[_message("U", *fields), *messages], **kw)


RESOLVED_TO_ABC = "it is resolved to 'a.b.C', which is not defined as a type"
NOT_A_MESSAGE = "field a.U.e refers to 'a.E', which is an enum type, not a message type"
# Package a.b.x, so a.b is a package, for whoever sees it.
ABX = _file("abx.proto", "a.b.x", messages=[_message("D")])

CASES = [
    # (what, the files, each field's or extension's type (an extension's:
    # (extendee, type)) or the start of the error, where the Python pool
    # resolves otherwise: {implementation: what it resolves})
    ("a.b.C over b.C", [ROOT_C, AB_C, _u(_ref("c", "b.C"))], {"a.U.c": "a.b.C"}, {}),
    ("only a.b.C, of an imported package", [AB_C, _u(_ref("c", "b.C"), imports=["ab.proto"])],
     {"a.U.c": "a.b.C"}, {}),
    # Only what the file sees counts: a.b.C of a file it does not import is no candidate.
    ("a.b.C unseen", [ROOT_C, AB_C, _u(_ref("c", "b.C"), imports=["root.proto"])], {"a.U.c": "b.C"},
     {"upb": {"a.U.c": "a.b.C"}}),
    ("a leading dot kept", [ROOT_C, AB_C, _u(_ref("c", ".b.C"))], {"a.U.c": "b.C"}, {}),
    ("nested, innermost first", [_file("n.proto", "a", messages=[_message("C"), _message(
        "Outer", nested=[_message("C"), _message("Mid", nested=[_message(
            "Inner", _ref("c", "Outer.C"), _ref("d", "C", 2), _ref("e", "Mid", 3))])])])],
     {"a.Outer.Mid.Inner.c": "a.Outer.C", "a.Outer.Mid.Inner.d": "a.Outer.C", "a.Outer.Mid.Inner.e": "a.Outer.Mid"},
     {}),
    # A compound name's first component decides its scope: b of "b.C" found
    # as a message or a package, a.b.C must be there (upb and pure Python
    # look the whole name up in each scope, and take b.C).
    ("first part a message without C", [ROOT_C, _u(_ref("c", "b.C"), imports=["root.proto"],
                                                   messages=[_message("b")])],
     "field a.U.c refers to unknown message type 'b.C': " + RESOLVED_TO_ABC + "; the innermost scope is searched "
     "first: use a leading dot ('.b.C') for the outermost", {"upb": {"a.U.c": "b.C"}, "python": {"a.U.c": "b.C"}}),
    ("first part a package without C", [ROOT_C, ABX, _u(_ref("c", "b.C"), imports=["root.proto", "abx.proto"])],
     "field a.U.c refers to unknown message type 'b.C': " + RESOLVED_TO_ABC,
     {"upb": {"a.U.c": "b.C"}, "python": {"a.U.c": "b.C"}}),
    # The first part is looked up among the names of the file, of its
    # imports and of their public imports: not among those of a file that
    # only an import imports.
    ("first part a package of an import's import", [
        ABX, _file("mid.proto", "m", "abx.proto"), ROOT_C, _u(_ref("c", "b.C"), imports=["mid.proto", "root.proto"])],
     {"a.U.c": "b.C"}, {}),
    ("a simple name of an import's import", [
        _file("ac.proto", "a", messages=[_message("C")]), _file("mid.proto", "m", "ac.proto"),
        _file("c.proto", "", messages=[_message("C")]), _u(_ref("c", "C"), imports=["mid.proto", "c.proto"])],
     {"a.U.c": "C"}, {"upb": {"a.U.c": "a.C"}}),
    # In package a.b: a.b.x, which only an import's import declares, is
    # passed over for a.x of the import's public import.
    ("an import's public import over its import", [
        _file("hidden.proto", "a.b.x.q", messages=[_message("D")]), _file("ax.proto", "a.x", messages=[_message("C")]),
        _file("mid.proto", "m", "ax.proto", "hidden.proto", public=[0]),
        _file("u.proto", "a.b", "mid.proto", messages=[_message("U", _ref("c", "x.C"))])],
     {"a.b.U.c": "a.x.C"}, {}),
    # A service is a scope too: b.C is looked up in it, where it fails.
    ("first part a service", [ROOT_C, _u(_ref("c", "b.C"), imports=["root.proto"], services=["b"])],
     "field a.U.c refers to unknown message type 'b.C': " + RESOLVED_TO_ABC,
     {"upb": {"a.U.c": "b.C"}, "python": {"a.U.c": "b.C"}}),
    ("first part a service of an import", [ROOT_C, _file("s.proto", "a", services=["b"]),
                                           _u(_ref("c", "b.C"), imports=["root.proto", "s.proto"])],
     "field a.U.c refers to unknown message type 'b.C': " + RESOLVED_TO_ABC,
     {"upb": {"a.U.c": "b.C"}, "python": {"a.U.c": "b.C"}}),
    ("nested, first part shadowed", [_file("n.proto", "a", messages=[_message("Outer", nested=[
        _message("C"), _message("Mid", nested=[_message("Outer"), _message("Inner", _ref("c", "Outer.C"))])])])],
     "field a.Outer.Mid.Inner.c refers to unknown message type 'Outer.C': it is resolved to 'a.Outer.Mid.Outer.C'",
     {"upb": {"a.Outer.Mid.Inner.c": "a.Outer.C"}, "python": {"a.Outer.Mid.Inner.c": "a.Outer.C"}}),
    # An enum value a.b is no scope: the search goes on outward.
    ("first part an enum value", [ROOT_C, _u(_ref("c", "b.C"), imports=["root.proto"], enums=[_enum("E", "b")])],
     {"a.U.c": "b.C"}, {}),
    ("defined nowhere", [_u(_ref("c", "Nope"), imports=[])], "field a.U.c refers to unknown message type 'Nope'", {}),
    ("extendees", [AB_C, _u(imports=["ab.proto"], messages=[_base(), _message("V", extensions=[
        _extension("y", 101, "Base", "b.C")])], extensions=[_extension("x", 100, "Base")])],
     {"a.x": ("a.Base", None), "a.V.y": ("a.Base", "a.b.C")}, {}),
    # An extendee is the first name found of any kind, and must be a message.
    ("an extendee that is a field", [_u(imports=[], messages=[_base(), _message("V", _int32("Base", 1), extensions=[
        _extension("y", 101, "Base")])])],
     "extension a.V.y extends 'Base': it is resolved to 'a.V.Base', which is a field, not a message type",
     {"upb": {"a.V.y": ("a.Base", None)}, "python": {"a.V.y": ("a.Base", None)}}),
    ("an extension outside the extension ranges", [_u(imports=[], messages=[_base()], extensions=[
        _extension("x", 300, "Base")])],
     "extension a.x: a.Base does not declare 300 as an extension number", {"python": {"a.x": ("a.Base", None)}}),
    # With `type` left out, the type named tells message from enum: the
    # enum a.E, not the message E at the root.
    ("an enum, type left out", [_file("e.proto", "", messages=[_message("E")]),
                                _u(_ref("e", "E", type=None), imports=["e.proto"], enums=[_enum("E", "Z")])],
     {"a.U.e": "a.E"}, {}),
    ("an enum, type message", [_u(_ref("e", "E", type=T.TYPE_MESSAGE), imports=[], enums=[_enum("E", "Z")])],
     NOT_A_MESSAGE, {"upb": {"a.U.e": "a.E"}, "python": {"a.U.e": "a.E"}}),
    ("an enum, type group", [_u(_ref("e", "E", type=T.TYPE_GROUP), imports=[], enums=[_enum("E", "Z")])],
     NOT_A_MESSAGE, {"python": {"a.U.e": "a.E"}}),
    # A package is no other file's type or other name.
    ("a package named as a message", [_file("m.proto", "a", messages=[_message("b")]),
                                      _file("u.proto", "a.b", "m.proto")],
     "file u.proto: the package 'a.b' is also the name of a type in file m.proto", {"upb": {}, "python": {}}),
    ("a package named as an enum value", [_file("m.proto", "a", enums=[_enum("E", "b")]),
                                          _file("u.proto", "a.b", "m.proto")],
     "file u.proto: the package 'a.b' is also the name of a value of enum a.E in file m.proto", {"upb": {}, "python": {}}),
    # A map field: its entry type and the entry's value type, named in the
    # entry's own scope.
    ("map", [ROOT_C, AB_C, _file("u.proto", "a", "root.proto", "ab.proto", messages=[_message(
        "U", _ref("c", "CEntry", label=L.LABEL_REPEATED), nested=[_map_entry("CEntry", "b.C")])])],
     {"a.U.c": "a.b.C"}, {}),
]  # fmt: skip


def _types_of_google(files):
    """What a Google pool of the Python package resolves: as in CASES, or
    None where it refuses the set."""
    pool = descriptor_pool.DescriptorPool()
    try:
        for fp in files:
            pool.AddSerializedFile(fp.SerializeToString())
    except (TypeError, KeyError):  # upb's refusal, pure Python's
        return None
    out = {}

    def named(field):
        entry = field.message_type  # pure Python's pool puts an enum there when the type says message
        if isinstance(entry, descriptor.Descriptor) and entry.GetOptions().map_entry:
            field = entry.fields_by_name["value"]
        t = field.message_type or field.enum_type
        return None if t is None else t.full_name

    def walk(messages):
        for m in messages:
            if not m.GetOptions().map_entry:
                out.update({f.full_name: named(f) for f in m.fields if named(f) is not None})
                walk(m.nested_types)
                out.update({x.full_name: (x.containing_type.full_name, named(x)) for x in m.extensions})

    for fp in files:
        f = pool.FindFileByName(fp.name)
        walk(f.message_types_by_name.values())
        out.update({x.full_name: (x.containing_type.full_name, named(x)) for x in f.extensions_by_name.values()})
    return out


@functools.cache
def _types_of_cpp(data):
    """What Google's C++ pool (protoc's) resolves of a serialized set: its
    output writes every name resolved, for the Python pool to read."""
    files = pb.FileDescriptorSet.FromString(data).file
    with tempfile.TemporaryDirectory() as tmp:
        given, written = Path(tmp, "in.binpb"), Path(tmp, "out.binpb")
        given.write_bytes(data)
        args = ["protoc", f"--descriptor_set_in={given}", f"--descriptor_set_out={written}", "--include_imports"]
        if subprocess.run([*args, files[-1].name], capture_output=True).returncode != 0:
            return None
        return _types_of_google(pb.FileDescriptorSet.FromString(written.read_bytes()).file)


def _type_name(value):
    if isinstance(value, d.DescFieldValueMap):
        value = value.value
    t = getattr(value, "message", None) or getattr(value, "enum", None) or value
    return t.type_name if isinstance(t, (d.DescMessage, d.DescEnum)) else None


def _types_of_quelta(schema):
    out = {}
    for name, m in schema.message_descs.items():
        out.update({f"{name}.{f.name}": _type_name(f.value) for f in m.fields if _type_name(f.value) is not None})
    for name, x in schema.extensions.items():
        out[name] = (x.extendee.type_name, _type_name(x.value))
    return out


@pytest.mark.parametrize(("files", "resolved", "google"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("copied", [True, False], ids=["types copied", "types indexed"])
def test_names_without_the_dot_resolve_as_googles_pools_resolve_them(monkeypatch, files, resolved, google, copied):
    fds = pb.FileDescriptorSet(file=files)
    refused = isinstance(resolved, str)
    assert _types_of_cpp(fds.SerializeToString()) == (None if refused else resolved)
    theirs = google.get(api_implementation.Type(), None if refused else resolved)
    assert _types_of_google(files) == theirs
    # The scope of a file that sees many files is an index of the set's types (test_imports).
    if not copied:
        monkeypatch.setattr(_schema, "_COPY_AT_MOST", 0)
    if refused:
        with pytest.raises(ValueError) as e:
            load_descriptor_set(fds, module=f"names_{next(_names)}")
        assert str(e.value).startswith(resolved), str(e.value)
    else:
        assert _types_of_quelta(load_descriptor_set(fds, module=f"names_{next(_names)}")) == resolved


def test_a_value_reads_as_in_googles_pool():
    # Read as b.C, the message a.b.C that Google's pool writes loses `inner`.
    fds = pb.FileDescriptorSet(file=[ROOT_C, AB_C, _u(_ref("c", "b.C"))])
    pool = descriptor_pool.DescriptorPool()
    for fp in fds.file:
        pool.AddSerializedFile(fp.SerializeToString())
    U = message_factory.GetMessageClass(pool.FindMessageTypeByName("a.U"))
    data = json_format.Parse('{"c": {"inner": 150}}', U()).SerializeToString()
    ours = load_descriptor_set(fds, module=f"names_{next(_names)}")["a.U"].from_binary(data)
    assert json.loads(ours.to_json()) == {"c": {"inner": 150}}
    assert ours.to_binary() == data
