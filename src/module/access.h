// The one place where the GIL build and the free-threaded build read shared
// objects differently. With the GIL, a borrowed reference stays valid while
// no Python code runs, and reading a container's internals for a prefetch
// hint is harmless; free-threaded, only what a critical section guards is.
#pragma once

#include "module/compat.h"

namespace qx {

#ifdef Py_GIL_DISABLED
inline constexpr bool kGilHeld = false;
#else
inline constexpr bool kGilHeld = true;
#endif

// A hint that the object at list[i] is read soon (nothing is read through it).
inline void prefetch_list_item(PyObject* list, Py_ssize_t i) noexcept {
    if constexpr (kGilHeld) {
        if (i >= 0 && i < PyList_GET_SIZE(list)) {
            const char* p = reinterpret_cast<const char*>(PyList_GET_ITEM(list, i));
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
        }
    } else {
        (void)list;
        (void)i;
    }
}

// The same for the object a __slots__ member of `obj` holds.
inline void prefetch_member(PyObject* obj, Py_ssize_t offset) noexcept {
    if constexpr (kGilHeld) {
        __builtin_prefetch(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset));
    } else {
        (void)obj;
        (void)offset;
    }
}

}  // namespace qx
