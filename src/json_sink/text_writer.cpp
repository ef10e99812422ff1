#include "json_sink/text_writer.h"

#include <array>
#include <bit>
#include <cmath>
#include <type_traits>

#include "json_sink/string_blocks.h"
#include "module/alloc.h"
#include "module/compat.h"
#include "module/errors.h"

namespace qx {

JsonTextWriter::~JsonTextWriter() {
    raw_free(data_, cap_, 1);
    if (stack_ != inline_stack_) raw_free(stack_, stack_cap_ * sizeof(NestingEntry), alignof(NestingEntry));
}

void JsonTextWriter::grow(std::size_t n) noexcept {
    std::size_t want = size_ + n;
    std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
    if (cap < want) cap = want;
    data_ = static_cast<char*>(data_ == nullptr ? alloc_or_die(cap, 1) : realloc_or_die(data_, cap_, 1, cap));
    cap_ = cap;
}

void JsonTextWriter::grow_stack() noexcept {
    std::size_t cap = stack_cap_ * 2;
    auto* s = static_cast<NestingEntry*>(alloc_or_die(cap * sizeof(NestingEntry), alignof(NestingEntry)));
    std::memcpy(s, stack_, depth_ * sizeof(NestingEntry));
    if (stack_ != inline_stack_) raw_free(stack_, stack_cap_ * sizeof(NestingEntry), alignof(NestingEntry));
    stack_ = s;
    stack_cap_ = cap;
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

struct NoBlock {
    static constexpr int kLanes = 0;
    template <class Char>
    static int copy(const Char*, char*) noexcept { return 0; }
};

// Room that every block store may use beyond the characters it keeps.
constexpr std::size_t kBlockSlack = 16;

#if defined(__SSE2__)
using Ucs1Block = json_blocks::Sse2Ucs1;
using Ucs2Block = json_blocks::Sse2Ucs2;
using Ucs4Block = json_blocks::Sse2Ucs4;
#else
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

    static char* run(JsonTextWriter& w, const Char* s, std::size_t n, char* p, std::size_t tail) noexcept {
        std::size_t i = 0;
        for (;;) {
            if constexpr (Block::kLanes != 0) {
                while (n - i >= static_cast<std::size_t>(Block::kLanes)) {
                    int k = Block::copy(s + i, p);
                    i += static_cast<std::size_t>(k);
                    p += k;
                    if (k != Block::kLanes) break;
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
                        break;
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
    static char* room(JsonTextWriter& w, char* p, std::size_t need) noexcept {
        std::size_t at = static_cast<std::size_t>(p - w.data_);
        if (w.cap_ - at >= need + kBlockSlack) return p;
        w.size_ = at;
        w.grow(need + kBlockSlack);
        return w.data_ + at;
    }

    // Separator, quotes and (for a key) the colon around the escaped text.
    static char* write(JsonTextWriter& w, const void* data, std::size_t n, bool as_key) noexcept {
        std::size_t tail = as_key ? 2 : 1;
        char* p = w.reserve(n * Unit + 2 + tail + kBlockSlack);
        p = as_key ? w.key_separator(p) : w.value_separator(p);
        *p++ = '"';
        p = run(w, static_cast<const Char*>(data), n, p, tail);
        if (p == nullptr) return nullptr;
        *p++ = '"';
        if (as_key) *p++ = ':';
        w.size_ = static_cast<std::size_t>(p - w.data_);
        return p;
    }
};

void JsonTextWriter::write_text(std::string_view text, bool as_key) noexcept {
    StringEscaper<std::uint8_t, 1, Ucs1Block>::write(*this, text.data(), text.size(), as_key);
}

Status JsonTextWriter::write_str(PyObject* str, bool as_key) noexcept {
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    // A failure writes nothing: the size, the comma state and the width are
    // put back.
    std::size_t mark = size_;
    bool first = depth_ != 0 && stack_[depth_ - 1].first;
    TextWidth width = width_;
    char* end;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            // Neither can fail: no surrogates below 0x100.
            if (PyUnicode_IS_ASCII(str)) {
                StringEscaper<std::uint8_t, 1, Ucs1Block>::write(*this, data, n, as_key);
            } else {
                width_ = wider(width_, TextWidth::Latin1);
                StringEscaper<std::uint8_t, 2, Ucs1Block>::write(*this, data, n, as_key);
            }
            return ok();
        case PyUnicode_2BYTE_KIND:
            width_ = wider(width_, TextWidth::Bmp);
            end = StringEscaper<std::uint16_t, 3, Ucs2Block>::write(*this, data, n, as_key);
            break;
        default:
            width_ = wider(width_, TextWidth::Astral);
            end = StringEscaper<std::uint32_t, 4, Ucs4Block>::write(*this, data, n, as_key);
            break;
    }
    if (end != nullptr) return ok();
    size_ = mark;
    if (depth_ != 0) stack_[depth_ - 1].first = first;
    width_ = width;
    // A lone surrogate: the interpreter's own encoder gives the exact error.
    Py_ssize_t len;
    if (PyUnicode_AsUTF8AndSize(str, &len) == nullptr) return fetch_error();
    return panic("a str with a surrogate was encoded as UTF-8");
}

void JsonTextWriter::write_raw_value(std::string_view text) noexcept {
    char* p = value_separator(reserve(text.size() + 1));
    copy_bytes(p, text.data(), text.size());
    size_ = static_cast<std::size_t>(p + text.size() - data_);
}

Status JsonTextWriter::write_repr(PyObject* number) noexcept {
    QX_TRY_ASSIGN(Ref repr, checked(PyObject_Repr(number)));
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &n);
    if (text == nullptr) return fetch_error();
    write_raw_value({text, static_cast<std::size_t>(n)});
    if (!PyUnicode_IS_ASCII(repr.get())) width_ = TextWidth::Unknown;
    return ok();
}

Status JsonTextWriter::number_value(PyObject* number) noexcept {
    auto write_double = [this](double d) {
        char* p = value_separator(reserve(kFloatReprMax + 1));
        size_ = static_cast<std::size_t>(format_float_repr(d, p) - data_);
    };
    if (PyFloat_CheckExact(number)) {
        // The emulated repr is the float's repr, inside the window and out.
        write_double(PyFloat_AS_DOUBLE(number));
        return ok();
    }
    if (PyLong_Check(number)) {
        long long v;
        if (PyLong_CheckExact(number) && compat::long_int64(number, v)) return integer_value(v);
        int overflow;
        v = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow != 0) return write_repr(number);
        if (v == -1 && PyErr_Occurred()) return fetch_error();
        return integer_value(v);
    }
    double d = PyFloat_AsDouble(number);
    if (d == -1.0 && PyErr_Occurred()) return fetch_error();
    if (PyFloat_Check(number)) {
        // A subclass: its value inside the window, its own repr outside.
        if (!float_in_json_window(d)) return write_repr(number);
    } else if (!std::isfinite(d)) {
        // Any other number by its float value; never a bare NaN or inf token.
        return static_string_value(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
    }
    write_double(d);
    return ok();
}

namespace {

// Characters in valid UTF-8: the bytes that are not continuation bytes.
std::size_t count_chars(const char* s, std::size_t n) noexcept {
    std::size_t cont = 0, i = 0;
#if defined(__SSE2__)
    // Continuation bytes, 0x80 to 0xBF, are the signed bytes below -64.
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        cont += static_cast<std::size_t>(std::popcount(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))))));
    }
#endif
    for (; i < n; ++i) cont += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    return n - cont;
}

// Decodes valid UTF-8 into code units of the str's kind and returns the
// bitwise or of the non-ASCII code points (to tell the str's real kind).
template <class Unit>
std::uint32_t decode_utf8(const unsigned char* s, std::size_t n, Unit* out) noexcept {
    std::uint32_t seen = 0;
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time, widened to the kind.
        for (; i + 16 <= n; i += 16, out += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            if (_mm_movemask_epi8(v) != 0) break;
            if constexpr (sizeof(Unit) == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            } else {
                __m128i zero = _mm_setzero_si128();
                __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
                if constexpr (sizeof(Unit) == 2) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
                }
            }
        }
        if (i == n) break;
#endif
        std::uint32_t c = s[i];
        if (c < 0x80) {
            *out++ = static_cast<Unit>(c);
            ++i;
            continue;
        }
        if (c < 0xE0) {
            c = (c & 0x1F) << 6 | (s[i + 1] & 0x3Fu);
            i += 2;
        } else if (c < 0xF0) {
            c = (c & 0x0F) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
            i += 3;
        } else {
            c = (c & 0x07) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
            i += 4;
        }
        seen |= c;
        *out++ = static_cast<Unit>(c);
    }
    return seen;
}

}  // namespace

Result<Ref> JsonTextWriter::finish() const noexcept {
    auto n = static_cast<Py_ssize_t>(size_);
    if (width_ == TextWidth::Ascii) {
        PyObject* s = PyUnicode_New(n, 127);
        if (s == nullptr) return fetch_error();
        if (n != 0) std::memcpy(PyUnicode_1BYTE_DATA(s), data_, size_);
        return Ref::steal(s);
    }
    // Text that came in as UTF-8 (static text, a repr) may hold anything.
    if (width_ == TextWidth::Unknown) return checked(PyUnicode_DecodeUTF8(data_, n, nullptr));

    // The strs written were of this kind at most; each canonical str of a
    // kind holds a character that needs it, so the result is of this kind.
    auto chars = static_cast<Py_ssize_t>(count_chars(data_, size_));
    Py_UCS4 maxchar = width_ == TextWidth::Latin1 ? 0xFF : width_ == TextWidth::Bmp ? 0xFFFF : 0x10FFFF;
    QX_TRY_ASSIGN(Ref s, checked(PyUnicode_New(chars, maxchar)));
    const auto* in = reinterpret_cast<const unsigned char*>(data_);
    int kind = PyUnicode_KIND(s.get());
    void* out = PyUnicode_DATA(s.get());
    std::uint32_t seen = kind == PyUnicode_1BYTE_KIND   ? decode_utf8(in, size_, static_cast<Py_UCS1*>(out))
                         : kind == PyUnicode_2BYTE_KIND ? decode_utf8(in, size_, static_cast<Py_UCS2*>(out))
                                                        : decode_utf8(in, size_, static_cast<Py_UCS4*>(out));
    // A str of a wider kind than its characters need (made by some
    // extension) must not make this one so: the interpreter narrows it.
    if (seen < (maxchar == 0xFF ? 0x80u : maxchar == 0xFFFF ? 0x100u : 0x10000u)) {
        return checked(PyUnicode_FromKindAndData(kind, out, chars));
    }
    return s;
}

Result<JsonKey> make_json_key(PyObject* str) noexcept {
    if (!PyUnicode_Check(str)) return downcast_error(str, "str");
    JsonTextWriter w;
    QX_TRY(w.object_key(str));
    std::string_view t = w.text();
    return JsonKey{Ref::borrow(str), RawString(t.data(), t.size()), w.width()};
}

}  // namespace qx
