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

// The sign and magnitude of an exact int below 2^64 in magnitude, read from
// its representation (at most three 30-bit digits); false for a longer one.
// Both versions lay ints out the same way (a tag with the digit count and
// sign, then the digits).
inline bool long_magnitude64(PyObject* v, bool& negative, unsigned long long& magnitude) noexcept {
#if PyLong_SHIFT == 30
    auto* l = reinterpret_cast<PyLongObject*>(v);
    std::uintptr_t tag = l->long_value.lv_tag;
    std::uintptr_t ndigits = tag >> 3;
    const digit* d = l->long_value.ob_digit;
    unsigned long long mag;
    switch (ndigits) {
        case 0: mag = 0; break;
        case 1: mag = d[0]; break;
        case 2: mag = d[0] | static_cast<unsigned long long>(d[1]) << 30; break;
        case 3:
            if (d[2] >= 16) return false;  // 2^64 or more
            mag = d[0] | static_cast<unsigned long long>(d[1]) << 30 | static_cast<unsigned long long>(d[2]) << 60;
            break;
        default: return false;
    }
    negative = (tag & 3) == 2;
    magnitude = mag;
    return true;
#else
    (void)v;
    (void)negative;
    (void)magnitude;
    return false;
#endif
}

// The value of an exact int that fits a signed 64-bit integer; false for
// any other.
inline bool long_int64(PyObject* v, long long& out) noexcept {
    bool neg;
    unsigned long long mag;
    if (!long_magnitude64(v, neg, mag)) return false;
    if (neg) {
        if (mag > (1ull << 63)) return false;
        out = static_cast<long long>(0ull - mag);
    } else {
        if (mag >= (1ull << 63)) return false;
        out = static_cast<long long>(mag);
    }
    return true;
}

}  // namespace qx::compat
