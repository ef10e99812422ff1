// The JSON keys of a message type's fields in declaration order, for the
// object merge: documents name their members in field order, so the key
// after a member's key is predicted from its field and matched with one
// comparison, and only a key that breaks the order goes through the name
// index.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor/marshaler.h"
#include "json_parse/short_text.h"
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
        return key.size() <= 8 || same_bytes(key.data() + 8, text.data() + 8, key.size() - 8);
    }
};

struct JsonKey {
    // The field's JSON name and proto name, and the field each of them
    // names through the name index (a later field with an equal text takes
    // it over, so not always this one).
    KeyText json_name;
    KeyText name;
    const Field* json_target = nullptr;
    const Field* name_target = nullptr;
};

struct JsonKeyTable {
    Vec<JsonKey> keys;  // one per entry of the marshaler's `fields`
};

// The table of `m`, built on first use (borrowed; it lives as long as `m`).
const JsonKeyTable& json_key_table(const MessageMarshaler& m) noexcept;

// The field of a member key if it is one of the next few keys predicted
// from `next` (an index into the table; documents leave out the fields at
// their defaults), which then moves past it; else nullptr, and the caller
// asks the name index.
inline const Field* predicted_field(const JsonKeyTable& t, std::size_t& next, std::string_view key) noexcept {
    constexpr std::size_t kLookahead = 4;
    if (key.empty()) return nullptr;
    const std::uint64_t head = head_word(key.data(), key.size());
    const std::size_t end = next + kLookahead < t.keys.size() ? next + kLookahead : t.keys.size();
    for (std::size_t i = next; i < end; ++i) {
        const JsonKey& k = t.keys[i];
        if (k.json_name.matches(key, head)) [[likely]] {
            next = i + 1;
            return k.json_target;
        }
        if (k.name.matches(key, head)) {
            next = i + 1;
            return k.name_target;
        }
    }
    return nullptr;
}

}  // namespace qx
