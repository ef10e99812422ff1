// The binding layer's argument handling, written once for every entry point:
// the parameter rules, the fixed error texts and the conversions.
#pragma once

#include <cstdint>

#include "module/errors.h"
#include "module/pyref.h"

namespace qx {

struct ArgSpec {
    const char* callable;          // "NativeMessage.to_binary()", "initialize_message_type()"
    const char* const* params;     // positional parameters, then keyword-only ones
    std::uint8_t n_positional;
    std::uint8_t n_keyword_only;
};

// Vector-call form. `out` receives n_positional + n_keyword_only borrowed
// references, nullptr for an absent keyword-only argument.
Status parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) noexcept;

// Tuple and dict form (tp_new / tp_init slots).
Status parse_args_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// "{} takes {} positional arguments but {} {} given"
Error too_many_positional(const char* callable, Py_ssize_t takes, Py_ssize_t given) noexcept;

// Conversions. Each returns the bare conversion error; callers that convert
// an argument wrap it with noted(..., "param").
Result<bool> convert_bool(PyObject* obj) noexcept;
Result<std::uint32_t> convert_u32(PyObject* obj) noexcept;
Result<std::int32_t> convert_i32(PyObject* obj) noexcept;
Result<std::int64_t> convert_i64_index(PyObject* obj) noexcept;

// "out of range integral type conversion attempted"
Error integral_range_error() noexcept;

// Argument checks that yield the downcast error with the parameter's note.
Status require_type_arg(PyObject* obj, const char* param) noexcept;   // a class
Status require_str_arg(PyObject* obj, const char* param) noexcept;

}  // namespace qx
