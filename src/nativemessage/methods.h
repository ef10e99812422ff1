// The codec methods of NativeMessage, defined by the codecs' own sources.
#pragma once

#include "module/compat.h"

namespace qx {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Binary codec.
PyObject* nm_to_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
// Every method here has the FastMethod shape: positional arguments in `args`, their count in the
// low bits of nargsf, and keyword names in the kwnames tuple.
PyObject* nm_from_binary(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
PyObject* nm_merge_from_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

// JSON codec.
PyObject* nm_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
// Checks the same four options as to_json, then raises NotImplementedError in this build.
PyObject* nm_to_json_value(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
PyObject* nm_from_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
// Reads an already-parsed JSON value passed as `data`, not JSON text.
PyObject* nm_from_json_value(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
// Reads JSON text into self, keeping what self already holds.
PyObject* nm_merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

}  // namespace qx
