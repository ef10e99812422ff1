"""The README's "Using it" section: its code blocks in order, its .proto
files written and its protoc command run, so that its Python blocks can be
run as written (tests/schema/test_readme.py in this interpreter,
tests/install/test_install.py in a fresh install)."""

from __future__ import annotations

import re
import shlex
import subprocess
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def using_it_blocks(readme: Path = README) -> list[tuple[str, str]]:
    """(language, code) of every fenced block of the section, in order."""
    section = readme.read_text(encoding="utf-8").split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def prepare(workdir: Path, readme: Path = README) -> list[str]:
    """Writes the section's .proto files into `workdir` and runs its shell
    commands there; returns its Python blocks."""
    python = []
    for lang, code in using_it_blocks(readme):
        if lang == "proto":
            # The file's name is its first line: "// shop.proto".
            (workdir / code.split("\n", 1)[0].removeprefix("//").strip()).write_text(code)
        elif lang == "sh":
            subprocess.run(shlex.split(code), check=True, capture_output=True, cwd=workdir)
        else:
            assert lang == "python", lang
            python.append(code)
    return python
