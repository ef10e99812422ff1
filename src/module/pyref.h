// An owned strong reference to a Python object.
#pragma once

#include <utility>

#include "module/compat.h"
#include "module/result.h"

namespace qx {

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { Ref r; r.p_ = Py_XNewRef(p); return r; }
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Wraps a new reference returned by the C API: nullptr becomes the pending error.
inline Result<Ref> checked(PyObject* p) noexcept {
    if (p == nullptr) return fetch_error();
    return Ref::steal(p);
}

// An int result of the C API (-1 with an exception set on failure).
inline Status checked_status(int rc) noexcept {
    if (rc < 0) return fetch_error();
    return ok();
}

// The class of an object, as the object that error texts show.
inline PyObject* class_of(PyObject* v) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(v)); }

// The interpreter's empty tuple (an immortal singleton).
inline PyObject* empty_tuple() noexcept {
    static PyObject* const t = PyTuple_New(0);
    return t;
}

}  // namespace qx
