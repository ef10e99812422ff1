// The stack guard on stacks it cannot measure: a coroutine's, made here with
// makecontext, on which a recursion must still end in RecursionError long
// before the stack does, whichever stack the thread checked first.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "module/stack_guard.h"
#include "python_env.h"

namespace {

// The recursion: about 1 KiB a level, until the guard refuses one. Returns
// the number of levels it went through, the error left pending.
[[gnu::noinline]] int recurse(int level) {
    qx::StackGuard guard;
    qx::Status st = guard.enter(" in the test");
    if (!st.ok()) {
        std::move(st).error().raise();
        return level;
    }
    volatile char pad[1024];
    pad[level % sizeof pad] = 1;
    return recurse(level + 1) + pad[level % sizeof pad] - 1;
}

// A coroutine's stack of `size` bytes with an inaccessible page below it, so
// that running off its end is a crash, not a quiet overwrite.
class Coroutine {
public:
    explicit Coroutine(std::size_t size) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), size_(size) {
        void* p = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        mprotect(p, page_, PROT_NONE);
        base_ = static_cast<char*>(p);
    }
    ~Coroutine() {
        if (base_ != nullptr) munmap(base_, size_ + page_);
    }

    // recurse(0) on this stack; its result.
    int run() {
        if (base_ == nullptr) return -1;
        getcontext(&coroutine_);
        coroutine_.uc_stack.ss_sp = base_ + page_;
        coroutine_.uc_stack.ss_size = size_;
        coroutine_.uc_link = &caller_;
        makecontext(&coroutine_, &Coroutine::entry, 0);
        current_ = this;
        swapcontext(&caller_, &coroutine_);
        return levels_;
    }

private:
    static void entry() { current_->levels_ = recurse(0); }

    static thread_local Coroutine* current_;
    std::size_t page_;
    std::size_t size_;
    char* base_ = nullptr;
    ucontext_t caller_{};
    ucontext_t coroutine_{};
    int levels_ = -1;
};

thread_local Coroutine* Coroutine::current_ = nullptr;

const std::string kTooDeep = "RecursionError('maximum recursion depth exceeded in the test')";

// Levels and errors of a recursion on a 64 KiB coroutine stack, then of
// one on the thread's own stack.
struct Outcome {
    int on_coroutine = 0;
    std::string coroutine_error;
    int on_thread = 0;
    std::string thread_error;
};

Outcome coroutine_then_thread() {
    Outcome o;
    Coroutine small(64 << 10);
    o.on_coroutine = small.run();
    o.coroutine_error = qx_test::take_error_text(false);
    o.on_thread = recurse(0);
    o.thread_error = qx_test::take_error_text(false);
    return o;
}

// Both end in the guard's error; the budget holds a few levels, the
// thread's own stack far more.
void expect_budget_then_stack(const Outcome& o) {
    EXPECT_EQ(o.coroutine_error, kTooDeep);
    EXPECT_EQ(o.thread_error, kTooDeep);
    EXPECT_GE(o.on_coroutine, 4);
    EXPECT_LE(o.on_coroutine * 1024, static_cast<int>(qx::kUnknownStackBudget) + 4096);
    EXPECT_GT(o.on_thread, 10 * o.on_coroutine);
}

TEST(StackGuard, AStackOfUnknownSizeGetsABudget) {
    ASSERT_TRUE(qx_test::python_ready());
    expect_budget_then_stack(coroutine_then_thread());
    // Each refusal unwound every level it had counted.
    EXPECT_EQ(qx::stack_detail::t_unknown.levels, 0U);
}

// A thread whose first check comes on a coroutine's stack still measures
// its own stack for the checks made there later.
TEST(StackGuard, AThreadFirstCheckedElsewhereKeepsItsOwnStack) {
    ASSERT_TRUE(qx_test::python_ready());
    Outcome o;
    Py_BEGIN_ALLOW_THREADS
    std::thread t([&] {
        PyGILState_STATE g = PyGILState_Ensure();
        o = coroutine_then_thread();
        PyGILState_Release(g);
    });
    t.join();
    Py_END_ALLOW_THREADS
    expect_budget_then_stack(o);
}

}  // namespace
