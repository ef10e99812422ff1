"""The native sources are layered: src/module is the base and includes no other
subsystem except in module.cpp, the file that composes the module, and no
subsystem reaches one that includes it back."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^#include "([a-z_]+)/', re.M)


def includes():
    graph = {}
    for d in sorted(p for p in SRC.iterdir() if p.is_dir()):
        for f in d.iterdir():
            if f.suffix in (".h", ".cpp") and not (d.name == "module" and f.name == "module.cpp"):
                graph.setdefault(d.name, set()).update(set(INCLUDE.findall(f.read_text())) - {d.name})
    return graph


def test_the_base_includes_no_other_subsystem():
    assert includes()["module"] == set()


def test_no_subsystem_includes_one_that_includes_it_back():
    graph = includes()
    done, path = set(), []

    def visit(node):
        assert node not in path, "include cycle: " + " -> ".join(path[path.index(node):] + [node])
        if node in done:
            return
        path.append(node)
        for n in sorted(graph.get(node, ())):
            visit(n)
        path.pop()
        done.add(node)

    for node in graph:
        visit(node)
