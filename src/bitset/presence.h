// The set of present field numbers of one message, behind its own mutex.
// Inline: 320 bits for types whose field numbers are all below 320 (no
// allocation, one bit operation per test). Hashed: a set of 32-bit numbers.
#pragma once

#include <cstdint>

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

    bool get(std::uint32_t number) noexcept;
    void set(std::uint32_t number, bool present) noexcept;

    // The inline form's words, copied under one lock, for a caller that tests
    // many numbers of one message; false (nothing copied) for the hashed form.
    bool copy_words(std::uint64_t (&out)[kWords]) noexcept;

    // Adds every number of `source`. The source's numbers are copied under
    // the source's lock alone and then added under the target's lock alone,
    // so a union with itself cannot wait on its own lock and two crossing
    // unions cannot deadlock.
    void union_from(PresenceSet& source) noexcept;

    // The numbers, ascending for the inline form, in table order otherwise.
    Vec<std::uint32_t> numbers() noexcept;

private:
    struct Snapshot {
        bool inline_form;
        std::uint64_t words[kWords];
        Vec<std::uint32_t> hashed;
    };
    void snapshot(Snapshot& out) noexcept;
    void set_locked(std::uint32_t number, bool present) noexcept;
    void to_hashed_locked() noexcept;

    PyMutex mutex_{};
    Form form_;
    union {
        std::uint64_t words_[kWords];
        U32Map<bool>* hashed_;
    };
};

// The presence bits of one message read once, for a caller that tests many
// numbers: the inline form's words are copied under one lock at the first
// test; the hashed form is asked number by number.
class PresenceView {
public:
    explicit PresenceView(PresenceSet& set) noexcept : set_(set) {}

    // Reads the bits now; false when they are in the hashed form (then each
    // test takes the set's lock).
    bool load() noexcept {
        if (state_ == State::Unread) state_ = set_.copy_words(words_) ? State::Words : State::Hashed;
        return state_ == State::Words;
    }
    // A test that takes no lock: only once load() gave true.
    bool present_loaded(std::uint32_t number) const noexcept {
        return number < PresenceSet::kInlineLimit && ((words_[number >> 6] >> (number & 63)) & 1) != 0;
    }
    bool present(std::uint32_t number) noexcept {
        if (load()) return present_loaded(number);
        return set_.get(number);
    }

private:
    enum class State : std::uint8_t { Unread, Words, Hashed };
    PresenceSet& set_;
    State state_ = State::Unread;
    std::uint64_t words_[PresenceSet::kWords];
};

}  // namespace qx
