// The output interface of every JSON writing routine. A routine is a
// template over a JsonSink and is instantiated once per implementation:
// JsonTextWriter (compact JSON text for to_json) and JsonValueBuilder
// (dicts, lists, strs, numbers, bools and None for _to_json_value).
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "module/alloc.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// The widest character in a run of JSON text, which decides the kind of
// the str made from it: ASCII, Latin-1, the BMP, beyond it; or UTF-8 whose
// characters were not looked at.
enum class TextWidth : std::uint8_t { Ascii = 0, Latin1 = 1, Bmp = 2, Astral = 4, Unknown = 0xFF };

inline TextWidth wider(TextWidth a, TextWidth b) noexcept { return a < b ? b : a; }

// One field's member key, made once when its class is prepared: the str
// (the value builder's dict key) and its JSON text, the quoted and escaped
// key followed by ':', which the text writer copies in one piece.
struct JsonKey {
    Ref str;
    RawString text;
    TextWidth width = TextWidth::Ascii;
};

// Fails with the downcast TypeError for a non-str, or with the interpreter's
// UnicodeEncodeError for a str that UTF-8 cannot encode.
Result<JsonKey> make_json_key(PyObject* str) noexcept;

// Keys are only written directly inside an object, and begins and ends are
// balanced by the routines; the sinks check no more than a tree needs.
template <class S>
concept JsonSink = requires(S& s, PyObject* obj, std::string_view text, bool b, std::int64_t v, const JsonKey& key) {
    { s.begin_object() } -> std::same_as<Status>;
    { s.object_key(obj) } -> std::same_as<Status>;      // a str
    { s.static_key(text) } -> std::same_as<Status>;     // UTF-8 text
    { s.key(key) } -> std::same_as<Status>;
    { s.end_object() } -> std::same_as<Status>;
    { s.begin_array() } -> std::same_as<Status>;
    { s.end_array() } -> std::same_as<Status>;
    { s.string_value(obj) } -> std::same_as<Status>;    // a str
    { s.static_string_value(text) } -> std::same_as<Status>;
    { s.bool_value(b) } -> std::same_as<Status>;
    { s.null_value() } -> std::same_as<Status>;
    { s.integer_value(v) } -> std::same_as<Status>;
    { s.number_value(obj) } -> std::same_as<Status>;    // an int or a float
};

}  // namespace qx
