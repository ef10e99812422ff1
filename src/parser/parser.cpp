#include "nativemessage/methods.h"

namespace qx {

PyObject* nm_from_binary(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "from_binary");
    return nullptr;
}
PyObject* nm_merge_from_binary(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "_merge_from_binary");
    return nullptr;
}

}  // namespace qx
