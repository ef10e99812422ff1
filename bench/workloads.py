"""The benchmark's workload keys and titles, in table order (importable
without the module, so that the chart can be drawn on any interpreter)."""

WORKLOADS = [
    ("construct", "construct with keywords"),
    ("construct_empty", "construct empty"),
    ("assign", "assign scalar fields"),
    ("eq", "== (equal messages)"),
    ("deepcopy", "deepcopy"),
    ("merge", "merge into empty"),
    ("to_binary", "to_binary"),
    ("from_binary", "from_binary (parse only)"),
    ("from_binary_read", "from_binary + read every field"),
    ("to_json", "to_json"),
    ("to_json_value", "_to_json_value"),
    ("from_json", "from_json"),
    ("from_json_value", "_from_json_value"),
]

# Other libraries timed beside quelta on the same work, shown under the
# workload's row: (workload, peer key, label). marshal.loads of a tree of
# tuples, lists and dicts holding the same values is the cost of making the
# objects in C at all; orjson and msgspec write and read the same JSON.
PEERS = [
    ("from_binary", "marshal", "marshal.loads (same objects, C)"),
    ("deepcopy", "marshal", "marshal.loads (same objects, C)"),
    ("to_json", "orjson", "orjson.dumps (same value)"),
    ("to_json", "msgspec", "msgspec.json.encode (Struct)"),
    ("from_json", "orjson", "orjson.loads (dicts only)"),
    ("from_json", "msgspec", "msgspec.json.decode (Struct)"),
]
