/*
 * Holds the scalar-reading work that does not depend on the JSON source: doubles, ints and bytes
 * from string text, and the ValueError, TypeError and OverflowError reports sent through
 * field_error. Integer text first tries a 64-bit fast path for an optional minus and up to twenty
 * digits. Only text outside that form becomes a str for the interpreter's int parser, with
 * integral float text as the last resort. Range checks convert an int to a 64-bit value of either
 * sign and raise the range error when that fails or the value lies outside the type.
 */
#include "json_parse/scalar_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "json_parse/digits.h"
#include "json_parse/py_values.h"
#include "json_parse/scalar_text.h"
#include "module/base64.h"
#include "module/errors.h"
#include "module/number_text.h"

namespace qx {

namespace {

// "{prefix}{text}" as the message of a field error.
[[gnu::cold]] Error text_error(const FieldContext& ctx, const char* format, std::string_view text, int kind) noexcept {
    // A failure while building the message is returned in place of the field error.
    QX_TRY_ASSIGN(Ref s, str_from_utf8(text));
    QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat(format, s.get())));
    return field_error(ctx, message.get(), kind);
}

const char* range_name(ScalarType t) noexcept {
    switch (t) {
    // Signed, fixed and zigzag variants share the name of their width; every other type is named
    // int64.
    case ScalarType::UInt64: case ScalarType::Fixed64: return "uint64";
    case ScalarType::Int32: case ScalarType::SFixed32: case ScalarType::SInt32: return "int32";
    case ScalarType::UInt32: case ScalarType::Fixed32: return "uint32";
    default: return "int64";
    }
}

// For an infinity d - trunc(d) is NaN, and NaN never equals 0, so infinities and NaN count as
// non-integral.
bool is_integral(double d) noexcept { return d - std::trunc(d) == 0; }

}  // namespace

Error json_type_error(const FieldContext& ctx, const char* prefix, PyObject* value) noexcept {
    QX_TRY_ASSIGN(Ref message,
                  checked(PyUnicode_FromFormat("%s%S", prefix, class_of(value))));
    return field_error(ctx, message.get(), kTypeError);
}

Error non_finite_number_error(const FieldContext& ctx) noexcept {
    return field_error(ctx, "unexpected infinite/NaN number", kValueError);
}

Result<double> double_from_json_string(const FieldContext& ctx, std::string_view text) noexcept {
    // Only these exact spellings are accepted; any other spelling goes to the float parser.
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double d;
    // Empty text and text with white space at either end are refused before parsing.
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

bool plain_integer_text(std::string_view text, Integer64& out) noexcept {
    bool negative = !text.empty() && text[0] == '-';
    const char* p = text.data() + (negative ? 1 : 0);
    const char* end = text.data() + text.size();
    std::size_t n = static_cast<std::size_t>(end - p);
    // The largest uint64, 18446744073709551615, has twenty digits, so longer text cannot fit.
    if (n == 0 || n > 20) return false;
    // Nineteen digits cannot overflow; a twentieth is checked.
    const auto* digits = reinterpret_cast<const unsigned char*>(p);
    std::uint64_t v = 0;
    std::size_t head = n < 19 ? n : 19;
    // Any non-digit among the first nineteen bytes makes the text fall to the slow path.
    if (take_digits(digits, digits + head, v) != digits + head) return false;
    if (n == 20) {
        auto d = static_cast<unsigned>(p[19] - '0');
        // v * 10 + d stays within 64 bits exactly when v <= (max - d) / 10: v =
        // 1844674407370955161 passes with d = 5 and fails with d = 6.
        if (d > 9 || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    // A negative magnitude may reach 2**63, the int64 minimum.
    if (negative && v > (std::uint64_t{1} << 63)) return false;
    out = {v, negative};
    return true;
}

Result<Ref> integer_from_json_string(const FieldContext& ctx, std::string_view text) noexcept {
    Integer64 fast;
    if (plain_integer_text(text, fast)) [[likely]] return integer_object(fast);
    if (text.empty() || has_edge_white_space(text)) {
        return text_error(ctx, "invalid integer value: %U", text, kValueError);
    }
    QX_TRY_ASSIGN(Ref s, str_from_utf8(text));
    // int(text, 10) also accepts forms such as "+5" and "1_000".
    if (PyObject* n = PyLong_FromUnicodeObject(s.get(), 10)) return Ref::steal(n);
    // The int parse error is cleared before the float attempt.
    PyErr_Clear();
    double d;
    // "1e3" gives 1000; "1.5" falls through to the error.
    if (parse_float_text(text, d) && is_integral(d)) return checked(PyLong_FromDouble(d));
    return text_error(ctx, "invalid integer value: '%U'", text, kValueError);
}

Result<Ref> integer_from_json_float(const FieldContext& ctx, PyObject* value) noexcept {
    double d = PyFloat_AsDouble(value);
    // -1.0 is only a failure when an exception is set; otherwise it is a real value.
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
    // The int's value in 64 bits, if it has one of either sign (these
    // conversions walk the digits; PyLong_AsLongLong goes through bytes).
    int overflow = 0;
    // Out-of-range values set overflow to 1 or -1 without raising.
    long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (s == -1 && PyErr_Occurred()) return fetch_error();
    bool known = overflow == 0;
    Integer64 v = Integer64::of(s);
    // A positive overflow may still fit as unsigned, covering 2**63 to 2**64 - 1. Beyond that the
    // error is cleared and the value stays unknown, which leads to the range error.
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        known = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
        if (!known) PyErr_Clear();
        v = {u, false};
    }
    if (known && integer_in_range(t, v.negative, v.magnitude)) return n;
    return integer_range_error(ctx, o, t);
}

Error integer_range_error(const FieldContext& ctx, PyObject* value, ScalarType t) noexcept {
    QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat("value %S out of range for %s", value, range_name(t))));
    return field_error(ctx, message.get(), kOverflowError);
}

Error integer_range_error(const FieldContext& ctx, Integer64 v, ScalarType t) noexcept {
    // An int is built so the message can show the value.
    QX_TRY_ASSIGN(Ref n, integer_object(v));
    return integer_range_error(ctx, n.get(), t);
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
