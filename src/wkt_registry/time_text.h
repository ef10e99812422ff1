// The text forms of Timestamp (RFC 3339 in UTC) and Duration (decimal
// seconds with "s"): calendar arithmetic, formatting and parsing, in pure
// integer arithmetic. Failures are codes; the callers build the Python
// errors from the reason texts below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qx {

inline constexpr std::int64_t kTimestampSecondsMin = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t kTimestampSecondsMax = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr std::int64_t kDurationSecondsMax = 315576000000;   // about 10000 years

enum class TimeTextError : std::uint8_t {
    kNone,
    // format_timestamp, format_duration: ValueError with the reason text alone.
    kTimestampSecondsOutOfRange,
    kTimestampNanosOutOfRange,
    kDurationSecondsOutOfRange,
    kDurationNanosOutOfRange,
    kDurationSignsDiffer,
    // parse_timestamp: "cannot decode {} from JSON: {}" with the reason text.
    kInvalidTimestamp,
    kTimestampOutOfRange,
    // parse_duration: the same template, the reason being the text itself.
    kInvalidDuration,
};

inline constexpr char kTimestampSecondsOutOfRangeText[] = "timestamp seconds out of range";
inline constexpr char kTimestampNanosOutOfRangeText[] = "timestamp nanos out of range";
inline constexpr char kDurationSecondsOutOfRangeText[] = "duration seconds out of range";
inline constexpr char kDurationNanosOutOfRangeText[] = "duration nanos out of range";
inline constexpr char kDurationSignsDifferText[] = "duration seconds and nanos have different signs";
inline constexpr char kInvalidTimestampText[] = "invalid RFC 3339 string";
inline constexpr char kTimestampOutOfRangeText[] =
    "must be from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z inclusive";

// The reason text of a code; nullptr for kNone and for kInvalidDuration,
// whose reason is the text that was parsed.
const char* time_text_reason(TimeTextError e) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
CivilDate civil_from_days(std::int64_t days) noexcept;

// "9999-12-31T23:59:59.999999999Z" and "-315576000000.999999999s" are the
// longest texts.
struct TimeText {
    char data[32];
    std::uint8_t size = 0;
    std::string_view view() const noexcept { return {data, size}; }
};

struct SecondsNanos {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};

TimeTextError format_timestamp(std::int64_t seconds, std::int32_t nanos, TimeText& out) noexcept;
TimeTextError format_duration(std::int64_t seconds, std::int32_t nanos, TimeText& out) noexcept;
// `out` is written only on success.
TimeTextError parse_timestamp(std::string_view text, SecondsNanos& out) noexcept;
TimeTextError parse_duration(std::string_view text, SecondsNanos& out) noexcept;

}  // namespace qx
