#pragma once

#include "descriptor/kinds.h"
#include "module/state.h"

namespace qx {

// Reads one item of a message descriptor's `fields`.
Result<FieldSpec> read_field_spec(PyObject* item, const Arc<ModuleState>& st) noexcept;

// Reads a value descriptor (also used for extension values by the JSON reader).
Result<ValueKind> read_field_value_kind(PyObject* v, const Arc<ModuleState>& st) noexcept;

Result<ScalarType> scalar_type_from_int(PyObject* obj) noexcept;
Result<Presence> presence_from_int(PyObject* obj) noexcept;

// isinstance(obj, cls) with its error passed on.
Result<bool> is_instance(PyObject* obj, PyObject* cls) noexcept;

// An ordinary attribute get under one of the ModuleState's name strs.
inline Result<Ref> get_attr(PyObject* obj, const ModuleState& st, Name n) noexcept {
    return checked(PyObject_GetAttr(obj, st.name(n)));
}

}  // namespace qx
