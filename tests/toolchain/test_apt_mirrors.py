"""scripts/apt-mirrors: the bootstrap and protobuf-source download from the
mirrors the system's apt sources name, and only from them; with none, they
stop and say which files they read. The sources directory is a fake one
(QUELTA_APT_ETC), written per case."""

from __future__ import annotations

import os
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "apt-mirrors"

# Entries that name no Debian mirror: a security archive, a third-party
# repository, a disabled paragraph, a binary-less scheme.
NOT_A_MIRROR = {
    "sources.list": """\
        # deb http://192.0.2.1/debian bookworm main
        deb http://192.0.2.2/debian-security bookworm-security main
        deb [signed-by=/usr/share/keyrings/x.gpg] https://192.0.2.3/apt stable-tools main
        deb cdrom:[Debian 12]/ bookworm main
    """,
    "sources.list.d/debian.sources": """\
        Types: deb
        URIs: http://192.0.2.4/debian
        Suites: bookworm
        Components: main
        Enabled: no

        Types: deb
        URIs: http://192.0.2.5/debian-security
        Suites: bookworm-security
        Components: main
    """,
    "sources.list.d/tools.sources": """\
        Types: deb
        URIs: https://192.0.2.6/node
        Suites: nodistro
        Components: main
    """,
}


def _run(etc: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, QUELTA_APT_ETC=str(etc))
    return subprocess.run([str(SCRIPT)], capture_output=True, text=True, env=env, timeout=60)


def _write(etc: Path, files: dict[str, str]) -> None:
    (etc / "sources.list.d").mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (etc / name).write_text(textwrap.dedent(text))


@pytest.mark.parametrize("files", [{}, NOT_A_MIRROR], ids=["no-sources", "no-debian-mirror"])
def test_no_mirror_stops_naming_the_files_read(tmp_path, files):
    _write(tmp_path, files)
    proc = _run(tmp_path)
    assert proc.returncode != 0 and proc.stdout == ""
    assert "name no Debian mirror" in proc.stderr
    looked = proc.stderr.split("looked at:", 1)[1]
    if files:
        for name in files:
            assert str(tmp_path / name) in looked
    else:
        assert f"{tmp_path}/sources.list (absent)" in looked
        assert f"{tmp_path}/sources.list.d/*.list and *.sources (none)" in looked


def test_mirrors_in_apt_order_from_both_formats(tmp_path):
    _write(tmp_path, dict(NOT_A_MIRROR, **{
        "sources.list": NOT_A_MIRROR["sources.list"] + """\
            deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://192.0.2.10/debian/ trixie main
            deb-src http://192.0.2.10/debian trixie main
        """,
        "sources.list.d/b.list": "deb https://192.0.2.13/debian sid main contrib  # the last\n",
        "sources.list.d/a.sources": """\
            Types: deb deb-src
            # a folded field, several URIs
            URIs: http://192.0.2.11/debian
             https://192.0.2.12/debian http://192.0.2.10/debian
            Suites: bookworm bookworm-updates
            Components: main
        """,
    }))
    proc = _run(tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["http://192.0.2.10/debian", "http://192.0.2.11/debian",
                                   "https://192.0.2.12/debian", "https://192.0.2.13/debian"]
