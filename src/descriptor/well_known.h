// Which special JSON form a message type has, detected once when its
// MessageMarshaler is built, with the slots and handles the form needs.
#pragma once

#include "descriptor/handles.h"
#include "descriptor/kinds.h"
#include "descriptor/tables.h"
#include "module/alloc.h"
#include "module/storage.h"

namespace qx {

struct WellKnownType {
    enum class Kind : std::uint8_t { Timestamp, Duration, Any, FieldMask, Struct, ListValue, Value, Wrapper };
    Kind kind;

    // Timestamp, Duration: seconds, nanos. Any: type_url, value.
    // FieldMask: paths. Struct: fields. ListValue: values. Wrapper: value.
    // Value: the oneof group slot of null_value.
    StorageSlot slot_a;
    StorageSlot slot_b;

    // Struct: the map value's type. ListValue: the element type.
    // Value: struct_value's type (handle) and list_value's type (handle2).
    Arc<MessageHandle> handle;
    Arc<MessageHandle> handle2;

    // Value: the local names of null_value, number_value, string_value,
    // bool_value, struct_value, list_value, and null_value's default member.
    Ref value_names[6];
    Ref null_default;

    // Wrapper: the `name` of its field and its scalar type.
    Ref wrapper_name;
    ScalarType wrapper_scalar = ScalarType::Double;

    explicit WellKnownType(Kind k) noexcept : kind(k) {}
};

// A record, nullptr for an ordinary message type, or the exception that
// fails the marshaler build.
Result<WellKnownType*> detect_well_known_type(PyObject* desc, const Vec<FieldSpec>& specs,
                                              const Vec<Field>& fields, const ModuleState& st) noexcept;

const char* well_known_type_name(WellKnownType::Kind k) noexcept;

}  // namespace qx
