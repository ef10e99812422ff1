/*
 * Turns the field specs of a message descriptor into native Fields and indexes them by number.
 * build_field fills one Field from its FieldSpec: the precomputed tag bytes, the end-group tag,
 * the storage slot resolved on the class, list packing or map key/value data, and the write rule
 * the encoder dispatches on. build_json_keys adds the JSON keys as a separate step.
 * build_field_table then indexes a finished field vector, storing pointers into it, so that vector
 * must not be resized afterwards.
 */
#include "descriptor/tables.h"

#include "module/errors.h"

#include <climits>

namespace qx {

// Only the dense form owns an array; its size matches the allocation made in init.
FieldTable::~FieldTable() {
    if (dense_slots_) raw_free(dense_slots_, size_ * sizeof(const Field*), alignof(const Field*));
}

// With n == 0 the dense array still gets one slot, so it is never zero-sized. For numbers 1, 2 and
// 5 the array has 6 slots (0 to 5), and the unused ones stay null. put indexes by number, so no
// field may exceed `largest`.
void FieldTable::init(std::size_t n, std::uint32_t largest) noexcept {
    dense_ = choose_dense(n, largest);
    if (dense_) {
        size_ = n == 0 ? 1 : largest + 1;
        dense_slots_ = static_cast<const Field**>(
            alloc_zeroed_or_die(size_ * sizeof(const Field*), alignof(const Field*)));
    } else {
        size_ = 0;
        hashed_.reserve(n);
    }
}

// A second field with the same number overwrites the first in both forms.
void FieldTable::put(const Field* field) noexcept {
    if (dense_) {
        dense_slots_[field->number] = field;
    } else {
        hashed_.insert_or_assign(field->number, field);
    }
}

// The zero value of each scalar type. Every type not listed, the integer kinds among them, gets
// int 0.
Result<Ref> scalar_default(ScalarType t) noexcept {
    switch (t) {
        case ScalarType::Double:
        case ScalarType::Float:
            return checked(PyFloat_FromDouble(0.0));
        case ScalarType::Bool:
            return Ref::borrow(Py_False);
        case ScalarType::String:
            return checked(PyUnicode_New(0, 0));
        case ScalarType::Bytes:
            return checked(PyBytes_FromStringAndSize(nullptr, 0));
        default:
            return checked(PyLong_FromLong(0));
    }
}

namespace {

// Empty for a str that has no UTF-8 form (the build refuses it later); any
// other failure of the encoding (out of memory) is returned.
Result<RawString> utf8_text_or_empty(PyObject* str) noexcept {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p != nullptr) return RawString(p, static_cast<std::size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fetch_error();
    PyErr_Clear();
    return RawString();
}

// The varint form of the tag is kept so the encoder can copy it instead of encoding it per write.
// Tags below 128 take one byte.
void set_tag(Field& f, std::uint8_t wire) noexcept {
    f.expected_wire = wire;
    f.tag = make_tag(f.number, wire);
    f.tag_len = static_cast<std::uint8_t>(encode_varint(f.tag_bytes, f.tag));
}

// Field 2 of an entry of a map whose value has kind `value`: stored through
// the attribute name "value", never marking presence, a message written
// length-prefixed.
Box<Field> map_value_field(const ElementKind& value, const ModuleState& st) noexcept {
    Box<Field> v = make_box<Field>();
    PyObject* value_name = st.name(Name::value);
    v->number = 2;
    v->kind = FieldKind::Single;
    v->elem = value;
    v->elem.delimited = false;
    set_tag(*v, v->elem.wire_type());
    v->end_tag = make_tag(2, kWireEndGroup);
    v->slot = StorageSlot::named(value_name);
    v->local_name_text = "value";
    v->local_name = Ref::borrow(value_name);
    v->name = Ref::borrow(value_name);
    return v;
}

// The order of the checks decides the rule. Oneof membership comes first, so an explicit-presence
// member still gets OneofMember. Lists and maps are checked before the element, so a repeated
// message field is ImplicitList, not ImplicitMessage.
WriteRule write_rule(const Field& f) noexcept {
    if (f.in_oneof()) return WriteRule::OneofMember;
    if (f.presence != Presence::Implicit) return f.is_message() ? WriteRule::ExplicitMessage : WriteRule::ExplicitValue;
    if (f.kind == FieldKind::List) return WriteRule::ImplicitList;
    if (f.kind == FieldKind::Map) return WriteRule::ImplicitMap;
    switch (f.elem.tag) {
        case ElementKind::Tag::Message: return WriteRule::ImplicitMessage;
        case ElementKind::Tag::Enum: return WriteRule::ImplicitEnum;
        case ElementKind::Tag::Scalar: break;
    }
    switch (f.elem.scalar) {
        case ScalarType::Double:
        case ScalarType::Float: return WriteRule::ImplicitFloat;
        case ScalarType::String: return WriteRule::ImplicitString;
        case ScalarType::Bytes: return WriteRule::ImplicitBytes;
        case ScalarType::Bool: return WriteRule::ImplicitBool;
        default: return WriteRule::ImplicitInteger;
    }
}

}  // namespace

// Fails on the first error and leaves `f` partly filled.
Status build_field(const FieldSpec& spec, PyObject* cls, const ModuleState& st, Field& f) noexcept {
    const ValueKind& k = spec.kind;
    f.number = spec.number;
    f.presence = spec.presence;
    f.elem = k.elem;
    f.end_tag = make_tag(spec.number, kWireEndGroup);
    set_tag(f, spec.wire_type);
    QX_TRY_ASSIGN(f.local_name_text, utf8_text_or_empty(spec.local_name.get()));
    f.local_name = spec.local_name;
    f.name = spec.name;
    f.json_name = spec.json_name;
    QX_TRY_ASSIGN(f.slot, resolve_slot(cls, spec.local_name.get()));
    switch (k.tag) {
        case ValueKind::Tag::Scalar:
        case ValueKind::Tag::Message:
        case ValueKind::Tag::Enum:
            f.kind = FieldKind::Single;
            // Oneof members record their group's attribute and never mark presence themselves.
            // Other singular fields mark presence exactly when presence is explicit.
            if (k.oneof_group) {
                f.group_name = k.oneof_group;
                QX_TRY_ASSIGN(f.group_slot, resolve_slot(cls, k.oneof_group.get()));
            } else {
                f.marks_presence = spec.presence != Presence::Implicit;
            }
            break;
        case ValueKind::Tag::List:
            f.kind = FieldKind::List;
            f.packed = k.packed;
            f.element_wire = k.elem.wire_type();
            f.packable = k.elem.tag == ElementKind::Tag::Enum ||
                         (k.elem.tag == ElementKind::Tag::Scalar && scalar_packable(k.elem.scalar));
            break;
        case ValueKind::Tag::Map: {
            f.kind = FieldKind::Map;
            f.key = k.key;
            f.elem.delimited = false;
            // The entry's key is field 1, with the wire type of its scalar key type.
            f.key_tag = make_tag(1, scalar_wire_type(k.key));
            f.map_value = map_value_field(f.elem, st);
            f.value_tag = f.map_value->tag;
            QX_TRY_ASSIGN(f.key_default, scalar_default(k.key));
            switch (k.elem.tag) {
                case ElementKind::Tag::Scalar: {
                    QX_TRY_ASSIGN(f.value_default, scalar_default(k.elem.scalar));
                    break;
                }
                case ElementKind::Tag::Enum: f.value_default = k.elem.enum_table->default_member; break;
                // A message-valued map has no default value object; None stands in its place.
                case ElementKind::Tag::Message: f.value_default = Ref::borrow(Py_None); break;
            }
            break;
        }
    }
    f.rule = write_rule(f);
    // A oneof member is read through its group's attribute, so the walk offset comes from the
    // group slot. It is set only for offset slots that fit an int32 and otherwise left as it was.
    const StorageSlot& read = f.in_oneof() ? f.group_slot : f.slot;
    if (read.kind() == StorageSlot::Kind::Offset && read.byte_offset() <= INT32_MAX) {
        f.walk_offset = static_cast<std::int32_t>(read.byte_offset());
    }
    return ok();
}

// The key for json_name is built before the one for the proto name; a failure of the first leaves
// name_key unset.
Status build_json_keys(Field& f) noexcept {
    QX_TRY_ASSIGN(f.json_key, make_json_key(f.json_name.get()));
    QX_TRY_ASSIGN(f.name_key, make_json_key(f.name.get()));
    return ok();
}

// Duplicate numbers count in n, so the hashed form may reserve more than it fills. Fields numbered
// 3, 7, 3 give largest 7 and n 3, and number 3 ends up pointing at the third field.
void build_field_table(FieldTable& table, const Vec<Field>& fields) noexcept {
    std::uint32_t largest = 0;
    for (const Field& f : fields) largest = f.number > largest ? f.number : largest;
    table.init(fields.size(), largest);
    for (const Field& f : fields) table.put(&f);
}

}  // namespace qx
