// Field-level access for the codecs: storing and reading a field through its
// oneof group, the write-side presence rule and the oneof check.
#pragma once

#include "descriptor/tables.h"
#include "module/pyref.h"

namespace qx {

// Stores a decoded value: a oneof member as a Oneof on the group attribute,
// any other field through its own slot (marking presence when `mark`).
Status store_field(const FieldEntry& entry, PyObject* message, PyObject* value, const StorageSlot* oneof_slot,
                   bool mark) noexcept;

// The field's value, or an empty Ref when a oneof member is not the one set.
Result<Ref> read_field(const FieldEntry& entry, PyObject* message) noexcept;

// The value to write for an entry, or an empty Ref when the field is not
// written. Shared by the binary encoder and the JSON writer.
Result<Ref> present_value(PyObject* message, const EncodeEntry& entry, bool always_emit) noexcept;

// Checks each oneof group attribute before a message is written.
Status check_oneofs(const EncodeTable& table, PyObject* message) noexcept;

// Whether `obj` is a str whose UTF-8 text equals `text`.
Result<bool> str_equals_text(PyObject* obj, const RawString& text) noexcept;

}  // namespace qx
