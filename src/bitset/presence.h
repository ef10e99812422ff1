// The set of present field numbers of one message.
//
// Inline (types whose field numbers are all below 320): 320 bits, tested and
// changed without any lock: the free-threaded build reads and writes the
// words with relaxed atomic operations (an atomic or/and per change, so that
// concurrent changes of one word lose nothing), the GIL build with plain
// ones. Numbers of 320 and more, which only the presence methods can ask
// for, go to a small hashed set behind the set's mutex.
// Hashed (types with larger numbers, or instances made before their class
// was prepared): a hash set of 32-bit numbers behind the mutex.
#pragma once

#include <cstdint>

#include "module/access.h"
#include "module/alloc.h"
#include "module/compat.h"
#include "module/flat_map.h"

namespace qx {

class PresenceSet {
public:
    static constexpr std::uint32_t kInlineLimit = 320;
    static constexpr int kWords = 5;

    enum class Form : std::uint8_t { Inline, Hashed };

    explicit PresenceSet(Form form) noexcept;
    ~PresenceSet();
    PresenceSet(const PresenceSet&) = delete;
    PresenceSet& operator=(const PresenceSet&) = delete;

    Form form() const noexcept { return form_; }
    bool is_inline() const noexcept { return form_ == Form::Inline; }

    // A test of an inline set's bits alone: no lock (the walks use it inside
    // critical sections). Numbers of 320 and more read as absent here.
    bool get_inline(std::uint32_t number) const noexcept {
        return number < kInlineLimit && ((load(number >> 6) >> (number & 63)) & 1) != 0;
    }

    // Word w of an inline set's bits (numbers 64w to 64w + 63), lock free.
    std::uint64_t word_inline(std::size_t w) const noexcept { return load(w); }

    bool get(std::uint32_t number) noexcept {
        if (form_ == Form::Inline && number < kInlineLimit) [[likely]] return get_inline(number);
        return get_slow(number);
    }

    void set(std::uint32_t number, bool present) noexcept {
        if (form_ == Form::Inline && number < kInlineLimit) [[likely]] {
            std::uint64_t bit = std::uint64_t{1} << (number & 63);
            std::uint64_t* w = &words_[number >> 6];
            if constexpr (kGilHeld) {
                if (present) *w |= bit;
                else *w &= ~bit;
            } else if (present) {
                __atomic_fetch_or(w, bit, __ATOMIC_RELAXED);
            } else {
                __atomic_fetch_and(w, ~bit, __ATOMIC_RELAXED);
            }
            return;
        }
        set_slow(number, present);
    }

    // The same for a message that no other thread can see yet (made by a
    // codec or a copy and not yet returned): no atomic read-modify-write.
    void set_unshared(std::uint32_t number) noexcept {
        if (form_ == Form::Inline && number < kInlineLimit) [[likely]] {
            std::size_t w = number >> 6;
            store(w, load(w) | (std::uint64_t{1} << (number & 63)));
            return;
        }
        set_slow(number, true);
    }

    // Adds every number of `source`. The source's numbers are read first and
    // then added, so a union with itself changes nothing and waits on
    // nothing, and two crossing unions cannot deadlock.
    void union_from(PresenceSet& source) noexcept;
    // The same into a set that no other thread can see yet: the inline words
    // are copied whole.
    void union_into_unshared(PresenceSet& source) noexcept {
        if (form_ == Form::Inline && source.form_ == Form::Inline &&
            __atomic_load_n(&source.hashed_, __ATOMIC_ACQUIRE) == nullptr) [[likely]] {
            for (std::size_t w = 0; w < kWords; ++w) store(w, load(w) | source.load(w));
            return;
        }
        union_into_unshared_slow(source);
    }

    // The numbers, ascending for the inline form, in table order otherwise.
    Vec<std::uint32_t> numbers() noexcept;

private:
    std::uint64_t load(std::size_t w) const noexcept {
        if constexpr (kGilHeld) return words_[w];
        else return __atomic_load_n(&words_[w], __ATOMIC_RELAXED);
    }
    void store(std::size_t w, std::uint64_t v) noexcept {
        if constexpr (kGilHeld) words_[w] = v;
        else __atomic_store_n(&words_[w], v, __ATOMIC_RELAXED);
    }
    bool get_slow(std::uint32_t number) noexcept;
    void union_into_unshared_slow(PresenceSet& source) noexcept;
    void set_slow(std::uint32_t number, bool present) noexcept;
    Vec<std::uint32_t> hashed_numbers() noexcept;  // of `hashed_`, under the mutex
    template <class Add>
    void union_with(PresenceSet& source, Add&& add_word) noexcept;

    PyMutex mutex_{};
    Form form_;
    std::uint64_t words_[kWords] = {};
    // Hashed: every number. Inline: the numbers of 320 and more, made on
    // first use. Read and changed under the mutex.
    U32Map<bool>* hashed_ = nullptr;
};

}  // namespace qx
