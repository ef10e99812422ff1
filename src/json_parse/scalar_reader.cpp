#include "json_parse/scalar_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "json_parse/py_values.h"
#include "json_parse/scalar_text.h"
#include "module/errors.h"
#include "module/number_text.h"

namespace qx {

namespace {

// "{prefix}{text}" as the message of a field error.
[[gnu::cold]] Error text_error(const FieldContext& ctx, const char* format, std::string_view text, int kind) noexcept {
    QX_TRY_ASSIGN(Ref s, str_from_utf8(text));
    QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat(format, s.get())));
    return field_error(ctx, message.get(), kind);
}

const char* range_name(ScalarType t) noexcept {
    switch (t) {
    case ScalarType::UInt64: case ScalarType::Fixed64: return "uint64";
    case ScalarType::Int32: case ScalarType::SFixed32: case ScalarType::SInt32: return "int32";
    case ScalarType::UInt32: case ScalarType::Fixed32: return "uint32";
    default: return "int64";
    }
}

// An optional minus sign and 1 to 19 ASCII digits, the usual form of the
// strings of 64-bit fields, read without making a str: the int that int(text, 10) gives.
bool plain_integer(std::string_view text, Ref& out) noexcept {
    bool negative = !text.empty() && text[0] == '-';
    const char* begin = text.data() + (negative ? 1 : 0);
    const char* end = text.data() + text.size();
    if (begin == end || end - begin > 19) return false;
    std::uint64_t magnitude = 0;
    std::from_chars_result r = std::from_chars(begin, end, magnitude);
    if (r.ec != std::errc() || r.ptr != end) return false;  // a sign or any other byte
    constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    PyObject* v;
    if (!negative) {
        v = PyLong_FromUnsignedLongLong(magnitude);
    } else if (magnitude <= kMaxI64 + 1) {
        v = PyLong_FromLongLong(static_cast<std::int64_t>(0 - magnitude));
    } else {
        return false;
    }
    out = Ref::steal(v);
    return true;
}

bool is_integral(double d) noexcept { return d - std::trunc(d) == 0; }

}  // namespace

Error json_type_error(const FieldContext& ctx, const char* prefix, PyObject* value) noexcept {
    QX_TRY_ASSIGN(Ref message,
                  checked(PyUnicode_FromFormat("%s%S", prefix, reinterpret_cast<PyObject*>(Py_TYPE(value)))));
    return field_error(ctx, message.get(), kTypeError);
}

Error non_finite_number_error(const FieldContext& ctx) noexcept {
    return field_error(ctx, "unexpected infinite/NaN number", kValueError);
}

Result<double> double_from_json_string(const FieldContext& ctx, std::string_view text) noexcept {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double d;
    if (text.empty() || has_edge_white_space(text) || !parse_float_text(text, d)) {
        return text_error(ctx, "invalid float/double value: %U", text, kValueError);
    }
    if (!std::isfinite(d)) return non_finite_number_error(ctx);
    return d;
}

Error float_range_error(const FieldContext& ctx, double d) noexcept {
    QX_TRY_ASSIGN(Ref digits, positional_decimal_str(d));
    QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat("float value out of range: %U", digits.get())));
    return field_error(ctx, message.get(), kOverflowError);
}

Result<Ref> integer_from_json_string(const FieldContext& ctx, std::string_view text) noexcept {
    Ref fast;
    if (plain_integer(text, fast)) [[likely]] return checked(fast.release());
    if (text.empty() || has_edge_white_space(text)) {
        return text_error(ctx, "invalid integer value: %U", text, kValueError);
    }
    QX_TRY_ASSIGN(Ref s, str_from_utf8(text));
    if (PyObject* n = PyLong_FromUnicodeObject(s.get(), 10)) return Ref::steal(n);
    PyErr_Clear();
    double d;
    if (parse_float_text(text, d) && is_integral(d)) return checked(PyLong_FromDouble(d));
    return text_error(ctx, "invalid integer value: '%U'", text, kValueError);
}

Result<Ref> integer_from_json_float(const FieldContext& ctx, PyObject* value) noexcept {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return fetch_error();
    if (!is_integral(d)) {
        QX_TRY_ASSIGN(Ref message,
                      checked(PyUnicode_FromFormat("expected integer, got non-integer float: %S", value)));
        return field_error(ctx, message.get(), kValueError);
    }
    return checked(PyNumber_Long(value));
}

Result<Ref> check_integer_range_slow(const FieldContext& ctx, Ref n, ScalarType t) noexcept {
    PyObject* o = n.get();
    bool fits;
    switch (t) {
    case ScalarType::UInt64:
    case ScalarType::Fixed64:
        PyLong_AsUnsignedLongLong(o);
        fits = !PyErr_Occurred();
        break;
    default: {
        long long v = PyLong_AsLongLong(o);
        fits = !(v == -1 && PyErr_Occurred());
        if (fits && (t == ScalarType::Int32 || t == ScalarType::SFixed32 || t == ScalarType::SInt32)) {
            fits = v >= INT32_MIN && v <= INT32_MAX;
        } else if (fits && (t == ScalarType::UInt32 || t == ScalarType::Fixed32)) {
            fits = v >= 0 && v <= UINT32_MAX;
        }
        break;
    }
    }
    if (fits) return n;
    PyErr_Clear();
    QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat("value %S out of range for %s", o, range_name(t))));
    return field_error(ctx, message.get(), kOverflowError);
}

Result<Ref> bytes_from_base64(const FieldContext& ctx, std::string_view text) noexcept {
    std::size_t n = base64_decoded_size(text);
    QX_TRY_ASSIGN(Ref b, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
    // The new bytes object is ours alone until it is returned.
    if (!base64_decode(text, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b.get())))) {
        return field_error(ctx, "invalid base64 data", kValueError);
    }
    return b;
}

}  // namespace qx
