"""Message operations on a message of about 15 fields, against Google's
protobuf for the same schema, in one run on the same interpreter.

    .venv/bin/python bench/bench_messages.py [--quick]
"""

from __future__ import annotations

import copy
import sys

from common import TEST_SCHEMAS, fmt_time, interpreter, load_schemas, protobuf_backend, time_per_op


def record_kwargs(address):
    return dict(
        id=123456789, name="Ada Lovelace", email="ada@example.org", age=36, score=97.5, active=True,
        avatar=b"\x89PNG" * 8, created_at=1700000000, kind=1, address=address,
        tags=["math", "engines", "poetry"], history=[1, 2, 3, 5, 8, 13],
        attributes={"team": "analytical", "floor": "2"}, nickname="Countess",
        counters={"logins": 12, "edits": 40},
    )


def main(quick: bool = False) -> None:
    schema, google = load_schemas(["bench/record.proto"], [TEST_SCHEMAS])
    Q, G = schema["bench.Record"], google["bench.Record"]
    QA, GA = schema["bench.Record.Address"], google["bench.Record.Address"]

    def q_new():
        return Q(**record_kwargs(QA(street="12 St James's Sq", city="London", postal_code="SW1", country="UK")))

    def g_new():
        return G(**record_kwargs(GA(street="12 St James's Sq", city="London", postal_code="SW1", country="UK")))

    qm, gm = q_new(), g_new()
    qo, go = q_new(), g_new()

    def q_assign():
        qm.name = "Ada"
        qm.age = 37
        qm.score = 1.5
        qm.nickname = "A"

    def g_assign():
        gm.name = "Ada"
        gm.age = 37
        gm.score = 1.5
        gm.nickname = "A"

    def q_merge():
        m = Q()
        m._merge_from(qo, False)

    def g_merge():
        m = G()
        m.MergeFrom(go)

    workloads = [
        ("construct with keywords", q_new, g_new),
        ("assign 4 attributes", q_assign, g_assign),
        ("== (equal messages)", lambda: qm == qo, lambda: gm == go),
        ("deepcopy", lambda: copy.deepcopy(qo), lambda: copy.deepcopy(go)),
        ("merge into empty", q_merge, g_merge),
    ]
    print(f"{interpreter()}; protobuf backend: {protobuf_backend()}")
    print(f"{'workload':28} {'quelta':>12} {'protobuf':>12} {'speed-up':>9}")
    for name, qf, gf in workloads:
        tq = time_per_op(qf, quick=quick)
        tg = time_per_op(gf, quick=quick)
        print(f"{name:28} {fmt_time(tq):>12} {fmt_time(tg):>12} {tg / tq:8.1f}x")


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
