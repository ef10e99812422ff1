#include "reverse_buffer/reverse_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <bit>

#include "module/alloc.h"

namespace qx {

namespace {

// Blocks are kept per thread for the next encoding call instead of going
// back to the C library at once: a fresh large block costs a page fault per
// 4 KiB when it is first written, which made big messages pay for their
// buffer several times over, and for a small message the allocation and
// release of its first block were a fair part of the whole call. One block
// per power-of-two size is kept, from 128 bytes to 16 MiB; they are freed
// when the thread ends.
constexpr std::size_t kKeepMin = std::size_t{1} << 7;
constexpr std::size_t kKeepMax = std::size_t{1} << 24;

struct KeptBlocks {
    OutByte* blocks[64] = {};
    ~KeptBlocks() {
        for (int i = 0; i < 64; ++i) {
            if (blocks[i] != nullptr) raw_free(blocks[i], std::size_t{1} << i, 1);
        }
    }
};

thread_local KeptBlocks t_kept;

OutByte* take_block(std::size_t capacity) noexcept {
    if (capacity >= kKeepMin && capacity <= kKeepMax) {
        OutByte*& kept = t_kept.blocks[std::countr_zero(capacity)];
        if (kept != nullptr) return std::exchange(kept, nullptr);
    }
    return static_cast<OutByte*>(alloc_or_die(capacity, 1));
}

void give_block(OutByte* block, std::size_t capacity) noexcept {
    if (capacity >= kKeepMin && capacity <= kKeepMax) {
        OutByte*& kept = t_kept.blocks[std::countr_zero(capacity)];
        if (kept == nullptr) {
            kept = block;
            return;
        }
    }
    raw_free(block, capacity, 1);
}

}  // namespace

ReverseBuffer::~ReverseBuffer() {
    if (capacity != 0) give_block(block, capacity);
}

void write_varint_long(ReverseBuffer& buf, std::uint64_t v) noexcept {
    encode_varint(prepend_space(buf, varint_size(v)), v);
}

void reverse_buffer_grow(ReverseBuffer& buf, std::size_t n) noexcept {
    std::size_t live = buf.end - buf.start;
    std::size_t needed = live + n;
    std::size_t target = needed >= 129 ? needed : 128;
    // A block of 2^63 bytes or more cannot be reached before memory runs
    // out; refuse rather than let the sizes wrap.
    if (needed < live || target > (std::size_t{1} << 62)) {
        std::fprintf(stderr, "_quelta_ext: output buffer of 2^63 bytes or more requested\n");
        std::abort();
    }
    std::size_t capacity = std::bit_ceil(target);
    OutByte* block = take_block(capacity);
    std::size_t new_start = capacity - live;
    if (live != 0) std::memcpy(block + new_start, buf.block + buf.start, live);
    if (buf.capacity != 0) give_block(buf.block, buf.capacity);
    buf.capacity = capacity;
    buf.end = capacity;
    buf.block = block;
    buf.start = new_start;
}

}  // namespace qx
