"""The layering holds at link level too: an object file of one folder of
src/ uses only symbols defined in its own folder or in folders it includes
(directly or not), so no layer calls into one above it. module/module.cpp,
the file that composes the module, is the one exception. Read from the
object files of the CMake builds under build/."""

import shutil
import subprocess
from pathlib import Path

from test_layers import SRC, includes

BUILD = SRC.parent / "build"
COMPOSER = ("module", "module.cpp")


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


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for n in graph.get(todo.pop(), ()):
            if n not in seen:
                seen.add(n)
                todo.append(n)
    return seen


def upward_uses(objects, graph):
    table = {key: symbols(o) for key, o in objects.items()}
    homes = {}
    for (folder, _), (defined, _) in table.items():
        for name in defined:
            homes.setdefault(name, set()).add(folder)
    faults = []
    for (folder, source), (_, undefined) in sorted(table.items()):
        if (folder, source) == COMPOSER:
            continue
        allowed = reachable(graph, folder) | {folder}
        for name in sorted(undefined):
            where = homes.get(name)
            if where and not where & allowed:
                faults.append(f"{folder}/{source} uses {demangled(name)} from {', '.join(sorted(where))}")
    return faults


def demangled(name):
    if shutil.which("c++filt") is None:
        return name
    return subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip() or name


def test_no_folder_uses_a_symbol_of_a_folder_above_it():
    assert shutil.which("nm"), "nm (binutils) is needed to read the object files"
    builds = object_sets()
    assert builds, f"no object files of the module under {BUILD}: build it first (make build)"
    graph = includes()
    for build, objects in builds.items():
        faults = upward_uses(objects, graph)
        assert not faults, f"{build}:\n" + "\n".join(faults)
