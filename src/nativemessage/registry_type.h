// The message type that a name of Any's type URL stands for, as the caller's
// registry resolves it; shared by the JSON writer and reader.
#pragma once

#include <string_view>

#include "descriptor/marshaler.h"
#include "module/pyref.h"
#include "module/result.h"
#include "module/state.h"

namespace qx {

// `registry.message(name)`, its `type` (a class) and the marshaler stored on
// that class. `cls` stays empty when the registry does not know the name.
struct RegistryMessageType {
    Ref cls;
    MessageMarshaler* marshaler = nullptr;
};
Result<RegistryMessageType> resolve_message_type(PyObject* registry, std::string_view name,
                                                 const ModuleState& st) noexcept;

}  // namespace qx
