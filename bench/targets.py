"""The speed targets the module is judged by, checked against the suite's
results (bench/results/<interpreter>.json): each with its measured value and
whether it is met. Importable without the module, so that bench/chart.py can
print them on any interpreter.

The binary and JSON targets are judged on CPython 3.14 against upb, the
scaling targets on each free-threaded interpreter, 3.13t and 3.14t.
"""

from __future__ import annotations

import textwrap
from dataclasses import dataclass

GIL_BUILD = "3.14"
FREE_THREADED = ("3.13t", "3.14t")

SCALING_THREADS = (2, 4, 8)
# suite.LARGE_SCALING (this module does not import the suite).
LARGE_MESSAGES = ("google_message2", "31-level chain")


@dataclass(frozen=True)
class Target:
    where: str  # GIL_BUILD
    workload: str
    what: str  # the target in words
    other: str  # "protobuf" or a peer key (workloads.PEERS)
    quelta_over_other: bool  # the value is quelta's time / the other's (else the other's / quelta's)
    bound: float  # the value's upper bound if quelta_over_other, else its lower bound
    datasets: tuple[str, ...] = ()  # only these datasets (BenchmarkDataset.name); () = every message


def _t(workload: str, what: str, other: str, lower: bool, bound: float, *datasets: str) -> Target:
    return Target(GIL_BUILD, workload, what, other, lower, bound, datasets)


M1 = ("google_message1_proto2", "google_message1_proto3")
M2 = ("google_message2",)

TARGETS = [
    _t("to_binary", "to_binary (serialize), every message: quelta time / upb time <= 0.8", "protobuf", True, 0.8),
    _t("eq", "== (equal messages), every message: quelta time / upb time <= 0.8", "protobuf", True, 0.8),
    _t("merge", "merge into empty, every message: quelta time / upb time <= 0.8", "protobuf", True, 0.8),
    _t("construct_empty", "construct empty, every message: quelta time / upb time <= 0.8", "protobuf", True, 0.8),
    _t("deepcopy", "deepcopy, google_message1 proto2 and proto3: quelta time / upb time <= 1.0",
       "protobuf", True, 1.0, *M1),
    _t("deepcopy", "deepcopy, google_message2: quelta time / marshal.loads time of the same objects <= 1.0",
       "marshal", True, 1.0, *M2),
    _t("from_binary_read", "from_binary + read every field, Google's three datasets: upb time / quelta time >= 3",
       "protobuf", False, 3.0, *M1, *M2),
    _t("to_json", "to_json, every message: json_format.MessageToJson (upb) time / quelta time >= 30",
       "protobuf", False, 30.0),
    _t("to_json", "to_json, every message: quelta time / orjson.dumps time of the same value <= 1.0",
       "orjson", True, 1.0),
    _t("to_json", "to_json, every message: quelta time / msgspec.json.encode time (Struct) <= 1.0",
       "msgspec", True, 1.0),
    _t("to_json_value", "_to_json_value, every message: json_format.MessageToDict (upb) time / quelta time >= 30",
       "protobuf", False, 30.0),
    _t("from_json", "from_json, every message: json_format.Parse (upb) time / quelta time >= 30",
       "protobuf", False, 30.0),
    _t("from_json", "from_json, every message: quelta time / orjson.loads time of the same text <= 1.0",
       "orjson", True, 1.0),
    _t("from_json", "from_json, every message: quelta time / msgspec.json.decode time (Struct) <= 1.0",
       "msgspec", True, 1.0),
    _t("from_json_value", "_from_json_value, every message: json_format.ParseDict (upb) time / quelta time >= 30",
       "protobuf", False, 30.0),
]
# Thread scaling: quelta's op against marshal.loads, in the same run.
SCALING_TARGETS = [("from_binary", 0.9), ("to_binary", 0.9)]
# The same on the large nested messages (suite.LARGE_SCALING), at the most threads.
LARGE_SCALING_TARGETS = [("from_binary", 0.9), ("to_binary", 0.9)]

MET, NOT_MET, INCOMPLETE, NOT_MEASURED = "met", "NOT MET", "incomplete", "not measured"


def _where(meta: dict) -> str:
    """The interpreter a result is from, as the targets name it: 3.13t, 3.14t, 3.14."""
    major, minor = meta["python"].split(".")[:2]
    return f"{major}.{minor}{'t' if meta['free_threaded'] else ''}"


def _value(t: Target, row: dict) -> tuple[float | None, str]:
    """(the target's value for a row, or None with the reason)."""
    if t.other == "protobuf":
        ratio, status = row["ratio"], row["status"]
    else:
        peer = next((p for p in row.get("peers", []) if p["peer"] == t.other), None)
        if peer is None:
            return None, f"no {t.other} timing"
        ratio = peer["ratio"]
        status = row["status"] if row["status"] != "ok" else peer["status"]
    if not ratio:
        return None, status if status != "ok" else "not timed"
    return (1.0 / ratio if t.quelta_over_other else ratio), ""


def _check(t: Target, res: dict) -> dict:
    rows = [r for r in res["rows"] if r["workload"] == t.workload
            and (not t.datasets or r.get("dataset") in t.datasets)]
    if not rows:
        return {"status": NOT_MEASURED, "detail": "no such messages in this run"}
    values, missing = [], {}
    for r in rows:
        v, why = _value(t, r)
        if v is None:
            missing.setdefault(why, []).append(r["message"])
        else:
            values.append((v, r["message"]))
    if not values:
        return {"status": NOT_MEASURED, "detail": "; ".join(f"{why} ({len(m)} messages)" for why, m in missing.items())}
    ok = [v <= t.bound if t.quelta_over_other else v >= t.bound for v, _ in values]
    worst = max(values) if t.quelta_over_other else min(values)
    status = NOT_MET if not all(ok) else (INCOMPLETE if missing else MET)
    detail = f"worst {worst[0]:.2f} ({worst[1]}), met on {sum(ok)} of {len(values)} messages"
    if missing:
        detail += "; not measured: " + "; ".join(f"{', '.join(m)} ({why})" for why, m in missing.items())
    return {"status": status, "value": worst[0], "detail": detail}


def _scaling(op: str, bound: float, scaling: dict | None, at: tuple[int, ...] = SCALING_THREADS) -> dict:
    series = {(s["runtime"], s["op"]): s for s in (scaling or {}).get("series", [])}
    q, ref = series.get(("quelta", op)), series.get(("reference", "marshal.loads"))
    for s, name in ((q, f"quelta {op}"), (ref, "marshal.loads")):
        if s is None or s["status"] != "ok":
            return {"status": NOT_MEASURED, "detail": f"{name}: {s['status'] if s else 'not in this run'}"}
    cells, ok, missing = [], [], []
    for n in at:
        if n not in q["threads"]:
            missing.append(n)
            continue
        i = q["threads"].index(n)
        v = q["ratio"][i] / ref["ratio"][i]
        ok.append(v >= bound)
        cells.append(f"{n} threads {v:.2f}")
    if not cells:
        return {"status": NOT_MEASURED, "detail": f"this machine runs at most {max(q['threads'])} threads"}
    detail = ", ".join(cells)
    if missing:
        detail += f"; not measured at {', '.join(map(str, missing))} threads (this machine has fewer cores)"
    return {"status": NOT_MET if not all(ok) else (INCOMPLETE if missing else MET), "detail": detail}


def evaluate(results: list[dict], everywhere: bool = True) -> list[dict]:
    """Every target with its status and measured value. everywhere=False:
    only the targets of the interpreters that `results` holds."""
    by_where = {_where(res["meta"]): res for res in results}
    out = []
    for t in TARGETS:
        res = by_where.get(t.where)
        if res is None:
            if everywhere:
                out.append({"where": t.where, "what": t.what, "status": NOT_MEASURED,
                            "detail": f"no CPython {t.where} results"})
            continue
        if res["meta"]["protobuf_backend"] != "upb":
            got = {"status": NOT_MEASURED, "detail": f"protobuf runs its {res['meta']['protobuf_backend']} backend here"}
        else:
            got = _check(t, res)
        out.append({"where": t.where, "what": t.what, **got})
    for where in FREE_THREADED:
        res = by_where.get(where)
        if res is None and not everywhere:
            continue
        for op, bound in SCALING_TARGETS:
            what = (f"{op} thread scaling / marshal.loads's >= {bound} at "
                    f"{', '.join(map(str, SCALING_THREADS[:-1]))} and {SCALING_THREADS[-1]} threads")
            got = ({"status": NOT_MEASURED, "detail": f"no CPython {where} results"} if res is None
                   else _scaling(op, bound, res.get("scaling")))
            out.append({"where": where, "what": what, **got})
        large = {sc["message"]: sc for sc in (res or {}).get("large_scaling") or []}
        for message in LARGE_MESSAGES:
            for op, bound in LARGE_SCALING_TARGETS:
                what = f"{op} thread scaling of {message} / marshal.loads's >= {bound} at {SCALING_THREADS[-1]} threads"
                if res is None:
                    got = {"status": NOT_MEASURED, "detail": f"no CPython {where} results"}
                elif message not in large:
                    got = {"status": NOT_MEASURED, "detail": "not in this run"}
                else:
                    got = _scaling(op, bound, large[message], SCALING_THREADS[-1:])
                out.append({"where": where, "what": what, **got})
    return out


def format_targets(evaluated: list[dict], smoke: bool = False) -> list[str]:
    if not evaluated:
        return []
    met = sum(1 for e in evaluated if e["status"] == MET)
    lines = [f"targets: {met} of {len(evaluated)} met" + (" (SMOKE RUN: the values mean nothing)" if smoke else "")]
    heads = {GIL_BUILD: f"on CPython {GIL_BUILD} against upb, in one run:",
             **{w: f"on CPython {w}, independent messages, in one run:" for w in FREE_THREADED}}
    for where, head in heads.items():
        group = [e for e in evaluated if e["where"] == where]
        if not group:
            continue
        lines.append(f"  {head}")
        for e in group:
            lines.append(f"    {'[' + e['status'] + ']':14} {e['what']}")
            lines += textwrap.wrap(e["detail"], 100, initial_indent=" " * 19, subsequent_indent=" " * 21)
    return lines
