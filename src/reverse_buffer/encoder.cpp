#include "nativemessage/methods.h"

namespace qx {

PyObject* nm_to_binary(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "to_binary");
    return nullptr;
}

}  // namespace qx
