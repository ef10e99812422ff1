/*
 * Allocates through the interpreter's raw memory functions, using a plain block when
 * block_needs_header allows and a headered block otherwise. Free and realloc recompute that choice
 * from the size and alignment passed in, so callers must pass the same pair the block was
 * allocated with.
 */
#include "module/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module/compat.h"

namespace qx {

namespace {

// A block with a header: the raw block is size + align + 8 bytes; the block
// handed out is the first multiple of align at or above raw + 8, and the word
// just before it holds the raw start.
void* alloc_with_header(std::size_t size, std::size_t align, bool zeroed) noexcept {
    // Refuses sizes where size + align + 8 would wrap around.
    if (size > SIZE_MAX - align - 8) return nullptr;
    std::size_t total = size + align + 8;
    void* raw = zeroed ? PyMem_RawCalloc(total, 1) : PyMem_RawMalloc(total);
    if (raw == nullptr) return nullptr;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + 8;
    // Rounds up to the alignment, which must be a power of two: raw 0x1000 with align 32 gives
    // start 0x1008 and p 0x1020, and the raw start is stored at 0x1018.
    std::uintptr_t p = (start + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    std::memcpy(reinterpret_cast<void*>(p - 8), &raw, sizeof raw);
    return reinterpret_cast<void*>(p);
}

void* header_start(void* p) noexcept {
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - 8, sizeof raw);
    return raw;
}

}  // namespace

void* raw_alloc(std::size_t size, std::size_t align) noexcept {
    if (!block_needs_header(size, align)) return PyMem_RawMalloc(size);
    return alloc_with_header(size, align, false);
}

void* raw_alloc_zeroed(std::size_t size, std::size_t align) noexcept {
    if (!block_needs_header(size, align)) return PyMem_RawCalloc(size, 1);
    return alloc_with_header(size, align, true);
}

void raw_free(void* p, std::size_t size, std::size_t align) noexcept {
    if (p == nullptr) return;
    PyMem_RawFree(block_needs_header(size, align) ? header_start(p) : p);
}

void* raw_realloc(void* p, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept {
    // When either size needs a header the block's form can change, so it is moved: allocate, copy
    // the smaller size, then free. On failure the old block is left intact.
    if (!block_needs_header(old_size, align) && !block_needs_header(new_size, align)) {
        return PyMem_RawRealloc(p, new_size);
    }
    void* q = raw_alloc(new_size, align);
    if (q == nullptr) return nullptr;
    if (p != nullptr) {
        std::memcpy(q, p, old_size < new_size ? old_size : new_size);
        raw_free(p, old_size, align);
    }
    return q;
}

void allocation_failed(std::size_t size) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qx
