/*
 * Turns parsed JSON pieces into Python objects: strs from UTF-8 text, member-key strs reused
 * through a per-conversion table, lists built at their final size, ints of any length from decimal
 * digits, and the nesting-depth error. The str routines look for a set high bit in any byte to
 * choose between a raw copy into a one-byte str and the interpreter's UTF-8 decoder. ListItemStack
 * owns each pushed item until pop_list moves it into a new list. pop_list takes the items from a
 * base index, so a caller needs size() from when its array began.
 */
#include "json_parse/py_values.h"

#include <cstdint>
#include <cstring>

#include "json_parse/json_source.h"
#include "module/short_text.h"
#include "module/alloc.h"
#include "module/errors.h"

namespace qx {

namespace {

// ORs every byte into one word, so a byte of 0x80 or more leaves a top bit set in some lane. Tail
// bytes land in the low lane, which is enough because only top bits are tested.
bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ULL) == 0;
}

Result<Ref> str_from_ascii(std::string_view text) noexcept {
    // With a maximum character of 127 the str stores one byte per character, so ASCII bytes can be
    // copied as they are; the caller must have checked the text is ASCII.
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (s == nullptr) return fetch_error();
    // The empty str is the interpreter's shared singleton: nothing to write.
    if (!text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
    return Ref::steal(s);
}

Result<Ref> str_from_non_ascii(std::string_view text) noexcept {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

}  // namespace

Result<Ref> str_from_utf8(std::string_view text) noexcept {
    return is_ascii(text) ? str_from_ascii(text) : str_from_non_ascii(text);
}

Result<Ref> str_from_json_string(const JsonString& s) noexcept {
    // Trusts the parser's ascii flag instead of scanning the text again.
    return s.ascii ? str_from_ascii(s.text) : str_from_non_ascii(s.text);
}

KeyStrCache::~KeyStrCache() {
    if (entries_ == nullptr) return;
    // Slots never filled are still zero from the allocation, hence the X form.
    for (std::size_t i = 0; i < kSlots; ++i) Py_XDECREF(entries_[i].str);
    raw_free(entries_, kSlots * sizeof(Entry), alignof(Entry));
}


Result<Ref> KeyStrCache::get(std::string_view text) noexcept {
    const std::size_t n = text.size();
    const char* p = text.data();
    // Empty keys and keys over kMaxSize bypass the table and always get a new str.
    if (n > kMaxSize || n == 0) return str_from_utf8(text);
    // The hash and the ASCII test read each word once; the last word of a
    // text of 8 bytes or more overlaps the one before it.
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = n, high;
    if (n >= 8) {
        high = 0;
        std::size_t i = 0;
        // Stops before the last full word, which the next load takes from the end. For n = 12 the
        // words are bytes 0-7 and 4-11; for n = 8 only bytes 0-7 are read.
        for (; i + 8 < n; i += 8) {
            std::uint64_t w = load64(p + i);
            high |= w;
            h = (h ^ w) * kMul;
        }
        std::uint64_t w = load64(p + n - 8);
        high |= w;
        h = (h ^ w) * kMul;
    } else {
        high = short_word(p, n);
        h = (h ^ high) * kMul;
    }
    // Non-ASCII keys are never stored and are decoded on every call.
    if (high & 0x8080808080808080ULL) return str_from_non_ascii(text);
    // Folds the high half, where the multiply mixes best, into the low bits that pick the slot.
    h ^= h >> 32;
    if (entries_ == nullptr) {
        entries_ = static_cast<Entry*>(alloc_zeroed_or_die(kSlots * sizeof(Entry), alignof(Entry)));
    }
    Entry& e = entries_[h % kSlots];
    // A matching hash alone is not trusted; length and bytes must match too. On a miss the slot's
    // str is replaced, so one slot holds one key at a time.
    if (e.hash == h && e.str != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(e.str)) == n &&
        equal_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(e.str)), p, n)) {
        return Ref::borrow(e.str);
    }
    QX_TRY_ASSIGN(Ref s, str_from_ascii(text));
    // The slot keeps its own reference and drops the one it held before; s goes to the caller.
    Py_XSETREF(e.str, Py_NewRef(s.get()));
    e.hash = h;
    return s;
}

ListItemStack::~ListItemStack() {
    // Whatever is still here holds a reference, as after a failed conversion.
    for (PyObject* item : items_) Py_DECREF(item);
}

Result<Ref> ListItemStack::pop_list(std::size_t base) noexcept {
    std::size_t n = items_.size() - base;
    QX_TRY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(n))));
    // The list is not shared yet: its slots are filled without a lock.
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[base + i]);
    items_.resize(base);
    return list;
}

Result<Ref> int_from_decimal(std::string_view text) noexcept {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    // The magnitude in 32-bit limbs, least significant first, built from
    // chunks of nine digits: limbs = limbs * 10**k + chunk.
    Vec<std::uint32_t> limbs;
    limbs.reserve(digits.size() / 9 + 2);
    std::size_t i = 0;
    // The first chunk takes the leftover digits, so all later chunks are nine long: 20 digits go
    // in chunks of 2, 9 and 9.
    std::size_t chunk = digits.size() % 9 == 0 ? 9 : digits.size() % 9;
    while (i < digits.size()) {
        std::uint32_t value = 0, scale = 1;
        for (std::size_t j = 0; j < chunk; ++j) {
            // Nine digits reach at most 999999999, and scale at most 10**9, both within 32 bits.
            value = value * 10 + static_cast<std::uint32_t>(digits[i + j] - '0');
            scale *= 10;
        }
        i += chunk;
        chunk = 9;
        std::uint64_t carry = value;
        for (std::uint32_t& limb : limbs) {
            // limb * 10**9 plus a 32-bit carry fits in 64 bits. For "12345678901": 12, then 12 *
            // 10**9 + 345678901 gives limbs [3755744309, 2].
            std::uint64_t t = static_cast<std::uint64_t>(limb) * scale + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    // Serialising the limbs byte by byte makes the little-endian layout independent of the host's
    // byte order.
    Vec<unsigned char> bytes(limbs.size() * 4);
    for (std::size_t k = 0; k < limbs.size(); ++k) {
        for (int b = 0; b < 4; ++b) bytes[k * 4 + b] = static_cast<unsigned char>(limbs[k] >> (8 * b));
    }
    QX_TRY_ASSIGN(Ref magnitude, checked(PyLong_FromUnsignedNativeBytes(bytes.data(), bytes.size(),
                                                                         Py_ASNATIVEBYTES_LITTLE_ENDIAN)));
    if (!negative) return magnitude;
    // The sign is applied after the magnitude is built.
    return checked(PyNumber_Negative(magnitude.get()));
}

Result<Ref> number_object(const JsonNumber& n) noexcept {
    switch (n.form) {
    case JsonNumber::Form::Int: return checked(PyLong_FromLongLong(n.i));
    case JsonNumber::Form::Float: return checked(PyFloat_FromDouble(n.d));
    case JsonNumber::Form::BigInt: return int_from_decimal(n.text);
    }
    return panic("unknown JSON number form");
}

Error json_value_too_deep() noexcept {
    return make_error(PyExc_RecursionError, "exceeded maximum nesting depth %u while reading a JSON value",
                      static_cast<unsigned>(kMaxJsonValueDepth));
}

}  // namespace qx
