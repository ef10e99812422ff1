// The options of one JSON read call, built once from the method's arguments
// and passed by reference to every reading routine, which never changes them.
#pragma once

#include "module/compat.h"

namespace qx {

struct JsonReadOptions {
    // The caller's registry (borrowed for the call), or nullptr when the
    // argument was omitted or None.
    PyObject* registry = nullptr;
    bool ignore_unknown_fields = false;
};

}  // namespace qx
