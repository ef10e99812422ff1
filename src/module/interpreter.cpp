// The one file compiled against the interpreter's internal headers: from
// 3.14 the interpreter keeps a thread's stack bounds in its thread state,
// where no function of its API gives them, and counts references to heap
// types per thread with inline code of its own. Compiled as an extension
// module of the interpreter's own (Py_BUILD_CORE_MODULE), it reads them
// through functions that the interpreter exports, and always in the layout
// the interpreter has.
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

namespace stack_detail {

bool interpreter_stack(InterpreterStack& out) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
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
    _Py_DECREF_TYPE(tp);
#else
    Py_DECREF(tp);
#endif
}

}  // namespace qx
