// Reading JSON into messages: read_json_message reads one JSON value into a
// message object (the nesting limit, the special forms, a plain message from
// an object through the object merge), over JSON text and over a tree of
// Python values; and the entry points of the three reading methods.
#pragma once

#include <cstdint>

#include "descriptor/handles.h"
#include "descriptor/marshaler.h"
#include "json_parse/read_options.h"
#include "json_parse/text_reader.h"
#include "json_parse/value_reader.h"
#include "module/result.h"

namespace qx {

// Reads one JSON value into `message` (an instance of the marshaler's
// class) at nesting `depth` (0 for the message a method is given). On
// failure the message keeps what was stored before it. `unshared`: the
// caller made the message natively for this read (new_message_with's
// `fresh`, its defaults deferred), no other code holds it yet, and the
// caller fills its missing defaults after the read and drops it if the read
// fails.
template <class S>
Status read_json_message(S& source, const MessageMarshaler& m, PyObject* message, const JsonReadOptions& options,
                         std::uint32_t depth, bool unshared = false) noexcept;

extern template Status read_json_message<JsonTextReader>(JsonTextReader&, const MessageMarshaler&, PyObject*,
                                                         const JsonReadOptions&, std::uint32_t, bool) noexcept;
extern template Status read_json_message<JsonValueReader>(JsonValueReader&, const MessageMarshaler&, PyObject*,
                                                          const JsonReadOptions&, std::uint32_t, bool) noexcept;

// A new instance of the handle's class (whose marshaler is `vm`), read from
// the next value at `depth`. One made natively is the read's own until it
// is returned: filled without locks, given only the defaults its value
// leaves unset.
template <class S>
Result<Ref> read_new_message(S& source, const MessageHandle& h, const MessageMarshaler& vm,
                             const JsonReadOptions& options, std::uint32_t depth) noexcept;

extern template Result<Ref> read_new_message<JsonTextReader>(JsonTextReader&, const MessageHandle&,
                                                             const MessageMarshaler&, const JsonReadOptions&,
                                                             std::uint32_t) noexcept;
extern template Result<Ref> read_new_message<JsonValueReader>(JsonValueReader&, const MessageHandle&,
                                                              const MessageMarshaler&, const JsonReadOptions&,
                                                              std::uint32_t) noexcept;

// The `json` argument of from_json and _merge_from_json (str, bytes or
// bytearray) read into `message`; only JSON whitespace may follow the value.
Status read_json_text_argument(PyObject* json, const MessageMarshaler& m, PyObject* message,
                               const JsonReadOptions& options, bool unshared) noexcept;

// A tree of Python JSON values read into `message` (_from_json_value).
Status read_json_tree(PyObject* data, const MessageMarshaler& m, PyObject* message, const JsonReadOptions& options,
                      bool unshared) noexcept;

// from_json and _from_json_value: a new instance of `cls` (whose marshaler
// is `m`) with its defaults, read from `json` as read_json_text_argument
// reads it, or from `data` as read_json_tree does.
Result<Ref> new_message_from_json_text(const MessageMarshaler& m, PyObject* cls, PyObject* json,
                                       const JsonReadOptions& options) noexcept;
Result<Ref> new_message_from_json_tree(const MessageMarshaler& m, PyObject* cls, PyObject* data,
                                       const JsonReadOptions& options) noexcept;

}  // namespace qx
