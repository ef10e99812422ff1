// Field-level access for the codecs: storing and reading a field through its
// oneof group, the presence rule that says whether a field is written and
// with which value (shared by the binary encoder and the JSON writer), and
// the oneof check before a message is written.
#pragma once

#include <cstring>

#include "descriptor/marshaler.h"
#include "nativemessage/native_message.h"
#include "module/pyref.h"
#include "oneof/oneof.h"

namespace qx {

Status store_oneof_member(const Field& field, PyObject* message, PyObject* value) noexcept;

// Stores a decoded value: a oneof member as a Oneof on the group attribute,
// any other field through its own slot (marking presence when `mark`).
inline Status store_field(const Field& field, PyObject* message, PyObject* value, bool mark) noexcept {
    if (field.in_oneof()) return store_oneof_member(field, message, value);
    QX_TRY(write_slot(field.slot, message, value));
    if (mark) native(message)->presence.set(field.number, true);
    return ok();
}

// The same into a message that no other thread can see yet (made by a
// codec and not yet returned): no critical section, no atomic
// read-modify-write; the message is published to other threads as a whole.
Status store_field_unshared(const Field& field, PyObject* message, PyObject* value, bool mark) noexcept;

// The field's value, or an empty Ref when a oneof member is not the one set.
Result<Ref> read_field(const Field& field, PyObject* message) noexcept;

// The same in a message that no other thread can see yet, whose empty
// places (deferred defaults) read as absent.
Result<Ref> read_field_unshared(const Field& field, PyObject* message) noexcept;

// The list or dict of a repeated or map field of such a message, made now
// when its place is still empty (borrowed: the message holds it).
Result<PyObject*> container_unshared(const Field& field, PyObject* message) noexcept;

// Whether `obj` is a str whose UTF-8 text equals `text`.
Result<bool> str_equals_text(PyObject* obj, const RawString& text) noexcept;

// ---- the presence rule for writing -------------------------------------------------

enum class Verdict : std::uint8_t {
    Skip,   // not written
    Write,  // written
    Ask,    // the quick form cannot tell: the full form decides
    Fail,   // the full form raised (the error is set aside by the caller's Error)
};

[[gnu::cold]] Error required_not_set(const Field& field) noexcept;

// Whether a field outside a oneof that holds `v` is written. The rule exists
// once; `kQuick` selects the form that never calls into the interpreter and
// creates no object (it answers Ask where a truth test of a foreign object, a
// float conversion, an enum comparison or the required-field error would be
// needed), which the walks use on borrowed values inside a critical section.
// `present(number)` tests the message's presence set.
template <bool kQuick, class Present>
[[gnu::always_inline]] inline Verdict written(const Field& f, PyObject* v, Present&& present, bool always_emit,
                                              Error* err) noexcept {
    auto truth = [&](PyObject* x) noexcept -> Verdict {
        if constexpr (kQuick) {
            return Verdict::Ask;
        } else {
            int t = PyObject_IsTrue(x);
            if (t < 0) {
                *err = fetch_error();
                return Verdict::Fail;
            }
            return t ? Verdict::Write : Verdict::Skip;
        }
    };
    auto explicitly = [&](bool w) noexcept -> Verdict {
        if (w) return Verdict::Write;
        if (f.presence == Presence::Explicit) return Verdict::Skip;
        if constexpr (kQuick) {
            return Verdict::Ask;
        } else {
            *err = required_not_set(f);
            return Verdict::Fail;
        }
    };
    if (always_emit && implicit_rule(f.rule)) [[unlikely]] return Verdict::Write;
    switch (f.rule) {
        case WriteRule::ImplicitFloat: {
            // The all-zero bit pattern alone is not written: -0.0 and NaN are.
            double d;
            if (PyFloat_CheckExact(v)) {
                d = PyFloat_AS_DOUBLE(v);
            } else if constexpr (kQuick) {
                return Verdict::Ask;
            } else {
                d = PyFloat_AsDouble(v);
                if (d == -1.0 && PyErr_Occurred()) {
                    *err = fetch_error();
                    return Verdict::Fail;
                }
            }
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return bits != 0 ? Verdict::Write : Verdict::Skip;
        }
        case WriteRule::ImplicitString:
            if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0 ? Verdict::Write : Verdict::Skip;
            return truth(v);
        case WriteRule::ImplicitBytes:
            if (PyBytes_CheckExact(v)) return PyBytes_GET_SIZE(v) != 0 ? Verdict::Write : Verdict::Skip;
            return truth(v);
        case WriteRule::ImplicitBool:
            if (v == Py_True) return Verdict::Write;
            if (v == Py_False) return Verdict::Skip;
            return truth(v);
        case WriteRule::ImplicitInteger:
            // An exact int is false only when it is 0, and only a compact
            // int can be 0.
            if (PyLong_CheckExact(v)) {
                auto* l = reinterpret_cast<PyLongObject*>(v);
                if (!PyUnstable_Long_IsCompact(l)) return Verdict::Write;
                return PyUnstable_Long_CompactValue(l) != 0 ? Verdict::Write : Verdict::Skip;
            }
            return truth(v);
        case WriteRule::ImplicitEnum: {
            PyObject* def = f.elem.enum_table->default_member.get();
            if (v == def) return Verdict::Skip;
            if constexpr (kQuick) {
                // Members of one enum class are equal only when identical.
                return Py_TYPE(v) == Py_TYPE(def) ? Verdict::Write : Verdict::Ask;
            } else {
                int eq = PyObject_RichCompareBool(v, def, Py_EQ);
                if (eq < 0) {
                    *err = fetch_error();
                    return Verdict::Fail;
                }
                return eq ? Verdict::Skip : Verdict::Write;
            }
        }
        case WriteRule::ImplicitMessage:
            return v != Py_None ? Verdict::Write : Verdict::Skip;
        case WriteRule::ImplicitList:
            if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0 ? Verdict::Write : Verdict::Skip;
            return truth(v);
        case WriteRule::ImplicitMap:
            if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) != 0 ? Verdict::Write : Verdict::Skip;
            return truth(v);
        case WriteRule::ExplicitMessage:
            return explicitly(v != Py_None);
        case WriteRule::ExplicitValue:
            // The value is not looked at: the presence set decides.
            return explicitly(present(f.number));
        case WriteRule::OneofMember:
            break;  // the walks resolve the group first (quick_member)
    }
    return Verdict::Ask;
}

// Whether n bytes at a and b are equal; names are short, so no call.
[[gnu::always_inline]] inline bool same_bytes(const void* a, const void* b, std::size_t n) noexcept {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::uint64_t u, v;
            std::memcpy(&u, x + i, 8);
            std::memcpy(&v, y + i, 8);
            if (u != v) return false;
        }
        std::uint64_t u, v;
        std::memcpy(&u, x + n - 8, 8);
        std::memcpy(&v, y + n - 8, 8);
        return u == v;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// A oneof member is written when its group attribute holds a Oneof naming it,
// and then with that Oneof's value (`value`, borrowed from it). The quick
// form answers Ask for what only the full form can judge (anything but a
// Oneof or None, a `field` that is not an exact ASCII str).
[[gnu::always_inline]] inline Verdict quick_member(const Field& f, PyObject* group, PyObject*& value) noexcept {
    if (group == Py_None) return Verdict::Skip;
    if (!is_oneof(group)) return Verdict::Ask;
    auto* o = reinterpret_cast<OneofObject*>(group);
    PyObject* name = o->field;
    // A Oneof that a codec stored names its member by that field's own str.
    if (name != f.local_name.get()) {
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return Verdict::Ask;
        const RawString& mine = f.local_name_text;
        auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
        if (n != mine.size() || !same_bytes(PyUnicode_DATA(name), mine.data(), n)) return Verdict::Skip;
    }
    value = o->value;
    return Verdict::Write;
}

// The full form of the same rule, on a group value the caller holds: the
// member's value (borrowed from the Oneof) when `group` is a Oneof naming
// `f`, else nullptr (None, another member, anything else).
Result<PyObject*> oneof_member_value(const Field& f, PyObject* group) noexcept;

// The full rule on the message itself: the value to write, or an empty Ref
// when the field is not written.
Result<Ref> present_value(PyObject* message, const Field& field, bool always_emit) noexcept;

// Checks each oneof group attribute before a message is written.
Status check_oneofs(const MessageMarshaler& m, PyObject* message) noexcept;

}  // namespace qx
