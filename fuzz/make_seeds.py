"""Writes the seed corpus of the binary-parser fuzzer: for every message type
(binary_target.TYPES), valid encodings of random messages made with Google's
protobuf, each behind a header (see binary_target.py) for each way of parsing
it, and chains of nested messages around the depth limit for every kind of
recursion. Deterministic: the same files on every run.

    python fuzz/make_seeds.py OUT_DIR [PER_TYPE]
"""

from __future__ import annotations

import hashlib
import os
import random
import sys

import binary_target as bt
import messages

# (type, a step down from a message of that type to one nested in it) for
# every path of recursion in the schemas. A step is one or two levels deep.
CHAINS = [
    ("quelta.test.nesting.Node", lambda m: m.next),
    ("quelta.test.nesting.Node", lambda m: m.children.add()),
    ("quelta.test.nesting.Node", lambda m: m.by_name["k"]),
    ("quelta.test.nesting.Node", lambda m: m.left),
    ("quelta.test.nesting.Tree", lambda m: m.forest.tallest),
    ("quelta.test.maps.Values", lambda m: m.v_recursive["v"]),
    ("quelta.test.p2.Scalars", lambda m: m.f_message),
    ("google.protobuf.Value", lambda m: m.list_value.values.add()),
    ("google.protobuf.Struct", lambda m: m.fields["s"].struct_value),
    ("quelta.fuzz.Tree", lambda m: m.branch.tree),
    ("quelta.fuzz.Tree", lambda m: m.branch.leaf.add().under),
    ("quelta.fuzz.Tree", lambda m: m.by_id[-1]),
]


def chain(name: str, step, steps: int) -> bytes:
    """A message of type `name` with `steps` steps nested below it."""
    root = bt.GOOGLE[name]()
    m = root
    for _ in range(steps):
        m = step(m)
        m.SetInParent()
    return root.SerializePartialToString()


def seeds(per_type: int):
    rng = random.Random(20261215)
    for name in bt.NAMES:
        cls = bt.GOOGLE[name]
        for k in range(per_type):
            # Small messages as well as larger ones: mutations work best from small.
            data = messages.random_encoding(cls, rng, max_depth=1 + k % 4, density=0.3 + 0.5 * (k % 3) / 2)
            yield bt.header(name, ignore=bool(k & 1), merge=bool(k & 2), kind=(k >> 2) % 3) + data
    for name, step in CHAINS:
        # Around the limit of 100 levels below the message parsed.
        for steps in (49, 50, 51, 99, 100, 101):
            yield bt.header(name) + chain(name, step, steps)


def main() -> None:
    out = sys.argv[1]
    per_type = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    os.makedirs(out, exist_ok=True)
    n = 0
    for data in seeds(per_type):
        bt.run(data)  # a seed must pass the whole check
        with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
        n += 1
    print(f"[fuzz] {n} seeds for {len(bt.NAMES)} message types in {out}")


if __name__ == "__main__":
    main()
