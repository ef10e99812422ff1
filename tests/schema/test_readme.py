"""The README's "Using it" section, run as written: its .proto files through
its protoc command, then its Python blocks in order in one namespace; and
what its "What it does not do" says, checked with the code."""

from __future__ import annotations

import pytest

from quelta import Oneof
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


def _unknown_fields_grouped(schema, wkt):
    # flag (7), ratio (6), flag of one oneof, relayed through a type that has
    # neither: the two records of 7 come back together, and ratio wins.
    O, Outside = schema["quelta.test.p3.Oneofs"], wkt["google.protobuf.Empty"]
    data = bytes.fromhex("3801 31000000000000f83f 3801")
    assert O.from_binary(data).other == Oneof("flag", True)
    relayed = Outside.from_binary(data).to_binary()
    assert relayed == bytes.fromhex("3801 3801 31000000000000f83f")
    assert O.from_binary(relayed).other == Oneof("ratio", 1.5)


def _float_beyond_float32_refused(schema, wkt):
    S = schema["quelta.test.p3.Scalars"]
    largest = 3.4028234663852886e38
    assert S(f_float=largest).to_binary() == S(f_float=3.4028235e38).to_binary() == b"\x15\xff\xff\x7f\x7f"
    for value, writers in ((1e39, ("to_binary", "to_json")), (3.4028235e38, ("to_json",))):
        for writer in writers:
            with pytest.raises(OverflowError):
                getattr(S(f_float=value), writer)()


@pytest.mark.parametrize(
    "opening, check",
    [
        ("Unknown fields are written grouped by number", _unknown_fields_grouped),
        ("A finite double beyond the float32 range in a `float` field is refused", _float_beyond_float32_refused),
    ],
    ids=["unknown fields", "float range"],
)
def test_what_it_does_not_do_says_what_the_code_does(schema, wkt, opening, check):
    section = readme.README.read_text(encoding="utf-8").split("\n## What it does not do\n", 1)[1].split("\n## ", 1)[0]
    bullets = [" ".join(b.split()) for b in section.split("\n- ")]
    assert any(b.startswith(opening) for b in bullets), opening
    check(schema, wkt)
