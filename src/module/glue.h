// Where a Result meets the interpreter: the method glue raises the error it
// holds or hands the value over.
#pragma once

#include "module/pyref.h"
#include "module/result.h"

namespace qx {

inline PyObject* to_python(Result<Ref> r) noexcept {
    if (!r.ok()) { std::move(r).error().raise(); return nullptr; }
    return r.take().release();
}

inline PyObject* to_none(Status s) noexcept {
    if (!s.ok()) { std::move(s).error().raise(); return nullptr; }
    Py_RETURN_NONE;
}

inline int to_int_status(Status s) noexcept {
    if (!s.ok()) { std::move(s).error().raise(); return -1; }
    return 0;
}

inline PyObject* to_bool(Result<bool> r) noexcept {
    if (!r.ok()) { std::move(r).error().raise(); return nullptr; }
    return PyBool_FromLong(r.value());
}

// `a != b` as the negation of the full comparison `a == b` (the interpreter's
// protocol, reflected operations included).
inline PyObject* negated_equality(PyObject* a, PyObject* b) noexcept {
    PyObject* eq = PyObject_RichCompare(a, b, Py_EQ);
    if (eq == nullptr) return nullptr;
    int t = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
}

// The C function pointer types of the method table.
template <class F>
inline PyCFunction as_cfunction(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace qx
