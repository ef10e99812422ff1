// The one input interface of JSON reading. Every reading routine is a
// template over a JsonSource and is instantiated once per source, so that a
// call on JSON text (JsonTextReader) and a call on a tree of Python values
// (JsonValueReader) each run without dispatch.
//
// The operations, each returning its result or the Python exception:
//   peek_kind()             the kind of the next value; nothing consumed
//   read_null()             consumes a null
//   read_bool()             consumes true or false
//   read_float()            consumes a number, as a double
//   read_number_object()    consumes a number, as a Python int or float
//   read_number_token()     consumes a number: an integer that JSON text
//                           gives within 64 bits as its value, any other
//                           number as read_number_object gives it
//   read_string()           consumes a string, as a Python str
//   read_string_text()      consumes a string, as UTF-8 text valid until the
//                           next operation on the source
//   skip_value()            consumes one whole value
//   for_each_item(step)     consumes an array; step() -> Status runs once per
//                           element, positioned before it, and consumes it
//   for_each_member(step)   consumes an object; step(key_text) -> Status runs
//                           once per member, positioned before its value, and
//                           consumes the value; key_text stays valid meanwhile
//   read_json_value()       consumes one whole value as dict, list, str, int,
//                           float, bool or None
//   key_str(text)           a str of a member key's text (consumes nothing):
//                           equal texts of one read may share one str, whose
//                           hash is then computed once
// A failed step ends the walk and is its result. After any failure the
// caller abandons the read.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "json_parse/pull_parser.h"
#include "json_parse/py_values.h"
#include "module/errors.h"
#include "module/pyref.h"
#include "module/result.h"
#include "module/stack_guard.h"

namespace qx {

// A number as read_number_token gives it: the integers of JSON text that
// fit in 64 bits without a Python object (integer fields check their range
// first), everything else as the Python number object.
struct NumberToken {
    Ref object;             // unless is_int64
    std::int64_t value = 0;  // if is_int64
    bool is_int64 = false;
};

namespace json_source_detail {
struct ItemStep {
    Status operator()() const noexcept;
};
struct MemberStep {
    Status operator()(std::string_view key_text) const noexcept;
};
}  // namespace json_source_detail

template <class S>
concept JsonSource = requires(S& s, json_source_detail::ItemStep item, json_source_detail::MemberStep member) {
    { s.peek_kind() } -> std::same_as<Result<JsonKind>>;
    { s.read_null() } -> std::same_as<Status>;
    { s.read_bool() } -> std::same_as<Result<bool>>;
    { s.read_float() } -> std::same_as<Result<double>>;
    { s.read_number_object() } -> std::same_as<Result<Ref>>;
    { s.read_number_token() } -> std::same_as<Result<NumberToken>>;
    { s.read_string() } -> std::same_as<Result<Ref>>;
    { s.read_string_text() } -> std::same_as<Result<std::string_view>>;
    { s.skip_value() } -> std::same_as<Status>;
    { s.for_each_item(item) } -> std::same_as<Status>;
    { s.for_each_member(member) } -> std::same_as<Status>;
    { s.read_json_value() } -> std::same_as<Result<Ref>>;
    { s.key_str(std::string_view()) } -> std::same_as<Result<Ref>>;
};

// The nesting of arrays and objects that read_json_value converts: the
// outermost container is level 1, and opening one at level 1001 fails with
// RecursionError "exceeded maximum nesting depth 1000 while reading a JSON
// value". Well above what a message document may legitimately nest (100
// message levels, each with a list between, and the containers of Struct
// values). A level takes about 0.3 KiB of stack in an optimised build, 2 KiB
// with AddressSanitizer; every level checks the stack as well, so a thread
// whose stack cannot hold 1000 levels ends in RecursionError too.
inline constexpr std::uint32_t kMaxJsonValueDepth = 1000;

namespace json_source_detail {

// The recursion runs through read_json_value_at, the container readers and
// the sources' walks; the scalars are read out of line so that the frames of
// the recursion stay small.

// What one conversion shares across its levels.
struct Builders {
    KeyStrCache keys;
    ListItemStack items;
};

template <class S>
Result<Ref> read_json_value_at(S& source, Builders& b, std::uint32_t depth) noexcept;

template <class S>
[[gnu::noinline]] Result<Ref> read_json_scalar(S& source, JsonKind kind) noexcept {
    switch (kind) {
    case JsonKind::Null:
        QX_TRY(source.read_null());
        return Ref::borrow(Py_None);
    case JsonKind::Bool: {
        QX_TRY_ASSIGN(bool b, source.read_bool());
        return Ref::borrow(b ? Py_True : Py_False);
    }
    case JsonKind::Number:
        return source.read_number_object();
    case JsonKind::String:
        return source.read_string();
    default:
        return panic("not a JSON scalar");
    }
}

template <class S>
Result<Ref> read_json_array(S& source, Builders& b, std::uint32_t depth) noexcept {
    std::size_t base = b.items.size();
    QX_TRY(source.for_each_item([&]() -> Status {
        QX_TRY_ASSIGN(Ref item, read_json_value_at(source, b, depth + 1));
        b.items.push(std::move(item));
        return ok();
    }));
    return b.items.pop_list(base);
}

// A key given twice keeps its first position and takes the later value.
template <class S>
Result<Ref> read_json_object(S& source, Builders& b, std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(Ref dict, checked(PyDict_New()));
    QX_TRY(source.for_each_member([&](std::string_view key_text) -> Status {
        QX_TRY_ASSIGN(Ref value, read_json_value_at(source, b, depth + 1));
        QX_TRY_ASSIGN(Ref key, b.keys.get(key_text));
        return checked_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }));
    return dict;
}

template <class S>
Result<Ref> read_json_value_at(S& source, Builders& b, std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::Array && kind != JsonKind::Object) return read_json_scalar(source, kind);
    // A container one level deeper: the bound, then the stack.
    if (depth >= kMaxJsonValueDepth) return json_value_too_deep();
    StackGuard guard;
    QX_TRY(guard.enter(" while reading a JSON value"));
    return kind == JsonKind::Array ? read_json_array(source, b, depth) : read_json_object(source, b, depth);
}

}  // namespace json_source_detail

// One whole JSON value from the source as a new tree of dict, list, str,
// int, float, bool and None (numbers and strings of a value tree are its own
// objects, the containers are new).
template <class S>
Result<Ref> read_json_value(S& source) noexcept {
    json_source_detail::Builders b;
    return json_source_detail::read_json_value_at(source, b, 0);
}

}  // namespace qx
