"""Loads a ``FileDescriptorSet`` written by protoc into quelta descriptors and
generated classes.

    schema = load_descriptor_set(open("set.binpb", "rb").read())
    Person = schema["example.Person"]

The set is read by this package's own binary codec (_descriptor_proto), so
loading needs no other package. Files are loaded one at a time, each after the
files it imports, and each file's types resolve against its own and those of
the files it imports, directly or not; a set made with ``protoc
--include_imports`` holds them all, so it loads on its own. A type name
without the leading dot (protoc always writes it) is read relative to the
scope of its field, the innermost first, as protoc reads it: among the names
that the file, the files it imports and their public imports declare.

A set need not come from protoc: every file and then the set as a whole pass
the checks of _checks (those of Google's descriptor pool) before any class is
made, so a set that would make classes lose or corrupt data is refused with a
ValueError, and a refused set leaves nothing behind.

Classes are made once per file: loading a file again with the same name, the
same content, the same imports and the same ``module`` gives the descriptors
and classes made before, from any thread, for the life of the process. So
repeated loads do not grow, and two schemas that import one file (the
well-known types, say) share its classes.

Every ``extend`` of the set, at file level or inside a message, becomes a
DescExtension in ``schema.extensions``; its value on a message is the item
``msg[ext]``. Extensions of a type with the MessageSet wire format
(``message_set_wire_format``) are not read: their values are kept in another
encoding, which the item access does not write.
"""

from __future__ import annotations

import codecs
import operator
import os
import threading
from collections.abc import Buffer, Callable, Container, Iterator, Mapping, Set
from typing import Any

from . import _checks
from . import _descriptor_proto
from . import _descriptors as d
from ._checks import LABEL_REPEATED, LABEL_REQUIRED, TYPE_BYTES, TYPE_ENUM, TYPE_GROUP, TYPE_MESSAGE, TYPE_STRING
from ._message import Message

__all__ = ["Schema", "load_descriptor_set"]

_NOT_PACKABLE = frozenset({TYPE_STRING, TYPE_GROUP, TYPE_MESSAGE, TYPE_BYTES})

_SET_NAME = "google.protobuf.FileDescriptorSet"

# How protoc writes a set that loads on its own, for the errors that need one.
_PROTOC = "protoc --include_imports --descriptor_set_out=FILE"
_WRITE_A_SET = f"protoc writes the set of .proto files with `{_PROTOC} file.proto`; pass the bytes of FILE"


class Schema(Mapping):
    """The types of one loaded descriptor set, by full name (no leading dot).

    A read-only mapping from full name to class: the messages' first, then
    the enums'. ``messages`` and ``enums`` hold the generated classes,
    ``message_descs`` and ``enum_descs`` their descriptors, ``extensions``
    the DescExtension records, ``files`` the DescFile per path.
    """

    __slots__ = ("files", "messages", "enums", "message_descs", "enum_descs", "extensions")

    def __init__(
        self,
        files: dict[str, d.DescFile],
        message_descs: dict[str, d.DescMessage],
        enum_descs: dict[str, d.DescEnum],
        messages: dict[str, type],
        enums: dict[str, type],
        extensions: dict[str, d.DescExtension] | None = None,
    ) -> None:
        self.files = files
        self.message_descs = message_descs
        self.enum_descs = enum_descs
        self.messages = messages
        self.enums = enums
        self.extensions = {} if extensions is None else extensions

    def __getitem__(self, full_name: str) -> type:
        if full_name in self.messages:
            return self.messages[full_name]
        if full_name in self.enums:
            return self.enums[full_name]
        raise KeyError(self._no_type(full_name))

    def __contains__(self, full_name: object) -> bool:
        return full_name in self.messages or full_name in self.enums

    def __iter__(self) -> Iterator[str]:
        yield from self.messages
        yield from self.enums

    def __len__(self) -> int:
        return len(self.messages) + len(self.enums)

    def get(self, full_name: object, default: Any = None) -> Any:
        # Without the KeyError's text, which a miss here does not need.
        if full_name in self.messages:
            return self.messages[full_name]
        return self.enums.get(full_name, default)

    def _no_type(self, name: object) -> str:
        text = f"{name!r} is no type of the schema: names are full names, with the package"
        if isinstance(name, str) and name:
            short = name.lstrip(".")
            ends = [full for full in self if full == short or full.endswith("." + short)]
            if len(ends) == 1:
                return f"{text}; did you mean {ends[0]!r}?"
        return text

    def __repr__(self) -> str:
        return (
            f"<Schema: {len(self.files)} files, {len(self.messages)} messages, {len(self.enums)} enums, "
            f"{len(self.extensions)} extensions>"
        )


def load_descriptor_set(data: Any, *, module: str | None = None) -> Schema:
    """Descriptors and classes for every message and enum type of a set.

    ``data`` is the serialized set (bytes-like) or a ``FileDescriptorSet``
    message: a quelta one, or Google protobuf's. ``module`` becomes the
    classes' ``__module__``; by default it is the name of each type's file
    (see quelta._factory for the whole rule).
    """
    if module is not None and not isinstance(module, str):
        raise TypeError(f"module must be a str or None, not {type(module).__name__}")
    FileDescriptorSet, FileDescriptorProto = _descriptor_proto.classes()
    if isinstance(data, Message) and type(data)._desc.type_name == _SET_NAME:
        data = data.to_binary()
    elif not isinstance(data, Buffer):
        # Google protobuf's message, told by its descriptor: this package
        # never imports protobuf.
        if getattr(getattr(data, "DESCRIPTOR", None), "full_name", None) != _SET_NAME:
            hint = f": {_WRITE_A_SET}" if isinstance(data, (str, os.PathLike)) else ""
            raise TypeError(
                f"expected a serialized FileDescriptorSet or a FileDescriptorSet, got {type(data).__name__}{hint}"
            )
        data = data.SerializeToString()
    try:
        files = FileDescriptorSet.from_binary(data, ignore_unknown_fields=True).file
    except ValueError as e:
        raise ValueError(_not_a_set(data, e)) from None
    protos: dict[str, tuple[bytes, Any]] = {}
    for i, raw in enumerate(files):
        try:
            fp = FileDescriptorProto.from_binary(raw, ignore_unknown_fields=True)
        except ValueError as e:
            raise ValueError(_not_a_file(i, raw, e)) from None
        first = protos.get(fp.name)
        if first is not None:
            # Sets are merged by concatenation (`cat a.binpb b.binpb`), so the
            # files they share come twice: read once. Other bytes may still
            # say the same: source info and options the loader does not read
            # are not in the record. The first copy is kept, its bytes the key.
            if first[0] == raw or _descriptor_proto.read_alike(first[1], fp):
                continue
            raise ValueError(f"file {fp.name!r} appears twice in the descriptor set, with different contents")
        protos[fp.name] = (raw, fp)
    return _load(protos, module)


def _not_a_set(data: Any, error: ValueError) -> str:
    try:
        view = memoryview(data).cast("B")
    except TypeError:
        return f"expected a serialized FileDescriptorSet ({error}): {_WRITE_A_SET}"
    head = bytes(view[:256])
    if _is_text(head, whole=len(view) <= 256):
        return f"expected a serialized FileDescriptorSet, got text (a .proto file?): {_WRITE_A_SET}"
    shown = repr(head[:16]) + ("..." if len(view) > 16 else "")
    return f"expected a serialized FileDescriptorSet, got {len(view)} bytes {shown} ({error}): {_WRITE_A_SET}"


def _is_text(head: bytes, *, whole: bool) -> bool:
    # UTF-8 without control characters but tab and line ends; a cut may end
    # inside a character.
    try:
        text = codecs.getincrementaldecoder("utf-8")().decode(head, final=whole)
    except UnicodeDecodeError:
        return False
    return bool(text) and all(c in "\t\n\r" or " " <= c < "\x7f" or c > "\x9f" for c in text)


def _not_a_file(index: int, raw: bytes, error: ValueError) -> str:
    name = _descriptor_proto.file_name(raw)
    which = f"file #{index + 1} of the descriptor set" if name is None else f"file '{name}'"
    if isinstance(error, UnicodeDecodeError):
        record = _descriptor_proto.raw_file(raw)
        text = None if record is None else _checks.not_utf8(record, which)
        return text or f"{which}: the text {bytes(error.object)!r} is not UTF-8 text"
    return f"{which} is not a serialized FileDescriptorProto ({error})"


def _load(protos: dict[str, tuple[bytes, Any]], module: str | None) -> Schema:
    """The Schema of a set's files: file name -> (its serialized
    FileDescriptorProto, the parsed record), in the set's order.

    A set loads whole or not at all: classes are made only once every file
    and the set as a whole passed their checks, so a refused set leaves no
    classes (which would live on), no cache entry and no module name."""
    order = _dependency_order(protos)
    with _cache_lock:
        loaded: dict[str, _File] = {}
        new: dict[tuple[str, bytes, tuple[_File | None, ...], str | None], _Loader] = {}
        scope: _Scope | None = None  # made for the first file read: a set found in the cache needs none
        for name in order:
            raw, fp = protos[name]
            imports = tuple(loaded.get(dep) for dep in fp.dependency)
            key = (name, bytes(raw), imports, module)
            f = _cache.get(key)
            if f is None:
                scope = scope or _Scope(order, loaded)
                loader = new[key] = _Loader(fp, imports, module)
                f = loader.read(scope)
            loaded[name] = f
        del scope  # what only reading needed
        files = [loaded[name] for name in protos]
        _checks.check_set(files)
        try:
            for loader in new.values():  # imports first
                loader.make_classes()
            schema = _schema(files)
            for key in new:
                _cache[key] = new[key].out
        except BaseException:
            # A failure at any point (out of memory among them) keeps none
            # of the set's files.
            for key in new:
                _cache.pop(key, None)
                new[key].out.release()
            raise
    return schema


def _dependency_order(protos: dict[str, tuple[bytes, Any]]) -> list[str]:
    """The files of a set, each after the files of the set it imports, else
    in the set's order (protoc's order is already one)."""
    order: list[str] = []
    state: dict[str, bool] = {}  # False while its imports are visited, True once placed

    def visit(name: str) -> None:
        if state.get(name) is True:
            return
        if name in state:
            raise ValueError(f"file {name!r} imports itself through the files it imports")
        state[name] = False
        for dep in protos[name][1].dependency:
            if dep in protos:
                visit(dep)
        state[name] = True
        order.append(name)

    for name in protos:
        visit(name)
    return order


class _File:
    """What loading one file made: its descriptors and classes, in the order
    of declaration, and what the files importing it resolve against."""

    __slots__ = (
        "file", "imports", "public", "dependencies", "messages", "enums", "extensions", "message_classes",
        "enum_classes", "map_entries", "message_sets", "extension_ranges", "symbols", "map_entries_used",
        "map_entries_stray", "claim",
    )  # fmt: skip

    def __init__(
        self, file: d.DescFile, imports: tuple[_File | None, ...], public: tuple[_File, ...], dependencies: list[str]
    ) -> None:
        self.file = file
        self.imports = imports
        # Its public imports (`import public`) of the set: whoever imports
        # this file sees their names as if it imported them itself (_Scope.seen).
        self.public = public
        self.dependencies = dependencies  # the names of the imports
        self.messages: dict[str, d.DescMessage] = {}
        self.enums: dict[str, d.DescEnum] = {}
        self.extensions: dict[str, d.DescExtension] = {}
        self.message_classes: dict[str, type] = {}
        self.enum_classes: dict[str, type] = {}
        # Map entry types by full name (DescriptorProto): a map field's key
        # and value; no class is made for them.
        self.map_entries: dict[str, Any] = {}
        # The message types with the MessageSet wire format.
        self.message_sets: set[str] = set()
        # Full name -> the (start, end) extension number ranges of each
        # message type that declares some, end excluded.
        self.extension_ranges: dict[str, list[tuple[int, int]]] = {}
        # The full names the file defines, the map entry types its map
        # fields use (_checks.check_file) and those of its own they do not.
        self.symbols: dict[str, tuple[str, str | None]] = {}
        self.map_entries_used: Set[str] = frozenset()
        self.map_entries_stray: tuple[str, ...] = ()
        # (module, qualnames) that its classes took (_factory.class_module).
        self.claim: tuple[str, list[str]] | None = None

    def release(self) -> None:
        """Gives back the module name of classes that are not kept."""
        if self.claim is not None:
            _factory().release_module(*self.claim)
            self.claim = None

    def missing(self) -> list[tuple[str, str]]:
        """(file, the file that imports it) for each import of the closure
        that the set lacks."""
        out: dict[tuple[str, str], None] = {}
        for f in self.closure():
            for dep, imported in zip(f.dependencies, f.imports):
                if imported is None:
                    out[(dep, f.file.name)] = None
        return list(out)

    def closure(self) -> list[_File]:
        """This file and every file it imports, directly or not."""
        out: dict[int, _File] = {}
        todo = [self]
        while todo:
            f = todo.pop()
            if id(f) not in out:
                out[id(f)] = f
                todo += [i for i in f.imports if i is not None]
        return list(out.values())


# (file name, its serialized FileDescriptorProto, the _File of each import
# or None where the set lacks it, module) -> _File. One lock serializes
# every load, so that threads loading the same file get one set of classes.
_cache: dict[tuple[str, bytes, tuple[_File | None, ...], str | None], _File] = {}
_cache_lock = threading.Lock()


# A file being read that sees at most this many files (itself and those it
# imports, directly or not) gets a copy of their types, as fast to look up
# as its own; one that sees more looks them up in one index of the set's
# types, so that a long chain of imports copies nothing per file.
_COPY_AT_MOST = 16


class _Scope:
    """What the file being read sees of the types of its set: its own and
    those of the files it imports, directly or not (its _File.closure());
    where several of these define a name, its own type of that name, else
    that of the first file of its closure, as when each file copied the
    types of its closure."""

    def __init__(self, order: list[str], loaded: dict[str, _File]) -> None:
        # The files so far, the first len(loaded) of `order`, are taken in
        # (given a bit) when a file that imports some of them is read.
        self.order = order
        self.loaded = loaded
        self.files: list[_File] = []  # by bit
        self.masks: dict[_File, int] = {}  # the bits of a file and of the files it imports
        # The bits of a file and of the files it imports publicly, directly or not.
        self.public_masks: dict[_File, int] = {}
        # The index of the first `indexed` files: full name -> the bit of the
        # file that defines it, or -1 for a name that several files define (a
        # set the checks refuse, though reading may fail first), with their
        # bits in `clashes`; per kind (_KINDS), full name -> type.
        self.indexed = 0
        self.owners: dict[str, int] = {}
        self.clashes: dict[str, list[int]] = {}
        self.kinds: tuple[Any, ...] = ({}, {}, {}, set(), {})
        # Package name -> the bits of the files of the first
        # `packages_indexed` whose package is it or within it.
        self.packages_indexed = 0
        self.package_bits: dict[str, int] = {}

    def visible(self, f: _File) -> tuple[Any, ...]:
        """The types that file `f`, being read, sees by full name: messages,
        enums, map entries (their DescriptorProto), the names of the message
        sets and the extension ranges (as in _KINDS)."""
        imports = f.imports
        if imports.count(None) == len(imports):  # none of the set's files
            return f.messages, f.enums, f.map_entries, f.message_sets, f.extension_ranges
        files, masks, public_masks = self.files, self.masks, self.public_masks
        for name in self.order[len(files) : len(self.loaded)]:
            g = self.loaded[name]
            bit = 1 << len(files)
            mask = public = bit
            for i in g.imports:
                if i is not None:
                    mask |= masks[i]
            for i in g.public:
                public |= public_masks[i]
            files.append(g)
            masks[g] = mask
            public_masks[g] = public
        mask = 0
        for i in imports:
            if i is not None:
                mask |= masks[i]
        if mask.bit_count() < _COPY_AT_MOST:
            kinds: tuple[Any, ...] = ({}, {}, {}, set(), {})
            for g in reversed(f.closure()):  # its own last, over the others
                _add_types(kinds, g)
            return kinds
        self._index()
        return tuple(_Visible(kind, values, mask, f, self) for kind, values in zip(_KINDS, self.kinds))

    def seen(self, f: _File, own: dict[str, str]) -> _Seen:
        """What the names of file `f`, being read (after visible), written
        without the leading dot are looked up among: the names that it and
        the files it imports declare, and those of their public imports,
        directly or not; not those of a file that only an import imports.
        `own` holds what `f` declares other than types and packages. Looked
        up in the index of the set whatever the number of files: protoc
        writes no such names, so only sets made otherwise pay for it."""
        mask = 0
        for i in f.imports:
            if i is not None:
                mask |= self.public_masks[i]
        self._index()
        bits = self.package_bits
        for bit in range(self.packages_indexed, len(self.files)):
            for name in _packages_of(self.files[bit]):
                bits[name] = bits.get(name, 0) | 1 << bit
        self.packages_indexed = len(self.files)
        return _Seen(f, own, mask, self)

    def _index(self) -> None:
        owners = self.owners
        for bit in range(self.indexed, len(self.files)):
            f = self.files[bit]
            # Every type of a file is among the full names it defines.
            if owners.keys().isdisjoint(f.symbols):
                owners.update(dict.fromkeys(f.symbols, bit))
            else:
                for name in f.symbols:
                    first = owners.setdefault(name, bit)
                    if first != bit:
                        if first >= 0:
                            owners[name] = -1
                            self.clashes[name] = [first]
                        self.clashes[name].append(bit)
            _add_types(self.kinds, f)
        self.indexed = len(self.files)

    def owner(self, name: str, view: _Visible) -> _File | None:
        """The file whose type of `view`'s kind `view` sees for a name that
        several files define: of those it sees, the first in the closure of
        its file."""
        mask, kind = view.mask, view.kind
        seen = [self.files[bit] for bit in self.clashes[name] if mask >> bit & 1]
        seen = [f for f in seen if name in kind(f)]
        if len(seen) < 2:
            return seen[0] if seen else None
        return next(f for f in view.file.closure() if f in seen)


# The kinds of types of a _File that a file being read looks up.
_KINDS = tuple(map(operator.attrgetter, ("messages", "enums", "map_entries", "message_sets", "extension_ranges")))


def _add_types(kinds: tuple[Any, ...], f: _File) -> None:
    """Adds the types of `f` to tables of each of _KINDS, over those there."""
    messages, enums, map_entries, message_sets, extension_ranges = kinds
    messages.update(f.messages)
    enums.update(f.enums)
    map_entries.update(f.map_entries)
    message_sets |= f.message_sets
    extension_ranges.update(f.extension_ranges)


def _packages_of(f: _File) -> set[str]:
    parts = f.file.package.split(".") if f.file.package else []
    return {".".join(parts[:n]) for n in range(1, len(parts) + 1)}


class _Packages:
    """The packages a file being read sees among those of many files: its
    own, then those of the files of `mask` (see _Scope.seen)."""

    __slots__ = ("own", "bits", "mask")

    def __init__(self, own: set[str], bits: dict[str, int], mask: int) -> None:
        self.own = own
        self.bits = bits
        self.mask = mask

    def __contains__(self, name: str) -> bool:  # type: ignore[override]
        return name in self.own or self.bits.get(name, 0) & self.mask != 0


class _Visible:
    """The types of one kind that a file being read sees, by full name: its
    own, then those of the files of `mask` in the index of the set (see
    _Scope). It has the lookups that the loader and _checks make: ``in``,
    and ``get`` for the kinds held in dicts."""

    __slots__ = ("kind", "own", "values", "owners", "mask", "file", "scope")

    def __init__(self, kind: Callable[[_File], Any], values: Any, mask: int, file: _File, scope: _Scope) -> None:
        self.kind = kind
        self.own = kind(file)
        self.values = values
        self.owners = scope.owners
        self.mask = mask
        self.file = file
        self.scope = scope

    def get(self, name: str, default: Any = None) -> Any:
        value = self.own.get(name)
        if value is None:
            bit = self.owners.get(name)
            if bit is None:
                return default
            if bit >= 0:
                value = self.values.get(name) if self.mask >> bit & 1 else None
            else:
                owner = self.scope.owner(name, self)
                value = None if owner is None else self.kind(owner)[name]
        return default if value is None else value

    def __contains__(self, name: str) -> bool:
        if name in self.own:
            return True
        bit = self.owners.get(name)
        if bit is None:
            return False
        if bit >= 0:
            return self.mask >> bit & 1 == 1 and name in self.values
        return self.scope.owner(name, self) is not None


# What a name can name that a name's first component can be looked up inside.
_SCOPES = frozenset({"message", "enum", "package", "service"})


class _Seen:
    """The names that the names of one file written without the leading dot
    are looked up among, by full name (see _Scope.seen)."""

    __slots__ = ("file", "own", "packages", "mask", "scope")

    def __init__(self, f: _File, own: dict[str, str], mask: int, scope: _Scope) -> None:
        self.file = f
        self.own = own
        self.packages = _Packages(_packages_of(f), scope.package_bits, mask)
        self.mask = mask
        self.scope = scope

    def kind(self, name: str) -> str | None:
        """What `name` names: "message" (map entries too), "enum",
        "package", "service", "field", "oneof", "enum value", "extension",
        or None where it names nothing."""
        f = self.file
        if name in f.messages or name in f.map_entries:
            return "message"
        if name in f.enums:
            return "enum"
        what = self.own.get(name)
        if what is not None:
            return what
        scope = self.scope
        bit = scope.owners.get(name)
        if bit is not None:
            # Of a name that several files define (a set the checks refuse),
            # the first of them seen.
            for b in (bit,) if bit >= 0 else scope.clashes[name]:
                if self.mask >> b & 1:
                    g = scope.files[b]
                    what = g.symbols[name][0]
                    if what == "type":
                        return "enum" if name in g.enums else "message"
                    return what
        return "package" if name in self.packages else None


def _schema(files: list[_File]) -> Schema:
    """The Schema of a set's files, once the set passed its checks."""
    descs: dict[str, d.DescFile] = {}
    message_descs: dict[str, d.DescMessage] = {}
    enum_descs: dict[str, d.DescEnum] = {}
    messages: dict[str, type] = {}
    enums: dict[str, type] = {}
    extensions: dict[str, d.DescExtension] = {}
    for f in files:
        descs[f.file.name] = f.file
        message_descs.update(f.messages)
        enum_descs.update(f.enums)
        messages.update(f.message_classes)
        enums.update(f.enum_classes)
        extensions.update(f.extensions)
    return Schema(descs, message_descs, enum_descs, messages, enums, extensions)


class _Loader:
    """Four passes over one file: declare every type (so references resolve
    in any order, recursion included), then, once the file passed its checks,
    read the fields and the extensions (read), and, once the set passed its
    checks, make classes (make_classes)."""

    def __init__(self, fp: Any, imports: tuple[_File | None, ...], module: str | None) -> None:
        self.fp = fp
        self.module = module
        self.factory = _factory()
        file = d.DescFile(name=fp.name, package=fp.package, syntax=fp.syntax or "proto2")
        public = []
        for i in fp.public_dependency:
            if not 0 <= i < len(imports):
                has = f"{len(imports)} import{'' if len(imports) == 1 else 's'}"
                raise ValueError(f"file {fp.name}: public import #{i} is out of range: it has {has}")
            if imports[i] is not None:
                public.append(imports[i])
        self.out = _File(file, imports, tuple(public), fp.dependency)
        self.proto3 = file.syntax == "proto3"
        # Full name -> (DescriptorProto, parent DescMessage or None) of the
        # file's own messages, map entries excluded.
        self.protos: dict[str, tuple[Any, d.DescMessage | None]] = {}
        # Enum defaults name a member, which exists only once the classes do.
        self.enum_defaults: list[tuple[d.DescFieldValueEnum, str]] = []
        # (FieldDescriptorProto, scope prefix) of every extension.
        self.extension_protos: list[tuple[Any, str]] = []

    def read(self, types: _Scope) -> _File:
        out, fp = self.out, self.fp
        scope = fp.package + "." if fp.package else ""
        for ep in fp.enum_type:
            out.file.enums.append(self._declare_enum(ep, scope, None))
        self.extension_protos += [(ext, scope) for ext in fp.extension]
        for mp in fp.message_type:
            m = self._declare_message(mp, scope, None)
            if m is not None:
                out.file.messages.append(m)
        # What the file's references resolve against: its own types and those
        # of the files it imports, directly or not.
        self.messages, self.enums, self.map_entries, self.message_sets, self.extension_ranges = types.visible(out)
        self._resolve_names(types)
        out.symbols, out.map_entries_used = _checks.check_file(fp, self.messages, self.enums, self.map_entries)
        out.map_entries_stray = tuple(name for name in out.map_entries if name not in out.map_entries_used)
        for full_name, (proto, parent) in self.protos.items():
            self._define_message(full_name, proto, parent)
        for ext, scope in self.extension_protos:
            self._define_extension(ext, scope)
        for value, name in self.enum_defaults:
            _enum_value(value.enum, name)  # refused before any class is made
        # Only make_classes runs from here on: what reading needed goes.
        self.protos = self.extension_protos = None
        self.messages = self.enums = self.map_entries = self.message_sets = self.extension_ranges = None
        return out

    def make_classes(self) -> None:
        out, factory = self.out, self.factory
        qualnames = [factory.qualname(x) for x in (*out.enums.values(), *out.messages.values())]
        module = factory.class_module(self.module or out.file.name, qualnames)
        try:
            out.claim = (module, qualnames)
            out.enum_classes = factory.make_classes(out.enums.values(), (), module=module)
            for value, name in self.enum_defaults:
                value.default = getattr(value.enum.type, _enum_value(value.enum, name).local_name)
            out.message_classes = factory.make_classes((), out.messages.values(), module=module)
        except BaseException:
            out.claim = None
            factory.release_module(module, qualnames)
            raise

    # -- pass 1: declarations --------------------------------------------------
    # Names defined twice are refused by the checks that follow: here a later
    # one only replaces an earlier one.

    def _declare_enum(self, ep: Any, scope: str, parent: d.DescMessage | None) -> d.DescEnum:
        full_name = scope + ep.name
        names = self.factory.enum_local_names(ep.name, [v.name for v in ep.value])
        values = [d.DescEnumValue(name=v.name, number=v.number, local_name=n) for v, n in zip(ep.value, names)]
        file = self.out.file
        e = d.DescEnum(type_name=full_name, values=values, open=self.proto3, file=file, parent=parent)
        self.out.enums[full_name] = e
        return e

    def _declare_message(self, mp: Any, scope: str, parent: d.DescMessage | None) -> d.DescMessage | None:
        full_name = scope + mp.name
        options = mp.options
        if options is not None and options.message_set_wire_format:
            self.out.message_sets.add(full_name)
        if mp.extension_range:
            self.out.extension_ranges[full_name] = [(r.start, r.end) for r in mp.extension_range]
        if options is not None and options.map_entry:
            self.out.map_entries[full_name] = mp
            return None
        # Allocated now, initialised in pass 2: fields of other types (and of
        # this one) must be able to refer to it before its own fields exist.
        m = d.DescMessage.__new__(d.DescMessage)
        self.out.messages[full_name] = m
        self.protos[full_name] = (mp, parent)
        inner = full_name + "."
        m.nested_enums = [self._declare_enum(ep, inner, m) for ep in mp.enum_type]
        self.extension_protos += [(ext, inner) for ext in mp.extension]
        m.nested_messages = []
        for np in mp.nested_type:
            n = self._declare_message(np, inner, m)
            if n is not None:
                m.nested_messages.append(n)
        return m

    # -- names written without the leading dot ----------------------------------

    def _resolve_names(self, types: _Scope) -> None:
        """Rewrites each type name and extendee of the file that lacks the
        leading dot as the full name it resolves to (".a.b.C"), so that every
        later lookup, the checks' too, reads a full name. protoc always writes
        the dot; hand-made sets need not."""
        self.types, self.seen = types, None  # what the names are looked up among: made when a name needs it
        fp = self.fp
        self._resolve_scope(fp.package, fp.message_type, fp.extension)
        self.types = self.seen = None

    def _resolve_scope(self, scope: str, messages: Any, extensions: Any) -> None:
        """The names of the messages and extensions declared in `scope`."""
        for xp in extensions:
            where = f"{scope}.{xp.name}" if scope else xp.name
            name = xp.extendee
            if name and name[0] != ".":
                xp.extendee = self._full_name(
                    name, scope, lambda: f"extension {where} extends unknown message type", f"extension {where} extends"
                )
            name = xp.type_name
            if name and name[0] != ".":
                xp.type_name = self._full_name(name, scope, _refers(xp, where))
        for mp in messages:
            inner = f"{scope}.{mp.name}" if scope else mp.name
            for field in mp.field:
                name = field.type_name
                if name and name[0] != ".":
                    field.type_name = self._full_name(name, inner, _refers(field, f"{inner}.{field.name}"))
            self._resolve_scope(inner, mp.nested_type, mp.extension)

    def _full_name(self, name: str, scope: str, refused: Callable[[], str], extendee: str | None = None) -> str:
        """The full name, with the dot, of a name written without it in
        `scope` (the message of a field, or the message or package that
        declares an extension), resolved as protoc resolves it, among what
        the file sees of its own and its imports' names (_Scope.seen): in
        each scope from the innermost outward, a simple name is taken where
        it names a type, or for an extendee (the text `extendee` begins its
        refusal) where it names anything, and then it must be a message; a
        compound name ("b.C") where its first component names a message, an
        enum, a package or a service (a.b), and then it must name a type
        there (a.b.C), else it is refused (upb and pure Python go on outward
        there and may take b.C: where Google's pools disagree, neither
        reading is guessed). A name no scope takes is read as a full name,
        and refused where it is read unless it is one."""
        seen = self.seen
        if seen is None:
            seen = self.seen = self.types.seen(self.out, self._own_names())
        first, dot, _ = name.partition(".")
        while scope:
            candidate = f"{scope}.{first}"
            kind = seen.kind(candidate)
            if dot:
                if kind in _SCOPES:
                    full = f"{scope}.{name}"
                    if seen.kind(full) in _TYPES:
                        return "." + full
                    raise self._unknown(
                        f"{refused()} {name!r}: it is resolved to {full!r}, which is not defined as a type; "
                        f"the innermost scope is searched first: use a leading dot ({'.' + name!r}) for the outermost"
                    )
            elif extendee is not None:
                if kind == "message":
                    return "." + candidate
                if kind is not None:
                    raise ValueError(
                        f"{extendee} {name!r}: it is resolved to {candidate!r}, which is {_KIND_NAMES[kind]}, "
                        "not a message type; the innermost scope is searched first: use the full name, "
                        "with a leading dot"
                    )
            elif kind in _TYPES:
                return "." + candidate
            scope = scope.rpartition(".")[0]
        return "." + name

    def _own_names(self) -> dict[str, str]:
        """What the file declares other than types and packages, by full
        name: its services, enum values, extensions, fields and oneofs."""
        fp = self.fp
        scope = fp.package + "." if fp.package else ""
        out = {scope + sp.name: "service" for sp in fp.service}
        todo = [(scope, fp.enum_type, fp.message_type, fp.extension)]
        while todo:
            scope, enums, messages, extensions = todo.pop()
            for ep in enums:
                for v in ep.value:  # in the scope around their enum
                    out[scope + v.name] = "enum value"
            for xp in extensions:
                out[scope + xp.name] = "extension"
            for mp in messages:
                inner = scope + mp.name + "."
                for o in mp.oneof_decl:
                    out[inner + o.name] = "oneof"
                for f in mp.field:
                    out[inner + f.name] = "field"
                todo.append((inner, mp.enum_type, mp.nested_type, mp.extension))
        return out

    # -- pass 2: fields ----------------------------------------------------------

    def _define_message(self, full_name: str, mp: Any, parent: d.DescMessage | None) -> None:
        m = self.out.messages[full_name]
        # The oneof of each field. A oneof that only carries a proto3
        # `optional` field is synthetic: such a field is an ordinary field
        # with explicit presence.
        if mp.oneof_decl:
            indexes = [
                fp.oneof_index if fp.HasField("oneof_index") and not fp.proto3_optional else None for fp in mp.field
            ]
        else:
            indexes = [None] * len(mp.field)  # a stray oneof_index was refused
        real = [False] * len(mp.oneof_decl)
        for i in indexes:
            if i is not None:
                real[i] = True
        # Fields and oneof groups share the attributes of the class.
        groups = [i for i in range(len(real)) if real[i]]
        names = self.factory.local_names([fp.name for fp in mp.field] + [mp.oneof_decl[i].name for i in groups])
        field_names, group_names = names[: len(mp.field)], dict(zip(groups, names[len(mp.field) :]))
        oneofs: list[d.DescOneof | None] = [
            d.DescOneof(name=o.name, local_name=group_names[i]) if real[i] else None
            for i, o in enumerate(mp.oneof_decl)
        ]
        fields = [
            self._field(full_name, fp, local, None if i is None else oneofs[i])
            for fp, local, i in zip(mp.field, field_names, indexes)
        ]
        nested_messages, nested_enums = m.nested_messages, m.nested_enums
        d.DescMessage.__init__(
            m,
            type_name=full_name,
            fields=fields,
            oneofs=[o for o in oneofs if o is not None],
            file=self.out.file,
            parent=parent,
            nested_messages=nested_messages,
            nested_enums=nested_enums,
        )

    def _field(self, owner: str, fp: Any, local_name: str, oneof: d.DescOneof | None) -> d.DescField:
        t = _checks.field_type(fp, self.enums) if fp.type_name else fp.type
        if fp.label == LABEL_REPEATED:
            presence = d.Presence.IMPLICIT
        else:
            presence = _singular_presence(fp, t, self.proto3, oneof is not None)
        # A singular field without presence has no default (refused by the checks).
        defaults = presence != d.Presence.IMPLICIT
        return d.DescField(
            number=fp.number,
            name=fp.name,
            local_name=local_name,
            json_name=fp.json_name or None,  # protoc writes one: "" is none
            presence=presence,
            value=self._value(f"{owner}.{fp.name}", fp, t, oneof, defaults),
        )

    def _value(self, where: str, fp: Any, t: int, oneof: d.DescOneof | None, defaults: bool = True) -> Any:
        """The value descriptor of a field or an extension of type `t`;
        without `defaults` its record has no default value."""
        if fp.label == LABEL_REPEATED:
            entry = self.map_entries.get(fp.type_name.lstrip(".")) if t == TYPE_MESSAGE else None
            if entry is not None:
                return self._map_value(where, entry)
            packed = False
            if t not in _NOT_PACKABLE:
                options = fp.options
                if options is not None and options.HasField("packed"):
                    packed = options.packed
                else:
                    packed = self.proto3
            return d.DescFieldValueList(
                element=self._element(where, fp, t), packed=packed, delimited_encoding=t == TYPE_GROUP
            )
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return d.DescFieldValueMessage(
                message=self._message_ref(where, fp.type_name), delimited_encoding=t == TYPE_GROUP, oneof=oneof
            )
        if t == TYPE_ENUM:
            value = d.DescFieldValueEnum(enum=self._enum_ref(where, fp.type_name), oneof=oneof)
            if defaults and fp.HasField("default_value"):
                self.enum_defaults.append((value, fp.default_value))
            return value
        default = None
        if defaults and fp.HasField("default_value"):
            default = _checks.scalar_default(where, t, fp.default_value)
        return d.DescFieldValueScalar(scalar=d.ScalarType(t), oneof=oneof, default=default)

    # -- pass 3: extensions ------------------------------------------------------

    def _define_extension(self, fp: Any, scope: str) -> None:
        full_name = scope + fp.name
        extendee_name = fp.extendee.lstrip(".")
        extendee = self.messages.get(extendee_name)
        if extendee is None:
            raise self._unknown(f"extension {full_name} extends unknown message type {extendee_name!r}")
        number = fp.number
        if not any(start <= number < end for start, end in self.extension_ranges.get(extendee_name, ())):
            raise ValueError(f"extension {full_name}: {extendee_name} does not declare {number} as an extension number")
        if extendee_name in self.message_sets:
            return
        self.out.extensions[full_name] = d.DescExtension(
            extendee=extendee,
            type_name=full_name,
            number=fp.number,
            name=fp.name,
            json_name=fp.json_name if fp.HasField("json_name") else None,
            value=self._value(full_name, fp, _checks.field_type(fp, self.enums), None),
        )

    def _map_value(self, where: str, entry: Any) -> d.DescFieldValueMap:
        # The entry passed _checks: fields 1 (a scalar key) and 2.
        by_number = {f.number: f for f in entry.field}
        key, value = by_number[1], by_number[2]
        element = self._element(where, value, _checks.field_type(value, self.enums))
        return d.DescFieldValueMap(key=d.ScalarType(key.type), value=element)

    def _element(self, where: str, fp: Any, t: int) -> Any:
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return self._message_ref(where, fp.type_name)
        if t == TYPE_ENUM:
            return self._enum_ref(where, fp.type_name)
        return d.ScalarType(t)

    def _message_ref(self, where: str, type_name: str) -> d.DescMessage:
        name = type_name.lstrip(".")
        m = self.messages.get(name)
        if m is None:
            raise self._unknown(f"field {where} refers to unknown message type {name!r}")
        return m

    def _enum_ref(self, where: str, type_name: str) -> d.DescEnum:
        name = type_name.lstrip(".")
        e = self.enums.get(name)
        if e is None:
            raise self._unknown(f"field {where} refers to unknown enum type {name!r}")
        return e

    def _unknown(self, text: str) -> ValueError:
        # Most often the set was written without the files it imports.
        missing = self.out.missing()
        if missing:
            lacks = ", ".join(f"{dep!r} (imported by {importer})" for dep, importer in missing)
            text += f"; the descriptor set lacks {lacks}: write it with `{_PROTOC}`, which adds the files imported"
        return ValueError(text)


# What a simple type name is taken as, looked up in a scope.
_TYPES = frozenset({"message", "enum"})


_KIND_NAMES = {
    "enum": "an enum", "package": "a package", "service": "a service", "field": "a field", "oneof": "a oneof",
    "enum value": "an enum value", "extension": "an extension",
}  # fmt: skip


def _refers(fp: Any, where: str) -> Callable[[], str]:
    """The start of the text that refuses the type name of field `fp`."""
    return lambda: f"field {where} refers to unknown {'enum' if fp.type == TYPE_ENUM else 'message'} type"


def _singular_presence(fp: Any, t: int, proto3: bool, in_oneof: bool) -> d.Presence:
    if fp.label == LABEL_REQUIRED:
        return d.Presence.LEGACY_REQUIRED
    if not proto3 or in_oneof or fp.proto3_optional or t in (TYPE_MESSAGE, TYPE_GROUP):
        return d.Presence.EXPLICIT
    return d.Presence.IMPLICIT


def _enum_value(e: d.DescEnum, value_name: str) -> d.DescEnumValue:
    for v in e.values:
        if v.name == value_name:
            return v
    raise ValueError(f"enum {e.type_name} has no value {value_name!r}")


def _factory() -> Any:
    # Imported on use: the factory loads the accelerator.
    from . import _factory

    return _factory
