/*
 * Converts Timestamp and Duration values to and from their text forms with integer calendar
 * arithmetic only. format_timestamp splits seconds into days and seconds of the day, turns the
 * days into a date with civil_from_days and writes fixed-width fields into a TimeText;
 * format_duration writes a sign, the decimal seconds and a fraction. parse_timestamp first strips
 * and applies the zone offset, then checks the fixed positions of the date and time fields and
 * builds seconds with days_from_civil; parse_duration splits the text at the dot. Failures are
 * returned as TimeTextError codes, which time_text_reason maps to texts.
 */
#include "wkt_registry/time_text.h"

#include <charconv>

namespace qx {

const char* time_text_reason(TimeTextError e) noexcept {
    switch (e) {
        case TimeTextError::kTimestampSecondsOutOfRange: return kTimestampSecondsOutOfRangeText;
        case TimeTextError::kTimestampNanosOutOfRange: return kTimestampNanosOutOfRangeText;
        case TimeTextError::kDurationSecondsOutOfRange: return kDurationSecondsOutOfRangeText;
        case TimeTextError::kDurationNanosOutOfRange: return kDurationNanosOutOfRangeText;
        case TimeTextError::kDurationSignsDiffer: return kDurationSignsDifferText;
        case TimeTextError::kInvalidTimestamp: return kInvalidTimestampText;
        case TimeTextError::kTimestampOutOfRange: return kTimestampOutOfRangeText;
        case TimeTextError::kNone:
        case TimeTextError::kInvalidDuration: return nullptr;
    }
    // Reached only for a value outside the listed enumerators.
    return nullptr;
}

// Eras of 400 years (146097 days) starting on March 1st, so that the leap
// day ends each year of the era.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // January and February count as months of the previous year, so each computed year starts on
    // March 1st.
    year -= month <= 2;
    // Floor division for negative years: year -1 gives (-1 - 399) / 400 = -1, not 0, so yoe stays
    // in 0..399.
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto yoe = static_cast<unsigned>(year - era * 400);
    // Day of the year counted from March 1st: month 3 gives (0 + 2) / 5 = 0, month 4 gives (153 +
    // 2) / 5 = 31, the days of March.
    unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count for 1970-01-01 (era 4 times 146097 plus doe 135080), so that date maps
    // to day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    // Floor division again, so doe stays in 0..146096 for days before 0000-03-01.
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = static_cast<unsigned>(days - era * 146097);
    // The three corrections take the era's leap days out before dividing by 365, so the last day
    // of a leap year stays in its own year and yoe stays in 0..399.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March; mp 10 and 11 are January and February, which belong to the next
    // calendar year, hence the year + 1 below.
    unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

namespace {

char* put_fixed(char* out, std::uint32_t v, int width) noexcept {
    // Exactly `width` digits, right to left, zero-padded; digits of v above that width are not
    // written.
    for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    return out + width;
}

// Nothing, or "." and 3, 6 or 9 digits: as few as the value needs.
char* put_fraction(char* out, std::uint32_t nanos) noexcept {
    if (nanos == 0) return out;
    *out++ = '.';
    // 500000000 gives ".500", 1500000 gives ".001500", 1500 gives ".000001500".
    if (nanos % 1000000 == 0) return put_fixed(out, nanos / 1000000, 3);
    if (nanos % 1000 == 0) return put_fixed(out, nanos / 1000, 6);
    return put_fixed(out, nanos, 9);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Hour, minute and second fields: two digits, "+" and a digit, or "-" and a
// digit (negative, so only "-0" passes the range test).
bool two_char_field(const char* p, int& v) noexcept {
    // The second character is a digit in every accepted form.
    if (!is_digit(p[1])) return false;
    int low = p[1] - '0';
    if (is_digit(p[0])) v = (p[0] - '0') * 10 + low;
    else if (p[0] == '+') v = low;
    else if (p[0] == '-') v = -low;
    else return false;
    return true;
}

// Year: four digits or "+" and three; month and day: two digits or "+" and one.
bool unsigned_field(const char* p, int width, int& v) noexcept {
    // A "+" takes the first of the `width` places, so "+999" reads three digits as 999.
    int i = p[0] == '+' ? 1 : 0;
    v = 0;
    for (; i < width; ++i) {
        if (!is_digit(p[i])) return false;
        v = v * 10 + (p[i] - '0');
    }
    return true;
}

bool in_range(int v, int max) noexcept { return v >= 0 && v <= max; }

unsigned days_in_month(int year, int month) noexcept {
    static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 has 28 days in February, 2000 has 29.
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
    // month must be 1..12; parse_timestamp checks that before calling.
    return kDays[month - 1];
}

}  // namespace

TimeTextError format_timestamp(std::int64_t seconds, std::int32_t nanos, TimeText& out) noexcept {
    if (seconds < kTimestampSecondsMin || seconds > kTimestampSecondsMax) return TimeTextError::kTimestampSecondsOutOfRange;
    if (nanos < 0 || nanos > 999999999) return TimeTextError::kTimestampNanosOutOfRange;
    // Division truncates toward zero: seconds -1 gives days 0 and sod -1, corrected to day -1 and
    // 86399, that is 1969-12-31T23:59:59Z.
    std::int64_t days = seconds / 86400, sod = seconds % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    CivilDate date = civil_from_days(days);
    auto s = static_cast<std::uint32_t>(sod);
    char* p = out.data;
    // The range checks keep the year in 1..9999, so four digits always hold it.
    p = put_fixed(p, static_cast<std::uint32_t>(date.year), 4);
    *p++ = '-';
    p = put_fixed(p, date.month, 2);
    *p++ = '-';
    p = put_fixed(p, date.day, 2);
    *p++ = 'T';
    p = put_fixed(p, s / 3600, 2);
    *p++ = ':';
    p = put_fixed(p, s / 60 % 60, 2);
    *p++ = ':';
    p = put_fixed(p, s % 60, 2);
    p = put_fraction(p, static_cast<std::uint32_t>(nanos));
    *p++ = 'Z';
    out.size = static_cast<std::uint8_t>(p - out.data);
    return TimeTextError::kNone;
}

TimeTextError format_duration(std::int64_t seconds, std::int32_t nanos, TimeText& out) noexcept {
    if (seconds < -kDurationSecondsMax || seconds > kDurationSecondsMax) return TimeTextError::kDurationSecondsOutOfRange;
    if (nanos < -999999999 || nanos > 999999999) return TimeTextError::kDurationNanosOutOfRange;
    // A zero on either side agrees with any sign of the other.
    if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) return TimeTextError::kDurationSignsDiffer;
    char* p = out.data;
    // Zero seconds with negative nanos still needs the sign: -500000000 nanos gives "-0.500s".
    if (seconds < 0 || (seconds == 0 && nanos < 0)) *p++ = '-';
    // The range check above makes the negation fit in int64.
    p = std::to_chars(p, out.data + sizeof out.data, static_cast<std::uint64_t>(seconds < 0 ? -seconds : seconds)).ptr;
    p = put_fraction(p, static_cast<std::uint32_t>(nanos < 0 ? -nanos : nanos));
    *p++ = 's';
    out.size = static_cast<std::uint8_t>(p - out.data);
    return TimeTextError::kNone;
}

TimeTextError parse_timestamp(std::string_view text, SecondsNanos& out) noexcept {
    constexpr TimeTextError kBad = TimeTextError::kInvalidTimestamp;
    // Any non-ASCII byte fails before the fields are looked at.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return kBad;
    }
    if (text.empty()) return kBad;

    // Zone: "Z", or a sign and hh:mm, which local time minus gives UTC.
    std::int64_t offset = 0;
    if (text.back() == 'Z') {
        text.remove_suffix(1);
    } else {
        if (text.size() < 6) return kBad;
        const char* z = text.data() + text.size() - 6;
        int oh, om;
        // z[1..2] is the hour and z[4..5] the minute of the offset.
        if ((z[0] != '+' && z[0] != '-') || z[3] != ':' || !two_char_field(z + 1, oh) || !two_char_field(z + 4, om) ||
            !in_range(oh, 23) || !in_range(om, 59)) {
            return kBad;
        }
        offset = oh * 3600 + om * 60;
        // Local time minus the offset is UTC: "+05:30" gives offset -19800, added to the local
        // seconds below.
        if (z[0] == '+') offset = -offset;
        text.remove_suffix(6);
    }

    // "yyyy-mm-ddThh:mm:ss" and an optional fraction.
    if (text.find('T') != 10 || text.size() < 19) return kBad;
    const char* d = text.data();
    const char* t = d + 11;
    if (d[4] != '-' || d[7] != '-' || t[2] != ':' || t[5] != ':') return kBad;
    int year, month, day, hour, minute, second;
    if (!unsigned_field(d, 4, year) || !unsigned_field(d + 5, 2, month) || !unsigned_field(d + 8, 2, day)) return kBad;
    // two_char_field also accepts "+5" or "-0"; in_range then rejects any other negative.
    if (!two_char_field(t, hour) || !two_char_field(t + 3, minute) || !two_char_field(t + 6, second)) return kBad;
    if (!in_range(hour, 23) || !in_range(minute, 59) || !in_range(second, 59)) return kBad;

    std::int32_t nanos = 0;
    if (text.size() > 19) {
        // Characters after the "." at index 19.
        std::size_t digits = text.size() - 20;
        if (t[8] != '.' || digits < 1 || digits > 9) return kBad;
        for (std::size_t i = 0; i < digits; ++i) {
            char c = t[9 + i];
            if (!is_digit(c)) return kBad;
            nanos = nanos * 10 + (c - '0');
        }
        // Scales to nanoseconds: ".5" gives 500000000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }

    // The month range is tested before days_in_month, so its table index is valid.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, month)) {
        return kBad;
    }
    std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                           hour * 3600 + minute * 60 + second + offset;
    // A valid date can still fall outside the range through its offset: 0001-01-01T00:00:00+01:00
    // is before the minimum.
    if (seconds < kTimestampSecondsMin || seconds > kTimestampSecondsMax) return TimeTextError::kTimestampOutOfRange;
    out = {seconds, nanos};
    return TimeTextError::kNone;
}

TimeTextError parse_duration(std::string_view text, SecondsNanos& out) noexcept {
    constexpr TimeTextError kBad = TimeTextError::kInvalidDuration;
    // The "s" suffix is required.
    if (text.empty() || text.back() != 's') return kBad;
    text.remove_suffix(1);
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Rejects "+1s", and a second sign as in "--1s" or "-+1s".
    if (text.empty() || text.front() == '+' || text.front() == '-') return kBad;

    std::size_t dot = text.find('.');
    std::string_view integer = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (integer.empty()) return kBad;
    for (char c : integer) {
        if (!is_digit(c)) return kBad;
    }
    std::int64_t seconds;
    // A value too large for int64 makes from_chars fail, which is kInvalidDuration.
    auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), seconds);
    if (ec != std::errc{} || end != integer.data() + integer.size()) return kBad;

    // An empty fraction, as in "1.s", gives nanos 0.
    if (fraction.size() > 9) return kBad;
    std::int32_t nanos = 0;
    for (char c : fraction) {
        if (!is_digit(c)) return kBad;
        nanos = nanos * 10 + (c - '0');
    }
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;

    if (negative) {
        // seconds is non-negative here, so negating cannot overflow.
        seconds = -seconds;
        nanos = -nanos;
    }
    // nanos needs no check: nine digits at most keep it within ±999999999.
    if (seconds < -kDurationSecondsMax || seconds > kDurationSecondsMax) return kBad;
    out = {seconds, nanos};
    return TimeTextError::kNone;
}

}  // namespace qx
