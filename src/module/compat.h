// The few places where CPython 3.13 and 3.14 differ, so that the rest of the
// module is written once against the API both share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030D0000
#error "_quelta_ext needs CPython 3.13 or newer"
#endif

namespace qx::compat {

// Borrowed-free list item access: a new reference or nullptr with IndexError.
inline PyObject* list_get_item_ref(PyObject* list, Py_ssize_t i) { return PyList_GetItemRef(list, i); }

// Whether this interpreter runs without the GIL right now.
inline bool gil_disabled() {
#ifdef Py_GIL_DISABLED
    return true;
#else
    return false;
#endif
}

// The value of an exact int of at most two digits (up to 60 bits), read from
// its representation; false for a longer one. Both versions lay ints out the
// same way (a tag with the digit count and sign, then 30-bit digits).
inline bool long_two_digits(PyObject* v, long long& out) noexcept {
#if PyLong_SHIFT == 30
    auto* l = reinterpret_cast<PyLongObject*>(v);
    std::uintptr_t tag = l->long_value.lv_tag;
    std::uintptr_t ndigits = tag >> 3;
    if (ndigits > 2) return false;
    long long mag = static_cast<long long>(l->long_value.ob_digit[0]);
    if (ndigits == 2) mag |= static_cast<long long>(l->long_value.ob_digit[1]) << 30;
    else if (ndigits == 0) mag = 0;
    out = (tag & 3) == 2 ? -mag : mag;
    return true;
#else
    (void)v;
    (void)out;
    return false;
#endif
}

}  // namespace qx::compat
