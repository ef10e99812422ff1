"""The module built for one bugfix release against the module built for
another, on the same interpreter, side by side in one run: 8-thread
throughput of from_binary and to_binary on the suite's scaling messages.

    python bench/releases.py MODULE [MODULE ...]

Each MODULE is a _quelta_ext built for this interpreter's minor version, or
a directory holding one; the first is the reference (normally the one built
for this very release). `make bench-releases` runs it on CPython 3.14.6t
with the module built for 3.14.6t and the one built for 3.14.7t. Every round runs each module once in its own child process, so
that load from elsewhere hits all of them alike; the table gives the median
of the rounds and each module's ratio to the first.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
THREADS = 8
ROUNDS = 7
SECONDS = 0.2  # of work per thread per measurement


def _child() -> None:
    sys.path.insert(0, str(BENCH))
    import builders
    import data
    import datasets
    from common import load_all_schemas

    import _quelta_ext
    import suite

    schema, google = load_all_schemas()
    cases = []
    tree = data.search_response()
    G = google[suite.SCALING_MESSAGE]
    cases.append(("SearchResponse", schema[suite.SCALING_MESSAGE],
                  builders.protobuf_factory(G, tree)().SerializeToString()))
    chain = suite._chain_tree(31)
    cases.append(("31-level chain", schema[suite.CHAIN_MESSAGE],
                  builders.protobuf_factory(google[suite.CHAIN_MESSAGE], chain)().SerializeToString()))
    ds_schema, _, sets = datasets.load()
    m2 = next(d for d in sets if d.name == "google_message2")
    cases.append(("google_message2", ds_schema[m2.message_name], m2.payloads[0]))

    def throughput(make) -> float:
        op = make()
        t0 = time.perf_counter()
        op(3)
        n = max(1, int(SECONDS / ((time.perf_counter() - t0) / 3)))
        best = 0.0
        # The best of three: what other load on the machine takes away.
        for _ in range(3):
            best = max(best, THREADS * n / suite._run_threads([make() for _ in range(THREADS)], n))
        return best

    def repeat(call, *args):
        def op(n):
            for _ in range(n):
                call(*args)
        return op

    out = {"module": os.path.realpath(_quelta_ext.__file__), "python": sys.version.split()[0]}
    for name, Q, wire in cases:
        out[f"{name} from_binary"] = throughput(lambda: repeat(Q.from_binary, bytes(bytearray(wire))))
        out[f"{name} to_binary"] = throughput(lambda: repeat(Q.from_binary(bytes(bytearray(wire))).to_binary))
    print(json.dumps(out))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modules", nargs="+", type=Path)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    args = ap.parse_args()
    mods = args.modules
    runs: list[list[dict]] = [[] for _ in mods]
    # A module file goes on the path alone, through a directory of its own.
    tmp = tempfile.TemporaryDirectory()
    dirs = []
    for i, m in enumerate(mods):
        if m.is_dir():
            dirs.append(m.resolve())
        else:
            dirs.append(Path(tmp.name) / str(i))
            dirs[i].mkdir()
            (dirs[i] / m.name).symlink_to(m.resolve())
    for r in range(args.rounds):
        print(f"[bench] releases: round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
        # Each round starts with another module: none always runs first.
        for k in range(len(mods)):
            i = (r + k) % len(mods)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(
                [str(dirs[i]), str(ROOT / "python"), *filter(None, [os.environ.get("PYTHONPATH")])]))
            proc = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
            if proc.returncode != 0:
                sys.stderr.write(proc.stderr)
                return 1
            runs[i].append(json.loads(proc.stdout.splitlines()[-1]))
    keys = [k for k in runs[0][0] if k not in ("module", "python")]
    print(f"{THREADS}-thread throughput (ops/s, median of {args.rounds} rounds) on CPython {runs[0][0]['python']}, "
          f"free-threaded={not getattr(sys, '_is_gil_enabled', lambda: True)()}")
    for i in range(len(mods)):
        print(f"  [{i}] {runs[i][0]['module']}")
    heads = [f"[{i}]" for i in range(len(mods))]
    print(f"  {'':32}" + "".join(f"{h:>12}" for h in heads) + "   ratios to [0]")
    for k in keys:
        med = [statistics.median(x[k] for x in runs[i]) for i in range(len(mods))]
        ratios = " ".join(f"{v / med[0]:.2f}" for v in med[1:])
        print(f"  {k:32}" + "".join(f"{v:12,.0f}" for v in med) + f"   {ratios}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child()
    else:
        sys.exit(main())
