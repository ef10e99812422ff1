// The block scanners of the JSON string writer: for every character class
// at every position, each scanner stops exactly at the first character that
// needs care, and the bytes before it are the characters themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "module/string_blocks.h"

namespace {

bool needs_care(std::uint32_t c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Plain filler characters, then `special` at `at` and plain ones after it.
template <class Block, class Char>
void check_block(const std::vector<std::uint32_t>& specials, std::uint32_t plain) {
    const int lanes = Block::kLanes;
    for (std::uint32_t special : specials) {
        for (int at = 0; at <= lanes; ++at) {
            std::vector<Char> in(lanes, static_cast<Char>(plain));
            if (at < lanes) in[at] = static_cast<Char>(special);
            char out[32];
            int k = Block::copy(in.data(), out);
            int want = at < lanes && needs_care(special) ? at : lanes;
            ASSERT_EQ(k, want) << "char " << special << " at " << at;
            for (int i = 0; i < k; ++i) ASSERT_EQ(static_cast<unsigned char>(out[i]), in[i]) << i;
        }
    }
}

const std::vector<std::uint32_t> kByteSpecials = {0x00, 0x01, 0x08, 0x1F, 0x20, 0x21, '"', '/', '\\', 0x7E, 0x7F,
                                                   0x80, 0xA0, 0xC3, 0xFF};

TEST(StringBlocks, Swar) {
    check_block<qx::json_blocks::Swar1, std::uint8_t>(kByteSpecials, 'a');
    // A byte that matches lowers the bytes above it through the borrow: the
    // first one still decides.
    std::uint8_t in[8] = {'a', 0x00, 0x21, '"', 'b', 'c', 'd', 'e'};
    char out[8];
    EXPECT_EQ(qx::json_blocks::Swar1::copy(in, out), 1);
}

TEST(StringBlocks, ByteTail) {
    // Every length a tail can have, each special byte at each position; the
    // loads stay inside the characters given.
    for (std::size_t n = 1; n <= 16; ++n) {
        for (std::uint32_t special : kByteSpecials) {
            for (std::size_t at = 0; at <= n; ++at) {
                std::vector<std::uint8_t> in(n, 'a');
                if (at < n) in[at] = static_cast<std::uint8_t>(special);
                char out[16];
                std::size_t k = qx::json_blocks::ByteTail::copy(in.data(), n, out);
                std::size_t want = at < n && needs_care(special) ? at : n;
                ASSERT_EQ(k, want) << "length " << n << ", char " << special << " at " << at;
                for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(static_cast<unsigned char>(out[i]), in[i]) << i;
            }
        }
    }
}

#if defined(__SSE2__)
TEST(StringBlocks, Sse2) {
    check_block<qx::json_blocks::Sse2Ucs1, std::uint8_t>(kByteSpecials, 'a');
    std::vector<std::uint32_t> wide = kByteSpecials;
    for (std::uint32_t c : {0x100u, 0x17Fu, 0x180u, 0x7FFu, 0x800u, 0x2028u, 0x7FFFu, 0x8000u, 0xD800u, 0xFFFFu,
                            0x0122u, 0x015Cu, 0x2022u}) {
        wide.push_back(c);
    }
    check_block<qx::json_blocks::Sse2Ucs2, std::uint16_t>(wide, 'a');
    for (std::uint32_t c : {0x10000u, 0x1F600u, 0x10FFFFu, 0x10022u, 0x1005Cu, 0x10020u}) wide.push_back(c);
    check_block<qx::json_blocks::Sse2Ucs4, std::uint32_t>(wide, 'a');
}
#endif

}  // namespace
