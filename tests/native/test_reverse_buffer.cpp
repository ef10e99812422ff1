// The back-to-front output buffer: its growth rule, that growth keeps the
// written bytes and their order, and the varint writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reverse_buffer/reverse_buffer.h"

namespace {

using qx::ReverseBuffer;

std::vector<std::uint8_t> contents(const ReverseBuffer& b) {
    return std::vector<std::uint8_t>(b.data(), b.data() + b.written());
}

std::vector<std::uint8_t> varint_of(std::uint64_t v) {
    ReverseBuffer b;
    qx::write_varint(b, v);
    return contents(b);
}

TEST(ReverseBuffer, EmptyBufferOwnsNoBlock) {
    ReverseBuffer b;
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.written(), 0u);
    EXPECT_NE(b.block, nullptr);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.end, 0u);
}

TEST(ReverseBuffer, FirstBlockIs128AndThe129thByteDoubles) {
    ReverseBuffer b;
    qx::prepend_byte(b, 0);
    EXPECT_EQ(b.capacity, 128u);
    EXPECT_EQ(b.end, 128u);
    for (int i = 1; i < 128; ++i) qx::prepend_byte(b, static_cast<std::uint8_t>(i));
    EXPECT_EQ(b.capacity, 128u);  // exactly 128 bytes never grow twice
    EXPECT_EQ(b.start, 0u);
    qx::prepend_byte(b, 128);
    EXPECT_EQ(b.capacity, 256u);
    EXPECT_EQ(b.start, 256u - 129u);
    // Every byte kept, in output order: the last written comes first.
    std::vector<std::uint8_t> got = contents(b);
    ASSERT_EQ(got.size(), 129u);
    for (int i = 0; i < 129; ++i) EXPECT_EQ(got[i], 128 - i) << i;
}

TEST(ReverseBuffer, GrowthRequestSizes) {
    struct Case { std::size_t before; std::size_t write; std::size_t capacity; };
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
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.written()), chunk + head);
    }
}

TEST(ReverseBuffer, LengthMeasuredAcrossGrowth) {
    ReverseBuffer b;
    std::string tail(100, 't');
    qx::prepend_bytes(b, tail.data(), tail.size());
    std::size_t before = b.written();
    std::string value(300, 'v');  // forces growth from 128 to 512
    qx::prepend_bytes(b, value.data(), value.size());
    std::size_t length = b.written() - before;
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(length, 300u);
    qx::write_varint(b, length);
    qx::prepend_byte(b, 0x0A);
    std::vector<std::uint8_t> got = contents(b);
    ASSERT_EQ(got.size(), 403u);
    EXPECT_EQ(got[0], 0x0A);
    EXPECT_EQ(got[1], 0xAC);
    EXPECT_EQ(got[2], 0x02);
    EXPECT_EQ(std::string(got.begin() + 3, got.begin() + 303), value);
    EXPECT_EQ(std::string(got.begin() + 303, got.end()), tail);
}

TEST(ReverseBuffer, FixedWidthValuesAreLittleEndian) {
    ReverseBuffer b;
    qx::prepend_fixed64(b, 0x0102030405060708ull);
    qx::prepend_fixed32(b, 0xA1B2C3D4u);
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
        EXPECT_EQ(varint_of(c.v), c.bytes) << c.v;
        EXPECT_EQ(qx::varint_size(c.v), c.bytes.size()) << c.v;
    }
}

TEST(Varint, LengthAtEveryGroupBoundary) {
    for (int groups = 1; groups <= 9; ++groups) {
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
    EXPECT_EQ(b.capacity, 128u);
    qx::write_varint(b, ~0ull);  // 10 bytes: 138 needed
    EXPECT_EQ(b.capacity, 256u);
    std::vector<std::uint8_t> got = contents(b);
    ASSERT_EQ(got.size(), 138u);
    EXPECT_EQ(got[9], 0x01);
    EXPECT_EQ(got[10], 0xAC);
    EXPECT_EQ(got[11], 0x02);
}

}  // namespace
