"""Draws the suite's results (bench/results/<interpreter>.json, written by
bench/suite.py) as PNG charts and prints the summary: where quelta trails
its peer, and every speed target with its measured value.

    python bench/chart.py RESULTS.json... [--out-dir DIR]

Writes DIR/ratios.png (per workload, the ratio protobuf time / quelta time
of every message, one bar per interpreter; then per other library timed
beside a workload, its time / quelta time) and DIR/scaling.png (throughput
with N threads over one thread). Needs matplotlib; it runs on whichever
interpreter has it, whatever interpreters produced the results.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path
from typing import Callable

# suite.py is not imported: it needs the module, and this script may run
# without it.
import targets  # noqa: E402
from workloads import PEERS, WORKLOADS  # noqa: E402

COLORS = ["#3b6fb6", "#d9822b", "#5a9e4b", "#a24ca8"]


def label(meta: dict) -> str:
    gil = "no GIL" if not meta["gil_enabled"] else "GIL"
    return f"CPython {meta['python']}{'t' if meta['free_threaded'] else ''} ({gil}), protobuf {meta['protobuf_backend']}"


def short_label(meta: dict) -> str:
    gil = "no GIL" if not meta["gil_enabled"] else "GIL"
    return f"{meta['python']}{'t' if meta['free_threaded'] else ''} {gil}, protobuf {meta['protobuf_backend']}"


def gmean(xs: list[float]) -> float:
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def _peer_ratio(row: dict, peer: str) -> float | None:
    return next((p["ratio"] for p in row.get("peers", []) if p["peer"] == peer), None)


def panels() -> list[tuple[str, str, Callable[[dict], float | None]]]:
    """(workload key, title, the row's ratio) per chart panel: every workload
    against protobuf, each followed by the other libraries timed beside it."""
    out = []
    for key, title in WORKLOADS:
        out.append((key, title, lambda r: r["ratio"]))
        out += [(key, f"{title} vs {label}", lambda r, p=peer: _peer_ratio(r, p))
                for k, peer, label in PEERS if k == key]
    return out


def draw_ratios(results: list[dict], out: Path) -> None:
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    keys = [(k, t, get) for k, t, get in panels()
            if any(get(r) for res in results for r in res["rows"] if r["workload"] == k)]
    messages: list[str] = []
    for res in results:
        for r in res["rows"]:
            if r["message"] not in messages:
                messages.append(r["message"])
    rows_of = [{(r["message"], r["workload"]): r for r in res["rows"]} for res in results]
    ncols = 5 if len(keys) > 16 else 4 if len(keys) > 6 else max(1, min(3, len(keys)))
    nrows = max(1, math.ceil(len(keys) / ncols))
    fig, axes = plt.subplots(nrows, ncols, figsize=(5.2 * ncols, 0.32 * len(messages) * nrows + 1.4 * nrows + 1.2),
                             squeeze=False, sharey=True)
    height = 0.8 / max(1, len(results))
    for i, (key, title, get) in enumerate(keys):
        ax = axes[i // ncols][i % ncols]
        all_ratios: list[float] = []
        means = []
        for j, res in enumerate(results):
            ys, xs = [], []
            for m, name in enumerate(messages):
                r = rows_of[j].get((name, key))
                if r and get(r):
                    ys.append(m + (j - (len(results) - 1) / 2) * height)
                    xs.append(get(r))
            all_ratios += xs
            ax.barh(ys, xs, height=height, color=COLORS[j % len(COLORS)], label=label(res["meta"]))
            means.append(f"{gmean(xs):.2f}x" if xs else "n/a")
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xlim(min([0.5, *all_ratios]) / 1.3, max([2.0, *all_ratios]) * 1.3)
        ax.set_title(f"{title}\ngeometric mean {' / '.join(means)}", fontsize=10)
        ax.grid(axis="x", which="both", alpha=0.25)
        ax.set_yticks(range(len(messages)))
        ax.set_yticklabels(messages, fontsize=8)
        ax.tick_params(axis="x", labelsize=8)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
        ax.xaxis.set_minor_formatter(NullFormatter())
    axes[0][0].invert_yaxis()  # shared: the first message on top everywhere
    for k in range(len(keys), nrows * ncols):
        axes[k // ncols][k % ncols].axis("off")
    handles, labels = axes[0][0].get_legend_handles_labels()
    smoke = " (SMOKE RUN: one call per workload, times mean nothing)" if any(r["meta"]["smoke"] for r in results) else ""
    fig.suptitle("quelta vs protobuf: protobuf time / quelta time per operation; \"vs\" panels: that library's "
                 f"time / quelta time (right of 1: quelta faster; log scale){smoke}", fontsize=12)
    fig.legend(handles, labels, loc="upper center", ncol=len(results), bbox_to_anchor=(0.5, 0.975),
               fontsize=9, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    fig.savefig(out, dpi=100)
    plt.close(fig)


def draw_scaling(results: list[dict], out: Path) -> None:
    import matplotlib.pyplot as plt

    with_scaling = [res for res in results if res.get("scaling")]
    if not with_scaling:
        return
    fig, axes = plt.subplots(1, len(with_scaling), figsize=(6.5 * len(with_scaling), 5), squeeze=False)
    styles = {("quelta", "from_binary"): ("#3b6fb6", "-", "o"), ("quelta", "to_binary"): ("#3b6fb6", "--", "s"),
              ("protobuf", "from_binary"): ("#d9822b", "-", "o"), ("protobuf", "to_binary"): ("#d9822b", "--", "s"),
              ("reference", "marshal.loads"): ("#5a9e4b", "-.", "D")}
    for ax, res in zip(axes[0], with_scaling):
        sc = res["scaling"]
        top = 1
        for s in sc["series"]:
            if s["status"] != "ok" or not s["ratio"]:
                continue
            color, line, marker = styles.get((s["runtime"], s["op"]), ("#777777", ":", "^"))
            ax.plot(s["threads"], s["ratio"], color=color, linestyle=line, marker=marker,
                    label=s.get("label") or f"{s['runtime']} {s['op']}")
            top = max(top, *s["threads"])
        ax.plot([1, top], [1, top], color="#bbbbbb", linestyle=":", label="ideal (linear)")
        ax.set_xlabel("threads")
        ax.set_ylabel("throughput / throughput with 1 thread")
        ax.set_xticks(sorted({t for s in sc["series"] for t in s["threads"]}))
        ax.set_ylim(0, top * 1.1)
        ax.grid(alpha=0.3)
        gil = "GIL enabled: threads take turns" if res["meta"]["gil_enabled"] else "free-threaded, GIL disabled"
        smoke = "\nSMOKE RUN: meaningless numbers" if res["meta"]["smoke"] else ""
        ax.set_title(f"CPython {res['meta']['python']}{'t' if res['meta']['free_threaded'] else ''} ({gil})\n"
                     f"{sc['message']}, independent messages{smoke}", fontsize=10)
        ax.legend(fontsize=8, loc="upper left")
    fig.suptitle(f"Thread scaling of to_binary and from_binary, and of marshal.loads making the same objects "
                 f"({with_scaling[0]['meta']['cores']} cores)", fontsize=12)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def print_gaps(results: list[dict]) -> None:
    """The comparison across interpreters: per workload the geometric mean
    ratio on each, then every entry where quelta is slower."""
    print("\n== summary across interpreters: geometric mean of protobuf time / quelta time ==")
    print("(indented: another library's time / quelta time on the same work)")
    names = [short_label(res["meta"]) for res in results]
    width = max(12, *map(len, names))
    print(f"{'workload':34}" + "".join(f"  {n:>{width}}" for n in names))
    titles = dict(WORKLOADS)
    for key, title, get in panels():
        cells = []
        for res in results:
            rs = [get(r) for r in res["rows"] if r["workload"] == key and get(r)]
            cells.append(f"{gmean(rs):.2f}x" if rs else "--")
        if title != titles[key]:
            if all(c == "--" for c in cells):
                continue
            title = "  " + title[len(titles[key]) + 1:]  # under its workload: "  vs <label>"
        print(f"{title:34}" + "".join(f"  {c:>{width}}" for c in cells))
    slow = [(r["ratio"], short_label(res["meta"]), r) for res in results for r in res["rows"] if r["ratio"] and r["ratio"] < 1]
    slow.sort(key=lambda x: x[0])
    if slow:
        top = 15
        print(f"\nwhere quelta is slower than protobuf: {len(slow)} entries, the {min(top, len(slow))} largest gaps:")
        for ratio, who, r in slow[:top]:
            print(f"  {ratio:5.2f}x  {r['message']:24} {r['title']:32} {who}")
    else:
        print("\nquelta is faster than protobuf on every timed workload of every interpreter")
    lines = targets.format_targets(targets.evaluate(results), smoke=any(res["meta"]["smoke"] for res in results))
    print("\n" + "\n".join(lines))


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", nargs="+", type=Path)
    ap.add_argument("--out-dir", type=Path)
    args = ap.parse_args(argv)
    results = [json.loads(p.read_text()) for p in args.results]
    # The free-threaded results first: they are the module's main target.
    results.sort(key=lambda res: (not res["meta"]["free_threaded"], res["meta"]["python"]))
    print_gaps(results)

    import matplotlib

    matplotlib.use("Agg")
    out_dir = args.out_dir or args.results[0].parent
    out_dir.mkdir(parents=True, exist_ok=True)
    draw_ratios(results, out_dir / "ratios.png")
    draw_scaling(results, out_dir / "scaling.png")
    shown = out_dir.resolve()
    if shown.is_relative_to(Path.cwd()):
        shown = shown.relative_to(Path.cwd())
    print(f"\n[bench] charts drawn with matplotlib {matplotlib.__version__} on CPython {sys.version.split()[0]}: "
          f"{shown / 'ratios.png'}, {shown / 'scaling.png'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
