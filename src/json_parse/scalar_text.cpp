/*
 * Parses decimal float text and tests UTF-8 text for white space at either end, working on raw
 * bytes without allocating. parse_float_text checks the whole grammar itself and handles the sign
 * and the inf/nan words. It then passes the unsigned digits to decimal_to_double, which uses
 * std::from_chars and rescans the text only when the value is out of range. has_edge_white_space
 * decodes only the first and the last UTF-8 sequence.
 */
#include "json_parse/scalar_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qx {

namespace {

// Unsigned wraparound turns any char below '0' into a large value, so one comparison checks both
// bounds.
inline bool is_digit(char c) noexcept { return static_cast<unsigned>(c - '0') < 10; }

const char* skip_digits(const char* p, const char* end) noexcept {
    while (p < end && is_digit(*p)) ++p;
    return p;
}

bool equals_ignoring_case(const char* p, const char* end, const char* word) noexcept {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // The text must have exactly the word's length and `word` must be lowercase; OR-ing 0x20
        // maps A-Z onto a-z, and no other byte lands on a letter.
        if ((p[i] | 0x20) != word[i]) return false;
    }
    return true;
}

}  // namespace

double decimal_to_double(const char* begin, const char* end) noexcept {
    double d;
    std::from_chars_result r = std::from_chars(begin, end, d);
    if (r.ec == std::errc()) return d;
    // Out of range. The text has a non-zero digit (zero is never out of
    // range); the power of ten of the first one tells overflow from underflow.
    bool negative = *begin == '-';
    const char* p = begin + (negative ? 1 : 0);
    const char* int_end = skip_digits(p, end);
    const char* nz = p;
    while (nz < int_end && *nz == '0') ++nz;
    // e10 is the power of ten of the first non-zero integer digit: for "00123e400", nz stops at
    // '1' three digits before int_end, so e10 = 2 before the exponent.
    long long e10 = 0;
    const char* q = int_end;
    if (nz < int_end) {
        e10 = int_end - nz - 1;
    }
    if (q < end && *q == '.') {
        const char* frac = ++q;
        q = skip_digits(q, end);
        if (nz == int_end) {
            const char* f = frac;
            while (f < q && *f == '0') ++f;
            // With an all-zero integer part, the first non-zero digit is in the fraction: "0.0004"
            // skips three zeros, so e10 = -4.
            e10 = -(f - frac) - 1;
        }
    }
    if (q < end && (*q | 0x20) == 'e') {
        ++q;
        bool exp_negative = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) ++q;
        long long exp = 0;
        for (; q < end && is_digit(*q); ++q) {
            // Later digits are read but not added, so an exponent of any length cannot overflow
            // long long.
            if (exp < 1'000'000'000'000LL) exp = exp * 10 + (*q - '0');
        }
        e10 += exp_negative ? -exp : exp;
    }
    // A first digit at 10^0 or above means the value is at least 1, so only overflow is possible;
    // below that, only underflow: "5e-400" gives e10 = -400 and a zero.
    if (e10 >= 0) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
}

bool parse_float_text(std::string_view text, double& out) noexcept {
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The words must fill the rest of the text after the sign, so "-Infinity" gives negative
    // infinity and "infx" fails.
    if (equals_ignoring_case(p, end, "inf") || equals_ignoring_case(p, end, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (equals_ignoring_case(p, end, "nan")) {
        out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const char* digits = p;
    const char* q = skip_digits(p, end);
    std::size_t n_digits = static_cast<std::size_t>(q - digits);
    if (q < end && *q == '.') {
        const char* frac = ++q;
        q = skip_digits(q, end);
        n_digits += static_cast<std::size_t>(q - frac);
    }
    // Integer and fraction digits count together, so "." fails while "5." and ".5" pass.
    if (n_digits == 0) return false;
    if (q < end && (*q | 0x20) == 'e') {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* exp = q;
        q = skip_digits(q, end);
        if (q == exp) return false;
    }
    // Any leftover text fails the whole parse, such as the second point of "1.2.3" or a trailing
    // space.
    if (q != end) return false;
    // from_chars takes a minus sign but no plus sign.
    double d = decimal_to_double(digits, end);
    // The sign is applied after conversion, so an out-of-range value keeps it: "-1e999" gives
    // infinity from decimal_to_double and then negative infinity.
    out = negative ? -d : d;
    return true;
}

namespace {

bool is_white_space(std::uint32_t cp) noexcept {
    // Below 0x85, only space and the controls 0x09-0x0D count.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The code point of the UTF-8 sequence [p, end), which must be exactly one
// sequence; an impossible value for anything else.
std::uint32_t decode_one(const unsigned char* p, const unsigned char* end) noexcept {
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::size_t n = static_cast<std::size_t>(end - p);
    unsigned char c = p[0];
    std::size_t want = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (want != n) return kNone;
    if (n == 1) return c;
    // The lead byte keeps 7 - n payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return kNone;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    return cp;
}

}  // namespace

bool has_edge_white_space(std::string_view text) noexcept {
    if (text.empty()) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = b + text.size();
    // The first sequence: its length from its lead byte.
    unsigned char c = b[0];
    // A stray continuation byte as lead gets length 2, which decode_one refuses; a sequence longer
    // than the text is not decoded at all.
    std::size_t first_len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (first_len <= text.size() && is_white_space(decode_one(b, b + first_len))) return true;
    // The last sequence: back over at most three continuation bytes.
    const unsigned char* last = e - 1;
    while (last > b && e - last < 4 && (*last & 0xC0) == 0x80) --last;
    // A malformed tail decodes to the impossible value, which is not white space. For "a" followed
    // by C2 A0, last backs up from A0 to C2 and decodes U+00A0.
    return is_white_space(decode_one(last, e));
}

}  // namespace qx
