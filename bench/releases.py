"""The module built for one bugfix release against the module built for
another, on the same interpreter, side by side in one run: 8-thread
throughput of from_binary and to_binary on the suite's scaling messages.

    python bench/releases.py MODULE_DIR [MODULE_DIR ...]

Each MODULE_DIR holds a _quelta_ext built for this interpreter's minor
version; the first is the reference (normally the one built for this very
release). Every round runs each module once in its own child process, so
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
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
THREADS = 8
ROUNDS = 5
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
        ops = [make() for _ in range(THREADS)]
        start = threading.Barrier(THREADS + 1)

        def worker(op):
            start.wait()
            op(n)

        threads = [threading.Thread(target=worker, args=(op,)) for op in ops]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        return THREADS * n / (time.perf_counter() - t0)

    def repeat(call, *args):
        def op(n):
            for _ in range(n):
                call(*args)
        return op

    out = {"module": _quelta_ext.__file__, "python": sys.version.split()[0]}
    for name, Q, wire in cases:
        out[f"{name} from_binary"] = throughput(lambda: repeat(Q.from_binary, bytes(bytearray(wire))))
        out[f"{name} to_binary"] = throughput(lambda: repeat(Q.from_binary(bytes(bytearray(wire))).to_binary))
    print(json.dumps(out))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modules", nargs="+", type=Path)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    args = ap.parse_args()
    runs: dict[Path, list[dict]] = {m: [] for m in args.modules}
    for r in range(args.rounds):
        print(f"[bench] releases: round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
        for m in args.modules:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(
                [str(m.resolve()), str(ROOT / "python"), *filter(None, [os.environ.get("PYTHONPATH")])]))
            proc = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
            if proc.returncode != 0:
                sys.stderr.write(proc.stderr)
                return 1
            runs[m].append(json.loads(proc.stdout.splitlines()[-1]))
    first = runs[args.modules[0]]
    keys = [k for k in first[0] if k not in ("module", "python")]
    print(f"{THREADS}-thread throughput (ops/s, median of {args.rounds} rounds) on CPython {first[0]['python']}, "
          f"free-threaded={not getattr(sys, '_is_gil_enabled', lambda: True)()}")
    for m in args.modules:
        print(f"  [{args.modules.index(m)}] {runs[m][0]['module']}")
    heads = [f"[{i}]" for i in range(len(args.modules))]
    print(f"  {'':32}" + "".join(f"{h:>12}" for h in heads) + "   ratios to [0]")
    for k in keys:
        med = [statistics.median(x[k] for x in runs[m]) for m in args.modules]
        ratios = " ".join(f"{v / med[0]:.2f}" for v in med[1:])
        print(f"  {k:32}" + "".join(f"{v:12,.0f}" for v in med) + f"   {ratios}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child()
    else:
        sys.exit(main())
