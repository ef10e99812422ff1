// Decimal text of numbers, shared by the JSON writer, the JSON reader's
// error texts and the binary encoder's: integers, the shortest round-trip
// digits of a double, Python's float repr and the positional form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// Scratch sizes: the sign and 19 digits of any int64, or 20 digits of a uint64.
inline constexpr std::size_t kIntegerTextMax = 20;
// "-1.7976931348623157e+308" is the longest repr of a double (24 characters).
inline constexpr std::size_t kFloatReprMax = 32;
// "-0." followed by 323 zeros and the digit of the smallest subnormal.
inline constexpr std::size_t kPositionalDecimalMax = 328;

// Each writes at `out` and returns the end of what it wrote (no terminator).
char* format_int64(std::int64_t v, char* out) noexcept;
char* format_uint64(std::uint64_t v, char* out) noexcept;

// The shortest digit string that reads back as exactly |d| (of a finite,
// non-zero d; the nearest one when several of that length do, ties to the
// even digit): the digits d1..dn stand for 0.d1..dn times 10**point.
struct ShortestDigits {
    char digits[17];
    std::uint8_t count;
    int point;
};
ShortestDigits shortest_digits(double d) noexcept;

// Exactly the text of Python's repr(float) for every double: positional
// from 0.0001 up to below 1e16 (with ".0" when integral), exponent form
// outside it (1e-05, 2.5e-07, 1e+16), 0.0, -0.0, inf, -inf and nan.
// `out` must hold kFloatReprMax characters.
char* format_float_repr(double d, char* out) noexcept;

// A finite double in positional notation, for range errors: the shortest
// digits padded with zeros up to the decimal point, never an exponent, no
// fractional part when integral, "-" when negative (1e39 is a 1 and 39
// zeros). `out` must hold kPositionalDecimalMax characters. Non-finite
// values give their repr.
char* format_positional_decimal(double d, char* out) noexcept;
// The same as a new str.
Result<Ref> positional_decimal_str(double d) noexcept;

}  // namespace qx
