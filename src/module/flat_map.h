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

// The mechanism both maps share: slots of one kind in a power-of-two array,
// at most half full, each key at the first free slot from its hash on. A
// Slot says whether it is used, gives its key's hash, moves itself into an
// empty slot and releases what it owns.
template <class Slot>
class ProbeTable {
public:
    ProbeTable() = default;
    ProbeTable(const ProbeTable&) = delete;
    ProbeTable& operator=(const ProbeTable&) = delete;
    ProbeTable(ProbeTable&& o) noexcept { swap(o); }
    ProbeTable& operator=(ProbeTable&& o) noexcept { swap(o); return *this; }
    ~ProbeTable() { clear_storage(); }

    void swap(ProbeTable& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(cap_, o.cap_);
        std::swap(size_, o.size_);
    }

    void reserve(std::size_t n) {
        std::size_t want = 8;
        while (want < n * 2) want <<= 1;
        if (want > cap_) rehash(want);
    }

    std::size_t size() const noexcept { return size_; }

protected:
    // Room for one more key.
    void make_room() {
        if ((size_ + 1) * 2 > cap_) rehash(cap_ ? cap_ * 2 : 8);
    }

    // The slot of the key that `matches` accepts, or the free slot where it
    // would go; the table must have a slot.
    template <class Matches>
    Slot* probe(std::uint64_t hash, Matches matches) const noexcept {
        std::size_t mask = cap_ - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.used() || matches(s)) return &s;
        }
    }

    // The used slot that `matches` accepts, or nullptr.
    template <class Matches>
    Slot* lookup(std::uint64_t hash, Matches matches) const noexcept {
        if (cap_ == 0) return nullptr;
        Slot* s = probe(hash, matches);
        return s->used() ? s : nullptr;
    }

    Slot* slots_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;

private:
    void rehash(std::size_t new_cap) {
        Slot* old = slots_;
        std::size_t old_cap = cap_;
        slots_ = static_cast<Slot*>(alloc_or_die(new_cap * sizeof(Slot), alignof(Slot)));
        for (std::size_t i = 0; i < new_cap; ++i) ::new (&slots_[i]) Slot();
        cap_ = new_cap;
        // Keys are unique: each goes to the first free slot from its hash.
        for (std::size_t i = 0; i < old_cap; ++i) {
            if (old[i].used()) old[i].move_into(*probe(old[i].hash(), [](const Slot&) { return false; }));
            old[i].~Slot();
        }
        if (old) raw_free(old, old_cap * sizeof(Slot), alignof(Slot));
    }

    void clear_storage() noexcept {
        for (std::size_t i = 0; i < cap_; ++i) {
            if (slots_[i].used()) slots_[i].release();
            slots_[i].~Slot();
        }
        if (slots_) raw_free(slots_, cap_ * sizeof(Slot), alignof(Slot));
        slots_ = nullptr;
        cap_ = size_ = 0;
    }
};

namespace flat_map_detail {

template <class V>
struct U32Slot {
    std::uint32_t key;
    bool in_use;
    union { V value; };
    U32Slot() : key(0), in_use(false) {}
    ~U32Slot() {}
    bool used() const noexcept { return in_use; }
    std::uint64_t hash() const noexcept { return mix_u64(key); }
    void move_into(U32Slot& to) noexcept {
        to.in_use = true;
        to.key = key;
        ::new (&to.value) V(std::move(value));
        value.~V();
        in_use = false;
    }
    void release() noexcept { value.~V(); }
};

template <class V>
struct TextSlot {
    char* key = nullptr;
    std::size_t len = 0;
    std::uint64_t text_hash = 0;
    V value{};
    bool used() const noexcept { return key != nullptr; }
    std::uint64_t hash() const noexcept { return text_hash; }
    bool holds(std::string_view k, std::uint64_t h) const noexcept {
        return text_hash == h && len == k.size() && std::memcmp(key, k.data(), k.size()) == 0;
    }
    void move_into(TextSlot& to) noexcept {
        to = *this;
        key = nullptr;
    }
    void release() noexcept { raw_free(key, len + 1, 1); }
};

}  // namespace flat_map_detail

// Keys are 32-bit numbers; values are trivially movable.
template <class V>
class U32Map : public ProbeTable<flat_map_detail::U32Slot<V>> {
    using Slot = flat_map_detail::U32Slot<V>;
    using Base = ProbeTable<Slot>;

public:
    U32Map() = default;
    explicit U32Map(std::size_t expected) { this->reserve(expected); }

    // Inserts or replaces; returns the previous value's slot state.
    V* insert_or_assign(std::uint32_t key, V value, bool* replaced = nullptr) {
        this->make_room();
        Slot* s = this->probe(mix_u64(key), [key](const Slot& t) { return t.key == key; });
        if (s->in_use) {
            if (replaced) *replaced = true;
            s->value = std::move(value);
        } else {
            if (replaced) *replaced = false;
            s->in_use = true;
            s->key = key;
            ::new (&s->value) V(std::move(value));
            ++this->size_;
        }
        return &s->value;
    }

    V* find(std::uint32_t key) const noexcept {
        Slot* s = this->lookup(mix_u64(key), [key](const Slot& t) { return t.key == key; });
        return s ? &s->value : nullptr;
    }

    bool erase(std::uint32_t key) noexcept {
        Slot* found = this->lookup(mix_u64(key), [key](const Slot& t) { return t.key == key; });
        if (found == nullptr) return false;
        Slot* slots = this->slots_;
        std::size_t mask = this->cap_ - 1;
        std::size_t i = static_cast<std::size_t>(found - slots);
        slots[i].release();
        slots[i].in_use = false;
        --this->size_;
        // Backward-shift deletion keeps probe chains intact.
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (!slots[j].in_use) break;
            std::size_t home = slots[j].hash() & mask;
            bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
            if (between) continue;
            slots[j].move_into(slots[i]);
            i = j;
        }
        return true;
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < this->cap_; ++i)
            if (this->slots_[i].in_use) f(this->slots_[i].key, this->slots_[i].value);
    }
};

// Keys are UTF-8 texts (owned copies); values are trivially copyable.
template <class V>
class TextMap : public ProbeTable<flat_map_detail::TextSlot<V>> {
    using Slot = flat_map_detail::TextSlot<V>;

public:
    void insert_or_assign(std::string_view key, V value) {
        this->make_room();
        std::uint64_t h = hash_bytes(key);
        Slot* s = this->probe(h, [&](const Slot& t) { return t.holds(key, h); });
        if (s->key != nullptr) { s->value = value; return; }
        s->key = static_cast<char*>(alloc_or_die(key.size() + 1, 1));
        std::memcpy(s->key, key.data(), key.size());
        s->key[key.size()] = 0;
        s->len = key.size();
        s->text_hash = h;
        s->value = value;
        ++this->size_;
    }

    // Inserts only when the key is absent.
    bool insert_if_absent(std::string_view key, V value) {
        if (find(key) != nullptr) return false;
        insert_or_assign(key, value);
        return true;
    }

    const V* find(std::string_view key) const noexcept {
        std::uint64_t h = hash_bytes(key);
        const Slot* s = this->lookup(h, [&](const Slot& t) { return t.holds(key, h); });
        return s ? &s->value : nullptr;
    }
};

}  // namespace qx
