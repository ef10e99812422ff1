// Reading the special JSON forms of the well-known types: Timestamp and
// Duration from strings, FieldMask from one string of lowerCamelCase paths,
// Struct, ListValue and Value from any JSON value, a wrapper from its bare
// scalar, and Any from an object of "@type" and its payload.
#pragma once

#include <cstdint>

#include "descriptor/marshaler.h"
#include "descriptor/well_known.h"
#include "json_parse/json_source.h"
#include "json_parse/read_options.h"
#include "json_parse/text_reader.h"
#include "json_parse/value_reader.h"
#include "module/result.h"

namespace qx {

// The form of `message`, whose type `m` describes and detected as `w`, read
// from the next value at the depth of the message itself; `unshared` as for
// read_json_message.
template <JsonSource S>
Status read_well_known(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                       const JsonReadOptions& options, std::uint32_t depth, bool unshared) noexcept;

extern template Status read_well_known<JsonTextReader>(JsonTextReader&, const MessageMarshaler&,
                                                       const WellKnownType&, PyObject*, const JsonReadOptions&,
                                                       std::uint32_t, bool) noexcept;
extern template Status read_well_known<JsonValueReader>(JsonValueReader&, const MessageMarshaler&,
                                                        const WellKnownType&, PyObject*, const JsonReadOptions&,
                                                        std::uint32_t, bool) noexcept;

}  // namespace qx
