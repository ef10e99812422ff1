// The JSON keys of a message type's fields, for the object merge: a member
// key is first compared with the key expected after the previous member
// (documents name their members in field order), then looked up in a table
// of every field's JSON name and proto name, hashed by the key's first word
// and length, which answers exactly as the marshaler's name index does.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor/marshaler.h"
#include "module/short_text.h"
#include "module/alloc.h"

namespace qx {

// One text a member key is compared with: its length and head_word first.
struct KeyText {
    std::uint64_t head = 0;
    std::string_view text;

    explicit KeyText(std::string_view t = {}) noexcept : head(t.empty() ? 0 : head_word(t.data(), t.size())), text(t) {}

    // `key_head` is head_word of the key.
    bool matches(std::string_view key, std::uint64_t key_head) const noexcept {
        if (key.size() != text.size() || key_head != head) return false;
        return key.size() <= 8 || equal_bytes(key.data() + 8, text.data() + 8, key.size() - 8);
    }
};

struct FieldKeys {
    // The field's JSON name and proto name, and the field each of them
    // names through the name index (a later field with an equal text takes
    // it over, so not always this one).
    KeyText json_name;
    KeyText name;
    const Field* json_target = nullptr;
    const Field* name_target = nullptr;
};

struct JsonKeyTable {
    Vec<FieldKeys> keys;  // one per entry of the marshaler's `fields`, in order

    // Every distinct text of `keys`, open addressing on key_slot().
    struct Slot {
        KeyText text;
        const Field* target = nullptr;  // nullptr: an empty slot
    };
    Vec<Slot> slots;  // a power of two, at most half full
    std::uint32_t shift = 64;

    std::size_t key_slot(std::uint64_t head, std::size_t size) const noexcept {
        return static_cast<std::size_t>(((head ^ size) * 0x9E3779B97F4A7C15ULL) >> shift);
    }
};

// The table of `m`, built on first use (borrowed; it lives as long as `m`).
const JsonKeyTable& json_key_table(const MessageMarshaler& m) noexcept;

// The field a member key names, nullptr for a key that names none. `next`
// is the index into `keys` of the field expected next; it moves past the
// field found.
inline const Field* find_json_key(const MessageMarshaler& m, const JsonKeyTable& t, std::size_t& next,
                                  std::string_view key) noexcept {
    if (key.empty()) [[unlikely]] return nullptr;
    const std::uint64_t head = head_word(key.data(), key.size());
    if (next < t.keys.size()) [[likely]] {
        const FieldKeys& k = t.keys[next];
        if (k.json_name.matches(key, head)) [[likely]] {
            ++next;
            return k.json_target;
        }
        if (k.name.matches(key, head)) {
            ++next;
            return k.name_target;
        }
    }
    if (t.slots.empty()) return nullptr;
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = t.key_slot(head, key.size());; i = (i + 1) & mask) {
        const JsonKeyTable::Slot& s = t.slots[i];
        if (s.target == nullptr) return nullptr;
        if (s.text.matches(key, head)) {
            next = static_cast<std::size_t>(s.target - m.fields.data()) + 1;
            return s.target;
        }
    }
}

}  // namespace qx
