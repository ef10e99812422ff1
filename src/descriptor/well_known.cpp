/*
 * Recognises a message type as a well-known type with a special JSON form, and records the storage
 * slots, handles and names that form needs. detect_well_known_type first requires both the full
 * type name and its file's name to start with the google.protobuf prefixes. It then indexes the
 * field specs by name and dispatches on the full name to one matcher. Each matcher checks that its
 * fields exist with the expected kinds and returns nullptr on any mismatch, so the type is then
 * written as an ordinary message. A spec's index is reused to index the Field list, so both lists
 * must be in the same order.
 */
#include "descriptor/well_known.h"

#include <string_view>

#include "descriptor/field_spec.h"
#include "module/errors.h"

namespace qx {

namespace {

// Both prefixes must match: a type named in this package but declared in a file outside this
// directory gets no special form.
constexpr std::string_view kPackagePrefix = "google.protobuf.";
constexpr std::string_view kFilePrefix = "google/protobuf/";

using NameIndex = TextMap<std::size_t>;

bool is_scalar(const FieldSpec& f, ScalarType t) noexcept {
    return f.kind.tag == ValueKind::Tag::Scalar && f.kind.elem.scalar == t;
}

// When pos is given, it receives the spec's index; callers use that index to pick the Field with
// the same position and its slot.
const FieldSpec* field(const Vec<FieldSpec>& specs, const NameIndex& idx, std::string_view name,
                       std::size_t* pos = nullptr) noexcept {
    const std::size_t* p = idx.find(name);
    if (p == nullptr) return nullptr;
    if (pos) *pos = *p;
    return &specs[*p];
}

// Keeps the storage slots of the two fields at positions a and b, for example seconds and nanos,
// or type_url and value.
WellKnownType* two_slots(WellKnownType::Kind kind, const Vec<Field>& t, std::size_t a, std::size_t b) noexcept {
    auto* w = new_object<WellKnownType>(kind);
    w->slot_a = t[a].slot;
    w->slot_b = t[b].slot;
    return w;
}

WellKnownType* match_seconds_nanos(WellKnownType::Kind kind, const Vec<FieldSpec>& s, const NameIndex& idx,
                                   const Vec<Field>& t) noexcept {
    std::size_t a, b;
    const FieldSpec* seconds = field(s, idx, "seconds", &a);
    const FieldSpec* nanos = field(s, idx, "nanos", &b);
    // The types must match exactly: seconds is int64 and nanos is int32. A Timestamp whose seconds
    // were int32 would not be recognised.
    if (!seconds || !nanos || !is_scalar(*seconds, ScalarType::Int64) || !is_scalar(*nanos, ScalarType::Int32)) return nullptr;
    return two_slots(kind, t, a, b);
}

WellKnownType* match_any(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    std::size_t a, b;
    const FieldSpec* url = field(s, idx, "type_url", &a);
    const FieldSpec* value = field(s, idx, "value", &b);
    if (!url || !value || !is_scalar(*url, ScalarType::String) || !is_scalar(*value, ScalarType::Bytes)) return nullptr;
    return two_slots(WellKnownType::Kind::Any, t, a, b);
}

WellKnownType* match_field_mask(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    std::size_t a;
    const FieldSpec* paths = field(s, idx, "paths", &a);
    // paths must be a list whose elements are strings; a single string field with that name does
    // not match.
    if (!paths || paths->kind.tag != ValueKind::Tag::List || paths->kind.elem.tag != ElementKind::Tag::Scalar ||
        paths->kind.elem.scalar != ScalarType::String)
        return nullptr;
    auto* w = new_object<WellKnownType>(WellKnownType::Kind::FieldMask);
    w->slot_a = t[a].slot;
    return w;
}

WellKnownType* match_struct(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    std::size_t a;
    const FieldSpec* f = field(s, idx, "fields", &a);
    // fields must be a map from string keys to messages; the message type of its values is kept as
    // the handle.
    if (!f || f->kind.tag != ValueKind::Tag::Map || f->kind.key != ScalarType::String ||
        f->kind.elem.tag != ElementKind::Tag::Message)
        return nullptr;
    auto* w = new_object<WellKnownType>(WellKnownType::Kind::Struct);
    w->slot_a = t[a].slot;
    w->handle = f->kind.elem.handle;
    return w;
}

WellKnownType* match_list_value(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    std::size_t a;
    const FieldSpec* f = field(s, idx, "values", &a);
    if (!f || f->kind.tag != ValueKind::Tag::List || f->kind.elem.tag != ElementKind::Tag::Message) return nullptr;
    auto* w = new_object<WellKnownType>(WellKnownType::Kind::ListValue);
    w->slot_a = t[a].slot;
    w->handle = f->kind.elem.handle;
    return w;
}

WellKnownType* match_value(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    static constexpr std::string_view kNames[6] = {"null_value",   "number_value", "string_value",
                                                   "bool_value",   "struct_value", "list_value"};
    std::size_t pos[6];
    const FieldSpec* f[6];
    // The six fields are looked up in the order of kNames, so pos[i] and f[i] match
    // value_names[i]; the first one missing ends the match.
    for (int i = 0; i < 6; ++i) {
        f[i] = field(s, idx, kNames[i], &pos[i]);
        if (f[i] == nullptr) return nullptr;
    }
    if (f[0]->kind.tag != ValueKind::Tag::Enum || !is_scalar(*f[1], ScalarType::Double) ||
        !is_scalar(*f[2], ScalarType::String) || !is_scalar(*f[3], ScalarType::Bool) ||
        f[4]->kind.tag != ValueKind::Tag::Message || f[5]->kind.tag != ValueKind::Tag::Message)
        return nullptr;
    const Field& null_entry = t[pos[0]];
    // null_value must belong to a oneof, because the record keeps that group's slot rather than
    // any field's own slot.
    if (null_entry.group_slot.is_none()) return nullptr;
    auto* w = new_object<WellKnownType>(WellKnownType::Kind::Value);
    w->slot_a = null_entry.group_slot;
    for (int i = 0; i < 6; ++i) w->value_names[i] = f[i]->local_name;
    w->null_default = f[0]->kind.elem.enum_table->default_member;
    w->handle = f[4]->kind.elem.handle;
    w->handle2 = f[5]->kind.elem.handle;
    return w;
}

WellKnownType* match_wrapper(const Vec<FieldSpec>& s, const NameIndex& idx, const Vec<Field>& t) noexcept {
    // Any other type under the prefixes is tried as a wrapper: exactly one field, named value, of
    // any scalar type. A type there with two fields gives nullptr.
    if (s.size() != 1) return nullptr;
    std::size_t a;
    const FieldSpec* f = field(s, idx, "value", &a);
    if (!f || f->kind.tag != ValueKind::Tag::Scalar) return nullptr;
    auto* w = new_object<WellKnownType>(WellKnownType::Kind::Wrapper);
    w->slot_a = t[a].slot;
    w->wrapper_name = f->name;
    w->wrapper_scalar = f->kind.elem.scalar;
    return w;
}

// A descriptor attribute that is not a str fails the build with the downcast error rather than
// being read as text.
Result<std::string_view> str_text(PyObject* obj) noexcept {
    if (!PyUnicode_Check(obj)) return downcast_error(obj, "str");
    return utf8_of(obj);
}

}  // namespace

const char* well_known_type_name(WellKnownType::Kind k) noexcept {
    switch (k) {
        case WellKnownType::Kind::Timestamp: return "Timestamp";
        case WellKnownType::Kind::Duration: return "Duration";
        case WellKnownType::Kind::Any: return "Any";
        case WellKnownType::Kind::FieldMask: return "FieldMask";
        case WellKnownType::Kind::Struct: return "Struct";
        case WellKnownType::Kind::ListValue: return "ListValue";
        case WellKnownType::Kind::Value: return "Value";
        case WellKnownType::Kind::Wrapper: return "wrapper";
    }
    // Reached only for a value outside the listed kinds, since every enumerator returns above.
    return "?";
}

Result<WellKnownType*> detect_well_known_type(PyObject* desc, const Vec<FieldSpec>& specs, const Vec<Field>& table,
                                              const ModuleState& st) noexcept {
    QX_TRY_ASSIGN(Ref type_name, get_attr(desc, st, Name::type_name));
    QX_TRY_ASSIGN(std::string_view name, str_text(type_name.get()));
    // Most types stop here with nullptr, before the file attribute is read.
    if (name.size() < kPackagePrefix.size() || name.substr(0, kPackagePrefix.size()) != kPackagePrefix) return nullptr;
    QX_TRY_ASSIGN(Ref file, get_attr(desc, st, Name::file));
    QX_TRY_ASSIGN(Ref file_name, get_attr(file.get(), st, Name::name));
    QX_TRY_ASSIGN(std::string_view fname, str_text(file_name.get()));
    if (fname.size() < kFilePrefix.size() || fname.substr(0, kFilePrefix.size()) != kFilePrefix) return nullptr;

    NameIndex idx;
    idx.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        QX_TRY_ASSIGN(std::string_view n, utf8_of(specs[i].name.get()));
        // insert_or_assign keeps the later index when two specs share a name.
        idx.insert_or_assign(n, i);
    }
    using K = WellKnownType::Kind;
    if (name == "google.protobuf.Timestamp") return match_seconds_nanos(K::Timestamp, specs, idx, table);
    if (name == "google.protobuf.Duration") return match_seconds_nanos(K::Duration, specs, idx, table);
    if (name == "google.protobuf.Any") return match_any(specs, idx, table);
    if (name == "google.protobuf.FieldMask") return match_field_mask(specs, idx, table);
    if (name == "google.protobuf.Struct") return match_struct(specs, idx, table);
    if (name == "google.protobuf.ListValue") return match_list_value(specs, idx, table);
    if (name == "google.protobuf.Value") return match_value(specs, idx, table);
    return match_wrapper(specs, idx, table);
}

}  // namespace qx
