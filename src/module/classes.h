// The six native classes: their instance layouts, the once-created class
// objects, and the downcasts that turn any object into one of them.
#pragma once

#include <cstdint>

#include "module/errors.h"
#include "module/pyref.h"
#include "nativemessage/storage.h"

namespace qx {

struct MessageHandle;
struct EnumTable;
struct MessageMarshaler;

struct DescMessageObject {
    PyObject_HEAD
    MessageHandle* handle;  // one counted reference
};

struct DescEnumObject {
    PyObject_HEAD
    EnumTable* table;  // one counted reference
};

struct MarshalerObject {
    PyObject_HEAD
    MessageMarshaler* marshaler;  // one counted reference
};

struct MemberObject {
    PyObject_HEAD
    StorageSlot slot;
    std::uint32_t presence;  // 1: assigning the attribute marks the number present
    std::uint32_t number;
};

// Class-object getters. The exec step reports their RuntimeError; callers in
// the middle of another operation use the require_* forms, which turn a
// failure into a panic.
Result<PyTypeObject*> message_handle_type() noexcept;
Result<PyTypeObject*> enum_table_type() noexcept;
Result<PyTypeObject*> native_message_type() noexcept;
Result<PyTypeObject*> oneof_type() noexcept;
Result<PyTypeObject*> message_marshaler_type() noexcept;
Result<PyTypeObject*> member_type() noexcept;

Result<PyTypeObject*> require_type(Result<PyTypeObject*> (*getter)(), const char* name) noexcept;

// The cached class objects once created (nullptr before). Hot paths use
// these after construction guaranteed the class exists.
PyTypeObject* native_message_type_cached() noexcept;
PyTypeObject* oneof_type_cached() noexcept;
PyTypeObject* message_marshaler_type_cached() noexcept;

inline bool is_instance_of(PyObject* obj, PyTypeObject* tp) noexcept {
    return tp != nullptr && (Py_TYPE(obj) == tp || PyType_IsSubtype(Py_TYPE(obj), tp));
}

// Takes over one reference to a built marshaler.
Result<Ref> wrap_marshaler(MessageMarshaler* marshaler) noexcept;

// Downcasts: the object itself (borrowed) or the downcast TypeError.
Result<PyObject*> as_native_message(PyObject* obj) noexcept;
Result<MessageMarshaler*> as_message_marshaler(PyObject* obj) noexcept;
Status native_message_argument(PyObject* obj, const char* param) noexcept;

// Creates a class object from its spec (used by the getters above).
struct ClassDef {
    const char* name;           // class name for error texts
    PyType_Spec* (*spec)();
    Status (*add_attributes)(PyTypeObject*);  // may be nullptr
};

}  // namespace qx
