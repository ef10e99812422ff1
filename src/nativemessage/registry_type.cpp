/*
 * Looks a message type up by name through the registry's own method and returns its class with
 * that class's marshaler, or a default result when the registry answers None.
 */
#include "nativemessage/registry_type.h"

#include "descriptor/field_spec.h"
#include "module/errors.h"
#include "nativemessage/native_message.h"

namespace qx {

Result<RegistryMessageType> resolve_message_type(PyObject* registry, std::string_view name,
                                                 const ModuleState& st) noexcept {
    QX_TRY_ASSIGN(Ref arg, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    PyObject* args[] = {registry, arg.get()};
    QX_TRY_ASSIGN(Ref found, checked(PyObject_VectorcallMethod(st.name(Name::message), args,
                                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    RegistryMessageType out;
    // None is not an error here: the caller gets the default-constructed result.
    if (found.get() == Py_None) return out;
    QX_TRY_ASSIGN(Ref cls, get_attr(found.get(), st, Name::type));
    if (!PyType_Check(cls.get())) return downcast_error(cls.get(), "type");
    // The non-optional lookup, kept per thread by class and version tag.
    QX_TRY_ASSIGN(out.marshaler, class_marshaler<false>(cls.get()));
    // Set only after the lookup succeeded, so a failure returns no half-filled result.
    out.cls = std::move(cls);
    return out;
}

}  // namespace qx
