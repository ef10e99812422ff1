#include "module/number_text.h"

#include <bit>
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

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// Most doubles that programs hold have a short decimal form (1.5, 97.25,
// 0.1): scaled by 10**k they lie next to an integer N below 2**50. Then
// N / 10**k is found without the general algorithm, and it is the shortest
// decimal when it reads back as `a`: checked with one correctly rounded
// division (N and 10**k are exact), for the smallest k. Below 2**50 the
// decimals that read back as `a` are less than 1/4 apart at that scale, so
// N is the only candidate. False for the other doubles (`a` > 0).
bool short_decimal(double a, ShortestDigits& r) noexcept {
    constexpr int kCount = static_cast<int>(sizeof kPow10 / sizeof kPow10[0]);
    auto fits = [a](int k, double& n) noexcept {
        double x = a * kPow10[k];
        if (x >= 0x1p50) return false;
        // Round to the nearest integer (ties to even) in the default mode.
        n = (x + 0x1p52) - 0x1p52;
        // Where N is the answer, x lies within a few units in its last place
        // of it: that test spares most k the division.
        return n != 0 && std::fabs(x - n) <= x * 0x1p-51 && n / kPow10[k] == a;
    };
    // The k that fit are those from the smallest up to where N reaches
    // 2**50: one test at the top (from a's binary exponent, perhaps one
    // short of it) turns most other doubles away at once.
    // a < 2**e, from the exponent bits (a is normal or subnormal, not zero).
    int e = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52) - 1022;
    int top = (50 - e) * 30103 / 100000;
    if (top < 0) return false;
    if (top >= kCount) top = kCount - 1;
    double n;
    if (!fits(top, n)) return false;
    int k = 0;
    while (k < top && !fits(k, n)) ++k;
    if (k == top) fits(k, n);
    char buf[kIntegerTextMax];
    char* end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(n)).ptr;
    int len = static_cast<int>(end - buf);
    r.point = len - k;
    while (len > 1 && buf[len - 1] == '0') --len;  // an integral value: 100 is 1 at point 3
    std::memcpy(r.digits, buf, static_cast<std::size_t>(len));
    r.count = static_cast<std::uint8_t>(len);
    return true;
}

}  // namespace

ShortestDigits shortest_digits(double d) noexcept {
    ShortestDigits r{};
    if (short_decimal(std::fabs(d), r)) return r;
    // Scientific form without a precision is the shortest round trip:
    // "d[.ddd]e±XX[X]"; the digits are read back out of it.
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    // The exponent has a sign and two or three digits.
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    int exp = 0;
    for (const char* q = e + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
    r.point = (e[1] == '-' ? -exp : exp) + 1;
    r.digits[0] = buf[0];
    r.count = 1;
    if (e - buf > 2) {  // "d.ddd"
        auto rest = static_cast<std::size_t>(e - buf - 2);
        std::memcpy(r.digits + 1, buf + 2, rest);
        r.count = static_cast<std::uint8_t>(1 + rest);
    }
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
