"""The benchmark suite: quelta against Google's protobuf on the same schemas
and the same data (the suite's own and Google's benchmark datasets), in one
run on this interpreter, with other libraries doing the same work beside
some workloads (bench/peers.py), then thread scaling; and the speed targets
judged on this interpreter (bench/targets.py).

    .venv/bin/python bench/suite.py            # full run, results in bench/results/
    .venv-3.14t/bin/python bench/suite.py
    .venv-3.14/bin/python bench/suite.py
    .venv/bin/python bench/suite.py --smoke    # every workload once, tiny data

Prints the table and writes it with the raw numbers to
bench/results/<interpreter>.txt and .json (the smoke run: under
bench/results/smoke/, printing one line), which bench/chart.py draws.
A workload that quelta does not implement yet is listed and skipped.
Exits with status 1 if a workload or another library's call raised
anything else, if the datasets could not be loaded, or if quelta's
encoding or decoding of a message differs from protobuf's.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import gc
import json
import marshal
import math
import statistics
import sys
import threading
import time
import traceback
from dataclasses import dataclass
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
import datasets
import peers
import targets
from quelta import Registry

# Workload keys, in table order. The from_binary pair is the one to read
# with care: upb creates Python objects only when a field is read, so a bare
# parse costs it less than a parse whose result is used.
from workloads import PEERS, WORKLOADS  # noqa: E402
TITLES = dict(WORKLOADS)
PEERS_OF: dict[str, list[tuple[str, str]]] = {}
for _workload, _peer, _label in PEERS:
    PEERS_OF.setdefault(_workload, []).append((_peer, _label))

SCALING_MESSAGE = "bench.service.SearchResponse"
SCALING_LABELS = {("reference", "marshal.loads"): "marshal.loads (same objects, C)"}

_progress = True


def progress(text: str) -> None:
    """A line on stderr while the full run works (a few minutes)."""
    if _progress:
        print(f"[bench]   {text}", file=sys.stderr, flush=True)


def _probe(fn: Callable[[], object]) -> str | None:
    """None when fn runs, else the error's text."""
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - reported in the table
        return f"{type(e).__name__}: {e}"
    return None


@dataclass
class Case:
    """One benchmarked message type and its data: one value tree, or a
    dataset's payloads, which one timed call runs over in sequence."""

    short: str
    full: str
    Q: type
    G: type
    pool: Any  # protobuf's descriptor pool of G
    reg: Registry
    structs: Any  # peers.StructTypes for this schema, or None without msgspec
    trees: list[dict]
    wires: list[bytes] | None = None  # a dataset's own payloads; else protobuf's encoding of each tree
    dataset: str | None = None


def load_cases(schema: Any, google: Any, libs: dict[str, Any], smoke: bool,
               only: str | None) -> tuple[list[Case], list[str]]:
    """The bench messages, then Google's datasets; and what could not be loaded."""
    def structs() -> Any:  # one set of Struct types per schema
        return None if isinstance(libs["msgspec"], str) else peers.StructTypes(libs["msgspec"])

    reg = Registry(schema)
    st = structs()
    cases = [Case(short, full, schema[full], google[full], google.pool, reg, st, [tree])
             for short, full, tree in data.workloads(smoke) if not only or only in short]
    if not only or any(only in short for short, _, _ in datasets.DATASETS):
        try:
            ds_schema, ds_google, sets = datasets.load(smoke)
        except Exception as e:  # noqa: BLE001 - reported, and the run fails
            return cases, [f"Google's benchmark datasets: {type(e).__name__}: {e}"]
        ds_reg, ds_st = Registry(ds_schema), structs()
        for d in sets:
            if only and only not in d.short:
                continue
            G = ds_google[d.message_name]
            trees = [datasets.value_tree(G.FromString(p)) for p in d.payloads]
            cases.append(Case(d.short, d.message_name, ds_schema[d.message_name], G, ds_google.pool, ds_reg,
                              ds_st, trees, d.payloads, d.name))
    return cases, []


@dataclass
class TreeOps:
    """What is timed and checked for one value tree."""

    ops: dict[str, tuple[Any, Any]]  # workload -> (quelta fn, protobuf fn); None where there is nothing to do
    others: dict[tuple[str, str], Any]  # (workload, peer) -> fn, or why there is none
    checks: list[str]  # cross-check problems
    notes: list[str]  # where msgspec's JSON differs from the mapping's
    size: int  # encoded bytes
    assigned: int  # scalar fields the assign workload stores


def _tree_ops(case: Case, tree: dict, wire: bytes | None, libs: dict[str, Any]) -> TreeOps:
    from google.protobuf import duration_pb2, json_format  # noqa: F401 - Any equality looks types up there

    Q, G, reg, pool = case.Q, case.G, case.reg, case.pool
    qf, gf = builders.quelta_factory(Q, tree), builders.protobuf_factory(G, tree)
    qm, qm2, gm, gm2 = qf(), qf(), gf(), gf()
    if wire is None:
        wire = gm.SerializeToString()
    # The JSON documents come from protobuf: the mapping's value, and its
    # text written compactly, as the mapping writes it.
    value = json_format.MessageToDict(gm, descriptor_pool=pool)
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    qread, gread = builders.quelta_reader(), builders.protobuf_reader()
    qassign, gassign = builders.quelta_assigner(Q, tree), builders.protobuf_assigner(G, tree)

    def q_merge():
        Q()._merge_from(qm, False)

    def g_merge():
        G().MergeFrom(gm)

    ops = {
        "construct": (qf, gf),
        "construct_empty": (Q, G),
        "assign": (qassign and (lambda: qassign(qm)), gassign and (lambda: gassign(gm))),
        "eq": (lambda: qm == qm2, lambda: gm == gm2),
        "deepcopy": (lambda: copy.deepcopy(qm), lambda: copy.deepcopy(gm)),
        "merge": (q_merge, g_merge),
        "to_binary": (qm.to_binary, gm.SerializeToString),
        "from_binary": (lambda: Q.from_binary(wire), lambda: G.FromString(wire)),
        "from_binary_read": (lambda: qread(Q.from_binary(wire)), lambda: gread(G.FromString(wire))),
        "to_json": (lambda: qm.to_json(registry=reg),
                    lambda: json_format.MessageToJson(gm, indent=None, descriptor_pool=pool, ensure_ascii=False)),
        "to_json_value": (lambda: qm._to_json_value(registry=reg),
                          lambda: json_format.MessageToDict(gm, descriptor_pool=pool)),
        "from_json": (lambda: Q.from_json(text, registry=reg),
                      lambda: json_format.Parse(text, G(), descriptor_pool=pool)),
        "from_json_value": (lambda: Q._from_json_value(value, registry=reg),
                            lambda: json_format.ParseDict(value, G(), descriptor_pool=pool)),
    }
    others, notes = _peer_ops(case, tree, value, text, libs)
    checks = _cross_checks(Q, G, qm, gm, wire, text, value, reg)
    return TreeOps(ops, others, checks, notes, len(wire), builders.assigned_field_count(Q, tree))


def _peer_ops(case: Case, tree: dict, value: Any, text: str, libs: dict[str, Any]):
    """The other libraries' calls for one value tree, by (workload, peer),
    each a function or the reason there is none; and notes on where
    msgspec's JSON differs from the mapping's."""
    out: dict[tuple[str, str], Any] = {}
    notes: list[str] = []
    blob = peers.marshal_blob(case.Q._desc, tree)
    out["from_binary", "marshal"] = out["deepcopy", "marshal"] = lambda: marshal.loads(blob)
    orjson = libs["orjson"]
    if isinstance(orjson, str):
        out["to_json", "orjson"] = out["from_json", "orjson"] = orjson
    else:
        out["to_json", "orjson"] = lambda: orjson.dumps(value)
        out["from_json", "orjson"] = lambda: orjson.loads(text)
    msgspec = libs["msgspec"]
    if isinstance(msgspec, str):
        out["to_json", "msgspec"] = out["from_json", "msgspec"] = msgspec
        return out, notes
    try:
        S = case.structs.struct(case.Q._desc)
        obj = msgspec.json.decode(text, type=S)
        diff = peers.json_difference(json.loads(msgspec.json.encode(obj)), value)
    except Exception as e:  # noqa: BLE001 - shown in the table
        out["to_json", "msgspec"] = out["from_json", "msgspec"] = f"{type(e).__name__}: {e}"
        return out, notes
    if diff:
        notes.append(f"msgspec's JSON differs from the mapping's at {diff}")
    out["to_json", "msgspec"] = lambda: msgspec.json.encode(obj)
    out["from_json", "msgspec"] = lambda: msgspec.json.decode(text, type=S)
    return out, notes


def _cross_checks(Q, G, qm, gm, wire, text, value, reg) -> list[str]:
    """Both sides must hold the same data, or the timings compare nothing."""
    problems = []

    def check(what: str, fn: Callable[[], Any]) -> None:
        # fn gives True, or a difference: False or a text saying where.
        try:
            result = fn()
        except Exception as e:  # noqa: BLE001 - the timed probe reports it too
            problems.append(f"{what}: {type(e).__name__}: {e}")
            return
        if result is not True:
            problems.append(f"{what}: the result differs from protobuf's" + (f" at {result}" if result else ""))

    def same_json(got: Any) -> Any:
        return peers.json_difference(got, value, desc=G.DESCRIPTOR) or True

    check("to_binary", lambda: G.FromString(qm.to_binary()) == gm)
    check("from_binary", lambda: Q.from_binary(wire) == qm)
    # Compared as protobuf messages: a float field read from JSON holds the
    # double of its text, one read from binary the float's own value.
    check("from_json", lambda: G.FromString(Q.from_json(text, registry=reg).to_binary()) == gm)
    check("_from_json_value", lambda: G.FromString(Q._from_json_value(value, registry=reg).to_binary()) == gm)
    check("to_json", lambda: same_json(json.loads(qm.to_json(registry=reg))))
    check("_to_json_value", lambda: same_json(qm._to_json_value(registry=reg)))
    return problems


def _each(fns: list[Callable[[], object]]) -> Callable[[], object]:
    """One call that makes every call of fns in turn (a dataset's payloads)."""
    if len(fns) == 1:
        return fns[0]
    fns = tuple(fns)

    def run() -> None:
        for f in fns:
            f()

    return run


def _timed(fn: Callable[[], object], smoke: bool) -> tuple[str, Any]:
    status = _probe(fn)
    return (status, None) if status is not None else ("ok", measure(fn, quick=smoke))


def run_workloads(cases: list[Case], libs: dict[str, Any], smoke: bool) -> tuple[list[dict], list[str], list[str]]:
    rows: list[dict] = []
    warnings: list[str] = []
    notes: list[str] = []
    for case in cases:
        progress(case.short)
        per_tree = [_tree_ops(case, tree, case.wires[i] if case.wires else None, libs)
                    for i, tree in enumerate(case.trees)]
        size = sum(t.size for t in per_tree)
        nassign = sum(t.assigned for t in per_tree)
        for t in per_tree:
            warnings += [f"{case.short}: {c}" for c in t.checks]
            notes += [f"{case.short}: {n}" for n in t.notes]
        for key, _ in WORKLOADS:
            pairs = [t.ops[key] for t in per_tree if t.ops[key][0] is not None]
            title = TITLES[key] if key != "assign" else f"assign {nassign} scalar field{'s' * (nassign != 1)}"
            row: dict[str, Any] = {"message": case.short, "type": case.full, "size": size, "workload": key,
                                   "title": title, "quelta": None, "protobuf": None, "ratio": None,
                                   "status": "ok", "dataset": case.dataset, "payloads": len(case.trees),
                                   "peers": []}
            rows.append(row)
            if not pairs:
                row["status"] = "no such fields"
                continue
            qfn, gfn = _each([q for q, _ in pairs]), _each([g for _, g in pairs])
            status, tq = _timed(qfn, smoke)
            if status == "ok":
                status, tg = _timed(gfn, smoke)
                if status == "ok":
                    row.update(quelta=tq.seconds, protobuf=tg.seconds, ratio=tg.seconds / tq.seconds,
                               quelta_spread=tq.spread, protobuf_spread=tg.spread)
                else:
                    status = f"protobuf: {status}"
            row["status"] = status
            # The others are timed even while quelta's side is missing, so
            # that their columns are there (and checked) already.
            for peer, label in PEERS_OF.get(key, []):
                fns = [t.others[key, peer] for t in per_tree]
                entry: dict[str, Any] = {"peer": peer, "label": label, "seconds": None, "ratio": None}
                reason = next((f for f in fns if isinstance(f, str)), None)
                if reason is None:
                    reason, tp = _timed(_each(fns), smoke)
                    if reason == "ok":
                        entry.update(seconds=tp.seconds, spread=tp.spread)
                        if row["quelta"]:
                            entry["ratio"] = tp.seconds / row["quelta"]
                entry["status"] = reason
                row["peers"].append(entry)
    return rows, warnings, notes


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


def _repeat(call: Callable[..., object], *args: object) -> Callable[[int], None]:
    def op(n):
        for _ in range(n):
            call(*args)
    return op


def _scaling_series(series_defs: list[tuple[str, str, Callable[[], Callable[[int], None]]]],
                    smoke: bool) -> list[dict]:
    """Each series' throughput at every thread count, as measured and as a
    ratio to one thread. `make` returns a thread's own op."""
    counts = thread_counts()
    # With the GIL every run lasts threads x target: fewer repeats there.
    repeats = 1 if smoke else (3 if gil_enabled() else 5)
    target = 0.1  # seconds of work per thread per run
    series = []
    plans = []  # (entry, make, iterations per thread)
    for runtime, op_name, make in series_defs:
        label = SCALING_LABELS.get((runtime, op_name), f"{runtime} {op_name}")
        entry: dict[str, Any] = {"runtime": runtime, "op": op_name, "label": label, "threads": counts,
                                 "throughput": [], "ratio": [], "status": "ok"}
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
    return series


def _own(data: bytes) -> bytes:
    """A private copy: no two threads share the input, nor the strings made from it."""
    return bytes(bytearray(data))


def run_scaling(schema: Any, google: Any, smoke: bool) -> dict:
    tree = data.search_response()
    Q, G = schema[SCALING_MESSAGE], google[SCALING_MESSAGE]
    gf = builders.protobuf_factory(G, tree)
    wire = gf().SerializeToString()
    blob = peers.marshal_blob(Q._desc, tree)

    # Each thread gets its own message or its own copy of the bytes, and binds
    # the method once, so no two threads touch the same object in the loop.
    # Messages are decoded from a private copy of the bytes where the runtime
    # can, so even their strings are not shared with another thread.
    def baseline():
        # Pure interpreter work on private objects: what this machine and
        # interpreter allow at best, to read the other curves against.
        return _repeat(sum, range(300))

    series_defs = [("quelta", "from_binary", lambda: _repeat(Q.from_binary, _own(wire))),
                   ("quelta", "to_binary", lambda: _repeat(Q.from_binary(_own(wire)).to_binary)),
                   ("protobuf", "from_binary", lambda: _repeat(G.FromString, _own(wire))),
                   ("protobuf", "to_binary", lambda: _repeat(G.FromString(_own(wire)).SerializeToString)),
                   # The same objects made by C code that does nothing else: the
                   # scaling that making them allows on this machine.
                   ("reference", "marshal.loads", lambda: _repeat(marshal.loads, _own(blob))),
                   ("baseline", "pure-Python loop", baseline)]
    return {"message": SCALING_MESSAGE, "size": len(wire), "ops_per_thread_target_s": 0.1,
            "series": _scaling_series(series_defs, smoke)}


# The large nested messages whose scaling is judged too: Google's largest
# benchmark message and a chain of nested messages.
LARGE_SCALING = ("google_message2", "31-level chain")
CHAIN_MESSAGE = "quelta.test.nesting.Node"


def _chain_tree(levels: int) -> dict:
    tree: dict = {"value": levels}
    for i in range(levels - 1, 0, -1):
        tree = {"value": i, "next": tree}
    return tree


def run_large_scaling(schema: Any, google: Any, smoke: bool) -> list[dict]:
    """quelta's from_binary and to_binary against marshal.loads of the same
    objects, on each of LARGE_SCALING (free-threaded builds only: with the
    GIL threads take turns, and the small message shows that already)."""
    if gil_enabled():
        return []
    ds_schema, ds_google, sets = datasets.load(smoke)
    m2 = next(d for d in sets if d.name == "google_message2")
    Q2 = ds_schema[m2.message_name]
    cases = [(LARGE_SCALING[0], Q2, m2.payloads[0],
              datasets.value_tree(ds_google[m2.message_name].FromString(m2.payloads[0])))]
    chain = _chain_tree(31)
    Qc = schema[CHAIN_MESSAGE]
    cases.append((LARGE_SCALING[1], Qc, builders.protobuf_factory(google[CHAIN_MESSAGE], chain)().SerializeToString(),
                  chain))
    out = []
    for name, Q, wire, tree in cases:
        blob = peers.marshal_blob(Q._desc, tree)
        series_defs = [("quelta", "from_binary", lambda Q=Q, wire=wire: _repeat(Q.from_binary, _own(wire))),
                       ("quelta", "to_binary", lambda Q=Q, wire=wire: _repeat(Q.from_binary(_own(wire)).to_binary)),
                       ("reference", "marshal.loads", lambda blob=blob: _repeat(marshal.loads, _own(blob)))]
        progress(f"thread scaling of {name}")
        out.append({"message": name, "size": len(wire), "series": _scaling_series(series_defs, smoke)})
    return out


# ------------------------------------------------------------------ report

def _gmean(xs: list[float]) -> float:
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def backend_note(backend: str) -> str:
    if backend == "upb":
        return "upb, its native backend"
    if backend == "python" and free_threaded_build():
        return "python, its pure-Python backend: upb does not load on the free-threaded build"
    return backend


def _peer_legend(meta: dict) -> list[str]:
    libs = meta["peers"]
    return [
        "indented rows: another library doing the same work, its time in the protobuf column,",
        "  ratio = its time / quelta time (above 1 quelta is faster):",
        f"  marshal.loads (same objects, C): marshal (version {peers.MARSHAL_VERSION}) of the values a parse makes",
        "    as tuples, lists and dicts; the cost of making the same objects in C at all",
        "  orjson: dumps of the mapping's JSON value, loads of its compact text (into dicts only);",
        "  msgspec: encode and decode of msgspec.Struct types made from the descriptors (README: Benchmarks);",
        "  the JSON documents are protobuf's (json_format.MessageToDict)",
        "  " + ", ".join(f"{k} {v}" for k, v in libs.items() if k != "marshal")
        + ("  (bench/run installs each where it has a wheel)" if any("unavailable" in v for v in libs.values()) else ""),
    ]


def _cells(seconds: float | None, other: float | None, ratio: float | None) -> str:
    q = fmt_time(seconds) if seconds is not None else ""
    o = fmt_time(other) if other is not None else ""
    return f"{q:>11} {o:>11} " + (f"{ratio:7.2f}x" if ratio else f"{'--':>8}")


def _scaling_table(w: Callable[[str], None], sc: dict) -> None:
    counts = next((s["threads"] for s in sc["series"]), [])
    w(f"  {'':32}" + "".join(f"{c:>7}" for c in counts) + "   ops/s at 1 thread")
    for s in sc["series"]:
        label = s.get("label") or f"{s['runtime']} {s['op']}"
        if s["status"] != "ok":
            w(f"  {label:32}  ({s['status']})")
            continue
        w(f"  {label:32}" + "".join(f"{r:7.2f}" for r in s["ratio"]) + f"   {s['throughput'][0]:,.0f}")


def report(meta: dict, rows: list[dict], scaling: dict | None, large: list[dict], warnings: list[str],
           notes: list[str] = (), errors: list[str] = ()) -> str:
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
    sets = {r["message"]: r["payloads"] for r in rows if r.get("dataset")}
    if sets:
        w("google_message*: Google's benchmark datasets; one call runs over every payload of the dataset ("
          + ", ".join(f"{n} payload{'s' * (n != 1)}" for n in sorted(set(sets.values()))) + ")")
    out += _peer_legend(meta)
    w("")
    header = f"{'message':24} {'encoded':>9}  {'workload':34} {'quelta':>11} {'protobuf':>11} {'ratio':>8}"
    w(header)
    w("-" * len(header))
    last = None
    for r in rows:
        first = r["message"] != last
        last = r["message"]
        name = r["message"] if first else ""
        size = fmt_size(r["size"]) if first else ""
        cells = _cells(r["quelta"], r["protobuf"], r["ratio"]) if r["status"] == "ok" else f"  ({r['status']})"
        w(f"{name:24} {size:>9}  {r['title']:34} {cells}")
        for p in r.get("peers", []):
            cells = _cells(None, p["seconds"], p["ratio"]) if p["status"] == "ok" else f"  ({p['status']})"
            w(f"{'':24} {'':>9}    {p['label']:32} {cells}")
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
            for peer, label in PEERS_OF.get(key, []):
                ps = [p["ratio"] for r in timed if r["workload"] == key for p in r["peers"]
                      if p["peer"] == peer and p["ratio"]]
                if ps:
                    w(f"    {label:32} {_gmean(ps):7.2f}x   (min {min(ps):.2f}x, max {max(ps):.2f}x)")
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
        _scaling_table(w, scaling)
    for sc in large:
        w("")
        w(f"thread scaling: {sc['message']} ({fmt_size(sc['size'])}), independent messages")
        _scaling_table(w, sc)
    lines = targets.format_targets(targets.evaluate([{"meta": meta, "rows": rows, "scaling": scaling,
                                                      "large_scaling": large}],
                                                    everywhere=False), smoke=meta["smoke"])
    if lines:
        w("")
        out += lines
    if notes:
        w("")
        w("NOTE: where msgspec cannot write the mapping's JSON (its timings are for that document):")
        out += [f"  {x}" for x in notes]
    if warnings:
        w("")
        w("WARNING: quelta's result differs from protobuf's here, so these timings may compare unequal work:")
        for x in warnings:
            w(f"  {x}")
    if errors:
        w("")
        w("FAILED:")
        out += [f"  {x}" for x in errors]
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
    libs: dict[str, Any] = {"marshal": marshal}
    meta["peers"] = {"marshal": f"version {peers.MARSHAL_VERSION}"}
    for name in ("orjson", "msgspec"):
        module, why = peers.load_peer(name)
        libs[name] = module if module is not None else why
        meta["peers"][name] = module.__version__ if module is not None else why
    try:
        cases, load_problems = load_cases(schema, google, libs, args.smoke, args.only)
        rows, warnings, notes = run_workloads(cases, libs, args.smoke)
        scaling = None if args.no_scaling else run_scaling(schema, google, args.smoke)
        large = [] if args.no_scaling else run_large_scaling(schema, google, args.smoke)
    except Exception:
        traceback.print_exc()
        return 1
    errors = list(load_problems)
    for r in rows:
        if r["status"] not in ("ok", "no such fields"):
            errors.append(f"{r['message']} {r['title']}: {r['status']}")
        errors += [f"{r['message']} {r['title']}, {p['label']}: {p['status']}" for p in r["peers"]
                   if p["status"] != "ok" and not p["status"].startswith("unavailable")]
    errors += [f"thread scaling {s['label']}: {s['status']}" for s in (scaling or {}).get("series", [])
               if s["status"] != "ok"]
    errors += [f"thread scaling of {sc['message']}, {s['label']}: {s['status']}" for sc in large
               for s in sc["series"] if s["status"] != "ok"]
    meta["seconds"] = round(time.perf_counter() - t_start, 1)
    text = report(meta, rows, scaling, large, warnings, notes, errors)

    out_dir = args.out_dir or (RESULTS / "smoke" if args.smoke else RESULTS)
    out_dir.mkdir(parents=True, exist_ok=True)
    out = out_dir / f"{meta['tag']}.json"
    out.write_text(json.dumps({"meta": meta, "rows": rows, "scaling": scaling, "large_scaling": large,
                               "warnings": warnings,
                               "notes": notes, "errors": errors}, indent=1))
    (out_dir / f"{meta['tag']}.txt").write_text(text + "\n")

    if args.smoke:
        # The smoke run only proves the suite still works: a line, not the table.
        timed = sum(1 for r in rows if r["status"] == "ok")
        others = sum(1 for r in rows for p in r["peers"] if p["status"] == "ok")
        print(f"[bench-smoke] {meta['tag']}: {len({r['message'] for r in rows})} messages, "
              f"{timed} workloads and {others} other libraries' calls timed once, {len(errors)} failed; "
              f"table in {_show(out_dir / (meta['tag'] + '.txt'))}", flush=True)
        for x in errors:
            print(f"  FAILED {x}", flush=True)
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
