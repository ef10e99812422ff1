// The native part of every message instance, and the operations on it that
// the codecs and the object protocol share.
#pragma once

#include <atomic>
#include <cstdint>

#include "bitset/presence.h"
#include "descriptor/marshaler.h"
#include "module/pyref.h"
#include "module/state.h"

namespace qx {

struct NativeMessageObject {
    PyObject_HEAD
    std::atomic<PyObject*> unknown_fields;  // once-cell: nullptr until first use
    MessageMarshaler* marshaler;            // counted, or nullptr
    PresenceSet presence;
    PyObject* weaklist;
};

inline NativeMessageObject* native(PyObject* msg) noexcept { return reinterpret_cast<NativeMessageObject*>(msg); }

PyType_Spec* native_message_spec();

// The ModuleState without touching its count (the cell keeps it for good).
Result<ModuleState*> module_state_ref() noexcept;

// A message's marshaler, borrowed while the message lives: the instance's
// own, else the class's `_ext_marshaler` (then kept alive by `owner`).
struct MarshalerRef {
    MessageMarshaler* ptr = nullptr;
    Arc<MessageMarshaler> owner;
    MessageMarshaler* operator->() const noexcept { return ptr; }
    MessageMarshaler& operator*() const noexcept { return *ptr; }
};
Result<MarshalerRef> marshaler_of(PyObject* message) noexcept;

// cls.__new__(cls): a new, empty instance (no defaults), which must be an
// instance of cls so that the marshaler's slots fit it.
Result<Ref> instantiate_message(PyObject* cls) noexcept;
Status apply_defaults(const MessageMarshaler& m, PyObject* message) noexcept;
Result<Ref> new_message(const MessageMarshaler& m, PyObject* cls) noexcept;
// The same for a caller that already holds the marshaler of `cls` (or of a
// base class of it): skips the class lookups when cls keeps the native
// constructor.
Result<Ref> new_message_with(const MessageMarshaler& m, PyObject* cls) noexcept;

// The UnknownFields dict (borrowed; it lives as long as the message),
// created on first use. `unknown_fields_if_any` never creates it.
PyObject* unknown_fields_of(PyObject* message) noexcept;
inline PyObject* unknown_fields_if_any(PyObject* message) noexcept {
    return native(message)->unknown_fields.load(std::memory_order_acquire);
}

// Walks a list one item per critical section, bounded by the smaller of the
// starting and the current length; f(item) gets a borrowed reference that
// stays valid for the call.
template <class F>
Status for_each_list_item(PyObject* list, F&& f) noexcept {
    Py_ssize_t start_len = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* item = nullptr;
        Py_BEGIN_CRITICAL_SECTION(list);
        if (i < start_len && i < PyList_GET_SIZE(list)) item = Py_NewRef(PyList_GET_ITEM(list, i));
        Py_END_CRITICAL_SECTION();
        if (item == nullptr) return ok();
        Ref r = Ref::steal(item);
        QX_TRY(f(item));
    }
}

// Walks a dict one entry per step inside its critical section. A dict that
// changes meanwhile is walked on from the same position: no entry is read
// twice in one step and nothing is read after it is freed.
template <class F>
Status for_each_dict_item(PyObject* dict, F&& f) noexcept {
    Py_ssize_t pos = 0;
    for (;;) {
        PyObject *k = nullptr, *v = nullptr;
        int more;
        Py_BEGIN_CRITICAL_SECTION(dict);
        more = PyDict_Next(dict, &pos, &k, &v);
        if (more) { Py_INCREF(k); Py_INCREF(v); }
        Py_END_CRITICAL_SECTION();
        if (!more) return ok();
        Ref kr = Ref::steal(k), vr = Ref::steal(v);
        QX_TRY(f(k, v));
    }
}

// Equality, copies and merge.
Result<bool> messages_equal(PyObject* self, PyObject* other) noexcept;
Result<Ref> shallow_copy_message(PyObject* self) noexcept;
Result<Ref> deep_copy_message(PyObject* self) noexcept;
Status merge_message(PyObject* target, PyObject* source, bool ignore_unknown_fields) noexcept;

}  // namespace qx
