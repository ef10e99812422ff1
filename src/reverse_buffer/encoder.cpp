#include "reverse_buffer/encoder.h"

#include <cmath>
#include <cstring>

#include "module/access.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/number_text.h"
#include "module/stack_guard.h"
#include "module/walk.h"
#include "nativemessage/convert.h"
#include "nativemessage/field_walk.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// ---- integers ------------------------------------------------------------------

// The value of an exact int small enough to live in one digit: no call into
// the interpreter. Such a value always fits 32 signed bits.
QX_HOT_INLINE bool small_int(PyObject* v, Py_ssize_t& out) noexcept {
    if (!PyLong_CheckExact(v)) return false;
    auto* l = reinterpret_cast<PyLongObject*>(v);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    out = PyUnstable_Long_CompactValue(l);
    return true;
}

// An exact int read from its digits, without any chance of an exception.
// 0: it fits signed 64 bits (in s); 1: it is in 2^63..2^64-1 (in u); -1:
// beyond 64 bits, or not an exact int.
[[gnu::noinline]] int wide_int64(PyObject* v, std::int64_t& s, std::uint64_t& u) noexcept {
    if (!PyLong_CheckExact(v)) return -1;
    bool neg;
    unsigned long long mag;
    if (!compat::long_magnitude64(v, neg, mag)) return -1;
    if (neg) {
        if (mag > (1ull << 63)) return -1;
        s = static_cast<std::int64_t>(0ull - mag);
        return 0;
    }
    if (mag < (1ull << 63)) {
        s = static_cast<std::int64_t>(mag);
        return 0;
    }
    u = mag;
    return 1;
}

// An exact int within 64 bits of either sign, from its digits: 0 with the
// value in s (it fits signed 64 bits), 1 with it in u (2^63..2^64-1), -1
// for anything else.
QX_HOT_INLINE int exact_int_in_64_bits(PyObject* v, std::int64_t& s, std::uint64_t& u) noexcept {
    Py_ssize_t small;
    if (small_int(v, small)) [[likely]] {
        s = small;
        return 0;
    }
    return wide_int64(v, s, u);
}

// The wire bits of an exact int for integer type T (two's complement, zigzag
// or unsigned as the type says); false when the value is out of T's range or
// not an exact int, for the general path to convert or refuse.
template <ScalarType T>
QX_HOT_INLINE bool int_wire_bits(PyObject* v, std::uint64_t& out) noexcept {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    int k = exact_int_in_64_bits(v, s, u);
    if (k < 0) return false;
    if (k == 1) {
        if (!integer_in_range(T, false, u)) return false;
        out = u;
        return true;
    }
    if (!integer_in_range(T, s)) return false;
    if constexpr (T == ScalarType::SInt32 || T == ScalarType::SInt64) {
        out = zigzag_encode64(s);  // within 32 bits both zigzag forms agree
    } else if constexpr (T == ScalarType::SFixed32) {
        out = static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
    } else {
        out = static_cast<std::uint64_t>(s);
    }
    return true;
}

// The slow path of the integer types (the conversion and its errors are
// integer_bits'), out of line so that the common case (a small exact int)
// stays a few instructions.
[[gnu::noinline]] Status write_int_slow(ScalarType t, PyObject* v, ReverseBuffer& buf) noexcept {
    QX_TRY_ASSIGN(std::uint64_t bits, integer_bits(t, v));
    switch (t) {
        case ScalarType::Fixed32:
        case ScalarType::SFixed32:
            prepend_fixed32(buf, static_cast<std::uint32_t>(bits));
            return ok();
        case ScalarType::Fixed64:
        case ScalarType::SFixed64:
            prepend_fixed64(buf, bits);
            return ok();
        case ScalarType::SInt32:
            write_varint(buf, zigzag_encode32(static_cast<std::int32_t>(bits)));
            return ok();
        case ScalarType::SInt64:
            write_varint(buf, zigzag_encode64(static_cast<std::int64_t>(bits)));
            return ok();
        default:
            // int32 sign-extended to 64 bits, int64, uint32 and uint64 alike.
            write_varint(buf, bits);
            return ok();
    }
}

// ---- floats ----------------------------------------------------------------------

[[gnu::noinline]] Error float32_range_error(double d) noexcept {
    QX_TRY_ASSIGN(Ref text, positional_decimal_str(d));
    return make_error(PyExc_OverflowError, "value %U out of range for float32", text.get());
}

// ---- one scalar ------------------------------------------------------------------

// The UTF-8 of a str: a compact ASCII str is its own UTF-8; any other goes
// through the interpreter's cached UTF-8 form (its UnicodeEncodeError for
// lone surrogates passes unchanged).
inline const char* utf8_view(PyObject* v, Py_ssize_t& n) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(v)) [[likely]] {
        n = PyUnicode_GET_LENGTH(v);
        return static_cast<const char*>(PyUnicode_DATA(v));
    }
    return PyUnicode_AsUTF8AndSize(v, &n);
}

// One scalar of type T by the general rules (conversions, errors). T is a
// template argument so that a repeated field's loop dispatches once, not per
// item; the common forms take fast_scalar below before they get here.
template <ScalarType T>
[[gnu::noinline]] Status put_scalar(PyObject* v, ReverseBuffer& buf) noexcept {
    if constexpr (T == ScalarType::Double) {
        QX_TRY_ASSIGN(double d, to_float(v));
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        prepend_fixed64(buf, bits);
        return ok();
    } else if constexpr (T == ScalarType::Float) {
        QX_TRY_ASSIGN(double d, to_float(v));
        // IEEE narrowing, rounding to nearest; only a finite double that
        // becomes infinite is out of range.
        float f = static_cast<float>(d);
        if (std::isinf(f) && std::isfinite(d)) [[unlikely]] return float32_range_error(d);
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        prepend_fixed32(buf, bits);
        return ok();
    } else if constexpr (T == ScalarType::Bool) {
        if (v == Py_True) {
            prepend_byte(buf, 1);
        } else if (v == Py_False) {
            prepend_byte(buf, 0);
        } else {
            return type_error_expected("expected bool", class_of(v));
        }
        return ok();
    } else if constexpr (T == ScalarType::String) {
        if (!PyUnicode_Check(v)) return type_error_expected("expected string", class_of(v));
        Py_ssize_t n;
        const char* p = utf8_view(v, n);
        if (p == nullptr) return fetch_error();
        prepend_bytes(buf, p, static_cast<std::size_t>(n));
        write_varint(buf, static_cast<std::uint64_t>(n));
        return ok();
    } else if constexpr (T == ScalarType::Bytes) {
        if (!PyBytes_Check(v)) return type_error_expected("expected bytes", class_of(v));
        Py_ssize_t n = PyBytes_GET_SIZE(v);
        prepend_bytes(buf, PyBytes_AS_STRING(v), static_cast<std::size_t>(n));
        write_varint(buf, static_cast<std::uint64_t>(n));
        return ok();
    } else {
        return write_int_slow(T, v, buf);
    }
}

// Calls f.template operator()<T>() for the scalar type t.
template <class F>
QX_HOT_INLINE Status dispatch_scalar(ScalarType t, F&& f) noexcept {
    switch (t) {
        case ScalarType::Double: return f.template operator()<ScalarType::Double>();
        case ScalarType::Float: return f.template operator()<ScalarType::Float>();
        case ScalarType::Int64: return f.template operator()<ScalarType::Int64>();
        case ScalarType::UInt64: return f.template operator()<ScalarType::UInt64>();
        case ScalarType::Int32: return f.template operator()<ScalarType::Int32>();
        case ScalarType::Fixed64: return f.template operator()<ScalarType::Fixed64>();
        case ScalarType::Fixed32: return f.template operator()<ScalarType::Fixed32>();
        case ScalarType::Bool: return f.template operator()<ScalarType::Bool>();
        case ScalarType::String: return f.template operator()<ScalarType::String>();
        case ScalarType::Bytes: return f.template operator()<ScalarType::Bytes>();
        case ScalarType::UInt32: return f.template operator()<ScalarType::UInt32>();
        case ScalarType::SFixed32: return f.template operator()<ScalarType::SFixed32>();
        case ScalarType::SFixed64: return f.template operator()<ScalarType::SFixed64>();
        case ScalarType::SInt32: return f.template operator()<ScalarType::SInt32>();
        case ScalarType::SInt64: return f.template operator()<ScalarType::SInt64>();
    }
    return panic("unknown scalar type");
}

// The fast form of one scalar: a value of the exact type the field expects
// (an int within the type's range, a float, a str, bytes, a bool) is
// written without running any Python code, creating any object or raising,
// so a borrowed reference is enough. Returns kNotFast (nothing written) for
// anything else, which the general path then converts or refuses; with
// kImplicit, a default value gives kDefault and is not written.
enum FastResult : int { kNotFast = 0, kWritten = 1, kDefault = 2 };

template <ScalarType T, bool kImplicit>
QX_HOT_INLINE FastResult fast_scalar(PyObject* v, ReverseBuffer& buf) noexcept {
    if constexpr (T == ScalarType::Double || T == ScalarType::Float) {
        if (!PyFloat_CheckExact(v)) return kNotFast;
        double d = PyFloat_AS_DOUBLE(v);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        if (kImplicit && bits == 0) return kDefault;  // -0.0 and NaN are written
        if constexpr (T == ScalarType::Double) {
            prepend_fixed64(buf, bits);
        } else {
            float f = static_cast<float>(d);
            if (std::isinf(f) && std::isfinite(d)) return kNotFast;  // the general path raises
            std::uint32_t fbits;
            std::memcpy(&fbits, &f, sizeof fbits);
            prepend_fixed32(buf, fbits);
        }
        return kWritten;
    } else if constexpr (T == ScalarType::String) {
        if (!PyUnicode_CheckExact(v)) return kNotFast;
        Py_ssize_t n;
        const char* p;
        if (PyUnicode_IS_COMPACT_ASCII(v)) [[likely]] {
            n = PyUnicode_GET_LENGTH(v);
            if (kImplicit && n == 0) return kDefault;
            p = static_cast<const char*>(PyUnicode_DATA(v));
        } else {
            // Free-threaded, filling the cached UTF-8 form may lock the str,
            // which could let go of the section that keeps this borrowed
            // value alive.
            if constexpr (!kGilHeld) return kNotFast;
            p = PyUnicode_AsUTF8AndSize(v, &n);
            if (p == nullptr) {
                // A lone surrogate: the general path raises the error.
                PyErr_Clear();
                return kNotFast;
            }
        }
        prepend_bytes(buf, p, static_cast<std::size_t>(n));
        write_varint(buf, static_cast<std::uint64_t>(n));
        return kWritten;
    } else if constexpr (T == ScalarType::Bytes) {
        if (!PyBytes_CheckExact(v)) return kNotFast;
        Py_ssize_t n = PyBytes_GET_SIZE(v);
        if (kImplicit && n == 0) return kDefault;
        prepend_bytes(buf, PyBytes_AS_STRING(v), static_cast<std::size_t>(n));
        write_varint(buf, static_cast<std::uint64_t>(n));
        return kWritten;
    } else if constexpr (T == ScalarType::Bool) {
        if (v == Py_True) {
            prepend_byte(buf, 1);
            return kWritten;
        }
        if (v != Py_False) return kNotFast;
        if (kImplicit) return kDefault;
        prepend_byte(buf, 0);
        return kWritten;
    } else {
        std::uint64_t bits;
        if (!int_wire_bits<T>(v, bits)) return kNotFast;
        if (kImplicit && bits == 0) return kDefault;  // only 0 has the all-zero pattern
        if constexpr (T == ScalarType::Fixed32 || T == ScalarType::SFixed32) {
            prepend_fixed32(buf, static_cast<std::uint32_t>(bits));
        } else if constexpr (T == ScalarType::Fixed64 || T == ScalarType::SFixed64) {
            prepend_fixed64(buf, bits);
        } else {
            write_varint(buf, bits);
        }
        return kWritten;
    }
}

template <ScalarType T>
inline Status write_scalar(PyObject* v, ReverseBuffer& buf) noexcept {
    if (fast_scalar<T, false>(v, buf) != kNotFast) [[likely]] return ok();
    return put_scalar<T>(v, buf);
}

inline Status write_scalar(ScalarType t, PyObject* v, ReverseBuffer& buf) noexcept {
    return dispatch_scalar(t, [&]<ScalarType T>() noexcept { return write_scalar<T>(v, buf); });
}

// ---- fixed-width packed runs ---------------------------------------------------

// The size of one value of a fixed-width type (0 for the others).
template <ScalarType T>
constexpr std::size_t fixed_width() noexcept {
    switch (T) {
        case ScalarType::Double: case ScalarType::Fixed64: case ScalarType::SFixed64: return 8;
        case ScalarType::Float: case ScalarType::Fixed32: case ScalarType::SFixed32: return 4;
        case ScalarType::Bool: return 1;
        default: return 0;
    }
}

// The little-endian bits of one fixed-width value in the fast form (see
// fast_scalar); false for anything else.
template <ScalarType T>
inline bool fast_fixed_bits(PyObject* v, std::uint64_t& bits) noexcept {
    if constexpr (T == ScalarType::Double || T == ScalarType::Float) {
        if (!PyFloat_CheckExact(v)) return false;
        double d = PyFloat_AS_DOUBLE(v);
        if constexpr (T == ScalarType::Double) {
            std::memcpy(&bits, &d, sizeof bits);
        } else {
            float f = static_cast<float>(d);
            if (std::isinf(f) && std::isfinite(d)) return false;
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits = b;
        }
        return true;
    } else if constexpr (T == ScalarType::Bool) {
        if (v != Py_True && v != Py_False) return false;
        bits = v == Py_True ? 1 : 0;
        return true;
    } else {
        return int_wire_bits<T>(v, bits);
    }
}

// The same by the general rules, with their errors.
template <ScalarType T>
[[gnu::noinline]] Result<std::uint64_t> fixed_bits(PyObject* v) noexcept {
    if constexpr (T == ScalarType::Double || T == ScalarType::Float) {
        QX_TRY_ASSIGN(double d, to_float(v));
        if constexpr (T == ScalarType::Double) {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return bits;
        } else {
            float f = static_cast<float>(d);
            if (std::isinf(f) && std::isfinite(d)) return float32_range_error(d);
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            return static_cast<std::uint64_t>(b);
        }
    } else if constexpr (T == ScalarType::Bool) {
        if (v == Py_True) return std::uint64_t{1};
        if (v == Py_False) return std::uint64_t{0};
        return type_error_expected("expected bool", class_of(v));
    } else {
        QX_TRY_ASSIGN(std::uint64_t bits, integer_bits(T, v));
        if constexpr (T == ScalarType::SFixed32) return static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits));
        return bits;
    }
}

template <std::size_t W>
QX_HOT_INLINE void store_le(OutByte* p, std::uint64_t bits) noexcept {
    if constexpr (W == 1) {
        *p = static_cast<OutByte>(bits);
    } else if constexpr (W == 4) {
        store_le32(p, static_cast<std::uint32_t>(bits));
    } else {
        store_le64(p, bits);
    }
}

// A packed run of a fixed-width type: its length is known from the item
// count, so the run is one prepended block that the items fill, last first.
// Conversions may run Python code, but nothing else writes into the buffer
// meanwhile, so the block stays where it is.
template <ScalarType T>
Status put_fixed_run(PyObject* list, Py_ssize_t n, std::uint32_t tag, ReverseBuffer& buf) noexcept {
    constexpr std::size_t W = fixed_width<T>();
    const std::size_t total = static_cast<std::size_t>(n) * W;
    OutByte* const base = prepend_space(buf, total);
    OutByte* at = base + total;  // the item written next ends here
    QX_TRY(for_each_item_backward(
        list, n,
        [&](PyObject* item) noexcept {
            std::uint64_t bits;
            if (!fast_fixed_bits<T>(item, bits)) return false;
            at -= W;
            store_le<W>(at, bits);
            return true;
        },
        [&](PyObject* item) noexcept -> Status {
            QX_TRY_ASSIGN(std::uint64_t bits, fixed_bits<T>(item));
            at -= W;
            store_le<W>(at, bits);
            return ok();
        }));
    write_varint(buf, total);
    write_varint(buf, tag);
    return ok();
}

// ---- varint runs ------------------------------------------------------------------

template <ScalarType T>
constexpr bool is_varint_int() noexcept {
    return T == ScalarType::Int32 || T == ScalarType::Int64 || T == ScalarType::UInt32 ||
           T == ScalarType::UInt64 || T == ScalarType::SInt32 || T == ScalarType::SInt64;
}

// The buffer's write position held in locals, for loops that write many
// small values: the compiler keeps them in registers instead of reloading
// the buffer after every byte. Growth follows the buffer's own rule (one
// request per write, of that write's size).
struct WriteCursor {
    ReverseBuffer& buf;
    OutByte* block;
    std::size_t start;

    explicit WriteCursor(ReverseBuffer& b) noexcept : buf(b), block(b.block), start(b.start) {}
    void sync() noexcept { buf.start = start; }
    void reload() noexcept {
        block = buf.block;
        start = buf.start;
    }
    QX_HOT_INLINE void varint(std::uint64_t v) noexcept {
        std::size_t n = v < 0x80 ? 1 : varint_size(v);
        if (start < n) [[unlikely]] {
            sync();
            reverse_buffer_grow(buf, n);
            reload();
        }
        start -= n;
        encode_varint(block + start, v);
    }
};

// A repeated varint integer field, last item first.
template <ScalarType T, bool kPacked>
Status put_varint_list(PyObject* list, Py_ssize_t n, std::uint32_t tag, ReverseBuffer& buf) noexcept {
    const std::size_t before = buf.written();
    WriteCursor c(buf);
    QX_TRY(for_each_item_backward(
        list, n,
        [&](PyObject* item) noexcept {
            std::uint64_t x;
            if (!int_wire_bits<T>(item, x)) [[unlikely]] return false;
            c.varint(x);
            if constexpr (!kPacked) c.varint(tag);
            return true;
        },
        [&](PyObject* item) noexcept -> Status {
            c.sync();
            QX_TRY(write_scalar<T>(item, buf));
            if constexpr (!kPacked) write_varint(buf, tag);
            c.reload();
            return ok();
        }));
    c.sync();
    if constexpr (kPacked) {
        write_varint(buf, buf.written() - before);
        write_varint(buf, tag);
    }
    return ok();
}

// The items of a repeated scalar field, last first: each with its own tag,
// or (packed) all under one length and tag.
template <ScalarType T>
Status put_scalar_list(PyObject* list, Py_ssize_t n, bool packed, std::uint32_t tag, ReverseBuffer& buf) noexcept {
    if constexpr (fixed_width<T>() != 0) {
        if (packed) return put_fixed_run<T>(list, n, tag, buf);
    }
    if constexpr (is_varint_int<T>()) {
        return packed ? put_varint_list<T, true>(list, n, tag, buf) : put_varint_list<T, false>(list, n, tag, buf);
    }
    const std::size_t before = buf.written();
    QX_TRY(for_each_item_backward(
        list, n,
        [&](PyObject* item) noexcept {
            if (fast_scalar<T, false>(item, buf) == kNotFast) return false;
            if (!packed) write_varint(buf, tag);
            return true;
        },
        [&](PyObject* item) noexcept -> Status {
            QX_TRY(write_scalar<T>(item, buf));
            if (!packed) write_varint(buf, tag);
            return ok();
        }));
    if (packed) {
        write_varint(buf, buf.written() - before);
        write_varint(buf, tag);
    }
    return ok();
}

// ---- enums and messages ---------------------------------------------------------

// An enum value written without calling into the interpreter: a compact
// int (int, bool and int-derived members alike) of a number that may be
// written. false: write_enum must convert or refuse it.
QX_HOT_INLINE bool fast_enum(const EnumTable& table, PyObject* v, ReverseBuffer& buf) noexcept {
    if (!PyLong_Check(v) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) return false;
    Py_ssize_t s = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
    auto n = static_cast<std::int32_t>(s);
    if (!table.open && table.member(n) == nullptr) return false;
    write_varint(buf, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
    return true;
}

Status write_enum(const EnumTable& table, PyObject* v, ReverseBuffer& buf) noexcept {
    if (fast_enum(table, v, buf)) return ok();
    std::int32_t n;
    QX_TRY_ASSIGN(n, convert_i32(v));
    if (!table.open && table.member(n) == nullptr) {
        return make_error(PyExc_ValueError, "invalid enum value %d for enum '%S'", static_cast<int>(n),
                          table.full_name.get());
    }
    write_varint(buf, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
    return ok();
}

Status check_class(const MessageMarshaler& m, PyObject* message) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(m.cls.get());
    if (Py_TYPE(message) == cls) [[likely]] return ok();
    int r = PyObject_IsInstance(message, m.cls.get());
    if (r < 0) return fetch_error();
    // An __instancecheck__ or a __class__ that claims the class does not give
    // the object the class's layout; the marshaler's slots fit only real
    // instances, so those are the only ones written.
    if (r == 1 && PyType_IsSubtype(Py_TYPE(message), cls)) return ok();
    return make_error(PyExc_TypeError, "expected %S, got '%S'", m.cls.get(), class_of(message));
}

Status encode_body(const MessageMarshaler& m, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept;

// A nested message value (never None here), at `depth`. The caller holds a
// reference to it: resolving the handle may run Python code.
inline Status write_nested(const Field& f, PyObject* v, ReverseBuffer& buf, std::uint32_t depth,
                           bool write_unknown_fields) noexcept {
    QX_TRY_ASSIGN(MessageMarshaler* inner, resolve_handle(*f.elem.handle));
    // An instance of exactly the marshaler's class passes every class test at once.
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(inner->cls.get()) && has_native_layout(*inner)) [[likely]] {
        if (depth > kMaxRecursionDepth) [[unlikely]] return serialize_depth_exceeded();
        return encode_body(*inner, v, buf, depth, write_unknown_fields);
    }
    QX_TRY(as_native_message(v));
    return encode_message(*inner, v, buf, depth, write_unknown_fields);
}

// ---- the stored unknown fields ---------------------------------------------------

Status write_stored_unknown(PyObject* dict, ReverseBuffer& buf) noexcept {
    // Every value is checked to be a list before any item is checked to be
    // bytes; the items are then prepended from the last to the first.
    Vec<Ref> items;
    auto never = [](PyObject*, PyObject*) noexcept { return false; };
    QX_TRY(for_each_entry(dict, never, [&](PyObject*, PyObject* list) -> Status {
        if (!PyList_Check(list)) return downcast_error(list, "list");
        return for_each_list_item(list, [&](PyObject* item) -> Status {
            items.push_back(Ref::borrow(item));
            return ok();
        });
    }));
    for (std::size_t i = items.size(); i-- > 0;) {
        PyObject* b = items[i].get();
        if (!PyBytes_Check(b)) return downcast_error(b, "bytes");
        prepend_bytes(buf, PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    }
    return ok();
}

}  // namespace

Status encode_value(const Field& f, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept {
    switch (f.elem.tag) {
        case ElementKind::Tag::Scalar:
            return write_scalar(f.elem.scalar, value, buf);
        case ElementKind::Tag::Enum:
            return write_enum(*f.elem.enum_table, value, buf);
        case ElementKind::Tag::Message:
            break;
    }
    if (f.elem.delimited) {
        // The end-group tag first, so that it comes last; None is an empty group.
        write_varint(buf, f.end_tag);
        if (value == Py_None) return ok();
        return write_nested(f, value, buf, depth, write_unknown_fields);
    }
    // None (a list item or map value) is an empty message.
    if (value == Py_None) {
        prepend_byte(buf, 0);
        return ok();
    }
    std::size_t before = buf.written();
    QX_TRY(write_nested(f, value, buf, depth, write_unknown_fields));
    write_varint(buf, buf.written() - before);
    return ok();
}

namespace {

QX_HOT_INLINE void write_tag(ReverseBuffer& buf, const Field& f) noexcept {
    if (f.tag_len == 1) [[likely]] {
        prepend_byte(buf, f.tag_bytes[0]);
        return;
    }
    std::memcpy(prepend_space(buf, f.tag_len), f.tag_bytes, f.tag_len);
}

// The fast form of one scalar, by the type dispatch (a named step rather than
// a lambda, so that it is always inlined into the walk).
struct QuickScalar {
    PyObject* v;
    ReverseBuffer& buf;
    FastResult result = kNotFast;
    template <ScalarType T>
    QX_HOT_INLINE Status operator()() noexcept {
        result = fast_scalar<T, false>(v, buf);
        return ok();
    }
};

// A single value in the fast form with its tag, or nothing written.
QX_HOT_INLINE bool quick_single(const Field& f, PyObject* v, ReverseBuffer& buf) noexcept {
    switch (f.elem.tag) {
        case ElementKind::Tag::Scalar: {
            QuickScalar quick{v, buf};
            (void)dispatch_scalar(f.elem.scalar, quick);
            if (quick.result != kWritten) return false;
            break;
        }
        case ElementKind::Tag::Enum:
            if (!fast_enum(*f.elem.enum_table, v, buf)) return false;
            break;
        case ElementKind::Tag::Message:
            return false;
    }
    write_tag(buf, f);
    return true;
}

Status encode_list(const Field& f, PyObject* list, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept {
    if (!PyList_Check(list)) return downcast_error(list, "list");
    // The length is read once; items are taken last first.
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return ok();
    if (f.elem.tag == ElementKind::Tag::Scalar) {
        return dispatch_scalar(f.elem.scalar, [&]<ScalarType T>() noexcept {
            return put_scalar_list<T>(list, n, f.packed, f.tag, buf);
        });
    }
    const std::size_t before = buf.written();
    Py_ssize_t i = n;
    QX_TRY(for_each_item_backward(
        list, n,
        [&](PyObject* item) noexcept {
            --i;
            if (f.elem.tag == ElementKind::Tag::Enum) {
                if (!fast_enum(*f.elem.enum_table, item, buf)) return false;
            } else if (item == Py_None && !f.elem.delimited) {
                prepend_byte(buf, 0);
            } else {
                // The items are separate objects all over the heap: the one
                // two ahead is fetched while this one is written.
                prefetch_list_item(list, i - 2);
                return false;
            }
            if (!f.packed) write_varint(buf, f.tag);
            return true;
        },
        [&](PyObject* item) noexcept -> Status {
            QX_TRY(encode_value(f, item, buf, depth, write_unknown_fields));
            if (!f.packed) write_varint(buf, f.tag);
            return ok();
        }));
    if (f.packed) {
        write_varint(buf, buf.written() - before);
        write_varint(buf, f.tag);
    }
    return ok();
}

// One map entry: the value and its tag, the key and its tag, the entry's
// length and the field's tag (all prepended, so read in the usual order).
Status map_entry(const Field& f, PyObject* k, PyObject* v, ReverseBuffer& buf, std::uint32_t depth,
                 bool write_unknown_fields) noexcept {
    std::size_t before = buf.written();
    QX_TRY(encode_value(*f.map_value, v, buf, depth, write_unknown_fields));
    write_varint(buf, f.value_tag);
    QX_TRY(write_scalar(f.key, k, buf));
    write_varint(buf, f.key_tag);
    write_varint(buf, buf.written() - before);
    write_varint(buf, f.tag);
    return ok();
}

// An entry whose key and value are both in the fast form, from the borrowed
// references of the dict walk; false, with nothing written, otherwise.
inline bool quick_map_entry(const Field& f, PyObject* k, PyObject* v, ReverseBuffer& buf) noexcept {
    if (f.elem.tag == ElementKind::Tag::Message) return false;
    std::size_t before = buf.written();
    if (f.elem.tag == ElementKind::Tag::Enum) {
        if (!fast_enum(*f.elem.enum_table, v, buf)) return false;
    } else {
        FastResult r = kNotFast;
        (void)dispatch_scalar(f.elem.scalar, [&]<ScalarType T>() noexcept {
            r = fast_scalar<T, false>(v, buf);
            return ok();
        });
        if (r == kNotFast) return false;
    }
    write_varint(buf, f.value_tag);
    FastResult r = kNotFast;
    (void)dispatch_scalar(f.key, [&]<ScalarType T>() noexcept {
        r = fast_scalar<T, false>(k, buf);
        return ok();
    });
    if (r == kNotFast) {
        // Drop the value again (by length: it may have started a new
        // block): the general path writes the whole entry.
        reverse_buffer_rewind(buf, before);
        return false;
    }
    write_varint(buf, f.key_tag);
    write_varint(buf, buf.written() - before);
    write_varint(buf, f.tag);
    return true;
}

// Entries are prepended, so they come out in reverse dict order; key and
// value are written even when they are defaults.
Status encode_map(const Field& f, PyObject* dict, ReverseBuffer& buf, std::uint32_t depth,
                  bool write_unknown_fields) noexcept {
    if (!PyDict_Check(dict)) return downcast_error(dict, "dict");
    return for_each_entry(
        dict, [&](PyObject* k, PyObject* v) noexcept { return quick_map_entry(f, k, v, buf); },
        [&](PyObject* k, PyObject* v) noexcept { return map_entry(f, k, v, buf, depth, write_unknown_fields); });
}

// The binary encoder's step of the field walk (last field first).
struct BinaryStep {
    ReverseBuffer& buf;
    std::uint32_t depth;  // of the message being written
    bool write_unknown_fields;
    PyObject* message;

    // After the oneof check: the stored unknown fields go first, so that
    // they come out after every known field.
    Status begin() noexcept {
        if (!write_unknown_fields) return ok();
        PyObject* unknown = unknown_fields_if_any(message);
        return unknown ? write_stored_unknown(unknown, buf) : ok();
    }
    QX_HOT_INLINE bool quick(const Field& f, PyObject* v) noexcept { return f.kind == FieldKind::Single && quick_single(f, v, buf); }
    Status write(const Field& f, PyObject* v) noexcept {
        if (f.kind == FieldKind::Single && f.is_message() && !f.elem.delimited) {
            // The common nested message, in one step.
            std::size_t before = buf.written();
            QX_TRY(write_nested(f, v, buf, depth + 1, write_unknown_fields));
            write_varint(buf, buf.written() - before);
            write_tag(buf, f);
            return ok();
        }
        return encode_field(f, v, buf, depth + 1, write_unknown_fields);
    }
};

// A message whose class check has passed.
Status encode_body(const MessageMarshaler& m, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept {
    StackGuard guard;
    QX_TRY(guard.enter(" while serializing message", depth));
    BinaryStep step{buf, depth, write_unknown_fields, message};
    return walk_fields<true>(m, message, false, step);
}

}  // namespace

Status encode_field(const Field& f, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept {
    switch (f.kind) {
        case FieldKind::Single:
            QX_TRY(encode_value(f, value, buf, depth, write_unknown_fields));
            write_tag(buf, f);
            return ok();
        case FieldKind::List:
            return encode_list(f, value, buf, depth, write_unknown_fields);
        case FieldKind::Map:
            return encode_map(f, value, buf, depth, write_unknown_fields);
    }
    return panic("unknown field kind");
}

Status encode_message(const MessageMarshaler& m, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                      bool write_unknown_fields) noexcept {
    if (depth > kMaxRecursionDepth) [[unlikely]] return serialize_depth_exceeded();
    QX_TRY(check_class(m, message));
    return encode_body(m, message, buf, depth, write_unknown_fields);
}

Result<Ref> encode_to_bytes(const MessageMarshaler& marshaler, PyObject* message,
                            bool write_unknown_fields) noexcept {
    ReverseBuffer buf;
    std::uint32_t hint = marshaler.encoded_size_hint.load(std::memory_order_relaxed);
    if (hint > 128) reverse_buffer_reserve(buf, hint);
    QX_TRY(encode_message(marshaler, message, buf, 0, write_unknown_fields));
    std::size_t n = buf.written();
    if (n != hint && n <= UINT32_MAX) marshaler.encoded_size_hint.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
    QX_TRY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
    reverse_buffer_copy(buf, PyBytes_AS_STRING(out.get()));
    return out;
}

}  // namespace qx
