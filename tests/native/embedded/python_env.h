// The embedded interpreter of the quelta_embedded_tests binary: started once
// for the whole binary with _quelta_ext registered as a built-in module, and
// helpers that run Python and turn its exceptions into test failures.
#pragma once

#include <string>

#include "module/pyref.h"

namespace qx_test {

// Whether the interpreter came up (set by the environment; tests assert it).
bool python_ready() noexcept;

// The repr of the pending exception (cleared), or "" when none is pending;
// with `print_traceback` the interpreter also prints it.
std::string take_error_text(bool print_traceback = true);

// A new reference to `func(*args)` of the module wkt_cases, or an empty Ref
// with the exception left pending.
qx::Ref call_case(const char* func, const char* arg = nullptr);

// An attribute of `obj` (empty Ref with the exception pending on failure).
qx::Ref attr(PyObject* obj, const char* name);

bool str_equals(PyObject* str, const char* text);

}  // namespace qx_test
