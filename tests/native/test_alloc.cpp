// The process allocator: which blocks carry a header, where it points, and
// that resizes across the header boundary keep the contents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "module/alloc.h"

namespace {

// Turns a pointer into an integer so alignment can be tested with % and addresses compared.
std::uintptr_t addr(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Reads the pointer-sized word stored just below a block; for a block with a header the tests
// expect it to hold the start of the underlying raw allocation. memcpy reads those bytes without
// treating them as a pointer object.
void* header_word(void* p) {
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - 8, sizeof raw);
    return raw;
}

// From these cases a header is needed when the alignment exceeds the size or exceeds 16: (4, 8)
// needs one because 8 > 4, while (64, 16) does not.
TEST(RawAllocator, HeaderRule) {
    EXPECT_TRUE(qx::block_needs_header(8, 16));   // alignment above size
    EXPECT_FALSE(qx::block_needs_header(64, 16));
    EXPECT_TRUE(qx::block_needs_header(64, 64));  // alignment above 16
    EXPECT_FALSE(qx::block_needs_header(16, 16));
    EXPECT_TRUE(qx::block_needs_header(4, 8));
    EXPECT_FALSE(qx::block_needs_header(16, 8));
}

TEST(RawAllocator, SmallBlockWithHeaderIsAlignedAndRecordsItsStart) {
    void* p = qx::raw_alloc(8, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 16, 0u);
    void* raw = header_word(p);
    // The header word takes the 8 bytes below p, and the padding needed to reach a 16-byte
    // boundary is under 16, so p lies in [raw + 8, raw + 24).
    EXPECT_GE(addr(p), addr(raw) + 8);
    EXPECT_LT(addr(p), addr(raw) + 8 + 16);
    std::memset(p, 0xAB, 8);
    qx::raw_free(p, 8, 16);
}

TEST(RawAllocator, OverAlignedBlocksForEveryPowerOfTwo) {
    // Alignments 32 through 4096 are eight powers of two, all above 16, so every block here takes
    // the header path.
    for (std::size_t align = 32; align <= 4096; align <<= 1) {
        void* p = qx::raw_alloc(100, align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(addr(p) % align, 0u) << align;
        std::memset(p, 1, 100);
        qx::raw_free(p, 100, align);
    }
}

TEST(RawAllocator, GrowingAHeaderBlockMovesItAndKeepsTheBytes) {
    auto* p = static_cast<unsigned char*>(qx::raw_alloc(64, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i);
    // raw_free is then given the new size 128 with the unchanged alignment 64.
    auto* q = static_cast<unsigned char*>(qx::raw_realloc(p, 64, 64, 128));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(addr(q) % 64, 0u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(q[i], i);
    qx::raw_free(q, 128, 64);
}

TEST(RawAllocator, GrowingFromHeaderToPlainBlock) {
    // 4 bytes aligned to 8 needs a header; 16 bytes aligned to 8 does not.
    auto* p = static_cast<unsigned char*>(qx::raw_alloc(4, 8));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcd", 4);
    // Size 16 at alignment 8 needs no header, so this resize leaves the header layout and must
    // still carry the four bytes over.
    auto* q = static_cast<unsigned char*>(qx::raw_realloc(p, 4, 8, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "abcd", 4), 0);
    qx::raw_free(q, 16, 8);
}

TEST(RawAllocator, ZeroedBlocks) {
    // For 200 bytes, alignments 1 and 8 give plain blocks and 64 gives a header block, so zeroing
    // is checked on both paths.
    for (std::size_t align : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
        auto* p = static_cast<unsigned char*>(qx::raw_alloc_zeroed(200, align));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0);
        qx::raw_free(p, 200, align);
    }
}

TEST(RawAllocator, ContainersUseIt) {
    qx::Vec<std::uint64_t> v;
    // 10000 pushes force repeated growth; the last element is 9999 * 9999 = 99980001, which fits
    // in unsigned.
    for (std::uint64_t i = 0; i < 10000; ++i) v.push_back(i * i);
    EXPECT_EQ(v[9999], 9999u * 9999u);
    qx::RawString s(1000, 'x');
    EXPECT_EQ(s.size(), 1000u);
}

TEST(RawAllocatorDeathTest, ExhaustionAbortsWithTheSize) {
    // allocation_failed ends the process, and the death test matches its message with the byte
    // count in it.
    EXPECT_DEATH(qx::allocation_failed(12345), "memory allocation of 12345 bytes failed");
}

}  // namespace
