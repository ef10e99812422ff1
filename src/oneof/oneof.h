// Oneof: the value of a oneof group attribute, an immutable (field, value) pair.
#pragma once

#include "module/pyref.h"
#include "module/type_cell.h"

namespace qx {

struct OneofObject {
    PyObject_HEAD
    PyObject* field;
    PyObject* value;
};

// The class object Oneof, created on first use (inline: the writers test
// every group value against it).
extern TypeCell g_oneof_class;
inline TypeCell& oneof_class() noexcept { return g_oneof_class; }

// A new instance of the class Oneof itself.
Result<Ref> new_oneof(PyObject* field, PyObject* value) noexcept;

// Whether `obj` is a Oneof. The class takes no subclasses, so its exact
// type says it; before the class exists nothing is one.
inline bool is_oneof(PyObject* obj) noexcept {
    PyTypeObject* tp = g_oneof_class.get();
    return tp != nullptr && Py_TYPE(obj) == tp;
}

}  // namespace qx
