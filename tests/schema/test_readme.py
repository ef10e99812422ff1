"""The README's "Using it" section, run as written: its .proto file through
its protoc command, then its Python blocks in order in one namespace."""

from __future__ import annotations

import re
import shlex
import subprocess
from pathlib import Path


README = Path(__file__).resolve().parents[2] / "README.md"


def using_it_blocks() -> list[tuple[str, str]]:
    section = README.read_text(encoding="utf-8").split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def test_using_it(tmp_path, monkeypatch):
    blocks = using_it_blocks()
    assert [lang for lang, _ in blocks][:3] == ["proto", "sh", "python"]
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for lang, code in blocks:
        if lang == "proto":
            # The file's name is its first line: "// shop.proto".
            (tmp_path / code.split("\n", 1)[0].removeprefix("//").strip()).write_text(code)
        elif lang == "sh":
            subprocess.run(shlex.split(code), check=True, capture_output=True)
        else:
            assert lang == "python"
            exec(compile(code, str(README), "exec"), namespace)
