#include "json_parse/wkt_reader.h"

#include <string_view>

#include "descriptor/tables.h"
#include "json_parse/message_reader.h"
#include "json_parse/pending_items.h"
#include "json_parse/py_values.h"
#include "json_parse/scalar_reader.h"
#include "module/errors.h"
#include "module/stack_guard.h"
#include "module/storage.h"
#include "nativemessage/convert.h"
#include "nativemessage/native_message.h"
#include "nativemessage/registry_type.h"
#include "oneof/oneof.h"
#include "reverse_buffer/encoder.h"
#include "wkt_registry/field_mask_text.h"
#include "wkt_registry/time_text.h"
#include "wkt_registry/type_url.h"

namespace qx {

namespace {

using Kind = WellKnownType::Kind;

// TypeError "cannot decode {} from JSON: {}": the type's full name and str()
// of the value it cannot take.
[[gnu::cold]] Error cannot_decode(const MessageMarshaler& m, PyObject* value) noexcept {
    QX_TRY_ASSIGN(Ref shown, checked(PyObject_Str(value)));
    return make_error(PyExc_TypeError, "cannot decode %s from JSON: %U", m.full_name.c_str(), shown.get());
}

// The same for the next value, consumed whole.
template <JsonSource S>
[[gnu::cold, gnu::noinline]] Error wrong_kind(S& source, const MessageMarshaler& m) noexcept {
    QX_TRY_ASSIGN(Ref value, source.read_json_value());
    return cannot_decode(m, value.get());
}

// The list or dict a form adds to. A message of this read's own whose
// defaults are deferred may still have an empty place: it gets a new one.
Result<Ref> container_of(const StorageSlot& slot, PyObject* message, bool unshared, bool dict) noexcept {
    if (unshared && slot.kind() == StorageSlot::Kind::Offset && *slot_place(message, slot.byte_offset()) == nullptr) {
        QX_TRY_ASSIGN(Ref made, checked(dict ? PyDict_New() : PyList_New(0)));
        QX_TRY(write_slot(slot, message, made.get()));
        return made;
    }
    return read_slot(slot, message);
}

// ---- Timestamp and Duration ------------------------------------------------------------

[[gnu::cold]] Error time_text_error(const MessageMarshaler& m, TimeTextError e, std::string_view text) noexcept {
    // A Duration's reason is the text it could not read.
    if (e == TimeTextError::kInvalidDuration) {
        QX_TRY_ASSIGN(Ref shown, str_from_utf8(text));
        return make_error(PyExc_ValueError, "cannot decode %s from JSON: %U", m.full_name.c_str(), shown.get());
    }
    return make_error(PyExc_ValueError, "cannot decode %s from JSON: %s", m.full_name.c_str(), time_text_reason(e));
}

template <JsonSource S>
Status read_seconds_nanos(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::String) [[unlikely]] return wrong_kind(source, m);
    QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
    SecondsNanos t;
    TimeTextError e = w.kind == Kind::Timestamp ? parse_timestamp(text, t) : parse_duration(text, t);
    if (e != TimeTextError::kNone) [[unlikely]] return time_text_error(m, e, text);
    QX_TRY_ASSIGN(Ref seconds, checked(PyLong_FromLongLong(t.seconds)));
    QX_TRY(write_slot(w.slot_a, message, seconds.get()));
    QX_TRY_ASSIGN(Ref nanos, checked(PyLong_FromLong(t.nanos)));
    return write_slot(w.slot_b, message, nanos.get());
}

// ---- FieldMask ---------------------------------------------------------------------------

// The comma-separated paths in snake_case, appended to `paths`; the paths
// before one with an underscore stay appended when it is refused.
template <JsonSource S>
Status read_field_mask(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                       bool unshared) noexcept {
    QX_TRY_ASSIGN(Ref paths, container_of(w.slot_a, message, unshared, false));
    if (!PyList_Check(paths.get())) return downcast_error(paths.get(), "list");
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::String) [[unlikely]] return wrong_kind(source, m);
    QX_TRY_ASSIGN(std::string_view text, source.read_string_text());
    if (text.empty()) return ok();
    PendingItems items;
    RawString snake;
    Status read = ok();
    for (std::size_t start = 0;;) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (piece.find('_') != std::string_view::npos) [[unlikely]] {
            read = make_error(PyExc_ValueError, "cannot decode %s from JSON: path names must be lowerCamelCase",
                              m.full_name.c_str());
            break;
        }
        snake.clear();
        read = lower_camel_to_snake(piece, snake);
        if (!read.ok()) break;
        Result<Ref> path = str_from_utf8(snake);
        if (!path.ok()) {
            read = std::move(path).error();
            break;
        }
        items.push(std::move(path).value());
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    Status appended = items.append_to(paths.get());
    if (!read.ok()) return read;
    return appended;
}

// ---- Struct, ListValue, Value ------------------------------------------------------------

template <JsonSource S>
Status read_struct(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                   const JsonReadOptions& options, std::uint32_t depth, bool unshared) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::Object) [[unlikely]] return wrong_kind(source, m);
    QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(*w.handle));
    QX_TRY_ASSIGN(Ref fields, container_of(w.slot_a, message, unshared, true));
    if (!PyDict_Check(fields.get())) return downcast_error(fields.get(), "dict");
    // A key given twice, or one the dict held before, takes the later value.
    return source.for_each_member([&](std::string_view key_text) -> Status {
        QX_TRY_ASSIGN(Ref key, source.key_str(key_text));
        QX_TRY_ASSIGN(Ref value, read_new_message(source, *w.handle, *vm, options, depth + 1));
        return checked_status(PyDict_SetItem(fields.get(), key.get(), value.get()));
    });
}

template <JsonSource S>
Status read_list_value(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                       const JsonReadOptions& options, std::uint32_t depth, bool unshared) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::Array) [[unlikely]] return wrong_kind(source, m);
    QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(*w.handle));
    QX_TRY_ASSIGN(Ref values, container_of(w.slot_a, message, unshared, false));
    if (!PyList_Check(values.get())) return downcast_error(values.get(), "list");
    PendingItems items;
    Status walked = source.for_each_item([&]() -> Status {
        QX_TRY_ASSIGN(Ref value, read_new_message(source, *w.handle, *vm, options, depth + 1));
        items.push(std::move(value));
        return ok();
    });
    // Also after a failure: the elements read before it stay.
    Status appended = items.append_to(values.get());
    if (!walked.ok()) return walked;
    return appended;
}

// The positions of the members in the record's `value_names`.
enum ValueMember : std::uint8_t { kNull, kNumber, kString, kBool, kStruct, kList };

// Whichever JSON value comes, as the one member of the group that holds it.
template <JsonSource S>
Status read_value(S& source, const WellKnownType& w, PyObject* message, const JsonReadOptions& options,
                  std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    Ref value;
    ValueMember member = kNull;
    switch (kind) {
    case JsonKind::Null:
        QX_TRY(source.read_null());
        value = Ref::borrow(w.null_default.get());
        break;
    case JsonKind::Bool: {
        QX_TRY_ASSIGN(bool b, source.read_bool());
        value = Ref::borrow(b ? Py_True : Py_False);
        member = kBool;
        break;
    }
    case JsonKind::Number: {
        QX_TRY_ASSIGN(double d, source.read_float());
        QX_TRY_ASSIGN(value, checked(PyFloat_FromDouble(d)));
        member = kNumber;
        break;
    }
    case JsonKind::String: {
        QX_TRY_ASSIGN(value, source.read_string());
        member = kString;
        break;
    }
    case JsonKind::Array:
    case JsonKind::Object: {
        const bool list = kind == JsonKind::Array;
        MessageHandle& h = list ? *w.handle2 : *w.handle;
        QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(h));
        QX_TRY_ASSIGN(value, read_new_message(source, h, *vm, options, depth + 1));
        member = list ? kList : kStruct;
        break;
    }
    }
    QX_TRY_ASSIGN(Ref one, new_oneof(w.value_names[member].get(), value.get()));
    return write_slot(w.slot_a, message, one.get());
}

// ---- wrappers ----------------------------------------------------------------------------

// The bare scalar, read as a field of the wrapped type would be; null is the
// zero value.
template <JsonSource S>
Status read_wrapper(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    Ref value;
    if (kind == JsonKind::Null) {
        QX_TRY(source.read_null());
        QX_TRY_ASSIGN(value, scalar_default(w.wrapper_scalar));
    } else {
        const FieldContext ctx = FieldContext::field(m, w.wrapper_name.get());
        QX_TRY_ASSIGN(value, read_scalar_as(ctx, source, w.wrapper_scalar, kind));
    }
    return write_slot(w.slot_a, message, value.get());
}

// ---- Any ---------------------------------------------------------------------------------

// The payload is read from a private copy of the object, whose "@type" may
// stand anywhere in it, through the value-tree source. The depth starts
// again at every payload; nesting of Any within Any is bounded by the copy,
// whose nesting read_json_value limits.
template <JsonSource S>
Status read_any(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                const JsonReadOptions& options) noexcept {
    QX_TRY_ASSIGN(Ref body, source.read_json_value());
    if (!PyDict_Check(body.get())) return cannot_decode(m, body.get());
    if (PyDict_GET_SIZE(body.get()) == 0) return ok();

    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(body.get(), "@type", &found) < 0) return fetch_error();
    Ref url = Ref::steal(found);
    std::string_view url_text;
    if (url && PyUnicode_Check(url.get())) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(url.get(), &n);
        if (utf8 == nullptr) PyErr_Clear();  // a lone surrogate: invalid as well
        else url_text = std::string_view(utf8, static_cast<std::size_t>(n));
    }
    if (url_text.empty()) {
        return make_error(PyExc_ValueError, "cannot decode %s from JSON: %S, @type is invalid: %S",
                          m.full_name.c_str(), body.get(), url ? url.get() : Py_None);
    }
    RegistryMessageType type;
    if (options.registry != nullptr) {
        QX_TRY_ASSIGN(type, resolve_message_type(options.registry, type_url_name(url_text), *m.state));
    }
    if (!type.cls) {
        return make_error(PyExc_ValueError, "cannot decode %s from JSON: %U is not in the type registry",
                          m.full_name.c_str(), url.get());
    }
    const MessageMarshaler& pm = *type.marshaler;
    bool fresh = false;
    QX_TRY_ASSIGN(Ref payload, new_message_with(pm, type.cls.get(), &fresh, true));

    // A payload of a special form is the member "value"; any other's members
    // are those beside "@type".
    Ref part;
    if (pm.wkt != nullptr) {
        PyObject* v = nullptr;
        if (PyDict_GetItemStringRef(body.get(), "value", &v) < 0) return fetch_error();
        part = Ref::steal(v);
    }
    if (!part) {
        QX_TRY_ASSIGN(part, checked(PyDict_Copy(body.get())));
        if (PyDict_DelItemString(part.get(), "@type") < 0) return fetch_error();
    }
    JsonValueReader reader(part.get());
    QX_TRY(read_json_message(reader, pm, payload.get(), options, 1, fresh));
    if (fresh) QX_TRY(fill_missing_defaults(pm, payload.get()));

    RawString stored;
    stored.reserve(kDefaultTypeUrlHost.size() + 1 + pm.full_name.size());
    stored.append(kDefaultTypeUrlHost);
    stored.push_back('/');
    stored.append(pm.full_name);
    QX_TRY_ASSIGN(Ref stored_url, str_from_utf8(stored));
    QX_TRY_ASSIGN(Ref bytes, encode_to_bytes(pm, payload.get(), true));
    QX_TRY(write_slot(w.slot_a, message, stored_url.get()));
    return write_slot(w.slot_b, message, bytes.get());
}

// The forms that read messages within them, under the stack guard as the
// object merge is.
template <JsonSource S>
Status read_nesting_form(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                         const JsonReadOptions& options, std::uint32_t depth, bool unshared) noexcept {
    switch (w.kind) {
    case Kind::Any: return read_any(source, m, w, message, options);
    case Kind::Struct: return read_struct(source, m, w, message, options, depth, unshared);
    case Kind::ListValue: return read_list_value(source, m, w, message, options, depth, unshared);
    case Kind::Value: return read_value(source, w, message, options, depth);
    default: return panic("not a nesting well-known type");
    }
}

}  // namespace

template <JsonSource S>
Status read_well_known(S& source, const MessageMarshaler& m, const WellKnownType& w, PyObject* message,
                       const JsonReadOptions& options, std::uint32_t depth, bool unshared) noexcept {
    switch (w.kind) {
    case Kind::Timestamp:
    case Kind::Duration: return read_seconds_nanos(source, m, w, message);
    case Kind::FieldMask: return read_field_mask(source, m, w, message, unshared);
    case Kind::Wrapper: return read_wrapper(source, m, w, message);
    case Kind::Any:
    case Kind::Struct:
    case Kind::ListValue:
    case Kind::Value: {
        // Any counts its depth afresh: Any in Any nests as deep as its body
        // may (1000 levels), more than a small stack holds.
        StackGuard guard;
        QX_TRY(guard.enter(" while reading a JSON message"));
        return read_nesting_form(source, m, w, message, options, depth, unshared);
    }
    }
    return panic("unknown well-known type");
}

template Status read_well_known<JsonTextReader>(JsonTextReader&, const MessageMarshaler&, const WellKnownType&,
                                                PyObject*, const JsonReadOptions&, std::uint32_t, bool) noexcept;
template Status read_well_known<JsonValueReader>(JsonValueReader&, const MessageMarshaler&, const WellKnownType&,
                                                 PyObject*, const JsonReadOptions&, std::uint32_t, bool) noexcept;

}  // namespace qx
