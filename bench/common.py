"""Shared pieces of the benchmarks: schema loading for both runtimes and a
timer that holds up on a noisy shared machine (warm-up, calibrated loops,
many samples, median)."""

from __future__ import annotations

import gc
import os
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from schema_support import STD_INCLUDE, GoogleClasses, compile_protos, schema_files  # noqa: E402

from quelta._schema import load_descriptor_set  # noqa: E402

BENCH_SCHEMAS = ROOT / "bench" / "schemas"
TEST_SCHEMAS = ROOT / "tests" / "schemas"
RESULTS = ROOT / "bench" / "results"


def protobuf_backend() -> str:
    from google.protobuf.internal import api_implementation

    return api_implementation.Type()


def protobuf_version() -> str:
    import google.protobuf

    return google.protobuf.__version__


def load_schemas(files: list[str], include: list[Path], module: str = "quelta_bench"):
    """(quelta Schema, Google classes) for the same .proto files."""
    data = compile_protos(files, [*include, STD_INCLUDE])
    return load_descriptor_set(data, module=module), GoogleClasses(data)


def load_all_schemas():
    """The test suite's schemas and the benchmark's own, for both runtimes."""
    bench = sorted(p.relative_to(BENCH_SCHEMAS).as_posix() for p in BENCH_SCHEMAS.glob("*.proto"))
    return load_schemas([*schema_files(), *bench], [TEST_SCHEMAS, BENCH_SCHEMAS])


@dataclass
class Timing:
    seconds: float  # median per call
    spread: float  # interquartile range of the samples over the median
    samples: int
    loops: int  # calls per sample


def measure(fn: Callable[[], object], *, samples: int = 15, sample_time: float = 0.015,
            budget: float = 0.5, quick: bool = False) -> Timing:
    """Seconds per call of fn(): the median of up to `samples` samples, each
    a calibrated loop lasting about `sample_time`, after a warm-up. Slow
    functions get fewer samples (at least 5) so one measurement stays
    within about `budget` seconds. The cyclic collector is paused while
    sampling, as timeit does, so its pauses land on no single sample.

    quick: one timed call, for a smoke run.
    """
    if quick:
        t0 = time.perf_counter()
        fn()
        return Timing(time.perf_counter() - t0, 0.0, 1, 1)
    fn()  # warm-up: caches, lazily built tables, allocator pools
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        dt = time.perf_counter() - t0
        if dt >= sample_time or loops >= 1 << 24:
            break
        loops *= 2 if dt * 8 >= sample_time else 8
    n = max(5, min(samples, int(budget / max(dt, 1e-9))))
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        results = []
        for _ in range(n):
            t0 = time.perf_counter()
            for _ in range(loops):
                fn()
            results.append((time.perf_counter() - t0) / loops)
    finally:
        if was_enabled:
            gc.enable()
    med = statistics.median(results)
    q = statistics.quantiles(results, n=4) if len(results) >= 2 else [med, med, med]
    return Timing(med, (q[2] - q[0]) / med if med > 0 else 0.0, n, loops)


def time_per_op(fn: Callable[[], object], *, samples: int = 15, sample_time: float = 0.02,
                quick: bool = False) -> float:
    """Median seconds per call of fn()."""
    return measure(fn, samples=samples, sample_time=sample_time, quick=quick).seconds


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.2f} ns"


def fmt_size(n: int) -> str:
    if n >= 1 << 20:
        return f"{n / (1 << 20):.2f} MB"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.1f} kB"
    return f"{n} B"


def gil_enabled() -> bool:
    return sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True


def free_threaded_build() -> bool:
    import sysconfig

    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def core_count() -> int:
    return os.cpu_count() or 1


def usable_cores() -> int:
    """Cores this process may run on (its affinity), which may be fewer than the machine's."""
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return core_count()


def interpreter_tag() -> str:
    """A file-name tag for this interpreter: cpython-3.13t, cpython-3.14, ..."""
    v = sys.version_info
    return f"cpython-{v.major}.{v.minor}{'t' if free_threaded_build() else ''}"


def interpreter() -> str:
    gil = ""
    if hasattr(sys, "_is_gil_enabled"):
        gil = ", GIL disabled" if not sys._is_gil_enabled() else ", GIL enabled"
    cores = f"{core_count()} cores"
    if usable_cores() != core_count():
        cores += f" ({usable_cores()} usable)"
    return f"CPython {sys.version.split()[0]}{gil}, {cores}"
