#include "module/stack_guard.h"

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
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

#if defined(__linux__)
// The kernel keeps this many pages free between a growing stack and the
// mapping below it (its stack_guard_gap, 256 pages unless set at boot).
constexpr std::uintptr_t kStackGapPages = 256;

// The main thread's stack grows on demand, down to its mapping's top minus
// RLIMIT_STACK and never into the gap above the mapping below it. glibc's
// figure cannot tell the two apart: it counts the limit from where the
// arguments and the environment end, not from the mapping's top, so it
// always reads a little less than the limit, as if a mapping lay close. So
// the mapping named [stack] and the end of the one below it are read from
// /proc/self/maps (as glibc reads them), a small buffer at a time: the
// first check may come deep in a small stack.
bool find_main_stack(std::uintptr_t& low, std::uintptr_t& high) noexcept {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char kTag[] = "[stack]";
    char buf[512];
    // The line read so far: its range, the part of kTag its text ends with,
    // and which field (0 start, 1 end, 2 the rest).
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::size_t tag = 0;
    int field = 0;
    std::uintptr_t below = 0;  // the end of the mapping on the line before
    bool found = false;
    while (!found) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            char c = buf[i];
            if (c == '\n') {
                found = tag == sizeof kTag - 1;
                if (found) break;
                below = end;
                start = end = 0;
                tag = 0;
                field = 0;
            } else if (field == 2) {
                tag = c == kTag[tag] ? tag + 1 : c == kTag[0] ? 1 : 0;
            } else {
                std::uintptr_t& v = field == 0 ? start : end;
                if (c >= '0' && c <= '9') {
                    v = v << 4 | static_cast<unsigned>(c - '0');
                } else if (c >= 'a' && c <= 'f') {
                    v = v << 4 | static_cast<unsigned>(c - 'a' + 10);
                } else {
                    ++field;
                }
            }
        }
    }
    close(fd);
    if (!found || start >= end) return false;
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    low = below + kStackGapPages * page;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < end) {
        // A page short of the limit: the kernel counts the faulting page whole.
        std::uintptr_t limit = end - static_cast<std::uintptr_t>(rl.rlim_cur) + page;
        if (limit > low) low = limit;
    }
    high = end;
    return low < start;
}
#endif

bool find_stack(std::uintptr_t& low, std::uintptr_t& high) noexcept {
#if defined(__linux__)
    if (getpid() == gettid()) return find_main_stack(low, high);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    bool got = pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!got || size == 0) return false;
    // A thread's stack does not grow: [addr, addr + size), its guard pages
    // at the bottom, counted once more, as the interpreter counts them.
    low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    high = reinterpret_cast<std::uintptr_t>(addr) + size;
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
            // A stack no larger than its reserve allows no level at all.
            std::uintptr_t reserve = stack_reserve_for(high - low);
            if (high - low > reserve) t_bounds = {low + reserve, high - low - reserve};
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
