#include "nativemessage/field_access.h"

#include <cstring>

#include "module/errors.h"
#include "nativemessage/native_message.h"
#include "oneof/oneof.h"

namespace qx {

Result<bool> str_equals_text(PyObject* obj, const RawString& text) noexcept {
    if (!PyUnicode_Check(obj)) return downcast_error(obj, "str");
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    if (p == nullptr) return fetch_error();
    return static_cast<std::size_t>(n) == text.size() && std::memcmp(p, text.data(), text.size()) == 0;
}

Status store_field(const FieldEntry& entry, PyObject* message, PyObject* value, const StorageSlot* oneof_slot,
                   bool mark) noexcept {
    if (oneof_slot != nullptr && !oneof_slot->is_none()) {
        QX_TRY_ASSIGN(Ref o, new_oneof(entry.local_name_obj.get(), value));
        return write_slot(*oneof_slot, message, o.get());
    }
    QX_TRY(write_slot(entry.slot, message, value));
    if (mark) native(message)->presence.set(entry.number, true);
    return ok();
}

namespace {

// The value of a oneof member: its group holds a Oneof naming it; an empty
// Ref for None, another member or anything else.
Result<Ref> member_value(const StorageSlot& group_slot, PyObject* message, const RawString& local_name) noexcept {
    QX_TRY_ASSIGN(Ref group, read_slot(group_slot, message));
    PyTypeObject* oneof_tp = oneof_class().get();
    if (oneof_tp == nullptr || !is_oneof(group.get(), oneof_tp)) return Ref();
    auto* o = reinterpret_cast<OneofObject*>(group.get());
    QX_TRY_ASSIGN(bool mine, str_equals_text(o->field, local_name));
    if (!mine) return Ref();
    return Ref::borrow(o->value);
}

}  // namespace

Result<Ref> read_field(const FieldEntry& entry, PyObject* message) noexcept {
    if (entry.kind != FieldKind::Single || entry.group_slot.is_none()) return read_slot(entry.slot, message);
    return member_value(entry.group_slot, message, entry.local_name_text);
}

namespace {

// The truth test; errors pass on.
Result<bool> truthy(PyObject* v) noexcept {
    int t = PyObject_IsTrue(v);
    if (t < 0) return fetch_error();
    return t == 1;
}

Result<bool> implicit_written(const EncodeEntry& entry, PyObject* v) noexcept {
    if (entry.kind != FieldKind::Single) return truthy(v);
    switch (entry.writer.mode) {
        case WriterMode::Scalar: {
            ScalarType t = entry.writer.scalar();
            if (t == ScalarType::Double || t == ScalarType::Float) {
                double d;
                if (PyFloat_CheckExact(v)) {
                    d = PyFloat_AS_DOUBLE(v);
                } else {
                    d = PyFloat_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) return fetch_error();
                }
                std::uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                return bits != 0;
            }
            return truthy(v);
        }
        case WriterMode::Enum: {
            int eq = PyObject_RichCompareBool(v, entry.writer.enum_table->default_member.get(), Py_EQ);
            if (eq < 0) return fetch_error();
            return eq == 0;
        }
        case WriterMode::MessageLen:
        case WriterMode::MessageDelimited:
            return v != Py_None;
    }
    return true;
}

Error required_not_set(const EncodeEntry& entry) noexcept {
    return make_error(PyExc_ValueError, "cannot encode %s to binary: required field not set",
                      entry.local_name_text.c_str());
}

}  // namespace

Result<Ref> present_value(PyObject* message, const EncodeEntry& entry, bool always_emit) noexcept {
    if (!entry.group_slot.is_none()) return member_value(entry.group_slot, message, entry.local_name_text);
    QX_TRY_ASSIGN(Ref v, read_slot(entry.slot, message));
    bool written;
    if (entry.presence == Presence::Implicit) {
        if (always_emit) return v;
        QX_TRY_ASSIGN(written, implicit_written(entry, v.get()));
    } else if (entry.writer.mode == WriterMode::MessageLen || entry.writer.mode == WriterMode::MessageDelimited) {
        written = v.get() != Py_None;
    } else {
        written = native(message)->presence.get(entry.number);
    }
    if (written) return v;
    if (entry.presence == Presence::LegacyRequired) return required_not_set(entry);
    return Ref();
}

Status check_oneofs(const EncodeTable& table, PyObject* message) noexcept {
    if (table.group_slots.empty()) return ok();
    PyTypeObject* oneof_tp = oneof_class().get();
    if (oneof_tp == nullptr) {
        QX_TRY_ASSIGN(oneof_tp, oneof_class().require());
    }
    for (const StorageSlot& slot : table.group_slots) {
        QX_TRY_ASSIGN(Ref v, read_slot(slot, message));
        if (v.get() == Py_None) continue;
        if (!is_oneof(v.get(), oneof_tp)) {
            return make_error(PyExc_TypeError, "expected Oneof, got '%S'", reinterpret_cast<PyObject*>(Py_TYPE(v.get())));
        }
        PyObject* field = reinterpret_cast<OneofObject*>(v.get())->field;
        int contained = fields_by_name_contains(table, field);
        if (contained < 0) return fetch_error();
        if (contained == 0) return make_error(PyExc_ValueError, "unknown oneof field '%S'", field);
    }
    return ok();
}

}  // namespace qx
