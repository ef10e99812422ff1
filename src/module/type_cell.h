// The native classes are created on first use, once per process, each by the
// subsystem that owns it; this is the cell that holds one class object.
//
// Most are heap types made from a spec. The two whose instances every parse
// makes, NativeMessage and Oneof, are static types instead: an instance of a
// heap type holds a reference to its class, and a Python subclass's instance
// is then given back per thread by the interpreter only when the nearest base
// with a deallocation of its own is a static type. A heap-type base would
// have to give it back itself, through the count that all threads share.
#pragma once

#include "module/errors.h"
#include "module/once.h"
#include "module/pyref.h"

namespace qx {

struct ClassDef {
    const char* name;                          // the class name, for error texts
    // One of the two: a heap type's spec, or a static type filled in and not
    // yet readied; either nullptr while the class cannot be made yet.
    PyType_Spec* (*spec)();
    PyTypeObject* (*static_type)();
    // May be nullptr. For a static type it runs before the type is readied,
    // with tp_dict a new dict to fill.
    Status (*add_attributes)(PyTypeObject*);
};

class TypeCell {
public:
    explicit constexpr TypeCell(const ClassDef& def) noexcept : def_(def), cell_(def.name) {}

    PyTypeObject* get() const noexcept { return cell_.get(); }

    // The class object, created on the first call. A failure is the
    // RuntimeError "An error occurred while initializing class {}" (with the
    // interpreter's error as its cause) and the next call tries again. The
    // thread creating the class may re-enter while it stores the class
    // attributes; it then gets the new class object without waiting for itself.
    Result<PyTypeObject*> get_or_create() noexcept;

    // The same for callers in the middle of another operation: there a
    // failure is a broken invariant, reported as unraisable, then a panic.
    Result<PyTypeObject*> require() noexcept {
        if (PyTypeObject* t = get()) [[likely]] return t;
        return require_slow();
    }

private:
    Result<PyTypeObject*> create() noexcept;
    Result<PyTypeObject*> ready_static() noexcept;
    Result<PyTypeObject*> require_slow() noexcept;

    const ClassDef& def_;
    OnceCell<PyTypeObject> cell_;
};

inline bool is_instance_of(PyObject* obj, PyTypeObject* tp) noexcept {
    return tp != nullptr && (Py_TYPE(obj) == tp || PyType_IsSubtype(Py_TYPE(obj), tp));
}

}  // namespace qx
