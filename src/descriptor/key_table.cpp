#include "descriptor/key_table.h"

#include <atomic>
#include <bit>

namespace qx {

namespace {

std::string_view text_of(PyObject* str) noexcept {
    if (str == nullptr) return {};
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p == nullptr) {
        // Not reached for a built marshaler, whose names all encode.
        PyErr_Clear();
        return {};
    }
    return std::string_view(p, static_cast<std::size_t>(n));
}

// The field the name index gives for a text: nullptr when it gives none, or
// a number the field table lacks (then the merge reports the inconsistency).
const Field* index_target(const MessageMarshaler& m, std::string_view text) noexcept {
    const std::uint32_t* number = text.empty() ? nullptr : m.name_index.find(text);
    return number != nullptr ? m.table.lookup(*number) : nullptr;
}

void insert(JsonKeyTable& t, const KeyText& text, const Field* target) noexcept {
    if (target == nullptr) return;
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = t.key_slot(text.head, text.text.size());; i = (i + 1) & mask) {
        JsonKeyTable::Slot& s = t.slots[i];
        if (s.target == nullptr) {
            s.text = text;
            s.target = target;
            return;
        }
        if (s.text.text == text.text) return;  // the same text gives the same field
    }
}

}  // namespace

const JsonKeyTable& json_key_table(const MessageMarshaler& m) noexcept {
    if (JsonKeyTable* t = m.json_keys.load(std::memory_order_acquire)) [[likely]] return *t;
    JsonKeyTable* made = new_object<JsonKeyTable>();
    made->keys.reserve(m.fields.size());
    for (const Field& f : m.fields) {
        FieldKeys k;
        // The strs live as long as the marshaler, and their UTF-8 with them.
        k.json_name = KeyText(text_of(f.json_name.get()));
        k.name = KeyText(text_of(f.name.get()));
        k.json_target = index_target(m, k.json_name.text);
        k.name_target = index_target(m, k.name.text);
        made->keys.push_back(k);
    }
    if (!made->keys.empty()) {
        std::size_t capacity = std::bit_ceil(made->keys.size() * 4);
        made->slots.resize(capacity);
        made->shift = 64 - static_cast<std::uint32_t>(std::countr_zero(capacity));
        for (const FieldKeys& k : made->keys) {
            insert(*made, k.json_name, k.json_target);
            insert(*made, k.name, k.name_target);
        }
    }
    JsonKeyTable* expected = nullptr;
    if (!m.json_keys.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete_object(made);  // another thread was first
        return *expected;
    }
    return *made;
}

}  // namespace qx
