#include "module/stack_guard.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "module/errors.h"

namespace qx {

namespace stack_detail {

constinit thread_local Bounds t_bounds{0, 0};

namespace {

// The usable part of this thread's stack, [low, high), as asked for on the
// thread's first slow check (high == low when it is not known).
struct Stack {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool looked = false;
};
constinit thread_local Stack t_stack;

bool find_stack(std::uintptr_t& low, std::uintptr_t& high) noexcept {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    bool got = pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!got || size == 0) return false;
    // The guard pages once more, as the interpreter counts them.
    low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    high = reinterpret_cast<std::uintptr_t>(addr) + size;
    if (getpid() == gettid()) {
        // The main thread's stack grows on demand up to its rlimit, which is
        // what glibc reports, unless a mapping lies closer: the kernel then
        // keeps its gap of 256 pages between the two.
        struct rlimit rl;
        if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || size < rl.rlim_cur) {
            low += 256 * static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        }
    }
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    low = high - pthread_get_stacksize_np(self);
    return true;
#elif defined(_WIN32)
    ULONG_PTR lo = 0;
    ULONG_PTR hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = lo;
    high = hi;
    return true;
#else
    (void)low;
    (void)high;
    return false;
#endif
}

}  // namespace

Status enter_slow(std::uintptr_t here, const char* what, bool& counted) noexcept {
    Stack& s = t_stack;
    if (!s.looked) {
        s.looked = true;
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        if (find_stack(low, high) && low < high) {
            s.low = low;
            s.high = high;
            // A stack no larger than the reserve allows no level at all.
            if (high - low > kStackReserve) t_bounds = {low + kStackReserve, high - low - kStackReserve};
            Bounds& b = t_bounds;
            if (here - b.floor < b.span) return ok();
        }
    }
    // On this thread's stack, then below the floor: too deep.
    if (here - s.low < s.high - s.low) {
        return make_error(PyExc_RecursionError, "maximum recursion depth exceeded%s", what);
    }
    // A stack of unknown size (none found, or a frame on another stack, such
    // as one a coroutine library made): the interpreter's guard counts.
    if (Py_EnterRecursiveCall(what)) return fetch_error();
    counted = true;
    return ok();
}

}  // namespace stack_detail

}  // namespace qx
