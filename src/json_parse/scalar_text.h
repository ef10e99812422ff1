// Text rules of JSON scalar values, beside the pull parser and as pure as
// it: decimal float text and the white space test of numeric strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

// The double nearest to decimal text already known to be well formed: an
// optional minus sign, digits with an optional point (at least one digit),
// an optional exponent. Beyond the range of doubles: an infinity, or a zero
// below it, with the text's sign.
double decimal_to_double(const char* begin, const char* end) noexcept;

// Float text as JSON strings give it for floating-point fields: an optional
// sign, then digits with an optional point (at least one digit) and an
// optional exponent (e or E, optional sign, at least one digit), or one of
// inf, infinity and nan in any case. The whole text must match; the value is
// correctly rounded (out of range: as decimal_to_double).
bool parse_float_text(std::string_view text, double& out) noexcept;

// Whether stripping characters of the Unicode White_Space property from both
// ends would change the UTF-8 text (Python's str.isspace is another set).
bool has_edge_white_space(std::string_view text) noexcept;

}  // namespace qx
