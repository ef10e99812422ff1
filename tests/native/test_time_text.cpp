// Timestamp and Duration text: the calendar, both formats with their range
// checks, and both parsers with the forms they accept and refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wkt_registry/time_text.h"

namespace {

using qx::TimeTextError;
using E = TimeTextError;

// Inclusive bounds of the timestamp range in seconds since 1970-01-01T00:00:00Z. The calendar test
// below pins kMin to the first second of 0001-01-01 and kMax to the last second of 9999-12-31.
constexpr std::int64_t kMin = qx::kTimestampSecondsMin, kMax = qx::kTimestampSecondsMax;

// Starts from the day number of 0001-01-01, which is negative because 1970-01-01 is day 0. It then
// counts up one day at a time. Each step checks that days_from_civil and civil_from_days agree
// with the counter in both directions.
TEST(TimeText, CivilDaysRoundTripEveryDay) {
    // Every day of years 1 to 9999, against a plain day counter.
    std::int64_t days = qx::days_from_civil(1, 1, 1);
    EXPECT_EQ(days * 86400, kMin);
    for (int y = 1; y <= 9999; ++y) {
        // Gregorian rule: for example 1900 is not a leap year but 2000 is, which the February 29
        // parse cases rely on.
        bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
        const unsigned lengths[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned d = 1; d <= lengths[m - 1]; ++d, ++days) {
                ASSERT_EQ(qx::days_from_civil(y, m, d), days) << y << "-" << m << "-" << d;
                qx::CivilDate c = qx::civil_from_days(days);
                ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << days;
            }
        }
    }
    // After the loop, days is the number of 10000-01-01, so one second before its midnight is the
    // last accepted second.
    EXPECT_EQ(days * 86400 - 1, kMax);
    EXPECT_EQ(qx::days_from_civil(1970, 1, 1), 0);
}

// Returns whatever text t holds even when an error is expected, so the error cases below ignore
// the result and check only the returned code.
std::string ts(std::int64_t s, std::int32_t n, E want = E::kNone) {
    qx::TimeText t;
    EXPECT_EQ(qx::format_timestamp(s, n, t), want) << s << " " << n;
    return std::string(t.view());
}

std::string dur(std::int64_t s, std::int32_t n, E want = E::kNone) {
    qx::TimeText t;
    EXPECT_EQ(qx::format_duration(s, n, t), want) << s << " " << n;
    return std::string(t.view());
}

TEST(TimeText, FormatTimestamp) {
    EXPECT_EQ(ts(0, 0), "1970-01-01T00:00:00Z");
    // Fractions are printed in groups of three digits, not trimmed to one: 1000000 nanos gives 3
    // digits, 1000 gives 6 and 1 gives 9. A value of 500000000 prints as .500 rather than .5.
    EXPECT_EQ(ts(0, 1000000), "1970-01-01T00:00:00.001Z");
    EXPECT_EQ(ts(0, 500000000), "1970-01-01T00:00:00.500Z");
    EXPECT_EQ(ts(0, 1000), "1970-01-01T00:00:00.000001Z");
    EXPECT_EQ(ts(0, 1), "1970-01-01T00:00:00.000000001Z");
    EXPECT_EQ(ts(-1, 0), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ts(951782400, 0), "2000-02-29T00:00:00Z");
    EXPECT_EQ(ts(kMin, 0), "0001-01-01T00:00:00Z");
    EXPECT_EQ(ts(kMax, 999999999), "9999-12-31T23:59:59.999999999Z");
    ts(kMax + 1, 0, E::kTimestampSecondsOutOfRange);
    ts(kMin - 1, 0, E::kTimestampSecondsOutOfRange);
    // Both fields are bad here, and the expected code shows which check wins.
    ts(kMax + 1, -1, E::kTimestampSecondsOutOfRange);  // seconds are checked first
    ts(0, -1, E::kTimestampNanosOutOfRange);
    ts(0, 1000000000, E::kTimestampNanosOutOfRange);
}

TEST(TimeText, FormatDuration) {
    EXPECT_EQ(dur(1, 500000000), "1.500s");
    EXPECT_EQ(dur(-1, -500000000), "-1.500s");
    // Zero seconds with negative nanos still carries the sign, so the sign cannot be taken from
    // the seconds field alone.
    EXPECT_EQ(dur(0, -1), "-0.000000001s");
    EXPECT_EQ(dur(0, -500000000), "-0.500s");
    EXPECT_EQ(dur(3, 0), "3s");
    EXPECT_EQ(dur(0, 0), "0s");
    EXPECT_EQ(dur(0, 20000), "0.000020s");
    // ±315576000000 seconds is the duration limit, equal to 10000 × 365.25 × 86400, and it is
    // accepted with full nine-digit nanos.
    EXPECT_EQ(dur(-315576000000, -999999999), "-315576000000.999999999s");
    dur(315576000001, 0, E::kDurationSecondsOutOfRange);
    dur(-315576000001, 0, E::kDurationSecondsOutOfRange);
    dur(0, 1000000000, E::kDurationNanosOutOfRange);
    dur(0, -1000000000, E::kDurationNanosOutOfRange);
    dur(1, -1, E::kDurationSignsDiffer);
    dur(-1, 1, E::kDurationSignsDiffer);
    // Seconds are checked before nanos, as with timestamps.
    dur(315576000001, -1000000000, E::kDurationSecondsOutOfRange);
}

TEST(TimeText, ReasonTexts) {
    EXPECT_STREQ(qx::time_text_reason(E::kTimestampSecondsOutOfRange), "timestamp seconds out of range");
    EXPECT_STREQ(qx::time_text_reason(E::kTimestampNanosOutOfRange), "timestamp nanos out of range");
    EXPECT_STREQ(qx::time_text_reason(E::kDurationSecondsOutOfRange), "duration seconds out of range");
    EXPECT_STREQ(qx::time_text_reason(E::kDurationNanosOutOfRange), "duration nanos out of range");
    EXPECT_STREQ(qx::time_text_reason(E::kDurationSignsDiffer), "duration seconds and nanos have different signs");
    EXPECT_STREQ(qx::time_text_reason(E::kInvalidTimestamp), "invalid RFC 3339 string");
    EXPECT_STREQ(qx::time_text_reason(E::kTimestampOutOfRange),
                 "must be from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z inclusive");
    // The invalid-duration code has no reason text, and the function returns null for it.
    EXPECT_EQ(qx::time_text_reason(E::kInvalidDuration), nullptr);
}

// seconds and nanos are compared only when error is kNone.
struct ParseCase {
    const char* text;
    E error;
    std::int64_t seconds;
    std::int32_t nanos;
};

// Each case's result, or its error with `out` left as it was.
void check_parse(E (*parse)(std::string_view, qx::SecondsNanos&), const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        // Seeded with 7 in both fields so that any write made by a failing parse is detected.
        qx::SecondsNanos out{7, 7};
        EXPECT_EQ(parse(c.text, out), c.error) << c.text;
        bool kept = out.seconds == 7 && out.nanos == 7;
        if (c.error != E::kNone) {
            EXPECT_TRUE(kept) << c.text;
        } else {
            EXPECT_EQ(out.seconds, c.seconds) << c.text;
            EXPECT_EQ(out.nanos, c.nanos) << c.text;
        }
    }
}

// The offset is subtracted to reach UTC: 01:00+01:00 gives 0, and 00:00-01:00 gives 3600. Fields
// have fixed widths, but a sign may stand in for a leading digit (+001, +1, -0), as long as the
// value stays in range; -1 hours and the year -970 are refused. Only uppercase T and Z, a dot
// before 1 to 9 fraction digits, and a colon in the offset are accepted. A valid string whose UTC
// value falls outside the range yields the separate out-of-range code, for example 23:00-00:59 on
// 9999-12-31, which gives kMax - 59.
TEST(TimeText, ParseTimestamp) {
    const E bad = E::kInvalidTimestamp;
    check_parse(qx::parse_timestamp, {
        {"1970-01-01T00:00:00Z", E::kNone, 0, 0},
        {"1970-01-01T01:00:00+01:00", E::kNone, 0, 0},
        {"1970-01-01T00:00:00-01:00", E::kNone, 3600, 0},
        {"1970-01-01T00:00:00+00:00", E::kNone, 0, 0},
        {"1970-01-01T00:00:00.5Z", E::kNone, 0, 500000000},
        {"1970-01-01T00:00:00.123456789Z", E::kNone, 0, 123456789},
        {"1969-12-31T23:59:59.000000001Z", E::kNone, -1, 1},
        {"+001-01-01T00:00:00Z", E::kNone, kMin, 0},
        {"1970-+1-+1T+0:-0:00Z", E::kNone, 0, 0},
        {"1970-01-01T00:00:00+-0:+0", E::kNone, 0, 0},
        {"2000-02-29T00:00:00Z", E::kNone, 951782400, 0},
        {"9999-12-31T23:59:59.999999999Z", E::kNone, kMax, 999999999},
        {"9999-12-31T23:00:00-00:59", E::kNone, kMax - 59, 0},
        {"0001-01-01T00:00:00+00:01", E::kTimestampOutOfRange, 0, 0},
        {"9999-12-31T23:59:59-00:01", E::kTimestampOutOfRange, 0, 0},
        {"0000-01-01T00:00:00Z", bad, 0, 0},
        {"1970-02-29T00:00:00Z", bad, 0, 0},
        {"1900-02-29T00:00:00Z", bad, 0, 0},
        {"1970-13-01T00:00:00Z", bad, 0, 0},
        {"1970-00-01T00:00:00Z", bad, 0, 0},
        {"1970-04-31T00:00:00Z", bad, 0, 0},
        {"1970-01-01t00:00:00Z", bad, 0, 0},
        {"1970-01-01T00:00:00z", bad, 0, 0},
        {"1970-01-01 00:00:00Z", bad, 0, 0},
        {"1970-01-01T00:00:00", bad, 0, 0},
        {"1970-01-01T00:00:00.Z", bad, 0, 0},
        {"1970-01-01T00:00:00.1234567890Z", bad, 0, 0},
        {"1970-01-01T00:00:00.12a4Z", bad, 0, 0},
        {"1970-01-01T00:00:00,5Z", bad, 0, 0},
        {"1970-01-01T24:00:00Z", bad, 0, 0},
        {"1970-01-01T00:60:00Z", bad, 0, 0},
        {"1970-01-01T23:59:60Z", bad, 0, 0},
        {"1970-01-01T-1:00:00Z", bad, 0, 0},
        {"1970-01-01T00:00:00+24:00", bad, 0, 0},
        {"1970-01-01T00:00:00+00:60", bad, 0, 0},
        {"1970-01-01T00:00:00*01:00", bad, 0, 0},
        {"1970-01-01T00:00:00+0100", bad, 0, 0},
        {"1970-1-01T00:00:00Z", bad, 0, 0},
        {"1970-01-01T0:00:00Z", bad, 0, 0},
        {"1970-01-01T00:00:0Z", bad, 0, 0},
        {"T1970-01-01T00:00:00Z", bad, 0, 0},
        {"-970-01-01T00:00:00Z", bad, 0, 0},
        {"1970-01-01T00:00:00\xc3\xa9Z", bad, 0, 0},
        {"Z", bad, 0, 0},
        {"", bad, 0, 0},
    });
}

// Only - is accepted as a sign, leading zeros are allowed, and an integer part is required, though
// the fraction after the dot may be empty. Nanos take the sign, so -0.5s gives 0 seconds and
// -500000000 nanos. Seconds past the limit produce the invalid-duration code, not a range code.
TEST(TimeText, ParseDuration) {
    const E bad = E::kInvalidDuration;
    check_parse(qx::parse_duration, {
        {"1.5s", E::kNone, 1, 500000000},
        {"-1.5s", E::kNone, -1, -500000000},
        {"-0.5s", E::kNone, 0, -500000000},
        {"-0s", E::kNone, 0, 0},
        {"0s", E::kNone, 0, 0},
        {"5.s", E::kNone, 5, 0},
        {"0.000000001s", E::kNone, 0, 1},
        {"007s", E::kNone, 7, 0},
        {"315576000000.999999999s", E::kNone, 315576000000, 999999999},
        {"-315576000000s", E::kNone, -315576000000, 0},
        {"1.0000000000s", bad, 0, 0},
        {"1S", bad, 0, 0},
        {".5s", bad, 0, 0},
        {"s", bad, 0, 0},
        {"-s", bad, 0, 0},
        {"+1s", bad, 0, 0},
        {"--1s", bad, 0, 0},
        {"-+1s", bad, 0, 0},
        {"1e3s", bad, 0, 0},
        {" 1s", bad, 0, 0},
        {"1 s", bad, 0, 0},
        {"1.5.s", bad, 0, 0},
        {"1.-5s", bad, 0, 0},
        {"315576000001s", bad, 0, 0},
        {"99999999999999999999s", bad, 0, 0},
        {"", bad, 0, 0},
    });
}

TEST(TimeText, FormatThenParseRoundTrips) {
    // kMin + 86399 is the last second of the first day, and 951868799 is the last second of
    // 2000-02-29 (951782400 + 86399). -86401 reaches back across two days before the epoch.
    const std::int64_t seconds[] = {kMin, kMin + 86399, -86401, -1, 0, 1, 68169600, 951868799, kMax - 86400, kMax};
    const std::int32_t nanos[] = {0, 1, 1000, 1000000, 500000000, 999999999};
    for (std::int64_t s : seconds) {
        for (std::int32_t n : nanos) {
            qx::TimeText t;
            ASSERT_EQ(qx::format_timestamp(s, n, t), E::kNone);
            qx::SecondsNanos back;
            ASSERT_EQ(qx::parse_timestamp(t.view(), back), E::kNone) << t.view();
            EXPECT_TRUE(back.seconds == s && back.nanos == n) << t.view();
            // The C++ % keeps the sign of s, so the nanos are negated for negative seconds to keep
            // both fields the same sign.
            std::int64_t ds = s % qx::kDurationSecondsMax;
            std::int32_t dn = ds < 0 ? -n : n;
            ASSERT_EQ(qx::format_duration(ds, dn, t), E::kNone);
            ASSERT_EQ(qx::parse_duration(t.view(), back), E::kNone) << t.view();
            EXPECT_TRUE(back.seconds == ds && back.nanos == dn) << t.view();
        }
    }
}

}  // namespace
