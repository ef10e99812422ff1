// The checks and converters the codecs apply to stored field values (an
// assignment stores values unconverted), with their fixed error texts, and
// the field-error builder that adds " for field ..." context.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor/kinds.h"
#include "module/alloc.h"
#include "module/errors.h"
#include "module/pyref.h"
#include "module/storage.h"

namespace qx {

struct MessageMarshaler;
struct Field;

// int or a subclass (IntEnum members included); bool refused:
// TypeError "expected int, got {}".
inline Status check_int(PyObject* value) noexcept {
    if (PyLong_CheckExact(value)) [[likely]] return ok();
    if (!PyBool_Check(value) && PyLong_Check(value)) return ok();
    return type_error_expected("expected int", class_of(value));
}

// A float's double, else the interpreter's float conversion (int, bool and
// __float__/__index__ objects); any failure is TypeError "expected float, got {}".
Result<double> to_float_slow(PyObject* value) noexcept;
inline Result<double> to_float(PyObject* value) noexcept {
    if (PyFloat_CheckExact(value)) [[likely]] return PyFloat_AS_DOUBLE(value);
    return to_float_slow(value);
}

// As to_float, but bool is refused.
Result<double> to_float_strict(PyObject* value) noexcept;

// A read-only view of a bytes value (no copy, the object kept alive) or an
// owned copy of a bytearray's current contents.
class BytesView {
public:
    BytesView() noexcept = default;
    const char* data() const noexcept { return owner_ ? PyBytes_AS_STRING(owner_.get()) : copy_.data(); }
    std::size_t size() const noexcept {
        return owner_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(owner_.get())) : copy_.size();
    }
    std::string_view view() const noexcept { return {data(), size()}; }

private:
    friend Result<BytesView> to_bytes_view(PyObject* value) noexcept;
    Ref owner_;
    RawString copy_;
};

// TypeError "expected bytes, got {}" for anything but bytes and bytearray
// (and their subclasses).
Result<BytesView> to_bytes_view(PyObject* value) noexcept;

// OverflowError "value {} out of range for {}" with str() of the value;
// the exception of str() itself when that fails.
Error out_of_range_error(PyObject* value, const char* type_name) noexcept;

// The range errors of the varint integer types. The exception of the failed
// conversion (if any) is dropped; a str() that fails is reported as
// unraisable and "<unprintable {} object>" takes the value's place.
Error int32_range_error(PyObject* value, Error failed = Error(nullptr)) noexcept;
Error uint32_range_error(PyObject* value, Error failed = Error(nullptr)) noexcept;
Error int64_range_error(PyObject* value, Error failed = Error(nullptr)) noexcept;
Error uint64_range_error(PyObject* value, Error failed = Error(nullptr)) noexcept;

// An int given for the integer type t, converted as the binary encoder
// converts it: check_int's TypeError; out of the type's range, the range
// errors above for int32, int64, uint32 and uint64 and the conversion's own
// OverflowError for the fixed, sfixed and sint types. The result is the
// value's 64-bit two's-complement pattern (an unsigned type's value as it is).
Result<std::uint64_t> integer_bits(ScalarType t, PyObject* value) noexcept;

// An int stored in a slot, as a signed 32- or 64-bit number.
Result<std::int32_t> read_int32_slot(PyObject* message, const StorageSlot& slot) noexcept;
Result<std::int64_t> read_int64_slot(PyObject* message, const StorageSlot& slot) noexcept;

// Where a field error happened: a field of a message type, or an extension.
struct FieldContext {
    const MessageMarshaler* marshaler = nullptr;
    PyObject* field_name = nullptr;  // the field's `name` str (borrowed)
    std::string_view extension_name;

    static FieldContext field(const MessageMarshaler& m, PyObject* name) noexcept {
        FieldContext c;
        c.marshaler = &m;
        c.field_name = name;
        return c;
    }
    static FieldContext field(const MessageMarshaler& m, const Field& field) noexcept;
    static FieldContext extension(std::string_view full_name) noexcept {
        FieldContext c;
        c.extension_name = full_name;
        return c;
    }
};

enum ErrorKind : int { kValueError = 0, kTypeError = 1, kOverflowError = 2 };

// "{} for field {}.{}" or "{} for extension {}"; the class follows `kind`
// (0 ValueError, 1 TypeError, anything else OverflowError).
Error field_error(const FieldContext& ctx, const char* message, int kind) noexcept;
Error field_error(const FieldContext& ctx, PyObject* message, int kind) noexcept;

}  // namespace qx
