#include "module/storage.h"

#include "module/errors.h"

namespace qx {

Result<StorageSlot> resolve_slot(PyObject* cls, PyObject* name) noexcept {
    PyObject* attr = nullptr;
    int found = PyObject_GetOptionalAttr(cls, name, &attr);
    if (found < 0) return fetch_error();
    if (found == 0) return StorageSlot::named(name);
    Ref holder = Ref::steal(attr);
    // member_descriptor cannot be subclassed: the exact test is the whole
    // test, it allocates nothing, and no other type's object is read as one.
    if (Py_TYPE(attr) != &PyMemberDescr_Type) return StorageSlot::named(name);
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
