#include "reverse_buffer/reverse_buffer.h"

#include <cstdio>
#include <cstdlib>

#include "module/kept_blocks.h"

namespace qx {

namespace {

constexpr std::size_t kFirstBlock = 128;
// Blocks double up to here. A larger limit saves a few block changes on big
// messages; a smaller one keeps the unused room of the last block (at most
// one block) smaller: the peak of an encoding is its blocks plus the result.
constexpr std::size_t kLargestDoubling = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

// A kept block of the size class (up to twice the size) serves, so that a
// small encoding does not take a large block from the one it was kept for.
KeptBlock take_block(std::size_t size) noexcept {
    KeptBlock b = take_kept_block(KeptKind::Binary, size, 2 * size - 1);
    if (b.data == nullptr) b = {alloc_or_die(size, 1), size};
    return b;
}

std::size_t block_size(std::size_t written, std::size_t n) noexcept {
    // A block of 2^62 bytes or more cannot be reached before memory runs
    // out; refuse rather than let the sizes wrap.
    if (n > (std::size_t{1} << 62) || written > (std::size_t{1} << 62)) {
        std::fprintf(stderr, "_quelta_ext: output buffer of 2^62 bytes or more requested\n");
        std::abort();
    }
    std::size_t want = written + n;
    if (want <= kFirstBlock) return kFirstBlock;
    if (want <= kLargestDoubling) return std::bit_ceil(want);
    if (n <= kLargestDoubling) return kLargestDoubling;
    return (n + kPage - 1) & ~(kPage - 1);
}

void new_front_block(ReverseBuffer& buf, std::size_t size) noexcept {
    std::size_t written = buf.written();
    KeptBlock b = take_block(size);
    if (buf.start != buf.capacity) {
        buf.behind.push_back({buf.block, buf.capacity, buf.start});
    } else if (buf.capacity != 0) {
        keep_block(KeptKind::Binary, buf.block, buf.capacity);  // nothing written in it
    }
    buf.block = static_cast<OutByte*>(b.data);
    buf.capacity = b.size;
    buf.start = b.size;
    buf.end = b.size + written;
}

}  // namespace

ReverseBuffer::~ReverseBuffer() {
    // Two blocks are kept: the front one, the size that an encoding of this
    // size asks for first next time (a power of two up to the doubling
    // limit), and the first one, a small message's block or the one the size
    // hint asked for; it goes last, so it is kept the longest. The blocks in
    // between serve only another first encoding of a large message.
    if (capacity != 0) keep_block(KeptKind::Binary, block, capacity);
    if (behind.empty()) return;
    for (std::size_t i = behind.size(); --i > 0;) raw_free(behind[i].block, behind[i].capacity, 1);
    keep_block(KeptKind::Binary, behind[0].block, behind[0].capacity);
}

void write_varint_long(ReverseBuffer& buf, std::uint64_t v) noexcept {
    encode_varint(prepend_space(buf, varint_size(v)), v);
}

void reverse_buffer_grow(ReverseBuffer& buf, std::size_t n) noexcept {
    new_front_block(buf, block_size(buf.written(), n));
}

void reverse_buffer_reserve(ReverseBuffer& buf, std::size_t expected) noexcept {
    // Beyond the doubling sizes an eighth more: an encoding of the same type
    // that is a little larger still fits.
    if (expected > kLargestDoubling) expected += expected / 8;
    new_front_block(buf, block_size(0, expected));
}

void reverse_buffer_copy(const ReverseBuffer& buf, void* out) noexcept {
    auto* p = static_cast<OutByte*>(out);
    std::size_t n = buf.capacity - buf.start;
    if (n != 0) std::memcpy(p, buf.block + buf.start, n);
    p += n;
    for (std::size_t i = buf.behind.size(); i-- > 0;) {
        const FilledBlock& b = buf.behind[i];
        std::memcpy(p, b.block + b.start, b.capacity - b.start);
        p += b.capacity - b.start;
    }
}

void reverse_buffer_drop_blocks(ReverseBuffer& buf, std::size_t written) noexcept {
    while (buf.end - written > buf.capacity) {
        keep_block(KeptKind::Binary, buf.block, buf.capacity);
        FilledBlock b = buf.behind.back();
        buf.behind.pop_back();
        buf.end = buf.end - buf.capacity + b.start;
        buf.block = b.block;
        buf.capacity = b.capacity;
    }
    buf.start = buf.end - written;
}

}  // namespace qx
