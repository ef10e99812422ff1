// JSON text in one growing UTF-8 buffer, and the string escaper that both
// the JSON text writer and the member keys made when a class is prepared
// use: strs are read from their own storage (1-, 2- or 4-byte kinds) and
// scanned several characters at a time; unescaped runs are copied whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/alloc.h"
#include "module/pyref.h"
#include "module/result.h"
#include "module/string_blocks.h"

namespace qx {

// The widest character in a run of JSON text, which decides the kind of
// the str made from it: ASCII, Latin-1, the BMP, beyond it; or UTF-8 whose
// characters were not looked at.
enum class TextWidth : std::uint8_t { Ascii = 0, Latin1 = 1, Bmp = 2, Astral = 4, Unknown = 0xFF };

inline TextWidth wider(TextWidth a, TextWidth b) noexcept { return a < b ? b : a; }

class JsonText {
public:
    JsonText() noexcept = default;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText();

    // Room for n more bytes at the returned position; commit() ends what
    // was written there.
    char* reserve(std::size_t n) noexcept {
        if (cap_ - size_ < n) [[unlikely]] grow(n);
        return data_ + size_;
    }
    void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }
    void widen(TextWidth w) noexcept { width_ = wider(width_, w); }

    // `sep` (unless 0), the text as a JSON string, then ':' for a key.
    // A str holding a lone surrogate appends nothing and gives false.
    [[gnu::always_inline]] bool append_str(PyObject* str, char sep, bool as_key) noexcept {
        // Most strs are short and ASCII: one scan of their storage, inline.
        if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
            if (n <= 16) {
                char* p = reserve(20 + 16);  // separator, quotes, colon, the tail's two words
                *p = sep;
                p += sep != 0;
                *p++ = '"';
                if (n == 0 ||
                    json_blocks::ByteTail::copy(static_cast<const std::uint8_t*>(PyUnicode_DATA(str)), n, p) == n) {
                    p += n;
                    *p++ = '"';
                    *p = ':';
                    commit(p + as_key);
                    return true;
                }
            }
        }
        return append_str_escaped(str, sep, as_key);
    }
    void append_utf8(std::string_view text, char sep, bool as_key) noexcept;
    // The interpreter's UnicodeEncodeError for a str that append_str refused.
    static Error encode_error(PyObject* str) noexcept;

    std::string_view text() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    TextWidth width() const noexcept { return width_; }
    // Drops what was appended after size() gave `size` and width() `width`.
    void rewind(std::size_t size, TextWidth width) noexcept {
        size_ = size;
        width_ = width;
    }

private:
    void grow(std::size_t n) noexcept;
    bool append_str_escaped(PyObject* str, char sep, bool as_key) noexcept;

    template <class Char, int Unit, class Block>
    friend struct StringEscaper;

    // Most documents fit here: no allocation until one does not.
    static constexpr std::size_t kInline = 2048;

    char* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t cap_ = kInline;
    TextWidth width_ = TextWidth::Ascii;
    char inline_[kInline];
};

// One field's member key, made once when its class is prepared: the str
// (the value builder's dict key) and its JSON text, the quoted and escaped
// key followed by ':', which the text writer copies in one piece.
struct JsonKey {
    Ref str;
    RawString text;
    TextWidth width = TextWidth::Ascii;
};

// Fails with the downcast TypeError for a non-str, or with the interpreter's
// UnicodeEncodeError for a str that UTF-8 cannot encode.
Result<JsonKey> make_json_key(PyObject* str) noexcept;

}  // namespace qx
