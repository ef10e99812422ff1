/*
 * Encodes bytes as standard base64 by packing each three bytes into 24 bits and writing them as
 * two 12-bit halves, each looked up in a 4096-entry table of character pairs. A one- or two-byte
 * tail is padded with '=': "M" (0x4D) gives 0x4D0 for the first pair, "TQ", then "==".
 */
#include "json_sink/base64.h"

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
    // The i + 3 <= n test cannot wrap, since i never passes n.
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
    // With two tail bytes, bits 6 to 11 hold the third symbol: "Ma" gives (0x4D6100 >> 6) & 63 =
    // 4, 'E', so "TWE=".
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

}  // namespace qx
