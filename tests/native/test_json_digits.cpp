// Digit runs read eight bytes at a time: every run length up to 24 digits,
// ended by each kind of byte or by the end of the text, at every alignment,
// against the plain byte-by-byte reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "json_parse/digits.h"

namespace {

std::uint64_t plain_value(const std::string& digits) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');  // wraps as take_digits does
    return v;
}

TEST(JsonDigits, RunsOfEveryLength) {
    const std::string stops[] = {"", ".", "e", "E", "/", ":", std::string(1, '\0'), "\x80", "\xFF", "-", " ", "}"};
    for (std::size_t prefix = 0; prefix < 8; ++prefix) {
        for (std::size_t n = 0; n <= 24; ++n) {
            std::string digits;
            for (std::size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + (i * 7 + n) % 10);
            for (const std::string& stop : stops) {
                // Bytes before the run shift its alignment; bytes after the
                // stop give the word loads something to read past it.
                std::string text = std::string(prefix, 'x') + digits + stop + "123456789";
                if (stop.empty()) text.resize(prefix + n);
                const auto* begin = reinterpret_cast<const unsigned char*>(text.data()) + prefix;
                const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
                std::uint64_t v = 5;
                const unsigned char* got = qx::take_digits(begin, end, v);
                EXPECT_EQ(static_cast<std::size_t>(got - begin), n) << prefix << " " << n << " stop " << int(stop[0]);
                std::uint64_t want = 5;
                for (std::size_t i = 0; i < n; ++i) want = want * 10 + static_cast<unsigned>(digits[i] - '0');
                EXPECT_EQ(v, want) << digits;
            }
        }
    }
}

TEST(JsonDigits, EightDigitWords) {
    for (const char* s : {"00000000", "12345678", "99999999", "10000000", "00000001", "90817263"}) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        EXPECT_EQ(qx::eight_digits_value(w), plain_value(s)) << s;
        EXPECT_EQ(qx::non_digit_bytes(w), 0u) << s;
    }
    // The lowest byte that is no digit is flagged exactly.
    for (int pos = 0; pos < 8; ++pos) {
        for (int c : {0, int{'/'}, int{':'}, 0x7F, 0x80, 0xB9, 0xFF}) {
            std::string s = "12345678";
            s[static_cast<std::size_t>(pos)] = static_cast<char>(c);
            std::uint64_t w;
            std::memcpy(&w, s.data(), 8);
            std::uint64_t flagged = qx::non_digit_bytes(w);
            ASSERT_NE(flagged, 0u);
            EXPECT_EQ(__builtin_ctzll(flagged) / 8, pos) << pos << " " << c;
        }
    }
}

}  // namespace
