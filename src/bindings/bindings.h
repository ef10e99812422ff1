// The binding layer: the Python-facing methods of NativeMessage and the
// module's functions, each with its argument handling, over the plain C++
// entry points of the layers below. It sits above the codecs; only the file
// that composes the module includes it.
#pragma once

#include "module/compat.h"

namespace qx {

// NativeMessage's method table, handed to its class before the class is made.
PyMethodDef* native_message_methods() noexcept;

// The module functions initialize_message_type and generic_setattr.
PyMethodDef* initialize_message_type_def() noexcept;
PyMethodDef* generic_setattr_def() noexcept;

}  // namespace qx
