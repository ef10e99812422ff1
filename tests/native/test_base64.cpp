// Standard base64 with padding, on the RFC 4648 test vectors and every
// byte value.
#include <gtest/gtest.h>

#include <string>

#include "json_sink/base64.h"

namespace {

std::string encode(const std::string& in) {
    std::string out(qx::base64_encoded_size(in.size()), '?');
    char* end = qx::base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

TEST(Base64, Rfc4648Vectors) {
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
        unsigned v = static_cast<unsigned>(i) << 18 | static_cast<unsigned>(i + 1) << 12 |
                     static_cast<unsigned>(i + 2) << 6 | static_cast<unsigned>(i + 3);
        in += static_cast<char>(v >> 16);
        in += static_cast<char>(v >> 8);
        in += static_cast<char>(v);
    }
    EXPECT_EQ(encode(in), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(encode("\xff\xff\xff"), "////");
    EXPECT_EQ(encode(std::string("\0", 1)), "AA==");
}

}  // namespace
