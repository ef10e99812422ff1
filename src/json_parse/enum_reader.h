// Enum values from JSON: a member by its name or JSON name, or by number;
// what happens to names and numbers the enum does not define.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor/handles.h"
#include "json_parse/json_source.h"
#include "json_parse/read_options.h"

namespace qx {

// ValueError "cannot decode {} from JSON: {}" with the UTF-8 text of `name`
// (empty if it cannot be encoded) and str() of `value`; the exception of
// str() when that fails.
[[gnu::cold]] Error cannot_decode_error(PyObject* name, PyObject* value) noexcept;

// The member of a number read from JSON (an int object, subclasses
// included): the declared member, else, unless unknown values are ignored,
// what the enum class makes of the number. An empty Ref: no value.
Result<Ref> enum_member_of_number(const EnumTable& t, PyObject* number, const JsonReadOptions& options) noexcept;

// The member a name or JSON name stands for; an empty Ref when the enum has
// no such name and unknown values are ignored.
Result<Ref> enum_member_of_name(const EnumTable& t, std::string_view name, const JsonReadOptions& options) noexcept;

// One JSON value as a member of the enum: the member, an empty Ref for a
// name or number the enum does not define under ignore_unknown_fields, or
// the error. A null gives the default member (only NullValue's callers send
// one). Its errors carry no field suffix.
template <class S>
Result<Ref> read_enum(const EnumTable& t, S& source, const JsonReadOptions& options) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    switch (kind) {
    case JsonKind::String: {
        QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
        return enum_member_of_name(t, text, options);
    }
    case JsonKind::Number: {
        QX_TRY_ASSIGN(Ref n, source.read_number_object());
        if (!PyLong_Check(n.get())) [[unlikely]] return cannot_decode_error(t.full_name.get(), n.get());
        return enum_member_of_number(t, n.get(), options);
    }
    case JsonKind::Null:
        QX_TRY(source.read_null());
        return t.default_member;
    default: {
        QX_TRY_ASSIGN(Ref v, source.read_json_value());
        return cannot_decode_error(t.full_name.get(), v.get());
    }
    }
}

}  // namespace qx
