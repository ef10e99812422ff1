#include "wkt_registry/field_mask_text.h"

#include <cstdint>

#include "module/pyref.h"

namespace qx {

void snake_to_lower_camel(std::string_view path, RawString& out) noexcept {
    bool upper_next = false;
    for (char c : path) {
        if (c == '.') {
            // The flag belongs to one segment.
            upper_next = false;
            out.push_back(c);
        } else if (c == '_') {
            upper_next = true;
        } else {
            out.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            upper_next = false;
        }
    }
}

namespace {

// One code point of well-formed UTF-8 at s[i] (a malformed byte stands for
// itself and is copied as it is); sets its byte length.
std::uint32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xF0 && c < 0xF8 && cont(1) && cont(2) && cont(3)) {
        len = 4;
        return (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    }
    if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
        len = 3;
        return (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    }
    if (c >= 0xC0 && c < 0xE0 && cont(1)) {
        len = 2;
        return (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    }
    len = 1;
    return 0;  // not upper case
}

Status append_lower(std::uint32_t ch, RawString& out) noexcept {
    Ref c = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    if (!c) return fetch_error();
    QX_TRY_ASSIGN(Ref lower, checked(PyObject_CallMethod(c.get(), "lower", nullptr)));
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(lower.get(), &n);
    if (text == nullptr) return fetch_error();
    out.append(text, static_cast<std::size_t>(n));
    return ok();
}

}  // namespace

Status lower_camel_to_snake(std::string_view path, RawString& out) noexcept {
    for (std::size_t i = 0; i < path.size();) {
        char c = path[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                out.push_back('_');
                out.push_back(static_cast<char>(c - 'A' + 'a'));
            } else {
                out.push_back(c);
            }
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t ch = decode_utf8(path, i, len);
        // The interpreter's table follows the Uppercase property (not just
        // the letters of category Lu), and str.lower() gives the full mapping.
        if (ch != 0 && Py_UNICODE_ISUPPER(static_cast<Py_UCS4>(ch))) {
            out.push_back('_');
            QX_TRY(append_lower(ch, out));
        } else {
            out.append(path.data() + i, len);
        }
        i += len;
    }
    return ok();
}

bool is_reversible_field_mask_path(std::string_view path) noexcept {
    if (path == "*") return true;
    // Within segments of [a-z0-9_] that begin with [a-z_], the round trip
    // keeps the path exactly when every underscore is followed by a letter:
    // doubled, trailing and digit-followed underscores are lost on the way.
    bool segment_start = true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        bool lower = c >= 'a' && c <= 'z';
        if (c == '.') {
            if (segment_start) return false;
            segment_start = true;
            continue;
        }
        if (c == '_') {
            char next = i + 1 < path.size() ? path[i + 1] : '\0';
            if (next < 'a' || next > 'z') return false;
        } else if (!lower && !(c >= '0' && c <= '9' && !segment_start)) {
            return false;
        }
        segment_start = false;
    }
    return !segment_start;
}

}  // namespace qx
