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
Status encode_message(const EncodeTable& table, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                      bool write_unknown_fields) noexcept;

// The part of an EncodeEntry that says how a field's value is written.
struct FieldWriter {
    const ValueWriter& writer;
    FieldKind kind;
    bool packed;
    std::uint32_t tag;
    const MapPart* key;    // maps only
    const MapPart* value;  // maps only

    static FieldWriter of(const EncodeEntry& e) noexcept {
        return {e.writer, e.kind, e.packed != 0, e.tag, &e.key, &e.value};
    }
    static FieldWriter of(const MapPart& p) noexcept {
        return {p.writer, FieldKind::Single, false, p.tag, nullptr, nullptr};
    }
};

// One field, its tag (or tags) included.
Status encode_field(const FieldWriter& w, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept;

// One value without its tag; a nested message is written at `depth`.
Status encode_value(const ValueWriter& w, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept;

}  // namespace qx
