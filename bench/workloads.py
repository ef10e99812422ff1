"""The benchmark's workload keys and titles, in table order (importable
without the module, so that the chart can be drawn on any interpreter)."""

WORKLOADS = [
    ("construct", "construct with keywords"),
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
