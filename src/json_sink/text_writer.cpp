#include "json_sink/text_writer.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "module/alloc.h"
#include "module/compat.h"
#include "module/errors.h"

namespace qx {

JsonTextWriter::~JsonTextWriter() {
    if (stack_ != inline_stack_) raw_free(stack_, stack_cap_ * sizeof(NestingEntry), alignof(NestingEntry));
}

void JsonTextWriter::grow_stack() noexcept {
    std::size_t cap = stack_cap_ * 2;
    auto* s = static_cast<NestingEntry*>(alloc_or_die(cap * sizeof(NestingEntry), alignof(NestingEntry)));
    std::memcpy(s, stack_, depth_ * sizeof(NestingEntry));
    if (stack_ != inline_stack_) raw_free(stack_, stack_cap_ * sizeof(NestingEntry), alignof(NestingEntry));
    stack_ = s;
    stack_cap_ = cap;
}

void JsonTextWriter::write_raw_value(std::string_view text) noexcept {
    char* p = put_separator(text_.reserve(text.size() + 1), value_separator());
    copy_bytes(p, text.data(), text.size());
    text_.commit(p + text.size());
}

// An int beyond 64 bits by int's own repr, whatever its class: a subclass's
// repr may be any text (NumPy's "np.int64(5)"), and the output must stay JSON.
Status JsonTextWriter::write_int_digits(PyObject* number) noexcept {
    QX_TRY_ASSIGN(Ref digits, checked(PyLong_Type.tp_repr(number)));
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(digits.get(), &n);
    if (text == nullptr) return fetch_error();
    write_raw_value({text, static_cast<std::size_t>(n)});
    return ok();
}

Status JsonTextWriter::number_value(PyObject* number) noexcept {
    if (PyFloat_Check(number)) {
        // Its value as float's own repr writes it, inside the window and out:
        // a subclass's repr may be any text (NumPy's "np.float64(1e-05)").
        put_float(PyFloat_AS_DOUBLE(number));
        return ok();
    }
    if (PyLong_Check(number)) {
        long long v;
        if (PyLong_CheckExact(number) && compat::long_int64(number, v)) return integer_value(v);
        int overflow;
        v = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow != 0) return write_int_digits(number);
        if (v == -1 && PyErr_Occurred()) return fetch_error();
        return integer_value(v);
    }
    double d = PyFloat_AsDouble(number);
    if (d == -1.0 && PyErr_Occurred()) return fetch_error();
    if (!std::isfinite(d)) {
        // Any other number by its float value; never a bare NaN or inf token.
        return static_string_value(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
    }
    put_float(d);
    return ok();
}

namespace {

// Characters in valid UTF-8: the bytes that are not continuation bytes.
std::size_t count_chars(const char* s, std::size_t n) noexcept {
    std::size_t cont = 0, i = 0;
#if defined(__SSE2__)
    // Continuation bytes, 0x80 to 0xBF, are the signed bytes below -64; the
    // compare's all-ones bytes are summed (as 1s) by the sum of absolute
    // differences, 16 at a time.
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i ones = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)), _mm_set1_epi8(1));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(ones, _mm_setzero_si128()));
    }
    cont = static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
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
    const char* data = text_.text().data();
    const std::size_t size = text_.size();
    const TextWidth width = text_.width();
    auto n = static_cast<Py_ssize_t>(size);
    if (width == TextWidth::Ascii) {
        PyObject* s = PyUnicode_New(n, 127);
        if (s == nullptr) return fetch_error();
        if (n != 0) std::memcpy(PyUnicode_1BYTE_DATA(s), data, size);
        return Ref::steal(s);
    }
    // Text that came in as UTF-8 (static text, a repr) may hold anything.
    if (width == TextWidth::Unknown) return checked(PyUnicode_DecodeUTF8(data, n, nullptr));

    // The strs written were of this kind at most; each canonical str of a
    // kind holds a character that needs it, so the result is of this kind.
    auto chars = static_cast<Py_ssize_t>(count_chars(data, size));
    Py_UCS4 maxchar = width == TextWidth::Latin1 ? 0xFF : width == TextWidth::Bmp ? 0xFFFF : 0x10FFFF;
    QX_TRY_ASSIGN(Ref s, checked(PyUnicode_New(chars, maxchar)));
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    int kind = PyUnicode_KIND(s.get());
    void* out = PyUnicode_DATA(s.get());
    std::uint32_t seen = kind == PyUnicode_1BYTE_KIND   ? decode_utf8(in, size, static_cast<Py_UCS1*>(out))
                         : kind == PyUnicode_2BYTE_KIND ? decode_utf8(in, size, static_cast<Py_UCS2*>(out))
                                                        : decode_utf8(in, size, static_cast<Py_UCS4*>(out));
    // A str of a wider kind than its characters need (made by some
    // extension) must not make this one so: the interpreter narrows it.
    if (seen < (maxchar == 0xFF ? 0x80u : maxchar == 0xFFFF ? 0x100u : 0x10000u)) {
        return checked(PyUnicode_FromKindAndData(kind, out, chars));
    }
    return s;
}

}  // namespace qx
