/*
 * Parses JSON text held in a byte range by moving one cursor, pos_, between begin_ and end_, and
 * every failure is recorded by fail() as a kind and an offset. The public reads first try a cheap
 * inline path: one byte of whitespace lookahead, a short number, or a string with no stop byte.
 * When that path does not apply they fall back to the JsonScan helpers for escapes, UTF-8
 * validation and the full number grammar. Strings that needed escapes are built in the shared
 * scratch_ buffer, which the next such string clears. skip_value walks nested containers with its
 * own fixed-size stack instead of recursion, and the error kinds are turned into message text here
 * too.
 */
#include "json_parse/pull_parser.h"

#include <bit>
#include <charconv>
#include <limits>

#include "json_parse/digits.h"
#include "json_parse/scalar_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {

// Names used in the wrong-type message; an enum value outside the listed cases falls through the
// switch to "?".
const char* json_type_name(JsonType t) noexcept {
    switch (t) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return "bool";
    case JsonType::Int: return "int";
    case JsonType::Float: return "float";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
    }
    return "?";
}

// One fixed text per kind; for WrongType the template keeps its placeholders, and
// json_error_message builds that message itself instead.
const char* json_error_text(JsonErrorKind kind) noexcept {
    switch (kind) {
    case JsonErrorKind::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorKind::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorKind::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorKind::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorKind::ExpectedColon: return "expected `:`";
    case JsonErrorKind::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorKind::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorKind::ExpectedIdent: return "expected ident";
    case JsonErrorKind::ExpectedValue: return "expected value";
    case JsonErrorKind::InvalidEscape: return "invalid escape";
    case JsonErrorKind::InvalidNumber: return "invalid number";
    case JsonErrorKind::NumberOutOfRange: return "number out of range";
    case JsonErrorKind::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonErrorKind::ControlCharacterInString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorKind::KeyMustBeAString: return "key must be a string";
    case JsonErrorKind::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case JsonErrorKind::TrailingComma: return "trailing comma";
    case JsonErrorKind::TrailingCharacters: return "trailing characters";
    case JsonErrorKind::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorKind::RecursionLimitExceeded: return "recursion limit exceeded";
    case JsonErrorKind::WrongType: return "expected {} but found {}";
    }
    return "?";
}

// For WrongType the two type names are spliced in, e.g. expected Int and found String give
// "expected int but found string"; any other kind returns its fixed text unchanged.
RawString json_error_message(const JsonSyntaxError& e) noexcept {
    if (e.kind != JsonErrorKind::WrongType) return RawString(json_error_text(e.kind));
    RawString m("expected ");
    m += json_type_name(e.expected);
    m += " but found ";
    m += json_type_name(e.found);
    return m;
}

namespace {

// After the subtraction, bytes below '0' wrap to large unsigned values, so one comparison checks
// both ends of the range.
inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10; }

inline bool is_whitespace(unsigned char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte in [p, end) that ends a run of plain string bytes: a
// quotation mark, a backslash, a control byte and, with kStopAtHigh, a byte
// of a multi-byte UTF-8 sequence (which decoding must validate).
template <bool kStopAtHigh>
[[gnu::always_inline]] inline const unsigned char* find_string_stop(const unsigned char* p,
                                                                    const unsigned char* end) noexcept {
#if defined(__SSE2__)
    // Each lane is compared with broadcast constants; a set lane in stop marks a byte that ends
    // the plain run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    const __m128i max_control = _mm_set1_epi8(0x1F);
    // Only whole 16-byte blocks are loaded, so nothing is read past end; the byte loop below
    // handles the rest.
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr (kStopAtHigh) {
            // Signed: 0x00-0x1F and 0x80-0xFF alike.
            stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, below_space));
        } else {
            // max_epu8(v, 0x1F) equals 0x1F exactly when v is at most 0x1F as an unsigned byte, so
            // control bytes are flagged and bytes 0x80 and above pass.
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_max_epu8(v, max_control), max_control));
        }
        // movemask gives one bit per lane in byte order, so the lowest set bit is the first stop
        // byte; a quote in lane 5 gives countr_zero 5 and the result p + 5.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#else
    // Big-endian targets skip the word loop and rely on the byte loop alone.
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes per step; the lowest flagged byte of each test is exact.
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // q and b have a zero byte exactly where w holds a quotation mark or a backslash.
            std::uint64_t q = w ^ (ones * '"');
            std::uint64_t b = w ^ (ones * '\\');
            // (x - ones) & ~x sets the high bit of each zero byte of x, and (w - 0x20 broadcast) &
            // ~w sets it for a byte below 0x20; borrows can flag later bytes too, but never one
            // before the first real stop.
            std::uint64_t stop = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
            // A byte at or above 0x80 already has its high bit set, so w itself flags it.
            if constexpr (kStopAtHigh) stop |= w;
            stop &= highs;
            // On little-endian the first byte in memory is the lowest, so the bit index divided by
            // 8 is its offset; a stop at byte 3 sets bit 31, and 31 / 8 = 3.
            if (stop != 0) return p + std::countr_zero(stop) / 8;
            p += 8;
        }
    }
#endif
    // Finishes the bytes that do not fill a vector or a word, or all of them when no wide path
    // applies; the result is end when no stop byte is found.
    for (; p < end; ++p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\' || c < 0x20 || (kStopAtHigh && c >= 0x80)) break;
    }
    return p;
}

inline int hex_value(unsigned char c) noexcept {
    if (is_digit(c)) return c - '0';
    // Setting bit 0x20 lowercases ASCII letters, so 'A'-'F' and 'a'-'f' land in the same range;
    // any other byte gives -1.
    unsigned char l = c | 0x20;
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Picks one to four UTF-8 bytes by the code point's range; e.g. U+20AC gives E2 82 AC. Its only
// caller, decode_escape, passes at most U+10FFFF and never a surrogate.
inline void append_utf8(RawString& out, std::uint32_t cp) noexcept {
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

}  // namespace

// The string and number routines that need the parser's state.
struct JsonScan {
    using Byte = unsigned char;

    // Four hex digits at p; nullptr on failure (error set).
    static const Byte* hex4(JsonPullParser& ps, const Byte* p, std::uint32_t& out) noexcept {
        // Accumulates four hex digits, most significant first, e.g. 00e9 gives 0xE9, and returns
        // the position after the fourth digit.
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i, ++p) {
            // Running out of text counts as an unterminated string, while a non-hex byte is
            // reported at that byte.
            if (p == ps.end_) {
                ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
                return nullptr;
            }
            int h = hex_value(*p);
            if (h < 0) {
                ps.fail(JsonErrorKind::UnexpectedEndOfHexEscape, p);
                return nullptr;
            }
            v = v << 4 | static_cast<std::uint32_t>(h);
        }
        out = v;
        return p;
    }

    // The escape whose backslash is at p, appended to the scratch buffer;
    // the position after it, or nullptr (error set).
    static const Byte* decode_escape(JsonPullParser& ps, const Byte* p, bool& ascii) noexcept {
        // q is the escape letter; a backslash as the last byte of the text is an unterminated
        // string.
        const Byte* q = p + 1;
        if (q == ps.end_) {
            ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
            return nullptr;
        }
        char simple;
        switch (*q) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
            std::uint32_t cp;
            q = hex4(ps, q + 1, cp);
            if (q == nullptr) return nullptr;
            // A low surrogate with no high one before it is refused and reported at its backslash.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                ps.fail(JsonErrorKind::InvalidUnicodeCodePoint, p);
                return nullptr;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // Only a low surrogate escape may follow.
                const Byte* low_at = q;
                // Text ending right after the high surrogate, or right after a backslash that
                // follows it, is reported as an unterminated string rather than as a lone
                // surrogate.
                if (q == ps.end_ || (q[0] == '\\' && q + 1 == ps.end_)) {
                    ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
                    return nullptr;
                }
                if (q[0] != '\\' || q[1] != 'u') {
                    ps.fail(JsonErrorKind::LoneLeadingSurrogate, low_at);
                    return nullptr;
                }
                std::uint32_t low;
                q = hex4(ps, q + 2, low);
                if (q == nullptr) return nullptr;
                if (low < 0xDC00 || low > 0xDFFF) {
                    ps.fail(JsonErrorKind::LoneLeadingSurrogate, low_at);
                    return nullptr;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            // Clears the caller's ascii flag; an escape below 0x80 leaves the flag as it was.
            if (cp >= 0x80) ascii = false;
            append_utf8(ps.scratch_, cp);
            return q;
        }
        default:
            ps.fail(JsonErrorKind::InvalidEscape, q);
            return nullptr;
        }
        ps.scratch_.push_back(simple);
        return q + 1;
    }

    // Validates the multi-byte UTF-8 sequences from p (a byte >= 0x80) up
    // to the next ASCII byte; the position after them, or nullptr.
    static const Byte* validate_utf8(JsonPullParser& ps, const Byte* p) noexcept {
        // Loops while the next byte is non-ASCII, so a run of multi-byte characters is validated
        // in one call. Lead bytes 0x80-0xC1 and 0xF5-0xFF start no valid sequence.
        const Byte* end = ps.end_;
        while (p < end && *p >= 0x80) {
            Byte c = *p;
            std::size_t n;
            Byte lo = 0x80, hi = 0xBF;  // the range of the second byte
            if (c >= 0xC2 && c <= 0xDF) {
                n = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3;
                if (c == 0xE0) lo = 0xA0;          // no overlong forms
                else if (c == 0xED) hi = 0x9F;     // no surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 4;
                if (c == 0xF0) lo = 0x90;
                else if (c == 0xF4) hi = 0x8F;     // nothing above U+10FFFF
            } else {
                ps.fail(JsonErrorKind::InvalidUnicodeCodePoint, p);
                return nullptr;
            }
            // Only the second byte has a narrowed range, and the others must lie in 0x80-0xBF: F0
            // 90 80 80 (U+10000) passes, while F0 8F BF BF is refused at the second byte.
            for (std::size_t i = 1; i < n; ++i) {
                // A sequence cut off by the end of the text is an unterminated string, not an
                // encoding error.
                if (p + i == end) {
                    ps.fail(JsonErrorKind::EofWhileParsingString, end);
                    return nullptr;
                }
                Byte b = p[i];
                if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
                    ps.fail(JsonErrorKind::InvalidUnicodeCodePoint, p);
                    return nullptr;
                }
            }
            p += n;
        }
        return p;
    }

    // A string that holds escapes, non-ASCII text or an error; `p` is the
    // first stop byte after `start`.
    static bool string_rest(JsonPullParser& ps, JsonString& out, const Byte* start, const Byte* p) noexcept {
        // ascii turns false at the first raw or escaped non-ASCII character; escaped records that
        // the decoded text differs from the input and has to live in scratch_.
        bool ascii = true;
        bool escaped = false;
        const Byte* run = start;  // the bytes not yet copied once escaped
        for (;;) {
            if (p == ps.end_) return ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
            Byte c = *p;
            if (c == '"') break;
            if (c >= 0x80) {
                ascii = false;
                p = validate_utf8(ps, p);
            } else if (c == '\\') {
                // scratch_ is cleared only at the first escape, because it may still hold an
                // earlier string's text.
                if (!escaped) {
                    ps.scratch_.clear();
                    escaped = true;
                }
                // Before each escape, the plain bytes since the previous one are copied, and then
                // the escape's decoded bytes are added, which keeps scratch_ in text order.
                ps.scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
                p = decode_escape(ps, p, ascii);
                run = p;
            } else {
                // Only a byte below 0x20 can get here, since find_string_stop<true> stops at
                // nothing else.
                return ps.fail(JsonErrorKind::ControlCharacterInString, p);
            }
            // validate_utf8 and decode_escape both set the error before returning nullptr.
            if (p == nullptr) return false;
            p = find_string_stop<true>(p, ps.end_);
        }
        // Without escapes the text is a slice of the input, validated UTF-8 included; with
        // escapes, the tail after the last escape is copied and the view points into scratch_.
        if (escaped) {
            ps.scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            out.text = std::string_view(ps.scratch_);
        } else {
            out.text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        }
        out.ascii = ascii;
        out.in_scratch = escaped;
        ps.pos_ = p + 1;
        return true;
    }

    // Steps over the string at pos_, checking escapes and control bytes only.
    static bool skip_string(JsonPullParser& ps) noexcept {
        // Starts after the opening quotation mark. Since nothing is decoded, the scan used here
        // passes bytes 0x80 and above without validating them.
        const Byte* p = ps.pos_ + 1;
        for (;;) {
            p = find_string_stop<false>(p, ps.end_);
            if (p == ps.end_) return ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
            Byte c = *p;
            if (c == '"') break;
            // With that scan, the only other stop byte is one below 0x20.
            if (c != '\\') return ps.fail(JsonErrorKind::ControlCharacterInString, p);
            const Byte* q = p + 1;
            if (q == ps.end_) return ps.fail(JsonErrorKind::EofWhileParsingString, ps.end_);
            switch (*q) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                p = q + 1;
                break;
            case 'u': {
                std::uint32_t ignored;
                p = hex4(ps, q + 1, ignored);
                if (p == nullptr) return false;
                break;
            }
            default:
                return ps.fail(JsonErrorKind::InvalidEscape, q);
            }
        }
        ps.pos_ = p + 1;
        return true;
    }

    // Made zeroed (`Number n{}`): a failed scan leaves fields unset, which
    // no caller reads, but the compiler cannot tell.
    struct Number {
        const Byte* start;      // the sign or the first digit
        const Byte* int_begin;  // the first digit
        const Byte* int_end;
        const Byte* end;
        std::uint64_t int_value;  // of the integer part, exact up to 19 digits
        // Floats: the digits of the integer part and the fraction as one
        // integer (exact up to 19 digits) and the power of ten it is scaled by.
        std::uint64_t mantissa;
        std::size_t mantissa_digits;
        long exponent;
        bool negative;
        bool is_float;            // has a fraction or an exponent

        std::size_t int_digits() const noexcept { return static_cast<std::size_t>(int_end - int_begin); }
        const char* text() const noexcept { return reinterpret_cast<const char*>(start); }
        const char* text_end() const noexcept { return reinterpret_cast<const char*>(end); }
    };

    // The number at pos_ (whose first byte is a minus sign or a digit),
    // checked against the grammar; nothing is consumed.
    [[gnu::always_inline]] static bool scan_number(JsonPullParser& ps, Number& n, bool limit_digits) noexcept {
        // Errors are reported where the grammar breaks: 01 fails at the 1, and 1. fails at the
        // byte after the point.
        const Byte* p = ps.pos_;
        const Byte* end = ps.end_;
        n.start = p;
        n.negative = *p == '-';
        if (n.negative) {
            ++p;
            if (p == end) return ps.fail(JsonErrorKind::EofWhileParsingValue, end);
        }
        n.int_begin = p;
        std::uint64_t v = 0;
        // A leading 0 is the whole integer part; another digit after it is an error.
        if (*p == '0') {
            ++p;
            if (p < end && is_digit(*p)) return ps.fail(JsonErrorKind::InvalidNumber, p);
        } else if (is_digit(*p)) {
            // Wraps beyond 20 digits; only used up to 19.
            p = take_digits(p, end, v);
        } else {
            return ps.fail(JsonErrorKind::InvalidNumber, p);
        }
        n.int_end = p;
        n.int_value = v;
        // With limit_digits set, an integer part longer than kMaxIntegerDigits is refused before
        // any fraction or exponent is looked at.
        if (limit_digits && n.int_digits() > kMaxIntegerDigits) {
            return ps.fail(JsonErrorKind::NumberOutOfRange, n.int_begin + kMaxIntegerDigits + 1);
        }
        n.is_float = false;
        // These are the values for a plain integer; a fraction replaces them below.
        n.mantissa = v;
        n.mantissa_digits = n.int_digits();
        n.exponent = 0;
        if (p < end && *p == '.') {
            ++p;
            if (p == end || !is_digit(*p)) return ps.fail(JsonErrorKind::InvalidNumber, p);
            const Byte* frac = p;
            // take_digits continues from v, the integer part, so all digits form one mantissa:
            // 12.75 gives 1275 with 4 digits and exponent -2.
            p = take_digits(p, end, v);
            n.mantissa = v;
            n.mantissa_digits += static_cast<std::size_t>(p - frac);
            n.exponent = -static_cast<long>(p - frac);
            n.is_float = true;
        }
        // OR-ing in 0x20 accepts both e and E.
        if (p < end && (*p | 0x20) == 'e') {
            ++p;
            // The sign is read before it is stepped over; a plus sign is consumed and ignored.
            bool negative_exp = p < end && *p == '-';
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !is_digit(*p)) return ps.fail(JsonErrorKind::InvalidNumber, p);
            long e = 0;
            do {
                // e stops growing once it reaches 100000, so a long exponent cannot overflow. A
                // clamped exponent never meets to_double's fast-path bounds (at most 19 mantissa
                // digits, |exponent| <= 22), so the number's text is converted instead.
                if (e < 100000) e = e * 10 + (*p - '0');
                ++p;
            } while (p < end && is_digit(*p));
            n.exponent += negative_exp ? -e : e;
            n.is_float = true;
        }
        n.end = p;
        return true;
    }

    // Skips whitespace and reads the number there, or fails as a read of
    // the `expected` type fails.
    [[gnu::always_inline]] static bool number_here(JsonPullParser& ps, Number& n, JsonType expected,
                                                   bool limit_digits) noexcept;

    // Fast path example: 1.5e3 has mantissa 15 and exponent -1 + 3 = 2, giving 15 * 100 = 1500
    // with a single rounding.
    static double to_double(const Number& n) noexcept {
        // Digits that fit in 53 bits and a power of ten up to 22 are both
        // exact doubles, so one multiplication or division rounds correctly.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        // mantissa_digits <= 19 also means take_digits did not wrap, so mantissa is the true digit
        // value.
        if (n.mantissa_digits <= 19 && n.mantissa <= (std::uint64_t{1} << 53) && n.exponent >= -22 &&
            n.exponent <= 22) {
            double d = static_cast<double>(n.mantissa);
            d = n.exponent < 0 ? d / kPow10[-n.exponent] : d * kPow10[n.exponent];
            return n.negative ? -d : d;
        }
        // Anything outside those bounds is converted from the number's text by decimal_to_double.
        return decimal_to_double(n.text(), n.text_end());
    }
};

// On return, pos_ is on the first non-whitespace byte (true) or at end_ (false).
bool JsonPullParser::skip_whitespace_run() noexcept {
    const unsigned char* p = pos_;
#if defined(__SSE2__)
    // Indentation comes in runs; a single space is the common short case.
    if (p < end_ && *p == ' ') ++p;
    // Each 16-byte block is compared with the four whitespace bytes, and the complement of the
    // match mask marks every other byte.
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    while (end_ - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lf)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
        // movemask fills only 16 bits, so the inverted mask is cut to them; its lowest set bit is
        // the first non-whitespace byte.
        unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
        if (other != 0) {
            pos_ = p + std::countr_zero(other);
            return true;
        }
        p += 16;
    }
#endif
    while (p < end_ && is_whitespace(*p)) ++p;
    pos_ = p;
    return p < end_;
}

bool JsonPullParser::string_body(JsonString& out) noexcept {
    // start is just past the opening quotation mark.
    const unsigned char* start = pos_ + 1;
    const unsigned char* p = find_string_stop<true>(start, end_);
    // A single scan reached the closing quotation mark before any escape, control or non-ASCII
    // byte, so the text is plain ASCII in place.
    if (p < end_ && *p == '"') [[likely]] {
        out.text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        out.ascii = true;
        out.in_scratch = false;
        pos_ = p + 1;
        return true;
    }
    // Otherwise p is the first stop byte, or end_, and string_rest carries on from there without
    // rescanning start..p.
    return JsonScan::string_rest(*this, out, start, p);
}

bool JsonPullParser::key_colon() noexcept {
    // Reached when the byte right after a key is not a colon; whitespace is allowed before the
    // colon.
    if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingObject, end_);
    if (*pos_ != ':') return fail(JsonErrorKind::ExpectedColon, pos_);
    ++pos_;
    return true;
}

// literal() calls this only after its fast check fails. It finds the first differing byte or the
// end of the text: "nul" at the end gives an EOF error, and "nulx" gives ExpectedIdent at the x.
bool JsonPullParser::bad_literal(const char* word, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (pos_ + i == end_) return fail(JsonErrorKind::EofWhileParsingValue, end_);
        if (pos_[i] != static_cast<unsigned char>(word[i])) return fail(JsonErrorKind::ExpectedIdent, pos_ + i);
    }
    return true;  // not reached: the caller saw a difference
}

// Classifies the value at pos_ by its first byte, as kind_of does, but splits numbers into Int and
// Float.
bool JsonPullParser::wrong_value(JsonType expected) noexcept {
    JsonType found;
    switch (*pos_) {
    case 'n': found = JsonType::Null; break;
    case 't': case 'f': found = JsonType::Bool; break;
    case '"': found = JsonType::String; break;
    case '[': found = JsonType::Array; break;
    case '{': found = JsonType::Object; break;
    default: {
        // A byte that starts no value gives ExpectedValue rather than a wrong-type error.
        if (*pos_ != '-' && !is_digit(*pos_)) return fail(JsonErrorKind::ExpectedValue, pos_);
        JsonScan::Number n{};
        // The number is scanned without the digit limit, only to learn its form. A malformed one
        // reports its own error, and pos_ does not move.
        if (!JsonScan::scan_number(*this, n, false)) return false;
        found = n.is_float ? JsonType::Float : JsonType::Int;
        break;
    }
    }
    error_.expected = expected;
    error_.found = found;
    // The offset is the start of the value that was found.
    return fail(JsonErrorKind::WrongType, pos_);
}

// pos_ advances only past a complete, valid number; on failure it stays on the number's first
// byte, or on the value that is not a number.
inline bool JsonScan::number_here(JsonPullParser& ps, Number& n, JsonType expected, bool limit_digits) noexcept {
    if (!ps.skip_whitespace()) return ps.fail(JsonErrorKind::EofWhileParsingValue, ps.end_);
    unsigned char c = *ps.pos_;
    if (c != '-' && !is_digit(c)) return ps.wrong_value(expected);
    if (!scan_number(ps, n, limit_digits)) return false;
    ps.pos_ = n.end;
    return true;
}

namespace {

// The short numbers that make up most documents, read in one pass: an
// optional minus sign, then 0 or 1 to 15 digits not starting with 0, then
// optionally a point and digits, 15 digits in all at most, ended by a byte
// that continues no number. Their digits form an exact double, and so does
// the power of ten they are divided by: the quotient is correctly rounded.
// Anything else (exponents, longer numbers, malformed ones) gives nullptr
// and is left to the full number grammar.
struct ShortNumber {
    // The digits before and after the point as one integer, e.g. 12.5 gives 125.
    std::uint64_t digits;
    // Count of digits after the point; 0 for an integer.
    int fraction_digits;
    bool negative;
};

[[gnu::always_inline]] inline const unsigned char* short_number(const unsigned char* p, const unsigned char* end,
                                                              ShortNumber& n) noexcept {
    // The minus sign is stepped over by adding the bool to p.
    n.negative = p < end && *p == '-';
    p += n.negative;
    if (p == end) return nullptr;
    const unsigned char* first = p;
    // A first byte that is not a digit wraps to a value above 9 and is refused.
    std::uint64_t v = static_cast<unsigned>(*p - '0');
    if (v > 9) return nullptr;
    ++p;
    // After a leading 0 no more integer digits are taken, so 01 stops at the 1 and is refused by
    // the digit check below.
    if (v != 0) {
        while (p < end && static_cast<unsigned>(*p - '0') < 10) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    }
    n.fraction_digits = 0;
    if (p < end && *p == '.') {
        const unsigned char* frac = ++p;
        while (p < end && static_cast<unsigned>(*p - '0') < 10) v = v * 10 + static_cast<unsigned>(*p++ - '0');
        n.fraction_digits = static_cast<int>(p - frac);
        // A point with no digits after it is refused here, and the full grammar then reports the
        // error.
        if (n.fraction_digits == 0) return nullptr;
    }
    // Counts the digits, less one for the point when a fraction was read: -12.5 has p - first = 4,
    // so 3 digits. Allowing at most 15 keeps v below 10^15 < 2^53, an exact double.
    if (p - first - (n.fraction_digits != 0) > 15) return nullptr;
    // A further digit or an e/E means the number goes on in a form this path does not handle.
    if (p < end && (static_cast<unsigned>(*p - '0') < 10 || (*p | 0x20) == 'e')) return nullptr;
    n.digits = v;
    return p;
}

}  // namespace

bool JsonPullParser::read_float(double& out) noexcept {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    ShortNumber s;
    if (skip_whitespace()) [[likely]] {
        if (const unsigned char* p = short_number(pos_, end_, s)) [[likely]] {
            // Exact digits divided by an exact power of ten round only once: 12.5 is 125 / 10.
            double d = static_cast<double>(s.digits) / kPow10[s.fraction_digits];
            // -0 and -0.0 give negative zero here.
            out = s.negative ? -d : d;
            pos_ = p;
            return true;
        }
    }
    // Also reached at the end of the text, where the full path reports the EOF error.
    return read_float_full(out);
}

bool JsonPullParser::read_float_full(double& out) noexcept {
    JsonScan::Number n{};
    if (!JsonScan::number_here(*this, n, JsonType::Float, false)) return false;
    out = JsonScan::to_double(n);
    return true;
}

bool JsonPullParser::read_number(JsonNumber& out) noexcept {
    ShortNumber s;
    if (skip_whitespace()) [[likely]] {
        const unsigned char* p = short_number(pos_, end_, s);
        // Only integers take the short path, and up to 15 digits always fit in int64.
        if (p != nullptr && s.fraction_digits == 0) [[likely]] {
            out.form = JsonNumber::Form::Int;
            // -0 becomes the integer 0.
            out.i = s.negative ? -static_cast<std::int64_t>(s.digits) : static_cast<std::int64_t>(s.digits);
            pos_ = p;
            return true;
        }
    }
    // Fractions, exponents, longer numbers, malformed text and the end of the text all go to the
    // full path.
    return read_number_full(out);
}

bool JsonPullParser::read_number_full(JsonNumber& out) noexcept {
    JsonScan::Number n{};
    if (!JsonScan::number_here(*this, n, JsonType::Int, true)) return false;
    // Any fraction or exponent makes the number a Float, even 1e3 or 2.0.
    if (n.is_float) {
        out.form = JsonNumber::Form::Float;
        out.d = JsonScan::to_double(n);
        return true;
    }
    constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::size_t digits = n.int_digits();
    // Up to 18 digits always fit. A 19-digit value is still exact in uint64 and fits if it is at
    // most 2^63 - 1, or 2^63 when negative: -9223372036854775808 is Int, 9223372036854775808 is
    // BigInt.
    if (digits <= 18 || (digits == 19 && n.int_value <= kMaxI64 + (n.negative ? 1 : 0))) {
        out.form = JsonNumber::Form::Int;
        // Two's complement negation covers -2**63 as well.
        out.i = static_cast<std::int64_t>(n.negative ? 0 - n.int_value : n.int_value);
        return true;
    }
    out.form = JsonNumber::Form::BigInt;
    // The sign and integer digits; no fraction or exponent can be present, since is_float was
    // false.
    out.text = std::string_view(n.text(), static_cast<std::size_t>(n.int_end - n.start));
    return true;
}

// Reads the key without decoding it, then its colon and the whitespace after it, leaving pos_ on
// the value's first byte as skip_value's switch expects.
bool JsonPullParser::skip_key() noexcept {
    if (*pos_ != '"') return fail(JsonErrorKind::KeyMustBeAString, pos_);
    if (!JsonScan::skip_string(*this) || !key_colon()) return false;
    if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
    return true;
}

bool JsonPullParser::skip_value() noexcept {
    // The open containers, innermost last: true for an object.
    bool is_object[kMaxSkipDepth];
    // depth counts the non-empty containers still open; only the entries below depth are
    // meaningful.
    std::size_t depth = 0;
    if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
    for (;;) {
        // A value begins at pos_ (whitespace skipped, not at the end).
        switch (*pos_) {
        case '[':
        case '{': {
            // inside is kept so that a depth error points just past the opening bracket.
            bool in_object = *pos_ == '{';
            const unsigned char* inside = pos_ + 1;
            bool empty;
            // container_start consumes an empty container's closing byte, so an empty container is
            // then complete like a scalar.
            if (!container_start(in_object, empty)) return false;
            if (empty) break;
            // Empty containers pass at any depth, a non-empty one beyond the limit does not.
            if (depth == kMaxSkipDepth) return fail(JsonErrorKind::RecursionLimitExceeded, inside);
            // For an object, the first key and its colon are consumed so that pos_ stands at the
            // member's value.
            if (in_object && !skip_key()) return false;
            is_object[depth++] = in_object;
            // Restarts the outer loop at the first element and bypasses the closing step, since no
            // value is complete yet.
            continue;
        }
        case '"':
            if (!JsonScan::skip_string(*this)) return false;
            break;
        case 'n':
            if (!literal("null", 4)) return false;
            break;
        case 't':
            if (!literal("true", 4)) return false;
            break;
        case 'f':
            if (!literal("false", 5)) return false;
            break;
        default: {
            if (*pos_ != '-' && !is_digit(*pos_)) return fail(JsonErrorKind::ExpectedValue, pos_);
            JsonScan::Number n{};
            // Numbers are checked with the digit limit, as in read_number, and pos_ moves past
            // them.
            if (!JsonScan::scan_number(*this, n, true)) return false;
            pos_ = n.end;
            break;
        }
        }
        // A value is complete: close containers until another value is due.
        for (;;) {
            // With no open container the outermost value is done, and pos_ stays just after it.
            if (depth == 0) return true;
            bool in_object = is_object[depth - 1];
            bool more;
            // Consumes a comma or the closing byte. A closed container is itself a complete value,
            // so the loop continues with the container around it.
            if (!container_next(in_object, more)) return false;
            if (!more) {
                --depth;
                continue;
            }
            // After a comma inside an object, the next key and colon come before its value.
            if (in_object && !skip_key()) return false;
            // Back to the outer loop to skip the next element or member value.
            break;
        }
    }
}

}  // namespace qx
