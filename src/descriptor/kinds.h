// Scalar types, wire types and the kinds of values a field holds, as read
// from the field descriptors while a class is prepared.
#pragma once

#include <cmath>
#include <cstdint>

#include "module/alloc.h"
#include "module/pyref.h"
#include "module/wire.h"

namespace qx {

struct MessageHandle;
struct EnumTable;

enum class ScalarType : std::uint8_t {
    Double = 1, Float = 2, Int64 = 3, UInt64 = 4, Int32 = 5, Fixed64 = 6, Fixed32 = 7, Bool = 8,
    String = 9, Bytes = 12, UInt32 = 13, SFixed32 = 15, SFixed64 = 16, SInt32 = 17, SInt64 = 18,
};

enum class Presence : std::uint8_t { Explicit = 1, Implicit = 2, LegacyRequired = 3 };

constexpr bool is_scalar_type_number(std::int64_t n) noexcept {
    return (n >= 1 && n <= 9) || n == 12 || n == 13 || (n >= 15 && n <= 18);
}

constexpr std::uint8_t scalar_wire_type(ScalarType t) noexcept {
    switch (t) {
        case ScalarType::Double: case ScalarType::Fixed64: case ScalarType::SFixed64: return kWireFixed64;
        case ScalarType::Float: case ScalarType::Fixed32: case ScalarType::SFixed32: return kWireFixed32;
        case ScalarType::String: case ScalarType::Bytes: return kWireLen;
        default: return kWireVarint;
    }
}

constexpr bool scalar_packable(ScalarType t) noexcept {
    return t != ScalarType::String && t != ScalarType::Bytes;
}

// Whether the integer of sign `negative` and magnitude `magnitude` lies in
// the range of the integer type `t` (64 signed bits for a type that is not
// an integer type).
constexpr bool integer_in_range(ScalarType t, bool negative, std::uint64_t magnitude) noexcept {
    constexpr std::uint64_t k2to31 = std::uint64_t{1} << 31, k2to63 = std::uint64_t{1} << 63;
    switch (t) {
        case ScalarType::UInt64: case ScalarType::Fixed64:
            return !negative || magnitude == 0;
        case ScalarType::Int32: case ScalarType::SFixed32: case ScalarType::SInt32:
            return negative ? magnitude <= k2to31 : magnitude < k2to31;
        case ScalarType::UInt32: case ScalarType::Fixed32:
            return (!negative || magnitude == 0) && magnitude <= 0xFFFFFFFFu;
        default:
            return negative ? magnitude <= k2to63 : magnitude < k2to63;
    }
}

// The same for a signed 64-bit value, as plain comparisons (the encoders'
// hot paths).
constexpr bool integer_in_range(ScalarType t, std::int64_t v) noexcept {
    switch (t) {
        case ScalarType::UInt64: case ScalarType::Fixed64:
            return v >= 0;
        case ScalarType::Int32: case ScalarType::SFixed32: case ScalarType::SInt32:
            return v >= INT32_MIN && v <= INT32_MAX;
        case ScalarType::UInt32: case ScalarType::Fixed32:
            return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
        default:
            return true;
    }
}

// The same range as bounds, for a loop over values of one type that tests
// each with two comparisons; the unsigned 64-bit types' values from 2**63 up
// lie beyond them.
struct Int64Range {
    std::int64_t min, max;
};
constexpr Int64Range int64_range(ScalarType t) noexcept {
    switch (t) {
        case ScalarType::UInt64: case ScalarType::Fixed64:
            return {0, INT64_MAX};
        case ScalarType::Int32: case ScalarType::SFixed32: case ScalarType::SInt32:
            return {INT32_MIN, INT32_MAX};
        case ScalarType::UInt32: case ScalarType::Fixed32:
            return {0, static_cast<std::int64_t>(UINT32_MAX)};
        default:
            return {INT64_MIN, INT64_MAX};
    }
}

// All three forms say the same at every edge.
constexpr bool integer_range_forms_agree() noexcept {
    constexpr ScalarType types[] = {ScalarType::Int32, ScalarType::SInt32, ScalarType::SFixed32, ScalarType::UInt32,
                                    ScalarType::Fixed32, ScalarType::Int64, ScalarType::SInt64, ScalarType::SFixed64,
                                    ScalarType::UInt64, ScalarType::Fixed64};
    constexpr std::int64_t edges[] = {INT64_MIN, INT64_MIN + 1, std::int64_t{INT32_MIN} - 1, INT32_MIN, -1, 0, 1,
                                      INT32_MAX, std::int64_t{INT32_MAX} + 1, UINT32_MAX,
                                      std::int64_t{UINT32_MAX} + 1, INT64_MAX};
    for (ScalarType t : types) {
        for (std::int64_t v : edges) {
            auto u = static_cast<std::uint64_t>(v);
            if (integer_in_range(t, v) != integer_in_range(t, v < 0, v < 0 ? 0 - u : u)) return false;
            Int64Range r = int64_range(t);
            if (integer_in_range(t, v) != (v >= r.min && v <= r.max)) return false;
        }
    }
    return true;
}
static_assert(integer_range_forms_agree());

// The largest finite float32, as a double.
inline constexpr double kFloat32Max = 3.4028234663852886e38;

// The JSON codecs' rule for a float field: a finite value whose magnitude
// lies beyond float32's is out of range (the binary encoder asks instead
// whether the value's single-precision rounding overflows).
inline bool float32_overflows(double x) noexcept { return std::isfinite(x) && std::fabs(x) > kFloat32Max; }

// The kind of one single value: the element of a list, the value of a map,
// a singular field's own kind.
struct ElementKind {
    enum class Tag : std::uint8_t { Scalar, Message, Enum };
    Tag tag = Tag::Scalar;
    ScalarType scalar = ScalarType::Double;
    bool delimited = false;
    Arc<MessageHandle> handle;   // Message
    Arc<EnumTable> enum_table;   // Enum

    ElementKind() = default;
    ElementKind(const ElementKind&) = default;
    ElementKind(ElementKind&&) noexcept = default;
    ElementKind& operator=(const ElementKind&) = default;
    ElementKind& operator=(ElementKind&&) noexcept = default;
    ~ElementKind();

    std::uint8_t wire_type() const noexcept {
        switch (tag) {
            case Tag::Scalar: return scalar_wire_type(scalar);
            case Tag::Message: return delimited ? kWireStartGroup : kWireLen;
            case Tag::Enum: return kWireVarint;
        }
        return kWireVarint;
    }
};

struct ValueKind {
    enum class Tag : std::uint8_t { Scalar, Message, Enum, List, Map };
    Tag tag = Tag::Scalar;
    ElementKind elem;     // the singular kind, the list element or the map value
    Ref oneof_group;      // singular kinds only: the oneof's local_name str
    bool packed = false;  // List
    ScalarType key = ScalarType::Double;  // Map

    bool singular() const noexcept { return tag == Tag::Scalar || tag == Tag::Message || tag == Tag::Enum; }
};

// One field as read from its DescField; lives only while a class is prepared.
struct FieldSpec {
    Ref local_name;
    Ref name;
    Ref json_name;
    ValueKind kind;
    std::uint32_t number = 0;
    std::uint8_t wire_type = 0;
    Presence presence = Presence::Implicit;
    bool requires_presence = false;
};

std::uint8_t wire_type_of(const ValueKind& kind) noexcept;

}  // namespace qx
