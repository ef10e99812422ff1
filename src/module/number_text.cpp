#include "module/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qx {

char* format_int64(std::int64_t v, char* out) noexcept {
    return std::to_chars(out, out + kIntegerTextMax, v).ptr;
}

char* format_uint64(std::uint64_t v, char* out) noexcept {
    return std::to_chars(out, out + kIntegerTextMax, v).ptr;
}

ShortestDigits shortest_digits(double d) noexcept {
    // Scientific form without a precision is the shortest round trip:
    // "d[.ddd]e±XX"; the digits are read back out of it.
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    ShortestDigits r{};
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') r.digits[r.count++] = *p;
    }
    // p is at 'e'; the exponent has a sign and at least two digits.
    bool negative = p[1] == '-';
    int exp = 0;
    for (const char* q = p + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
    r.point = (negative ? -exp : exp) + 1;
    return r;
}

namespace {

char* put_zeros(char* out, int n) noexcept {
    if (n > 0) {
        std::memset(out, '0', static_cast<std::size_t>(n));
        out += n;
    }
    return out;
}

char* put_digits(char* out, const char* digits, int n) noexcept {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
}

// d1..dn times 10**(point - n) laid out without exponent; `dot_zero` adds
// ".0" to an integral value.
char* put_positional(char* out, const ShortestDigits& s, bool dot_zero) noexcept {
    int n = s.count, p = s.point;
    if (n <= p) {
        out = put_digits(out, s.digits, n);
        out = put_zeros(out, p - n);
        if (dot_zero) {
            *out++ = '.';
            *out++ = '0';
        }
    } else if (p > 0) {
        out = put_digits(out, s.digits, p);
        *out++ = '.';
        out = put_digits(out, s.digits + p, n - p);
    } else {
        *out++ = '0';
        *out++ = '.';
        out = put_zeros(out, -p);
        out = put_digits(out, s.digits, n);
    }
    return out;
}

// Non-finite values and zeros, as repr writes them; nullptr for the rest.
char* put_special(double d, char* out) noexcept {
    if (std::isnan(d)) {
        std::memcpy(out, "nan", 3);  // repr drops a NaN's sign
        return out + 3;
    }
    if (std::signbit(d) && (d == 0 || std::isinf(d))) *out++ = '-';
    if (std::isinf(d)) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (d == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    return nullptr;
}

}  // namespace

char* format_float_repr(double d, char* out) noexcept {
    if (char* e = put_special(d, out)) return e;
    if (d < 0) *out++ = '-';
    ShortestDigits s = shortest_digits(d);
    // repr's own switch: exponent form when the point lies before the fourth
    // decimal or after the sixteenth digit.
    if (s.point > -4 && s.point <= 16) return put_positional(out, s, true);
    *out++ = s.digits[0];
    if (s.count > 1) {
        *out++ = '.';
        out = put_digits(out, s.digits + 1, s.count - 1);
    }
    *out++ = 'e';
    int exp = s.point - 1;
    *out++ = exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    if (exp < 10) *out++ = '0';
    return std::to_chars(out, out + 3, exp).ptr;
}

char* format_positional_decimal(double d, char* out) noexcept {
    if (!std::isfinite(d)) return format_float_repr(d, out);
    if (d == 0) {
        if (std::signbit(d)) *out++ = '-';
        *out++ = '0';
        return out;
    }
    if (d < 0) *out++ = '-';
    return put_positional(out, shortest_digits(d), false);
}

Result<Ref> positional_decimal_str(double d) noexcept {
    char buf[kPositionalDecimalMax];
    char* end = format_positional_decimal(d, buf);
    return checked(PyUnicode_FromStringAndSize(buf, end - buf));
}

}  // namespace qx
