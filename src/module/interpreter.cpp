// The one file compiled against the interpreter's internal headers: from
// 3.14 the interpreter keeps a thread's stack bounds in its thread state,
// where no function of its API gives them, and counts references to heap
// types per thread with inline code of its own. Compiled as an extension
// module of the interpreter's own (Py_BUILD_CORE_MODULE), it reads them
// through functions that the interpreter exports, in the layout of the
// headers it was compiled with.
#include <patchlevel.h>

#if PY_VERSION_HEX >= 0x030E0000
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_object.h>
#include <internal/pycore_tstate.h>
#else
#include <Python.h>
#endif

#include "module/interpreter.h"

namespace qx {

#if PY_VERSION_HEX >= 0x030E0000
namespace {

// Those layouts hold for the release whose headers this file was compiled
// with. Another one loads the module as well (a wheel built on 3.14.7 and
// kept by pip's cache, under 3.14.10), and its bugfix releases add fields to
// these records: there nothing internal is read or written, the guard
// measures the stack itself and types are released with Py_DECREF.
const bool kHeadersMatch = Py_Version == PY_VERSION_HEX;

}  // namespace
#endif

namespace stack_detail {

bool interpreter_stack(InterpreterStack& out) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    if (!kHeadersMatch) return false;
    auto* t = reinterpret_cast<_PyThreadStateImpl*>(PyThreadState_GetUnchecked());
    if (t == nullptr) return false;
    out.top = t->c_stack_top;
    out.soft_limit = t->c_stack_soft_limit;
    out.hard_limit = t->c_stack_hard_limit;
    // Set when the thread state is first attached; until then the soft
    // limit is the largest address and the hard one 0.
    return out.hard_limit != 0 && out.hard_limit < out.soft_limit && out.soft_limit < out.top;
#else
    (void)out;
    return false;
#endif
}

}  // namespace stack_detail

void release_type(PyTypeObject* tp) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    if (kHeadersMatch) {
        _Py_DECREF_TYPE(tp);
    } else {
        Py_DECREF(tp);
    }
#else
    Py_DECREF(tp);
#endif
}

}  // namespace qx
