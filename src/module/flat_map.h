// Small open-addressing hash tables on the module allocator, for the lookup
// tables that are built once and then only read (enum members, field numbers,
// JSON names). Linear probing, power-of-two capacity, at most half full.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "module/alloc.h"

namespace qx {

inline std::uint64_t mix_u64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

inline std::uint64_t hash_bytes(std::string_view s) noexcept {
    // FNV-1a; the keys are short field and value names.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) { h ^= c; h *= 0x100000001b3ULL; }
    return mix_u64(h);
}

// Keys are 32-bit numbers; values are trivially movable.
template <class V>
class U32Map {
public:
    U32Map() = default;
    explicit U32Map(std::size_t expected) { reserve(expected); }
    U32Map(const U32Map&) = delete;
    U32Map& operator=(const U32Map&) = delete;
    U32Map(U32Map&& o) noexcept { swap(o); }
    U32Map& operator=(U32Map&& o) noexcept { swap(o); return *this; }
    ~U32Map() { clear_storage(); }

    void swap(U32Map& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(cap_, o.cap_);
        std::swap(size_, o.size_);
    }

    void reserve(std::size_t n) {
        std::size_t want = 8;
        while (want < n * 2) want <<= 1;
        if (want > cap_) rehash(want);
    }

    // Inserts or replaces; returns the previous value's slot state.
    V* insert_or_assign(std::uint32_t key, V value, bool* replaced = nullptr) {
        if ((size_ + 1) * 2 > cap_) rehash(cap_ ? cap_ * 2 : 8);
        Slot* s = probe(key);
        if (s->used) {
            if (replaced) *replaced = true;
            s->value = std::move(value);
        } else {
            if (replaced) *replaced = false;
            s->used = true;
            s->key = key;
            ::new (&s->value) V(std::move(value));
            ++size_;
        }
        return &s->value;
    }

    V* find(std::uint32_t key) const noexcept {
        if (cap_ == 0) return nullptr;
        std::size_t mask = cap_ - 1;
        for (std::size_t i = mix_u64(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }

    bool erase(std::uint32_t key) noexcept {
        if (cap_ == 0) return false;
        std::size_t mask = cap_ - 1;
        std::size_t i = mix_u64(key) & mask;
        for (;; i = (i + 1) & mask) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == key) break;
        }
        slots_[i].value.~V();
        slots_[i].used = false;
        --size_;
        // Backward-shift deletion keeps probe chains intact.
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (!slots_[j].used) break;
            std::size_t home = mix_u64(slots_[j].key) & mask;
            bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
            if (between) continue;
            slots_[i].used = true;
            slots_[i].key = slots_[j].key;
            ::new (&slots_[i].value) V(std::move(slots_[j].value));
            slots_[j].value.~V();
            slots_[j].used = false;
            i = j;
        }
        return true;
    }

    std::size_t size() const noexcept { return size_; }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < cap_; ++i)
            if (slots_[i].used) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        std::uint32_t key;
        bool used;
        union { V value; };
        Slot() : key(0), used(false) {}
        ~Slot() {}
    };

    Slot* probe(std::uint32_t key) noexcept {
        std::size_t mask = cap_ - 1;
        for (std::size_t i = mix_u64(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.used || s.key == key) return &s;
        }
    }

    void rehash(std::size_t new_cap) {
        Slot* old = slots_;
        std::size_t old_cap = cap_;
        slots_ = static_cast<Slot*>(alloc_or_die(new_cap * sizeof(Slot), alignof(Slot)));
        for (std::size_t i = 0; i < new_cap; ++i) ::new (&slots_[i]) Slot();
        cap_ = new_cap;
        size_ = 0;
        for (std::size_t i = 0; i < old_cap; ++i) {
            if (old[i].used) {
                insert_or_assign(old[i].key, std::move(old[i].value));
                old[i].value.~V();
            }
            old[i].~Slot();
        }
        if (old) raw_free(old, old_cap * sizeof(Slot), alignof(Slot));
    }

    void clear_storage() noexcept {
        for (std::size_t i = 0; i < cap_; ++i) {
            if (slots_[i].used) slots_[i].value.~V();
            slots_[i].~Slot();
        }
        if (slots_) raw_free(slots_, cap_ * sizeof(Slot), alignof(Slot));
        slots_ = nullptr;
        cap_ = size_ = 0;
    }

    Slot* slots_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
};

// Keys are UTF-8 texts (owned copies); values are trivially copyable.
template <class V>
class TextMap {
public:
    TextMap() = default;
    TextMap(const TextMap&) = delete;
    TextMap& operator=(const TextMap&) = delete;
    TextMap(TextMap&& o) noexcept { swap(o); }
    TextMap& operator=(TextMap&& o) noexcept { swap(o); return *this; }
    ~TextMap() { clear_storage(); }

    void swap(TextMap& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(cap_, o.cap_);
        std::swap(size_, o.size_);
    }

    void reserve(std::size_t n) {
        std::size_t want = 8;
        while (want < n * 2) want <<= 1;
        if (want > cap_) rehash(want);
    }

    void insert_or_assign(std::string_view key, V value) {
        if ((size_ + 1) * 2 > cap_) rehash(cap_ ? cap_ * 2 : 8);
        std::uint64_t h = hash_bytes(key);
        Slot* s = probe(key, h);
        if (s->key != nullptr) { s->value = value; return; }
        s->key = static_cast<char*>(alloc_or_die(key.size() + 1, 1));
        std::memcpy(s->key, key.data(), key.size());
        s->key[key.size()] = 0;
        s->len = key.size();
        s->hash = h;
        s->value = value;
        ++size_;
    }

    // Inserts only when the key is absent.
    bool insert_if_absent(std::string_view key, V value) {
        if (find(key) != nullptr) return false;
        insert_or_assign(key, value);
        return true;
    }

    const V* find(std::string_view key) const noexcept {
        if (cap_ == 0) return nullptr;
        std::uint64_t h = hash_bytes(key);
        std::size_t mask = cap_ - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.key == nullptr) return nullptr;
            if (s.hash == h && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) return &s.value;
        }
    }

    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        char* key = nullptr;
        std::size_t len = 0;
        std::uint64_t hash = 0;
        V value{};
    };

    Slot* probe(std::string_view key, std::uint64_t h) noexcept {
        std::size_t mask = cap_ - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.key == nullptr) return &s;
            if (s.hash == h && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) return &s;
        }
    }

    void rehash(std::size_t new_cap) {
        Slot* old = slots_;
        std::size_t old_cap = cap_;
        slots_ = static_cast<Slot*>(alloc_or_die(new_cap * sizeof(Slot), alignof(Slot)));
        for (std::size_t i = 0; i < new_cap; ++i) ::new (&slots_[i]) Slot();
        cap_ = new_cap;
        std::size_t mask = cap_ - 1;
        for (std::size_t i = 0; i < old_cap; ++i) {
            if (old[i].key == nullptr) continue;
            std::size_t j = old[i].hash & mask;
            while (slots_[j].key != nullptr) j = (j + 1) & mask;
            slots_[j] = old[i];
        }
        if (old) raw_free(old, old_cap * sizeof(Slot), alignof(Slot));
    }

    void clear_storage() noexcept {
        for (std::size_t i = 0; i < cap_; ++i)
            if (slots_[i].key) raw_free(slots_[i].key, slots_[i].len + 1, 1);
        if (slots_) raw_free(slots_, cap_ * sizeof(Slot), alignof(Slot));
        slots_ = nullptr;
        cap_ = size_ = 0;
    }

    Slot* slots_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
};

}  // namespace qx
