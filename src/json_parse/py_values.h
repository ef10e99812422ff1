// Python objects made from what the pull parser read.
#pragma once

#include <string_view>

#include "json_parse/pull_parser.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// A new str of valid UTF-8 text: ASCII text is copied straight into a
// compact str, other text goes through the interpreter's decoder.
Result<Ref> str_from_utf8(std::string_view text) noexcept;
Result<Ref> str_from_json_string(const JsonString& s) noexcept;

// The exact int of decimal digits with an optional minus sign, whatever the
// interpreter's limit on int string conversion is set to.
Result<Ref> int_from_decimal(std::string_view text) noexcept;

// A new int or float of a number read by read_number.
Result<Ref> number_object(const JsonNumber& n) noexcept;

// RecursionError for read_json_value beyond its nesting bound.
[[gnu::cold]] Error json_value_too_deep() noexcept;

}  // namespace qx
