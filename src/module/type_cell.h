// The native classes are created on first use, once per process, each by the
// subsystem that owns it; this is the cell that holds one class object.
#pragma once

#include "module/errors.h"
#include "module/once.h"
#include "module/pyref.h"

namespace qx {

struct ClassDef {
    const char* name;                          // the class name, for error texts
    PyType_Spec* (*spec)();                    // nullptr while the class cannot be made yet
    Status (*add_attributes)(PyTypeObject*);   // may be nullptr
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
    Result<PyTypeObject*> require_slow() noexcept;

    const ClassDef& def_;
    OnceCell<PyTypeObject> cell_;
};

inline bool is_instance_of(PyObject* obj, PyTypeObject* tp) noexcept {
    return tp != nullptr && (Py_TYPE(obj) == tp || PyType_IsSubtype(Py_TYPE(obj), tp));
}

}  // namespace qx
