/*
 * Reads and stores field values on message objects and decides which values get written. Shared
 * access goes through each field's slot and presence set. The _unshared forms use a message's raw
 * places at walk_offset with relaxed atomics, and fall back to the shared path when a field has no
 * such offset. A oneof member lives on its group's slot as a Oneof that pairs a field name with a
 * value, so reading a member first reads the group and then matches the name. present_value
 * applies the full write rule, and check_oneofs validates each group attribute before a message is
 * written.
 */
#include "nativemessage/field_access.h"

#include "module/errors.h"
#include "nativemessage/native_message.h"

namespace qx {

Result<bool> str_equals_text(PyObject* obj, const RawString& text) noexcept {
    // A non-str gives the downcast TypeError, not a false result.
    if (!PyUnicode_Check(obj)) return downcast_error(obj, "str");
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    // The UTF-8 form can fail, for example for a str holding a lone surrogate; that exception is
    // returned.
    if (p == nullptr) return fetch_error();
    // Lengths are compared first, so memcmp never reads past either text.
    return static_cast<std::size_t>(n) == text.size() && std::memcmp(p, text.data(), text.size()) == 0;
}

Status store_oneof_member(const Field& field, PyObject* message, PyObject* value) noexcept {
    // The new Oneof replaces whatever the group held, so storing one member clears any other.
    QX_TRY_ASSIGN(Ref o, new_oneof(field.local_name.get(), value));
    return write_slot(field.group_slot, message, o.get());
}

namespace {

void put_unshared(PyObject* message, Py_ssize_t offset, PyObject* value) noexcept {
    PyObject** place = slot_place(message, offset);
    // Takes ownership of value. The new pointer is stored before the old one is released, so a
    // destructor run by Py_XDECREF already sees the new value in place.
    PyObject* old = __atomic_load_n(place, __ATOMIC_RELAXED);
    __atomic_store_n(place, value, __ATOMIC_RELAXED);
    Py_XDECREF(old);
}

}  // namespace

Status store_field_unshared(const Field& field, PyObject* message, PyObject* value, bool mark) noexcept {
    if (field.walk_offset < 0) return store_field(field, message, value, mark);
    if (field.in_oneof()) {
        // For a oneof member the place at walk_offset holds the group's Oneof, and no presence bit
        // is set.
        QX_TRY_ASSIGN(Ref o, new_oneof(field.local_name.get(), value));
        put_unshared(message, field.walk_offset, o.release());
        return ok();
    }
    // put_unshared keeps the reference it is given, hence the new reference.
    put_unshared(message, field.walk_offset, Py_NewRef(value));
    if (mark) native(message)->presence.set_unshared(field.number);
    return ok();
}

namespace {

// The value of a oneof member: its group holds a Oneof naming it; an empty
// Ref for None, another member or anything else.
Result<Ref> member_value(const Field& field, PyObject* message) noexcept {
    QX_TRY_ASSIGN(Ref group, read_slot(field.group_slot, message));
    // A Oneof never changes: its value lives as long as it does.
    QX_TRY_ASSIGN(PyObject* v, oneof_member_value(field, group.get()));
    return v == nullptr ? Ref() : Ref::borrow(v);
}

}  // namespace

Result<PyObject*> oneof_member_value(const Field& f, PyObject* group) noexcept {
    if (!is_oneof(group)) return static_cast<PyObject*>(nullptr);
    auto* o = reinterpret_cast<OneofObject*>(group);
    // A Oneof whose field is not a str gives the downcast TypeError.
    QX_TRY_ASSIGN(bool mine, str_equals_text(o->field, f.local_name_text));
    return mine ? o->value : nullptr;
}

Result<Ref> read_field_unshared(const Field& field, PyObject* message) noexcept {
    if (field.walk_offset < 0) return read_field(field, message);
    PyObject* v = *slot_place(message, field.walk_offset);
    // An empty place is a deferred default and reads as absent.
    if (v == nullptr) return Ref();
    if (!field.in_oneof()) return Ref::borrow(v);
    return member_value(field, message);
}

Result<PyObject*> container_unshared(const Field& field, PyObject* message) noexcept {
    if (field.walk_offset < 0) {
        QX_TRY_ASSIGN(Ref c, read_slot(field.slot, message));
        // The Ref is dropped on return; the pointer stays valid because the message's attribute
        // holds its own reference.
        return c.get();  // the attribute holds it
    }
    PyObject** place = slot_place(message, field.walk_offset);
    if (*place == nullptr) {
        // Made only on first request, a dict for a map field and a list otherwise; later calls
        // find the same object.
        PyObject* c = field.kind == FieldKind::Map ? PyDict_New() : PyList_New(0);
        if (c == nullptr) return fetch_error();
        __atomic_store_n(place, c, __ATOMIC_RELAXED);
    }
    return *place;
}

Result<Ref> read_field(const Field& field, PyObject* message) noexcept {
    if (field.kind != FieldKind::Single || !field.in_oneof()) return read_slot(field.slot, message);
    return member_value(field, message);
}

Error required_not_set(const Field& field) noexcept {
    return make_error(PyExc_ValueError, "cannot encode %s to binary: required field not set",
                      field.local_name_text.c_str());
}

Result<Ref> present_value(PyObject* message, const Field& field, bool always_emit) noexcept {
    // A oneof member is written exactly when its group names it; presence bits and defaults are
    // not consulted.
    if (field.in_oneof()) return member_value(field, message);
    QX_TRY_ASSIGN(Ref v, read_slot(field.slot, message));
    PresenceSet& presence = native(message)->presence;
    Error err(nullptr);
    Verdict verdict = written<false>(field, v.get(), [&](std::uint32_t n) { return presence.get(n); }, always_emit, &err);
    // The full form answers Write, Skip or Fail; Fail leaves the error in err.
    if (verdict == Verdict::Fail) return err;
    if (verdict == Verdict::Write) return v;
    return Ref();
}

namespace {

// Whether `field`, a str, is the local name of one of the members of group
// `group`; the downcast TypeError for any other object, as present_value
// gives.
Result<bool> names_member(const MessageMarshaler& m, std::size_t group, PyObject* field) noexcept {
    // An exact ASCII str (what a caller's literal is) is compared in place.
    const bool ascii = PyUnicode_CheckExact(field) && PyUnicode_IS_COMPACT_ASCII(field);
    // Members of group g are member_fields[member_start[g]] up to member_start[g + 1], so
    // member_start holds one more entry than there are groups.
    for (std::uint32_t i = m.member_start[group]; i < m.member_start[group + 1]; ++i) {
        const Field& f = m.fields[m.member_fields[i]];
        if (f.local_name.get() == field) return true;
        const RawString& mine = f.local_name_text;
        if (ascii) {
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(field));
            if (n == mine.size() && same_bytes(PyUnicode_DATA(field), mine.data(), n)) return true;
            continue;
        }
        // Non-ASCII strs, str subclasses and non-strs come here; a non-str fails on the first
        // member with the downcast TypeError.
        QX_TRY_ASSIGN(bool same, str_equals_text(field, mine));
        if (same) return true;
    }
    // A non-str reaches this only when the group has no members, and gets the same TypeError.
    if (!PyUnicode_Check(field)) return downcast_error(field, "str");
    return false;
}

}  // namespace

Status check_oneofs(const MessageMarshaler& m, PyObject* message) noexcept {
    for (std::size_t g = 0; g < m.group_slots.size(); ++g) {
        QX_TRY_ASSIGN(Ref v, read_slot(m.group_slots[g], message));
        if (v.get() == Py_None) continue;
        if (!is_oneof(v.get())) {
            return make_error(PyExc_TypeError, "expected Oneof, got '%S'", class_of(v.get()));
        }
        PyObject* field = reinterpret_cast<OneofObject*>(v.get())->field;
        // Checked before membership, so a name of no field gives "unknown oneof field", while a
        // Oneof naming an existing field x outside group g gives "field 'x' is not a member of
        // oneof 'g'".
        int contained = fields_by_name_contains(m, field);
        if (contained < 0) return fetch_error();
        if (contained == 0) return make_error(PyExc_ValueError, "unknown oneof field '%S'", field);
        // Any other field would be written as no member at all.
        QX_TRY_ASSIGN(bool member, names_member(m, g, field));
        if (!member) {
            return make_error(PyExc_ValueError, "field '%S' is not a member of oneof '%S'", field,
                              m.group_names[g].get());
        }
    }
    return ok();
}

}  // namespace qx
