// Copying the bytes of one field value (most strings and bytes values are
// short): short runs without a call, long ones through memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

// `Byte` is the destination's byte type, kept so that a char8_t destination
// keeps its no-aliasing guarantee in the single-byte stores.
template <class Byte>
[[gnu::always_inline]] inline void copy_bytes(Byte* dst, const void* from, std::size_t n) noexcept {
    const auto* src = static_cast<const unsigned char*>(from);
    if (n <= 16) {
        // Overlapping stores of the widest size that fits, always inside [0, n).
        if (n >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(&b, src + n - 8, 8);
            std::memcpy(dst, &a, 8);
            std::memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else if (n != 0) {
            dst[0] = static_cast<Byte>(src[0]);
            dst[n / 2] = static_cast<Byte>(src[n / 2]);
            dst[n - 1] = static_cast<Byte>(src[n - 1]);
        }
        return;
    }
    if (n <= 64) {
        // 16-byte blocks from the front, the last one ending exactly at n.
        struct Block { unsigned char b[16]; };
        Block last;
        std::memcpy(&last, src + n - 16, 16);
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            Block x;
            std::memcpy(&x, src + i, 16);
            std::memcpy(dst + i, &x, 16);
        }
        std::memcpy(dst + n - 16, &last, 16);
        return;
    }
    std::memcpy(dst, src, n);
}

}  // namespace qx
