// Base64 with the standard alphabet (A-Z, a-z, 0-9, +, /) and '=' padding,
// as the JSON mapping writes bytes values.
#pragma once

#include <cstddef>

namespace qx {

constexpr std::size_t base64_encoded_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes base64_encoded_size(n) characters at `out` and returns their end.
char* base64_encode(const unsigned char* data, std::size_t n, char* out) noexcept;

}  // namespace qx
