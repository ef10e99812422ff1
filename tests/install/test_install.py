"""The package as a user gets it: a fresh clone of the committed HEAD,
installed with pip into a new venv of the free-threaded interpreter that has
no protobuf, offline (the build requirements come from the wheels that
scripts/bootstrap keeps), then the README's "Using it" section run as written
with that venv's python.

It compiles the module once more, so it runs as its own step of make test
(make install-test), once, on 3.13t: the suites skip it.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import readme

ROOT = Path(__file__).resolve().parents[2]
WHEELS = Path(os.environ.get("QUELTA_CACHE", Path.home() / ".cache" / "quelta")) / "wheels"

pytestmark = pytest.mark.skipif(
    not os.environ.get("QUELTA_INSTALL_TEST"), reason="make install-test runs it (it builds the module again)"
)


def _env() -> dict[str, str]:
    # Nothing of this checkout or of pip's settings leaks in: the venv sees
    # only what it installed, pip only the wheel cache.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env["PIP_CONFIG_FILE"] = os.devnull
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
    return env


def _run(args: list, **kw) -> subprocess.CompletedProcess:
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=_env(), **kw)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def test_pip_install_of_a_clone_runs_the_readme(tmp_path):
    assert (WHEELS / "requirements.txt").is_file(), f"no build wheels in {WHEELS}: scripts/bootstrap keeps them"
    head = _run(["git", "-C", ROOT, "rev-parse", "HEAD"]).stdout.strip()
    clone = tmp_path / "clone"
    _run(["git", "clone", "--quiet", "--no-checkout", ROOT, clone])
    _run(["git", "-C", clone, "checkout", "--quiet", head])

    venv = tmp_path / "venv"
    _run([sys._base_executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    _run([python, "-m", "pip", "install", "--quiet", "--no-index", "--find-links", WHEELS, "--no-cache-dir", clone])

    work = tmp_path / "work"
    work.mkdir()
    where = _run([python, "-c", "import quelta, _quelta_ext, sys; print(quelta.__file__, sys._is_gil_enabled())"],
                 cwd=work).stdout.split()  # fmt: skip
    assert Path(where[0]).is_relative_to(venv) and where[1] == "False"
    no_google = subprocess.run([python, "-c", "import google"], capture_output=True, text=True, env=_env())
    assert no_google.returncode == 1 and "No module named 'google'" in no_google.stderr

    script = work / "using_it.py"
    # The README as committed, the clone's.
    script.write_text("\n".join(readme.prepare(work, clone / "README.md")))
    _run([python, script], cwd=work)
