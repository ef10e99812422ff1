/*
 * Implements the out-of-line parts of PresenceSet: the locked paths for numbers outside the inline
 * bits, the listing of numbers and the unions. Every access to hashed_ goes through mutex_ via the
 * scoped Lock, apart from a lock-free atomic null test that lets a set with no table skip the
 * lock. A table made later is published with a release store that pairs with that acquire load.
 * Unions read all of the source's numbers first and add them afterwards, so no two sets' locks are
 * ever held at once.
 */
#include "bitset/presence.h"

#include <bit>

namespace qx {

namespace {

// Holds the PyMutex for its scope; copying is deleted so that one lock cannot be released twice.
class Lock {
public:
    explicit Lock(PyMutex& m) noexcept : m_(m) { PyMutex_Lock(&m_); }
    ~Lock() { PyMutex_Unlock(&m_); }
    Lock(const Lock&) = delete;

private:
    PyMutex& m_;
};

}  // namespace

PresenceSet::PresenceSet(Form form) noexcept : form_(form) {
    // The hashed form gets its table up front, while an inline set makes its table only on the
    // first set_slow that stores a number.
    if (form_ == Form::Hashed) hashed_ = new_object<U32Map<bool>>();
}

PresenceSet::~PresenceSet() { delete_object(hashed_); }

bool PresenceSet::get_slow(std::uint32_t number) noexcept {
    Lock lock(mutex_);
    return hashed_ != nullptr && hashed_->find(number) != nullptr;
}

void PresenceSet::set_slow(std::uint32_t number, bool present) noexcept {
    Lock lock(mutex_);
    if (present) {
        // Published for the lock-free test of hashed_numbers().
        if (hashed_ == nullptr) __atomic_store_n(&hashed_, new_object<U32Map<bool>>(), __ATOMIC_RELEASE);
        hashed_->insert_or_assign(number, true);
    } else if (hashed_ != nullptr) {
        // Clearing a number leaves the table allocated, even when it becomes empty.
        hashed_->erase(number);
    }
}

Vec<std::uint32_t> PresenceSet::hashed_numbers() noexcept {
    Vec<std::uint32_t> out;
    // An inline set that never held a number of 320 or more has no table:
    // nothing to lock for.
    if (__atomic_load_n(&hashed_, __ATOMIC_ACQUIRE) == nullptr) return out;
    Lock lock(mutex_);
    if (hashed_ != nullptr) {
        out.reserve(hashed_->size());
        hashed_->for_each([&](std::uint32_t k, bool) { out.push_back(k); });
    }
    return out;
}

template <class Add>
void PresenceSet::union_with(PresenceSet& source, Add&& add_word) noexcept {
    if (&source == this) return;  // a union with itself changes nothing
    std::uint64_t words[kWords] = {};
    // Only an inline source has bits worth reading; a hashed source's numbers all come from
    // hashed_numbers.
    if (source.form_ == Form::Inline) {
        for (int w = 0; w < kWords; ++w) words[w] = source.load(static_cast<std::size_t>(w));
    }
    Vec<std::uint32_t> more = source.hashed_numbers();
    if (form_ == Form::Inline) {
        for (int w = 0; w < kWords; ++w) {
            if (words[w] != 0) add_word(static_cast<std::size_t>(w), words[w]);
        }
    } else {
        for (int w = 0; w < kWords; ++w) {
            // bits &= bits - 1 clears the lowest set bit, and countr_zero gives its index within
            // the word.
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                more.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
            }
        }
    }
    for (std::uint32_t n : more) set(n, true);
}

void PresenceSet::union_from(PresenceSet& source) noexcept {
    union_with(source, [this](std::size_t w, std::uint64_t bits) {
        if constexpr (kGilHeld) words_[w] |= bits;
        else __atomic_fetch_or(&words_[w], bits, __ATOMIC_RELAXED);
    });
}

void PresenceSet::union_into_unshared_slow(PresenceSet& source) noexcept {
    // The target is not shared yet, so a plain load and store replaces the atomic OR.
    union_with(source, [this](std::size_t w, std::uint64_t bits) { store(w, load(w) | bits); });
}

Vec<std::uint32_t> PresenceSet::numbers() noexcept {
    Vec<std::uint32_t> out;
    if (form_ == Form::Inline) {
        for (int w = 0; w < kWords; ++w) {
            for (std::uint64_t bits = load(static_cast<std::size_t>(w)); bits != 0; bits &= bits - 1) {
                out.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
            }
        }
    }
    Vec<std::uint32_t> more = hashed_numbers();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

}  // namespace qx
