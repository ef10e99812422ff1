// From 3.14 the interpreter measures each thread's stack itself and keeps
// its bounds in the thread state, where no function of its API gives them:
// this one file reads them, compiled against that interpreter's own headers,
// so that the layout it reads is always the one the interpreter has.
#include <patchlevel.h>

#if PY_VERSION_HEX >= 0x030E0000
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_tstate.h>
#else
#include <Python.h>
#endif

#include "module/interpreter_stack.h"

namespace qx::stack_detail {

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

}  // namespace qx::stack_detail
