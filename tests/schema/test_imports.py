"""What the references of a file resolve against: its own types and those of
the files it imports, directly or not, and no other file's of the set, even
where another file defines the same name; and what loading a long chain of
imports takes at its peak."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2 as pb

from quelta import _schema, load_descriptor_set

T = pb.FieldDescriptorProto.Type
L = pb.FieldDescriptorProto.Label


def _file(name, *imports, syntax="proto2", messages=(), enums=(), extensions=()):
    return pb.FileDescriptorProto(name=name, package="p", syntax=syntax, dependency=imports, message_type=messages,
                                  enum_type=enums, extension=extensions)  # fmt: skip


def _message(name, *fields, nested=()):
    return pb.DescriptorProto(name=name, field=fields, nested_type=nested)


def _field(type, type_name, label=L.LABEL_OPTIONAL, name="f"):
    return pb.FieldDescriptorProto(name=name, number=1, type=type, type_name=type_name, label=label)


def _enum(name, value, number):
    return pb.EnumDescriptorProto(name=name, value=[pb.EnumValueDescriptorProto(name=value, number=number)])


def _int32(name, number):
    return pb.FieldDescriptorProto(name=name, number=number, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL)


def _map_holder():
    """p.A with the map entry type p.A.VEntry."""
    entry = _message("VEntry", _int32("key", 1), _int32("value", 2))
    entry.options.map_entry = True
    return _message("A", nested=[entry])


A = _message("A")
B_TO_A = _message("B", _field(T.TYPE_MESSAGE, ".p.A"))
ENUM = _field(T.TYPE_ENUM, ".p.E")
E_FROM_1, E_FROM_0 = _enum("E", "X", 1), _enum("E", "Z", 0)  # a proto3 field without presence takes only the second
HOLDS_E = _message("C", ENUM)
HOLDS_E_NAMED = _message("C", _field(None, ".p.E"))  # of no type, naming an enum: an enum
UNKNOWN_A = "field p.B.f refers to unknown message type 'p.A'"
LACKS = ("; the descriptor set lacks 'gone.proto' (imported by b.proto): write it with "
         "`protoc --include_imports --descriptor_set_out=FILE`, which adds the files imported")  # fmt: skip
# Which E a file saw, told by what refused the set (a part of the texts).
TWICE = "type p.E is defined twice"
NOT_ZERO = "cannot be of enum p.E, whose first value is not 0"


def _exact(text):
    return "^" + re.escape(text) + "$"


RESOLVED = [
    # (the files, in the set's order; a pattern of the error, None where it loads)
    ([_file("a.proto", messages=[A]), _file("b.proto", "a.proto"), _file("c.proto", "b.proto", messages=[B_TO_A])],
     None),
    ([_file("a.proto", messages=[A]), _file("b.proto", messages=[B_TO_A])], _exact(UNKNOWN_A)),
    ([_file("a.proto", messages=[A]), _file("b.proto", messages=[B_TO_A]), _file("c.proto", "a.proto", "b.proto")],
     _exact(UNKNOWN_A)),
    ([_file("a.proto", messages=[A]), _file("b.proto", "gone.proto", messages=[B_TO_A])], _exact(UNKNOWN_A + LACKS)),
    ([_file("a.proto", enums=[E_FROM_0]), _file("b.proto", messages=[_message("B", ENUM)])],
     _exact("field p.B.f refers to unknown enum type 'p.E'")),
    ([_file("a.proto", messages=[_map_holder()]),
      _file("b.proto", messages=[_message("B", _field(T.TYPE_MESSAGE, ".p.A.VEntry", L.LABEL_REPEATED))])],
     _exact("field p.B.f refers to unknown message type 'p.A.VEntry'")),
    ([_file("a.proto", messages=[A]), _file("b.proto", extensions=[pb.FieldDescriptorProto(
        name="x", number=100, type=T.TYPE_INT32, label=L.LABEL_OPTIONAL, extendee=".p.A")])],
     _exact("extension p.x extends unknown message type 'p.A'")),
    ([_file("a.proto", messages=[A]),
      _file("b.proto", "a.proto", messages=[_message("B", _field(T.TYPE_MESSAGE, ".p.Nope"))])],
     _exact("field p.B.f refers to unknown message type 'p.Nope'")),
    # A name that several files define: the set is refused, by the checks of
    # the type a file sees, else as a name defined twice.
    ([_file("a.proto", enums=[E_FROM_1]), _file("b.proto", enums=[E_FROM_0]),
      _file("c.proto", "b.proto", syntax="proto3", messages=[HOLDS_E])], re.escape(TWICE)),
    ([_file("a.proto", enums=[E_FROM_0]), _file("b.proto", enums=[E_FROM_1]),
      _file("c.proto", "b.proto", syntax="proto3", messages=[HOLDS_E])], re.escape(NOT_ZERO)),
    ([_file("a.proto", enums=[E_FROM_1]),
      _file("b.proto", "a.proto", syntax="proto3", enums=[E_FROM_0], messages=[HOLDS_E_NAMED])], re.escape(TWICE)),
    ([_file("a.proto", enums=[E_FROM_1]), _file("b.proto", enums=[E_FROM_0]),
      _file("c.proto", "a.proto", "b.proto", syntax="proto3", messages=[HOLDS_E_NAMED])], re.escape(TWICE)),
    ([_file("a.proto", enums=[E_FROM_1]), _file("b.proto", enums=[E_FROM_0]),
      _file("c.proto", "b.proto", "a.proto", syntax="proto3", messages=[HOLDS_E_NAMED])], re.escape(NOT_ZERO)),
]  # fmt: skip


@pytest.mark.parametrize(
    ("files", "error"),
    RESOLVED,
    ids=["imported indirectly", "not imported", "imported by a sibling", "not imported, an import missing",
         "enum", "map entry", "extendee", "defined nowhere", "only the unseen one refused", "only the seen one refused",
         "its own over an import's", "the last import's", "the last import's, imports swapped"],
)  # fmt: skip
@pytest.mark.parametrize("copied", [True, False], ids=["types copied", "types indexed"])
def test_references_resolve_against_the_files_imported(monkeypatch, copied, files, error):
    # A file that sees few files copies their types, one that sees many
    # looks them up in an index of the set: both see the same.
    if not copied:
        monkeypatch.setattr(_schema, "_COPY_AT_MOST", 0, raising=False)
    fds = pb.FileDescriptorSet(file=files)
    if error is None:
        schema = load_descriptor_set(fds)
        assert schema.message_descs["p.B"].fields[0].value.message is schema.message_descs["p.A"]
    else:
        with pytest.raises(ValueError, match=error):
            load_descriptor_set(fds)


def _chain(n):
    """n files, each with a message holding one of the file before, which it imports."""
    files = []
    for i in range(n):
        m = _message(f"M{i}", _int32("a", 1))
        if i:
            m.field.add(name="prev", number=2, type=T.TYPE_MESSAGE, label=L.LABEL_OPTIONAL, type_name=f".c.M{i - 1}")
        # The record is copied into the file: it is complete first.
        fp = pb.FileDescriptorProto(name=f"c{i}.proto", package="c", syntax="proto3", message_type=[m])
        if i:
            fp.dependency.append(f"c{i - 1}.proto")
        files.append(fp)
    return pb.FileDescriptorSet(file=files).SerializeToString()


def test_a_long_chain_of_imports_takes_little_more_than_it_keeps():
    # Each file once kept a copy of every name it sees until the whole set
    # was checked: for a chain, memory growing with the square of its length.
    code = (
        "import sys, tracemalloc\n"
        "import quelta, quelta._factory\n"  # the accelerator loaded before the count
        "data = sys.stdin.buffer.read()\n"
        "tracemalloc.start()\n"
        "schema = quelta.load_descriptor_set(data)\n"
        "held, peak = tracemalloc.get_traced_memory()\n"
        "linked = all(schema.message_descs[f'c.M{i}'].fields[1].value.message is schema.message_descs[f'c.M{i - 1}']\n"
        "             for i in range(1, len(schema.messages)))\n"
        "print(len(schema.messages), held, peak, linked)\n"
    )
    # Under make sanitize, without the leak check at exit: the classes live
    # on by design, and walking them would take most of the run.
    env = dict(os.environ, QUELTA_LSAN_CHECK="0")
    out = subprocess.run([sys.executable, "-c", code], input=_chain(2000), capture_output=True, check=True,
                         env=env).stdout
    types, held, peak, linked = out.split()
    types, held, peak = int(types), int(held), int(peak)
    assert types == 2000 and linked == b"True"
    assert peak <= 2.5 * held, f"peak {peak / 2**20:.1f} MiB for {held / 2**20:.1f} MiB held"
