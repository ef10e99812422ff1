/*
 * Reads a Python field descriptor into a FieldSpec. Each attribute is fetched through the module
 * state's names and checked for type and range. The value descriptor is matched against the
 * descriptor classes in turn to choose scalar, enum, message, list or map, and enum and message
 * elements resolve to shared tables and handles through enum_table_for and message_handle_for. The
 * wire type is derived last, from the finished kind. Every failure returns early as an error
 * Result, so a partly read FieldSpec is never returned.
 */
#include "descriptor/field_spec.h"

#include "descriptor/handles.h"
#include "module/args.h"
#include "module/errors.h"

namespace qx {

ElementKind::~ElementKind() = default;

// Picks the field's wire type from its kind. A packed list is always length-delimited whatever its
// element; an unpacked list uses its element's own wire type; a map is always length-delimited.
// The return after the switch covers a tag value outside the enum.
std::uint8_t wire_type_of(const ValueKind& k) noexcept {
    switch (k.tag) {
        case ValueKind::Tag::Scalar:
        case ValueKind::Tag::Message:
        case ValueKind::Tag::Enum:
            return k.elem.wire_type();
        case ValueKind::Tag::List:
            return k.packed ? kWireLen : k.elem.wire_type();
        case ValueKind::Tag::Map:
            return kWireLen;
    }
    return kWireLen;
}

// PyObject_IsInstance returns -1 on error, which becomes the pending exception's error, and
// otherwise 1 or 0.
Result<bool> is_instance(PyObject* obj, PyObject* cls) noexcept {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) return fetch_error();
    return r == 1;
}

namespace {

// Integer conversion of descriptor numbers: signed 64-bit through the
// interpreter, then 0..4294967295.
Result<std::uint32_t> desc_u32(PyObject* obj) noexcept { return convert_u32(obj); }

// The attribute must be a str; any other type gives a downcast error that names str.
Result<Ref> get_str_attr(PyObject* obj, const ModuleState& st, Name n) noexcept {
    QX_TRY_ASSIGN(Ref v, get_attr(obj, st, n));
    if (!PyUnicode_Check(v.get())) return downcast_error(v.get(), "str");
    return v;
}

Result<bool> get_bool_attr(PyObject* obj, const ModuleState& st, Name n) noexcept {
    QX_TRY_ASSIGN(Ref v, get_attr(obj, st, n));
    return convert_bool(v.get());
}

// A oneof of None gives an empty Ref, meaning the field is in no oneof; otherwise the result is
// the oneof's local_name.
Result<Ref> oneof_name_of(PyObject* v, const ModuleState& st) noexcept {
    QX_TRY_ASSIGN(Ref o, get_attr(v, st, Name::oneof));
    if (o.get() == Py_None) return Ref();
    return get_str_attr(o.get(), st, Name::local_name);
}

Result<ElementKind> scalar_element(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(ScalarType t, scalar_type_from_int(obj));
    ElementKind e;
    e.tag = ElementKind::Tag::Scalar;
    e.scalar = t;
    return e;
}

Result<ElementKind> enum_element(PyObject* enum_desc, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(Arc<EnumTable> t, enum_table_for(enum_desc, st));
    ElementKind e;
    e.tag = ElementKind::Tag::Enum;
    e.enum_table = std::move(t);
    return e;
}

Result<ElementKind> message_element(PyObject* msg_desc, bool delimited, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(Arc<MessageHandle> h, message_handle_for(msg_desc, st));
    ElementKind e;
    e.tag = ElementKind::Tag::Message;
    e.delimited = delimited;
    e.handle = std::move(h);
    return e;
}

}  // namespace

Result<ScalarType> scalar_type_from_int(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(std::uint32_t n, desc_u32(obj));
    // Any number that is_scalar_type_number rejects is a ValueError, so the cast below only sees
    // valid values.
    if (!is_scalar_type_number(n)) return make_error(PyExc_ValueError, "invalid scalar type: %u", n);
    return static_cast<ScalarType>(n);
}

Result<Presence> presence_from_int(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(std::uint32_t n, desc_u32(obj));
    // Only 1, 2 and 3 are accepted; for example 0 or 4 raises ValueError.
    if (n < 1 || n > 3) return make_error(PyExc_ValueError, "invalid presence: %u", n);
    return static_cast<Presence>(n);
}

// The value descriptor's class is tested in the order scalar, enum, message, list, map, and the
// first match wins. Only the first three kinds read a oneof group, and a value of none of these
// classes is a ValueError.
Result<ValueKind> read_field_value_kind(PyObject* v, const Arc<ModuleState>& st) noexcept {
    ValueKind k;
    QX_TRY_ASSIGN(bool is_scalar, is_instance(v, st->cls(DescClass::DescFieldValueScalar)));
    if (is_scalar) {
        QX_TRY_ASSIGN(k.oneof_group, oneof_name_of(v, *st));
        QX_TRY_ASSIGN(Ref s, get_attr(v, *st, Name::scalar));
        QX_TRY_ASSIGN(k.elem, scalar_element(s.get()));
        k.tag = ValueKind::Tag::Scalar;
        return k;
    }
    QX_TRY_ASSIGN(bool is_enum, is_instance(v, st->cls(DescClass::DescFieldValueEnum)));
    if (is_enum) {
        QX_TRY_ASSIGN(k.oneof_group, oneof_name_of(v, *st));
        QX_TRY_ASSIGN(Ref e, get_attr(v, *st, Name::enum_));
        QX_TRY_ASSIGN(k.elem, enum_element(e.get(), st));
        k.tag = ValueKind::Tag::Enum;
        return k;
    }
    QX_TRY_ASSIGN(bool is_message, is_instance(v, st->cls(DescClass::DescFieldValueMessage)));
    if (is_message) {
        QX_TRY_ASSIGN(k.oneof_group, oneof_name_of(v, *st));
        QX_TRY_ASSIGN(Ref d, get_attr(v, *st, Name::message));
        QX_TRY_ASSIGN(bool delimited, get_bool_attr(v, *st, Name::delimited_encoding));
        QX_TRY_ASSIGN(k.elem, message_element(d.get(), delimited, st));
        k.tag = ValueKind::Tag::Message;
        return k;
    }
    QX_TRY_ASSIGN(bool is_list, is_instance(v, st->cls(DescClass::DescFieldValueList)));
    if (is_list) {
        QX_TRY_ASSIGN(Ref e, get_attr(v, *st, Name::element));
        // A list element is told apart by its own class: a ScalarType, a DescEnum or a
        // DescMessage.
        QX_TRY_ASSIGN(bool e_scalar, is_instance(e.get(), st->cls(DescClass::ScalarType)));
        if (e_scalar) {
            QX_TRY_ASSIGN(k.elem, scalar_element(e.get()));
        } else {
            QX_TRY_ASSIGN(bool e_enum, is_instance(e.get(), st->cls(DescClass::DescEnum)));
            if (e_enum) {
                QX_TRY_ASSIGN(k.elem, enum_element(e.get(), st));
            } else {
                QX_TRY_ASSIGN(bool e_message, is_instance(e.get(), st->cls(DescClass::DescMessage)));
                if (!e_message) return make_error(PyExc_ValueError, "invalid list element type");
                // For a list of messages, delimited_encoding is read from the list descriptor v,
                // not from the element.
                QX_TRY_ASSIGN(bool delimited, get_bool_attr(v, *st, Name::delimited_encoding));
                QX_TRY_ASSIGN(k.elem, message_element(e.get(), delimited, st));
            }
        }
        // packed is read for every list, message lists included; wire_type_of then decides the
        // wire type from it.
        QX_TRY_ASSIGN(k.packed, get_bool_attr(v, *st, Name::packed));
        k.tag = ValueKind::Tag::List;
        return k;
    }
    QX_TRY_ASSIGN(bool is_map, is_instance(v, st->cls(DescClass::DescFieldValueMap)));
    if (is_map) {
        QX_TRY_ASSIGN(Ref key, get_attr(v, *st, Name::key));
        // A map key must be a valid scalar type number; enum and message keys fail in
        // scalar_type_from_int.
        QX_TRY_ASSIGN(k.key, scalar_type_from_int(key.get()));
        QX_TRY_ASSIGN(Ref w, get_attr(v, *st, Name::value));
        QX_TRY_ASSIGN(bool w_scalar, is_instance(w.get(), st->cls(DescClass::ScalarType)));
        if (w_scalar) {
            QX_TRY_ASSIGN(k.elem, scalar_element(w.get()));
        } else {
            QX_TRY_ASSIGN(bool w_enum, is_instance(w.get(), st->cls(DescClass::DescEnum)));
            if (w_enum) {
                QX_TRY_ASSIGN(k.elem, enum_element(w.get(), st));
            } else {
                QX_TRY_ASSIGN(bool w_message, is_instance(w.get(), st->cls(DescClass::DescMessage)));
                if (!w_message) return make_error(PyExc_ValueError, "invalid map value type");
                // A map's message value is never delimited.
                QX_TRY_ASSIGN(k.elem, message_element(w.get(), false, st));
            }
        }
        k.tag = ValueKind::Tag::Map;
        return k;
    }
    return make_error(PyExc_ValueError, "invalid field value type");
}

Result<FieldSpec> read_field_spec(PyObject* item, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(bool is_field, is_instance(item, st->cls(DescClass::DescField)));
    // Any item that is not a DescField is rejected before a single attribute is read.
    if (!is_field) return make_error(PyExc_ValueError, "invalid field descriptor");
    FieldSpec f;
    {
        QX_TRY_ASSIGN(Ref n, get_attr(item, *st, Name::number));
        // The number goes through desc_u32, so values outside the unsigned 32-bit range fail here.
        QX_TRY_ASSIGN(f.number, desc_u32(n.get()));
    }
    QX_TRY_ASSIGN(f.local_name, get_str_attr(item, *st, Name::local_name));
    QX_TRY_ASSIGN(f.name, get_str_attr(item, *st, Name::name));
    QX_TRY_ASSIGN(f.json_name, get_str_attr(item, *st, Name::json_name));
    {
        QX_TRY_ASSIGN(Ref p, get_attr(item, *st, Name::presence));
        QX_TRY_ASSIGN(f.presence, presence_from_int(p.get()));
    }
    QX_TRY_ASSIGN(f.requires_presence, get_bool_attr(item, *st, Name::_requires_presence));
    {
        QX_TRY_ASSIGN(Ref v, get_attr(item, *st, Name::value));
        QX_TRY_ASSIGN(f.kind, read_field_value_kind(v.get(), st));
    }
    // Computed only after the kind is complete, because the packed flag and the element both
    // decide it.
    f.wire_type = wire_type_of(f.kind);
    return f;
}

}  // namespace qx
