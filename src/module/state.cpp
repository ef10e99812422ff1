/*
 * Builds the process-wide ModuleState once and hands out shared references to it.
 * load_module_state imports quelta._descriptors, creates one str per entry of kNameTexts, and then
 * fetches each class named in kDescClassNames, rejecting any attribute that is not a type.
 * module_state reads the OnceCell first and only builds through get_or_init when the cell is
 * empty.
 */
#include "module/state.h"

#include "module/errors.h"
#include "module/once.h"

namespace qx {

// The order must match enum Name, because name(Name) indexes by the enumerator's value; for
// example Name::enum_ is 4, which is "enum" here.
const char* const kNameTexts[kNameCount] = {
    "_defaults", "delimited_encoding", "_desc", "element", "enum", "extension", "extension_for",
    "_ext_marshaler", "_ext_value_type", "fields", "_fields_by_name", "file", "json_name", "key",
    "local_name", "message", "name", "number", "oneof", "_oneofs_by_local_name", "open", "packed",
    "presence", "_requires_presence", "scalar", "type_name", "type", "value", "values", "__new__",
};

// The order must match enum DescClass, which cls(DescClass) indexes by value.
const char* const kDescClassNames[kDescClassCount] = {
    "DescField", "DescFieldValueScalar", "DescFieldValueEnum", "DescFieldValueMessage",
    "DescFieldValueList", "DescFieldValueMap", "ScalarType", "DescMessage", "DescEnum",
};

// Py_CLEAR skips the nullptr entries left by a build that failed partway.
ModuleState::~ModuleState() {
    for (PyObject*& p : names) Py_CLEAR(p);
    for (PyObject*& p : classes) Py_CLEAR(p);
}

Result<ModuleState*> load_module_state() noexcept {
    QX_TRY_ASSIGN(Ref modname, checked(PyUnicode_FromString("quelta._descriptors")));
    QX_TRY_ASSIGN(Ref module, checked(PyImport_Import(modname.get())));

    ModuleState* st = new_object<ModuleState>();
    // On an early return the holder drops the only reference, and the destructor clears whatever
    // entries were already filled.
    Arc<ModuleState> holder = Arc<ModuleState>::adopt(st);  // releases everything on failure
    for (int i = 0; i < kNameCount; ++i) {
        // Made with the string constructor, deliberately not interned.
        PyObject* s = PyUnicode_FromString(kNameTexts[i]);
        if (s == nullptr) return unraisable_then_panic(fetch_error(), "failed to create an attribute name");
        st->names[i] = s;
    }
    for (int i = 0; i < kDescClassCount; ++i) {
        QX_TRY_ASSIGN(Ref c, checked(PyObject_GetAttrString(module.get(), kDescClassNames[i])));
        // An attribute that is not a type ends the build with a downcast error instead of being
        // stored.
        if (!PyType_Check(c.get())) return downcast_error(c.get(), "type");
        st->classes[i] = c.release();
    }
    return holder.release();
}

namespace {
OnceCell<ModuleState> g_state("the _quelta_ext module state");
}

Result<Arc<ModuleState>> module_state() noexcept {
    ModuleState* st = g_state.get();
    if (st == nullptr) {
        QX_TRY_ASSIGN(st, g_state.get_or_init([] { return load_module_state(); }));
    }
    // The cell keeps its own reference for the life of the process.
    return Arc<ModuleState>::share(st);
}

}  // namespace qx
