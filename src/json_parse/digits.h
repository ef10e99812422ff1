// Decimal digit runs read eight bytes at a time (little-endian words), for
// the number grammar of the pull parser and the integer strings of 64-bit
// fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

// The value of eight ASCII digits, the first the most significant.
inline std::uint32_t eight_digits_value(std::uint64_t w) noexcept {
    constexpr std::uint64_t kMask = 0x000000FF000000FFULL;
    constexpr std::uint64_t kMul1 = 100 + (1000000ULL << 32);
    constexpr std::uint64_t kMul2 = 1 + (10000ULL << 32);
    w -= 0x3030303030303030ULL;
    w = w * 10 + (w >> 8);
    return static_cast<std::uint32_t>((((w & kMask) * kMul1) + (((w >> 16) & kMask) * kMul2)) >> 32);
}

// The high bit of every byte of `w` that is no ASCII digit. Exact up to and
// including the lowest such byte (what lies above it may be flagged wrongly).
inline std::uint64_t non_digit_bytes(std::uint64_t w) noexcept {
    return ((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & 0x8080808080808080ULL;
}

// Reads the run of digits at p into v (v = v * 10**n + the run, wrapping
// beyond 64 bits) and returns the end of the run.
inline const unsigned char* take_digits(const unsigned char* p, const unsigned char* end, std::uint64_t& v) noexcept {
    static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            std::uint64_t other = non_digit_bytes(w);
            if (other == 0) {
                v = v * kPow10[8] + eight_digits_value(w);
                p += 8;
                continue;
            }
            unsigned k = static_cast<unsigned>(std::countr_zero(other)) >> 3;
            if (k == 0) return p;
            // The k digits as the low digits of a word padded with zeros.
            w = (w << (64 - 8 * k)) | (0x3030303030303030ULL >> (8 * k));
            v = v * kPow10[k] + eight_digits_value(w);
            return p + k;
        }
    }
    for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    return p;
}

}  // namespace qx
