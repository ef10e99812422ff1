#include "module/base64.h"

#include <array>
#include <cstdint>

namespace qx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two symbols per 12 bits: one lookup for each pair of output characters.
struct PairTable {
    char pairs[4096][2];
    constexpr PairTable() : pairs{} {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = kAlphabet[i >> 6];
            pairs[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

inline void put_pair(char* out, std::uint32_t twelve_bits) noexcept {
    out[0] = kPairs.pairs[twelve_bits][0];
    out[1] = kPairs.pairs[twelve_bits][1];
}

}  // namespace

char* base64_encode(const unsigned char* data, std::size_t n, char* out) noexcept {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        put_pair(out, v >> 12);
        put_pair(out + 2, v & 0xFFF);
    }
    std::size_t rest = n - i;
    if (rest == 0) return out;
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    put_pair(out, v >> 12);
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

namespace {

// One table for both alphabets: the symbol's value in the low six bits, and
// kStandardOnly for + and /, kUrlSafeOnly for - and _. A byte of neither
// alphabet carries both marks, so a text is valid exactly when the marks
// of its bytes, or-ed together, are not both set: one pass decides the
// alphabet (URL-safe when a - or _ occurs) and checks every byte.
constexpr unsigned char kStandardOnly = 0x40;
constexpr unsigned char kUrlSafeOnly = 0x80;
constexpr unsigned char kMarks = kStandardOnly | kUrlSafeOnly;

constexpr std::array<unsigned char, 256> base64_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kMarks;
    for (int i = 0; i < 26; ++i) {
        t[static_cast<unsigned char>('A' + i)] = static_cast<unsigned char>(i);
        t[static_cast<unsigned char>('a' + i)] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<unsigned char>(52 + i);
    t['+'] = 62 | kStandardOnly;
    t['/'] = 63 | kStandardOnly;
    t['-'] = 62 | kUrlSafeOnly;
    t['_'] = 63 | kUrlSafeOnly;
    return t;
}

constexpr std::array<unsigned char, 256> kBase64 = base64_table();

std::size_t symbol_count(std::string_view text) noexcept {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == '=') --n;
    return n;
}

}  // namespace

std::size_t base64_decoded_size(std::string_view text) noexcept {
    std::size_t n = symbol_count(text);
    return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

bool base64_decode(std::string_view text, unsigned char* out) noexcept {
    const unsigned char* t = kBase64.data();
    const std::size_t n = symbol_count(text);
    const std::size_t rest = n % 4;
    // A last group of one symbol holds no whole byte; padding may only
    // complete the last group.
    if (rest == 1) return false;
    if (text.size() - n > (rest == 0 ? 0 : 4 - rest)) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    unsigned marks = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4, out += 3) {
        unsigned a = t[s[i]], b = t[s[i + 1]], c = t[s[i + 2]], d = t[s[i + 3]];
        marks |= a | b | c | d;
        std::uint32_t v = (a & 63) << 18 | (b & 63) << 12 | (c & 63) << 6 | (d & 63);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    if (rest != 0) {
        unsigned a = t[s[i]], b = t[s[i + 1]], c = rest == 3 ? t[s[i + 2]] : 0;
        marks |= a | b | c;
        out[0] = static_cast<unsigned char>((a & 63) << 2 | (b & 63) >> 4);
        if (rest == 3) out[1] = static_cast<unsigned char>((b & 63) << 4 | (c & 63) >> 2);
    }
    return (marks & kMarks) != kMarks;
}

}  // namespace qx
