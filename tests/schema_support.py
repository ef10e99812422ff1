"""The test schemas (tests/schemas/**/*.proto) compiled by protoc, loaded both
into quelta classes and into Google protobuf classes (the oracle).

protoc runs once per change of the inputs: its output is cached under
build/test-schemas/, keyed by a hash of protoc's version, the include paths
and the contents of every input file.
"""

from __future__ import annotations

import functools
import hashlib
import os
import subprocess
import tempfile
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from quelta._schema import Schema, load_descriptor_set

ROOT = Path(__file__).resolve().parent.parent
SCHEMA_DIR = ROOT / "tests" / "schemas"
CACHE_DIR = ROOT / "build" / "test-schemas"
STD_INCLUDE = Path("/usr/include")

WKT_FILES = (
    "google/protobuf/any.proto",
    "google/protobuf/duration.proto",
    "google/protobuf/empty.proto",
    "google/protobuf/field_mask.proto",
    "google/protobuf/struct.proto",
    "google/protobuf/timestamp.proto",
    "google/protobuf/wrappers.proto",
)


def compile_protos(files: Iterable[str], include_dirs: Iterable[Path]) -> bytes:
    """A serialized FileDescriptorSet of `files` (paths relative to an include
    dir) with everything they import."""
    files = sorted(files)
    include_dirs = [Path(p) for p in include_dirs]
    key = hashlib.sha256()
    key.update(subprocess.run(["protoc", "--version"], check=True, capture_output=True).stdout)
    for inc in include_dirs:
        key.update(b"I\0" + str(inc).encode() + b"\0")
    for f in files:
        key.update(b"F\0" + f.encode() + b"\0" + _find(f, include_dirs).read_bytes())
    out = CACHE_DIR / f"{key.hexdigest()[:24]}.binpb"
    if out.exists():
        return out.read_bytes()
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    # A private name, then an atomic rename: concurrent runs never see half a file.
    fd, tmp = tempfile.mkstemp(dir=CACHE_DIR, suffix=".tmp")
    os.close(fd)
    try:
        args = ["protoc", "--include_imports", f"--descriptor_set_out={tmp}"]
        args += [f"-I{inc}" for inc in include_dirs]
        proc = subprocess.run(args + files, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"protoc failed:\n{proc.stderr}")
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return out.read_bytes()


def _find(name: str, include_dirs: list[Path]) -> Path:
    for inc in include_dirs:
        if (inc / name).is_file():
            return inc / name
    raise FileNotFoundError(f"{name} not found under {', '.join(map(str, include_dirs))}")


def schema_files() -> list[str]:
    return sorted(p.relative_to(SCHEMA_DIR).as_posix() for p in SCHEMA_DIR.rglob("*.proto"))


@functools.cache
def schema_set() -> bytes:
    """Every test schema with its imports (the well-known types among them)."""
    return compile_protos(schema_files(), [SCHEMA_DIR, STD_INCLUDE])


@functools.cache
def wkt_set() -> bytes:
    """The standard's own well-known-type files."""
    return compile_protos(WKT_FILES, [STD_INCLUDE])


@functools.cache
def load_test_schema() -> Schema:
    return load_descriptor_set(schema_set(), module="quelta_test_schemas")


@functools.cache
def load_wkt_schema() -> Schema:
    return load_descriptor_set(wkt_set(), module="quelta_wkt")


class GoogleClasses:
    """Google protobuf message classes of one descriptor set, built in a
    private pool so they never clash with protobuf's default pool."""

    def __init__(self, data: bytes) -> None:
        from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

        self.pool = descriptor_pool.DescriptorPool()
        self.descriptor_set = fds = descriptor_pb2.FileDescriptorSet.FromString(data)
        # --include_imports writes every file after the files it imports.
        for fp in fds.file:
            self.pool.AddSerializedFile(fp.SerializeToString())
        self._get_class = message_factory.GetMessageClass
        self._classes: dict[str, type] = {}

    def __getitem__(self, full_name: str) -> type:
        cls = self._classes.get(full_name)
        if cls is None:
            cls = self._get_class(self.pool.FindMessageTypeByName(full_name))
            self._classes[full_name] = cls
        return cls

    def extension(self, full_name: str) -> Any:
        """The pool's FieldDescriptor of an extension, with the classes of the
        types it names made (protobuf needs them to parse its values)."""
        ext = self.pool.FindExtensionByName(full_name)
        self[ext.containing_type.full_name]
        if ext.message_type is not None:
            self[ext.message_type.full_name]
        return ext

    def enum(self, full_name: str) -> Any:
        """The pool's EnumDescriptor (protobuf makes no enum classes)."""
        return self.pool.FindEnumTypeByName(full_name)


@functools.cache
def google_test_classes() -> GoogleClasses:
    return GoogleClasses(schema_set())


@functools.cache
def google_wkt_classes() -> GoogleClasses:
    return GoogleClasses(wkt_set())
