#include "module/stack_guard.h"

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "module/errors.h"

namespace qx {

namespace stack_detail {

constinit thread_local Bounds t_bounds{0, 0};
constinit thread_local Unknown t_unknown{0, 0};

namespace {

// This thread's stack as measured on its first slow check: a frame in
// [low, high) is on it (high == low when it could not be measured).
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

// The line of /proc/self/maps whose path is exactly "[stack]", read a
// small buffer at a time, allocating nothing: the first check may come deep
// in a small stack. A file named "x[stack]" is not taken for it.
class StackMapping {
public:
    // False when there is no such line or the file cannot be read, which
    // `readable` tells apart.
    bool find() noexcept {
        int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        readable = true;
        char buf[512];
        bool found = false;
        while (!found) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !found; ++i) found = take(buf[i]);
        }
        close(fd);
        return found || take('\n');  // a last line without its line feed
    }

    // Its range, and the end of the mapping on the line before it.
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t below = 0;
    bool readable = false;

private:
    static constexpr std::string_view kPath = "[stack]";

    // One character of a line "start-end perms offset dev inode   path";
    // true at the end of the line sought.
    bool take(char c) noexcept {
        if (c == '\n') {
            if (path_len_ == kPath.size() && path_matches_) return true;
            below = end;
            start = end = 0;
            field_ = 0;
            path_len_ = 0;
            path_matches_ = true;
            return false;
        }
        if (field_ < 2) {
            std::uintptr_t& v = field_ == 0 ? start : end;
            if (c >= '0' && c <= '9') {
                v = v << 4 | static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v = v << 4 | static_cast<unsigned>(c - 'a' + 10);
            } else {
                ++field_;  // the '-', then the space after the range
            }
        } else if (field_ < 6) {
            if (c == ' ') ++field_;  // permissions, offset, device, inode
        } else if (path_len_ != 0 || c != ' ') {
            // The path, after the spaces that align it, compared whole.
            path_matches_ = path_matches_ && path_len_ < kPath.size() && kPath[path_len_] == c;
            ++path_len_;
        }
        return false;
    }

    int field_ = 0;
    std::size_t path_len_ = 0;
    bool path_matches_ = true;
};

// How a look at /proc/self/maps for the main thread's stack went.
enum class MainStack { Found, Elsewhere, Unreadable };

// The main thread's stack grows on demand, down to its mapping's top minus
// RLIMIT_STACK and never into the gap above the mapping below it. glibc's
// figure cannot tell the two apart: it counts the limit from where the
// arguments and the environment end, not from the mapping's top, so it
// always reads a little less than the limit, as if a mapping lay close. So
// the mapping and the end of the one below it are read from /proc/self/maps,
// as glibc reads them. Only a frame in the mapping named [stack] is on the
// main thread's stack: in a child forked from another thread that thread is
// the only one, and its stack is the one it had (Elsewhere).
MainStack find_main_stack(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& high) noexcept {
    StackMapping stack;
    if (!stack.find()) return stack.readable ? MainStack::Elsewhere : MainStack::Unreadable;
    if (here - stack.start >= stack.end - stack.start) return MainStack::Elsewhere;
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    low = stack.below + kStackGapPages * page;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < stack.end) {
        // A page short of the limit: the kernel counts the faulting page whole.
        std::uintptr_t limit = stack.end - static_cast<std::uintptr_t>(rl.rlim_cur) + page;
        if (limit > low) low = limit;
    }
    high = stack.end;
    return low <= here ? MainStack::Found : MainStack::Elsewhere;
}

// Without an RLIMIT_STACK the main stack grows until it meets another
// mapping, which nothing but /proc shows: it is taken for the usual limit.
constexpr std::uintptr_t kUnlimitedStackTaken = std::uintptr_t{8} << 20;

// The top of the main thread's stack, from the strings the kernel puts
// there: from the top down a null pointer, the executable's file name (which
// AT_EXECFN names), the environment's strings, then the arguments'. Started
// through the dynamic loader, a program's AT_EXECFN names one of its
// arguments instead, below the environment: the file name is then the string
// after the highest of the environment's. The top is trusted only as the
// kernel leaves it: on a page boundary, the word below it zero. 0 where it
// cannot be found.
std::uintptr_t main_stack_top() noexcept {
    auto name = static_cast<std::uintptr_t>(getauxval(AT_EXECFN));
    if (name == 0) return 0;
    std::uintptr_t highest = name;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Strings the program set itself live on its heap, far below.
        highest = std::max(highest, reinterpret_cast<std::uintptr_t>(*e));
    }
    const char* file = reinterpret_cast<const char*>(highest);
    if (highest != name) file += std::strlen(file) + 1;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(file) + std::strlen(file) + 1 + sizeof(void*);
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (end % page != 0) return 0;
    // The word right after the string, inside the mapping either way.
    std::uintptr_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(end - sizeof(void*)), sizeof word);
    return word == 0 ? end : 0;
}

// Where /proc is not mounted: the main thread's stack, from the top the
// kernel marks down to the limit (which it keeps free below the stack for it
// to grow).
bool find_main_stack_without_maps(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& high) noexcept {
    std::uintptr_t end = main_stack_top();
    struct rlimit rl;
    if (end == 0 || here >= end || getrlimit(RLIMIT_STACK, &rl) != 0) return false;
    auto limit = rl.rlim_cur == RLIM_INFINITY ? kUnlimitedStackTaken : static_cast<std::uintptr_t>(rl.rlim_cur);
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (limit >= end) return false;
    low = end - limit + page;
    high = end;
    return low <= here;
}

// A thread's stack as glibc knows it: for every thread it made, without
// /proc; for the main thread, from /proc. A thread's stack does not grow:
// [addr, addr + size), its guard pages below it.
bool thread_stack(std::uintptr_t& low, std::uintptr_t& high, std::uintptr_t& guard_size) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    bool got = pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!got || size == 0) return false;
    low = reinterpret_cast<std::uintptr_t>(addr);
    high = low + size;
    guard_size = std::min<std::uintptr_t>(guard, size);
    return true;
}
#endif

// This thread's stack, measured: a frame in [low, high) is on it, and the
// checks count its reserve from `base` up. False when it cannot be measured.
struct Measure {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uintptr_t base = 0;
};

bool measure_stack(std::uintptr_t here, Measure& m) noexcept {
#if defined(__linux__)
    auto measure_thread = [&m]() noexcept {
        std::uintptr_t guard = 0;
        if (!thread_stack(m.low, m.high, guard)) return false;
        m.base = m.low;
#if PY_VERSION_HEX >= 0x030E0000
        // 3.14 counts the guard pages once more, and its margins from there.
        m.base += guard;
#endif
        return true;
    };
    // The main thread's test: in a child forked from another thread,
    // getpid() == gettid() too, but the stack is that thread's.
    if (getpid() == gettid()) {
        switch (find_main_stack(here, m.low, m.high)) {
            case MainStack::Found:
                m.base = m.low;
                return true;
            case MainStack::Elsewhere:
                break;
            case MainStack::Unreadable:
                // Without /proc glibc still knows the stack of a thread it
                // made: only where it knows none is this the main thread.
                if (measure_thread()) return true;
                if (!find_main_stack_without_maps(here, m.low, m.high)) return false;
                m.base = m.low;
                return true;
        }
    }
    return measure_thread();
#elif defined(__APPLE__)
    (void)here;
    pthread_t self = pthread_self();
    m.high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    m.low = m.base = m.high - pthread_get_stacksize_np(self);
    return true;
#elif defined(_WIN32)
    (void)here;
    ULONG_PTR lo = 0;
    ULONG_PTR hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    m.low = m.base = lo;
    m.high = hi;
    return true;
#else
    (void)here;
    (void)m;
    return false;
#endif
}

[[gnu::cold]] Status too_deep(const char* what) noexcept {
    return make_error(PyExc_RecursionError, "maximum recursion depth exceeded%s", what);
}

// Elsewhere, or on a stack that could not be measured: a budget below the
// frame of the recursion's first level.
Status within_budget(std::uintptr_t here, const char* what, bool& unknown) noexcept {
    Unknown& u = t_unknown;
    if (u.levels == 0) {
        u.top = here;
    } else if (here < u.top && u.top - here >= kUnknownStackBudget) {
        return too_deep(what);
    }
    ++u.levels;
    unknown = true;
    return ok();
}

}  // namespace

Status enter_slow(std::uintptr_t here, const char* what, bool& unknown) noexcept {
    Stack& s = t_stack;
    if (!s.looked) {
        s.looked = true;
        Measure m;
        if (measure_stack(here, m) && m.low <= m.base && m.base < m.high) {
            s.low = m.low;
            s.high = m.high;
            // A stack no larger than its reserve allows no level at all.
            std::uintptr_t span = m.high - m.base;
            std::uintptr_t reserve = stack_reserve_for(span);
            if (span > reserve) t_bounds = {m.base + reserve, span - reserve};
            const Bounds& b = t_bounds;
            if (here - b.floor < b.span) return ask_interpreter(what);
        }
    }
    // On this thread's stack, then below the floor: too deep.
    if (here - s.low < s.high - s.low) return too_deep(what);
    QX_TRY(within_budget(here, what, unknown));
    return ask_interpreter(what);
}

Status refused_by_interpreter(const char* what) noexcept {
    // The interpreter's "Stack overflow (used N kB)": the guard's own text
    // instead, the same on every release and stack.
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) PyErr_Clear();
    return too_deep(what);
}

}  // namespace stack_detail

}  // namespace qx
