// Base64 for the JSON mapping's bytes values: written with the standard
// alphabet (A-Z, a-z, 0-9, +, /) and '=' padding, read in either alphabet.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

constexpr std::size_t base64_encoded_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes base64_encoded_size(n) characters at `out` and returns their end.
char* base64_encode(const unsigned char* data, std::size_t n, char* out) noexcept;

// The number of bytes that `text` decodes to as base64, if it is valid.
std::size_t base64_decoded_size(std::string_view text) noexcept;

// Decodes base64 into `out`, which holds base64_decoded_size(text) bytes.
// The alphabet is the URL-safe one when the text holds a '-' or a '_'
// anywhere, else the standard one. The '=' padding of the last group may be
// complete, partial or missing; its leftover bits are ignored. False for
// anything else (a byte outside the alphabet, white space included, an '='
// before the end, a last group of one symbol); `out` then holds garbage.
bool base64_decode(std::string_view text, unsigned char* out) noexcept;

}  // namespace qx
