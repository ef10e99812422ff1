// The wire primitives shared by the parser, the encoder and the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "module/wire.h"

namespace {

using namespace qx;

// Each byte carries 7 bits, lowest group first, and the high bit is set on every byte but the
// last. For example, 300 splits into 0101100, written as 0xAC with the continuation bit, followed
// by 2, written as 0x02.
TEST(Varint, EncodingAndSize) {
    struct Case { std::uint64_t v; std::vector<std::uint8_t> bytes; };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {(1ull << 63) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        // A negative int32 is written as its 64-bit sign extension.
        {static_cast<std::uint64_t>(static_cast<std::int64_t>(-1)),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        // Ten bytes are enough for any 64-bit value, since 64 bits in 7-bit groups need ten bytes.
        std::uint8_t out[10] = {};
        std::size_t n = encode_varint(out, c.v);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << c.v;
        EXPECT_EQ(varint_size(c.v), c.bytes.size()) << c.v;
    }
    // 1 << bits has bits + 1 significant bits, so it needs bits / 7 + 1 bytes. One less has only
    // bits significant bits, with zero still taking one byte: 127 takes 1 byte and 128 takes 2.
    for (int bits = 0; bits < 64; ++bits) {
        std::uint64_t v = 1ull << bits;
        EXPECT_EQ(varint_size(v), static_cast<std::size_t>(bits / 7 + 1)) << bits;
        EXPECT_EQ(varint_size(v - 1), static_cast<std::size_t>(bits == 0 ? 1 : (bits - 1) / 7 + 1)) << bits;
    }
}

TEST(Zigzag, BothWidths) {
    struct Case32 { std::int32_t n; std::uint64_t z; };
    // Non-negative n maps to 2n and negative n maps to -2n - 1, so values of small magnitude stay
    // small as varints.
    for (Case32 c : {Case32{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2147483647, 4294967294u}, {INT32_MIN, 4294967295u}}) {
        EXPECT_EQ(zigzag_encode32(c.n), c.z) << c.n;
        EXPECT_EQ(zigzag_decode32(c.z), c.n) << c.z;
    }
    // The 32-bit decoder reads the low 32 bits only.
    EXPECT_EQ(zigzag_decode32((1ull << 32) | 1), -1);
    struct Case64 { std::int64_t n; std::uint64_t z; };
    for (Case64 c : {Case64{0, 0}, {-1, 1}, {1, 2}, {INT64_MAX, ~0ull - 1}, {INT64_MIN, ~0ull}}) {
        EXPECT_EQ(zigzag_encode64(c.n), c.z) << c.n;
        EXPECT_EQ(zigzag_decode64(c.z), c.n) << c.z;
    }
}

// The least significant byte is stored first for both widths, and loading reverses it exactly.
TEST(FixedWidth, LittleEndian) {
    std::uint8_t b[8];
    store_le32(b, 0x01020304u);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + 4), (std::vector<std::uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(load_le32(b), 0x01020304u);
    store_le64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + 8), (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(load_le64(b), 0x0102030405060708ull);
}

TEST(Tags, NumberAndWireType) {
    // A tag is the field number shifted left by three, ORed with the wire type: 1 << 3 | 0 gives
    // 0x08, and 2 << 3 gives 0x10, plus 3 or 4 for the group markers.
    EXPECT_EQ(make_tag(1, kWireVarint), 0x08u);
    EXPECT_EQ(make_tag(2, kWireStartGroup), 0x13u);
    EXPECT_EQ(make_tag(2, kWireEndGroup), 0x14u);
    // 536870911 is 2^29 - 1, the largest number whose shifted tag still fits in 32 bits, and it
    // must come back intact.
    EXPECT_EQ(make_tag(536870911u, kWireFixed32) >> 3, 536870911u);
    EXPECT_EQ(kMaxRecursionDepth, 100u);
}

}  // namespace
