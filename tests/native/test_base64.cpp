// Base64: writing with the standard alphabet and padding (the RFC 4648 test
// vectors and every byte value), reading in either alphabet.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "module/base64.h"

namespace {

std::string encode(const std::string& in) {
    // The buffer is sized by base64_encoded_size and prefilled with '?'; the end-pointer check
    // shows that size is exact, since the encoder must stop right at it.
    std::string out(qx::base64_encoded_size(in.size()), '?');
    char* end = qx::base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    // "aGk+" covers index 62 of the standard alphabet, the '+' character.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"hi>", "aGk+"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(encode(in), out) << in;
}

TEST(Base64, WholeAlphabetAndHighBytes) {
    // 0x00 0x10 0x83 ... walks every 6-bit group once.
    std::string in;
    for (int i = 0; i < 64; i += 4) {
        // Each pass packs four 6-bit values into 24 bits; for i = 0 that is 0x001083, giving bytes
        // 00 10 83, and 16 passes give 48 bytes or 64 characters.
        unsigned v = static_cast<unsigned>(i) << 18 | static_cast<unsigned>(i + 1) << 12 |
                     static_cast<unsigned>(i + 2) << 6 | static_cast<unsigned>(i + 3);
        in += static_cast<char>(v >> 16);
        in += static_cast<char>(v >> 8);
        in += static_cast<char>(v);
    }
    EXPECT_EQ(encode(in), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // Three 0xFF bytes are all index 63, '/'; a lone zero byte yields two characters and two pad
    // signs.
    EXPECT_EQ(encode("\xff\xff\xff"), "////");
    EXPECT_EQ(encode(std::string("\0", 1)), "AA==");
}

std::string base64(std::string_view text) {
    // One slot past base64_decoded_size holds the sentinel 0xEE; the returned string keeps every
    // slot but that one, so an overstated size would leave 0xEE bytes behind and fail the
    // comparison.
    std::vector<unsigned char> out(qx::base64_decoded_size(text) + 1, 0xEE);
    if (!qx::base64_decode(text, out.data())) return "invalid";
    // Nothing is written past the announced size.
    EXPECT_EQ(out.back(), 0xEE) << text;
    return std::string(out.begin(), out.end() - 1);
}

// Padding may be present or left off, the alphabet is taken from the text itself, and a text whose
// length leaves a single character in the last group, such as "a" or "aGVsb", is rejected.
TEST(Base64, DecodesEitherAlphabet) {
    struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aGl=", "hi"},          // leftover bits ignored
        {"aGk+", "hi>"},
        {"aGk-", "hi>"},
        {"aA==", "h"},
        {"aA=", "h"},
        {"aA", "h"},
        {"aGVsbG8h", "hello!"},
        {"_-8=", "\xFF\xEF"},
        {"/+8=", "\xFF\xEF"},
        {"a+b-", "invalid"},     // '-' chooses the URL-safe alphabet, which has no '+'
        {"a/b_", "invalid"},
        {"aGk=\n", "invalid"},
        {" aGk", "invalid"},
        {"aGk==", "invalid"},    // more padding than the group needs
        {"aGVsbG8h=", "invalid"},
        {"a", "invalid"},
        {"aGVsb", "invalid"},
        {"a===", "invalid"},
        {"=", "invalid"},
        {"aG=k", "invalid"},
        {"aGk*", "invalid"},
        {"aGk\xC3\xA9", "invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64(c.text), c.decoded) << c.text;
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The bytes 0..255 in standard base64; 256 = 85 * 3 + 1, so the text ends in "==".
    std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
                       "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
                       "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
                       "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    EXPECT_EQ(base64(text), all);
}

}  // namespace
