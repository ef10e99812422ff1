// The encoder's output area. Every write goes in front of the bytes already
// written, so a length-delimited value is written first and its length is
// known once it is done: no size pass anywhere. The bytes are written into a
// chain of blocks: the front block takes the writes, block[start, capacity)
// holding its written bytes and the `start` bytes before them its free room;
// a write that does not fit there starts a new front block (the old block's
// room is left unused), so growth never copies written bytes, and the output
// is copied once, front block first, into the result.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/alloc.h"
#include "module/copy_bytes.h"
#include "module/wire.h"

namespace qx {

// The bytes are char8_t, the one byte type that does not alias every other
// object: a store into the buffer then does not force the compiler to reload
// the buffer's own fields, the value being written or the tables.
using OutByte = char8_t;

// A block behind the front one: its written bytes are block[start, capacity).
struct FilledBlock {
    OutByte* block;
    std::size_t capacity;
    std::size_t start;
};

struct ReverseBuffer {
    std::size_t capacity = 0;   // of the front block; 0 until the first block is allocated
    OutByte* block;             // the front block; a never-read placeholder until then
    std::size_t end = 0;        // capacity + the bytes written in the blocks behind
    std::size_t start = 0;
    Vec<FilledBlock> behind;    // oldest first

    ReverseBuffer() noexcept : block(placeholder()) {}
    ReverseBuffer(const ReverseBuffer&) = delete;
    ReverseBuffer& operator=(const ReverseBuffer&) = delete;
    ~ReverseBuffer();

    // Across every block: a nested length is written() after it minus
    // written() before it, whatever blocks were added meanwhile.
    std::size_t written() const noexcept { return end - start; }

private:
    static OutByte* placeholder() noexcept {
        static OutByte dummy;
        return &dummy;
    }
};

// A new front block with room for at least n bytes: as large as everything
// written so far plus n (the next power of two, at least 128 bytes), up to
// 1 MiB a block; past that 1 MiB, or n rounded up to whole pages for a larger
// single write. Running out of memory ends the process.
void reverse_buffer_grow(ReverseBuffer& buf, std::size_t n) noexcept;

// The first block of an encoding expected to take about `expected` bytes, so
// that one of that size needs no growth at all.
void reverse_buffer_reserve(ReverseBuffer& buf, std::size_t expected) noexcept;

// The written bytes in output order (written() of them) to `out`.
void reverse_buffer_copy(const ReverseBuffer& buf, void* out) noexcept;

// reverse_buffer_rewind to a point behind the front block.
void reverse_buffer_drop_blocks(ReverseBuffer& buf, std::size_t written) noexcept;

#define QX_HOT_INLINE [[gnu::always_inline]] inline

// The n bytes in front of the written ones, now counted as written.
QX_HOT_INLINE OutByte* prepend_space(ReverseBuffer& buf, std::size_t n) noexcept {
    if (buf.start < n) [[unlikely]] reverse_buffer_grow(buf, n);
    buf.start -= n;
    return buf.block + buf.start;
}

// Drops what was written after written() gave `written`.
QX_HOT_INLINE void reverse_buffer_rewind(ReverseBuffer& buf, std::size_t written) noexcept {
    if (buf.end - written > buf.capacity) [[unlikely]] {
        reverse_buffer_drop_blocks(buf, written);
        return;
    }
    buf.start = buf.end - written;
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
