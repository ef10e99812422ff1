// The process-wide ModuleState: the attribute-name strs the module reads and
// the descriptor classes of quelta._descriptors, built once on first use.
#pragma once

#include "module/alloc.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// The index of each attribute name in ModuleState::names, in the order of
// kNameTexts.
enum class Name : int {
    _defaults, delimited_encoding, _desc, element, enum_, extension, extension_for, _ext_marshaler,
    _ext_value_type, fields, _fields_by_name, file, json_name, key, local_name, message, name, number,
    oneof, _oneofs_by_local_name, open, packed, presence, _requires_presence, scalar, type_name, type,
    value, values, __new__,
    count_
};

// The index of each class of quelta._descriptors in ModuleState::classes, in
// the order of kDescClassNames.
enum class DescClass : int {
    DescField, DescFieldValueScalar, DescFieldValueEnum, DescFieldValueMessage, DescFieldValueList,
    DescFieldValueMap, ScalarType, DescMessage, DescEnum,
    count_
};

constexpr int kNameCount = static_cast<int>(Name::count_);
constexpr int kDescClassCount = static_cast<int>(DescClass::count_);

struct ModuleState : Shared {
    PyObject* names[kNameCount] = {};
    PyObject* classes[kDescClassCount] = {};

    PyObject* name(Name n) const noexcept { return names[static_cast<int>(n)]; }
    PyObject* cls(DescClass c) const noexcept { return classes[static_cast<int>(c)]; }

    ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ~ModuleState();
};

extern const char* const kNameTexts[kNameCount];
extern const char* const kDescClassNames[kDescClassCount];

// A new reference to the ModuleState, building it on first use.
Result<Arc<ModuleState>> module_state() noexcept;

// The build itself (exposed for the retry logic only).
Result<ModuleState*> load_module_state() noexcept;

}  // namespace qx
