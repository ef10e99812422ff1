// The binary encoder: writes a message back to front into a ReverseBuffer
// (unknown fields first, then the fields from the last entry to the first),
// so the bytes read in descriptor order followed by the unknown fields.
#pragma once

#include <cstdint>

#include "descriptor/marshaler.h"
#include "module/pyref.h"
#include "reverse_buffer/reverse_buffer.h"

namespace qx {

// The complete encoding of `message` (unknown fields included when asked)
// as a new bytes object, or the encoder's error.
Result<Ref> encode_to_bytes(const MessageMarshaler& marshaler, PyObject* message, bool write_unknown_fields) noexcept;

// One message at `depth` (0 for the message a call starts with).
Status encode_message(const MessageMarshaler& m, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                      bool write_unknown_fields) noexcept;

// One field, its tag (or tags) included.
Status encode_field(const Field& f, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept;

// One value of the field's kind without its tag; a nested message is
// written at `depth`.
Status encode_value(const Field& f, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept;

}  // namespace qx
