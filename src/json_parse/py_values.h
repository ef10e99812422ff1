// Python objects made from what the pull parser read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_parse/pull_parser.h"
#include "module/alloc.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// A new str of valid UTF-8 text: ASCII text is copied straight into a
// compact str, other text goes through the interpreter's decoder.
Result<Ref> str_from_utf8(std::string_view text) noexcept;
Result<Ref> str_from_json_string(const JsonString& s) noexcept;

// The str objects for the member keys of one conversion. Records repeat
// their member names, and a str made once keeps its hash, so a key met
// again is the same str (as json.loads shares its keys). Short ASCII keys
// are kept, in a direct-mapped table allocated on first use.
class KeyStrCache {
public:
    KeyStrCache() noexcept = default;
    KeyStrCache(const KeyStrCache&) = delete;
    KeyStrCache& operator=(const KeyStrCache&) = delete;
    ~KeyStrCache();

    // A str of the UTF-8 text (a new one, or one made before for equal text).
    Result<Ref> get(std::string_view text) noexcept;

private:
    struct Entry {
        PyObject* str;  // owned
        std::uint64_t hash;
    };
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kMaxSize = 64;

    Entry* entries_ = nullptr;
};

// The items of the lists that one conversion is building, innermost list
// last: each list is made when its array ends, at its final size, instead of
// growing (and taking its lock) once per item. Whatever a failed conversion
// leaves is released with the stack.
class ListItemStack {
public:
    ListItemStack() noexcept = default;
    ListItemStack(const ListItemStack&) = delete;
    ListItemStack& operator=(const ListItemStack&) = delete;
    ~ListItemStack();

    std::size_t size() const noexcept { return items_.size(); }
    void push(Ref item) noexcept { items_.push_back(item.release()); }
    // A new list of the items from `base` on, which leave the stack.
    Result<Ref> pop_list(std::size_t base) noexcept;

private:
    Vec<PyObject*> items_;
};

// The exact int of decimal digits with an optional minus sign, whatever the
// interpreter's limit on int string conversion is set to.
Result<Ref> int_from_decimal(std::string_view text) noexcept;

// A new int or float of a number read by read_number.
Result<Ref> number_object(const JsonNumber& n) noexcept;

// RecursionError for read_json_value beyond its nesting bound.
[[gnu::cold]] Error json_value_too_deep() noexcept;

}  // namespace qx
