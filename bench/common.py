"""Shared pieces of the benchmarks: schema loading for both runtimes and a
timer that holds up on a noisy shared machine (warm-up, calibrated loops,
many samples, median)."""

from __future__ import annotations

import os
import statistics
import sys
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from schema_support import STD_INCLUDE, GoogleClasses, compile_protos  # noqa: E402

from quelta._schema import load_descriptor_set  # noqa: E402

BENCH_SCHEMAS = ROOT / "bench" / "schemas"
TEST_SCHEMAS = ROOT / "tests" / "schemas"


def protobuf_backend() -> str:
    from google.protobuf.internal import api_implementation

    return api_implementation.Type()


def load_schemas(files: list[str], include: list[Path]):
    """(quelta Schema, Google classes) for the same .proto files."""
    data = compile_protos(files, [*include, STD_INCLUDE])
    return load_descriptor_set(data, module="quelta_bench"), GoogleClasses(data)


def time_per_op(fn: Callable[[], object], *, samples: int = 15, sample_time: float = 0.02,
                quick: bool = False) -> float:
    """Median seconds per call of fn()."""
    if quick:
        samples, sample_time = 1, 0.0
    fn()
    # Calibrate: enough calls per sample to last about sample_time.
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        dt = time.perf_counter() - t0
        if dt >= sample_time or loops >= 1 << 24:
            break
        loops *= 2
    results = []
    for _ in range(samples):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        results.append((time.perf_counter() - t0) / loops)
    return statistics.median(results)


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.2f} ns"


def interpreter() -> str:
    gil = ""
    if hasattr(sys, "_is_gil_enabled"):
        gil = ", GIL disabled" if not sys._is_gil_enabled() else ", GIL enabled"
    return f"CPython {sys.version.split()[0]}{gil}, {os.cpu_count()} cores"
