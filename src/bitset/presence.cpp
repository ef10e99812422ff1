#include "bitset/presence.h"

#include <bit>

namespace qx {

namespace {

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
    if (form_ == Form::Inline) {
        for (auto& w : words_) w = 0;
    } else {
        hashed_ = new_object<U32Map<bool>>();
    }
}

PresenceSet::~PresenceSet() {
    if (form_ == Form::Hashed) delete_object(hashed_);
}

bool PresenceSet::get(std::uint32_t number) noexcept {
    Lock lock(mutex_);
    if (form_ == Form::Inline) {
        if (number >= kInlineLimit) return false;
        return (words_[number >> 6] >> (number & 63)) & 1;
    }
    return hashed_->find(number) != nullptr;
}

bool PresenceSet::copy_words(std::uint64_t (&out)[kWords]) noexcept {
    Lock lock(mutex_);
    if (form_ != Form::Inline) return false;
    for (int w = 0; w < kWords; ++w) out[w] = words_[w];
    return true;
}

void PresenceSet::to_hashed_locked() noexcept {
    auto* set = new_object<U32Map<bool>>();
    for (int w = 0; w < kWords; ++w) {
        std::uint64_t bits = words_[w];
        while (bits) {
            int b = std::countr_zero(bits);
            set->insert_or_assign(static_cast<std::uint32_t>(w * 64 + b), true);
            bits &= bits - 1;
        }
    }
    hashed_ = set;
    form_ = Form::Hashed;
}

void PresenceSet::set_locked(std::uint32_t number, bool present) noexcept {
    if (form_ == Form::Inline) {
        if (number < kInlineLimit) {
            std::uint64_t bit = std::uint64_t{1} << (number & 63);
            if (present) words_[number >> 6] |= bit;
            else words_[number >> 6] &= ~bit;
            return;
        }
        // A number beyond the inline range reads as absent already; setting
        // one (only possible through _set_field_number_present) moves the set
        // to the hashed form so that it is kept.
        if (!present) return;
        to_hashed_locked();
    }
    if (present) hashed_->insert_or_assign(number, true);
    else hashed_->erase(number);
}

void PresenceSet::set(std::uint32_t number, bool present) noexcept {
    Lock lock(mutex_);
    set_locked(number, present);
}

void PresenceSet::snapshot(Snapshot& out) noexcept {
    Lock lock(mutex_);
    out.inline_form = form_ == Form::Inline;
    if (out.inline_form) {
        for (int w = 0; w < kWords; ++w) out.words[w] = words_[w];
    } else {
        out.hashed.reserve(hashed_->size());
        hashed_->for_each([&](std::uint32_t k, bool) { out.hashed.push_back(k); });
    }
}

void PresenceSet::union_from(PresenceSet& source) noexcept {
    if (&source == this) return;  // a union with itself changes nothing
    Snapshot snap;
    source.snapshot(snap);
    Lock lock(mutex_);
    if (snap.inline_form) {
        if (form_ == Form::Inline) {
            for (int w = 0; w < kWords; ++w) words_[w] |= snap.words[w];
            return;
        }
        for (int w = 0; w < kWords; ++w) {
            std::uint64_t bits = snap.words[w];
            while (bits) {
                int b = std::countr_zero(bits);
                hashed_->insert_or_assign(static_cast<std::uint32_t>(w * 64 + b), true);
                bits &= bits - 1;
            }
        }
        return;
    }
    for (std::uint32_t n : snap.hashed) set_locked(n, true);
}

Vec<std::uint32_t> PresenceSet::numbers() noexcept {
    Vec<std::uint32_t> out;
    Lock lock(mutex_);
    if (form_ == Form::Inline) {
        for (int w = 0; w < kWords; ++w) {
            std::uint64_t bits = words_[w];
            while (bits) {
                out.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
                bits &= bits - 1;
            }
        }
    } else {
        out.reserve(hashed_->size());
        hashed_->for_each([&](std::uint32_t k, bool) { out.push_back(k); });
    }
    return out;
}

}  // namespace qx
