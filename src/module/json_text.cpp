#include "module/json_text.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "module/errors.h"
#include "module/kept_blocks.h"
#include "module/string_blocks.h"

namespace qx {

JsonText::~JsonText() {
    if (data_ != inline_) keep_block(KeptKind::Text, data_, cap_);
}

void JsonText::grow(std::size_t n) noexcept {
    std::size_t want = size_ + n;
    std::size_t cap = cap_ * 2;
    if (cap < want) cap = want;
    if (data_ == inline_) {
        // The largest buffer this thread's texts left, if it is large enough.
        KeptBlock kept = take_kept_block(KeptKind::Text, cap, SIZE_MAX);
        if (kept.data != nullptr) {
            data_ = static_cast<char*>(std::memcpy(kept.data, inline_, size_));
            cap_ = kept.size;
            return;
        }
        data_ = static_cast<char*>(std::memcpy(alloc_or_die(cap, 1), inline_, size_));
    } else {
        data_ = static_cast<char*>(realloc_or_die(data_, cap_, 1, cap));
    }
    cap_ = cap;
}

namespace {

// The second character of each escape of an ASCII character ('u' for the
// six-character form \u00XX), 0 for a character copied as it is.
constexpr std::array<char, 128> kEscapes = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Room that every block store may use beyond the characters it keeps.
constexpr std::size_t kBlockSlack = 16;

#if defined(__SSE2__)
using Ucs1Block = json_blocks::Sse2Ucs1;
using Ucs2Block = json_blocks::Sse2Ucs2;
using Ucs4Block = json_blocks::Sse2Ucs4;
#else
struct NoBlock {
    static constexpr int kLanes = 0;
    template <class Char>
    static int copy(const Char*, char*) noexcept { return 0; }
};
using Ucs1Block = std::conditional_t<std::endian::native == std::endian::little, json_blocks::Swar1, NoBlock>;
using Ucs2Block = NoBlock;
using Ucs4Block = NoBlock;
#endif

}  // namespace

// Writes the escaped UTF-8 of n characters. `Unit` is the most bytes one
// unescaped character can take (1 for ASCII and for UTF-8 input, whose
// bytes are copied as they are; 2 for Latin-1, 3 for UCS-2, 4 for UCS-4):
// the caller reserved n * Unit + `tail` + kBlockSlack bytes, and only
// escapes, which take up to 6, ask for more. nullptr for a surrogate.
template <class Char, int Unit, class Block>
struct StringEscaper {
    static constexpr bool kUtf8Input = sizeof(Char) == 1 && Unit == 1;

    static char* run(JsonText& w, const Char* s, std::size_t n, char* p, std::size_t tail) noexcept {
        std::size_t i = 0;
        for (;;) {
            if constexpr (Block::kLanes != 0) {
                constexpr auto kLanes = static_cast<std::size_t>(Block::kLanes);
                for (;;) {
                    std::size_t left = n - i;
                    std::size_t k;
                    if (left >= kLanes) {
                        k = static_cast<std::size_t>(Block::copy(s + i, p));
                    } else if constexpr (sizeof(Char) == 1) {
                        if (left == 0) return p;
                        k = json_blocks::ByteTail::copy(s + i, left, p);
                        if (k == left) return p + left;
                    } else {
                        break;  // the characters of a wide kind one at a time
                    }
                    i += k;
                    p += k;
                    if (k != kLanes) break;
                }
            }
            if (i == n) return p;
            // Characters that need care, one at a time, until a plain ASCII
            // one lets the blocks take over again.
            do {
                std::uint32_t c = s[i++];
                if (c < 0x80) {
                    char e = kEscapes[c];
                    if (e == 0) {
                        *p++ = static_cast<char>(c);
                        if (sizeof(Char) == 1 || n - i >= static_cast<std::size_t>(Block::kLanes)) break;
                        continue;
                    }
                    p = room(w, p, 6 + (n - i) * Unit + tail);
                    p[0] = '\\';
                    p[1] = e;
                    if (e != 'u') {
                        p += 2;
                        continue;
                    }
                    p[2] = '0';
                    p[3] = '0';
                    p[4] = kHex[c >> 4];
                    p[5] = kHex[c & 15];
                    p += 6;
                } else if constexpr (kUtf8Input) {
                    *p++ = static_cast<char>(c);
                    w.width_ = TextWidth::Unknown;
                } else if (c < 0x800) {
                    p[0] = static_cast<char>(0xC0 | c >> 6);
                    p[1] = static_cast<char>(0x80 | (c & 0x3F));
                    p += 2;
                } else if (c < 0x10000) {
                    if (c >= 0xD800 && c <= 0xDFFF) return nullptr;
                    p[0] = static_cast<char>(0xE0 | c >> 12);
                    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    p[2] = static_cast<char>(0x80 | (c & 0x3F));
                    p += 3;
                } else {
                    p[0] = static_cast<char>(0xF0 | c >> 18);
                    p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    p[3] = static_cast<char>(0x80 | (c & 0x3F));
                    p += 4;
                }
            } while (i != n);
        }
    }

    // At least `need` bytes from p (the buffer may move).
    static char* room(JsonText& w, char* p, std::size_t need) noexcept {
        std::size_t at = static_cast<std::size_t>(p - w.data_);
        if (w.cap_ - at >= need + kBlockSlack) return p;
        w.size_ = at;
        w.grow(need + kBlockSlack);
        return w.data_ + at;
    }

    // Separator, quotes and (for a key) the colon around the escaped text.
    static bool write(JsonText& w, const void* data, std::size_t n, char sep, bool as_key) noexcept {
        std::size_t tail = as_key ? 2 : 1;
        char* p = w.reserve(n * Unit + 3 + tail + kBlockSlack);
        if (sep != 0) *p++ = sep;
        *p++ = '"';
        p = run(w, static_cast<const Char*>(data), n, p, tail);
        if (p == nullptr) return false;
        *p++ = '"';
        if (as_key) *p++ = ':';
        w.commit(p);
        return true;
    }
};

void JsonText::append_utf8(std::string_view text, char sep, bool as_key) noexcept {
    StringEscaper<std::uint8_t, 1, Ucs1Block>::write(*this, text.data(), text.size(), sep, as_key);
}

bool JsonText::append_str_escaped(PyObject* str, char sep, bool as_key) noexcept {
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            // Neither can fail: no surrogates below 0x100.
            if (PyUnicode_IS_ASCII(str)) return StringEscaper<std::uint8_t, 1, Ucs1Block>::write(*this, data, n, sep, as_key);
            widen(TextWidth::Latin1);
            return StringEscaper<std::uint8_t, 2, Ucs1Block>::write(*this, data, n, sep, as_key);
        case PyUnicode_2BYTE_KIND: {
            TextWidth before = width_;
            widen(TextWidth::Bmp);
            if (StringEscaper<std::uint16_t, 3, Ucs2Block>::write(*this, data, n, sep, as_key)) return true;
            width_ = before;
            return false;
        }
        default: {
            TextWidth before = width_;
            widen(TextWidth::Astral);
            if (StringEscaper<std::uint32_t, 4, Ucs4Block>::write(*this, data, n, sep, as_key)) return true;
            width_ = before;
            return false;
        }
    }
}

Error JsonText::encode_error(PyObject* str) noexcept {
    // A lone surrogate: the interpreter's own encoder gives the exact error.
    Py_ssize_t len;
    if (PyUnicode_AsUTF8AndSize(str, &len) == nullptr) return fetch_error();
    return panic("a str with a surrogate was encoded as UTF-8");
}

Result<JsonKey> make_json_key(PyObject* str) noexcept {
    if (!PyUnicode_Check(str)) return downcast_error(str, "str");
    JsonText t;
    if (!t.append_str(str, 0, true)) return JsonText::encode_error(str);
    return JsonKey{Ref::borrow(str), RawString(t.text().data(), t.text().size()), t.width()};
}

}  // namespace qx
