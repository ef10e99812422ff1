"""Google's own benchmark datasets (benchmarks/datasets of the Protocol
Buffers source tree, from Debian's `protobuf` source package, which
scripts/protobuf-source fetches into the cache): google_message1 in its
proto2 and proto3 forms and google_message2.

Each dataset file is a serialized `benchmarks.BenchmarkDataset`: the full
name of its message type and a list of payloads. Google's benchmarks parse
and serialize the payloads in sequence, and so does the suite: one timed call
is one pass over every payload.
"""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from common import ROOT, load_schemas

# (short name in the tables, .proto file, dataset file), relative to benchmarks/.
DATASETS = [
    ("google_message1 proto2", "datasets/google_message1/proto2/benchmark_message1_proto2.proto",
     "datasets/google_message1/proto2/dataset.google_message1_proto2.pb"),
    ("google_message1 proto3", "datasets/google_message1/proto3/benchmark_message1_proto3.proto",
     "datasets/google_message1/proto3/dataset.google_message1_proto3.pb"),
    ("google_message2", "datasets/google_message2/benchmark_message2.proto",
     "datasets/google_message2/dataset.google_message2.pb"),
]
DATASET_PROTO = "benchmarks.proto"


@dataclass
class Dataset:
    short: str  # the name in the tables
    name: str  # BenchmarkDataset.name
    message_name: str  # full name of the payloads' type
    payloads: list[bytes]


def source_tree() -> Path:
    """benchmarks/ of the protobuf source tree, fetched on first use."""
    proc = subprocess.run([str(ROOT / "scripts" / "protobuf-source")], stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("scripts/protobuf-source failed (its messages are above)")
    return Path(proc.stdout.strip()) / "benchmarks"


def load(smoke: bool = False) -> tuple[Any, Any, list[Dataset]]:
    """(quelta Schema, Google classes, datasets) of every dataset. The smoke
    run keeps the first payload of each."""
    src = source_tree()
    schema, google = load_schemas([DATASET_PROTO, *(proto for _, proto, _ in DATASETS)], [src],
                                  module="quelta_bench_datasets")
    container = google["benchmarks.BenchmarkDataset"]
    out = []
    for short, _, path in DATASETS:
        ds = container.FromString((src / path).read_bytes())
        payloads = list(ds.payload)
        if not payloads:
            raise RuntimeError(f"{path} holds no payload")
        out.append(Dataset(short, ds.name, ds.message_name, payloads[:1] if smoke else payloads))
    return schema, google, out


def value_tree(message: Any) -> dict:
    """The value tree (bench/data.py's form) of a protobuf message: its set
    fields by name, enums as numbers, messages as dicts."""
    out: dict[str, Any] = {}
    for fd, value in message.ListFields():
        sub = fd.message_type
        if sub is not None and sub.GetOptions().map_entry:
            is_message = sub.fields_by_name["value"].message_type is not None
            out[fd.name] = {k: value_tree(v) if is_message else v for k, v in value.items()}
        elif fd.is_repeated:
            out[fd.name] = [value_tree(x) for x in value] if sub is not None else list(value)
        else:
            out[fd.name] = value_tree(value) if sub is not None else value
    return out
