// The special JSON forms of the well-known types: Timestamp and Duration as
// strings, FieldMask as one string of lowerCamelCase paths, Struct,
// ListValue and Value as plain JSON, a wrapper as its bare scalar, and Any
// as an object of "@type" and its payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor/well_known.h"
#include "json_sink/message_writer.h"

namespace qx {

// The form of `message`, whose type `m` describes and detected as `w`, at
// the depth of the message itself (a payload of Any is one level deeper).
template <JsonSink S>
Status write_well_known(const MessageMarshaler& m, const WellKnownType& w, PyObject* message, S& sink,
                        const JsonWriteOptions& o, std::uint32_t depth) noexcept;

}  // namespace qx
