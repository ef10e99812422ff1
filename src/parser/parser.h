// The binary wire parser: merges serialized fields into a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "descriptor/marshaler.h"
#include "descriptor/tables.h"
#include "module/pyref.h"
#include "module/wire.h"
#include "parser/byte_view.h"

namespace qx {

// The unread part of the input during one parse. Every nested message body,
// packed run and map entry is a cursor over the bytes of the one ByteView
// that the parse call holds: the view outlives them all, so they need no
// share of its owner.
struct Cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;

    std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }
    bool empty() const noexcept { return p == end; }
    // The next n bytes (n <= left()) as their own cursor; this one moves past them.
    Cursor take(std::size_t n) noexcept {
        Cursor c{p, p + n};
        p += n;
        return c;
    }
};

// Parses one whole serialized message from `view` into `message` (an
// instance of the marshaler's class) at depth 0, then releases the view,
// also on failure.
Status parse_message(const MessageMarshaler& m, PyObject* message, ByteView view,
                     bool ignore_unknown_fields, bool unshared = false) noexcept;

// A new instance of `cls`, whose marshaler (or a base class's) is `m`,
// parsed from `view`: made natively where the class allows, filled without
// locks while no other thread can see it, then given the defaults it lacks.
Result<Ref> parse_new_message(const MessageMarshaler& m, PyObject* cls, ByteView view,
                              bool ignore_unknown_fields) noexcept;

// Reads fields until the cursor is empty, merging them into `message`;
// `unshared`: no other thread can see the message yet.
Status parse_fields(const FieldTable& table, PyObject* message, Cursor& c, bool ignore_unknown_fields,
                    std::uint32_t depth, bool unshared = false) noexcept;

// Steps over the value of a field that is not stored.
Status skip_field(std::uint32_t number, std::uint8_t wire, Cursor& c, std::uint32_t depth) noexcept;

// Appends the record of an unknown field to UnknownFields of `message`:
// its tag `tag` was read from the `tag_len` bytes before `c`, its value
// starts at `c`, which is left after it. The record's end is found on the
// input, then the copy that is kept is checked again: the input may change
// meanwhile, and what is kept is what was checked.
Status keep_unknown_field(PyObject* message, std::uint32_t tag, std::size_t tag_len, Cursor& c,
                          std::uint32_t depth) noexcept;

}  // namespace qx
