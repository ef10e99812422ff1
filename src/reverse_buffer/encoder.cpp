#include "reverse_buffer/encoder.h"

#include <cmath>
#include <cstring>

#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/convert.h"
#include "nativemessage/field_access.h"
#include "nativemessage/methods.h"
#include "nativemessage/native_message.h"
#include "oneof/oneof.h"

namespace qx {

namespace {

PyObject* class_of(PyObject* v) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(v)); }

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

// An exact int read without any chance of an exception: the one-digit form
// inline, wider ones through the interpreter's overflow-reporting
// conversions. 0: it fits signed 64 bits (in s); 1: it is in 2^63..2^64-1
// (in u); -1: beyond 64 bits, or not an exact int.
[[gnu::noinline]] int wide_int64(PyObject* v, std::int64_t& s, std::uint64_t& u) noexcept {
    if (!PyLong_CheckExact(v)) return -1;
    long long two;
    if (compat::long_two_digits(v, two)) [[likely]] {
        s = two;
        return 0;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        s = x;
        return 0;
    }
    if (overflow < 0) return -1;
    unsigned long long y = 0;
    Py_ssize_t need = PyLong_AsNativeBytes(v, &y, static_cast<Py_ssize_t>(sizeof y),
                                           Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
    if (need < 0) {
        PyErr_Clear();
        return -1;
    }
    if (need > static_cast<Py_ssize_t>(sizeof y)) return -1;
    u = y;
    return 1;
}

QX_HOT_INLINE int exact_int64(PyObject* v, std::int64_t& s, std::uint64_t& u) noexcept {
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
    int k = exact_int64(v, s, u);
    if (k < 0) return false;
    if (k == 1) {
        if constexpr (T == ScalarType::UInt64 || T == ScalarType::Fixed64) {
            out = u;
            return true;
        } else {
            return false;
        }
    }
    if constexpr (T == ScalarType::Int32 || T == ScalarType::SFixed32 || T == ScalarType::SInt32) {
        if (s < INT32_MIN || s > INT32_MAX) return false;
    } else if constexpr (T == ScalarType::UInt32 || T == ScalarType::Fixed32) {
        if (s < 0 || s > static_cast<std::int64_t>(UINT32_MAX)) return false;
    } else if constexpr (T == ScalarType::UInt64 || T == ScalarType::Fixed64) {
        if (s < 0) return false;
    }
    if constexpr (T == ScalarType::SInt32 || T == ScalarType::SInt64) {
        out = zigzag_encode64(s);  // within 32 bits both zigzag forms agree
    } else if constexpr (T == ScalarType::SFixed32) {
        out = static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
    } else {
        out = static_cast<std::uint64_t>(s);
    }
    return true;
}

// An int (check_int passed) as signed or unsigned 64 bits; false with the
// interpreter's OverflowError pending when it does not fit.
inline bool int_to_i64(PyObject* v, std::int64_t& out) noexcept {
    long long n = PyLong_AsLongLong(v);
    if (n == -1 && PyErr_Occurred()) return false;
    out = n;
    return true;
}

inline bool int_to_u64(PyObject* v, std::uint64_t& out) noexcept {
    unsigned long long n = PyLong_AsUnsignedLongLong(v);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = n;
    return true;
}

// The slow paths of the integer types, out of line so that the common case
// (a small exact int) stays a few instructions.
[[gnu::noinline]] Status write_int_slow(ScalarType t, PyObject* v, ReverseBuffer& buf) noexcept {
    QX_TRY(check_int(v));
    switch (t) {
        case ScalarType::Int64: {
            std::int64_t n;
            if (!int_to_i64(v, n)) return int64_range_error(v, fetch_error());
            write_varint(buf, static_cast<std::uint64_t>(n));
            return ok();
        }
        case ScalarType::UInt64: {
            std::uint64_t n;
            if (!int_to_u64(v, n)) return uint64_range_error(v, fetch_error());
            write_varint(buf, n);
            return ok();
        }
        case ScalarType::Int32: {
            std::int64_t n;
            if (!int_to_i64(v, n)) return int32_range_error(v, fetch_error());
            if (n < INT32_MIN || n > INT32_MAX) return int32_range_error(v);
            write_varint(buf, static_cast<std::uint64_t>(n));
            return ok();
        }
        case ScalarType::UInt32: {
            std::int64_t n;
            if (!int_to_i64(v, n)) return uint32_range_error(v, fetch_error());
            if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX)) return uint32_range_error(v);
            write_varint(buf, static_cast<std::uint64_t>(n));
            return ok();
        }
        case ScalarType::Fixed64: {
            std::uint64_t n;
            if (!int_to_u64(v, n)) return fetch_error();
            prepend_fixed64(buf, n);
            return ok();
        }
        case ScalarType::Fixed32: {
            QX_TRY_ASSIGN(std::uint32_t n, convert_u32(v));
            prepend_fixed32(buf, n);
            return ok();
        }
        case ScalarType::SFixed32: {
            QX_TRY_ASSIGN(std::int32_t n, convert_i32(v));
            prepend_fixed32(buf, static_cast<std::uint32_t>(n));
            return ok();
        }
        case ScalarType::SFixed64: {
            QX_TRY_ASSIGN(std::int64_t n, convert_i64_index(v));
            prepend_fixed64(buf, static_cast<std::uint64_t>(n));
            return ok();
        }
        case ScalarType::SInt32: {
            QX_TRY_ASSIGN(std::int32_t n, convert_i32(v));
            write_varint(buf, zigzag_encode32(n));
            return ok();
        }
        case ScalarType::SInt64: {
            QX_TRY_ASSIGN(std::int64_t n, convert_i64_index(v));
            write_varint(buf, zigzag_encode64(n));
            return ok();
        }
        default:
            return panic("integer writer called for a non-integer scalar type");
    }
}

// ---- floats ----------------------------------------------------------------------

// A finite double in positional notation from its shortest round-trip
// digits: no exponent, no fractional part when integral.
Result<Ref> positional_decimal(double d) noexcept {
    char* repr = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
    if (repr == nullptr) return fetch_error();
    const char* p = repr;
    RawString out;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    RawString digits;
    long point = -1;
    long exponent = 0;
    for (; *p != '\0'; ++p) {
        if (*p == '.') {
            point = static_cast<long>(digits.size());
        } else if (*p == 'e' || *p == 'E') {
            exponent = std::strtol(p + 1, nullptr, 10);
            break;
        } else {
            digits.push_back(*p);
        }
    }
    PyMem_Free(repr);
    if (point < 0) point = static_cast<long>(digits.size());
    point += exponent;
    // Integer part: digits before the point (zero-padded), fraction after.
    RawString integer, fraction;
    long n = static_cast<long>(digits.size());
    if (point >= n) {
        integer = digits;
        integer.append(static_cast<std::size_t>(point - n), '0');
    } else if (point <= 0) {
        fraction.assign(static_cast<std::size_t>(-point), '0');
        fraction += digits;
    } else {
        integer.assign(digits, 0, static_cast<std::size_t>(point));
        fraction.assign(digits, static_cast<std::size_t>(point));
    }
    std::size_t lead = integer.find_first_not_of('0');
    integer = lead == RawString::npos ? RawString("0") : integer.substr(lead);
    std::size_t last = fraction.find_last_not_of('0');
    fraction.resize(last == RawString::npos ? 0 : last + 1);
    out += integer;
    if (!fraction.empty()) {
        out.push_back('.');
        out += fraction;
    }
    return checked(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

[[gnu::noinline]] Error float32_range_error(double d) noexcept {
    QX_TRY_ASSIGN(Ref text, positional_decimal(d));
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
#ifdef Py_GIL_DISABLED
            // Filling the cached UTF-8 form may lock the str, which could let
            // go of the section that keeps this borrowed value alive.
            return kNotFast;
#else
            p = PyUnicode_AsUTF8AndSize(v, &n);
            if (p == nullptr) {
                // A lone surrogate: the general path raises the error.
                PyErr_Clear();
                return kNotFast;
            }
#endif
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

// Item i of a list as a new reference; the interpreter's IndexError when the
// list has shrunk below i meanwhile.
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
#ifndef Py_GIL_DISABLED
    // Under the GIL the item cannot change between the bound test and the
    // new reference.
    if (static_cast<std::size_t>(i) < static_cast<std::size_t>(PyList_GET_SIZE(list))) [[likely]] {
        return Py_NewRef(PyList_GET_ITEM(list, i));
    }
#endif
    return compat::list_get_item_ref(list, i);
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
        QX_TRY(check_int(v));
        if constexpr (T == ScalarType::Fixed32) {
            QX_TRY_ASSIGN(std::uint32_t n, convert_u32(v));
            return static_cast<std::uint64_t>(n);
        } else if constexpr (T == ScalarType::SFixed32) {
            QX_TRY_ASSIGN(std::int32_t n, convert_i32(v));
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(n));
        } else if constexpr (T == ScalarType::Fixed64) {
            std::uint64_t n;
            if (!int_to_u64(v, n)) return fetch_error();
            return n;
        } else {
            QX_TRY_ASSIGN(std::int64_t n, convert_i64_index(v));
            return static_cast<std::uint64_t>(n);
        }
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
template <ScalarType T>
Status put_fixed_run(PyObject* list, Py_ssize_t n, std::uint32_t tag, ReverseBuffer& buf) noexcept {
    constexpr std::size_t W = fixed_width<T>();
    const std::size_t total = static_cast<std::size_t>(n) * W;
    OutByte* base = prepend_space(buf, total);
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        std::uint64_t bits;
#ifndef Py_GIL_DISABLED
        if (i < PyList_GET_SIZE(list) && fast_fixed_bits<T>(PyList_GET_ITEM(list, i), bits)) {
            store_le<W>(base + static_cast<std::size_t>(i) * W, bits);
            continue;
        }
#endif
        PyObject* item = list_item(list, i);
        if (item == nullptr) return fetch_error();
        if (!fast_fixed_bits<T>(item, bits)) {
            // Conversions may run Python code, but nothing else writes into
            // the buffer meanwhile, so the block stays where it is.
            Result<std::uint64_t> r = fixed_bits<T>(item);
            if (!r.ok()) {
                Py_DECREF(item);
                return std::move(r).error();
            }
            bits = r.value();
        }
        Py_DECREF(item);
        store_le<W>(base + static_cast<std::size_t>(i) * W, bits);
    }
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
#ifndef Py_GIL_DISABLED
    // Under the GIL an exact int can be written borrowed: nothing runs that
    // could change the list until the general path is taken, after which its
    // length is read again.
    Py_ssize_t size = PyList_GET_SIZE(list);
#endif
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
#ifndef Py_GIL_DISABLED
        std::uint64_t x;
        if (i < size && int_wire_bits<T>(PyList_GET_ITEM(list, i), x)) [[likely]] {
            c.varint(x);
            if constexpr (!kPacked) c.varint(tag);
            continue;
        }
#endif
        c.sync();
        PyObject* item = list_item(list, i);
        if (item == nullptr) return fetch_error();
        Status st = write_scalar<T>(item, buf);
        Py_DECREF(item);
        if (!st.ok()) [[unlikely]] return st;
        if constexpr (!kPacked) write_varint(buf, tag);
        c.reload();
#ifndef Py_GIL_DISABLED
        size = PyList_GET_SIZE(list);
#endif
    }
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
    std::size_t before = buf.written();
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
#ifndef Py_GIL_DISABLED
        // Under the GIL an item in the fast form can be written borrowed:
        // nothing runs that could change the list meanwhile.
        if (i < PyList_GET_SIZE(list) && fast_scalar<T, false>(PyList_GET_ITEM(list, i), buf) != kNotFast) {
            if (!packed) write_varint(buf, tag);
            continue;
        }
#endif
        PyObject* item = list_item(list, i);
        if (item == nullptr) return fetch_error();
        Status st = write_scalar<T>(item, buf);
        Py_DECREF(item);
        if (!st.ok()) [[unlikely]] return st;
        if (!packed) write_varint(buf, tag);
    }
    if (packed) {
        write_varint(buf, buf.written() - before);
        write_varint(buf, tag);
    }
    return ok();
}

// ---- enums and messages ---------------------------------------------------------

Status write_enum(const EnumTable& table, PyObject* v, ReverseBuffer& buf) noexcept {
    std::int32_t n;
    Py_ssize_t s;
    if (PyLong_Check(v) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
        // int, bool and int-derived enum members alike.
        s = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
        n = static_cast<std::int32_t>(s);
    } else {
        QX_TRY_ASSIGN(n, convert_i32(v));
    }
    if (!table.open && table.member(n) == nullptr) {
        return make_error(PyExc_ValueError, "invalid enum value %d for enum '%S'", static_cast<int>(n),
                          table.full_name.get());
    }
    write_varint(buf, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
    return ok();
}

Status encode_body(const EncodeTable& table, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept;
Error too_deep() noexcept;

#ifndef Py_GIL_DISABLED
// Asks for the field values of a message that is about to be written (only
// a hint: nothing is read through what it loads).
inline void prefetch_values(const ValueWriter& w, PyObject* message) noexcept {
    MessageMarshaler* m = w.handle->resolved.get();
    if (m == nullptr || message == Py_None) return;
    const EncodeTable& t = *m->encode;
    if (Py_TYPE(message) != reinterpret_cast<PyTypeObject*>(t.cls.get())) return;
    for (const EncodeStep& s : t.steps) {
        if (s.op != EncodeOp::General) __builtin_prefetch(*slot_place(message, s.offset));
    }
}
#endif

inline Status write_nested(const ValueWriter& w, PyObject* v, ReverseBuffer& buf, std::uint32_t depth,
                           bool write_unknown_fields) noexcept {
    QX_TRY_ASSIGN(MessageMarshaler* m, resolve_handle(*w.handle));
    const EncodeTable& inner = *m->encode;
    // An instance of exactly the table's class passes every class test at once.
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(inner.cls.get()) && has_native_layout(inner)) [[likely]] {
        if (depth > kMaxRecursionDepth) [[unlikely]] return too_deep();
        return encode_body(inner, v, buf, depth, write_unknown_fields);
    }
    if (!is_instance_of(v, native_message_class().get())) return downcast_error(v, "NativeMessage");
    return encode_message(inner, v, buf, depth, write_unknown_fields);
}

// ---- the message as a whole ------------------------------------------------------

Error dict_changed_size() noexcept {
    return make_error(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// The dict walk of the encoder: one entry per step (new references, inside
// the dict's critical section), and a dict whose size changes meanwhile,
// by another thread or by a conversion that runs Python code, ends the
// call as Python's own iteration would, rather than yielding entries twice
// or not at all.
template <class F>
Status walk_dict(PyObject* dict, F&& f) noexcept {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    QX_TRY(for_each_dict_item(dict, [&](PyObject* k, PyObject* v) -> Status {
        if (PyDict_GET_SIZE(dict) != size) return dict_changed_size();
        return f(k, v);
    }));
    if (PyDict_GET_SIZE(dict) != size) return dict_changed_size();
    return ok();
}

Status write_stored_unknown(PyObject* dict, ReverseBuffer& buf) noexcept {
    // Every value is checked to be a list before any item is checked to be
    // bytes; the items are then prepended from the last to the first.
    Vec<Ref> items;
    QX_TRY(walk_dict(dict, [&](PyObject*, PyObject* list) -> Status {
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

Status check_class(const EncodeTable& table, PyObject* message) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(table.cls.get());
    if (Py_TYPE(message) == cls) [[likely]] return ok();
    int r = PyObject_IsInstance(message, table.cls.get());
    if (r < 0) return fetch_error();
    // An __instancecheck__ or a __class__ that claims the class does not give
    // the object the class's layout; the table's slots fit only real
    // instances, so those are the only ones written.
    if (r == 1 && PyType_IsSubtype(Py_TYPE(message), cls)) return ok();
    return make_error(PyExc_TypeError, "expected %S, got '%S'", table.cls.get(), class_of(message));
}

Error too_deep() noexcept {
    return make_error(PyExc_RecursionError, "exceeded maximum recursion depth %u while serializing message",
                      static_cast<unsigned>(kMaxRecursionDepth));
}

}  // namespace

Status encode_value(const ValueWriter& w, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept {
    switch (w.mode) {
        case WriterMode::Scalar:
            return write_scalar(w.scalar(), value, buf);
        case WriterMode::Enum:
            return write_enum(*w.enum_table, value, buf);
        case WriterMode::MessageLen: {
            // None (a list item or map value) is an empty message.
            if (value == Py_None) {
                prepend_byte(buf, 0);
                return ok();
            }
            std::size_t before = buf.written();
            QX_TRY(write_nested(w, value, buf, depth, write_unknown_fields));
            write_varint(buf, buf.written() - before);
            return ok();
        }
        case WriterMode::MessageDelimited:
            // The end-group tag first, so that it comes last; None is an
            // empty group.
            write_varint(buf, w.detail);
            if (value == Py_None) return ok();
            return write_nested(w, value, buf, depth, write_unknown_fields);
    }
    return panic("unknown value writer mode");
}

namespace {

Status encode_list(const FieldWriter& w, PyObject* list, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept {
    if (!PyList_Check(list)) return downcast_error(list, "list");
    // The length is read once; items are taken last first.
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return ok();
    if (w.writer.mode == WriterMode::Scalar) {
        return dispatch_scalar(w.writer.scalar(), [&]<ScalarType T>() noexcept {
            return put_scalar_list<T>(list, n, w.packed, w.tag, buf);
        });
    }
    if (w.writer.mode == WriterMode::MessageLen) {
        // The common repeated message field, without the per-item dispatch.
        for (Py_ssize_t i = n - 1; i >= 0; --i) {
            PyObject* item = list_item(list, i);
            if (item == nullptr) return fetch_error();
#ifndef Py_GIL_DISABLED
            // Software pipelining over the items, which are separate objects
            // all over the heap: the object two items ahead is fetched, and
            // the field values of the next one (whose object arrived during
            // the previous item), so that their cache misses overlap with
            // writing this item instead of stalling the next one.
            Py_ssize_t size = PyList_GET_SIZE(list);
            if (i > 1 && i <= size) {
                const char* ahead = reinterpret_cast<const char*>(PyList_GET_ITEM(list, i - 2));
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + 128);
            }
            if (i > 0 && i <= size) prefetch_values(w.writer, PyList_GET_ITEM(list, i - 1));
#endif
            Status st;
            if (item == Py_None) {
                prepend_byte(buf, 0);
            } else {
                std::size_t start = buf.written();
                st = write_nested(w.writer, item, buf, depth, write_unknown_fields);
                if (st.ok()) write_varint(buf, buf.written() - start);
            }
            Py_DECREF(item);
            if (!st.ok()) return st;
            write_varint(buf, w.tag);
        }
        return ok();
    }
    std::size_t before = buf.written();
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        PyObject* item = list_item(list, i);
        if (item == nullptr) return fetch_error();
        Status st = encode_value(w.writer, item, buf, depth, write_unknown_fields);
        Py_DECREF(item);
        if (!st.ok()) return st;
        if (!w.packed) write_varint(buf, w.tag);
    }
    if (w.packed) {
        write_varint(buf, buf.written() - before);
        write_varint(buf, w.tag);
    }
    return ok();
}

// One map entry: the value and its tag, the key and its tag, the entry's
// length and the field's tag (all prepended, so read in the usual order).
inline Status map_entry(const FieldWriter& w, PyObject* k, PyObject* v, ReverseBuffer& buf, std::uint32_t depth,
                        bool write_unknown_fields) noexcept {
    std::size_t before = buf.written();
    const MapPart& value = *w.value;
    if (value.writer.mode == WriterMode::Scalar) {
        QX_TRY(write_scalar(value.writer.scalar(), v, buf));
    } else {
        QX_TRY(encode_value(value.writer, v, buf, depth, write_unknown_fields));
    }
    write_varint(buf, value.tag);
    QX_TRY(write_scalar(w.key->writer.scalar(), k, buf));
    write_varint(buf, w.key->tag);
    write_varint(buf, buf.written() - before);
    write_varint(buf, w.tag);
    return ok();
}

#ifndef Py_GIL_DISABLED
// An entry whose key and value are both in the fast form, written from the
// borrowed references of the dict walk (no Python code can run meanwhile);
// false, with nothing written, otherwise.
inline bool fast_map_entry(const FieldWriter& w, PyObject* k, PyObject* v, ReverseBuffer& buf) noexcept {
    const MapPart& value = *w.value;
    if (value.writer.mode != WriterMode::Scalar) return false;
    std::size_t before = buf.written();
    FastResult r = kNotFast;
    (void)dispatch_scalar(value.writer.scalar(), [&]<ScalarType T>() noexcept {
        r = fast_scalar<T, false>(v, buf);
        return ok();
    });
    if (r == kNotFast) return false;
    write_varint(buf, value.tag);
    (void)dispatch_scalar(w.key->writer.scalar(), [&]<ScalarType T>() noexcept {
        r = fast_scalar<T, false>(k, buf);
        return ok();
    });
    if (r == kNotFast) {
        // Drop the value again (by length: growth may have moved it): the
        // general path writes the whole entry.
        buf.start = buf.end - before;
        return false;
    }
    write_varint(buf, w.key->tag);
    write_varint(buf, buf.written() - before);
    write_varint(buf, w.tag);
    return true;
}
#endif

Status encode_map(const FieldWriter& w, PyObject* dict, ReverseBuffer& buf, std::uint32_t depth,
                  bool write_unknown_fields) noexcept {
    if (!PyDict_Check(dict)) return downcast_error(dict, "dict");
    // Entries are prepended, so they come out in reverse dict order; key and
    // value are written even when they are defaults.
#ifndef Py_GIL_DISABLED
    // Under the GIL the walk can borrow; an entry that needs the general
    // path (which may run Python code) takes references first.
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (PyDict_GET_SIZE(dict) != size) return dict_changed_size();
        if (fast_map_entry(w, k, v, buf)) continue;
        Ref kr = Ref::borrow(k), vr = Ref::borrow(v);
        QX_TRY(map_entry(w, k, v, buf, depth, write_unknown_fields));
    }
    if (PyDict_GET_SIZE(dict) != size) return dict_changed_size();
    return ok();
#else
    return walk_dict(dict, [&](PyObject* k, PyObject* v) -> Status {
        return map_entry(w, k, v, buf, depth, write_unknown_fields);
    });
#endif
}

}  // namespace

Status encode_field(const FieldWriter& w, PyObject* value, ReverseBuffer& buf, std::uint32_t depth,
                    bool write_unknown_fields) noexcept {
    switch (w.kind) {
        case FieldKind::Single:
            QX_TRY(encode_value(w.writer, value, buf, depth, write_unknown_fields));
            write_varint(buf, w.tag);
            return ok();
        case FieldKind::List:
            return encode_list(w, value, buf, depth, write_unknown_fields);
        case FieldKind::Map:
            return encode_map(w, value, buf, depth, write_unknown_fields);
    }
    return panic("unknown field kind");
}

namespace {

enum class Pick : std::uint8_t { Skip, Write, Ask };

// The shared presence rule (present_value) for the shapes that dominate real
// messages, decided from exact types without calling out; anything it cannot
// settle this way (Ask) goes to present_value itself, so the two never
// disagree.
template <ScalarType T>
inline Pick pick_implicit_scalar(PyObject* v) noexcept {
    if constexpr (T == ScalarType::Double || T == ScalarType::Float) {
        if (!PyFloat_CheckExact(v)) return Pick::Ask;
        double d = PyFloat_AS_DOUBLE(v);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits != 0 ? Pick::Write : Pick::Skip;  // -0.0 and NaN are written
    } else if constexpr (T == ScalarType::String) {
        if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0 ? Pick::Write : Pick::Skip;
        return Pick::Ask;
    } else if constexpr (T == ScalarType::Bytes) {
        if (PyBytes_CheckExact(v)) return PyBytes_GET_SIZE(v) != 0 ? Pick::Write : Pick::Skip;
        return Pick::Ask;
    } else if constexpr (T == ScalarType::Bool) {
        if (v == Py_True) return Pick::Write;
        if (v == Py_False) return Pick::Skip;
        return Pick::Ask;
    } else {
        // Integer types: an exact int is false only when it is 0, and only a
        // one-digit int can be 0.
        if (!PyLong_CheckExact(v)) return Pick::Ask;
        auto* l = reinterpret_cast<PyLongObject*>(v);
        if (!PyUnstable_Long_IsCompact(l)) return Pick::Write;
        return PyUnstable_Long_CompactValue(l) != 0 ? Pick::Write : Pick::Skip;
    }
}

inline Pick pick_implicit(const EncodeEntry& e, PyObject* v) noexcept {
    switch (e.kind) {
        case FieldKind::List:
            if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0 ? Pick::Write : Pick::Skip;
            return Pick::Ask;
        case FieldKind::Map:
            if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) != 0 ? Pick::Write : Pick::Skip;
            return Pick::Ask;
        case FieldKind::Single:
            break;
    }
    switch (e.writer.mode) {
        case WriterMode::MessageLen:
        case WriterMode::MessageDelimited:
            return v != Py_None ? Pick::Write : Pick::Skip;
        case WriterMode::Enum:
            // Identity implies equality for the default member.
            return v == e.writer.enum_table->default_member.get() ? Pick::Skip : Pick::Ask;
        case WriterMode::Scalar:
            break;
    }
    Pick p = Pick::Ask;
    (void)dispatch_scalar(e.writer.scalar(), [&]<ScalarType T>() noexcept {
        p = pick_implicit_scalar<T>(v);
        return ok();
    });
    return p;
}

// The message being written, with its presence bits read once (one lock
// for the message instead of one per field).
class MessageView : public PresenceView {
public:
    explicit MessageView(PyObject* message) noexcept : PresenceView(native(message)->presence), obj(message) {}
    PyObject* const obj;
};

// Explicit and legacy-required presence: messages by None, the rest by the
// presence set. An absent required field is present_value's error to build.
inline Pick pick_explicit(MessageView& message, const EncodeEntry& e, PyObject* v) noexcept {
    bool written;
    if (e.writer.mode == WriterMode::MessageLen || e.writer.mode == WriterMode::MessageDelimited) {
        written = v != Py_None;
    } else {
        written = message.present(e.number);
    }
    if (written) return Pick::Write;
    return e.presence == Presence::Explicit ? Pick::Skip : Pick::Ask;
}

inline Pick pick(MessageView& message, const EncodeEntry& e, PyObject* v) noexcept {
    if (e.presence == Presence::Implicit) return pick_implicit(e, v);
    return pick_explicit(message, e, v);
}

// A __slots__ member's value as a new reference (nullptr when never
// assigned), read as read_slot reads it.
inline PyObject* load_member(PyObject* message, Py_ssize_t offset) noexcept {
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(message);
    v = Py_XNewRef(*slot_place(message, offset));
    Py_END_CRITICAL_SECTION();
    return v;
}

// An entry decided, and for a scalar in the fast form written, inside the
// message's critical section from the borrowed slot value (the section
// keeps it alive: every slot store takes it), without taking references:
// scalars in the fast form, and the fields that are not written (None
// messages, empty lists and maps, default enums, absent fields). false: the
// general path handles the entry. The presence set is read first, outside
// the section, since its lock may make the thread wait.
inline bool fast_member(MessageView& message, const EncodeEntry& e, ReverseBuffer& buf) noexcept {
    const bool implicit = e.presence == Presence::Implicit;
    const bool message_value = e.writer.mode == WriterMode::MessageLen || e.writer.mode == WriterMode::MessageDelimited;
    bool present = true;
    if (!implicit && !message_value && e.kind == FieldKind::Single) {
        present = message.present(e.number);
        if (!present && e.presence == Presence::LegacyRequired) return false;
    }
    bool done = false;
    Py_BEGIN_CRITICAL_SECTION(message.obj);
    PyObject* v = *slot_place(message.obj, e.slot.byte_offset());
    if (v == nullptr) {
        // Never assigned: the general path raises.
    } else if (!present) {
        done = true;
    } else if (e.kind == FieldKind::List) {
        done = implicit && PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0;
    } else if (e.kind == FieldKind::Map) {
        done = implicit && PyDict_CheckExact(v) && PyDict_GET_SIZE(v) == 0;
    } else if (message_value) {
        done = v == Py_None && e.presence != Presence::LegacyRequired;
    } else if (e.writer.mode == WriterMode::Enum) {
        // Identity implies equality with the default member.
        done = implicit && v == e.writer.enum_table->default_member.get();
    } else {
        FastResult r = kNotFast;
        (void)dispatch_scalar(e.writer.scalar(), [&]<ScalarType T>() noexcept {
            r = implicit ? fast_scalar<T, true>(v, buf) : fast_scalar<T, false>(v, buf);
            return ok();
        });
        if (r == kWritten) write_varint(buf, e.tag);
        done = r != kNotFast;
    }
    Py_END_CRITICAL_SECTION();
    return done;
}

// A oneof member: written when its group holds a Oneof naming it (the
// `field` compared with the member's local name byte for byte), not written
// when the group holds None or another member's Oneof. Ask: a shape that
// present_value must judge (a slot never assigned, a `field` that is not a
// plain ASCII str, anything but a Oneof).
inline Pick oneof_member(PyObject* message, const EncodeEntry& e, PyObject*& value) noexcept {
    if (e.group_slot.kind() != StorageSlot::Kind::Offset) return Pick::Ask;
    PyTypeObject* oneof_tp = oneof_class().get();
    Pick p = Pick::Ask;
    Py_BEGIN_CRITICAL_SECTION(message);
    PyObject* g = *slot_place(message, e.group_slot.byte_offset());
    if (g == Py_None) {
        p = Pick::Skip;
    } else if (g != nullptr && oneof_tp != nullptr && is_oneof(g, oneof_tp)) {
        // A Oneof never changes; the section keeps it alive.
        auto* o = reinterpret_cast<OneofObject*>(g);
        PyObject* f = o->field;
        if (PyUnicode_CheckExact(f) && PyUnicode_IS_COMPACT_ASCII(f)) {
            const RawString& name = e.local_name_text;
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(f));
            if (n == name.size() && std::memcmp(PyUnicode_DATA(f), name.data(), n) == 0) {
                value = Py_NewRef(o->value);
                p = Pick::Write;
            } else {
                p = Pick::Skip;
            }
        }
    }
    Py_END_CRITICAL_SECTION();
    return p;
}

// A oneof member whose group holds None is not written; anything else is
// present_value's to decide.
inline bool oneof_member_absent(PyObject* message, const StorageSlot& group) noexcept {
    if (group.kind() != StorageSlot::Kind::Offset) return false;
    bool absent;
    Py_BEGIN_CRITICAL_SECTION(message);
    absent = *slot_place(message, group.byte_offset()) == Py_None;
    Py_END_CRITICAL_SECTION();
    return absent;
}

// Whether every oneof group holds None, which check_oneofs would pass; a
// group holding anything else, or never assigned, is left to it.
inline bool oneof_groups_empty(const EncodeTable& table, PyObject* message) noexcept {
    for (const StorageSlot& slot : table.group_slots) {
        if (!oneof_member_absent(message, slot)) return false;
    }
    return true;
}

// A singular scalar field, decided and written in one step so that the
// presence test and the conversion share their type tests. `settled` is
// false when the general path must decide.
template <ScalarType T>
inline Status scalar_entry(MessageView& message, const EncodeEntry& e, PyObject* v, ReverseBuffer& buf,
                           bool& settled) noexcept {
    Pick p = e.presence == Presence::Implicit ? pick_implicit_scalar<T>(v) : pick_explicit(message, e, v);
    settled = p != Pick::Ask;
    if (p != Pick::Write) return ok();
    QX_TRY(write_scalar<T>(v, buf));
    write_varint(buf, e.tag);
    return ok();
}

// Writes one entry from a __slots__ member with no oneof group. `settled`
// is false when the entry is left to the general path (a slot never
// assigned, a value whose presence needs the interpreter).
[[gnu::noinline]] Status member_entry(MessageView& message, const EncodeEntry& e, ReverseBuffer& buf,
                                      std::uint32_t depth, bool write_unknown_fields, bool& settled) noexcept {
    PyObject* v = load_member(message.obj, e.slot.byte_offset());
    if (v == nullptr) [[unlikely]] {
        settled = false;
        return ok();
    }
    Status st;
    if (e.kind == FieldKind::Single && e.writer.mode == WriterMode::Scalar) {
        st = dispatch_scalar(e.writer.scalar(), [&]<ScalarType T>() noexcept {
            return scalar_entry<T>(message, e, v, buf, settled);
        });
    } else {
        Pick p = pick(message, e, v);
        settled = p != Pick::Ask;
        if (p == Pick::Write) {
            switch (e.kind) {
                case FieldKind::List:
                    st = encode_list(FieldWriter::of(e), v, buf, depth, write_unknown_fields);
                    break;
                case FieldKind::Map:
                    st = encode_map(FieldWriter::of(e), v, buf, depth, write_unknown_fields);
                    break;
                case FieldKind::Single:
                    st = encode_value(e.writer, v, buf, depth, write_unknown_fields);
                    if (st.ok()) write_varint(buf, e.tag);
                    break;
            }
        }
    }
    Py_DECREF(v);
    return st;
}

// The general path of one entry: every shape, by the shared presence rule.
Status general_entry(MessageView& view, const EncodeEntry& e, ReverseBuffer& buf, std::uint32_t depth,
                     bool write_unknown_fields) noexcept {
    PyObject* message = view.obj;
    if (e.group_slot.is_none() && e.slot.kind() == StorageSlot::Kind::Offset) [[likely]] {
        if (fast_member(view, e, buf)) return ok();
        bool settled;
        QX_TRY(member_entry(view, e, buf, depth + 1, write_unknown_fields, settled));
        if (settled) [[likely]] return ok();
    }
    if (!e.group_slot.is_none()) {
        PyObject* chosen = nullptr;
        Pick p = oneof_member(message, e, chosen);
        if (p == Pick::Skip) return ok();
        if (p == Pick::Write) {
            Ref v = Ref::steal(chosen);
            return encode_field(FieldWriter::of(e), v.get(), buf, depth + 1, write_unknown_fields);
        }
    }
    QX_TRY_ASSIGN(Ref v, present_value(message, e, false));
    if (!v) return ok();
    return encode_field(FieldWriter::of(e), v.get(), buf, depth + 1, write_unknown_fields);
}

// Keeps a value alive while writing it may run Python code (under the GIL
// the step's value is borrowed from the slot; free-threaded, the snapshot
// already holds it).
#ifdef Py_GIL_DISABLED
#define QX_HOLD(v) (void)0
#else
#define QX_HOLD(v) Ref qx_hold_ = Ref::borrow(v)
#endif

QX_HOT_INLINE void write_tag(ReverseBuffer& buf, const EncodeStep& s) noexcept {
    if (s.tag_len == 1) [[likely]] {
        prepend_byte(buf, s.tag[0]);
        return;
    }
    std::memcpy(prepend_space(buf, s.tag_len), s.tag, s.tag_len);
}

Status encode_body(const EncodeTable& table, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept;

// A scalar in the fast form with the step's tag, or nothing written.
template <bool kImplicit>
QX_HOT_INLINE FastResult scalar_with_tag(const EncodeStep& s, PyObject* v, ReverseBuffer& buf) noexcept {
    FastResult r = kNotFast;
    (void)dispatch_scalar(static_cast<ScalarType>(s.scalar), [&]<ScalarType T>() noexcept {
        r = fast_scalar<T, kImplicit>(v, buf);
        return ok();
    });
    if (r == kWritten) write_tag(buf, s);
    return r;
}

// An entry settled from its borrowed slot value without running any Python
// code, creating any object or taking any lock (the free-threaded build
// calls it inside the message's critical section, which keeps the value
// alive): the scalar forms the fast paths write, and every field that is not
// written. false: step_entry must take it, with a reference of its own.
QX_HOT_INLINE bool fast_step(const EncodeStep& s, const EncodeEntry& e, PyObject* v, MessageView& view,
                             bool presence_loaded, ReverseBuffer& buf) noexcept {
#ifdef Py_GIL_DISABLED
    // Inside the critical section no lock may be taken: only bits read
    // beforehand can be tested.
    auto present = [&](std::uint32_t n) { return view.present_loaded(n); };
#else
    (void)presence_loaded;
    presence_loaded = true;
    auto present = [&](std::uint32_t n) { return view.present(n); };
#endif
    switch (s.op) {
        case EncodeOp::ScalarImplicit: {
            return scalar_with_tag<true>(s, v, buf) != kNotFast;
        }
        case EncodeOp::ScalarExplicit: {
            if (!presence_loaded) return false;
            if (!present(s.number)) return true;
            return scalar_with_tag<false>(s, v, buf) != kNotFast;
        }
        case EncodeOp::Enum: {
            const EnumTable& t = *e.writer.enum_table;
            PyObject* def = t.default_member.get();
            if (e.presence == Presence::Implicit) {
                if (v == def) return true;
                if (Py_TYPE(v) != Py_TYPE(def)) return false;
            } else {
                if (!presence_loaded) return false;
                if (!present(s.number)) return true;
            }
            if (!PyLong_Check(v) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) return false;
            auto n = static_cast<std::int32_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v)));
            if (!t.open && t.member(n) == nullptr) return false;  // step_entry raises
            write_varint(buf, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
            write_tag(buf, s);
            return true;
        }
        case EncodeOp::Message:
        case EncodeOp::Group:
            return v == Py_None;
        case EncodeOp::List:
            return PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0;
        case EncodeOp::Map:
            return PyDict_CheckExact(v) && PyDict_GET_SIZE(v) == 0;
        case EncodeOp::OneofMember: {
            if (v == Py_None) return true;
            PyTypeObject* oneof_tp = oneof_class().get();
            if (oneof_tp == nullptr || !is_oneof(v, oneof_tp)) return false;
            auto* o = reinterpret_cast<OneofObject*>(v);
            PyObject* f = o->field;
            if (!PyUnicode_CheckExact(f) || !PyUnicode_IS_COMPACT_ASCII(f)) return false;
            const RawString& name = e.local_name_text;
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(f));
            if (n != name.size() || std::memcmp(PyUnicode_DATA(f), name.data(), n) != 0) return true;
            if (e.writer.mode != WriterMode::Scalar) return false;
            return scalar_with_tag<false>(s, o->value, buf) != kNotFast;
        }
        case EncodeOp::General:
            return false;
    }
    return false;
}

// One entry from the value read at the start of the message (a new
// reference). The shapes of its op are written here; anything else, or a
// value in another form, takes the general path.
QX_HOT_INLINE Status step_entry(const EncodeStep& s, const EncodeEntry& e, PyObject* v, MessageView& view,
                                ReverseBuffer& buf, std::uint32_t depth, bool write_unknown_fields) noexcept {
    switch (s.op) {
        case EncodeOp::ScalarImplicit: {
            if (scalar_with_tag<true>(s, v, buf) != kNotFast) return ok();
            break;
        }
        case EncodeOp::ScalarExplicit: {
            if (!view.present(s.number)) return ok();
            if (scalar_with_tag<false>(s, v, buf) != kNotFast) return ok();
            break;
        }
        case EncodeOp::Enum: {
            const EnumTable& t = *e.writer.enum_table;
            PyObject* def = t.default_member.get();
            if (e.presence == Presence::Implicit) {
                if (v == def) return ok();
                // Members of one enum class are equal only when identical.
                if (Py_TYPE(v) != Py_TYPE(def)) break;
            } else if (!view.present(s.number)) {
                return ok();
            }
            QX_HOLD(v);
            QX_TRY(write_enum(t, v, buf));
            write_tag(buf, s);
            return ok();
        }
        case EncodeOp::Message: {
            if (v == Py_None) return ok();
            MessageHandle& h = *e.writer.handle;
            QX_TRY_ASSIGN(MessageMarshaler* m, resolve_handle(h));
            const EncodeTable& inner = *m->encode;
            if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(inner.cls.get()) || !has_native_layout(inner)) break;
            if (depth + 1 > kMaxRecursionDepth) [[unlikely]] return too_deep();
            QX_HOLD(v);
            std::size_t before = buf.written();
            QX_TRY(encode_body(inner, v, buf, depth + 1, write_unknown_fields));
            write_varint(buf, buf.written() - before);
            write_tag(buf, s);
            return ok();
        }
        case EncodeOp::Group: {
            if (v == Py_None) return ok();
            QX_HOLD(v);
            // The end tag first (it comes last), then the body, then the start tag.
            write_varint(buf, e.writer.detail);
            QX_TRY(write_nested(e.writer, v, buf, depth + 1, write_unknown_fields));
            write_tag(buf, s);
            return ok();
        }
        case EncodeOp::List:
            if (!PyList_CheckExact(v)) break;
            if (PyList_GET_SIZE(v) == 0) return ok();
            {
                QX_HOLD(v);
                return encode_list(FieldWriter::of(e), v, buf, depth + 1, write_unknown_fields);
            }
        case EncodeOp::Map:
            if (!PyDict_CheckExact(v)) break;
            if (PyDict_GET_SIZE(v) == 0) return ok();
            {
                QX_HOLD(v);
                return encode_map(FieldWriter::of(e), v, buf, depth + 1, write_unknown_fields);
            }
        case EncodeOp::OneofMember: {
            if (v == Py_None) return ok();
            PyTypeObject* oneof_tp = oneof_class().get();
            if (oneof_tp == nullptr || !is_oneof(v, oneof_tp)) break;
            // A Oneof never changes: its value lives as long as it does.
            auto* o = reinterpret_cast<OneofObject*>(v);
            PyObject* f = o->field;
            if (!PyUnicode_CheckExact(f) || !PyUnicode_IS_COMPACT_ASCII(f)) break;
            const RawString& name = e.local_name_text;
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(f));
            if (n != name.size() || std::memcmp(PyUnicode_DATA(f), name.data(), n) != 0) return ok();
            QX_HOLD(v);
            if (e.writer.mode == WriterMode::Scalar && scalar_with_tag<false>(s, o->value, buf) != kNotFast) {
                return ok();
            }
            return encode_field(FieldWriter::of(e), o->value, buf, depth + 1, write_unknown_fields);
        }
        case EncodeOp::General:
            break;
    }
    return general_entry(view, e, buf, depth, write_unknown_fields);
}



// A message whose class check has passed.
Status encode_body(const EncodeTable& table, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                   bool write_unknown_fields) noexcept {
    if (!table.group_slots.empty() && !oneof_groups_empty(table, message)) QX_TRY(check_oneofs(table, message));
    if (write_unknown_fields) {
        if (PyObject* unknown = unknown_fields_if_any(message)) QX_TRY(write_stored_unknown(unknown, buf));
    }
    MessageView view(message);
#ifdef Py_GIL_DISABLED
    const bool presence_loaded = table.any_explicit && view.load();
#else
    const bool presence_loaded = true;  // read on first use
#endif
    const EncodeEntry* entries = table.entries.data();
    const EncodeStep* steps = table.steps.data();
    std::size_t i = table.entries.size();
#ifdef Py_GIL_DISABLED
    // One critical section covers the run of fields settled in place; it is
    // left only to write a field that needs a reference of its own (nested
    // messages, lists, maps, the general path), and entered again after it.
    while (i != 0) {
        PyObject* held = nullptr;
        bool general = false;
        Py_BEGIN_CRITICAL_SECTION(message);
        while (i != 0) {
            const EncodeStep& st = steps[i - 1];
            if (st.op == EncodeOp::General) {
                general = true;
                break;
            }
            PyObject* v = *slot_place(message, st.offset);
            if (v == nullptr) {
                general = true;
                break;
            }
            if (!fast_step(st, entries[i - 1], v, view, presence_loaded, buf)) {
                held = Py_NewRef(v);
                break;
            }
            --i;
        }
        Py_END_CRITICAL_SECTION();
        if (i == 0) break;
        --i;
        if (general) {
            QX_TRY(general_entry(view, entries[i], buf, depth, write_unknown_fields));
        } else {
            Ref v = Ref::steal(held);
            QX_TRY(step_entry(steps[i], entries[i], v.get(), view, buf, depth, write_unknown_fields));
        }
    }
#else
    // The values are separate objects scattered over the heap: ask for all
    // of them at once, so that their cache misses overlap instead of coming
    // one after the other as the loop reaches them.
    for (std::size_t k = i; k-- != 0;) {
        if (steps[k].op != EncodeOp::General) __builtin_prefetch(*slot_place(message, steps[k].offset));
    }
    // Under the GIL a slot is read when its turn comes, borrowed: what may
    // run Python code takes a reference first (step_entry).
    while (i-- != 0) {
        const EncodeStep& st = steps[i];
        PyObject* v = st.op != EncodeOp::General ? *slot_place(message, st.offset) : nullptr;
        if (v == nullptr) [[unlikely]] {
            QX_TRY(general_entry(view, entries[i], buf, depth, write_unknown_fields));
        } else if (!fast_step(st, entries[i], v, view, presence_loaded, buf)) {
            QX_TRY(step_entry(st, entries[i], v, view, buf, depth, write_unknown_fields));
        }
    }
#endif
    return ok();
}

}  // namespace

Status encode_message(const EncodeTable& table, PyObject* message, ReverseBuffer& buf, std::uint32_t depth,
                      bool write_unknown_fields) noexcept {
    if (depth > kMaxRecursionDepth) [[unlikely]] return too_deep();
    QX_TRY(check_class(table, message));
    return encode_body(table, message, buf, depth, write_unknown_fields);
}

Result<Ref> encode_to_bytes(const MessageMarshaler& marshaler, PyObject* message,
                            bool write_unknown_fields) noexcept {
    ReverseBuffer buf;
    QX_TRY(encode_message(*marshaler.encode, message, buf, 0, write_unknown_fields));
    std::size_t n = buf.written();
    QX_TRY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
    if (n != 0) std::memcpy(PyBytes_AS_STRING(out.get()), buf.data(), n);
    return out;
}

namespace {

const char* const kToBinaryParams[] = {"write_unknown_fields"};
const ArgSpec kToBinarySpec{"NativeMessage.to_binary()", kToBinaryParams, 0, 1};

Result<Ref> to_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[1];
    QX_TRY(parse_args(kToBinarySpec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    bool write_unknown_fields = true;
    if (a[0] != nullptr) {
        QX_TRY_ASSIGN(write_unknown_fields, noted(convert_bool(a[0]), "write_unknown_fields"));
    }
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return encode_to_bytes(*m, self, write_unknown_fields);
}

}  // namespace

PyObject* nm_to_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(to_binary(self, args, nargsf, kwnames));
}

}  // namespace qx
