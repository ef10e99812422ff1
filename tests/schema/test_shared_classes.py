"""A file loaded again with the same name, content, imports and module gives
the descriptors and classes made before (so repeated loads do not grow and
schemas share the files they both import); anything else makes classes of
its own, whose texts tell them apart."""

from __future__ import annotations

import itertools
import threading

import pytest
from google.protobuf import descriptor_pb2

import quelta
import schema_support
from quelta import _schema

_names = itertools.count()

ANY_USER = """
syntax = "proto3";
package {package};
import "google/protobuf/any.proto";
message Box {{ google.protobuf.Any any = 1; Kind kind = 2; }}
enum Kind {{ KIND_NONE = 0; }}
"""


def _compile(tmp_path, sources: dict[str, str]) -> bytes:
    tmp_path.mkdir(parents=True, exist_ok=True)
    for name, text in sources.items():
        (tmp_path / name).write_text(text)
    return schema_support.compile_protos(list(sources), [tmp_path, schema_support.STD_INCLUDE])


def _unique_module() -> str:
    # Classes no other test has made.
    return f"shared_{next(_names)}"


def test_a_set_loaded_again_gives_the_same_classes():
    data, module = schema_support.schema_set(), _unique_module()
    first = quelta.load_descriptor_set(data, module=module)
    cached = len(_schema._cache)
    again = quelta.load_descriptor_set(data, module=module)
    assert len(_schema._cache) == cached  # nothing new is kept
    assert again is not first
    for part in ("files", "messages", "enums", "message_descs", "enum_descs", "extensions"):
        a, b = getattr(first, part), getattr(again, part)
        assert list(a) == list(b) and all(a[k] is b[k] for k in a), part
    # In another order (here reversed), the files load to the same classes.
    fds = descriptor_pb2.FileDescriptorSet.FromString(data)
    fds.file.reverse()
    reordered = quelta.load_descriptor_set(fds, module=module)
    assert list(reordered.files) == [f.name for f in fds.file]
    assert all(reordered.messages[k] is v for k, v in first.messages.items())
    # Another module makes classes of its own.
    other = quelta.load_descriptor_set(data, module=_unique_module())
    assert other["quelta.test.p3.Scalars"] is not first["quelta.test.p3.Scalars"]


def test_schemas_share_the_files_they_both_import(tmp_path):
    a = quelta.load_descriptor_set(_compile(tmp_path, {"a.proto": ANY_USER.format(package="a")}))
    b = quelta.load_descriptor_set(_compile(tmp_path, {"b.proto": ANY_USER.format(package="b")}))
    Any = a["google.protobuf.Any"]
    assert b["google.protobuf.Any"] is Any and a.message_descs["google.protobuf.Any"] is Any._desc
    box = b["b.Box"](any=Any(type_url="type.googleapis.com/a.Box", value=a["a.Box"](kind=0).to_binary()))
    assert b["b.Box"].from_binary(box.to_binary()) == box
    assert quelta.Registry(a, b).message("google.protobuf.Any") is Any._desc


def test_other_content_or_imports_make_other_classes_that_print_apart(tmp_path):
    one = _compile(tmp_path / "1", {"dep.proto": "syntax = 'proto3'; message Dep { int32 a = 1; }",
                                    "top.proto": "syntax = 'proto3'; import 'dep.proto'; message Top { Dep d = 1; }"})
    # The same top.proto over another dep.proto: its classes must be new too.
    two = _compile(tmp_path / "2", {"dep.proto": "syntax = 'proto3'; message Dep { int64 a = 1; }",
                                    "top.proto": "syntax = 'proto3'; import 'dep.proto'; message Top { Dep d = 1; }"})
    s1, s2 = quelta.load_descriptor_set(one), quelta.load_descriptor_set(two)
    for name in ("Dep", "Top"):
        c1, c2 = s1[name], s2[name]
        assert c1 is not c2 and c1.__qualname__ == c2.__qualname__ == name
        assert str(c1) != str(c2)
    # The first loading of a file has its name as module, a later different
    # one a numbered name beside it.
    assert s1["Top"].__module__.split("#")[0] == s2["Top"].__module__.split("#")[0] == "top.proto"
    with pytest.raises(TypeError) as e:
        s1["Top"](d=s2["Dep"]()).to_binary()
    assert str(s1["Dep"]) in str(e.value) and str(s2["Dep"]) in str(e.value)


def test_nested_names_and_modules(tmp_path):
    module = _unique_module()
    # Two files of one module with a type of one name: the second file's
    # classes get a module text of their own.
    data = _compile(tmp_path, {
        "x.proto": "syntax = 'proto3'; package x; message M { message N { enum E { E0 = 0; } } }",
        "y.proto": "syntax = 'proto3'; package y; message M {}",
    })  # fmt: skip
    s = quelta.load_descriptor_set(data, module=module)
    assert (s["x.M.N"].__qualname__, s["x.M.N.E"].__qualname__) == ("M.N", "M.N.E")
    assert (s["x.M"].__module__, s["x.M.N.E"].__module__, s["y.M"].__module__) == (module, module, f"{module}#2")
    assert quelta.load_descriptor_set(data, module=module)["y.M"] is s["y.M"]


def test_a_failed_load_keeps_nothing():
    fds = descriptor_pb2.FileDescriptorSet()
    name = f"failed_{next(_names)}.proto"
    fds.file.add(name=name, package="failed", syntax="proto3").message_type.add(name="M").field.add(
        name="a", number=-1, type=5, label=1
    )
    for _ in range(2):  # nothing was cached: the same set fails again
        with pytest.raises(ValueError, match="number -1 is out of range"):
            quelta.load_descriptor_set(fds)
    # Nor did it take the module text of its classes.
    fds.file[0].message_type[0].field[0].number = 1
    assert quelta.load_descriptor_set(fds)["failed.M"].__module__ == name


def test_threads_loading_one_set_get_one_set_of_classes():
    data, module = schema_support.schema_set(), _unique_module()
    start = threading.Barrier(8)
    results, errors = [], []

    def load():
        start.wait()
        try:
            results.append(quelta.load_descriptor_set(data, module=module))
        except BaseException as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=load) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 8
    first = results[0]
    for s in results[1:]:
        assert all(s.messages[k] is v for k, v in first.messages.items())
        assert all(s.extensions[k] is v for k, v in first.extensions.items())


def test_import_cycles_are_refused():
    fds = descriptor_pb2.FileDescriptorSet()
    for name, dep in (("a.proto", "b.proto"), ("b.proto", "a.proto")):
        fds.file.add(name=name, dependency=[dep], syntax="proto3")
    with pytest.raises(ValueError, match="file 'a.proto' imports itself through the files it imports"):
        quelta.load_descriptor_set(fds)
