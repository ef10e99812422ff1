/*
 * Converts stored Python field values into the integers, doubles and byte views the codecs encode,
 * and builds the OverflowError, TypeError and ValueError objects they raise. Integer checks run in
 * two steps: the interpreter's 64-bit conversion first, whose failure is either passed on or
 * replaced by a range error, then integer_in_range for the type's own bounds. Range errors come in
 * two forms: out_of_range_error passes on a failing str(), while the per-type helpers go through
 * printable, so an unprintable value still yields an OverflowError. field_error adds the field or
 * extension name to a message and picks the exception class from its kind.
 */
#include "nativemessage/convert.h"

#include "descriptor/marshaler.h"
#include "descriptor/tables.h"
#include "module/args.h"

namespace qx {

namespace {

// str() of a value for a range error; never fails.
Ref printable(PyObject* value) noexcept {
    PyObject* s = PyObject_Str(value);
    if (s != nullptr) return Ref::steal(s);
    // Reports and clears str()'s exception, so the calls below start with no error set.
    PyErr_WriteUnraisable(nullptr);
    PyObject* name = PyType_GetName(Py_TYPE(value));
    if (name != nullptr) {
        s = PyUnicode_FromFormat("<unprintable %U object>", name);
        Py_DECREF(name);
    } else {
        PyErr_Clear();
    }
    // s is null here both when the type's name could not be had and when formatting failed; the
    // fixed text is the last fallback, and if even that fails the Ref is empty.
    if (s == nullptr) {
        PyErr_Clear();
        s = PyUnicode_FromString("<unprintable object>");
    }
    return Ref::steal(s);
}

Error range_error(PyObject* value, Error failed, const char* type_name) noexcept {
    // The failed conversion's own exception is replaced, never chained.
    Error dropped = std::move(failed);
    Ref text = printable(value);
    // An empty text means even the fixed fallback could not be made, so the pending exception is
    // returned instead of an OverflowError.
    if (!text) return fetch_error();
    return make_error(PyExc_OverflowError, "value %U out of range for %s", text.get(), type_name);
}

Result<std::int64_t> slot_int(PyObject* message, const StorageSlot& slot, ScalarType t,
                              const char* type_name) noexcept {
    QX_TRY_ASSIGN(Ref v, read_slot(slot, message));
    PyObject* value = v.get();
    // bool is an int subclass, so it is refused before PyLong_Check would let it through.
    if (PyBool_Check(value) || !PyLong_Check(value)) return type_error_expected("expected int", class_of(value));
    long long n = PyLong_AsLongLong(value);
    // -1 is also a valid result, so only a set exception marks failure; the OverflowError of a
    // value past 64 bits is cleared and replaced by the range error.
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return out_of_range_error(value, type_name);
    }
    if (!integer_in_range(t, static_cast<std::int64_t>(n))) return out_of_range_error(value, type_name);
    return static_cast<std::int64_t>(n);
}

}  // namespace

Result<double> to_float_slow(PyObject* value) noexcept {
    double d = PyFloat_AsDouble(value);
    // -1.0 is a valid double, so only a set exception marks failure; whatever its class, it is
    // cleared and replaced by the TypeError.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return type_error_expected("expected float", class_of(value));
    }
    return d;
}

Result<double> to_float_strict(PyObject* value) noexcept {
    // bool is checked first because the interpreter's float conversion would accept True as 1.0.
    if (PyBool_Check(value)) return type_error_expected("expected float", class_of(value));
    return to_float(value);
}

Result<BytesView> to_bytes_view(PyObject* value) noexcept {
    BytesView view;
    if (PyBytes_Check(value)) {
        // Subclasses of bytes pass too; data() reads through owner_, so it stays valid as long as
        // the BytesView lives.
        view.owner_ = Ref::borrow(value);
        return view;
    }
    if (PyByteArray_Check(value)) {
        // Copied under the object's lock so a concurrent resize cannot tear it.
        Py_BEGIN_CRITICAL_SECTION(value);
        view.copy_.assign(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
        Py_END_CRITICAL_SECTION();
        return view;
    }
    return type_error_expected("expected bytes", class_of(value));
}

Error out_of_range_error(PyObject* value, const char* type_name) noexcept {
    PyObject* s = PyObject_Str(value);
    // Unlike the per-type range errors, a failing str() is returned as is.
    if (s == nullptr) return fetch_error();
    Error e = make_error(PyExc_OverflowError, "value %U out of range for %s", s, type_name);
    Py_DECREF(s);
    return e;
}

Error int32_range_error(PyObject* value, Error failed) noexcept {
    return range_error(value, std::move(failed), "int32");
}
Error uint32_range_error(PyObject* value, Error failed) noexcept {
    return range_error(value, std::move(failed), "uint32");
}
Error int64_range_error(PyObject* value, Error failed) noexcept {
    return range_error(value, std::move(failed), "int64");
}
Error uint64_range_error(PyObject* value, Error failed) noexcept {
    return range_error(value, std::move(failed), "uint64");
}

Result<std::uint64_t> integer_bits(ScalarType t, PyObject* value) noexcept {
    QX_TRY(check_int(value));
    // Keeps the two's-complement pattern: int32 -1 becomes 0xFFFFFFFFFFFFFFFF, whose varint_size
    // is (64 + 6) / 7 = 10 bytes.
    auto bits = [](std::int64_t n) noexcept { return static_cast<std::uint64_t>(n); };
    switch (t) {
        case ScalarType::Int64:
        case ScalarType::Int32:
        // uint32 uses the signed conversion because its whole range fits a long long; a negative
        // value converts without error and is left to integer_in_range.
        case ScalarType::UInt32: {
            long long n = PyLong_AsLongLong(value);
            // failed stays empty when the conversion succeeded but the range check refused the
            // value; both paths end in the same range error.
            Error failed(nullptr);
            if (n == -1 && PyErr_Occurred()) {
                failed = fetch_error();
            } else if (integer_in_range(t, static_cast<std::int64_t>(n))) {
                return bits(n);
            }
            if (t == ScalarType::Int64) return int64_range_error(value, std::move(failed));
            if (t == ScalarType::Int32) return int32_range_error(value, std::move(failed));
            return uint32_range_error(value, std::move(failed));
        }
        case ScalarType::UInt64:
        case ScalarType::Fixed64: {
            unsigned long long n = PyLong_AsUnsignedLongLong(value);
            // Negative ints raise OverflowError here; ULLONG_MAX is itself a valid result, so only
            // the exception decides.
            if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                // fixed64 passes the conversion's own exception on; uint64 swaps it for the uint64
                // range error.
                if (t == ScalarType::Fixed64) return fetch_error();
                return uint64_range_error(value, fetch_error());
            }
            return static_cast<std::uint64_t>(n);
        }
        case ScalarType::Fixed32: {
            QX_TRY_ASSIGN(std::uint32_t n, convert_u32(value));
            return static_cast<std::uint64_t>(n);
        }
        case ScalarType::SFixed32:
        case ScalarType::SInt32: {
            QX_TRY_ASSIGN(std::int32_t n, convert_i32(value));
            return bits(n);
        }
        case ScalarType::SFixed64:
        case ScalarType::SInt64: {
            QX_TRY_ASSIGN(std::int64_t n, convert_i64_index(value));
            return bits(n);
        }
        default:
            return panic("integer conversion asked for a non-integer scalar type");
    }
}

Result<std::int32_t> read_int32_slot(PyObject* message, const StorageSlot& slot) noexcept {
    QX_TRY_ASSIGN(std::int64_t n, slot_int(message, slot, ScalarType::Int32, "int32"));
    // The cast only narrows a value slot_int has already checked for int32.
    return static_cast<std::int32_t>(n);
}

Result<std::int64_t> read_int64_slot(PyObject* message, const StorageSlot& slot) noexcept {
    return slot_int(message, slot, ScalarType::Int64, "int64");
}

FieldContext FieldContext::field(const MessageMarshaler& m, const Field& f) noexcept {
    // The field's name str is borrowed, so the context must not outlive the Field.
    return field(m, f.name.get());
}

namespace {

PyObject* error_class(int kind) noexcept {
    switch (kind) {
        case kValueError: return PyExc_ValueError;
        case kTypeError: return PyExc_TypeError;
        default: return PyExc_OverflowError;
    }
}

}  // namespace

Error field_error(const FieldContext& ctx, PyObject* message, int kind) noexcept {
    PyObject* text;
    // With a marshaler the text names the message type and the field; %S takes str() of the
    // message object.
    if (ctx.marshaler != nullptr) {
        text = PyUnicode_FromFormat("%S for field %s.%S", message, ctx.marshaler->full_name.c_str(), ctx.field_name);
    } else {
        // extension_name is a string_view that need not end in NUL, so it becomes a str by its
        // explicit size rather than through %s.
        PyObject* ext = PyUnicode_FromStringAndSize(ctx.extension_name.data(),
                                                    static_cast<Py_ssize_t>(ctx.extension_name.size()));
        if (ext == nullptr) return fetch_error();
        text = PyUnicode_FromFormat("%S for extension %U", message, ext);
        Py_DECREF(ext);
    }
    if (text == nullptr) return fetch_error();
    Error e = make_error_obj(error_class(kind), text);
    Py_DECREF(text);
    return e;
}

Error field_error(const FieldContext& ctx, const char* message, int kind) noexcept {
    PyObject* m = PyUnicode_FromString(message);
    if (m == nullptr) return fetch_error();
    Error e = field_error(ctx, m, kind);
    Py_DECREF(m);
    return e;
}

}  // namespace qx
