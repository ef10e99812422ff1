// Value semantics of messages: equality, shallow and deep copies, merge. All
// of them walk the type's attribute list; none holds a lock across steps.
#include <bit>
#include <cstdint>
#include <utility>

#include "module/access.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/stack_guard.h"
#include "nativemessage/native_message.h"
#include "oneof/oneof.h"

namespace qx {

namespace {

bool is_message(PyObject* v, PyTypeObject* nm_tp) noexcept {
    // The common field values are settled without walking a class's bases.
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
        t == &PyBool_Type) {
        return false;
    }
    // A generated class derives from the native class directly.
    if (t->tp_base == nm_tp) return true;
    return is_instance_of(v, nm_tp);
}

// A copy of a list whose messages are deep copies: the items are taken in
// one step, then the messages among them replaced in the new list, which
// nothing else can reach yet.
Result<Ref> copy_list(PyObject* source, PyTypeObject* nm_tp) noexcept {
    QX_TRY_ASSIGN(Ref out, checked(PyList_GetSlice(source, 0, PY_SSIZE_T_MAX)));
    PyObject* list = out.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!is_message(item, nm_tp)) continue;
        QX_TRY_ASSIGN(Ref c, deep_copy_message(item));
        PyList_SET_ITEM(list, i, c.release());
        Py_DECREF(item);
    }
    return out;
}

// The same for a dict: copied whole, then its message values replaced (the
// keys stay as they are, so walking it meanwhile is sound).
Result<Ref> copy_dict(PyObject* source, PyTypeObject* nm_tp) noexcept {
    QX_TRY_ASSIGN(Ref out, checked(PyDict_Copy(source)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(out.get(), &pos, &k, &v)) {
        if (!is_message(v, nm_tp)) continue;
        Ref key = Ref::borrow(k);
        QX_TRY_ASSIGN(Ref c, deep_copy_message(v));
        QX_TRY(checked_status(PyDict_SetItem(out.get(), key.get(), c.get())));
    }
    return out;
}

// Appends the deep copies of the source's items to target, in one step.
Status extend_list(PyObject* target, PyObject* source, PyTypeObject* nm_tp) noexcept {
    QX_TRY_ASSIGN(Ref items, copy_list(source, nm_tp));
    return checked_status(PyList_SetSlice(target, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.get()));
}

Status update_dict(PyObject* target, PyObject* source, PyTypeObject* nm_tp) noexcept {
    QX_TRY_ASSIGN(Ref items, copy_dict(source, nm_tp));
    return checked_status(PyDict_Update(target, items.get()));
}

Result<Ref> copy_oneof(PyObject* oneof, PyTypeObject* nm_tp) noexcept {
    auto* o = reinterpret_cast<OneofObject*>(oneof);
    if (!is_message(o->value, nm_tp)) return Ref::borrow(oneof);
    QX_TRY_ASSIGN(Ref c, deep_copy_message(o->value));
    return new_oneof(o->field, c.get());
}

Result<Ref> copy_bytes_list(PyObject* source) noexcept {
    return checked(PyList_GetSlice(source, 0, PY_SSIZE_T_MAX));
}

// Stores into a copy made here natively (see instantiate_with): its slots
// are empty and nothing else reads it yet, so no critical section and no
// exchange; the copy is published to other threads as a whole, later.
Status store_into(bool fresh, const StorageSlot& slot, PyObject* copy, Ref value) noexcept {
    if (!fresh || slot.kind() != StorageSlot::Kind::Offset) return write_slot(slot, copy, value.get());
    PyObject** place = slot_place(copy, slot.byte_offset());
    PyObject* old = __atomic_load_n(place, __ATOMIC_RELAXED);
    __atomic_store_n(place, value.release(), __ATOMIC_RELEASE);
    Py_XDECREF(old);
    return ok();
}

// The same into the empty place of a copy made here natively.
inline Status store_into_empty(bool fresh, const StorageSlot& slot, PyObject* copy, Ref value) noexcept {
    if (!fresh || slot.kind() != StorageSlot::Kind::Offset) return write_slot(slot, copy, value.get());
    __atomic_store_n(slot_place(copy, slot.byte_offset()), value.release(), __ATOMIC_RELEASE);
    return ok();
}

// The values of a message's attributes, read as new references: in one
// critical section when every attribute is a __slots__ member (nullptr for
// one never assigned), else one by one as they are asked for. The values
// not taken are released at the end.
class AttrValues {
public:
    AttrValues(const MessageMarshaler& m, PyObject* message) noexcept : m_(m), message_(message) {
        if (!m.attrs_in_slots) return;
        std::size_t n = m.attrs.size();
        if (n > kInline) heap_.resize(n);
        PyObject** vals = data();
        Py_BEGIN_CRITICAL_SECTION(message);
        // The values are separate objects all over the heap: their headers
        // are asked for first, so that the misses overlap, then counted.
        for (std::size_t i = 0; i < n; ++i) {
            vals[i] = *slot_place(message, m.attrs[i].slot.byte_offset());
            __builtin_prefetch(vals[i]);
        }
        for (std::size_t i = 0; i < n; ++i) Py_XINCREF(vals[i]);
        Py_END_CRITICAL_SECTION();
        taken_ = n;
    }
    AttrValues(const AttrValues&) = delete;
    ~AttrValues() {
        PyObject** vals = data();
        for (std::size_t i = 0; i < taken_; ++i) Py_XDECREF(vals[i]);
    }

    // The value of attribute i (each asked for once).
    Result<Ref> take(std::size_t i) noexcept {
        if (!m_.attrs_in_slots) return read_slot(m_.attrs[i].slot, message_);
        PyObject* v = std::exchange(data()[i], nullptr);
        if (v == nullptr) return uninitialized_slot();
        return Ref::steal(v);
    }

private:
    static constexpr std::size_t kInline = 48;
    PyObject** data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }

    const MessageMarshaler& m_;
    PyObject* message_;
    PyObject* inline_[kInline];
    Vec<PyObject*> heap_;
    std::size_t taken_ = 0;
};

// A value that is never copied, told at once: ints (bools and enum members
// among them), strs and bytes by their type's flags, floats and None. (Values
// of other types that are none of the containers are shared as well.)
inline bool immutable_value(PyObject* v) noexcept {
    PyTypeObject* t = Py_TYPE(v);
    constexpr unsigned long kFlags = Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS;
    return (t->tp_flags & kFlags) != 0 || t == &PyFloat_Type || v == Py_None;
}

void copy_presence(bool fresh, PyObject* copy, PyObject* source) noexcept {
    PresenceSet& to = native(copy)->presence;
    if (fresh) to.union_into_unshared(native(source)->presence);
    else to.union_from(native(source)->presence);
}

Status copy_unknown_fields(PyObject* target, PyObject* source) noexcept {
    PyObject* src = unknown_fields_if_any(source);
    if (src == nullptr) return ok();
    PyObject* dst = unknown_fields_of(target);
    if (dst == nullptr) return fetch_error();
    return for_each_dict_item(src, [&](PyObject* k, PyObject* v) -> Status {
        if (!PyList_Check(v)) return downcast_error(v, "list");
        QX_TRY_ASSIGN(Ref copy, copy_bytes_list(v));
        return checked_status(PyDict_SetItem(dst, k, copy.get()));
    });
}

Status merge_unknown_fields(PyObject* target, PyObject* source) noexcept {
    PyObject* src = unknown_fields_if_any(source);
    if (src == nullptr) return ok();
    PyObject* dst = unknown_fields_of(target);
    if (dst == nullptr) return fetch_error();
    return for_each_dict_item(src, [&](PyObject* k, PyObject* v) -> Status {
        PyObject* existing = nullptr;
        int found = PyDict_GetItemRef(dst, k, &existing);
        if (found < 0) return fetch_error();
        Ref list = Ref::steal(existing);
        if (found == 1) {
            if (!PyList_Check(existing)) return downcast_error(existing, "list");
        } else {
            QX_TRY_ASSIGN(list, checked(PyList_New(0)));
            QX_TRY(checked_status(PyDict_SetItem(dst, k, list.get())));
        }
        if (!PyList_Check(v)) return downcast_error(v, "list");
        QX_TRY_ASSIGN(Ref items, copy_bytes_list(v));
        return checked_status(PyList_SetSlice(list.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.get()));
    });
}

Result<PyTypeObject*> nm_type() noexcept {
    if (PyTypeObject* t = native_message_class().get()) return t;
    return native_message_class().require();
}

Error invalid_source(PyObject* expected_cls, PyObject* source) noexcept {
    PyObject* a = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(expected_cls));
    if (a == nullptr) return fetch_error();
    Ref a_ref = Ref::steal(a);
    PyObject* b = PyType_GetQualName(Py_TYPE(source));
    if (b == nullptr) return fetch_error();
    Ref b_ref = Ref::steal(b);
    return make_error(PyExc_TypeError, "invalid source message type, expected %U, got %U", a, b);
}

}  // namespace

namespace {

// Whether two messages of one type hold equal values in one __slots__ member:
// 1, 0, or -1 with the exception pending. Under the GIL the values are read
// borrowed and compared at once when their comparison runs no Python code
// (equal exact ints, strs, floats, bytes); any other comparison holds both.
int member_values_equal(Py_ssize_t off, PyObject* self, PyObject* other) noexcept {
    PyObject* v1;
    PyObject* v2;
    if constexpr (kGilHeld) {
        v1 = *slot_place(self, off);
        v2 = *slot_place(other, off);
        if (v1 == nullptr || v2 == nullptr) [[unlikely]] {
            uninitialized_slot().raise();
            return -1;
        }
        if (v1 == v2) return 1;
        PyTypeObject* t = Py_TYPE(v1);
        if (t == Py_TYPE(v2) && (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBytes_Type)) {
            return PyObject_RichCompareBool(v1, v2, Py_EQ);
        }
        Py_INCREF(v1);
        Py_INCREF(v2);
    } else {
        Py_BEGIN_CRITICAL_SECTION2(self, other);
        v1 = Py_XNewRef(*slot_place(self, off));
        v2 = Py_XNewRef(*slot_place(other, off));
        Py_END_CRITICAL_SECTION2();
        if (v1 == nullptr || v2 == nullptr) [[unlikely]] {
            Py_XDECREF(v1);
            Py_XDECREF(v2);
            uninitialized_slot().raise();
            return -1;
        }
    }
    int eq = v1 == v2 ? 1 : PyObject_RichCompareBool(v1, v2, Py_EQ);
    Py_DECREF(v1);
    Py_DECREF(v2);
    return eq;
}

}  // namespace

Result<bool> messages_equal(PyObject* self, PyObject* other) noexcept {
    // Nested messages are compared through the interpreter's ==, which comes
    // back here one level deeper.
    StackGuard guard;
    QX_TRY(guard.enter(" in comparison"));
    int same = PyObject_IsInstance(other, class_of(self));
    if (same < 0) return fetch_error();
    // An __instancecheck__ may claim more than the layout allows; only a
    // real instance can be read through this type's slots.
    if (same == 0 || !PyType_IsSubtype(Py_TYPE(other), Py_TYPE(self))) return false;
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    PresenceSet& presence1 = native(self)->presence;
    PresenceSet& presence2 = native(other)->presence;
    for (const AttrEntry& a : m->attrs) {
        if (a.presence) {
            bool p1 = presence1.get(a.number);
            bool p2 = presence2.get(a.number);
            if (p1 != p2) return false;
            if (!p1) continue;
        }
        int eq;
        if (m->attrs_in_slots) [[likely]] {
            eq = member_values_equal(a.slot.byte_offset(), self, other);
        } else {
            QX_TRY_ASSIGN(Ref v1, read_slot(a.slot, self));
            QX_TRY_ASSIGN(Ref v2, read_slot(a.slot, other));
            if (v1.get() == v2.get()) continue;
            eq = PyObject_RichCompareBool(v1.get(), v2.get(), Py_EQ);
        }
        if (eq < 0) return fetch_error();
        if (eq == 0) return false;
    }
    return true;
}

Result<Ref> shallow_copy_message(PyObject* self) noexcept {
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    bool fresh = false;
    QX_TRY_ASSIGN(Ref copy, instantiate_with(*m, class_of(self), &fresh));
    AttrValues values(*m, self);
    for (std::size_t i = 0; i < m->attrs.size(); ++i) {
        QX_TRY_ASSIGN(Ref v, values.take(i));
        QX_TRY(store_into_empty(fresh, m->attrs[i].slot, copy.get(), std::move(v)));
    }
    copy_presence(fresh, copy.get(), self);
    QX_TRY(copy_unknown_fields(copy.get(), self));
    return copy;
}

namespace {

// The deep copy of one value, by its kind.
Result<Ref> deep_copy_value(Ref v, PyTypeObject* nm_tp) noexcept {
    PyObject* val = v.get();
    if (immutable_value(val)) return v;
    if (PyList_CheckExact(val)) return copy_list(val, nm_tp);
    if (is_message(val, nm_tp)) return deep_copy_message(val);
    if (PyList_Check(val)) return copy_list(val, nm_tp);
    if (PyDict_Check(val)) return copy_dict(val, nm_tp);
    if (is_oneof(val)) return copy_oneof(val, nm_tp);
    return v;
}

// A copy made here natively, of a type whose attributes are all __slots__
// members: the source is read in one critical section, its values stored
// into the copy (which nothing else can reach yet) as they are; then those
// that need copying are replaced by their copies, in attribute order. On a
// failure the copy holds only owned references and is dropped whole. Deep
// copies recurse as deep as messages nest: this keeps no per-level buffer.
Status deep_copy_into_fresh(const MessageMarshaler& m, PyObject* self, PyObject* copy, PyTypeObject* nm_tp) noexcept {
    const std::size_t n = m.attrs.size();
    const AttrEntry* attrs = m.attrs.data();
    std::size_t unset = n;    // the first attribute never assigned, if any
    std::uint64_t later = 0;  // the first 64 attributes whose values need copying
    bool later_beyond = false;
    Py_BEGIN_CRITICAL_SECTION(self);
    for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t off = attrs[i].slot.byte_offset();
        PyObject* v = *slot_place(self, off);
        if (v == nullptr) {
            unset = i;
            break;
        }
        if (!immutable_value(v)) {
            __builtin_prefetch(v);
            if (i < 64) later |= std::uint64_t{1} << i;
            else later_beyond = true;
        }
        *slot_place(copy, off) = Py_NewRef(v);
    }
    Py_END_CRITICAL_SECTION();
    auto replace = [&](std::size_t i) -> Status {
        PyObject** place = slot_place(copy, attrs[i].slot.byte_offset());
        // The source's own value, owned by the copy until it is replaced.
        QX_TRY_ASSIGN(Ref c, deep_copy_value(Ref::borrow(*place), nm_tp));
        Py_SETREF(*place, c.release());
        return ok();
    };
    for (; later != 0; later &= later - 1) QX_TRY(replace(static_cast<std::size_t>(std::countr_zero(later))));
    for (std::size_t i = 64; later_beyond && i < unset; ++i) {
        if (!immutable_value(*slot_place(copy, attrs[i].slot.byte_offset()))) QX_TRY(replace(i));
    }
    if (unset != n) return uninitialized_slot();
    return ok();
}

}  // namespace

Result<Ref> deep_copy_message(PyObject* self) noexcept {
    // A message graph with a cycle ends here too.
    StackGuard guard;
    QX_TRY(guard.enter(" while deep-copying a message"));
    QX_TRY_ASSIGN(PyTypeObject* nm_tp, nm_type());
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    bool fresh = false;
    QX_TRY_ASSIGN(Ref copy, instantiate_with(*m, class_of(self), &fresh));
    if (fresh && m->attrs_in_slots) {
        QX_TRY(deep_copy_into_fresh(*m, self, copy.get(), nm_tp));
    } else {
        AttrValues values(*m, self);
        for (std::size_t i = 0; i < m->attrs.size(); ++i) {
            QX_TRY_ASSIGN(Ref v, values.take(i));
            QX_TRY_ASSIGN(Ref c, deep_copy_value(std::move(v), nm_tp));
            QX_TRY(store_into_empty(fresh, m->attrs[i].slot, copy.get(), std::move(c)));
        }
    }
    copy_presence(fresh, copy.get(), self);
    QX_TRY(copy_unknown_fields(copy.get(), self));
    return copy;
}

namespace {

// The attribute of a target no other thread can see yet (see store_into).
inline PyObject* unshared_value(const StorageSlot& slot, PyObject* target) noexcept {
    return *slot_place(target, slot.byte_offset());
}

Status merge_into(PyObject* target, PyObject* source, bool ignore_unknown_fields, bool fresh) noexcept {
    StackGuard guard;
    QX_TRY(guard.enter(" while merging a message"));
    QX_TRY_ASSIGN(PyTypeObject* nm_tp, nm_type());
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(target));
    int isinst = PyObject_IsInstance(source, m->cls.get());
    if (isinst < 0) return fetch_error();
    if (isinst == 0) return invalid_source(m->cls.get(), source);
    // Safe to read the source through the target's slots only if it really
    // is an instance of that class (an __instancecheck__ may say otherwise).
    if (!PyType_IsSubtype(Py_TYPE(source), reinterpret_cast<PyTypeObject*>(m->cls.get()))) {
        return invalid_source(m->cls.get(), source);
    }
    // A fresh target was made here from the same marshaler, with its
    // defaults, and is reached by nothing else yet.
    fresh = fresh && m->attrs_in_slots;
    copy_presence(fresh, target, source);
    PresenceSet& source_presence = native(source)->presence;
    AttrValues values(*m, source);
    auto target_value = [&](const StorageSlot& slot) noexcept -> Result<Ref> {
        if (fresh) return Ref::borrow(unshared_value(slot, target));
        return read_slot(slot, target);
    };
    for (std::size_t i = 0; i < m->attrs.size(); ++i) {
        const AttrEntry& a = m->attrs[i];
        if (a.presence && !source_presence.get(a.number)) continue;
        QX_TRY_ASSIGN(Ref v, values.take(i));
        PyObject* val = v.get();
        if (val == Py_None) continue;
        if (immutable_value(val)) {
            QX_TRY(store_into(fresh, a.slot, target, std::move(v)));
        } else if (is_message(val, nm_tp)) {
            QX_TRY_ASSIGN(Ref t, target_value(a.slot));
            if (t.get() == Py_None) {
                // The new message is merged before it is attached, so that it
                // is still the merge's alone; it is attached also when the
                // merge fails.
                QX_TRY_ASSIGN(MarshalerRef mv, marshaler_of(val));
                bool n_fresh = false;
                QX_TRY_ASSIGN(Ref n, new_message_with(*mv, class_of(val), &n_fresh));
                Status merged = merge_into(n.get(), val, ignore_unknown_fields, n_fresh);
                QX_TRY(store_into(fresh, a.slot, target, std::move(n)));
                QX_TRY(std::move(merged));
            } else {
                if (!is_message(t.get(), nm_tp)) return downcast_error(t.get(), "NativeMessage");
                QX_TRY(merge_into(t.get(), val, ignore_unknown_fields, false));
            }
        } else if (PyList_Check(val)) {
            QX_TRY_ASSIGN(Ref t, target_value(a.slot));
            if (!PyList_Check(t.get())) return downcast_error(t.get(), "list");
            QX_TRY(extend_list(t.get(), val, nm_tp));
        } else if (PyDict_Check(val)) {
            QX_TRY_ASSIGN(Ref t, target_value(a.slot));
            if (!PyDict_Check(t.get())) return downcast_error(t.get(), "dict");
            QX_TRY(update_dict(t.get(), val, nm_tp));
        } else if (is_oneof(val)) {
            QX_TRY_ASSIGN(Ref c, copy_oneof(val, nm_tp));
            QX_TRY(store_into(fresh, a.slot, target, std::move(c)));
        } else {
            QX_TRY(store_into(fresh, a.slot, target, std::move(v)));
        }
    }
    if (!ignore_unknown_fields) QX_TRY(merge_unknown_fields(target, source));
    return ok();
}

}  // namespace

Status merge_message(PyObject* target, PyObject* source, bool ignore_unknown_fields) noexcept {
    return merge_into(target, source, ignore_unknown_fields, false);
}

}  // namespace qx
