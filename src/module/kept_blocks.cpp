#include "module/kept_blocks.h"

#include "module/alloc.h"

namespace qx {

namespace {

struct Kept {
    void* data;
    std::size_t size;
    KeptKind kind;
};

// A few slots, oldest first; freed when the thread ends.
struct KeptBlocks {
    static constexpr int kSlots = 8;
    Kept slots[kSlots];
    int count = 0;
    std::size_t bytes = 0;

    ~KeptBlocks() {
        for (int i = 0; i < count; ++i) raw_free(slots[i].data, slots[i].size, 1);
    }

    Kept remove(int i) noexcept {
        Kept k = slots[i];
        for (int j = i + 1; j < count; ++j) slots[j - 1] = slots[j];
        --count;
        bytes -= k.size;
        return k;
    }
};

thread_local KeptBlocks t_kept;

}  // namespace

KeptBlock take_kept_block(KeptKind kind, std::size_t min, std::size_t max) noexcept {
    KeptBlocks& kept = t_kept;
    int best = -1;
    // Newest first: a repeated encoding finds the block the last one kept at
    // once. The binary encoder takes the first that fits; the JSON text, which
    // only comes here to grow, the largest.
    for (int i = kept.count; i-- > 0;) {
        const Kept& k = kept.slots[i];
        if (k.kind != kind || k.size < min || k.size > max) continue;
        if (kind == KeptKind::Binary) {
            best = i;
            break;
        }
        if (best < 0 || k.size > kept.slots[best].size) best = i;
    }
    if (best < 0) return {};
    Kept k = kept.remove(best);
    return {k.data, k.size};
}

void keep_block(KeptKind kind, void* data, std::size_t size) noexcept {
    if (size > kKeptBudget) {
        raw_free(data, size, 1);
        return;
    }
    KeptBlocks& kept = t_kept;
    while (kept.count == KeptBlocks::kSlots || kept.bytes + size > kKeptBudget) {
        Kept old = kept.remove(0);
        raw_free(old.data, old.size, 1);
    }
    kept.slots[kept.count++] = {data, size, kind};
    kept.bytes += size;
}

std::size_t kept_bytes() noexcept { return t_kept.bytes; }

}  // namespace qx
