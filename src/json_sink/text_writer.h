// Compact JSON text into one growing UTF-8 buffer, turned into a str once
// at the end. Each value makes one capacity check; the writer remembers the
// widest str kind it wrote, so that the result is made in its final kind
// (an all-ASCII one with a single copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "json_sink/json_sink.h"
#include "module/base64.h"
#include "module/copy_bytes.h"
#include "module/number_text.h"

namespace qx {

class JsonTextWriter {
public:
    static constexpr bool kWritesInPlace = true;

    enum class ContainerKind : std::uint8_t { Object, Array };
    struct NestingEntry {
        ContainerKind kind;
        bool first;  // no member or element yet
    };

    JsonTextWriter() noexcept = default;
    JsonTextWriter(const JsonTextWriter&) = delete;
    JsonTextWriter& operator=(const JsonTextWriter&) = delete;
    ~JsonTextWriter();

    Status begin_object() noexcept { return begin(ContainerKind::Object, '{'); }
    Status end_object() noexcept { return end('}'); }
    Status begin_array() noexcept { return begin(ContainerKind::Array, '['); }
    Status end_array() noexcept { return end(']'); }

    Status object_key(PyObject* str) noexcept { return write_str(str, true); }
    Status static_key(std::string_view text) noexcept {
        text_.append_utf8(text, key_separator(), true);
        return ok();
    }
    Status ascii_key(std::string_view text) noexcept {
        char* p = put_separator(text_.reserve(text.size() + 4), key_separator());
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        *p++ = ':';
        text_.commit(p);
        return ok();
    }
    Status key(const JsonKey& k) noexcept {
        put_key(k);
        return ok();
    }

    Status string_value(PyObject* str) noexcept { return write_str(str, false); }
    Status static_string_value(std::string_view text) noexcept {
        text_.append_utf8(text, value_separator(), false);
        return ok();
    }
    Status ascii_string_value(std::string_view text) noexcept {
        put_ascii_string(text);
        return ok();
    }
    Status bytes_value(std::string_view raw) noexcept {
        put_bytes(raw);
        return ok();
    }
    Status bool_value(bool b) noexcept {
        put_bool(b);
        return ok();
    }
    Status null_value() noexcept {
        put_null();
        return ok();
    }
    Status integer_value(std::int64_t v) noexcept {
        put_integer(v);
        return ok();
    }
    Status number_value(PyObject* number) noexcept;

    // ---- the same without a Status, and the forms that never call into
    // the interpreter, for the quick steps inside critical sections -----------------

    [[gnu::always_inline]] void put_key(const JsonKey& k) noexcept { text_.commit(open_value(&k, 0)); }

    // The start of a member (its separator and key) or of an element (its
    // separator), with room for `n` more bytes where the value goes; one
    // capacity check for both. close_value() ends the value's bytes.
    [[gnu::always_inline]] char* open_value(const JsonKey* key, std::size_t n) noexcept {
        if (key == nullptr) return put_separator(text_.reserve(n + 1), value_separator());
        std::size_t kn = key->text.size();
        char* p = put_separator(text_.reserve(kn + n + 1), key_separator());
        copy_bytes(p, key->text.data(), kn);
        if (key->width != TextWidth::Ascii) [[unlikely]] text_.widen(key->width);
        return p + kn;
    }
    [[gnu::always_inline]] void close_value(char* end) noexcept { text_.commit(end); }

    [[gnu::always_inline]] void put_integer(std::int64_t v, const JsonKey* key = nullptr) noexcept {
        close_value(format_int64(v, open_value(key, kIntegerTextMax)));
    }
    // A 64-bit integer as the JSON string of its digits.
    template <class Int>
    [[gnu::always_inline]] void put_quoted_integer(Int v, const JsonKey* key = nullptr) noexcept {
        char* p = open_value(key, kIntegerTextMax + 2);
        *p++ = '"';
        p = std::is_signed_v<Int> ? format_int64(static_cast<std::int64_t>(v), p)
                                  : format_uint64(static_cast<std::uint64_t>(v), p);
        *p++ = '"';
        close_value(p);
    }
    [[gnu::always_inline]] void put_bool(bool b, const JsonKey* key = nullptr) noexcept {
        char* p = open_value(key, 5);
        std::memcpy(p, b ? "true" : "false", 5);
        close_value(p + (b ? 4 : 5));
    }
    [[gnu::always_inline]] void put_null(const JsonKey* key = nullptr) noexcept {
        char* p = open_value(key, 4);
        std::memcpy(p, "null", 4);
        close_value(p + 4);
    }
    [[gnu::always_inline]] void put_ascii_string(std::string_view text, const JsonKey* key = nullptr) noexcept {
        char* p = open_value(key, text.size() + 2);
        *p++ = '"';
        copy_bytes(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        close_value(p);
    }
    void put_bytes(std::string_view raw, const JsonKey* key = nullptr) noexcept {
        char* p = open_value(key, base64_encoded_size(raw.size()) + 2);
        *p++ = '"';
        p = base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), p);
        *p++ = '"';
        close_value(p);
    }
    // A finite double as Python's float repr, which is its JSON text too.
    [[gnu::always_inline]] void put_float(double d, const JsonKey* key = nullptr) noexcept {
        close_value(format_float_repr(d, open_value(key, kFloatReprMax)));
    }
    // A member key of the decimal digits of v.
    [[gnu::always_inline]] void put_integer_key(std::int64_t v) noexcept {
        char* p = put_separator(text_.reserve(kIntegerTextMax + 4), key_separator());
        *p++ = '"';
        p = format_int64(v, p);
        *p++ = '"';
        *p++ = ':';
        text_.commit(p);
    }
    // A str as a value or a key; false, with nothing written, for one that
    // UTF-8 cannot encode.
    [[gnu::always_inline]] bool try_string_value(PyObject* str) noexcept { return try_str(str, false); }
    [[gnu::always_inline]] bool try_object_key(PyObject* str) noexcept { return try_str(str, true); }

    // A point to come back to when a member turns out to need the full form
    // after its key was written.
    struct Mark {
        std::size_t size;
        TextWidth width;
        bool first;
    };
    Mark mark() const noexcept { return {text_.size(), text_.width(), depth_ != 0 && stack_[depth_ - 1].first}; }
    void rewind(const Mark& m) noexcept {
        text_.rewind(m.size, m.width);
        if (depth_ != 0) stack_[depth_ - 1].first = m.first;
    }

    // The text so far, and its widest character.
    std::string_view text() const noexcept { return text_.text(); }
    TextWidth width() const noexcept { return text_.width(); }
    std::size_t depth() const noexcept { return depth_; }

    // The whole text as a new str, decoded straight into the str's kind.
    Result<Ref> finish() const noexcept;

private:
    static constexpr std::size_t kInlineDepth = 32;

    // Comma rules: a key gets a comma after the first member of its object,
    // a value after the first element of its array (in an object its key
    // already placed one). Each gives the separator to write, or 0.
    char key_separator() noexcept {
        if (depth_ == 0) return 0;
        NestingEntry& top = stack_[depth_ - 1];
        char c = top.first ? 0 : ',';
        top.first = false;
        return c;
    }
    char value_separator() noexcept {
        if (depth_ == 0) return 0;
        NestingEntry& top = stack_[depth_ - 1];
        if (top.kind != ContainerKind::Array) return 0;
        char c = top.first ? 0 : ',';
        top.first = false;
        return c;
    }
    static char* put_separator(char* p, char sep) noexcept {
        *p = sep;
        return p + (sep != 0);
    }

    Status begin(ContainerKind kind, char open) noexcept {
        char* p = put_separator(text_.reserve(2), value_separator());
        *p++ = open;
        text_.commit(p);
        if (depth_ == stack_cap_) [[unlikely]] grow_stack();
        stack_[depth_++] = {kind, true};
        return ok();
    }
    Status end(char close) noexcept {
        if (depth_ != 0) --depth_;
        char* p = text_.reserve(1);
        *p = close;
        text_.commit(p + 1);
        return ok();
    }
    void grow_stack() noexcept;

    [[gnu::always_inline]] bool try_str(PyObject* str, bool as_key) noexcept {
        bool first = depth_ != 0 && stack_[depth_ - 1].first;
        if (text_.append_str(str, as_key ? key_separator() : value_separator(), as_key)) return true;
        if (depth_ != 0) stack_[depth_ - 1].first = first;
        return false;
    }
    Status write_str(PyObject* str, bool as_key) noexcept {
        if (try_str(str, as_key)) [[likely]] return ok();
        return JsonText::encode_error(str);
    }
    void write_raw_value(std::string_view text) noexcept;
    Status write_int_digits(PyObject* number) noexcept;

    JsonText text_;
    NestingEntry* stack_ = inline_stack_;
    std::size_t depth_ = 0;
    std::size_t stack_cap_ = kInlineDepth;
    NestingEntry inline_stack_[kInlineDepth];
};

static_assert(JsonSink<JsonTextWriter>);

}  // namespace qx
