// Word-at-a-time access to short texts (member keys, field names), whose
// loads stay inside the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

inline std::uint64_t load64(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint64_t load32(const char* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Up to eight bytes of the text as one word, for texts of 1 to 7 bytes:
// the overlapping loads cover every byte.
inline std::uint64_t short_word(const char* p, std::size_t n) noexcept {
    if (n >= 4) return load32(p) | load32(p + n - 4) << 32;
    return static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
}

// The first eight bytes of a text (n at least 1), or all of a shorter one
// folded into a word: equal texts of equal length give equal words.
inline std::uint64_t head_word(const char* p, std::size_t n) noexcept { return n >= 8 ? load64(p) : short_word(p, n); }

// Equality of two texts of n bytes (n at least 1).
inline bool equal_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n < 8) return short_word(a, n) == short_word(b, n);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= load64(a + i) ^ load64(b + i);
    return (diff | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
}

}  // namespace qx
