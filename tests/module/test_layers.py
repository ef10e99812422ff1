"""The native sources are layered. Each folder of src/ stands on one floor of
FLOORS and may include only folders on the floors below its own: an include
of a folder beside it or above it fails. module/module.cpp, the file that
composes the module, is the one file that may include every folder.
test_link_layers.py holds the object files to the same table."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

# Bottom up.
FLOORS = (
    ("module",),                                        # the base: entry, state, allocator, what the codecs share
    ("bitset", "descriptor", "oneof", "wkt_registry"),  # presence, descriptor tables, Oneof, well-known text forms
    ("nativemessage",),                                 # the message object
    ("parser", "reverse_buffer"),                       # the binary codec
    ("json_sink", "json_parse"),                        # the JSON codec
    ("bindings",),                                      # the methods and module functions over the codecs
)
COMPOSER = ("module", "module.cpp")

FLOOR = {folder: n for n, floor in enumerate(FLOORS) for folder in floor}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def misplaced(folder, used):
    """Why `folder` may not use `used`, or None when it may."""
    if used == folder:
        return None
    for f in (folder, used):
        if f not in FLOOR:
            return f"{f} is on no floor"
    if FLOOR[used] < FLOOR[folder]:
        return None
    return f"{used} is {'beside' if FLOOR[used] == FLOOR[folder] else 'above'} {folder}"


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def included_folders(path):
    """The folder of src/ of each file `path` includes, with the include's text."""
    for text in INCLUDE.findall(path.read_text()):
        target = path.parent / text
        if not target.is_file():
            target = SRC / text
        target = target.resolve()
        if target.is_relative_to(SRC):
            yield target.relative_to(SRC).parts[0], text


def test_every_folder_stands_on_one_floor():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert sum(map(len, FLOORS)) == len(FLOOR), "a folder on two floors"
    assert folders == set(FLOOR), f"on no floor: {sorted(folders - set(FLOOR))}, gone: {sorted(set(FLOOR) - folders)}"
    assert all(len(p.relative_to(SRC).parts) > 1 for p in sources()), "a source outside every folder of src/"
    assert SRC.joinpath(*COMPOSER).is_file()


def test_includes_go_only_to_floors_below():
    faults = []
    for path in sources():
        parts = path.relative_to(SRC).parts
        if parts == COMPOSER:
            continue
        for used, text in included_folders(path):
            why = misplaced(parts[0], used)
            if why:
                faults.append(f'src/{"/".join(parts)} includes "{text}": {why}')
    assert not faults, "\n".join(faults)
