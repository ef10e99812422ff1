"""The layering holds at link level too: an object file of one folder of
src/ uses only symbols defined in its own folder or in folders on the floors
below its own (test_layers.FLOORS), so no layer calls into one beside it or
above it. module/module.cpp, the file that composes the module, is the one
exception. Read from the object files of the CMake builds under build/."""

import shutil
import subprocess
from pathlib import Path

from test_layers import COMPOSER, SRC, misplaced

BUILD = SRC.parent / "build"


def object_sets():
    """Each build's objects of the current sources, by folder and file."""
    found = {}
    for root in sorted(BUILD.glob("*/CMakeFiles/quelta_core.dir/src")):
        objects = {}
        for o in sorted(root.glob("*/*.cpp.o")):
            folder, source = o.parent.name, o.name[: -len(".o")]
            # An object left from a source that is gone, or older than its
            # source (a build not remade since), does not count.
            src = SRC / folder / source
            if src.is_file() and o.stat().st_mtime >= src.stat().st_mtime:
                objects[(folder, source)] = o
        if objects:
            found[root.parents[2].name] = objects
    return found


def symbols(obj):
    """The symbols `obj` defines and those it uses without defining."""
    out = subprocess.run(["nm", "--format=posix", str(obj)], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind in "Uw":
            undefined.add(name)
        elif kind not in "aN?":
            defined.add(name)
    return defined, undefined


def misplaced_uses(objects):
    table = {key: symbols(o) for key, o in objects.items()}
    homes = {}
    for (folder, _), (defined, _) in table.items():
        for name in defined:
            homes.setdefault(name, set()).add(folder)
    faults = []
    for (folder, source), (_, undefined) in sorted(table.items()):
        if (folder, source) == COMPOSER:
            continue
        for name in sorted(undefined):
            # A symbol defined in several folders (an inline function or a
            # template each of them instantiates) may come from any of them.
            why = [misplaced(folder, home) for home in sorted(homes.get(name, ()))]
            if why and all(why):
                faults.append(f"{folder}/{source} uses {demangled(name)}: {'; '.join(why)}")
    return faults


def demangled(name):
    if shutil.which("c++filt") is None:
        return name
    return subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip() or name


def test_objects_use_only_symbols_of_floors_below():
    assert shutil.which("nm"), "nm (binutils) is needed to read the object files"
    builds = object_sets()
    assert builds, f"no object files of the module under {BUILD}: build it first (make build)"
    for build, objects in builds.items():
        faults = misplaced_uses(objects)
        assert not faults, f"{build}:\n" + "\n".join(faults)
