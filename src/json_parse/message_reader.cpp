// The message level of JSON reading: list and map fields, the object merge
// by JSON name or proto name, extension keys through the registry, and
// read_json_message. Every routine is a template over the JsonSource,
// instantiated here for JSON text and for trees of Python values.
#include "json_parse/message_reader.h"

#include <cstring>

#include "descriptor/field_spec.h"
#include "descriptor/key_table.h"
#include "descriptor/well_known.h"
#include "json_parse/enum_reader.h"
#include "json_parse/pending_items.h"
#include "json_parse/py_values.h"
#include "json_parse/scalar_reader.h"
#include "json_parse/wkt_reader.h"
#include "module/errors.h"
#include "module/stack_guard.h"
#include "module/wire.h"
#include "nativemessage/convert.h"
#include "nativemessage/field_access.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// ---- errors ------------------------------------------------------------------------------

// TypeError "cannot decode {} from JSON: {}" for a plain message whose value
// is not an object: the class's qualified name and str() of the value.
template <class S>
[[gnu::cold, gnu::noinline]] Error not_an_object(S& source, const MessageMarshaler& m) noexcept {
    QX_TRY_ASSIGN(Ref value, source.read_json_value());
    QX_TRY_ASSIGN(Ref qualname, checked(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(m.cls.get()))));
    QX_TRY_ASSIGN(Ref shown, checked(PyObject_Str(value.get())));
    return make_error(PyExc_TypeError, "cannot decode %U from JSON: %U", qualname.get(), shown.get());
}

[[gnu::cold]] Error unknown_key_error(const MessageMarshaler& m, std::string_view key) noexcept {
    QX_TRY_ASSIGN(Ref k, str_from_utf8(key));
    return make_error(PyExc_ValueError, "cannot decode %s from JSON: key: '%U' is unknown", m.full_name.c_str(),
                      k.get());
}

[[gnu::cold]] Error field_table_lookup_failed() noexcept {
    return make_error(PyExc_ValueError, "field table lookup failed");
}

enum class Role : std::uint8_t { ListItem, MapValue };

// A null where an element cannot take one: consumed, then refused.
template <class S>
[[gnu::cold, gnu::noinline]] Error null_element(const FieldContext& ctx, S& source, Role role) noexcept {
    QX_TRY(source.read_null());
    return field_error(ctx, role == Role::ListItem ? "unexpected null value for list item"
                                                   : "unexpected null value for map value",
                       kValueError);
}

inline bool is_value_type(const MessageMarshaler& m) noexcept {
    return m.wkt != nullptr && m.wkt->kind == WellKnownType::Kind::Value;
}

// ---- nested messages ---------------------------------------------------------------------

// A message already stored in a field, merged into: it must be a
// NativeMessage whose class the type's slots fit.
Status check_existing_message(PyObject* value, const MessageHandle& h, const MessageMarshaler& vm) noexcept {
    PyTypeObject* tp = Py_TYPE(value);
    auto* want = reinterpret_cast<PyTypeObject*>(h.cls.get());
    if (tp == want && h.cls.get() == vm.cls.get()) [[likely]] return ok();
    QX_TRY(as_native_message(value));
    auto* mcls = reinterpret_cast<PyTypeObject*>(vm.cls.get());
    if (PyType_IsSubtype(tp, want) && PyType_IsSubtype(tp, mcls)) return ok();
    return downcast_error(value, want);
}

// ---- elements, lists and maps ------------------------------------------------------------

// One list item or map value by its kind; an empty Ref for an enum name or
// number the enum does not define, under ignore_unknown_fields.
template <class S>
Result<Ref> read_element(const FieldContext& ctx, const ElementKind& k, S& source, const JsonReadOptions& options,
                         std::uint32_t depth, Role role) noexcept {
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    switch (k.tag) {
    case ElementKind::Tag::Scalar:
        if (kind == JsonKind::Null) [[unlikely]] return null_element(ctx, source, role);
        return read_scalar_as(ctx, source, k.scalar, kind);
    case ElementKind::Tag::Enum:
        if (kind == JsonKind::Null && !k.enum_table->is_null_value) [[unlikely]] return null_element(ctx, source, role);
        return read_enum(*k.enum_table, source, options);
    case ElementKind::Tag::Message: {
        QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(*k.handle));
        if (kind == JsonKind::Null && !is_value_type(*vm)) [[unlikely]] return null_element(ctx, source, role);
        return read_new_message(source, *k.handle, *vm, options, depth + 1);
    }
    }
    return panic("read_element: unknown element kind");
}

// The items of an array, read into `items`.
template <class S>
Status read_list_items(const FieldContext& ctx, const ElementKind& k, S& source, const JsonReadOptions& options,
                       std::uint32_t depth, PendingItems& items) noexcept {
    return source.for_each_item([&]() -> Status {
        QX_TRY_ASSIGN(Ref item, read_element(ctx, k, source, options, depth, Role::ListItem));
        if (item) items.push(std::move(item));
        return ok();
    });
}

// A map key from the text of a member's key: "true" or "false" for bool
// keys, the text itself for string keys, an int for the integer types (not
// range-checked: that is the encoder's business).
template <class S>
Result<Ref> map_key_from_json(const FieldContext& ctx, S& source, ScalarType key_type, std::string_view text) noexcept {
    switch (key_type) {
    case ScalarType::String:
        return source.key_str(text);
    case ScalarType::Bool:
        if (text == "true") return Ref::borrow(Py_True);
        if (text == "false") return Ref::borrow(Py_False);
        {
            QX_TRY_ASSIGN(Ref s, str_from_utf8(text));
            QX_TRY_ASSIGN(Ref message, checked(PyUnicode_FromFormat("unexpected bool map key value %U", s.get())));
            return field_error(ctx, message.get(), kValueError);
        }
    default:
        return integer_from_json_string(ctx, text);
    }
}

template <class S>
Status read_map_entries(const FieldContext& ctx, const Field& f, S& source, const JsonReadOptions& options,
                        std::uint32_t depth, PyObject* dict) noexcept {
    return source.for_each_member([&](std::string_view key_text) -> Status {
        QX_TRY_ASSIGN(Ref key, map_key_from_json(ctx, source, f.key, key_text));
        QX_TRY_ASSIGN(Ref value, read_element(ctx, f.elem, source, options, depth, Role::MapValue));
        if (!value) return ok();
        return checked_status(PyDict_SetItem(dict, key.get(), value.get()));
    });
}

// ---- extensions --------------------------------------------------------------------------

enum class ExtensionMatch : std::uint8_t { Unknown, OtherMessage, Mine };

// registry.extension(name) for a bracketed key, and whether the extension
// extends this message type.
Result<ExtensionMatch> match_extension(const MessageMarshaler& m, PyObject* registry, std::string_view key,
                                       Ref& ext) noexcept {
    QX_TRY_ASSIGN(Ref name, str_from_utf8(key.substr(1, key.size() - 2)));
    QX_TRY_ASSIGN(ext, checked(PyObject_CallMethodOneArg(registry, m.state->name(Name::extension), name.get())));
    if (ext.get() == Py_None) return ExtensionMatch::Unknown;
    QX_TRY_ASSIGN(Ref extendee, checked(PyObject_GetAttrString(ext.get(), "extendee")));
    QX_TRY_ASSIGN(Ref type_name, checked(PyObject_GetAttr(extendee.get(), m.state->name(Name::type_name))));
    if (!PyUnicode_Check(type_name.get())) return downcast_error(type_name.get(), "str");
    QX_TRY_ASSIGN(std::string_view text, utf8_of(type_name.get()));
    return text == std::string_view(m.full_name) ? ExtensionMatch::Mine : ExtensionMatch::OtherMessage;
}

// What read_extension_value needs of the extension object, read before the
// value is looked at.
struct ExtensionInfo {
    Ref key;          // ext.type: the message's item key
    RawString name;   // ext.type_name: the name in error texts
    ValueKind kind;   // of ext.value
};

Result<ExtensionInfo> extension_info(const MessageMarshaler& m, PyObject* ext) noexcept {
    const ModuleState& st = *m.state;
    ExtensionInfo info;
    QX_TRY_ASSIGN(info.key, get_attr(ext, st, Name::type));
    QX_TRY_ASSIGN(Ref type_name, get_attr(ext, st, Name::type_name));
    if (!PyUnicode_Check(type_name.get())) return downcast_error(type_name.get(), "str");
    QX_TRY_ASSIGN(std::string_view text, utf8_of(type_name.get()));
    info.name.assign(text);
    QX_TRY_ASSIGN(Ref value, get_attr(ext, st, Name::value));
    QX_TRY_ASSIGN(info.kind, read_field_value_kind(value.get(), m.state));
    return info;
}

// The value of a bracketed key that names an extension of the message,
// assigned to message[ext.type] (a null deletes that item instead): a
// message is always a new instance, a list always a new list.
template <class S>
Status read_extension_value(const MessageMarshaler& m, PyObject* message, PyObject* ext, S& source,
                            const JsonReadOptions& options, std::uint32_t depth) noexcept {
    QX_TRY_ASSIGN(ExtensionInfo info, extension_info(m, ext));
    if (info.kind.tag == ValueKind::Tag::Map) {
        return make_error(PyExc_ValueError, "map extensions are not supported");
    }
    const FieldContext ctx = FieldContext::extension(info.name);
    const ElementKind& k = info.kind.elem;
    PyObject* key = info.key.get();
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    Ref value;
    switch (info.kind.tag) {
    case ValueKind::Tag::Scalar: {
        if (kind == JsonKind::Null) break;
        QX_TRY_ASSIGN(value, read_scalar_as(ctx, source, k.scalar, kind));
        break;
    }
    case ValueKind::Tag::Enum: {
        if (kind == JsonKind::Null && !k.enum_table->is_null_value) break;
        QX_TRY_ASSIGN(value, read_enum(*k.enum_table, source, options));
        if (!value) return ok();
        break;
    }
    case ValueKind::Tag::Message: {
        QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(*k.handle));
        if (kind == JsonKind::Null && !is_value_type(*vm)) break;
        QX_TRY_ASSIGN(value, read_new_message(source, *k.handle, *vm, options, depth + 1));
        break;
    }
    case ValueKind::Tag::List: {
        if (kind == JsonKind::Null) return source.read_null();  // what the message holds stays
        if (kind != JsonKind::Array) return wrong_json_kind(ctx, source, "expected list got ");
        PendingItems items;
        QX_TRY(read_list_items(ctx, k, source, options, depth, items));
        QX_TRY_ASSIGN(value, items.take_list());
        break;
    }
    case ValueKind::Tag::Map:
        break;  // refused above
    }
    if (!value) {
        QX_TRY(source.read_null());
        return checked_status(PyObject_DelItem(message, key));
    }
    return checked_status(PyObject_SetItem(message, key, value.get()));
}

// ---- the object merge --------------------------------------------------------------------

// The field numbers one JSON object has applied, for the fields whose
// repetition resets them (lists, maps, messages outside a oneof).
class SeenFields {
public:
    // True when the number was not there yet.
    bool insert(std::uint32_t number) noexcept {
        if (number < 64 * kWords) {
            std::uint64_t bit = std::uint64_t{1} << (number & 63);
            std::uint64_t& w = low_[number >> 6];
            bool fresh = (w & bit) == 0;
            w |= bit;
            return fresh;
        }
        for (std::uint32_t n : high_) {
            if (n == number) return false;
        }
        high_.push_back(number);
        return true;
    }

private:
    static constexpr std::uint32_t kWords = 4;
    std::uint64_t low_[kWords] = {};
    Vec<std::uint32_t> high_;
};

// One JSON object merged into one message of a plain type.
template <class S>
class ObjectMerge {
public:
    ObjectMerge(S& source, const MessageMarshaler& m, PyObject* message, const JsonReadOptions& options,
                std::uint32_t depth, bool unshared) noexcept
        : source_(source),
          m_(m),
          keys_(json_key_table(m)),
          message_(message),
          options_(options),
          depth_(depth),
          unshared_(unshared) {}

    Status run() noexcept {
        return source_.for_each_member([this](std::string_view key) -> Status { return member(key); });
    }

private:
    Status member(std::string_view key) noexcept {
        if (const Field* f = find_json_key(m_, keys_, next_key_, key)) [[likely]] return field_value(*f);
        // The key table leaves out texts whose number the field table lacks.
        if (m_.name_index.size() != 0 && m_.name_index.find(key) != nullptr) [[unlikely]] {
            return field_table_lookup_failed();
        }
        return other_key(key);
    }

    [[gnu::noinline]] Status other_key(std::string_view key) noexcept {
        if (options_.registry != nullptr && key.size() >= 2 && key.front() == '[' && key.back() == ']') {
            Ref ext;
            QX_TRY_ASSIGN(ExtensionMatch match, match_extension(m_, options_.registry, key, ext));
            if (match == ExtensionMatch::Mine) {
                // The message's own item assignment will see it: it gets its
                // defaults now, and is no longer ours alone.
                if (unshared_) {
                    QX_TRY(fill_missing_defaults(m_, message_));
                    unshared_ = false;
                }
                return read_extension_value(m_, message_, ext.get(), source_, options_, depth_);
            }
            // An extension of another message type is passed over silently.
            if (match == ExtensionMatch::OtherMessage) return source_.skip_value();
        }
        if (options_.ignore_unknown_fields) return source_.skip_value();
        return unknown_key_error(m_, key);
    }

    Status field_value(const Field& f) noexcept {
        const FieldContext ctx = FieldContext::field(m_, f.name.get());
        if (f.kind == FieldKind::Single) {
            switch (f.elem.tag) {
            case ElementKind::Tag::Scalar: return scalar_field(ctx, f);
            case ElementKind::Tag::Enum: return enum_field(f);
            case ElementKind::Tag::Message: return message_field(f);
            }
        }
        // A list or map given twice in one object keeps only the later value.
        if (!seen_.insert(f.number)) QX_TRY(reset_field(f));
        QX_TRY_ASSIGN(JsonKind kind, source_.peek_kind());
        if (kind == JsonKind::Null) return source_.read_null();
        const bool is_list = f.kind == FieldKind::List;
        if (kind != (is_list ? JsonKind::Array : JsonKind::Object)) [[unlikely]] {
            return wrong_json_kind(ctx, source_, is_list ? "expected list got " : "expected dict got ");
        }
        if (is_list) return list_value(ctx, f);
        Ref current;
        if (unshared_) {
            QX_TRY_ASSIGN(PyObject* dict, container_unshared(f, message_));
            current = Ref::borrow(dict);
        } else {
            QX_TRY_ASSIGN(current, read_slot(f.slot, message_));
        }
        if (!PyDict_Check(current.get())) [[unlikely]] return downcast_error(current.get(), "dict");
        return read_map_entries(ctx, f, source_, options_, depth_, current.get());
    }

    // The array's items are appended to the field's list after whatever it
    // holds. A message of this read's own whose list is still to come gets
    // one made at its final size.
    Status list_value(const FieldContext& ctx, const Field& f) noexcept {
        Ref list;
        if (unshared_) {
            QX_TRY_ASSIGN(list, read_field_unshared(f, message_));
        } else {
            QX_TRY_ASSIGN(list, read_slot(f.slot, message_));
        }
        if (list && !PyList_Check(list.get())) [[unlikely]] return downcast_error(list.get(), "list");
        PendingItems items;
        Status walked = read_list_items(ctx, f.elem, source_, options_, depth_, items);
        if (!list) {
            // On failure the message is dropped by the read that made it.
            if (!walked.ok()) return walked;
            QX_TRY_ASSIGN(Ref made, items.take_list());
            return store_field_unshared(f, message_, made.get(), false);
        }
        // Also after a failure: the items read before it stay.
        Status appended = items.append_to(list.get());
        if (!walked.ok()) return walked;
        return appended;
    }

    Status store(const Field& f, PyObject* value) noexcept {
        if (unshared_) return store_field_unshared(f, message_, value, f.marks_presence);
        return store_field(f, message_, value, f.marks_presence);
    }

    Status scalar_field(const FieldContext& ctx, const Field& f) noexcept {
        QX_TRY_ASSIGN(JsonKind kind, source_.peek_kind());
        if (kind == JsonKind::Null) [[unlikely]] {
            QX_TRY(source_.read_null());
            // A oneof keeps whatever it holds, even this very member.
            if (f.in_oneof()) return ok();
            QX_TRY_ASSIGN(Ref zero, scalar_default(f.elem.scalar));
            return clear_for_null(f, zero.get());
        }
        QX_TRY_ASSIGN(Ref v, read_scalar_as(ctx, source_, f.elem.scalar, kind));
        return store(f, v.get());
    }

    Status enum_field(const Field& f) noexcept {
        const EnumTable& t = *f.elem.enum_table;
        QX_TRY_ASSIGN(JsonKind kind, source_.peek_kind());
        if (kind == JsonKind::Null && !t.is_null_value) [[unlikely]] {
            QX_TRY(source_.read_null());
            return clear_for_null(f, t.default_member.get());
        }
        QX_TRY_ASSIGN(Ref v, read_enum(t, source_, options_));
        if (!v) return ok();  // not defined by the enum, and ignored
        return store(f, v.get());
    }

    Status message_field(const Field& f) noexcept {
        // Outside a oneof a repeated key reads into a new message; a oneof
        // member merges into the one its group still holds.
        if (!f.in_oneof() && !seen_.insert(f.number)) QX_TRY(reset_field(f));
        const MessageHandle& h = *f.elem.handle;
        QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(*f.elem.handle));
        QX_TRY_ASSIGN(JsonKind kind, source_.peek_kind());
        if (kind == JsonKind::Null && !is_value_type(*vm)) [[unlikely]] {
            QX_TRY(source_.read_null());
            return clear_for_null(f, Py_None);
        }
        Ref current;
        if (unshared_) {
            QX_TRY_ASSIGN(current, read_field_unshared(f, message_));
        } else {
            QX_TRY_ASSIGN(current, read_field(f, message_));
        }
        if (!current || current.get() == Py_None) {
            QX_TRY_ASSIGN(current, read_new_message(source_, h, *vm, options_, depth_ + 1));
        } else {
            QX_TRY(check_existing_message(current.get(), h, *vm));
            QX_TRY(read_json_message(source_, *vm, current.get(), options_, depth_ + 1));
        }
        return store(f, current.get());
    }

    // A JSON null for a singular field: a oneof member's group is cleared
    // when it holds this member; any other field gets `value` and loses its
    // presence bit.
    Status clear_for_null(const Field& f, PyObject* value) noexcept {
        if (f.in_oneof()) {
            QX_TRY_ASSIGN(Ref mine, unshared_ ? read_field_unshared(f, message_) : read_field(f, message_));
            if (!mine) return ok();
            return write_slot(f.group_slot, message_, Py_None);
        }
        QX_TRY(write_slot(f.slot, message_, value));
        native(message_)->presence.set(f.number, false);
        return ok();
    }

    // The field as if the object had not given it yet: a new empty list or
    // dict, or None without presence.
    Status reset_field(const Field& f) noexcept {
        if (f.kind == FieldKind::Single) return clear_for_null(f, Py_None);
        QX_TRY_ASSIGN(Ref fresh, checked(f.kind == FieldKind::List ? PyList_New(0) : PyDict_New()));
        return write_slot(f.slot, message_, fresh.get());
    }

    S& source_;
    const MessageMarshaler& m_;
    const JsonKeyTable& keys_;
    std::size_t next_key_ = 0;  // the field whose key is expected next
    PyObject* message_;
    const JsonReadOptions& options_;
    std::uint32_t depth_;
    // The message was made by this read, no other code holds it yet, and its
    // defaults may still be to come (its empty places read as absent).
    bool unshared_;
    SeenFields seen_;
};

}  // namespace

template <class S>
Result<Ref> read_new_message(S& source, const MessageHandle& h, const MessageMarshaler& vm,
                             const JsonReadOptions& options, std::uint32_t depth) noexcept {
    bool fresh = false;
    QX_TRY_ASSIGN(Ref msg, new_message_with(vm, h.cls.get(), &fresh, true));
    QX_TRY(read_json_message(source, vm, msg.get(), options, depth, fresh));
    if (fresh) QX_TRY(fill_missing_defaults(vm, msg.get()));
    return msg;
}

template <class S>
Status read_json_message(S& source, const MessageMarshaler& m, PyObject* message, const JsonReadOptions& options,
                         std::uint32_t depth, bool unshared) noexcept {
    if (depth > kMaxRecursionDepth) [[unlikely]] return parse_depth_exceeded();
    if (m.wkt != nullptr) [[unlikely]] return read_well_known(source, m, *m.wkt, message, options, depth, unshared);
    QX_TRY_ASSIGN(JsonKind kind, source.peek_kind());
    if (kind != JsonKind::Object) [[unlikely]] return not_an_object(source, m);
    StackGuard guard;
    QX_TRY(guard.enter(" while reading a JSON message", depth));
    return ObjectMerge<S>(source, m, message, options, depth, unshared).run();
}

template Status read_json_message<JsonTextReader>(JsonTextReader&, const MessageMarshaler&, PyObject*,
                                                  const JsonReadOptions&, std::uint32_t, bool) noexcept;
template Status read_json_message<JsonValueReader>(JsonValueReader&, const MessageMarshaler&, PyObject*,
                                                   const JsonReadOptions&, std::uint32_t, bool) noexcept;
template Result<Ref> read_new_message<JsonTextReader>(JsonTextReader&, const MessageHandle&, const MessageMarshaler&,
                                                      const JsonReadOptions&, std::uint32_t) noexcept;
template Result<Ref> read_new_message<JsonValueReader>(JsonValueReader&, const MessageHandle&,
                                                       const MessageMarshaler&, const JsonReadOptions&,
                                                       std::uint32_t) noexcept;

Status read_json_text_argument(PyObject* json, const MessageMarshaler& m, PyObject* message,
                               const JsonReadOptions& options, bool unshared) noexcept {
    QX_TRY_ASSIGN(JsonTextInput input, JsonTextInput::from_argument(json));
    JsonTextReader reader(input);
    QX_TRY(read_json_message(reader, m, message, options, 0, unshared));
    return reader.finish();
}

Status read_json_tree(PyObject* data, const MessageMarshaler& m, PyObject* message, const JsonReadOptions& options,
                      bool unshared) noexcept {
    JsonValueReader reader(data);
    return read_json_message(reader, m, message, options, 0, unshared);
}

namespace {

using JsonReader = Status (*)(PyObject*, const MessageMarshaler&, PyObject*, const JsonReadOptions&, bool) noexcept;

// A new instance of `cls` with its defaults, filled by `read`.
Result<Ref> read_new_instance(JsonReader read, const MessageMarshaler& m, PyObject* cls, PyObject* input,
                              const JsonReadOptions& options) noexcept {
    return new_filled_message(m, cls, [&](PyObject* message, bool fresh) noexcept {
        return read(input, m, message, options, fresh);
    });
}

}  // namespace

Result<Ref> new_message_from_json_text(const MessageMarshaler& m, PyObject* cls, PyObject* json,
                                       const JsonReadOptions& options) noexcept {
    return read_new_instance(read_json_text_argument, m, cls, json, options);
}

Result<Ref> new_message_from_json_tree(const MessageMarshaler& m, PyObject* cls, PyObject* data,
                                       const JsonReadOptions& options) noexcept {
    return read_new_instance(read_json_tree, m, cls, data, options);
}

}  // namespace qx
