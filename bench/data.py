"""The benchmark data: one value tree per benchmarked message type, made
deterministically (fixed literals, and seeded generators for the big ones).

A value tree is a dict keyed by Protocol Buffers field names (not Python
attribute names): scalars and enums (as ints) are plain values, a message is
a dict, a repeated field a list, a map a dict. A oneof member appears under
its own field name. bench/builders.py turns a tree into messages of either
runtime.
"""

from __future__ import annotations

import random
import string

ANY_PREFIX = "type.googleapis.com/"


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _p3_scalars(i: int = 0) -> dict:
    return {
        "f_double": 3.141592653589793 + i,
        "f_float": 1.5 + i,  # exact in float32, so round trips compare equal
        "f_int64": -9007199254740993 - i,
        "f_uint64": 18446744073709551615 - i,
        "f_int32": -2147483648 + i,
        "f_fixed64": 1234567890123456789 + i,
        "f_fixed32": 4000000000 + i,
        "f_bool": True,
        "f_string": f"héllo wörld {i}",
        "f_bytes": bytes(range(i, i + 24)),
        "f_uint32": 4294967295 - i,
        "f_sfixed32": -123456 - i,
        "f_sfixed64": -1234567890123 - i,
        "f_sint32": -99999 - i,
        "f_sint64": -99999999999 - i,
        "f_color": 2,
    }


def p3_scalars() -> dict:
    tree = _p3_scalars()
    tree["f_message"] = {"f_int32": 7, "f_string": "inner", "f_message": {"f_bool": True}}
    return tree


def p3_repeated() -> dict:
    return {
        "packed_default": [i * 37 - 500 for i in range(64)],
        "unpacked": [i * 1001 for i in range(16)],
        "doubles": [i / 8 for i in range(32)],
        "colors": [1, 2, 3, 0, -1] * 4,
        "unpacked_colors": [3, 2, 1],
        "strings": [f"item-{i:03d}" for i in range(16)],
        "blobs": [bytes([i]) * 12 for i in range(8)],
        "messages": [{"f_int32": i, "f_string": f"m{i}", "f_double": i * 0.5} for i in range(6)],
        "fixed": [4000000000 - i for i in range(24)],
        "zigzag": [(-1) ** i * i * 1000003 for i in range(24)],
        "bools": [i % 3 == 0 for i in range(16)],
    }


def p3_oneofs() -> dict:
    return {"message": {"f_string": "chosen", "f_int64": 42}, "ratio": 0.25, "outside": 9}


def p2_scalars() -> dict:
    tree = _p3_scalars()
    del tree["f_color"]
    tree["f_level"] = 10
    tree["f_message"] = {"f_int32": 7, "f_level": -3, "f_string": "inner"}
    return tree


def p2_groups() -> dict:
    return {
        "single": {"a": 1, "b": "one"},
        "multi": [{"c": i, "inner": {"d": i * 1000000007}} for i in range(6)],
        "after": 8,
    }


def p2_packing() -> dict:
    return {
        "unpacked_default": list(range(0, 320, 10)),
        "packed": [i * i for i in range(48)],
        "packed_sint64": [-(i**5) for i in range(32)],
        "packed_double": [i * 1.25 for i in range(32)],
        "levels": [1, 5, 10, -3] * 4,
        "packed_levels": [10, 5, 1] * 6,
        "strings": [f"s{i}" for i in range(12)],
        "packed_bools": [i % 2 == 1 for i in range(24)],
    }


def maps_keys() -> dict:
    return {
        "k_int32": {i - 2: f"v{i}" for i in range(5)},
        "k_int64": {-(2**40) + i: f"v{i}" for i in range(5)},
        "k_uint32": {4294967295 - i: f"v{i}" for i in range(5)},
        "k_uint64": {2**63 + i: f"v{i}" for i in range(5)},
        "k_sint32": {-i * 7: f"v{i}" for i in range(5)},
        "k_sint64": {-i * 2**33: f"v{i}" for i in range(5)},
        "k_fixed32": {i * 3: f"v{i}" for i in range(5)},
        "k_fixed64": {i * 2**50: f"v{i}" for i in range(5)},
        "k_sfixed32": {-i: f"v{i}" for i in range(5)},
        "k_sfixed64": {-i * 2**45: f"v{i}" for i in range(5)},
        "k_bool": {True: "yes", False: "no"},
        "k_string": {f"key-{i}": f"v{i}" for i in range(5)},
    }


def _values_shallow(n: int) -> dict:
    return {
        "v_double": {f"d{i}": i * 0.5 for i in range(n)},
        "v_int64": {f"i{i}": -(2**40) * i for i in range(n)},
        "v_string": {f"s{i}": "text" * i for i in range(n)},
        "v_bytes": {f"b{i}": bytes([i]) * 4 for i in range(n)},
        "v_enum": {f"e{i}": i % 3 for i in range(n)},
        "v_bool": {f"t{i}": i % 2 == 0 for i in range(n)},
    }


def maps_values() -> dict:
    tree = _values_shallow(5)
    tree.update(
        v_float={f"f{i}": i * 0.25 for i in range(5)},
        v_uint64={f"u{i}": 2**64 - 1 - i for i in range(5)},
        v_int32={f"i{i}": -i for i in range(5)},
        v_fixed64={f"x{i}": i * 2**60 for i in range(5)},
        v_fixed32={f"x{i}": i * 2**29 for i in range(5)},
        v_uint32={f"u{i}": i * 2**29 for i in range(5)},
        v_sfixed32={f"x{i}": -i for i in range(5)},
        v_sfixed64={f"x{i}": -i * 2**60 for i in range(5)},
        v_sint32={f"z{i}": -i * 1000 for i in range(5)},
        v_sint64={f"z{i}": -i * 2**50 for i in range(5)},
        v_message={i: {"name": f"item{i}", "count": i * 10} for i in range(5)},
        v_recursive={f"r{i}": _values_shallow(3) for i in range(2)},
    )
    return tree


def _node(depth: int, label: int) -> dict:
    tree: dict = {"value": label}
    if depth > 0:
        tree["children"] = [_node(depth - 1, label * 3 + k) for k in range(3)]
        tree["by_name"] = {f"n{label}": {"value": -label}}
    if depth == 1:
        tree["left"] = {"value": label + 1000}
    return tree


def nesting_node() -> dict:
    return _node(3, 1)  # 40 nodes in a tree


def nesting_forest() -> dict:
    trees = [{"name": f"tree-{i}", "forest": {"trees": [{"name": f"sapling-{i}-{j}"} for j in range(3)]}}
             for i in range(5)]
    return {"trees": trees, "tallest": {"name": "sequoia"}}


def wkt_event() -> dict:
    # A packed Duration of 3.5 s: a type that protobuf's own default pool
    # knows too, which its Any equality looks the type up in.
    detail = {
        "type_url": ANY_PREFIX + "google.protobuf.Duration",
        "value": b"\x08" + _varint(3) + b"\x10" + _varint(500000000),
    }
    value_list = {"values": [{"number_value": 1.5}, {"string_value": "two"}, {"bool_value": True}]}
    return {
        "at": {"seconds": 1700000000, "nanos": 123456789},
        "took": {"seconds": 3, "nanos": 500000000},
        "detail": detail,
        "mask": {"paths": ["user.name", "user.email", "settings"]},
        "meta": {"fields": {
            "region": {"string_value": "eu-west"},
            "retries": {"number_value": 3.0},
            "ok": {"bool_value": True},
            "none": {"null_value": 0},
            "tags": {"list_value": value_list},
            "nested": {"struct_value": {"fields": {"depth": {"number_value": 2.0}}}},
        }},
        "value": {"string_value": "hello"},
        "list": value_list,
        "nothing": {},
        "count": {"value": 42},
        "label": {"value": "label"},
        "flag": {"value": True},
        "blob": {"value": b"\x00\x01\x02"},
        "history": [{"seconds": 1700000000 + i * 60, "nanos": i} for i in range(8)],
        "extra": {f"k{i}": {"number_value": float(i)} for i in range(4)},
        "color": 3,
    }


def bench_record() -> dict:
    address = {"street": "12 St James's Sq", "city": "London", "postal_code": "SW1", "country": "UK"}
    return {
        "id": 123456789, "name": "Ada Lovelace", "email": "ada@example.org", "age": 36, "score": 97.5,
        "active": True, "avatar": b"\x89PNG" * 8, "created_at": 1700000000, "kind": 1, "address": address,
        "tags": ["math", "engines", "poetry"], "history": [1, 2, 3, 5, 8, 13],
        "attributes": {"team": "analytical", "floor": "2"},
        "previous_addresses": [dict(address, street=f"{n} Marylebone Rd") for n in (1, 2)],
        "nickname": "Countess", "counters": {"logins": 12, "edits": 40},
    }


def _words(rng: random.Random, n: int) -> str:
    return " ".join("".join(rng.choices(string.ascii_lowercase, k=rng.randint(3, 9))) for _ in range(n))


def _hex(rng: random.Random, n: int) -> str:
    return "".join(rng.choices("0123456789abcdef", k=n))


def search_request() -> dict:
    rng = random.Random(7)
    return {
        "header": {
            "request_id": _hex(rng, 32),
            "trace_id": _hex(rng, 16),
            "deadline_ms": 1700000000250,
            "client": {
                "user_agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
                "ip": "203.0.113.42",
                "app_version": 40213,
                "platform": 1,
                "locale": "en-GB",
            },
            "metadata": {"x-tenant": "acme", "x-region": "eu-west-1", "x-priority": "interactive"},
        },
        "query": "waterproof hiking boots size 44",
        "page_size": 20,
        "page_token": _hex(rng, 24),
        "filters": ["brand:northface", "brand:salomon", "price<200", "in_stock"],
        "sort": 1,
        "near": {"latitude": 51.5072, "longitude": -0.1276, "radius_km": 25.0},
        "boost_ids": [rng.randrange(1, 2**40) for _ in range(12)],
        "facets": {"color": "brown", "material": "leather"},
        "include_unavailable": False,
        "experiment": "ranker-v7",
    }


def _result(rng: random.Random, i: int) -> dict:
    tree = {
        "id": f"prod-{rng.randrange(10**9):09d}",
        "title": _words(rng, 6).title(),
        "snippet": _words(rng, 24),
        "url": f"https://shop.example.com/p/{_hex(rng, 12)}",
        "score": rng.random() * 10,
        "updated_at": 1700000000000 + rng.randrange(10**9),
        "tags": [_words(rng, 1) for _ in range(rng.randint(2, 5))],
        "author": {"id": rng.randrange(1, 10**6), "name": _words(rng, 2).title(),
                   "profile_url": f"https://shop.example.com/u/{_hex(rng, 8)}"},
        "price": {"currency": "EUR", "units": rng.randrange(5, 400), "nanos": rng.randrange(0, 10**9, 10**7)},
        "thumbnails": [{"url": f"https://img.example.com/{_hex(rng, 16)}.jpg", "width": w, "height": w}
                       for w in (64, 128, 256)],
        "attributes": {"color": rng.choice(["brown", "black", "grey"]), "size": str(rng.randint(36, 47))},
    }
    if i % 4 == 3:
        tree["back_in_stock_on"] = "2026-01-15"
    else:
        tree["in_stock"] = rng.randint(1, 500)
    return tree


def search_response() -> dict:
    rng = random.Random(11)
    return {
        "header": {"request_id": _hex(rng, 32), "status_code": 200, "status_message": "OK", "latency_us": 18234,
                   "metadata": {"x-served-by": "search-7", "x-cache": "miss"}},
        "results": [_result(rng, i) for i in range(20)],
        "total_count": 1834,
        "next_page_token": _hex(rng, 24),
        "facet_counts": {f"brand:{_words(rng, 1)}": rng.randint(1, 900) for _ in range(10)},
        "suggestions": ["hiking boots women", "trail shoes", "waterproof socks"],
    }


def catalog(products: int = 12000, points: int = 8000) -> dict:
    """About 1 MB encoded with the defaults."""
    rng = random.Random(2024)
    labels = ["new", "sale", "eco", "bestseller", "limited", "bundle", "imported"]
    items = []
    for i in range(products):
        items.append({
            "id": 10_000_000 + i,
            "sku": f"SKU-{rng.randrange(16**8):08X}",
            "title": _words(rng, rng.randint(2, 5)),
            "category": rng.randrange(1, 400),
            "stock": rng.randrange(-5, 5000),
            "price": round(rng.uniform(0.5, 999.0), 2),
            "active": rng.random() < 0.9,
            "labels": rng.sample(labels, rng.randint(0, 2)),
        })
    t0 = 1700000000
    history = {
        "timestamps": [t0 + i * 900 for i in range(points)],
        "prices": [round(rng.uniform(10, 20), 3) for _ in range(points)],
        "deltas": [rng.randint(-500, 500) for _ in range(points)],
        "volumes": [rng.randrange(2**32) for _ in range(points)],
    }
    counts: dict[str, int] = {}
    for it in items:
        key = f"cat-{it['category']}"
        counts[key] = counts.get(key, 0) + 1
    return {"name": "spring export", "generated_at": t0, "products": items, "history": history,
            "category_counts": counts}


def workloads(smoke: bool = False) -> list[tuple[str, str, dict]]:
    """(short name, message full name, value tree) per benchmarked message."""
    big = catalog(products=40, points=40) if smoke else catalog()
    return [
        ("p3.Scalars", "quelta.test.p3.Scalars", p3_scalars()),
        ("p3.Repeated", "quelta.test.p3.Repeated", p3_repeated()),
        ("p3.Oneofs", "quelta.test.p3.Oneofs", p3_oneofs()),
        ("p2.Scalars", "quelta.test.p2.Scalars", p2_scalars()),
        ("p2.Groups", "quelta.test.p2.Groups", p2_groups()),
        ("p2.Packing", "quelta.test.p2.Packing", p2_packing()),
        ("maps.Keys", "quelta.test.maps.Keys", maps_keys()),
        ("maps.Values", "quelta.test.maps.Values", maps_values()),
        ("nesting.Node", "quelta.test.nesting.Node", nesting_node()),
        ("nesting.Forest", "quelta.test.nesting.Forest", nesting_forest()),
        ("wkt.Event", "quelta.test.wkt.Event", wkt_event()),
        ("bench.Record", "bench.Record", bench_record()),
        ("service.SearchRequest", "bench.service.SearchRequest", search_request()),
        ("service.SearchResponse", "bench.service.SearchResponse", search_response()),
        ("catalog.Catalog (1 MB)" if not smoke else "catalog.Catalog (tiny)", "bench.catalog.Catalog", big),
    ]
