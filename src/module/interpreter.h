// What the interpreter keeps to itself but the module needs: the bounds of
// the current thread's stack (3.14 on), and the release of an instance's
// reference to its type as the interpreter's own deallocations make it.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qx {

namespace stack_detail {

// As the interpreter keeps them: the stack's top, the soft limit below which
// it raises its own RecursionError, and the hard limit below which a
// recursion check ends the process. The stack grows down.
struct InterpreterStack {
    std::uintptr_t top = 0;
    std::uintptr_t soft_limit = 0;
    std::uintptr_t hard_limit = 0;
};

// False where the interpreter keeps none: before 3.14, or a thread state
// that was never attached.
bool interpreter_stack(InterpreterStack& out) noexcept;

}  // namespace stack_detail

// The end of a deallocation of an instance of the heap type `tp`: gives back
// the instance's reference to it. On the free-threaded 3.14 the interpreter
// counts the references that instances hold to a heap type per thread, and
// so does this; a Py_DECREF would write the count that every thread shares,
// one line of memory that all of them then fight over (8 threads parsing
// messages spent 60% more time per message so).
void release_type(PyTypeObject* tp) noexcept;

}  // namespace qx
