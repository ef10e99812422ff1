// The one guard of every native recursion (copies, merges, equality, both
// binary and JSON codecs, the nesting JSON forms): before it goes a level
// deeper, a recursion asks how much of its thread's stack is left and raises
// RecursionError while enough remains to unwind. The interpreter's own guard
// cannot do this everywhere: on 3.13 it counts levels against a fixed limit,
// which one level of a copy through a list overruns in 8 MiB, and a thread
// may have far less. The guard measures the stack itself, on every release.
//
// From 3.14 the interpreter measures its stack too, and may take it for
// smaller than it is (without /proc it assumes 4,000,000 bytes below its
// first frame): Python code that runs below its limit ends in its own
// RecursionError, and a little further below in "Fatal Python error:
// Unrecoverable stack overflow". So on 3.14 every check also asks the
// interpreter, through Py_EnterRecursiveCall: it refuses one margin (16 KiB)
// below its soft limit, ends the process in the margin below that, and does
// nothing further down. Checks lie closer together than one margin, so the
// first that passes the soft limit is refused, never one in the fatal band:
// the guard stops at the tighter of the two limits, and reads nothing of the
// interpreter's own state.
#pragma once

#include <algorithm>
#include <cstdint>

#include "module/result.h"

namespace qx {

#if defined(__SANITIZE_ADDRESS__)
#define QX_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_STACK_SANITIZED 1
#endif
#endif

// What a check must leave below the frame: room for what runs before the
// next check and for raising the error. The recursion's own part, four
// levels of a codec (see kStackStride) or one of a copy, merge or ==, with
// the interpreter calls between two checks (a list's or a dict's
// comparison) and the error's formatting, takes under 4 KiB in the worst
// case measured (a deep copy through lists in a 32 KiB thread): half as
// much again. Under AddressSanitizer (a redzone around every local, no slot
// shared between scopes) one level alone takes up to about 16 KiB.
#ifdef QX_STACK_SANITIZED
inline constexpr std::uintptr_t kStackNeed = std::uintptr_t{48} << 10;
#else
inline constexpr std::uintptr_t kStackNeed = std::uintptr_t{6} << 10;
#endif

// Then what the interpreter needs below that. From 3.14 it measures its
// stack too: it raises its own RecursionError within two margins (32 KiB) of
// the stack's base, its soft limit, and ends the process within one, so the
// guard's line lies above both, and the Python code that a hook of the
// message's class runs between two checks is guarded by the interpreter.
// 3.13 counts levels instead, so the line only leaves that code some room of
// its own.
#if PY_VERSION_HEX >= 0x030E0000
inline constexpr std::uintptr_t kInterpreterNeed = 2 * 2048 * sizeof(void*);
#else
inline constexpr std::uintptr_t kInterpreterNeed = std::uintptr_t{6} << 10;
#endif

#if PY_VERSION_HEX >= 0x030E0000 && !defined(QX_STACK_SANITIZED)
// What runs from one check to the next stays within one of the interpreter's
// margins, so that its RecursionError band (one margin) cannot be stepped over.
static_assert(kStackNeed < 2048 * sizeof(void*));
#endif

// The least a check leaves below the frame, on any stack.
inline constexpr std::uintptr_t kStackReserveMin = kStackNeed + kInterpreterNeed;

// A larger stack keeps more, for hooks that recurse themselves: a quarter
// of the stack, up to 64 KiB (128 KiB under AddressSanitizer).
#ifdef QX_STACK_SANITIZED
inline constexpr std::uintptr_t kStackReserve = std::max(std::uintptr_t{128} << 10, kStackReserveMin);
#else
inline constexpr std::uintptr_t kStackReserve = std::max(std::uintptr_t{64} << 10, kStackReserveMin);
#endif

// The reserve of a stack whose usable part is `span` bytes.
constexpr std::uintptr_t stack_reserve_for(std::uintptr_t span) noexcept {
    return std::clamp(span / 4, kStackReserveMin, kStackReserve);
}

// Where a thread's stack cannot be measured (without /proc and without an
// environment, the main thread of a program started through the dynamic
// loader) or a frame lies outside it (a stack that a coroutine library made
// without telling the interpreter), a recursion may go this far below the
// frame of its first level: about what the smallest thread that runs Python
// code (32 KiB) leaves it.
inline constexpr std::uintptr_t kUnknownStackBudget = std::uintptr_t{16} << 10;

// A recursion that counts its levels (a codec's message depth) checks at
// every fourth level only, so that a wide and shallow message (thousands of
// nested messages, two levels deep) pays for one check per call, not one per
// message: the reserve holds the four levels from one check to the next.
// Under AddressSanitizer four levels can take 64 KiB, more than a small
// stack's reserve, and speed does not matter: every level.
#ifdef QX_STACK_SANITIZED
inline constexpr std::uint32_t kStackStride = 1;
#else
inline constexpr std::uint32_t kStackStride = 4;
#endif

namespace stack_detail {

// This thread's stack as the checks see it: a frame at an address in
// [floor, floor + span) may go one level deeper. Found on the thread's
// first check; until then (and for good where it cannot be found) span is 0,
// so that every check takes the slow road.
struct Bounds {
    std::uintptr_t floor;
    std::uintptr_t span;
};
extern constinit thread_local Bounds t_bounds;

// The levels of this thread's recursions that run on a stack of unknown
// size, and the frame of the outermost of them.
struct Unknown {
    std::uintptr_t top;
    std::uintptr_t levels;
};
extern constinit thread_local Unknown t_unknown;

[[gnu::cold]] Status enter_slow(std::uintptr_t here, const char* what, bool& unknown) noexcept;

// 3.14: the interpreter's answer at a frame the guard lets through.
[[gnu::cold]] Status refused_by_interpreter(const char* what) noexcept;
[[gnu::always_inline]] inline Status ask_interpreter(const char* what) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    if (Py_EnterRecursiveCall(what) != 0) [[unlikely]] return refused_by_interpreter(what);
    Py_LeaveRecursiveCall();
#else
    (void)what;
#endif
    return ok();
}

}  // namespace stack_detail

// One level of a recursion, held for as long as the level runs:
//
//     StackGuard guard;
//     QX_TRY(guard.enter(" while merging a message"));
class StackGuard {
public:
    StackGuard() noexcept = default;
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;
    ~StackGuard() {
        if (unknown_) [[unlikely]] --stack_detail::t_unknown.levels;
    }

    // ok(), or RecursionError "maximum recursion depth exceeded{what}" when
    // no more than the reserve is left below the caller's frame. The frame
    // address, not a local's, which AddressSanitizer may keep elsewhere.
    [[gnu::always_inline]] Status enter(const char* what) noexcept {
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const stack_detail::Bounds& b = stack_detail::t_bounds;
        if (here - b.floor < b.span) [[likely]] return stack_detail::ask_interpreter(what);
        return stack_detail::enter_slow(here, what, unknown_);
    }

    // The same at level `depth` of a recursion that counts its levels.
    [[gnu::always_inline]] Status enter(const char* what, std::uint32_t depth) noexcept {
        if (depth % kStackStride != 0) return ok();
        return enter(what);
    }

private:
    // This level runs on a stack of unknown size and is counted in
    // t_unknown until it ends.
    bool unknown_ = false;
};

}  // namespace qx
