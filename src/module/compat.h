// The few places where CPython 3.13 and 3.14 differ, so that the rest of the
// module is written once against the API both share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#error "_quelta_ext needs CPython 3.13 or newer"
#endif

namespace qx::compat {

// Borrowed-free list item access: a new reference or nullptr with IndexError.
inline PyObject* list_get_item_ref(PyObject* list, Py_ssize_t i) { return PyList_GetItemRef(list, i); }

// Whether this interpreter runs without the GIL right now.
inline bool gil_disabled() {
#ifdef Py_GIL_DISABLED
    return true;
#else
    return false;
#endif
}

}  // namespace qx::compat
