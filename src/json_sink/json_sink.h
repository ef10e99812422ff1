// The output interface of every JSON writing routine. A routine is a
// template over a JsonSink and is instantiated once per implementation:
// JsonTextWriter (compact JSON text for to_json) and JsonValueBuilder
// (dicts, lists, strs, numbers, bools and None for _to_json_value).
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "module/alloc.h"
#include "module/json_text.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// Keys are only written directly inside an object, and begins and ends are
// balanced by the routines; the sinks check no more than a tree needs.
template <class S>
concept JsonSink = requires(S& s, PyObject* obj, std::string_view text, bool b, std::int64_t v, const JsonKey& key) {
    { s.begin_object() } -> std::same_as<Status>;
    { s.object_key(obj) } -> std::same_as<Status>;      // a str
    { s.static_key(text) } -> std::same_as<Status>;     // UTF-8 text
    { s.ascii_key(text) } -> std::same_as<Status>;      // ASCII that needs no escape
    { s.key(key) } -> std::same_as<Status>;
    { s.end_object() } -> std::same_as<Status>;
    { s.begin_array() } -> std::same_as<Status>;
    { s.end_array() } -> std::same_as<Status>;
    { s.string_value(obj) } -> std::same_as<Status>;    // a str
    { s.static_string_value(text) } -> std::same_as<Status>;
    { s.ascii_string_value(text) } -> std::same_as<Status>;  // ASCII that needs no escape
    { s.bytes_value(text) } -> std::same_as<Status>;    // raw bytes, written as base64
    { s.bool_value(b) } -> std::same_as<Status>;
    { s.null_value() } -> std::same_as<Status>;
    { s.integer_value(v) } -> std::same_as<Status>;
    { s.number_value(obj) } -> std::same_as<Status>;    // an int or a float
    // Whether the sink writes values inside a message's or a container's
    // critical section (JsonTextWriter's quick forms) or only outside.
    { S::kWritesInPlace } -> std::convertible_to<bool>;
};

}  // namespace qx
