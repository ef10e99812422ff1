// The one guard of every native recursion (copies, merges, equality, both
// binary and JSON codecs, the nesting JSON forms): before it goes a level
// deeper, a recursion asks how much of its thread's stack is left and raises
// RecursionError while enough remains to unwind. The interpreter's own guard
// cannot do this everywhere: on 3.13 it counts levels against a fixed limit,
// which one level of a copy through a list overruns in 8 MiB, and a thread
// may have far less.
#pragma once

#include <algorithm>
#include <cstdint>

#include "module/result.h"

namespace qx {

// What a check leaves below the frame: room for the code that runs before
// the next check (one level of a recursion takes at most about 1.3 KiB in
// an optimised build, an Any with its body read as a JSON value; a codec
// checks every fourth level, see below; interpreter calls; Python code of a
// hook or an __eq__) and for raising the error, above the margin in which
// 3.14's interpreter raises its own RecursionError (32 KiB), so that this
// guard trips first: 64 KiB. Under AddressSanitizer a level of this module
// takes up to about 16 KiB (a redzone around every local, no slot shared
// between scopes): 128 KiB.
//
// A small stack (a thread pool's 64 KiB threads) cannot give that much
// without refusing messages a few levels deep: there the reserve is half the
// stack, but never less than 40 KiB, still above 3.14's margin, which also
// keeps every interpreter call made between two checks above the line at
// 16 KiB where 3.14's interpreter ends the process ("Unrecoverable stack
// overflow").
#if defined(__SANITIZE_ADDRESS__)
#define QX_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_STACK_SANITIZED 1
#endif
#endif
#ifdef QX_STACK_SANITIZED
inline constexpr std::uintptr_t kStackReserve = std::uintptr_t{128} << 10;
#else
inline constexpr std::uintptr_t kStackReserve = std::uintptr_t{64} << 10;
#endif
inline constexpr std::uintptr_t kStackReserveMin = std::uintptr_t{40} << 10;

// The reserve of a stack whose usable part is `span` bytes.
constexpr std::uintptr_t stack_reserve_for(std::uintptr_t span) noexcept {
    return std::clamp(span / 2, kStackReserveMin, kStackReserve);
}

// A recursion that counts its levels (a codec's message depth) checks at
// every fourth level only, so that a wide and shallow message (thousands of
// nested messages, two levels deep) pays for one check per call, not one per
// message: the reserve holds the four levels from one check to the next
// (5 KiB). Under AddressSanitizer four levels can take 64 KiB, more than a
// small stack's reserve, and speed does not matter: every level.
#ifdef QX_STACK_SANITIZED
inline constexpr std::uint32_t kStackStride = 1;
#else
inline constexpr std::uint32_t kStackStride = 4;
#endif

namespace stack_detail {

// This thread's stack as the checks see it: a frame at an address in
// [floor, floor + span) may go one level deeper. Found on the thread's
// first check; until then (and for good where it cannot be found) span is
// 0, so that every check takes the slow road.
struct Bounds {
    std::uintptr_t floor;
    std::uintptr_t span;
};
extern constinit thread_local Bounds t_bounds;

[[gnu::cold]] Status enter_slow(std::uintptr_t here, const char* what, bool& counted) noexcept;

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
        if (counted_) [[unlikely]] Py_LeaveRecursiveCall();
    }

    // ok(), or RecursionError "maximum recursion depth exceeded{what}" when
    // no more than the reserve is left below the caller's frame. The frame
    // address, not a local's, which AddressSanitizer may keep elsewhere.
    [[gnu::always_inline]] Status enter(const char* what) noexcept {
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const stack_detail::Bounds& b = stack_detail::t_bounds;
        if (here - b.floor < b.span) [[likely]] return ok();
        return stack_detail::enter_slow(here, what, counted_);
    }

    // The same at level `depth` of a recursion that counts its levels.
    [[gnu::always_inline]] Status enter(const char* what, std::uint32_t depth) noexcept {
        if (depth % kStackStride != 0) return ok();
        return enter(what);
    }

private:
    // Where this thread's stack is unknown, the level is counted by the
    // interpreter's guard instead, and left here.
    bool counted_ = false;
};

}  // namespace qx
