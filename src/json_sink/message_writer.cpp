#include "json_sink/message_writer.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "descriptor/field_spec.h"
#include "json_sink/text_writer.h"
#include "json_sink/value_builder.h"
#include "json_sink/wkt_writer.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/number_text.h"
#include "module/stack_guard.h"
#include "module/walk.h"
#include "module/wire.h"
#include "nativemessage/convert.h"
#include "nativemessage/field_walk.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// ---- quick forms --------------------------------------------------------------------
//
// What the text writer writes inside a critical section, on borrowed
// references: a value of the exact type its kind expects, in range, whose
// text needs no call into the interpreter, no new object and no lock. Each
// returns false, having written nothing, for anything else; the full forms
// below then convert the value or refuse it. A sink that cannot write in
// place (the value builder, which stores into dicts and lists) has none.

// An exact int's value when it fits 64 signed bits, read from its digits.
inline bool exact_int64(PyObject* v, std::int64_t& out) noexcept {
    long long x;
    if (!PyLong_CheckExact(v) || !compat::long_int64(v, x)) return false;
    out = x;
    return true;
}

// The same for 0 to 2**64 - 1.
inline bool exact_uint64(PyObject* v, std::uint64_t& out) noexcept {
    bool negative;
    unsigned long long x;
    if (!PyLong_CheckExact(v) || !compat::long_magnitude64(v, negative, x) || (negative && x != 0)) return false;
    out = x;
    return true;
}

// Each writes `key` (unless null) and the value, or nothing at all. Every
// test comes before the first byte, except that a str may still turn out to
// hold a lone surrogate.
[[gnu::always_inline]] inline bool quick_str(JsonTextWriter& w, PyObject* v, const JsonKey* key) noexcept {
    if (key == nullptr) return w.try_string_value(v);
    JsonTextWriter::Mark mark = w.mark();
    w.put_key(*key);
    if (w.try_string_value(v)) [[likely]] return true;
    w.rewind(mark);
    return false;
}

[[gnu::always_inline]] inline bool quick_scalar(JsonTextWriter& w, ScalarType t, PyObject* v,
                                                const JsonKey* key) noexcept {
    std::int64_t n;
    switch (t) {
        case ScalarType::Double:
        case ScalarType::Float:
            if (PyFloat_CheckExact(v)) {
                double d = PyFloat_AS_DOUBLE(v);
                if (std::isfinite(d)) [[likely]] {
                    if (t == ScalarType::Float && float32_overflows(d)) return false;
                    w.put_float(d, key);
                } else {
                    w.put_ascii_string(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity", key);
                }
                return true;
            }
            // An int is written by its digits; any below 2**63 is inside float32's range.
            if (!exact_int64(v, n)) return false;
            w.put_integer(n, key);
            return true;
        case ScalarType::Int32:
        case ScalarType::SFixed32:
        case ScalarType::SInt32:
            if (!exact_int64(v, n) || !integer_in_range(ScalarType::Int32, n)) return false;
            w.put_integer(n, key);
            return true;
        case ScalarType::UInt32:
        case ScalarType::Fixed32:
            if (!exact_int64(v, n) || !integer_in_range(ScalarType::UInt32, n)) return false;
            w.put_integer(n, key);
            return true;
        case ScalarType::Int64:
        case ScalarType::SFixed64:
        case ScalarType::SInt64:
            if (!exact_int64(v, n)) return false;
            w.put_quoted_integer(n, key);
            return true;
        case ScalarType::UInt64:
        case ScalarType::Fixed64: {
            std::uint64_t u;
            if (!exact_uint64(v, u)) return false;
            w.put_quoted_integer(u, key);
            return true;
        }
        case ScalarType::Bool:
            if (v != Py_True && v != Py_False) return false;
            w.put_bool(v == Py_True, key);
            return true;
        case ScalarType::String:
            return PyUnicode_CheckExact(v) && quick_str(w, v, key);
        case ScalarType::Bytes:
            if (!PyBytes_CheckExact(v)) return false;
            w.put_bytes({PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))}, key);
            return true;
    }
    return false;
}

[[gnu::always_inline]] inline bool quick_enum(JsonTextWriter& w, const EnumTable& table, PyObject* v, bool as_ints,
                                              const JsonKey* key) noexcept {
    // An int or an int-derived member (not a bool) of one digit: always 32 bits.
    if (!PyLong_Check(v) || PyBool_Check(v)) return false;
    auto* l = reinterpret_cast<PyLongObject*>(v);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    auto number = static_cast<std::int32_t>(PyUnstable_Long_CompactValue(l));
    PyObject* name = table.json_name(number);
    if (name == nullptr && !table.open) return false;
    if (table.is_null_value) {
        w.put_null(key);
        return true;
    }
    if (as_ints || name == nullptr) {
        w.put_integer(number, key);
        return true;
    }
    // The table's names were checked to encode as UTF-8 when it was built.
    return quick_str(w, name, key);
}

template <JsonSink S>
[[gnu::always_inline]] inline bool quick_element(S& sink, const ElementKind& e, PyObject* v, bool as_ints,
                                                 const JsonKey* key = nullptr) noexcept {
    if constexpr (!S::kWritesInPlace) {
        return false;
    } else {
        switch (e.tag) {
            case ElementKind::Tag::Scalar: return quick_scalar(sink, e.scalar, v, key);
            case ElementKind::Tag::Enum: return quick_enum(sink, *e.enum_table, v, as_ints, key);
            case ElementKind::Tag::Message: return false;
        }
        return false;
    }
}

// The value builder's counterpart: the JSON value of a value of the exact
// type its kind expects, as a new reference (the object itself where the
// mapping keeps it: floats, strs, ints in range, bools, enum names), or
// nullptr for anything that needs converting or may be refused (and, with
// the error pending, when memory runs out). Never runs Python code.
PyObject* plain_value(const ElementKind& e, PyObject* v, bool as_ints) noexcept {
    std::int64_t n;
    if (e.tag == ElementKind::Tag::Enum) {
        if (!PyLong_Check(v) || PyBool_Check(v)) return nullptr;
        auto* l = reinterpret_cast<PyLongObject*>(v);
        if (!PyUnstable_Long_IsCompact(l)) return nullptr;
        auto number = static_cast<std::int32_t>(PyUnstable_Long_CompactValue(l));
        const EnumTable& table = *e.enum_table;
        PyObject* name = table.json_name(number);
        if (name == nullptr && !table.open) return nullptr;
        if (table.is_null_value) return Py_NewRef(Py_None);
        if (as_ints || name == nullptr) return PyLong_CheckExact(v) ? Py_NewRef(v) : nullptr;
        return Py_NewRef(name);
    }
    if (e.tag != ElementKind::Tag::Scalar) return nullptr;
    switch (e.scalar) {
        case ScalarType::Double:
        case ScalarType::Float:
            if (!PyFloat_CheckExact(v)) return nullptr;
            if (!std::isfinite(PyFloat_AS_DOUBLE(v))) return nullptr;  // written as a str
            if (e.scalar == ScalarType::Float && float32_overflows(PyFloat_AS_DOUBLE(v))) return nullptr;
            return Py_NewRef(v);
        case ScalarType::Int32:
        case ScalarType::SFixed32:
        case ScalarType::SInt32:
            // An exact int is already the plain int the mapping gives.
            return exact_int64(v, n) && integer_in_range(ScalarType::Int32, n) ? Py_NewRef(v) : nullptr;
        case ScalarType::UInt32:
        case ScalarType::Fixed32:
            return exact_int64(v, n) && integer_in_range(ScalarType::UInt32, n) ? Py_NewRef(v) : nullptr;
        case ScalarType::Int64:
        case ScalarType::SFixed64:
        case ScalarType::SInt64: {
            if (!exact_int64(v, n)) return nullptr;
            char digits[kIntegerTextMax];
            return JsonValueBuilder::new_ascii_str({digits, static_cast<std::size_t>(format_int64(n, digits) - digits)});
        }
        case ScalarType::UInt64:
        case ScalarType::Fixed64: {
            std::uint64_t u;
            if (!exact_uint64(v, u)) return nullptr;
            char digits[kIntegerTextMax];
            return JsonValueBuilder::new_ascii_str({digits, static_cast<std::size_t>(format_uint64(u, digits) - digits)});
        }
        case ScalarType::Bool:
            return v == Py_True || v == Py_False ? Py_NewRef(v) : nullptr;
        case ScalarType::String:
            return PyUnicode_Check(v) ? Py_NewRef(v) : nullptr;
        case ScalarType::Bytes:
            return PyBytes_CheckExact(v)
                       ? JsonValueBuilder::new_base64_str(
                             {PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))})
                       : nullptr;
    }
    return nullptr;
}

// ---- full forms -----------------------------------------------------------------------

// An int of the integer type `t` as signed 64 bits, else the type's
// TypeError or OverflowError (the conversion's own error dropped).
Result<std::int64_t> int_in_range(PyObject* v, ScalarType t, const char* type_name) noexcept {
    QX_TRY(check_int(v));
    int overflow;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && overflow == 0 && PyErr_Occurred()) return fetch_error();
    if (overflow != 0 || !integer_in_range(t, static_cast<std::int64_t>(x))) return out_of_range_error(v, type_name);
    return static_cast<std::int64_t>(x);
}

Result<std::uint64_t> uint64_of(PyObject* v) noexcept {
    QX_TRY(check_int(v));
    unsigned long long x = PyLong_AsUnsignedLongLong(v);
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        Error dropped = fetch_error();
        return out_of_range_error(v, "uint64");
    }
    return static_cast<std::uint64_t>(x);
}

template <JsonSink S, class Int>
Status digits_string(S& sink, Int v) noexcept {
    char digits[kIntegerTextMax];
    char* end = std::is_signed_v<Int> ? format_int64(static_cast<std::int64_t>(v), digits)
                                      : format_uint64(static_cast<std::uint64_t>(v), digits);
    return sink.ascii_string_value({digits, static_cast<std::size_t>(end - digits)});
}

// The marshaler of the handle's class when the class derives from
// NativeMessage; nullptr otherwise, or when it cannot be had (the general
// path then reports what is wrong).
MessageMarshaler* native_layout_marshaler(MessageHandle& h) noexcept {
    Result<MessageMarshaler*> m = resolve_handle(h);
    return m.ok() && has_native_layout(*m.value()) ? m.value() : nullptr;
}

const JsonKey& key_of(const Field& f, const JsonWriteOptions& o) noexcept {
    return o.use_proto_field_name ? f.name_key : f.json_key;
}

// A list of scalars or enums for the value builder: a copy of the list,
// taken at once (as its items would be read one by one at that moment),
// turned into the JSON list in place.
Status build_value_list(const ElementKind& e, PyObject* list, JsonValueBuilder& sink,
                        const JsonWriteOptions& o) noexcept {
    QX_TRY_ASSIGN(Ref copy, checked(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX)));
    PyObject* out = copy.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out); ++i) {
        PyObject* item = PyList_GET_ITEM(out, i);
        PyObject* json = plain_value(e, item, o.print_enums_as_ints);
        if (json == nullptr) {
            if (PyErr_Occurred()) return fetch_error();
            // The general form, its one value caught by a builder of its own.
            JsonValueBuilder one;
            QX_TRY(write_element(e, item, one, o, 0));
            QX_TRY_ASSIGN(Ref r, one.finish());
            json = r.release();
        }
        PyList_SET_ITEM(out, i, json);
        Py_DECREF(item);
    }
    return sink.attach_value(out);
}

template <JsonSink S>
Status write_list(const ElementKind& e, PyObject* list, S& sink, const JsonWriteOptions& o,
                  std::uint32_t depth) noexcept {
    if (!PyList_Check(list)) return downcast_error(list, "list");
    if constexpr (!S::kWritesInPlace) {
        if (e.tag != ElementKind::Tag::Message) return build_value_list(e, list, sink, o);
    }
    QX_TRY(sink.begin_array());
    QX_TRY(for_each_item_forward(
        list, [&](PyObject* item) noexcept { return quick_element(sink, e, item, o.print_enums_as_ints); },
        [&](PyObject* item) noexcept { return write_element(e, item, sink, o, depth); }));
    return sink.end_array();
}

// The member key of one map entry, by the key's scalar type.
template <JsonSink S>
Status write_map_key(ScalarType t, PyObject* k, S& sink) noexcept {
    if (t == ScalarType::Bool) {
        QX_TRY_ASSIGN(bool b, convert_bool(k));
        return sink.static_key(b ? "true" : "false");
    }
    if (t == ScalarType::String) {
        if (!PyUnicode_Check(k)) return downcast_error(k, "str");
        return sink.object_key(k);
    }
    // An integer type: an int in the type's range, refused as the binary
    // encoder refuses it, and written by its value (whatever the str() of
    // an int subclass or enum member says) so that it reads back.
    std::uint64_t bits;
    std::int64_t n;
    if (exact_int64(k, n) && integer_in_range(t, n)) [[likely]] {
        bits = static_cast<std::uint64_t>(n);
    } else {
        QX_TRY_ASSIGN(bits, integer_bits(t, k));
    }
    char digits[kIntegerTextMax];
    char* end = t == ScalarType::UInt64 || t == ScalarType::Fixed64
                    ? format_uint64(bits, digits)
                    : format_int64(static_cast<std::int64_t>(bits), digits);
    return sink.ascii_key({digits, static_cast<std::size_t>(end - digits)});
}

// The same inside the dict's critical section (see quick forms); `range` is
// int64_range of the key type, taken once per map.
bool quick_map_key(JsonTextWriter& w, ScalarType t, Int64Range range, PyObject* k) noexcept {
    if (t == ScalarType::Bool) {
        if (k != Py_True && k != Py_False) return false;
        (void)w.static_key(k == Py_True ? "true" : "false");
        return true;
    }
    if (t == ScalarType::String) return PyUnicode_CheckExact(k) && w.try_object_key(k);
    // An exact int in the key type's range: its decimal digits.
    std::int64_t n;
    if (!exact_int64(k, n) || n < range.min || n > range.max) return false;
    w.put_integer_key(n);
    return true;
}

template <JsonSink S>
Status write_map(const Field& f, PyObject* dict, S& sink, const JsonWriteOptions& o, std::uint32_t depth) noexcept {
    if (!PyDict_Check(dict)) return downcast_error(dict, "dict");
    const Int64Range key_range = int64_range(f.key);
    QX_TRY(sink.begin_object());
    QX_TRY(for_each_entry(
        dict,
        [&](PyObject* k, PyObject* v) noexcept {
            if constexpr (!S::kWritesInPlace) {
                return false;
            } else {
                JsonTextWriter::Mark mark = sink.mark();
                if (quick_map_key(sink, f.key, key_range, k) &&
                    quick_element(sink, f.elem, v, o.print_enums_as_ints))
                    return true;
                sink.rewind(mark);
                return false;
            }
        },
        [&](PyObject* k, PyObject* v) noexcept -> Status {
            QX_TRY(write_map_key(f.key, k, sink));
            return write_element(f.elem, v, sink, o, depth);
        }));
    return sink.end_object();
}

// The field walk's step: a member per field that is written.
template <JsonSink S>
struct JsonStep {
    S& sink;
    const JsonWriteOptions& o;
    std::uint32_t depth;  // of the message being written

    Status begin() noexcept { return ok(); }

    bool quick(const Field& f, PyObject* v) noexcept {
        if constexpr (!S::kWritesInPlace) {
            return false;
        } else {
            // Lists, maps and messages need their own critical sections or a
            // held reference: write() takes them.
            if (f.kind != FieldKind::Single || f.elem.tag == ElementKind::Tag::Message) return false;
            return quick_element(sink, f.elem, v, o.print_enums_as_ints, &key_of(f, o));
        }
    }

    Status write(const Field& f, PyObject* v) noexcept {
        QX_TRY(sink.key(key_of(f, o)));
        switch (f.kind) {
            case FieldKind::Single: return write_element(f.elem, v, sink, o, depth);
            case FieldKind::List: return write_list(f.elem, v, sink, o, depth);
            case FieldKind::Map: return write_map(f, v, sink, o, depth);
        }
        return panic("unknown field kind");
    }
};

// One extension found by the registry for an unknown field number.
template <JsonSink S>
Status write_extension(const MessageMarshaler& m, PyObject* message, PyObject* ext, S& sink,
                       const JsonWriteOptions& o, std::uint32_t depth) noexcept {
    const ModuleState& st = *m.state;
    QX_TRY_ASSIGN(Ref type, get_attr(ext, st, Name::type));
    Ref value = Ref::steal(PyObject_GetItem(message, type.get()));
    if (!value) {
        // No value: records its type cannot take, or deleted by another
        // thread since the numbers were taken. Left out, as Google does.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return fetch_error();
        PyErr_Clear();
        return ok();
    }
    ValueKind kind;
    {
        QX_TRY_ASSIGN(Ref desc, get_attr(ext, st, Name::value));
        QX_TRY_ASSIGN(kind, read_field_value_kind(desc.get(), m.state));
    }
    // Records that give no element (a closed enum's unlisted numbers) make
    // an empty list: no value either, as for a repeated field.
    if (kind.tag == ValueKind::Tag::List && PyList_Check(value.get()) && PyList_GET_SIZE(value.get()) == 0) return ok();
    QX_TRY_ASSIGN(Ref type_name, get_attr(ext, st, Name::type_name));
    if (!PyUnicode_Check(type_name.get())) return downcast_error(type_name.get(), "str");
    {
        QX_TRY_ASSIGN(Ref key, checked(PyUnicode_FromFormat("[%U]", type_name.get())));
        QX_TRY(sink.object_key(key.get()));
    }
    switch (kind.tag) {
        case ValueKind::Tag::Scalar:
        case ValueKind::Tag::Message:
        case ValueKind::Tag::Enum:
            return write_element(kind.elem, value.get(), sink, o, depth);
        case ValueKind::Tag::List:
            return write_list(kind.elem, value.get(), sink, o, depth);
        case ValueKind::Tag::Map:
            break;
    }
    return make_error(PyExc_ValueError, "map extensions are not supported");
}

// Members for the unknown field numbers that the registry names as
// extensions, in the order the numbers first appeared; the rest are left out.
template <JsonSink S>
Status write_extensions(const MessageMarshaler& m, PyObject* message, S& sink, const JsonWriteOptions& o,
                        std::uint32_t depth) noexcept {
    PyObject* unknown = unknown_fields_if_any(message);
    if (unknown == nullptr || PyDict_GET_SIZE(unknown) == 0) return ok();
    const ModuleState& st = *m.state;
    QX_TRY_ASSIGN(Ref desc, get_attr(message, st, Name::_desc));
    // A private snapshot of the numbers: the dict may change meanwhile.
    QX_TRY_ASSIGN(Ref numbers, checked(PyDict_Keys(unknown)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(numbers.get()); ++i) {
        PyObject* args[] = {o.registry, desc.get(), PyList_GET_ITEM(numbers.get(), i)};
        QX_TRY_ASSIGN(Ref ext, checked(PyObject_VectorcallMethod(st.name(Name::extension_for), args,
                                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
        if (ext.get() == Py_None) continue;
        QX_TRY(write_extension(m, message, ext.get(), sink, o, depth));
    }
    return ok();
}

}  // namespace

template <JsonSink S>
Status write_scalar(ScalarType t, PyObject* v, S& sink) noexcept {
    if constexpr (S::kWritesInPlace) {
        if (quick_scalar(sink, t, v, nullptr)) [[likely]] return ok();
    }
    switch (t) {
        case ScalarType::Double:
        case ScalarType::Float: {
            QX_TRY_ASSIGN(double x, to_float_strict(v));
            if (t == ScalarType::Float && float32_overflows(x)) return out_of_range_error(v, "float");
            return write_double(v, x, sink);
        }
        case ScalarType::Int32:
        case ScalarType::SFixed32:
        case ScalarType::SInt32: {
            QX_TRY_ASSIGN(std::int64_t n, int_in_range(v, ScalarType::Int32, "int32"));
            return sink.integer_value(n);
        }
        case ScalarType::UInt32:
        case ScalarType::Fixed32: {
            QX_TRY_ASSIGN(std::int64_t n, int_in_range(v, ScalarType::UInt32, "uint32"));
            return sink.integer_value(n);
        }
        case ScalarType::Int64:
        case ScalarType::SFixed64:
        case ScalarType::SInt64: {
            QX_TRY_ASSIGN(std::int64_t n, int_in_range(v, ScalarType::Int64, "int64"));
            return digits_string(sink, n);
        }
        case ScalarType::UInt64:
        case ScalarType::Fixed64: {
            QX_TRY_ASSIGN(std::uint64_t n, uint64_of(v));
            return digits_string(sink, n);
        }
        case ScalarType::Bool:
            if (v != Py_True && v != Py_False) return type_error_expected("expected bool", class_of(v));
            return sink.bool_value(v == Py_True);
        case ScalarType::String:
            if (!PyUnicode_Check(v)) return type_error_expected("expected str", class_of(v));
            return sink.string_value(v);
        case ScalarType::Bytes: {
            QX_TRY_ASSIGN(BytesView bytes, to_bytes_view(v));
            return sink.bytes_value(bytes.view());
        }
    }
    return panic("unknown scalar type");
}

template <JsonSink S>
Status write_double(PyObject* value, double x, S& sink) noexcept {
    if (std::isnan(x)) return sink.ascii_string_value("NaN");
    if (std::isinf(x)) return sink.ascii_string_value(x > 0 ? "Infinity" : "-Infinity");
    // The object itself: a float by its repr rules, an int by its digits;
    // anything else that converts (a Decimal) by its double's text.
    return sink.number_value(value);
}

template <JsonSink S>
Status write_enum_value(const EnumTable& table, PyObject* v, S& sink, bool as_ints) noexcept {
    if constexpr (S::kWritesInPlace) {
        if (quick_enum(sink, table, v, as_ints, nullptr)) [[likely]] return ok();
    }
    if (PyBool_Check(v) || !PyLong_Check(v)) {
        return make_error(PyExc_TypeError, "expected int for enum %U, got %S", table.full_name.get(), class_of(v));
    }
    int overflow;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && overflow == 0 && PyErr_Occurred()) return fetch_error();
    if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
        if (table.open) return sink.number_value(v);
        return make_error(PyExc_ValueError, "invalid enum value %S for enum %U", v, table.full_name.get());
    }
    auto number = static_cast<std::int32_t>(x);
    PyObject* name = table.json_name(number);
    if (name == nullptr && !table.open) {
        return make_error(PyExc_ValueError, "invalid enum value %d for enum %U", static_cast<int>(number),
                          table.full_name.get());
    }
    if (table.is_null_value) return sink.null_value();
    if (as_ints || name == nullptr) return sink.integer_value(number);
    return sink.string_value(name);
}

template <JsonSink S>
Status write_message_value(MessageHandle& handle, PyObject* v, S& sink, const JsonWriteOptions& o,
                           std::uint32_t depth) noexcept {
    PyObject* cls = handle.cls.get();
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(v) == tp) [[likely]] {
        // An instance of exactly the handle's class: once the class is known
        // to derive from NativeMessage, its marshaler is at hand.
        MessageMarshaler* inner = native_layout_marshaler(handle);
        if (inner != nullptr && native(v)->marshaler == inner) [[likely]] {
            return write_json_message(*inner, v, sink, o, depth + 1);
        }
    } else {
        int r = PyObject_IsInstance(v, cls);
        if (r < 0) return fetch_error();
        if (r == 0) {
            QX_TRY_ASSIGN(MessageMarshaler* want, resolve_handle(handle));
            return make_error(PyExc_TypeError, "expected '%s', got %S", want->full_name.c_str(), class_of(v));
        }
    }
    QX_TRY(as_native_message(v));
    // Its own class's tables: an instance of a subclass is written with them.
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(v));
    return write_json_message(*m, v, sink, o, depth + 1);
}

template <JsonSink S>
Status write_element(const ElementKind& e, PyObject* v, S& sink, const JsonWriteOptions& o,
                     std::uint32_t depth) noexcept {
    if constexpr (!S::kWritesInPlace) {
        if (PyObject* json = plain_value(e, v, o.print_enums_as_ints)) [[likely]] {
            Ref held = Ref::steal(json);
            return sink.attach_value(json);
        }
        if (PyErr_Occurred()) return fetch_error();
    }
    switch (e.tag) {
        case ElementKind::Tag::Scalar:
            return write_scalar(e.scalar, v, sink);
        case ElementKind::Tag::Enum:
            return write_enum_value(*e.enum_table, v, sink, o.print_enums_as_ints);
        case ElementKind::Tag::Message:
            return write_message_value(*e.handle, v, sink, o, depth);
    }
    return panic("unknown element kind");
}

template <JsonSink S>
Status write_json_fields(const MessageMarshaler& m, PyObject* message, S& sink, const JsonWriteOptions& o,
                         std::uint32_t depth) noexcept {
    JsonStep<S> step{sink, o, depth};
    QX_TRY(walk_fields<false>(m, message, o.always_emit_implicit, step));
    if (o.registry == nullptr) return ok();
    return write_extensions(m, message, sink, o, depth);
}

template <JsonSink S>
Status write_json_message(const MessageMarshaler& m, PyObject* message, S& sink, const JsonWriteOptions& o,
                          std::uint32_t depth) noexcept {
    if (depth > kMaxRecursionDepth) [[unlikely]] return serialize_depth_exceeded();
    StackGuard guard;
    QX_TRY(guard.enter(" while serializing message", depth));
    if (m.wkt != nullptr) [[unlikely]] return write_well_known(m, *m.wkt, message, sink, o, depth);
    QX_TRY(sink.begin_object());
    QX_TRY(write_json_fields(m, message, sink, o, depth));
    return sink.end_object();
}

#define QX_JSON_WRITERS(S)                                                                                        \
    template Status write_json_message<S>(const MessageMarshaler&, PyObject*, S&, const JsonWriteOptions&,        \
                                          std::uint32_t) noexcept;                                                \
    template Status write_json_fields<S>(const MessageMarshaler&, PyObject*, S&, const JsonWriteOptions&,         \
                                         std::uint32_t) noexcept;                                                 \
    template Status write_scalar<S>(ScalarType, PyObject*, S&) noexcept;                                          \
    template Status write_double<S>(PyObject*, double, S&) noexcept;                                              \
    template Status write_enum_value<S>(const EnumTable&, PyObject*, S&, bool) noexcept;                          \
    template Status write_message_value<S>(MessageHandle&, PyObject*, S&, const JsonWriteOptions&,                \
                                           std::uint32_t) noexcept;                                               \
    template Status write_element<S>(const ElementKind&, PyObject*, S&, const JsonWriteOptions&, std::uint32_t) noexcept;

QX_JSON_WRITERS(JsonTextWriter)
QX_JSON_WRITERS(JsonValueBuilder)

#undef QX_JSON_WRITERS

}  // namespace qx
