// The module's functions initialize_message_type and generic_setattr.
#include "bindings/bindings.h"
#include "descriptor/marshaler.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"

namespace qx {

namespace {

constexpr Param kInitParams[] = {{"message_type"}};
// It has no class name and no self marker: a module-level function with one required argument.
constexpr Callable kInitialize{nullptr, "initialize_message_type", nullptr, kInitParams};

// Each step runs only if the one before it succeeded, so the first failure is the error raised;
// to_none returns None on success.
PyObject* py_initialize_message_type(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[1];
    Status st = parse_args(Described<kInitialize>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a);
    // The argument must pass require_type_arg before initialize_message_type is given it.
    if (st.ok()) st = require_type_arg(a[0], "message_type");
    if (st.ok()) st = initialize_message_type(a[0]);
    return to_none(std::move(st));
}

// generic_setattr(obj, name, value): object.__setattr__ for classes whose
// own __setattr__ must fall back to it without recursing.
constexpr Param kSetattrParams[] = {{"obj"}, {"name"}, {"value"}};
constexpr Callable kGenericSetattr{
    nullptr, "generic_setattr", nullptr, kSetattrParams,
    "Store an attribute with the interpreter's generic attribute store (what object.__setattr__\n"
    "does), which the binding layer does not expose otherwise. NativeMessage.__setattr__ falls\n"
    "back to it for names that are not fields: calling setattr() there would call that same\n"
    "__setattr__ again and recurse without end."};

// name must be a str before PyObject_GenericSetAttr runs, and checked_status turns that call's -1
// failure into an error Status.
PyObject* generic_setattr(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[3];
    Status st = parse_args(Described<kGenericSetattr>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a);
    if (st.ok()) st = require_str_arg(a[1], "name");
    if (st.ok()) st = checked_status(PyObject_GenericSetAttr(a[0], a[1], a[2]));
    return to_none(std::move(st));
}

// Both entries are static, and the module_functions accessors return their addresses, which stay
// valid for the life of the program.
PyMethodDef kInitializeDef = {kInitialize.name, as_cfunction(py_initialize_message_type), METH_FASTCALL | METH_KEYWORDS,
                              Described<kInitialize>::doc()};

PyMethodDef kGenericSetattrDef = {kGenericSetattr.name, as_cfunction(generic_setattr), METH_FASTCALL | METH_KEYWORDS,
                                  Described<kGenericSetattr>::doc()};

}  // namespace

PyMethodDef* initialize_message_type_def() noexcept { return &kInitializeDef; }
PyMethodDef* generic_setattr_def() noexcept { return &kGenericSetattrDef; }

}  // namespace qx
