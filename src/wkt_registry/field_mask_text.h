// The case conversions of FieldMask paths between their stored snake_case
// and their JSON lowerCamelCase, segment by segment on dot-separated UTF-8
// paths.
#pragma once

#include <string_view>

#include "module/alloc.h"
#include "module/result.h"

namespace qx {

// Appends the lowerCamelCase of `path` to `out`: an underscore is dropped
// and upper-cases the next character that is not an underscore.
void snake_to_lower_camel(std::string_view path, RawString& out) noexcept;

// Appends the snake_case of `path` to `out`: each character with the Unicode
// Uppercase property becomes "_" and its full lower-case mapping. ASCII text
// is converted here; a non-ASCII upper-case character asks the interpreter
// for its lower case, which can fail only when memory runs out.
Status lower_camel_to_snake(std::string_view path, RawString& out) noexcept;

// Whether `path` ("*", or segments of ASCII lower-case letters, digits and
// underscores that begin with a letter or an underscore) comes back
// unchanged from lowerCamelCase.
bool is_reversible_field_mask_path(std::string_view path) noexcept;

}  // namespace qx
