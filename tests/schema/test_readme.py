"""The README's "Using it" section, run as written: its .proto files through
its protoc command, then its Python blocks in order in one namespace."""

from __future__ import annotations

from support import readme


def test_using_it(tmp_path, monkeypatch):
    langs = [lang for lang, _ in readme.using_it_blocks()]
    # The files and the protoc command come before the code that loads them.
    assert langs.index("python") > max(i for i, lang in enumerate(langs) if lang != "python")
    blocks = readme.prepare(tmp_path)
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for code in blocks:
        exec(compile(code, str(readme.README), "exec"), namespace)
