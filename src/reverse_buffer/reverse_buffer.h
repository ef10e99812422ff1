// The encoder's output area. Every write goes in front of the bytes already
// written, so a length-delimited value is written first and its length is
// known once it is done: no size pass anywhere. The written bytes are
// block[start, end); the free room is the `start` bytes before them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/copy_bytes.h"
#include "module/wire.h"

namespace qx {

// The bytes are char8_t, the one byte type that does not alias every other
// object: a store into the buffer then does not force the compiler to reload
// the buffer's own fields, the value being written or the tables.
using OutByte = char8_t;

struct ReverseBuffer {
    std::size_t capacity = 0;   // 0 until the first block is allocated
    OutByte* block;             // a never-read placeholder until then
    std::size_t end = 0;        // == capacity
    std::size_t start = 0;

    ReverseBuffer() noexcept : block(placeholder()) {}
    ReverseBuffer(const ReverseBuffer&) = delete;
    ReverseBuffer& operator=(const ReverseBuffer&) = delete;
    ~ReverseBuffer();

    std::size_t written() const noexcept { return end - start; }
    const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(block + start); }

private:
    static OutByte* placeholder() noexcept {
        static OutByte dummy;
        return &dummy;
    }
};

// Makes room for at least n more bytes in front of the written ones: a new
// block of the next power of two of max(written + n, 128) bytes. Running out
// of memory ends the process.
void reverse_buffer_grow(ReverseBuffer& buf, std::size_t n) noexcept;

#define QX_HOT_INLINE [[gnu::always_inline]] inline

// The n bytes in front of the written ones, now counted as written.
QX_HOT_INLINE OutByte* prepend_space(ReverseBuffer& buf, std::size_t n) noexcept {
    if (buf.start < n) [[unlikely]] reverse_buffer_grow(buf, n);
    buf.start -= n;
    return buf.block + buf.start;
}

QX_HOT_INLINE void prepend_bytes(ReverseBuffer& buf, const void* p, std::size_t n) noexcept {
    if (n == 0) return;
    copy_bytes(prepend_space(buf, n), p, n);
}

QX_HOT_INLINE void prepend_byte(ReverseBuffer& buf, std::uint8_t b) noexcept {
    if (buf.start == 0) [[unlikely]] reverse_buffer_grow(buf, 1);
    buf.block[--buf.start] = static_cast<OutByte>(b);
}

// Fixed-width values, little-endian, one store each.
QX_HOT_INLINE void prepend_fixed32(ReverseBuffer& buf, std::uint32_t v) noexcept {
    store_le32(prepend_space(buf, 4), v);
}

QX_HOT_INLINE void prepend_fixed64(ReverseBuffer& buf, std::uint64_t v) noexcept {
    store_le64(prepend_space(buf, 8), v);
}

// Varints of 128 and more: the whole encoding goes in as one block, least
// significant group first.
void write_varint_long(ReverseBuffer& buf, std::uint64_t v) noexcept;

QX_HOT_INLINE void write_varint(ReverseBuffer& buf, std::uint64_t v) noexcept {
    if (v < 0x80) [[likely]] {
        prepend_byte(buf, static_cast<std::uint8_t>(v));
        return;
    }
    if (v < 0x4000) {
        // Two bytes: most lengths of strings and nested messages.
        encode_varint(prepend_space(buf, 2), v);
        return;
    }
    write_varint_long(buf, v);
}

}  // namespace qx
