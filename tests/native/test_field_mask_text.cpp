// FieldMask path conversions on ASCII text (non-ASCII goes through the
// interpreter and is covered by the embedded tests), and the reversibility
// test against its definition, the round trip itself.
#include <gtest/gtest.h>

#include <string>

#include "wkt_registry/field_mask_text.h"

namespace {

// The conversion writes into a RawString, and the copy into std::string lets EXPECT_EQ compare it
// with literals.
std::string to_camel(std::string_view p) {
    qx::RawString out;
    qx::snake_to_lower_camel(p, out);
    return std::string(out);
}

std::string to_snake(std::string_view p) {
    qx::RawString out;
    // Every input used here, including the round trips in the exhaustive test, must convert
    // without error.
    EXPECT_TRUE(qx::lower_camel_to_snake(p, out).ok());
    return std::string(out);
}

TEST(FieldMaskText, SnakeToLowerCamel) {
    // Each underscore is dropped and the next letter upper-cased; repeated and trailing
    // underscores vanish, digits stay as they are, and each dot starts a new segment.
    const std::pair<const char*, const char*> cases[] = {
        {"foo_bar", "fooBar"}, {"baz.qux_quux", "baz.quxQuux"}, {"*", "*"}, {"_foo", "Foo"},
        {"foo__bar", "fooBar"}, {"foo_", "foo"}, {"foo_1", "foo1"}, {"a_b.c_d", "aB.cD"},
        {"", ""}, {"a_.b", "a.b"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(to_camel(in), out) << in;
}

TEST(FieldMaskText, LowerCamelToSnakeAscii) {
    // Every upper-case letter becomes '_' plus its lower case, even at the start, and all other
    // bytes pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"fooBar", "foo_bar"}, {"baz", "baz"}, {"FooBar", "_foo_bar"}, {"a.bC", "a.b_c"},
        {"ABC", "_a_b_c"}, {"a1B2", "a1_b2"}, {"", ""}, {"* x", "* x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(to_snake(in), out) << in;
}

TEST(FieldMaskText, ReversibleCases) {
    for (const char* p : {"*", "foo", "foo_bar", "baz.qux_quux", "_foo", "a1", "a_b1", "x.y.z"}) {
        EXPECT_TRUE(qx::is_reversible_field_mask_path(p)) << p;
    }
    // These fail either the segment rule (empty, digit-led, upper-case, spaced or '*' segments) or
    // the round trip, since foo__bar comes back as foo_bar.
    for (const char* p : {"foo__bar", "foo_", "foo_1", "fooBar", "a..b", "", "a.*", ".a", "a.", "1a", "a b", "**",
                          "_", "_1", "a._"}) {
        EXPECT_FALSE(qx::is_reversible_field_mask_path(p)) << p;
    }
}

// Every string of up to five characters over a small alphabet: the answer is
// the segment rule plus the literal round trip.
TEST(FieldMaskText, ReversibleMatchesRoundTrip) {
    const char alphabet[] = {'a', 'z', '0', '_', '.', 'B', '*'};
    // A segment must be non-empty, start with a lower-case letter or '_', and hold only lower-case
    // letters, digits and '_'; an empty text or a leading or trailing dot produces an empty
    // segment.
    auto segments_ok = [](const std::string& p) {
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = p.find('.', start);
            std::string seg = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (seg.empty() || !((seg[0] >= 'a' && seg[0] <= 'z') || seg[0] == '_')) return false;
            for (char c : seg) {
                if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
            }
            if (dot == std::string::npos) return true;
            start = dot + 1;
        }
    };
    std::string p;
    int checked = 0;
    // Depth-first: p is checked before it is extended, so every length from 0 to 5 is covered; the
    // generic lambda recurses by receiving itself as a parameter.
    auto visit = [&](auto& self, int left) -> void {
        bool expected = p == "*" || (segments_ok(p) && to_snake(to_camel(p)) == p);
        EXPECT_EQ(qx::is_reversible_field_mask_path(p), expected) << p;
        ++checked;
        if (left == 0) return;
        for (char c : alphabet) {
            p.push_back(c);
            self(self, left - 1);
            p.pop_back();
        }
    };
    visit(visit, 5);
    // 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 strings are visited over the seven-character
    // alphabet.
    EXPECT_GT(checked, 19000);
}

}  // namespace
