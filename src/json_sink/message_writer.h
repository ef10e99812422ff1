// Writing messages in the Protocol Buffers JSON mapping. Every routine is
// written once over JsonSink and instantiated for JsonTextWriter (to_json)
// and JsonValueBuilder (_to_json_value); nothing is dispatched at run time.
#pragma once

#include <cstdint>

#include "descriptor/handles.h"
#include "descriptor/kinds.h"
#include "descriptor/marshaler.h"
#include "json_sink/json_sink.h"

namespace qx {

// The options of one write, passed unchanged to every routine of it.
struct JsonWriteOptions {
    PyObject* registry = nullptr;  // the caller's registry (borrowed for the call), or none
    bool always_emit_implicit = false;
    bool print_enums_as_ints = false;
    bool use_proto_field_name = false;
};

// The JSON of `message` (whose type `m` describes) as to_json returns it, a
// str, and as _to_json_value does, a tree of Python values.
Result<Ref> json_text_of(const MessageMarshaler& m, PyObject* message, const JsonWriteOptions& o) noexcept;
Result<Ref> json_value_of(const MessageMarshaler& m, PyObject* message, const JsonWriteOptions& o) noexcept;

// One complete JSON value for `message`, whose type `m` describes; `depth`
// counts the message levels above it (0 for the one a method was called on).
template <JsonSink S>
Status write_json_message(const MessageMarshaler& m, PyObject* message, S& sink, const JsonWriteOptions& o,
                          std::uint32_t depth) noexcept;

// The members of the plain object form, into an object the caller has begun
// and will end: the fields the presence rule lets through, then the
// extensions the registry resolves among the unknown fields.
template <JsonSink S>
Status write_json_fields(const MessageMarshaler& m, PyObject* message, S& sink, const JsonWriteOptions& o,
                         std::uint32_t depth) noexcept;

// The value writers. Field values are stored unconverted, so each checks and
// converts its value; one that fails writes nothing (write_scalar writes a
// value of the exact type its kind expects straight into a text sink).
template <JsonSink S>
Status write_scalar(ScalarType t, PyObject* value, S& sink) noexcept;
// `x` is the double already obtained from `value`.
template <JsonSink S>
Status write_double(PyObject* value, double x, S& sink) noexcept;
template <JsonSink S>
Status write_enum_value(const EnumTable& table, PyObject* value, S& sink, bool print_enums_as_ints) noexcept;
// `depth` is that of the message holding the value.
template <JsonSink S>
Status write_message_value(MessageHandle& handle, PyObject* value, S& sink, const JsonWriteOptions& o,
                           std::uint32_t depth) noexcept;
// One value of any kind: a singular field's, a list element, a map value.
template <JsonSink S>
Status write_element(const ElementKind& kind, PyObject* value, S& sink, const JsonWriteOptions& o,
                     std::uint32_t depth) noexcept;

}  // namespace qx
