"""The benchmark suite: quelta against Google's protobuf on the same schemas
and the same data, in one run on this interpreter, then thread scaling.

    .venv/bin/python bench/suite.py            # full run, results in bench/results/
    .venv-3.14/bin/python bench/suite.py
    .venv/bin/python bench/suite.py --smoke    # every workload once, tiny data

Prints the table and writes it with the raw numbers to
bench/results/<interpreter>.txt and .json (the smoke run: under
bench/results/smoke/, printing one line), which bench/chart.py draws.
A workload that quelta does not implement yet is listed and skipped.
Exits with status 1 if a workload raised anything else, or if quelta's
encoding or decoding of a message differs from protobuf's.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import gc
import json
import math
import statistics
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Any, Callable

from common import (
    RESULTS,
    core_count,
    fmt_size,
    fmt_time,
    free_threaded_build,
    gil_enabled,
    interpreter,
    interpreter_tag,
    load_all_schemas,
    measure,
    protobuf_backend,
    protobuf_version,
    usable_cores,
)

import builders
import data

# Workload keys, in table order. The from_binary pair is the one to read
# with care: upb creates Python objects only when a field is read, so a bare
# parse costs it less than a parse whose result is used.
from workloads import WORKLOADS  # noqa: E402
TITLES = dict(WORKLOADS)

SCALING_MESSAGE = "bench.service.SearchResponse"

NOT_IMPLEMENTED = "not implemented yet"

_progress = True


def progress(text: str) -> None:
    """A line on stderr while the full run works (a few minutes)."""
    if _progress:
        print(f"[bench]   {text}", file=sys.stderr, flush=True)


class Registry:
    """Resolves Any type names to the loaded quelta classes (no extensions)."""

    def __init__(self, schema: Any) -> None:
        self._messages = schema.message_descs

    def message(self, name: str) -> Any:
        return self._messages.get(name)

    def extension(self, name: str) -> Any:
        return None

    def extension_for(self, descriptor: Any, number: int) -> Any:
        return None


def _probe(fn: Callable[[], object]) -> str | None:
    """None when fn runs; NOT_IMPLEMENTED; or the error's text."""
    try:
        fn()
    except NotImplementedError:
        return NOT_IMPLEMENTED
    except Exception as e:  # noqa: BLE001 - reported in the table
        return f"{type(e).__name__}: {e}"
    return None


def _pairs(tree: dict, Q: type, G: type, google: Any, reg: Registry):
    """(workload key, quelta fn, protobuf fn) per workload for one message type, the
    encoded message, the cross-check problems and the number of assigned fields."""
    from google.protobuf import duration_pb2, json_format  # noqa: F401 - Any equality looks types up there

    qf, gf = builders.quelta_factory(Q, tree), builders.protobuf_factory(G, tree)
    qm, qm2, gm, gm2 = qf(), qf(), gf(), gf()
    wire = gm.SerializeToString()
    text = json_format.MessageToJson(gm, indent=None, descriptor_pool=google.pool)
    value = json.loads(text)
    qread, gread = builders.quelta_reader(), builders.protobuf_reader()
    qassign, gassign = builders.quelta_assigner(Q, tree), builders.protobuf_assigner(G, tree)
    pool = google.pool

    def q_merge():
        Q()._merge_from(qm, False)

    def g_merge():
        G().MergeFrom(gm)

    out = [
        ("construct", qf, gf),
        ("assign", qassign and (lambda: qassign(qm)), gassign and (lambda: gassign(gm))),
        ("eq", lambda: qm == qm2, lambda: gm == gm2),
        ("deepcopy", lambda: copy.deepcopy(qm), lambda: copy.deepcopy(gm)),
        ("merge", q_merge, g_merge),
        ("to_binary", qm.to_binary, gm.SerializeToString),
        ("from_binary", lambda: Q.from_binary(wire), lambda: G.FromString(wire)),
        ("from_binary_read", lambda: qread(Q.from_binary(wire)), lambda: gread(G.FromString(wire))),
        ("to_json", lambda: qm.to_json(registry=reg),
         lambda: json_format.MessageToJson(gm, indent=None, descriptor_pool=pool)),
        ("to_json_value", lambda: qm._to_json_value(registry=reg),
         lambda: json_format.MessageToDict(gm, descriptor_pool=pool)),
        ("from_json", lambda: Q.from_json(text, registry=reg),
         lambda: json_format.Parse(text, G(), descriptor_pool=pool)),
        ("from_json_value", lambda: Q._from_json_value(value, registry=reg),
         lambda: json_format.ParseDict(value, G(), descriptor_pool=pool)),
    ]
    checks = _cross_checks(Q, G, qm, gm, wire, text, value, reg, pool)
    return out, wire, checks, builders.assigned_field_count(Q, tree)


def _cross_checks(Q, G, qm, gm, wire, text, value, reg, pool) -> list[str]:
    """Both sides must hold the same data, or the timings compare nothing.
    Each check runs only once the method it needs exists."""
    from google.protobuf import json_format

    problems = []

    def check(what: str, fn: Callable[[], bool]) -> None:
        try:
            if not fn():
                problems.append(f"{what}: the result differs from protobuf's")
        except NotImplementedError:
            pass
        except Exception as e:  # noqa: BLE001 - the timed probe reports it too
            problems.append(f"{what}: {type(e).__name__}: {e}")

    check("to_binary", lambda: G.FromString(qm.to_binary()) == gm)
    check("from_binary", lambda: Q.from_binary(wire) == qm)
    check("from_json", lambda: Q.from_json(text, registry=reg) == qm)
    check("_from_json_value", lambda: Q._from_json_value(value, registry=reg) == qm)
    check("to_json", lambda: json_format.Parse(qm.to_json(registry=reg), G(), descriptor_pool=pool) == gm)
    return problems


def run_workloads(schema: Any, google: Any, smoke: bool, only: str | None) -> tuple[list[dict], list[str]]:
    reg = Registry(schema)
    rows: list[dict] = []
    warnings: list[str] = []
    for short, full, tree in data.workloads(smoke):
        if only and only not in short:
            continue
        progress(short)
        Q, G = schema[full], google[full]
        pairs, wire, checks, nassign = _pairs(tree, Q, G, google, reg)
        warnings += [f"{short}: {c}" for c in checks]
        for key, qfn, gfn in pairs:
            row: dict[str, Any] = {"message": short, "type": full, "size": len(wire), "workload": key,
                                   "title": TITLES[key] if key != "assign" else f"assign {nassign} scalar field{'s' * (nassign != 1)}",
                                   "quelta": None, "protobuf": None, "ratio": None, "status": "ok"}
            rows.append(row)
            if qfn is None:
                row["status"] = "no such fields"
                continue
            status = _probe(qfn)
            if status is not None:
                row["status"] = status
                continue
            status = _probe(gfn)
            if status is not None:
                row["status"] = f"protobuf: {status}"
                continue
            tq = measure(qfn, quick=smoke)
            tg = measure(gfn, quick=smoke)
            row.update(quelta=tq.seconds, protobuf=tg.seconds, ratio=tg.seconds / tq.seconds,
                       quelta_spread=tq.spread, protobuf_spread=tg.spread)
    return rows, warnings


# ------------------------------------------------------------------ thread scaling

def thread_counts() -> list[int]:
    n = usable_cores()
    return sorted({c for c in (1, 2, 4) if c <= n} | {n})


def _run_threads(ops: list[Callable[[int], None]], n: int) -> float:
    """Wall seconds for every op to run n iterations, each on its own thread."""
    start = threading.Barrier(len(ops) + 1)

    def worker(op: Callable[[int], None]) -> None:
        start.wait()
        op(n)

    threads = [threading.Thread(target=worker, args=(op,)) for op in ops]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def run_scaling(schema: Any, google: Any, smoke: bool) -> dict:
    tree = data.search_response()
    Q, G = schema[SCALING_MESSAGE], google[SCALING_MESSAGE]
    qf, gf = builders.quelta_factory(Q, tree), builders.protobuf_factory(G, tree)
    wire = gf().SerializeToString()

    # Each thread gets its own message or its own copy of the bytes, and binds
    # the method once, so no two threads touch the same object in the loop.
    # Messages are decoded from a private copy of the bytes where the runtime
    # can, so even their strings are not shared with another thread.
    def own_bytes() -> bytes:
        return bytes(bytearray(wire))

    def q_message():
        try:
            return Q.from_binary(own_bytes())
        except NotImplementedError:
            return qf()

    def repeat(call: Callable[..., object], *args: object) -> Callable[[int], None]:
        def op(n):
            for _ in range(n):
                call(*args)
        return op

    def q_parse():
        return repeat(Q.from_binary, own_bytes())

    def q_encode():
        return repeat(q_message().to_binary)

    def g_parse():
        return repeat(G.FromString, own_bytes())

    def g_encode():
        return repeat(G.FromString(own_bytes()).SerializeToString)

    def baseline():
        # Pure interpreter work on private objects: what this machine and
        # interpreter allow at best, to read the other curves against.
        return repeat(sum, range(300))

    series_defs = [("quelta", "from_binary", q_parse), ("quelta", "to_binary", q_encode),
                   ("protobuf", "from_binary", g_parse), ("protobuf", "to_binary", g_encode),
                   ("baseline", "pure-Python loop", baseline)]
    counts = thread_counts()
    # With the GIL every run lasts threads x target: fewer repeats there.
    repeats = 1 if smoke else (3 if gil_enabled() else 5)
    target = 0.1  # seconds of work per thread per run
    series = []
    plans = []  # (entry, make, iterations per thread)
    for runtime, op_name, make in series_defs:
        entry: dict[str, Any] = {"runtime": runtime, "op": op_name, "threads": counts, "throughput": [],
                                 "ratio": [], "status": "ok"}
        series.append(entry)
        status = _probe(lambda: make()(1))
        if status is not None:
            entry["status"] = status
            continue
        if smoke:
            n = 2
        else:
            per_op = measure(lambda op=make(): op(1), samples=5, budget=0.2).seconds
            n = max(1, int(target / per_op))
        plans.append((entry, make, n))
    # Rounds over every series and thread count, so that a burst of load from
    # elsewhere on the machine hits all of them alike; then the median per point.
    runs: dict[tuple[int, int], list[float]] = {}
    gc.collect()
    gc.disable()
    try:
        for r in range(repeats):
            progress(f"thread scaling: round {r + 1} of {repeats}")
            for i, (entry, make, n) in enumerate(plans):
                for c in counts:
                    ops = [make() for _ in range(c)]
                    runs.setdefault((i, c), []).append(c * n / _run_threads(ops, n))
    finally:
        gc.enable()
    for i, (entry, _, _) in enumerate(plans):
        entry["throughput"] = [statistics.median(runs[i, c]) for c in counts]
        base = entry["throughput"][0]
        entry["ratio"] = [t / base for t in entry["throughput"]]
    return {"message": SCALING_MESSAGE, "size": len(wire), "ops_per_thread_target_s": target,
            "repeats": repeats, "series": series}


# ------------------------------------------------------------------ report

def _gmean(xs: list[float]) -> float:
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def backend_note(backend: str) -> str:
    if backend == "upb":
        return "upb, its native backend"
    if backend == "python" and free_threaded_build():
        return "python, its pure-Python backend: upb does not load on the free-threaded build"
    return backend


def report(meta: dict, rows: list[dict], scaling: dict | None, warnings: list[str]) -> str:
    out: list[str] = []
    w = out.append
    w("")
    w(f"== quelta vs protobuf {meta['protobuf_version']} on {meta['interpreter']} ==")
    w(f"protobuf backend: {backend_note(meta['protobuf_backend'])}")
    w(f"machine: {meta['cores']} cores" + (f", {meta['usable_cores']} usable" if meta['usable_cores'] != meta['cores'] else ""))
    if meta["smoke"]:
        w("SMOKE RUN: one call per workload on tiny data; the times mean nothing")
    else:
        w("time per operation: median of 5-15 calibrated samples after a warm-up, collector paused")
    w("ratio = protobuf time / quelta time: above 1 quelta is faster, below 1 protobuf is")
    w("from_binary (parse only): the parse alone; upb creates Python objects only when a field is read,")
    w("  so for it this is mostly deferred work. from_binary + read every field: the parse, then every field")
    w("  read by attribute name, recursively, the same walker shape on both sides")
    w("")
    header = f"{'message':24} {'encoded':>9}  {'workload':32} {'quelta':>11} {'protobuf':>11} {'ratio':>8}"
    w(header)
    w("-" * len(header))
    last = None
    for r in rows:
        first = r["message"] != last
        last = r["message"]
        name = r["message"] if first else ""
        size = fmt_size(r["size"]) if first else ""
        if r["status"] == "ok":
            cells = f"{fmt_time(r['quelta']):>11} {fmt_time(r['protobuf']):>11} {r['ratio']:7.2f}x"
        else:
            cells = f"  ({r['status']})"
        w(f"{name:24} {size:>9}  {r['title']:32} {cells}")
    timed = [r for r in rows if r["ratio"]]
    if timed:
        w("")
        w("geometric mean of the ratios over the messages, per workload:")
        for key, title in WORKLOADS:
            rs = [r["ratio"] for r in timed if r["workload"] == key]
            if rs:
                w(f"  {title:34} {_gmean(rs):7.2f}x   (min {min(rs):.2f}x, max {max(rs):.2f}x, {len(rs)} messages)")
            else:
                skipped = {r["status"] for r in rows if r["workload"] == key}
                w(f"  {title:34}    --     ({', '.join(sorted(skipped))})")
        slow = sorted((r for r in timed if r["ratio"] < 1.0), key=lambda r: r["ratio"])
        w("")
        if slow:
            w("where quelta is slower than protobuf (ratio below 1), largest gap first:")
            for r in slow:
                w(f"  {r['ratio']:5.2f}x  {r['message']:24} {r['title']}")
        else:
            w("quelta is faster than protobuf on every timed workload")
    if scaling:
        w("")
        gil = "GIL enabled: threads take turns" if meta["gil_enabled"] else "GIL disabled"
        w(f"thread scaling ({gil}): {scaling['message']} ({fmt_size(scaling['size'])}), independent messages,")
        w("  throughput with N threads as a ratio to one thread")
        counts = next((s["threads"] for s in scaling["series"]), [])
        w(f"  {'':30}" + "".join(f"{c:>7}" for c in counts) + "   ops/s at 1 thread")
        for s in scaling["series"]:
            label = f"{s['runtime']} {s['op']}"
            if s["status"] != "ok":
                w(f"  {label:30}  ({s['status']})")
                continue
            w(f"  {label:30}" + "".join(f"{r:7.2f}" for r in s["ratio"]) + f"   {s['throughput'][0]:,.0f}")
    if warnings:
        w("")
        w("WARNING: quelta's result differs from protobuf's here, so these timings may compare unequal work:")
        for x in warnings:
            w(f"  {x}")
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--smoke", action="store_true", help="every workload once on tiny data")
    ap.add_argument("--out-dir", type=Path, help="where to write <interpreter>.json and .txt "
                    "(default bench/results, for --smoke bench/results/smoke)")
    ap.add_argument("--only", help="only the messages whose short name contains this text")
    ap.add_argument("--no-scaling", action="store_true", help="skip the thread scaling runs")
    args = ap.parse_args(argv)

    t_start = time.perf_counter()
    schema, google = load_all_schemas()
    meta = {
        "interpreter": interpreter(),
        "tag": interpreter_tag(),
        "python": sys.version.split()[0],
        "free_threaded": free_threaded_build(),
        "gil_enabled": gil_enabled(),
        "cores": core_count(),
        "usable_cores": usable_cores(),
        "protobuf_version": protobuf_version(),
        "protobuf_backend": protobuf_backend(),
        "smoke": args.smoke,
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }
    global _progress
    _progress = not args.smoke
    progress(f"{meta['interpreter']}; protobuf {meta['protobuf_version']} backend: {meta['protobuf_backend']}")
    try:
        rows, warnings = run_workloads(schema, google, args.smoke, args.only)
        scaling = None if args.no_scaling else run_scaling(schema, google, args.smoke)
    except Exception:
        traceback.print_exc()
        return 1
    meta["seconds"] = round(time.perf_counter() - t_start, 1)
    text = report(meta, rows, scaling, warnings)

    out_dir = args.out_dir or (RESULTS / "smoke" if args.smoke else RESULTS)
    out_dir.mkdir(parents=True, exist_ok=True)
    out = out_dir / f"{meta['tag']}.json"
    out.write_text(json.dumps({"meta": meta, "rows": rows, "scaling": scaling, "warnings": warnings}, indent=1))
    (out_dir / f"{meta['tag']}.txt").write_text(text + "\n")

    errors = [r for r in rows if r["status"] not in ("ok", NOT_IMPLEMENTED, "no such fields")]
    errors += [s for s in (scaling or {}).get("series", []) if s["status"] not in ("ok", NOT_IMPLEMENTED)]
    if args.smoke:
        # The smoke run only proves the suite still works: a line, not the table.
        counts = {k: sum(1 for r in rows if r["status"] == k) for k in ("ok", NOT_IMPLEMENTED)}
        print(f"[bench-smoke] {meta['tag']}: {len({r['message'] for r in rows})} messages, "
              f"{counts['ok']} workloads timed once, {counts[NOT_IMPLEMENTED]} not implemented yet, "
              f"{len(errors)} failed; table in {_show(out_dir / (meta['tag'] + '.txt'))}", flush=True)
        for r in errors:
            print(f"  FAILED {r.get('message', '')} {r.get('title', r.get('op', ''))}: {r['status']}", flush=True)
        for x in warnings:
            print(f"  WARNING {x}", flush=True)
    else:
        print(text, flush=True)
        print(f"\n[bench] results: {_show(out)} ({meta['seconds']} s)", flush=True)
    if errors or warnings:
        print(f"[bench] {len(errors)} workload(s) failed, {len(warnings)} cross-check(s) differ; see the table",
              file=sys.stderr)
        return 1
    return 0


def _show(path: Path) -> str:
    root = RESULTS.parent.parent
    return str(path.relative_to(root)) if path.is_relative_to(root) else str(path)


if __name__ == "__main__":
    sys.exit(main())
