"""`make build-314` puts the module in .venv-3.14/ext with
scripts/install-if-changed: a process that loaded the module keeps running
on it while a new build takes its place, and an unchanged build leaves the
file as it is."""

from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import _quelta_ext

ROOT = Path(__file__).resolve().parents[2]
INSTALL = ROOT / "scripts" / "install-if-changed"
TESTS = ROOT / "tests"

# Imports the module from the folder given, waits for a line on stdin, then
# uses the module (its pages, faulted in only now, come from the file).
CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(1, sys.argv[2])
    import _quelta_ext
    assert _quelta_ext.__file__.startswith(sys.argv[1]), _quelta_ext.__file__
    print("loaded", flush=True)
    sys.stdin.readline()
    import schema_support
    schema = schema_support.load_test_schema()
    Scalars = schema["quelta.test.p3.Scalars"]
    m = Scalars(f_int32=5, f_string="x")
    assert Scalars.from_binary(m.to_binary()) == Scalars.from_json(m.to_json()) == m
    print("ok", flush=True)
    """
)


def install(src: Path, dest: Path) -> None:
    subprocess.run([str(INSTALL), str(src), str(dest)], check=True)


def test_a_new_build_replaces_the_module_under_a_running_process(tmp_path):
    ext = tmp_path / "ext"
    ext.mkdir()
    built = Path(_quelta_ext.__file__)
    dest = ext / built.name
    shutil.copy2(built, dest)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(ext), str(TESTS)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "loaded\n", child.stderr.read()
        # A build of another size: written into the loaded file, it would cut
        # the pages from under the child.
        new = tmp_path / "new.so"
        new.write_bytes(b"\x7fELF another build")
        new.chmod(0o755)
        install(new, dest)
        assert dest.read_bytes() == new.read_bytes()
        out, err = child.communicate("go\n", timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, f"exit status {child.returncode}\n{err}"
    assert out == "ok\n"
    assert dest.stat().st_mode == new.stat().st_mode
    assert not [p.name for p in ext.iterdir() if p != dest], "a temporary file was left behind"


def test_an_unchanged_build_leaves_the_file_alone(tmp_path):
    src = tmp_path / "built.so"
    src.write_bytes(b"module")
    dest = tmp_path / "installed.so"
    install(src, dest)
    before = dest.stat()
    install(src, dest)
    after = dest.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    src.write_bytes(b"module, rebuilt")
    install(src, dest)
    assert dest.read_bytes() == b"module, rebuilt"
    assert dest.stat().st_ino != before.st_ino
