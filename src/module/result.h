// One error convention for the whole module: every fallible function returns
// a Result that holds either its value or the Python exception it raised (an
// owned exception object, taken off the thread's error indicator at once).
// The method glue raises it; nothing else ever touches the error indicator,
// so cleanup code between the failure and the glue may call the interpreter.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "module/compat.h"

namespace qx {

class [[nodiscard]] Error {
public:
    explicit Error(PyObject* exc) noexcept : exc_(exc) {}
    Error(Error&& o) noexcept : exc_(std::exchange(o.exc_, nullptr)) {}
    Error& operator=(Error&& o) noexcept {
        if (this != &o) { Py_XDECREF(exc_); exc_ = std::exchange(o.exc_, nullptr); }
        return *this;
    }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { Py_XDECREF(exc_); }

    PyObject* get() const noexcept { return exc_; }
    PyObject* release() noexcept { return std::exchange(exc_, nullptr); }
    // Puts the exception back on the thread's error indicator.
    void raise() && noexcept { PyErr_SetRaisedException(release()); }

private:
    PyObject* exc_;
};

// Takes the exception pending on this thread. A missing one is itself a bug
// of ours and becomes a SystemError rather than a crash.
Error fetch_error() noexcept;

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(true) {
        ::new (&value_) T(std::move(value));
    }
    Result(Error err) noexcept : exc_(err.release()), ok_(false) {}
    Result(Result&& o) noexcept : ok_(o.ok_) {
        if (ok_) ::new (&value_) T(std::move(o.value_));
        else exc_ = std::exchange(o.exc_, nullptr);
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() {
        if (ok_) value_.~T();
        else Py_XDECREF(exc_);
    }

    bool ok() const noexcept { return ok_; }
    T& value() noexcept { return value_; }
    const T& value() const noexcept { return value_; }
    T take() noexcept { return std::move(value_); }
    Error error() && noexcept { return Error(std::exchange(exc_, nullptr)); }

private:
    union {
        T value_;
        PyObject* exc_;
    };
    bool ok_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept : exc_(nullptr) {}
    Result(Error err) noexcept : exc_(err.release()) {}
    Result(Result&& o) noexcept : exc_(std::exchange(o.exc_, nullptr)) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&& o) noexcept {
        if (this != &o) { Py_XDECREF(exc_); exc_ = std::exchange(o.exc_, nullptr); }
        return *this;
    }
    ~Result() { Py_XDECREF(exc_); }

    bool ok() const noexcept { return exc_ == nullptr; }
    Error error() && noexcept { return Error(std::exchange(exc_, nullptr)); }

private:
    PyObject* exc_;
};

using Status = Result<void>;

inline Status ok() noexcept { return Status(); }

#define QX_CONCAT_(a, b) a##b
#define QX_CONCAT(a, b) QX_CONCAT_(a, b)

// Returns the error of a failed Result or Status from the enclosing function.
#define QX_TRY(expr) QX_TRY_(QX_CONCAT(qx_try_r_, __COUNTER__), expr)
#define QX_TRY_(tmp, expr)                                                    \
    do {                                                                      \
        auto&& tmp = (expr);                                                  \
        if (!tmp.ok()) return std::move(tmp).error();                         \
    } while (0)

// Declares or assigns `lhs` from a successful Result, else returns its error.
#define QX_TRY_ASSIGN(lhs, expr) QX_TRY_ASSIGN_(QX_CONCAT(qx_try_r_, __COUNTER__), lhs, expr)
#define QX_TRY_ASSIGN_(tmp, lhs, expr)                                        \
    auto tmp = (expr);                                                        \
    if (!tmp.ok()) return std::move(tmp).error();                             \
    lhs = tmp.take()

}  // namespace qx
