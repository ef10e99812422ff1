#include "json_sink/wkt_writer.h"

#include <cmath>

#include "descriptor/field_spec.h"
#include "json_sink/text_writer.h"
#include "json_sink/value_builder.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/walk.h"
#include "module/wire.h"
#include "nativemessage/convert.h"
#include "nativemessage/native_message.h"
#include "nativemessage/registry_type.h"
#include "oneof/oneof.h"
#include "parser/parser.h"
#include "wkt_registry/field_mask_text.h"
#include "wkt_registry/time_text.h"
#include "wkt_registry/type_url.h"

namespace qx {

namespace {

using Kind = WellKnownType::Kind;

// Timestamp and Duration: two ints formatted straight into the sink, with
// no Python object made on the way.
template <JsonSink S>
Status write_seconds_nanos(const WellKnownType& w, PyObject* message, S& sink) noexcept {
    QX_TRY_ASSIGN(std::int64_t seconds, read_int64_slot(message, w.slot_a));
    QX_TRY_ASSIGN(std::int32_t nanos, read_int32_slot(message, w.slot_b));
    TimeText text;
    TimeTextError e = w.kind == Kind::Timestamp ? format_timestamp(seconds, nanos, text)
                                                : format_duration(seconds, nanos, text);
    if (e != TimeTextError::kNone) [[unlikely]] return make_error(PyExc_ValueError, "%s", time_text_reason(e));
    return sink.ascii_string_value(text.view());
}

// The paths in lowerCamelCase joined by ",", refused whole when one of them
// would not convert back.
template <JsonSink S>
Status write_field_mask(const WellKnownType& w, PyObject* message, S& sink) noexcept {
    QX_TRY_ASSIGN(Ref paths, read_slot(w.slot_a, message));
    if (!PyList_Check(paths.get())) return downcast_error(paths.get(), "list");
    RawString out;
    QX_TRY(for_each_list_item(paths.get(), [&](PyObject* path) noexcept -> Status {
        if (!PyUnicode_Check(path)) return downcast_error(path, "str");
        QX_TRY_ASSIGN(std::string_view text, utf8_of(path));
        if (!is_reversible_field_mask_path(text)) {
            return make_error(PyExc_ValueError, "invalid FieldMask path: lowerCamelCase of %U is irreversible", path);
        }
        snake_to_lower_camel(text, out);
        out.push_back(',');
        return ok();
    }));
    if (!out.empty()) out.pop_back();
    // Reversible paths are lower-case ASCII, digits and "_", or "*": their
    // lowerCamelCase needs no escape.
    return sink.ascii_string_value(out);
}

template <JsonSink S>
Status write_struct(const WellKnownType& w, PyObject* message, S& sink, const JsonWriteOptions& o,
                    std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(Ref fields, read_slot(w.slot_a, message));
    if (!PyDict_Check(fields.get())) return downcast_error(fields.get(), "dict");
    QX_TRY(sink.begin_object());
    // Every value is a message, written outside the dict's critical section;
    // a dict resized meanwhile ends the write with the walk's error.
    QX_TRY(for_each_entry(
        fields.get(), [](PyObject*, PyObject*) noexcept { return false; },
        [&](PyObject* key, PyObject* value) noexcept -> Status {
            if (!PyUnicode_Check(key)) return downcast_error(key, "str");
            QX_TRY(sink.object_key(key));
            return write_message_value(*w.handle, value, sink, o, depth);
        }));
    return sink.end_object();
}

template <JsonSink S>
Status write_list_value(const WellKnownType& w, PyObject* message, S& sink, const JsonWriteOptions& o,
                        std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(Ref values, read_slot(w.slot_a, message));
    if (!PyList_Check(values.get())) return downcast_error(values.get(), "list");
    QX_TRY(sink.begin_array());
    QX_TRY(for_each_list_item(values.get(), [&](PyObject* value) noexcept {
        return write_message_value(*w.handle, value, sink, o, depth);
    }));
    return sink.end_array();
}

Error value_not_set() noexcept { return make_error(PyExc_ValueError, "value must have exactly one field set"); }

// The members of Value's oneof by their fixed names, whatever the local
// names of a particular type are.
enum class ValueMember : std::uint8_t { Null, Number, String, Bool, Struct, List, Unknown };

ValueMember value_member(PyObject* field) noexcept {
    static constexpr std::string_view kNames[] = {"null_value", "number_value", "string_value",
                                                  "bool_value", "struct_value", "list_value"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        // Never fails: a str that UTF-8 cannot encode equals no name.
        if (PyUnicode_EqualToUTF8AndSize(field, kNames[i].data(), static_cast<Py_ssize_t>(kNames[i].size()))) {
            return static_cast<ValueMember>(i);
        }
    }
    return ValueMember::Unknown;
}

template <JsonSink S>
Status write_value(const WellKnownType& w, PyObject* message, S& sink, const JsonWriteOptions& o,
                   std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(Ref group, read_slot(w.slot_a, message));
    if (!is_oneof(group.get())) return value_not_set();
    // A Oneof never changes: its members live as long as it does.
    auto* one = reinterpret_cast<OneofObject*>(group.get());
    if (!PyUnicode_Check(one->field)) return downcast_error(one->field, "str");
    PyObject* v = one->value;
    switch (value_member(one->field)) {
        case ValueMember::Null:
            return sink.null_value();
        case ValueMember::Number: {
            double x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) return fetch_error();
            if (!std::isfinite(x)) return make_error(PyExc_ValueError, "value cannot be NaN or Infinity");
            return sink.number_value(v);
        }
        case ValueMember::String:
            if (!PyUnicode_Check(v)) return downcast_error(v, "str");
            return sink.string_value(v);
        case ValueMember::Bool: {
            QX_TRY_ASSIGN(bool b, convert_bool(v));
            return sink.bool_value(b);
        }
        case ValueMember::Struct:
            return write_message_value(*w.handle, v, sink, o, depth);
        case ValueMember::List:
            return write_message_value(*w.handle2, v, sink, o, depth);
        case ValueMember::Unknown:
            break;
    }
    return value_not_set();
}

// A wrapper is its one value, also when that is the zero value.
template <JsonSink S>
Status write_wrapper(const WellKnownType& w, PyObject* message, S& sink) noexcept {
    QX_TRY_ASSIGN(Ref value, read_slot(w.slot_a, message));
    return write_scalar(w.wrapper_scalar, value.get(), sink);
}

// "@type", then the payload parsed from `value`: its own form under "value"
// when it has one, else its members beside "@type". The depth counts on
// through payloads, so Any inside Any inside ... ends at the depth limit.
template <JsonSink S>
Status write_any(const MessageMarshaler& m, const WellKnownType& w, PyObject* message, S& sink,
                 const JsonWriteOptions& o, std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(Ref url, read_slot(w.slot_a, message));
    if (!PyUnicode_Check(url.get())) return downcast_error(url.get(), "str");
    QX_TRY_ASSIGN(std::string_view url_text, utf8_of(url.get()));
    if (url_text.empty()) {
        // No type and no bytes: the empty Any. Bytes without a type cannot
        // be written and are never dropped: refused as bytes of a type the
        // registry does not know. `value` counts as holding something when
        // the binary encoder would write it.
        QX_TRY_ASSIGN(Ref value, read_slot(w.slot_b, message));
        int holds = PyObject_IsTrue(value.get());
        if (holds < 0) return fetch_error();
        if (holds == 0) {
            QX_TRY(sink.begin_object());
            return sink.end_object();
        }
    }
    if (o.registry == nullptr) return make_error(PyExc_ValueError, "any \"%U\" is not in the type registry", url.get());
    if (url_text.empty()) return make_error(PyExc_ValueError, "any: \"%U\" is not in the type registry", url.get());
    std::string_view name = type_url_name(url_text);
    if (name.empty()) return make_error(PyExc_ValueError, "invalid type url: %U", url.get());
    QX_TRY_ASSIGN(RegistryMessageType type, resolve_message_type(o.registry, name, *m.state));
    if (!type.cls) return make_error(PyExc_ValueError, "any: \"%U\" is not in the type registry", url.get());

    QX_TRY_ASSIGN(Ref value, read_slot(w.slot_b, message));
    ByteView bytes;
    // The downcast text naming both classes the value may be.
    if (!bytes_or_bytearray_view(value.get(), bytes)) return downcast_error(value.get(), "bytes' or 'bytearray");
    const MessageMarshaler& pm = *type.marshaler;
    QX_TRY_ASSIGN(Ref payload, parse_new_message(pm, type.cls.get(), std::move(bytes), false));

    QX_TRY(sink.begin_object());
    QX_TRY(sink.static_key("@type"));
    QX_TRY(sink.static_string_value(url_text));
    if (pm.wkt != nullptr) {
        QX_TRY(sink.static_key("value"));
        QX_TRY(write_json_message(pm, payload.get(), sink, o, depth + 1));
    } else {
        // write_json_message is not on this road: the payload's level is checked here.
        if (depth + 1 > kMaxRecursionDepth) [[unlikely]] return serialize_depth_exceeded();
        QX_TRY(write_json_fields(pm, payload.get(), sink, o, depth + 1));
    }
    return sink.end_object();
}

}  // namespace

template <JsonSink S>
Status write_well_known(const MessageMarshaler& m, const WellKnownType& w, PyObject* message, S& sink,
                        const JsonWriteOptions& o, std::uint32_t depth) noexcept {
    switch (w.kind) {
        case Kind::Timestamp:
        case Kind::Duration: return write_seconds_nanos(w, message, sink);
        case Kind::Any: return write_any(m, w, message, sink, o, depth);
        case Kind::FieldMask: return write_field_mask(w, message, sink);
        case Kind::Struct: return write_struct(w, message, sink, o, depth);
        case Kind::ListValue: return write_list_value(w, message, sink, o, depth);
        case Kind::Value: return write_value(w, message, sink, o, depth);
        case Kind::Wrapper: return write_wrapper(w, message, sink);
    }
    return panic("unknown well-known type");
}

template Status write_well_known<JsonTextWriter>(const MessageMarshaler&, const WellKnownType&, PyObject*,
                                                 JsonTextWriter&, const JsonWriteOptions&, std::uint32_t) noexcept;
template Status write_well_known<JsonValueBuilder>(const MessageMarshaler&, const WellKnownType&, PyObject*,
                                                   JsonValueBuilder&, const JsonWriteOptions&, std::uint32_t) noexcept;

}  // namespace qx
