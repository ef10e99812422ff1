// The back-to-front output buffer: its growth rule, that growth keeps the
// written bytes and their order across a chain of blocks, the blocks a
// thread keeps, and the varint writer.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module/json_text.h"
#include "module/kept_blocks.h"
#include "reverse_buffer/reverse_buffer.h"

namespace {

using qx::ReverseBuffer;

// One mebibyte, the size beyond which the tests expect blocks to stop doubling.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Copies the written bytes in output order, which is the reverse of the order they were prepended.
std::vector<std::uint8_t> contents(const ReverseBuffer& b) {
    std::vector<std::uint8_t> out(b.written());
    qx::reverse_buffer_copy(b, out.data());
    return out;
}

std::string text_of(const ReverseBuffer& b) {
    std::vector<std::uint8_t> v = contents(b);
    return std::string(v.begin(), v.end());
}

// What a thread keeps starts empty in a thread of its own.
template <class F>
void in_new_thread(F f) {
    // Kept blocks belong to a thread, so a fresh thread starts with none and its results stay away
    // from other tests.
    std::thread t(f);
    t.join();
}

std::vector<std::uint8_t> varint_of(std::uint64_t v) {
    // Uses a fresh buffer per value, so the bytes are the varint alone.
    ReverseBuffer b;
    qx::write_varint(b, v);
    return contents(b);
}

std::string text_of_varint(std::uint64_t v) {
    std::vector<std::uint8_t> bytes = varint_of(v);
    return std::string(bytes.begin(), bytes.end());
}

TEST(ReverseBuffer, EmptyBufferOwnsNoBlock) {
    ReverseBuffer b;
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.written(), 0u);
    // The block pointer is not null even at capacity 0, though no bytes are owned yet.
    EXPECT_NE(b.block, nullptr);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.end, 0u);
}

TEST(ReverseBuffer, FirstBlockIs128AndThe129thByteDoubles) {
    ReverseBuffer b;
    qx::prepend_byte(b, 0);
    EXPECT_EQ(b.capacity, 128u);
    EXPECT_EQ(b.end, 128u);
    // Bytes fill a block from its end toward index 0, so 128 writes bring start down to 0 without
    // growing.
    for (int i = 1; i < 128; ++i) qx::prepend_byte(b, static_cast<std::uint8_t>(i));
    EXPECT_EQ(b.capacity, 128u);  // exactly 128 bytes never grow twice
    EXPECT_EQ(b.start, 0u);
    // The 129th byte does not fit. A 256-byte block goes in front with the byte at index 255, and
    // the full 128-byte block moves to behind unchanged.
    qx::prepend_byte(b, 128);
    // A new front block: the 128 written bytes stay where they are.
    EXPECT_EQ(b.capacity, 256u);
    EXPECT_EQ(b.start, 255u);
    ASSERT_EQ(b.behind.size(), 1u);
    EXPECT_EQ(b.behind[0].capacity, 128u);
    EXPECT_EQ(b.behind[0].start, 0u);
    // Every byte kept, in output order: the last written comes first.
    std::vector<std::uint8_t> got = contents(b);
    ASSERT_EQ(got.size(), 129u);
    // Byte i was written with value i, so reading in output order gives 128 down to 0.
    for (int i = 0; i < 129; ++i) EXPECT_EQ(got[i], 128 - i) << i;
}

TEST(ReverseBuffer, GrowthRequestSizes) {
    struct Case { std::size_t before; std::size_t write; std::size_t capacity; };
    // The expected block is the smallest power of two, at least 128, that holds the bytes already
    // written plus the new write. For example, 30 + 1000 = 1030 needs 2048.
    const Case cases[] = {
        {0, 1, 128},
        {0, 128, 128},
        {0, 129, 256},
        {0, 256, 256},
        {0, 257, 512},
        {0, 1000, 1024},
        {30, 1000, 2048},  // needs 1030
    };
    for (const Case& c : cases) {
        ReverseBuffer b;
        std::string head(c.before, 'h');
        std::string chunk(c.write, 'x');
        qx::prepend_bytes(b, head.data(), head.size());
        qx::prepend_bytes(b, chunk.data(), chunk.size());
        EXPECT_EQ(b.capacity, c.capacity) << c.before << " + " << c.write;
        EXPECT_EQ(b.written(), c.before + c.write);
        EXPECT_EQ(text_of(b), chunk + head);
    }
}

TEST(ReverseBuffer, LengthMeasuredAcrossGrowth) {
    ReverseBuffer b;
    std::string tail(100, 't');
    qx::prepend_bytes(b, tail.data(), tail.size());
    std::size_t before = b.written();
    std::string value(300, 'v');  // forces growth from 128 to 512
    qx::prepend_bytes(b, value.data(), value.size());
    // written() counts across blocks, so the difference still gives the value's length after the
    // buffer grew under it.
    std::size_t length = b.written() - before;
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(length, 300u);
    qx::write_varint(b, length);
    qx::prepend_byte(b, 0x0A);
    std::vector<std::uint8_t> got = contents(b);
    // One tag byte, two varint bytes for 300, the 300 value bytes and the 100 tail bytes make 403.
    ASSERT_EQ(got.size(), 403u);
    EXPECT_EQ(got[0], 0x0A);
    EXPECT_EQ(got[1], 0xAC);
    EXPECT_EQ(got[2], 0x02);
    EXPECT_EQ(std::string(got.begin() + 3, got.begin() + 303), value);
    EXPECT_EQ(std::string(got.begin() + 303, got.end()), tail);
}

TEST(ReverseBuffer, ChainKeepsEveryByteInOrderAndEveryLength) {
    in_new_thread([] {
        // Records of a few writes of many sizes (some larger than any
        // doubling block) under a length measured across the block changes
        // inside them.
        ReverseBuffer b;
        std::vector<std::string> pieces;  // in writing order
        std::uint32_t seed = 12345;
        // A fixed-seed linear congruential generator, so every run writes the same sizes and
        // bytes.
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        while (b.written() < 8 * kMiB) {
            std::size_t before = b.written();
            std::size_t sum = 0;
            for (std::uint32_t k = next() % 8 + 1; k > 0; --k) {
                std::size_t n = next() % 3000 + 1;
                // About one write in 1500 is over 1.5 MiB, larger than any doubling block.
                if (next() % 1500 == 0) n = 1536 * 1024 + next() % 5000;
                std::string chunk(n, '\0');
                for (char& c : chunk) c = static_cast<char>(next() >> 24);
                qx::prepend_bytes(b, chunk.data(), chunk.size());
                pieces.push_back(chunk);
                sum += n;
            }
            std::size_t length = b.written() - before;
            ASSERT_EQ(length, sum);
            qx::write_varint(b, length);
            // Pieces are recorded in writing order. The varint comes after its record's bytes
            // because it is prepended in front of them.
            pieces.push_back(text_of_varint(length));
        }
        std::string want;
        // Output order is the reverse of writing order, so the expected text joins the pieces from
        // last to first.
        for (std::size_t i = pieces.size(); i-- > 0;) want += pieces[i];
        EXPECT_EQ(b.written(), want.size());
        EXPECT_EQ(text_of(b), want);
        // 8 MiB cannot fit in a few blocks capped near 1 MiB, so more than ten filled blocks are
        // expected.
        EXPECT_GT(b.behind.size(), 10u);
        // No block beyond the doubling limit but for a single larger write.
        for (const qx::FilledBlock& f : b.behind) EXPECT_TRUE(f.capacity <= kMiB || f.capacity - f.start > kMiB);
    });
}

TEST(ReverseBuffer, GrowthLeavesWrittenBytesInPlace) {
    ReverseBuffer b;
    // prepend_space returns a pointer to the 4 reserved bytes, which the caller fills.
    qx::OutByte* first = qx::prepend_space(b, 4);
    std::memcpy(first, "tail", 4);
    std::string fill(3 * kMiB, 'f');
    for (std::size_t i = 0; i < fill.size(); i += 1000) qx::prepend_bytes(b, fill.data(), 1000);
    // 3 MiB of later writes forced new blocks, yet the pointer taken first still reads "tail":
    // growth here added blocks instead of moving written bytes.
    EXPECT_EQ(std::memcmp(first, "tail", 4), 0);
    ASSERT_FALSE(b.behind.empty());
    // behind[0] is the oldest block, and its written part begins exactly at the first pointer.
    EXPECT_EQ(b.behind[0].block + b.behind[0].start, first);
    std::string got = text_of(b);
    EXPECT_EQ(got.substr(got.size() - 4), "tail");
}

TEST(ReverseBuffer, LargeWriteTakesABlockOfItsOwnSize) {
    in_new_thread([] {
        ReverseBuffer b;
        qx::prepend_bytes(b, "0123456789", 10);
        std::string big(3 * kMiB, 'b');
        qx::prepend_bytes(b, big.data(), big.size());
        // A write larger than the doubling limit gets a block of exactly its size, filled
        // completely.
        EXPECT_EQ(b.capacity, 3 * kMiB);
        EXPECT_EQ(b.start, 0u);
        // The next write does not fit: a doubling-limit block in front.
        qx::prepend_byte(b, 0x0A);
        EXPECT_EQ(b.capacity, kMiB);
        // behind now holds the first 128-byte block and the 3 MiB block.
        EXPECT_EQ(b.behind.size(), 2u);
        EXPECT_EQ(text_of(b), "\n" + big + "0123456789");
    });
}

TEST(ReverseBuffer, RewindWithinAndAcrossBlocks) {
    ReverseBuffer b;
    std::string head(100, 'h');
    qx::prepend_bytes(b, head.data(), head.size());
    std::size_t mark = b.written();
    qx::prepend_bytes(b, "xyz", 3);
    // Rewinding to a written() count drops everything prepended after it, here within the same
    // block.
    qx::reverse_buffer_rewind(b, mark);
    EXPECT_EQ(text_of(b), head);
    std::string value(200, 'v');  // does not fit the 28 free bytes
    qx::prepend_bytes(b, value.data(), value.size());
    std::string more(5000, 'm');
    qx::prepend_bytes(b, more.data(), more.size());
    // The 200 bytes went to a new 512-byte block (300 bytes in all) and the 5000 to another. That
    // leaves the 128 and 512 blocks behind the front one.
    EXPECT_EQ(b.behind.size(), 2u);
    // Back to the start of the 512-byte block, which stays in front, empty.
    qx::reverse_buffer_rewind(b, mark);
    // The mark fell exactly at the end of the 128-byte block's bytes. The 5000-byte block is
    // dropped, and the 512-byte block stays in front with nothing written.
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(b.start, 512u);
    ASSERT_EQ(b.behind.size(), 1u);
    EXPECT_EQ(b.written(), 100u);
    EXPECT_EQ(text_of(b), head);
    qx::prepend_bytes(b, "ab", 2);
    EXPECT_EQ(text_of(b), "ab" + head);
    // Into the first block.
    qx::reverse_buffer_rewind(b, 50);
    // Rewinding to 50 reaches back into the 128-byte block, which becomes the front block again
    // with nothing behind it.
    EXPECT_EQ(b.capacity, 128u);
    EXPECT_TRUE(b.behind.empty());
    EXPECT_EQ(text_of(b), head.substr(50));
}

TEST(ReverseBuffer, ReserveFitsTheExpectedSize) {
    // One size below the doubling limit and two above it.
    for (std::size_t expected : {std::size_t{300}, std::size_t{200000}, 3 * kMiB + 5}) {
        ReverseBuffer b;
        qx::reverse_buffer_reserve(b, expected);
        std::string out(expected, 'r');
        qx::prepend_bytes(b, out.data(), out.size());
        // An empty behind shows the reserved block held the whole output with no growth.
        EXPECT_TRUE(b.behind.empty()) << expected;
        // A power of two up to the doubling limit, an eighth more past it.
        if (expected <= kMiB) {
            EXPECT_EQ(b.capacity, std::bit_ceil(expected)) << expected;
        } else {
            EXPECT_LE(b.capacity, expected + expected / 8 + 4096) << expected;
        }
    }
}

// Keeping is bounded: after 12 MiB of binary output and then 6 MiB of JSON text, the thread keeps
// no more than kKeptBudget.
TEST(KeptBlocks, WithinBudgetForBothCodecsAfterBigOutputs) {
    in_new_thread([] {
        {
            ReverseBuffer b;
            std::string chunk(4000, 'c');
            while (b.written() < 12 * kMiB) qx::prepend_bytes(b, chunk.data(), chunk.size());
        }
        EXPECT_LE(qx::kept_bytes(), qx::kKeptBudget);
        {
            qx::JsonText t;
            std::string part(4000, 'j');
            while (t.size() < 6 * kMiB) t.append_utf8(part, ',', false);
        }
        EXPECT_LE(qx::kept_bytes(), qx::kKeptBudget);
        {
            qx::JsonText t;
            std::string part(4000, 'j');
            while (t.size() < 3 * kMiB) t.append_utf8(part, ',', false);
        }
        // A 3 MiB text buffer is small enough to be kept whole.
        EXPECT_GT(qx::kept_bytes(), 3 * kMiB);  // the text buffer, within the budget
        EXPECT_LE(qx::kept_bytes(), qx::kKeptBudget);
    });
}

TEST(KeptBlocks, RepeatedOutputsReuseTheirBlocks) {
    in_new_thread([] {
        // A small message's block, then a 1 MB message's first block: the
        // next call of each gets the same memory back.
        const qx::OutByte* small;
        {
            ReverseBuffer b;
            qx::prepend_byte(b, 1);
            // The pointer is only compared later, never dereferenced, once the buffer is gone.
            small = b.block;
        }
        const qx::OutByte* large;
        // 1,100,000 bytes is a little over kMiB, so the reserve asks for a block past the doubling
        // limit.
        std::string body(1100 * 1000, 'x');
        {
            ReverseBuffer b;
            qx::reverse_buffer_reserve(b, body.size());
            qx::prepend_bytes(b, body.data(), body.size());
            large = b.block;
        }
        {
            ReverseBuffer b;
            qx::reverse_buffer_reserve(b, body.size());
            qx::prepend_bytes(b, body.data(), body.size());
            EXPECT_EQ(b.block, large);
            EXPECT_TRUE(b.behind.empty());
        }
        {
            ReverseBuffer b;
            qx::prepend_byte(b, 1);
            // The small block comes back too, so keeping the large one did not push it out.
            EXPECT_EQ(b.block, small);
        }
        const char* text;
        std::string part(1000, 't');
        {
            qx::JsonText t;
            while (t.size() < 1000 * 1000) t.append_utf8(part, ',', false);
            text = t.text().data();
        }
        {
            qx::JsonText t;
            while (t.size() < 1000 * 1000) t.append_utf8(part, ',', false);
            // JsonText gets its kept text buffer back the same way.
            EXPECT_EQ(t.text().data(), text);
        }
    });
}

TEST(ReverseBuffer, FixedWidthValuesAreLittleEndian) {
    ReverseBuffer b;
    qx::prepend_fixed64(b, 0x0102030405060708ull);
    qx::prepend_fixed32(b, 0xA1B2C3D4u);
    // fixed32 was prepended last, so it comes first, and each value's low byte leads.
    std::vector<std::uint8_t> want = {0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(contents(b), want);
}

TEST(Varint, Table) {
    struct Case { std::uint64_t v; std::vector<std::uint8_t> bytes; };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {(1ull << 63) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        // -1 and INT32_MIN as 64-bit patterns (int32 values are sign-extended).
        {static_cast<std::uint64_t>(std::int64_t{-1}),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {static_cast<std::uint64_t>(std::int64_t{INT32_MIN}),
         {0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {static_cast<std::uint64_t>(INT64_MIN), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const Case& c : cases) {
        // varint_size must predict the byte count that write_varint produces, case by case.
        EXPECT_EQ(varint_of(c.v), c.bytes) << c.v;
        EXPECT_EQ(qx::varint_size(c.v), c.bytes.size()) << c.v;
    }
}

TEST(Varint, LengthAtEveryGroupBoundary) {
    for (int groups = 1; groups <= 9; ++groups) {
        // 2^(7g) - 1 is the largest value that fits g seven-bit groups. One more needs another
        // byte, up to 10 bytes at g = 9.
        std::uint64_t below = (1ull << (7 * groups)) - 1;
        EXPECT_EQ(varint_of(below).size(), static_cast<std::size_t>(groups));
        EXPECT_EQ(varint_of(below + 1).size(), static_cast<std::size_t>(groups + 1));
    }
}

TEST(Varint, LongVarintGrowsByItsOwnLengthOnly) {
    ReverseBuffer b;
    std::string fill(126, 'f');
    qx::prepend_bytes(b, fill.data(), fill.size());
    qx::write_varint(b, 300);  // fits the 2 free bytes
    // 126 + 2 fills the first block exactly, so there is no growth yet.
    EXPECT_EQ(b.capacity, 128u);
    qx::write_varint(b, ~0ull);  // 10 bytes: 138 needed
    // The 10-byte varint brings the total to 138 bytes, so the next block is 256.
    EXPECT_EQ(b.capacity, 256u);
    std::vector<std::uint8_t> got = contents(b);
    ASSERT_EQ(got.size(), 138u);
    // Bytes 0 to 9 are the long varint, ending in 0x01; bytes 10 and 11 are the earlier 300.
    EXPECT_EQ(got[9], 0x01);
    EXPECT_EQ(got[10], 0xAC);
    EXPECT_EQ(got[11], 0x02);
}

}  // namespace
