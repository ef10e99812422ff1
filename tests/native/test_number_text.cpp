// Decimal text of numbers: integers, the repr of floats and the positional
// form of range errors, on the cases where the layouts switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "module/number_text.h"

namespace {

// Formats into a stack buffer of the module's maximum repr size. format_float_repr returns the
// length it wrote, so the string takes exactly that many bytes and no terminator is needed.
std::string repr(double d) {
    char buf[qx::kFloatReprMax];
    return std::string(buf, qx::format_float_repr(d, buf));
}

// Same pattern for the positional form. Its maximum must hold both ends of the double range, which
// the test below checks.
std::string positional(double d) {
    char buf[qx::kPositionalDecimalMax];
    return std::string(buf, qx::format_positional_decimal(d, buf));
}

TEST(NumberText, Integers) {
    // One buffer serves both lambdas. Each call copies the text into a std::string before the next
    // call overwrites it.
    char buf[qx::kIntegerTextMax];
    auto i64 = [&](std::int64_t v) { return std::string(buf, qx::format_int64(v, buf)); };
    auto u64 = [&](std::uint64_t v) { return std::string(buf, qx::format_uint64(v, buf)); };
    EXPECT_EQ(i64(0), "0");
    EXPECT_EQ(i64(-5), "-5");
    // INT64_MIN has no positive counterpart in int64, so its magnitude cannot be formed by
    // negating the value; this case covers that edge.
    EXPECT_EQ(i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(i64(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// Every case is Python's repr of the same double.
TEST(NumberText, FloatRepr) {
    const double kInf = std::numeric_limits<double>::infinity();
    // The cases sit on each side of the layout switches. 1e-4 stays positional while 9.999e-5
    // takes an exponent, and 9999999999999998.0 stays positional while 1e16 does not. Exponents
    // keep at least two digits, and NaN loses its sign.
    const struct {
        double d;
        const char* text;
    } cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {5.0, "5.0"}, {-5.0, "-5.0"}, {0.1, "0.1"},
        {123.456, "123.456"}, {1e-4, "0.0001"}, {0.00123, "0.00123"}, {9.999e-5, "9.999e-05"},
        {1e-5, "1e-05"}, {2.5e-7, "2.5e-07"}, {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
        {1e22, "1e+22"}, {1e100, "1e+100"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"}, {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"}, {2.0 / 3.0, "0.6666666666666666"},
        {9007199254740993.0, "9007199254740992.0"}, {123456789012345680.0, "1.2345678901234568e+17"},
        {kInf, "inf"}, {-kInf, "-inf"}, {std::nan(""), "nan"}, {-std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.d), c.text) << c.text;
}

TEST(NumberText, PositionalDecimal) {
    const struct {
        double d;
        const char* text;
    } cases[] = {
        {1e39, "1000000000000000000000000000000000000000"},
        {3.4028235e38, "340282350000000000000000000000000000000"},
        {-3.5e38, "-350000000000000000000000000000000000000"},
        {1.5, "1.5"}, {-2.0, "-2"}, {0.001, "0.001"}, {2.5e-7, "0.00000025"}, {1e16, "10000000000000000"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) EXPECT_EQ(positional(c.d), c.text) << c.text;
    // Both ends of the double range fit the scratch size.
    std::string big = positional(-1.7976931348623157e308);
    // 310 characters: the sign and the 309 integer digits of the largest double.
    EXPECT_EQ(big.size(), 310u);
    EXPECT_EQ(big.substr(0, 18), "-17976931348623157");
    std::string tiny = positional(-5e-324);
    // 327 characters: the sign, "0.", 323 zeros and the single shortest digit 5. So the shortest
    // digits are laid out, not the exact binary value.
    EXPECT_EQ(tiny.size(), 327u);
    EXPECT_EQ(tiny.substr(0, 4), "-0.0");
    EXPECT_EQ(tiny.back(), '5');
}

TEST(NumberText, ShortestDigits) {
    // The value is 0.digits times ten to the point, so 0.123e-2 is 0.00123; the sign is not part
    // of the digits.
    qx::ShortestDigits s = qx::shortest_digits(-0.00123);
    EXPECT_EQ(std::string(s.digits, s.count), "123");
    EXPECT_EQ(s.point, -2);
    s = qx::shortest_digits(1e21);
    EXPECT_EQ(std::string(s.digits, s.count), "1");
    EXPECT_EQ(s.point, 22);
    s = qx::shortest_digits(0.1 + 0.2);
    EXPECT_EQ(std::string(s.digits, s.count), "30000000000000004");
    EXPECT_EQ(s.point, 0);
}

}  // namespace
