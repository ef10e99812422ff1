// The native part of every message instance, and the operations on it that
// the codecs and the object protocol share.
#pragma once

#include <atomic>
#include <cstdint>

#include "bitset/presence.h"
#include "descriptor/marshaler.h"
#include "module/pyref.h"
#include "module/state.h"
#include "module/type_cell.h"
#include "module/walk.h"

namespace qx {

struct NativeMessageObject {
    PyObject_HEAD
    std::atomic<PyObject*> unknown_fields;  // once-cell: nullptr until first use
    MessageMarshaler* marshaler;            // kept for the process (not counted), or nullptr
    PresenceSet presence;
    PyObject* weaklist;
};

inline NativeMessageObject* native(PyObject* msg) noexcept { return reinterpret_cast<NativeMessageObject*>(msg); }

// The class object NativeMessage, created on first use.
TypeCell& native_message_class() noexcept;

// The class's methods are the binding layer's, above the codecs: the file
// that composes the module hands their table over before the class is first
// made (until then making it fails).
void set_native_message_methods(PyMethodDef* methods) noexcept;

// Downcasts to NativeMessage (the class or any subclass): the object itself
// (borrowed) or the downcast TypeError, with the argument's note for a
// method argument.
Result<PyObject*> as_native_message(PyObject* obj) noexcept;
Status native_message_argument(PyObject* obj, const char* param) noexcept;

// Whether the table's class derives from NativeMessage (its instances carry
// the native fields), found once per table.
inline bool has_native_layout(const MessageMarshaler& t) noexcept {
    std::int8_t k = t.native_layout.load(std::memory_order_relaxed);
    if (k >= 0) [[likely]] return k == 1;
    PyTypeObject* nm = native_message_class().get();  // exists: some instance was made
    bool native = nm != nullptr && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t.cls.get()), nm);
    if (nm != nullptr) t.native_layout.store(native ? 1 : 0, std::memory_order_relaxed);
    return native;
}

// The ModuleState without touching its count (the cell keeps it for good).
Result<ModuleState*> module_state_ref() noexcept;

// A message's marshaler: the instance's own, else the class's
// `_ext_marshaler` (every marshaler stored on a class lives for the rest of
// the process, so it is held without counting).
struct MarshalerRef {
    MessageMarshaler* ptr = nullptr;
    MessageMarshaler* operator->() const noexcept { return ptr; }
    MessageMarshaler& operator*() const noexcept { return *ptr; }
};
Result<MarshalerRef> marshaler_of(PyObject* message) noexcept;

// The MessageMarshaler of cls._ext_marshaler (an ordinary attribute lookup;
// kOptional: nullptr when the class has none). The answer is kept per
// thread by the class and its version tag, which changes with every change
// of the class's attributes or bases, so a repeated call makes no lookup.
template <bool kOptional>
Result<MessageMarshaler*> class_marshaler(PyObject* cls) noexcept;

// cls.__new__(cls): a new, empty instance (no defaults), which must be an
// instance of cls so that the marshaler's slots fit it.
Result<Ref> instantiate_message(PyObject* cls) noexcept;
Status apply_defaults(const MessageMarshaler& m, PyObject* message) noexcept;
Result<Ref> new_message(const MessageMarshaler& m, PyObject* cls) noexcept;
// The same for a caller that already holds the marshaler of `cls` (or of a
// base class of it): skips the class lookups when cls keeps the native
// constructor.
// `fresh`, if given, tells whether no other thread can see the instance yet
// (made here natively, not by a __new__ of the class's own). With
// `defer_defaults`, such a fresh instance gets no defaults yet: its slots stay
// empty for a codec that fills what it reads and then calls
// fill_missing_defaults, so that the defaults it overwrites are never stored
// (nor counted) at all.
Result<Ref> new_message_with(const MessageMarshaler& m, PyObject* cls, bool* fresh = nullptr,
                             bool defer_defaults = false) noexcept;

// The defaults of every place a fresh instance made with deferred defaults
// still has empty.
Status fill_missing_defaults(const MessageMarshaler& m, PyObject* message) noexcept;

// A codec's new instance of `cls`: made with deferred defaults, filled by
// `fill(message, fresh)` (a fresh one is the codec's alone, so it fills
// without locks), then given the defaults its input left unset.
template <class Fill>
Result<Ref> new_filled_message(const MessageMarshaler& m, PyObject* cls, Fill&& fill) noexcept {
    bool fresh = false;
    QX_TRY_ASSIGN(Ref message, new_message_with(m, cls, &fresh, true));
    QX_TRY(fill(message.get(), fresh));
    if (fresh) QX_TRY(fill_missing_defaults(m, message.get()));
    return message;
}
// The same without defaults (the copies fill every attribute themselves).
// `fresh`, if given, tells whether the instance was made here natively: its
// offset slots are then all empty and no other thread can see it yet.
Result<Ref> instantiate_with(const MessageMarshaler& m, PyObject* cls, bool* fresh = nullptr) noexcept;

// The UnknownFields dict (borrowed; it lives as long as the message),
// created on first use. `unknown_fields_if_any` never creates it.
PyObject* unknown_fields_of(PyObject* message) noexcept;
inline PyObject* unknown_fields_if_any(PyObject* message) noexcept {
    return native(message)->unknown_fields.load(std::memory_order_acquire);
}

// Equality, copies and merge.
Result<bool> messages_equal(PyObject* self, PyObject* other) noexcept;
Result<Ref> shallow_copy_message(PyObject* self) noexcept;
Result<Ref> deep_copy_message(PyObject* self) noexcept;
Status merge_message(PyObject* target, PyObject* source, bool ignore_unknown_fields) noexcept;

}  // namespace qx
