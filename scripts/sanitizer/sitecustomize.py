"""Loaded by every interpreter that `make sanitize` starts (this directory is
first on PYTHONPATH for that run only, so subprocesses load it too): with
QUELTA_LSAN_CHECK=1 the leak check of leakcheck.py runs at exit, while the
objects still live."""

import atexit
import os

if os.environ.get("QUELTA_LSAN_CHECK") == "1":
    import leakcheck

    atexit.register(leakcheck.check_or_fail)
