// The interpreter's own bounds of the current thread's stack (3.14 on).
#pragma once

#include <cstdint>

namespace qx::stack_detail {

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

}  // namespace qx::stack_detail
