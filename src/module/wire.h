// The primitives of the Protocol Buffers binary encoding, defined once for
// the parser, the encoder and the tables: wire types, tags, varints, zigzag,
// little-endian fixed-width values, and the nesting limit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

inline constexpr std::uint8_t kWireVarint = 0;
inline constexpr std::uint8_t kWireFixed64 = 1;
inline constexpr std::uint8_t kWireLen = 2;
inline constexpr std::uint8_t kWireStartGroup = 3;
inline constexpr std::uint8_t kWireEndGroup = 4;
inline constexpr std::uint8_t kWireFixed32 = 5;

// Levels of message nesting below the message a call starts with; one more
// is refused by the parser, the skipper, the encoder and the JSON codec.
inline constexpr std::uint32_t kMaxRecursionDepth = 100;

constexpr std::uint32_t make_tag(std::uint32_t number, std::uint8_t wire) noexcept { return (number << 3) | wire; }

// The number of bytes of the varint of v (1 to 10).
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// The varint of v, least significant group first, into out (room for 10
// bytes); returns its length.
template <class Byte>
[[gnu::always_inline]] inline std::size_t encode_varint(Byte* out, std::uint64_t v) noexcept {
    std::size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<Byte>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<Byte>(v);
    return n;
}

// Zigzag: signed values as unsigned ones with small magnitudes small.
constexpr std::uint64_t zigzag_encode32(std::int32_t n) noexcept {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::uint64_t zigzag_encode64(std::int64_t n) noexcept {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
// The 32-bit form reads the low 32 bits of the varint.
constexpr std::int32_t zigzag_decode32(std::uint64_t v) noexcept {
    auto n = static_cast<std::uint32_t>(v);
    return static_cast<std::int32_t>((n >> 1) ^ (0u - (n & 1u)));
}
constexpr std::int64_t zigzag_decode64(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>((v >> 1) ^ (0ull - (v & 1ull)));
}

inline std::uint32_t load_le32(const void* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline std::uint64_t load_le64(const void* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void store_le32(void* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_le64(void* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace qx
