// Builders for the module's exceptions. Each returns the exception as an
// Error; none leaves anything on the thread's error indicator.
#pragma once

#include <cstdint>

#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// PyErr_Format-style: the format is PyUnicode_FromFormat's.
Error make_error(PyObject* type, const char* fmt, ...) noexcept;
Error make_error_obj(PyObject* type, PyObject* message) noexcept;

// "'{}' object is not an instance of '{}'" with the __qualname__ of the
// object's class, or "'None' is not an instance of '{}'" for None.
Error downcast_error(PyObject* obj, const char* expected) noexcept;

// Adds the note "while processing '{}'" to the exception (silently keeps the
// exception as it is if the note cannot be added).
Error with_arg_note(Error err, const char* param) noexcept;

template <class T>
Result<T> noted(Result<T> r, const char* param) noexcept {
    if (r.ok()) return r;
    return with_arg_note(std::move(r).error(), param);
}

// A broken internal invariant: prints the text to stderr and returns the
// panic exception (derived from BaseException) carrying it.
Error panic(const char* text) noexcept;

// A panic where no exception can be raised (deallocation): ends the process.
[[noreturn]] void panic_at_ffi_boundary() noexcept;

// Prints the pending exception as unraisable, then returns a panic.
Error unraisable_then_panic(Error cause, const char* text) noexcept;

// A class as error texts name it: its __qualname__ as a new str, else
// (when that cannot be read) its tp_name; nullptr only when no str can be
// made, with nothing pending.
PyObject* class_name_text(PyTypeObject* tp) noexcept;

// The downcast TypeError naming the expected class by that name.
Error downcast_error(PyObject* obj, PyTypeObject* expected) noexcept;

// RecursionError "exceeded maximum recursion depth 100 while parsing
// message" (the binary parser and the JSON reader), "... while serializing
// message" (the binary encoder and the JSON writer) and "... while skipping
// field {}" (the binary unknown-field skipper).
[[gnu::cold]] Error parse_depth_exceeded() noexcept;
[[gnu::cold]] Error serialize_depth_exceeded() noexcept;
[[gnu::cold]] Error skip_depth_exceeded(std::uint32_t number) noexcept;

// TypeError "{}, got {}" with str() of the class.
Error type_error_expected(const char* text, PyObject* cls) noexcept;

}  // namespace qx
