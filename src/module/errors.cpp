/*
 * Builds Error values from CPython's exception state: each maker raises through the C API, then
 * fetch_error takes the exception out, leaving the thread's error indicator clear and the Error
 * owning the exception. Also holds the shared PanicException class, created lazily, plus the fixed
 * texts for downcast, iteration and recursion-depth errors.
 */
#include "module/errors.h"

#include "module/walk.h"
#include "module/wire.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qx {

Error fetch_error() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    // When called with nothing raised, a SystemError is substituted so the returned Error never
    // holds null.
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "_quelta_ext: error return without exception set");
        exc = PyErr_GetRaisedException();
    }
    return Error(exc);
}

Error make_error(PyObject* type, const char* fmt, ...) noexcept {
    va_list va;
    va_start(va, fmt);
    PyErr_FormatV(type, fmt, va);
    va_end(va);
    return fetch_error();
}

Error make_error_obj(PyObject* type, PyObject* message) noexcept {
    PyErr_SetObject(type, message);
    return fetch_error();
}

// Prefers the qualified name and falls back to tp_name. Returns nullptr with the error indicator
// cleared if both fail.
PyObject* class_name_text(PyTypeObject* tp) noexcept {
    PyObject* name = PyType_GetQualName(tp);
    if (name != nullptr) return name;
    PyErr_Clear();
    name = PyUnicode_FromString(tp->tp_name);
    if (name == nullptr) PyErr_Clear();
    return name;
}

Error downcast_error(PyObject* obj, const char* expected) noexcept {
    // None gets its own wording, without the word "object".
    if (obj == Py_None) return make_error(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (name == nullptr) {
        PyErr_Clear();
        return make_error(PyExc_TypeError, "'<failed to extract type name>' object is not an instance of '%s'", expected);
    }
    Error e = make_error(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
    Py_DECREF(name);
    return e;
}

Error downcast_error(PyObject* obj, PyTypeObject* expected) noexcept {
    PyObject* want = class_name_text(expected);
    if (want == nullptr) return fetch_error();
    const char* text = PyUnicode_AsUTF8(want);
    Error e = text ? downcast_error(obj, text) : fetch_error();
    Py_DECREF(want);
    return e;
}

// The note is attached through add_note. Any failure there is swallowed, so the original error
// always comes back; for param "data" the note reads "while processing 'data'".
Error with_arg_note(Error err, const char* param) noexcept {
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
    if (note == nullptr) { PyErr_Clear(); return err; }
    PyObject* r = PyObject_CallMethod(err.get(), "add_note", "O", note);
    Py_DECREF(note);
    if (r == nullptr) PyErr_Clear();
    else Py_DECREF(r);
    return err;
}

namespace {

std::atomic<PyObject*> g_panic_type{nullptr};

// Concurrent first callers may each create a class; compare_exchange keeps one and the loser drops
// its own. Deriving from BaseException means "except Exception" does not catch it; SystemError is
// used if creation fails.
PyObject* panic_type() noexcept {
    PyObject* t = g_panic_type.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "quelta_ext.PanicException",
        "Raised when _quelta_ext detects a broken internal invariant.", PyExc_BaseException, nullptr);
    if (created == nullptr) { PyErr_Clear(); return PyExc_SystemError; }
    PyObject* expected = nullptr;
    if (!g_panic_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return expected;
    }
    return created;
}

}  // namespace

Error panic(const char* text) noexcept {
    // The text goes to stderr first, so it is seen even if the exception is later swallowed.
    std::fprintf(stderr, "_quelta_ext panic: %s\n", text);
    std::fflush(stderr);
    PyErr_SetString(panic_type(), text);
    return fetch_error();
}

void panic_at_ffi_boundary() noexcept {
    std::fprintf(stderr, "uncaught panic at ffi boundary\n");
    std::fflush(stderr);
    std::abort();
}

Error unraisable_then_panic(Error cause, const char* text) noexcept {
    // The cause is raised again only so that PyErr_WriteUnraisable can report and clear it before
    // the panic is set.
    std::move(cause).raise();
    PyErr_WriteUnraisable(nullptr);
    return panic(text);
}

Error dict_changed_size() noexcept {
    return make_error(PyExc_RuntimeError, "dictionary changed size during iteration");
}

Error type_error_expected(const char* text, PyObject* cls) noexcept {
    return make_error(PyExc_TypeError, "%s, got %S", text, cls);
}

namespace {

// The message names the limit and the activity, for example "exceeded maximum recursion depth N
// while parsing message".
Error depth_exceeded(const char* what) noexcept {
    return make_error(PyExc_RecursionError, "exceeded maximum recursion depth %u while %s",
                      static_cast<unsigned>(kMaxRecursionDepth), what);
}

}  // namespace

Error parse_depth_exceeded() noexcept { return depth_exceeded("parsing message"); }

Error serialize_depth_exceeded() noexcept { return depth_exceeded("serializing message"); }

Error skip_depth_exceeded(std::uint32_t number) noexcept {
    return make_error(PyExc_RecursionError, "exceeded maximum recursion depth %u while skipping field %u",
                      static_cast<unsigned>(kMaxRecursionDepth), static_cast<unsigned>(number));
}

}  // namespace qx
