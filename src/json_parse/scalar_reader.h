// Scalar field values from JSON: floats from numbers or from the strings
// "NaN", "Infinity", "-Infinity" and decimal text, integers from numbers or
// decimal strings with their range checks, bools, strs and base64 bytes.
// The routines are templates over the JsonSource; what does not depend on
// the source is out of line in scalar_reader.cpp. Every error of their own
// goes through field_error with the caller's context.
#pragma once

#include <cmath>
#include <string_view>

#include "descriptor/kinds.h"
#include "json_parse/json_source.h"
#include "nativemessage/convert.h"

namespace qx {

// TypeError "{prefix}{type of value}" with the field suffix; `prefix` holds
// its own separator ("unexpected json type: ", "expected list got ").
[[gnu::cold]] Error json_type_error(const FieldContext& ctx, const char* prefix, PyObject* value) noexcept;

// The whole value, consumed as a Python value for the error text, then
// json_type_error: what a reader does with a JSON kind it does not take.
template <class S>
[[gnu::cold, gnu::noinline]] Error wrong_json_kind(const FieldContext& ctx, S& source, const char* prefix) noexcept {
    Result<Ref> v = source.read_json_value();
    if (!v.ok()) return std::move(v).error();
    return json_type_error(ctx, prefix, v.value().get());
}

[[gnu::cold]] Error non_finite_number_error(const FieldContext& ctx) noexcept;

// The double of a JSON string for a floating-point field: the three exact
// words, else decimal float text without white space around it.
Result<double> double_from_json_string(const FieldContext& ctx, std::string_view text) noexcept;

// OverflowError "float value out of range: {}" for a value that
// float32_overflows.
[[gnu::cold]] Error float_range_error(const FieldContext& ctx, double d) noexcept;

// An integer of either sign within 64 bits: -(2**63) to 2**64 - 1.
struct Integer64 {
    std::uint64_t magnitude = 0;
    bool negative = false;

    static Integer64 of(std::int64_t v) noexcept {
        return {v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), v < 0};
    }
};


// The int of an Integer64, as a new reference.
inline Result<Ref> integer_object(Integer64 v) noexcept {
    if (v.negative) return checked(PyLong_FromLongLong(static_cast<std::int64_t>(0 - v.magnitude)));
    return checked(PyLong_FromUnsignedLongLong(v.magnitude));
}

// OverflowError "value {} out of range for {}" with str() of the int.
[[gnu::cold]] Error integer_range_error(const FieldContext& ctx, PyObject* value, ScalarType t) noexcept;
[[gnu::cold]] Error integer_range_error(const FieldContext& ctx, Integer64 v, ScalarType t) noexcept;

// The int of an Integer64 that lies in the range of `t`, else the range error.
inline Result<Ref> integer_object_in_range(const FieldContext& ctx, Integer64 v, ScalarType t) noexcept {
    if (integer_in_range(t, v.negative, v.magnitude)) [[likely]] return integer_object(v);
    return integer_range_error(ctx, v, t);
}

// An optional minus sign and 1 to 20 ASCII digits within 64 bits, the usual
// form of the strings of 64-bit fields: what int(text, 10) gives, without a str.
bool plain_integer_text(std::string_view text, Integer64& out) noexcept;

// The int of a JSON string for an integer field or an integer map key: the
// interpreter's int(text, 10), else integral float text. No range check.
Result<Ref> integer_from_json_string(const FieldContext& ctx, std::string_view text) noexcept;

// The same with the range check of the integer type `t`.
Result<Ref> integer_string_in_range(const FieldContext& ctx, std::string_view text, ScalarType t) noexcept;

// The int of an integral float (`value` is a float object, subclasses
// included); ValueError "expected integer, got non-integer float: {}" for
// one with a fraction, an infinity or a NaN.
Result<Ref> integer_from_json_float(const FieldContext& ctx, PyObject* value) noexcept;

// The int itself when it lies in the range of the integer type `t`, else
// the range error.
Result<Ref> check_integer_range_slow(const FieldContext& ctx, Ref n, ScalarType t) noexcept;
inline Result<Ref> check_integer_range(const FieldContext& ctx, Ref n, ScalarType t) noexcept {
    auto* l = reinterpret_cast<PyLongObject*>(n.get());
    // A compact int lies within 30 bits.
    if (PyUnstable_Long_IsCompact(l)) [[likely]] {
        if (integer_in_range(t, static_cast<std::int64_t>(PyUnstable_Long_CompactValue(l)))) return n;
    }
    return check_integer_range_slow(ctx, std::move(n), t);
}

[[gnu::always_inline]] inline Result<Ref> integer_string_in_range(const FieldContext& ctx, std::string_view text,
                                                                  ScalarType t) noexcept {
    Integer64 v;
    if (plain_integer_text(text, v)) [[likely]] return integer_object_in_range(ctx, v, t);
    QX_TRY_ASSIGN(Ref n, integer_from_json_string(ctx, text));
    return check_integer_range(ctx, std::move(n), t);
}

// The bytes of base64 text in either alphabet; ValueError "invalid base64 data".
Result<Ref> bytes_from_base64(const FieldContext& ctx, std::string_view text) noexcept;

// A double from the next value, whose kind the caller has peeked.
template <class S>
[[gnu::always_inline]] inline Result<double> read_double(const FieldContext& ctx, S& source, JsonKind kind) noexcept {
    if (kind == JsonKind::Number) [[likely]] {
        QX_TRY_ASSIGN(double d, source.read_float());
        if (std::isfinite(d)) [[likely]] return d;
        return non_finite_number_error(ctx);
    }
    if (kind == JsonKind::String) {
        QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
        return double_from_json_string(ctx, text);
    }
    return wrong_json_kind(ctx, source, "unexpected json type: ");
}

template <class S>
[[gnu::always_inline]] inline Result<Ref> read_integer(const FieldContext& ctx, S& source, ScalarType t,
                                                       JsonKind kind) noexcept {
    if (kind == JsonKind::Number) [[likely]] {
        QX_TRY_ASSIGN(NumberToken n, source.read_number_token());
        if (n.is_int64) [[likely]] return integer_object_in_range(ctx, Integer64::of(n.value), t);
        if (PyLong_Check(n.object.get())) return check_integer_range(ctx, std::move(n.object), t);
        QX_TRY_ASSIGN(Ref i, integer_from_json_float(ctx, n.object.get()));
        return check_integer_range(ctx, std::move(i), t);
    }
    if (kind == JsonKind::String) {
        QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
        return integer_string_in_range(ctx, text, t);
    }
    return wrong_json_kind(ctx, source, "unexpected json type: ");
}

// The next value, of the peeked `kind`, as the Python value of a scalar
// field of type `t`. The value is consumed also when it is refused.
template <class S>
[[gnu::always_inline]] inline Result<Ref> read_scalar_as(const FieldContext& ctx, S& source, ScalarType t,
                                                         JsonKind kind) noexcept {
    switch (t) {
    case ScalarType::Double: {
        QX_TRY_ASSIGN(double d, read_double(ctx, source, kind));
        return checked(PyFloat_FromDouble(d));
    }
    case ScalarType::Float: {
        QX_TRY_ASSIGN(double d, read_double(ctx, source, kind));
        // The double itself is kept, not its single-precision rounding.
        if (float32_overflows(d)) [[unlikely]] return float_range_error(ctx, d);
        return checked(PyFloat_FromDouble(d));
    }
    case ScalarType::Bool: {
        if (kind != JsonKind::Bool) [[unlikely]] return wrong_json_kind(ctx, source, "unexpected json type: ");
        QX_TRY_ASSIGN(bool b, source.read_bool());
        return Ref::borrow(b ? Py_True : Py_False);
    }
    case ScalarType::String:
        if (kind != JsonKind::String) [[unlikely]] return wrong_json_kind(ctx, source, "expected string got: ");
        return source.read_string();
    case ScalarType::Bytes: {
        if (kind != JsonKind::String) [[unlikely]] {
            return wrong_json_kind(ctx, source, "expected base64-encoded string got: ");
        }
        QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
        return bytes_from_base64(ctx, text);
    }
    default:
        return read_integer(ctx, source, t, kind);
    }
}

// One JSON value as the Python value of a scalar field of type `t`.
template <class S>
Result<Ref> read_scalar(const FieldContext& ctx, S& source, ScalarType t) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    return read_scalar_as(ctx, source, t, kind);
}

}  // namespace qx
