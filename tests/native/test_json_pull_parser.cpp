// The JSON pull parser on its own: every error text with its byte offset,
// numbers at their limits, string decoding, nesting in skip_value; and the
// scalar text helpers beside it (decimal text, white space).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "json_parse/pull_parser.h"
#include "json_parse/scalar_text.h"

namespace {

using qx::JsonKind;
using qx::JsonNumber;
using qx::JsonPullParser;
using qx::JsonString;

std::string error_of(const JsonPullParser& p) {
    // Formats an error as its message, " @", and the byte offset the parser recorded, the form
    // every expected error string below uses.
    return std::string(qx::json_error_message(p.error())) + " @" + std::to_string(p.error().offset);
}

std::string repr_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        // Printable ASCII other than quote and backslash is kept; every other byte, each UTF-8
        // byte included, becomes \xNN, so decoded bytes are compared exactly.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out + "\"";
}

std::string repr_number(const JsonNumber& n) {
    // Int prints the int64 value, BigInt its digits as written, and Float uses %.17g, which tells
    // any two doubles apart; the final "?" is reached only for a form outside these three.
    switch (n.form) {
    case JsonNumber::Form::Int: return std::to_string(n.i);
    case JsonNumber::Form::BigInt: return "big:" + std::string(n.text);
    case JsonNumber::Form::Float: {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", n.d);
        return std::string("float:") + b;
    }
    }
    return "?";
}

// Reads one whole value the way the message readers do (peek, then the
// operation of the kind), as a canonical text; false on a syntax error.
bool read_value(JsonPullParser& p, std::string& out) {
    JsonKind kind;
    // peek reports the kind of the next value; the reading call for that kind then consumes it and
    // can still fail on its content.
    if (!p.peek(kind)) return false;
    switch (kind) {
    case JsonKind::Null:
        out += "null";
        return p.read_null();
    case JsonKind::Bool: {
        bool b;
        if (!p.read_bool(b)) return false;
        out += b ? "true" : "false";
        return true;
    }
    case JsonKind::Number: {
        JsonNumber n;
        if (!p.read_number(n)) return false;
        out += repr_number(n);
        return true;
    }
    case JsonKind::String: {
        JsonString s;
        if (!p.read_string(s)) return false;
        out += repr_string(s.text);
        return true;
    }
    case JsonKind::Array: {
        bool more;
        // array_open sets more when an element follows; after each element array_next consumes ','
        // or ']' and sets more again, so an empty array never enters the loop.
        if (!p.array_open(more)) return false;
        out += "[";
        for (bool first = true; more; first = false) {
            if (!first) out += ",";
            if (!read_value(p, out) || !p.array_next(more)) return false;
        }
        out += "]";
        return true;
    }
    case JsonKind::Object: {
        bool more;
        JsonString key;
        // object_open and object_next also read the following key, so each key is printed before
        // its value is read.
        if (!p.object_open(more, key)) return false;
        out += "{";
        for (bool first = true; more; first = false) {
            if (!first) out += ",";
            out += repr_string(key.text) + ":";
            if (!read_value(p, out) || !p.object_next(more, key)) return false;
        }
        out += "}";
        return true;
    }
    }
    return false;
}

// The whole text as one document: the value and nothing but whitespace after it.
std::string document(std::string_view text) {
    JsonPullParser p(text.data(), text.size());
    std::string out;
    // finish fails when anything but whitespace follows the value, which yields the "trailing
    // characters" errors.
    if (!read_value(p, out) || !p.finish()) return error_of(p);
    return out;
}

std::string skipped(std::string_view text) {
    JsonPullParser p(text.data(), text.size());
    // Same checks as document, but the value is passed over by skip_value instead of being read
    // kind by kind.
    if (!p.skip_value() || !p.finish()) return error_of(p);
    return "ok";
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct Case {
    std::string text;
    std::string expected;
};

// googletest calls this to print a parameter, so failure output shows the escaped text instead of
// raw control bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << repr_string(c.text); }

class Document : public ::testing::TestWithParam<Case> {};

TEST_P(Document, ReadsOrFailsAt) { EXPECT_EQ(document(GetParam().text), GetParam().expected); }

// Duplicate keys are both kept in order, and long runs of whitespace before and after a value are
// skipped.
INSTANTIATE_TEST_SUITE_P(Values, Document, ::testing::Values(
    Case{"null", "null"},
    Case{" \t\r\n[true , false ]\n", "[true,false]"},
    Case{R"({"a": {"b": []}, "c": "d"})", R"({"a":{"b":[]},"c":"d"})"},
    Case{"{}", "{}"},
    Case{"[[], {}, [[]]]", "[[],{},[[]]]"},
    Case{R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
    Case{repeat(" ", 100) + "1" + repeat("\r\n\t ", 40), "1"},
    Case{"[" + repeat("1,", 50) + "2]", "[" + repeat("1,", 50) + "2]"}));

// The offset is the end of the text, where more input was needed; the message names what was being
// parsed there, so after "[1," it is a value rather than a list, and a cut-off UTF-8 sequence
// counts as an unfinished string.
INSTANTIATE_TEST_SUITE_P(EndOfText, Document, ::testing::Values(
    Case{"", "EOF while parsing a value @0"},
    Case{" \t\r\n ", "EOF while parsing a value @5"},
    Case{"[", "EOF while parsing a list @1"},
    Case{"[1", "EOF while parsing a list @2"},
    Case{"[1 ", "EOF while parsing a list @3"},
    Case{"[1,", "EOF while parsing a value @3"},
    Case{"{", "EOF while parsing an object @1"},
    Case{R"({"a")", "EOF while parsing an object @4"},
    Case{R"({"a":)", "EOF while parsing a value @5"},
    Case{R"({"a":1)", "EOF while parsing an object @6"},
    Case{R"({"a":1,)", "EOF while parsing a value @7"},
    Case{R"("abc)", "EOF while parsing a string @4"},
    Case{R"("ab\)", "EOF while parsing a string @4"},
    Case{R"("\u12)", "EOF while parsing a string @5"},
    Case{R"("\uD800)", "EOF while parsing a string @7"},
    Case{R"("\uD800\)", "EOF while parsing a string @8"},
    Case{"\"\xC3", "EOF while parsing a string @2"},
    Case{"nul", "EOF while parsing a value @3"},
    Case{"tr", "EOF while parsing a value @2"},
    Case{"-", "EOF while parsing a value @1"},
    Case{"[-", "EOF while parsing a value @2"}));

// Errors point at the offending byte after any whitespace, so a trailing comma is reported at the
// closing bracket, not at the comma. A byte order mark and a form feed are not whitespace and fail
// at 0; in the trailing-text case "é" is two bytes, which puts "y" at 12.
INSTANTIATE_TEST_SUITE_P(Structure, Document, ::testing::Values(
    Case{"[1,]", "trailing comma @3"},
    Case{"[1, \n ]", "trailing comma @6"},
    Case{R"({"x":1,})", "trailing comma @7"},
    Case{"[1 2]", "expected `,` or `]` @3"},
    Case{"[1}", "expected `,` or `]` @2"},
    Case{R"({"x":1 "y":2})", "expected `,` or `}` @7"},
    Case{R"({"x":1])", "expected `,` or `}` @6"},
    Case{R"({"x" 1})", "expected `:` @5"},
    Case{"{1:2}", "key must be a string @1"},
    Case{R"({"x":1,2})", "key must be a string @7"},
    Case{"[,1]", "expected value @1"},
    Case{"[]]", "trailing characters @2"},
    Case{"{}{}", "trailing characters @2"},
    Case{"1 x", "trailing characters @2"},
    Case{"{\"x\": \"\xC3\xA9\"} y", "trailing characters @12"},
    Case{"\xEF\xBB\xBF{}", "expected value @0"},
    Case{"\x0C" "1", "expected value @0"},
    Case{"]", "expected value @0"},
    Case{":", "expected value @0"},
    Case{"x", "expected value @0"}));

// A literal that starts right but breaks off fails at its first wrong byte, one that stops early
// hits the end of text, and a capital first letter starts no value at all.
INSTANTIATE_TEST_SUITE_P(Literals, Document, ::testing::Values(
    Case{"nulx", "expected ident @3"},
    Case{"nUll", "expected ident @1"},
    Case{"tru e", "expected ident @3"},
    Case{"fals", "EOF while parsing a value @4"},
    Case{"falsy", "expected ident @4"},
    Case{"True", "expected value @0"},
    Case{"nullnull", "trailing characters @4"}));

// Integers that fit int64 are Int and larger ones BigInt with their text; a fraction or exponent
// makes a Float, which overflows to infinity and underflows to zero with its sign kept. A leading
// zero fails at the byte after it. 4300 digits pass and 4301 fail one byte past the 4301st digit:
// @4301 alone, 2 + 4301 = 4303 after "[-". With a fraction the 4300 digits read as a Float
// instead.
INSTANTIATE_TEST_SUITE_P(Numbers, Document, ::testing::Values(
    Case{"0", "0"},
    Case{"-0", "0"},
    Case{"[1,-2,30]", "[1,-2,30]"},
    Case{"9223372036854775807", "9223372036854775807"},
    Case{"-9223372036854775808", "-9223372036854775808"},
    Case{"9223372036854775808", "big:9223372036854775808"},
    Case{"-9223372036854775809", "big:-9223372036854775809"},
    Case{"99999999999999999999", "big:99999999999999999999"},
    Case{"123456789012345678", "123456789012345678"},
    Case{"1e2", "float:100"},
    Case{"1E+2", "float:100"},
    Case{"2.5", "float:2.5"},
    Case{"-0.0", "float:-0"},
    Case{"0.1", "float:0.10000000000000001"},
    Case{"1e400", "float:inf"},
    Case{"-1e400", "float:-inf"},
    Case{"1e-400", "float:0"},
    Case{"-1e-400", "float:-0"},
    Case{"2.2250738585072011e-308", "float:2.2250738585072009e-308"},
    Case{"NaN", "expected value @0"},
    Case{"Infinity", "expected value @0"},
    Case{"-Infinity", "invalid number @1"},
    Case{"+1", "expected value @0"},
    Case{".5", "expected value @0"},
    Case{"01", "invalid number @1"},
    Case{"-01", "invalid number @2"},
    Case{"00", "invalid number @1"},
    Case{"-a", "invalid number @1"},
    Case{"1.", "invalid number @2"},
    Case{"1.e5", "invalid number @2"},
    Case{"[1.]", "invalid number @3"},
    Case{"1e", "invalid number @2"},
    Case{"1e+", "invalid number @3"},
    Case{"1ex", "invalid number @2"},
    Case{"1.5.2", "trailing characters @3"},
    Case{"[1x]", "expected `,` or `]` @2"},
    Case{repeat("7", 4300), "big:" + repeat("7", 4300)},
    Case{repeat("7", 4301), "number out of range @4301"},
    Case{"[-" + repeat("7", 5000) + "]", "number out of range @4303"},
    Case{repeat("7", 4300) + ".5", "float:inf"}));

INSTANTIATE_TEST_SUITE_P(Strings, Document, ::testing::Values(
    Case{R"("")", R"("")"},
    Case{R"("\"\\\/\b\f\n\r\t")", R"("\x22\x5c/\x08\x0c\x0a\x0d\x09")"},
    Case{R"("\u0041\u00e9\u20AC")", R"("A\xc3\xa9\xe2\x82\xac")"},
    Case{R"("\ud83d\ude00")", R"("\xf0\x9f\x98\x80")"},
    Case{R"("a\u0000b")", R"("a\x00b")"},
    Case{"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", R"("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f")"},
    Case{"\"" + repeat("a", 40) + "\\n" + repeat("b", 20) + "\xC3\xA9" + repeat("c", 17) + "\"",
         "\"" + repeat("a", 40) + "\\x0a" + repeat("b", 20) + "\\xc3\\xa9" + repeat("c", 17) + "\""},
    Case{R"("\x")", "invalid escape @2"},
    Case{R"("\U0041")", "invalid escape @2"},
    Case{R"("\u12G4")", "unexpected end of hex escape @5"},
    Case{R"("\u12")", "unexpected end of hex escape @5"},
    Case{R"("\uDC00")", "invalid unicode code point @1"},
    Case{R"("ab\uD800")", "lone leading surrogate in hex escape @9"},
    Case{R"("\uD800\n")", "lone leading surrogate in hex escape @7"},
    Case{R"("\uD800\u0041")", "lone leading surrogate in hex escape @7"},
    Case{R"("\uD800\uD800")", "lone leading surrogate in hex escape @7"},
    Case{R"("\uD800\u12")", "unexpected end of hex escape @11"},
    Case{"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string @2"},
    Case{"\"" + repeat("a", 30) + "\n\"", "control character (\\u0000-\\u001F) found while parsing a string @31"},
    Case{"\"\xFF\"", "invalid unicode code point @1"},
    Case{"\"\xC3\"", "invalid unicode code point @1"},
    Case{"\"\xC0\x80\"", "invalid unicode code point @1"},
    Case{"\"\xE0\x80\x80\"", "invalid unicode code point @1"},
    Case{"\"\xED\xA0\x80\"", "invalid unicode code point @1"},
    Case{"\"\xF4\x90\x80\x80\"", "invalid unicode code point @1"},
    Case{"\"\xC3\xA9 " + repeat("z", 20) + "\x80\"", "invalid unicode code point @24"},
    Case{"{\"\xC3\xA9\":1,\"\xFF\":2}", "invalid unicode code point @9"}));

// The wrong-type error names the type expected and the type found there.
TEST(PullParser, WrongTypeNamesBothTypes) {
    // Builds a parser over the text, runs one operation and returns "ok" or the error text.
    auto run = [](std::string_view text, auto op) {
        JsonPullParser p(text.data(), text.size());
        if (op(p)) return std::string("ok");
        return error_of(p);
    };
    double d;
    bool b;
    JsonNumber n;
    JsonString s;
    bool more;
    auto as_string = [&](JsonPullParser& p) { return p.read_string(s); };
    // The error sits at the value's first byte after whitespace and names the kind found there: a
    // number is int or float by its text, and "nul" is already named null from its first byte. A
    // malformed number reports its own error instead.
    EXPECT_EQ(run("  1.5", as_string), "expected string but found float @2");
    EXPECT_EQ(run("12", as_string), "expected string but found int @0");
    EXPECT_EQ(run("-1e3", as_string), "expected string but found float @0");
    EXPECT_EQ(run("-x", as_string), "invalid number @1");
    EXPECT_EQ(run("01", as_string), "invalid number @1");
    EXPECT_EQ(run("nul", as_string), "expected string but found null @0");
    EXPECT_EQ(run("]", as_string), "expected value @0");
    EXPECT_EQ(run("   ", as_string), "EOF while parsing a value @3");
    EXPECT_EQ(run("true", [&](JsonPullParser& p) { return p.read_null(); }), "expected null but found bool @0");
    EXPECT_EQ(run("{}", [&](JsonPullParser& p) { return p.read_bool(b); }), "expected bool but found object @0");
    EXPECT_EQ(run("[]", [&](JsonPullParser& p) { return p.read_float(d); }), "expected float but found array @0");
    EXPECT_EQ(run("\"1\"", [&](JsonPullParser& p) { return p.read_number(n); }), "expected int but found string @0");
    EXPECT_EQ(run("null", [&](JsonPullParser& p) { return p.array_open(more); }), "expected array but found null @0");
    EXPECT_EQ(run("[]", [&](JsonPullParser& p) { return p.object_open(more, s); }), "expected object but found array @0");
    // '+' starts no value, so there is no kind to name.
    EXPECT_EQ(run("+1", [&](JsonPullParser& p) { return p.read_float(d); }), "expected value @0");
}

TEST(PullParser, ReadFloatRoundsAnyNumber) {
    // read_float takes every number form and rounds to the nearest double with no digit limit;
    // 2^53 + 1 lies halfway and goes to the even 2^53. Digits and exponent are combined before
    // rounding: 1 and 400 zeros times 1e-390 is 1e10, not infinity, and 1e-701 times 1e300 is
    // 1e-401, which becomes zero.
    struct {
        std::string text;
        double value;
    } cases[] = {
        {"0", 0.0},
        {"-0", -0.0},
        {"123456789012345", 123456789012345.0},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"9223372036854775809", 9223372036854775808.0},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1.7976931348623159e308", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"4.9e-324", 4.9e-324},
        {"1e-400", 0.0},
        {"0." + repeat("0", 700) + "1e300", 0.0},
        {"1" + repeat("0", 400) + "e-90", std::numeric_limits<double>::infinity()},
        {"1" + repeat("0", 400) + "e-390", 1e10},
        {repeat("9", 5000), std::numeric_limits<double>::infinity()},  // no digit limit here
    };
    for (const auto& c : cases) {
        JsonPullParser p(c.text.data(), c.text.size());
        // Starting at -1 makes an unwritten result fail; signbit is compared because -0.0 == 0.0,
        // and the offset must reach the end of the text.
        double d = -1;
        ASSERT_TRUE(p.read_float(d)) << c.text << ": " << error_of(p);
        EXPECT_EQ(d, c.value) << c.text;
        EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
        EXPECT_EQ(p.offset(), c.text.size());
    }
}

TEST(PullParser, StringsWithoutEscapesStayInTheInput) {
    // A string with no escapes is a view into the input, here text + 2, past '[' and the quote; an
    // escaped one is decoded into scratch, and ascii is false for both non-ASCII strings, raw or
    // decoded.
    std::string text = R"(["plain", "esc\u00e9aped", "caf)" "\xC3\xA9" R"("])";
    JsonPullParser p(text.data(), text.size());
    bool more;
    ASSERT_TRUE(p.array_open(more) && more);
    JsonString s;
    ASSERT_TRUE(p.read_string(s));
    EXPECT_EQ(s.text, "plain");
    EXPECT_TRUE(s.ascii && !s.in_scratch);
    EXPECT_EQ(s.text.data(), text.data() + 2);
    ASSERT_TRUE(p.array_next(more) && more && p.read_string(s));
    EXPECT_EQ(s.text, "esc\xC3\xA9" "aped");
    EXPECT_TRUE(!s.ascii && s.in_scratch);
    ASSERT_TRUE(p.array_next(more) && more && p.read_string(s));
    EXPECT_EQ(s.text, "caf\xC3\xA9");
    EXPECT_TRUE(!s.ascii && !s.in_scratch);
    ASSERT_TRUE(p.array_next(more) && !more && p.finish());
}

TEST(PullParser, ObjectKeysAreDecoded) {
    // Keys follow the same rule: "a\tb" needs decoding and lands in scratch, "c" does not;
    // skip_value passes over each value.
    std::string text = R"({"a\tb" : 1 , "c":{}})";
    JsonPullParser p(text.data(), text.size());
    bool more;
    JsonString key;
    ASSERT_TRUE(p.object_open(more, key) && more);
    EXPECT_EQ(key.text, "a\tb");
    EXPECT_TRUE(key.in_scratch);
    ASSERT_TRUE(p.skip_value() && p.object_next(more, key) && more);
    EXPECT_EQ(key.text, "c");
    EXPECT_FALSE(key.in_scratch);
    ASSERT_TRUE(p.skip_value() && p.object_next(more, key) && !more && p.finish());
}

// skip_value checks the same syntax with the same offsets, but strings are only scanned: invalid
// UTF-8 and a lone surrogate pass, while bad escapes and control bytes still fail. The digit limit
// holds too, 1 + 4301 = 4302.
TEST(PullParser, SkipValueChecksSyntax) {
    struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"a": [1, -2.5e3, "x\n\u00e9", true, false, null, {}], "b": {"c": []}})", "ok"},
        {"\"\xFF\xFE\"", "ok"},  // scanned, not decoded
        {R"("\uDC00")", "ok"},
        {"", "EOF while parsing a value @0"},
        {"[1,]", "trailing comma @3"},
        {R"({"a":1,})", "trailing comma @7"},
        {"[1 2]", "expected `,` or `]` @3"},
        {R"({"a":1 "b":2})", "expected `,` or `}` @7"},
        {R"({"a" 1})", "expected `:` @5"},
        {"{1:1}", "key must be a string @1"},
        {R"({"a":1,2})", "key must be a string @7"},
        {"[1", "EOF while parsing a list @2"},
        {R"({"a":1)", "EOF while parsing an object @6"},
        {R"({"a":)", "EOF while parsing a value @5"},
        {"[nul]", "expected ident @4"},
        {"[01]", "invalid number @2"},
        {"[NaN]", "expected value @1"},
        {R"(["\q"])", "invalid escape @3"},
        {R"(["\u12x4"])", "unexpected end of hex escape @6"},
        {"[\"a\x1F\"]", "control character (\\u0000-\\u001F) found while parsing a string @3"},
        {R"(["abc)", "EOF while parsing a string @5"},
        {"[" + repeat("1", 4300) + "]", "ok"},
        {"[" + repeat("1", 4301) + "]", "number out of range @4302"},
        {"1 2", "trailing characters @2"},
    };
    for (const auto& c : cases) EXPECT_EQ(skipped(c.text), c.expected) << repr_string(c.text);
}

TEST(PullParser, SkipValueNestingLimit) {
    // The skipped value is level 1; a non-empty container at level 201 fails
    // at the first byte inside it, an empty one passes at any depth.
    EXPECT_EQ(skipped(repeat("[", 200) + "1" + repeat("]", 200)), "ok");
    // The 201st '[' holds a value, so the parser fails at the byte right after it, offset 201.
    EXPECT_EQ(skipped(repeat("[", 201) + "1" + repeat("]", 201)), "recursion limit exceeded @201");
    EXPECT_EQ(skipped(repeat("[", 201) + repeat("]", 201)), "ok");
    EXPECT_EQ(skipped(repeat("[ ", 201) + repeat("]", 201)), "ok");
    // With 202 brackets, level 201 holds a '[' and is no longer empty.
    EXPECT_EQ(skipped(repeat("[", 202) + repeat("]", 202)), "recursion limit exceeded @201");
    EXPECT_EQ(skipped(repeat(R"({"a":)", 200) + "1" + repeat("}", 200)), "ok");
    // Each {"a": is five bytes and one level, so level 201 opens at 1000 and its first inner byte
    // is 1001.
    EXPECT_EQ(skipped(repeat(R"({"a":)", 201) + "1" + repeat("}", 201)), "recursion limit exceeded @1001");
    EXPECT_EQ(skipped(repeat(R"({"a":[)", 100) + "{}" + repeat("]}", 100)), "ok");
    // Each {"a":[ is six bytes and two levels, so "[1]" is level 201 at 600 and fails at 601.
    EXPECT_EQ(skipped(repeat(R"({"a":[)", 100) + "[1]" + repeat("]}", 100)), "recursion limit exceeded @601");
    // Deeply nested text never reaches the parser's stack.
    EXPECT_EQ(skipped(repeat("[", 100000)), "recursion limit exceeded @201");
}

TEST(PullParser, WhitespaceIsTheFourJsonBytesOnly) {
    // Only space, tab, LF and CR count; a vertical tab or a no-break space ends the whitespace and
    // fails where it stands.
    EXPECT_EQ(document(" \t\n\r1"), "1");
    EXPECT_EQ(document(repeat(" \n", 30) + "[" + repeat("\t", 33) + "1" + repeat("\r", 17) + "]"), "[1]");
    EXPECT_EQ(document("\v1"), "expected value @0");
    EXPECT_EQ(document(repeat(" ", 40) + "\xC2\xA0" "1"), "expected value @40");
    EXPECT_EQ(document("1" + repeat(" ", 40) + "\x0B"), "trailing characters @41");
}

// ---- scalar text helpers ----------------------------------------------------------

TEST(ScalarText, ParseFloatText) {
    const double inf = std::numeric_limits<double>::infinity();
    // parse_float_text accepts more than JSON does: a '+' sign, a bare leading or trailing '.',
    // leading zeros, and inf or infinity in any case; it rejects surrounding space, '_', hex,
    // partial words, a nan payload and non-ASCII digits.
    struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},      {"+2", true, 2},         {"-0", true, -0.0},     {"1e3", true, 1000},
        {".5", true, 0.5},       {"5.", true, 5},         {"-.5e-1", true, -0.05}, {"1E+2", true, 100},
        {"007", true, 7},        {"0.1", true, 0.1},      {"1e400", true, inf},    {"-1e400", true, -inf},
        {"1e-400", true, 0},     {"inf", true, inf},      {"-Infinity", true, -inf}, {"+iNf", true, inf},
        {"", false, 0},          {".", false, 0},         {"+", false, 0},        {"e5", false, 0},
        {"1e", false, 0},        {"1e+", false, 0},       {"1.5 ", false, 0},     {" 1.5", false, 0},
        {"1_000", false, 0},     {"0x10", false, 0},      {"infinit", false, 0},  {"nan(1)", false, 0},
        {"--1", false, 0},       {"1.2.3", false, 0},     {"١", false, 0},
    };
    for (const auto& c : cases) {
        // d starts at -7 so an unwritten result fails, and signbit catches a wrong zero sign,
        // which == cannot.
        double d = -7;
        EXPECT_EQ(qx::parse_float_text(c.text, d), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(d, c.value) << c.text;
            EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
        }
    }
    double d;
    // NaN never compares equal, so it is checked with isnan, with and without a sign.
    ASSERT_TRUE(qx::parse_float_text("NaN", d));
    EXPECT_TRUE(std::isnan(d));
    ASSERT_TRUE(qx::parse_float_text("-nan", d));
    EXPECT_TRUE(std::isnan(d));
}

TEST(ScalarText, EdgeWhiteSpace) {
    // has_edge_white_space is true when the first or last character is a Unicode White_Space
    // character, ASCII or not; spaces inside the text and characters outside that property do not
    // count.
    struct {
        const char* text;
        bool changes;
    } cases[] = {
        {"", false},
        {"12", false},
        {" 12", true},
        {"12\n", true},
        {"\t", true},
        {"\x0B" "1", true},              // vertical tab
        {"1\x1F", false},                // str.isspace, but not White_Space
        {"\xC2\x85" "1", true},          // U+0085
        {"1\xC2\xA0", true},             // no-break space
        {"\xE1\x9A\x80" "1", true},      // U+1680
        {"\xE2\x80\x8A" "1", true},      // U+200A
        {"\xE2\x80\x8B" "1", false},     // U+200B zero width space is not White_Space
        {"1\xE2\x80\xA8", true},         // U+2028
        {"1\xE2\x80\xAF", true},         // U+202F
        {"1\xE2\x81\x9F", true},         // U+205F
        {"1\xE3\x80\x80", true},         // ideographic space
        {"\xEF\xBB\xBF" "1", false},     // byte order mark
        {"1 2", false},
        {"\xC3\xA9", false},
        {"\xF0\x9F\x98\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::has_edge_white_space(c.text), c.changes) << repr_string(c.text);
}

}  // namespace
