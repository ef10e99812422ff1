#include "module/storage.h"

#include <cstring>

#include "module/errors.h"

namespace qx {

StorageSlot resolve_slot(PyObject* cls, PyObject* name) noexcept {
    PyObject* attr = nullptr;
    int found = PyObject_GetOptionalAttr(cls, name, &attr);
    if (found < 0) {
        PyErr_Clear();
        return StorageSlot::named(name);
    }
    if (found == 0) return StorageSlot::named(name);
    Ref holder = Ref::steal(attr);
    PyObject* tname = PyType_GetName(Py_TYPE(attr));
    if (tname == nullptr) {
        PyErr_Clear();
        return StorageSlot::named(name);
    }
    bool is_member = PyUnicode_EqualToUTF8(tname, "member_descriptor");
    Py_DECREF(tname);
    if (!is_member || Py_TYPE(attr) != &PyMemberDescr_Type) return StorageSlot::named(name);
    // Only object-reference members (what __slots__ creates) are read as
    // PyObject* places; any other member type goes through the name.
    PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(attr)->d_member;
    if (def == nullptr || def->offset < 0 || def->type != Py_T_OBJECT_EX) return StorageSlot::named(name);
    return StorageSlot::offset(def->offset);
}

Error uninitialized_slot() noexcept { return make_error(PyExc_AttributeError, "uninitialized slot"); }

Result<Ref> read_slot(const StorageSlot& slot, PyObject* message) noexcept {
    if (slot.kind() == StorageSlot::Kind::Offset) {
        PyObject* v;
        Py_BEGIN_CRITICAL_SECTION(message);
        v = Py_XNewRef(*slot_place(message, slot.byte_offset()));
        Py_END_CRITICAL_SECTION();
        if (v == nullptr) return uninitialized_slot();
        return Ref::steal(v);
    }
    return checked(PyObject_GetAttr(message, slot.attr_name()));
}

Status write_name_slot(const StorageSlot& slot, PyObject* message, PyObject* value) noexcept {
    return checked_status(PyObject_GenericSetAttr(message, slot.attr_name(), value));
}

}  // namespace qx
