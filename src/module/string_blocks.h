// Block scanners of the JSON string writer: each copies a fixed number of
// characters of a str's storage to the output as bytes and tells how many
// of them lead before the first one that needs care (an escape: below 0x20,
// '"' or '\\'; or a non-ASCII character). Only that prefix of what was
// stored counts, so the output needs room for a whole block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::json_blocks {

// The high bit of each byte of x that needs care. A borrow only ever moves
// up from a byte that itself matched, so the lowest flag is exact.
[[gnu::always_inline]] inline std::uint64_t special_bytes(std::uint64_t x) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    std::uint64_t q = x ^ (kOnes * '"'), b = x ^ (kOnes * '\\');
    return (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
}

// Portable (little-endian): eight one-byte characters in a 64-bit word.
struct Swar1 {
    static constexpr int kLanes = 8;
    static int copy(const std::uint8_t* s, char* out) noexcept {
        std::uint64_t x;
        std::memcpy(&x, s, 8);
        std::memcpy(out, &x, 8);
        std::uint64_t m = special_bytes(x);
        return m == 0 ? 8 : std::countr_zero(m) >> 3;
    }
};

// The last 1 to 16 one-byte characters of a run, which no block fits: read
// and stored with overlapping words that stay inside them (the output needs
// room for 16 bytes), branching only on the length's range. Gives how many
// lead before the first that needs care.
struct ByteTail {
    [[gnu::always_inline]] static std::size_t copy(const std::uint8_t* s, std::size_t n, char* out) noexcept {
        if (n >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            std::memcpy(out, &a, 8);
            std::memcpy(out + n - 8, &b, 8);
            std::uint64_t ma = special_bytes(a), mb = special_bytes(b);
            if ((ma | mb) == 0) [[likely]] return n;
            // What b shares with a is clean when a is: b's first flag lies beyond.
            if (ma != 0) return static_cast<std::size_t>(std::countr_zero(ma) >> 3);
            return n - 8 + static_cast<std::size_t>(std::countr_zero(mb) >> 3);
        }
        std::uint64_t x;
        if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            x = a | static_cast<std::uint64_t>(b) << ((n - 4) * 8);
        } else {
            x = s[0] | static_cast<std::uint64_t>(s[n / 2]) << (n / 2 * 8) |
                static_cast<std::uint64_t>(s[n - 1]) << ((n - 1) * 8);
        }
        x |= 0x6161616161616161ULL << (n * 8);  // padded with 'a', which needs no care
        std::memcpy(out, &x, 8);
        std::uint64_t m = special_bytes(x);
        return m == 0 ? n : static_cast<std::size_t>(std::countr_zero(m) >> 3);
    }
};

#if defined(__SSE2__)

// The 16-bit lanes that need care: non-ASCII, below 0x20, '"' or '\\'.
inline __m128i special_u16(__m128i v) noexcept {
    __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
    __m128i esc = _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                               _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
    return _mm_or_si128(esc, _mm_andnot_si128(ascii, _mm_set1_epi32(-1)));
}

// Eight 16-bit characters: stored as their low bytes.
inline int copy_u16x8(__m128i v, char* out) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
    __m128i sp = special_u16(v);
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(sp, sp))) & 0xFF;
    return m == 0 ? 8 : std::countr_zero(m);
}

struct Sse2Ucs1 {
    static constexpr int kLanes = 16;
    static int copy(const std::uint8_t* s, char* out) noexcept {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        // Signed compare: bytes from 0x80 up count as below 0x20 too.
        __m128i sp = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(sp));
        return m == 0 ? 16 : std::countr_zero(m);
    }
};

struct Sse2Ucs2 {
    static constexpr int kLanes = 8;
    static int copy(const std::uint16_t* s, char* out) noexcept {
        return copy_u16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), out);
    }
};

struct Sse2Ucs4 {
    static constexpr int kLanes = 8;
    static int copy(const std::uint32_t* s, char* out) noexcept {
        // Signed saturation keeps every code point below 0x8000 and turns the
        // rest into 0x7FFF, which is non-ASCII all the same.
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
        return copy_u16x8(_mm_packs_epi32(a, b), out);
    }
};

#endif

}  // namespace qx::json_blocks
