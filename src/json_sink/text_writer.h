// Compact JSON text into one growing UTF-8 buffer, turned into a str once
// at the end. Each value makes one capacity check; the writer remembers the
// widest str kind it wrote, so that the result is made in its final kind
// (an all-ASCII one with a single copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_sink/json_sink.h"
#include "module/copy_bytes.h"
#include "module/number_text.h"

namespace qx {

class JsonTextWriter {
public:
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
        write_text(text, true);
        return ok();
    }
    Status key(const JsonKey& k) noexcept {
        std::size_t n = k.text.size();
        char* p = key_separator(reserve(n + 1));
        copy_bytes(p, k.text.data(), n);
        size_ = static_cast<std::size_t>(p + n - data_);
        width_ = wider(width_, k.width);
        return ok();
    }

    Status string_value(PyObject* str) noexcept { return write_str(str, false); }
    Status static_string_value(std::string_view text) noexcept {
        write_text(text, false);
        return ok();
    }
    Status bool_value(bool b) noexcept {
        char* p = value_separator(reserve(6));
        std::memcpy(p, b ? "true" : "false", 5);
        size_ = static_cast<std::size_t>(p + (b ? 4 : 5) - data_);
        return ok();
    }
    Status null_value() noexcept {
        char* p = value_separator(reserve(5));
        std::memcpy(p, "null", 4);
        size_ = static_cast<std::size_t>(p + 4 - data_);
        return ok();
    }
    Status integer_value(std::int64_t v) noexcept {
        char* p = value_separator(reserve(kIntegerTextMax + 1));
        size_ = static_cast<std::size_t>(format_int64(v, p) - data_);
        return ok();
    }
    Status number_value(PyObject* number) noexcept;

    // The text so far, and its widest character.
    std::string_view text() const noexcept { return {data_, size_}; }
    TextWidth width() const noexcept { return width_; }
    std::size_t depth() const noexcept { return depth_; }

    // The whole text as a new str, decoded straight into the str's kind.
    Result<Ref> finish() const noexcept;

private:
    static constexpr std::size_t kInlineDepth = 32;

    // Room for n more bytes at the returned position.
    char* reserve(std::size_t n) noexcept {
        if (cap_ - size_ < n) [[unlikely]] grow(n);
        return data_ + size_;
    }
    void grow(std::size_t n) noexcept;

    // Comma rules: a key gets a comma after the first member of its object,
    // a value after the first element of its array (in an object its key
    // already placed one).
    char* key_separator(char* p) noexcept {
        if (depth_ != 0) {
            NestingEntry& top = stack_[depth_ - 1];
            if (!top.first) *p++ = ',';
            top.first = false;
        }
        return p;
    }
    char* value_separator(char* p) noexcept {
        if (depth_ != 0) {
            NestingEntry& top = stack_[depth_ - 1];
            if (top.kind == ContainerKind::Array) {
                if (!top.first) *p++ = ',';
                top.first = false;
            }
        }
        return p;
    }

    Status begin(ContainerKind kind, char open) noexcept {
        char* p = value_separator(reserve(2));
        *p++ = open;
        size_ = static_cast<std::size_t>(p - data_);
        if (depth_ == stack_cap_) [[unlikely]] grow_stack();
        stack_[depth_++] = {kind, true};
        return ok();
    }
    Status end(char close) noexcept {
        if (depth_ != 0) --depth_;
        *reserve(1) = close;
        ++size_;
        return ok();
    }
    void grow_stack() noexcept;

    Status write_str(PyObject* str, bool as_key) noexcept;
    void write_text(std::string_view text, bool as_key) noexcept;
    void write_raw_value(std::string_view text) noexcept;
    Status write_repr(PyObject* number) noexcept;

    template <class Char, int Unit, class Block>
    friend struct StringEscaper;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
    NestingEntry* stack_ = inline_stack_;
    std::size_t depth_ = 0;
    std::size_t stack_cap_ = kInlineDepth;
    TextWidth width_ = TextWidth::Ascii;
    NestingEntry inline_stack_[kInlineDepth];
};

static_assert(JsonSink<JsonTextWriter>);

}  // namespace qx
