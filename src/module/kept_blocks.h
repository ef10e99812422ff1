// Output blocks a thread keeps between calls: the binary encoder's blocks and
// the JSON text buffer. A fresh large block costs a page fault per 4 KiB when
// it is first written, which big messages paid on every call, and for a small
// message the allocation and release of its block are a fair part of the
// whole call. What a thread keeps is bounded for both codecs together: a
// server's pool threads each hold at most kKeptBudget until they end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

constexpr std::size_t kKeptBudget = std::size_t{4} << 20;

// Whose block it is: a codec only takes back its own, so that one codec's
// large block does not end up under the other's small output.
enum class KeptKind : std::uint8_t { Binary, Text };

struct KeptBlock {
    void* data = nullptr;
    std::size_t size = 0;
};

// A kept block of `kind` whose size is in [min, max], now the caller's (the
// newest for a binary block, the largest for a text); an empty one when there
// is none.
KeptBlock take_kept_block(KeptKind kind, std::size_t min, std::size_t max) noexcept;

// A block of `size` bytes from the module allocator (alignment 1), kept for
// this thread's next call or freed at once. The blocks kept longest go first
// when the budget or the slots run out.
void keep_block(KeptKind kind, void* data, std::size_t size) noexcept;

// The bytes this thread keeps now.
std::size_t kept_bytes() noexcept;

}  // namespace qx
