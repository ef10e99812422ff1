// Module entry: the init function, the module definition and the exec step
// that publishes the module's five names.
// This is the one file that composes the module, so it may include every subsystem.
#include "bindings/bindings.h"
#include "descriptor/marshaler.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/native_message.h"
#include "oneof/oneof.h"

namespace qx {

namespace {

Status publish_object(PyObject* module, PyObject* name, PyObject* value) noexcept {
    PyObject* all = nullptr;
    int found = PyObject_GetOptionalAttrString(module, "__all__", &all);
    if (found < 0) return fetch_error();
    Ref all_ref = Ref::steal(all);
    if (found == 0) {
        QX_TRY_ASSIGN(all_ref, checked(PyList_New(0)));
        QX_TRY(checked_status(PyObject_SetAttrString(module, "__all__", all_ref.get())));
    } else if (!PyList_Check(all)) {
        return downcast_error(all, "list");
    }
    if (PyList_Append(all_ref.get(), name) < 0) {
        PyErr_Clear();
        return panic("could not append __name__ to __all__");
    }
    return checked_status(PyObject_SetAttr(module, name, value));
}

Status publish_class(PyObject* module, const char* name, TypeCell& cell) noexcept {
    QX_TRY_ASSIGN(PyTypeObject* tp, cell.get_or_create());
    QX_TRY_ASSIGN(Ref n, checked(PyUnicode_FromString(name)));
    return publish_object(module, n.get(), reinterpret_cast<PyObject*>(tp));
}

Status publish_function(PyObject* module, PyMethodDef* def) noexcept {
    QX_TRY_ASSIGN(Ref modname, checked(PyModule_GetNameObject(module)));
    QX_TRY_ASSIGN(Ref fn, checked(PyCMethod_New(def, module, modname.get(), nullptr)));
    QX_TRY_ASSIGN(Ref name, checked(PyObject_GetAttrString(fn.get(), "__name__")));
    if (!PyUnicode_Check(name.get())) return downcast_error(name.get(), "str");
    return publish_object(module, name.get(), fn.get());
}

int exec_module(PyObject* module) noexcept {
    Status st;
    if (module == nullptr) {
        st = fetch_error();
    } else if (!PyModule_Check(module)) {
        st = downcast_error(module, "module");
    }
    if (st.ok()) set_native_message_methods(native_message_methods());
    if (st.ok()) st = publish_class(module, "MessageMarshaler", message_marshaler_class());
    if (st.ok()) st = publish_class(module, "NativeMessage", native_message_class());
    if (st.ok()) st = publish_function(module, initialize_message_type_def());
    if (st.ok()) st = publish_class(module, "Oneof", oneof_class());
    if (st.ok()) st = publish_function(module, generic_setattr_def());
    return to_int_status(std::move(st));
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The classes, interned names and marshalers are process-wide objects of
    // the interpreter that made them first: another interpreter must not
    // import the module and share them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_quelta_ext",
    "Native accelerator of the quelta Protocol Buffers runtime, implemented as a C++ extension module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace qx

PyMODINIT_FUNC PyInit__quelta_ext(void) { return PyModuleDef_Init(&qx::kModuleDef); }
