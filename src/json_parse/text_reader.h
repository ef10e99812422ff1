// JSON text as a JsonSource: JsonTextReader over the pull parser, the text
// input taken from a method's `json` argument, and the conversion of syntax
// errors into json.JSONDecodeError.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "json_parse/json_source.h"
#include "json_parse/pull_parser.h"
#include "json_parse/py_values.h"
#include "module/alloc.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// The UTF-8 text of a `json` argument, held for one read: a str's own UTF-8
// form and a bytes object's contents in place (both immutable), a bytearray's
// contents copied once inside its critical section.
class JsonTextInput {
public:
    // str (its UTF-8, or the interpreter's UnicodeEncodeError for a lone
    // surrogate), bytes or bytearray (subclasses included); anything else is
    // TypeError "json must be str, bytes, or bytearray, got {}".
    static Result<JsonTextInput> from_argument(PyObject* json) noexcept;

    JsonTextInput(JsonTextInput&& o) noexcept
        : owner_(std::move(o.owner_)), copy_(std::exchange(o.copy_, nullptr)), text_(o.text_), is_str_(o.is_str_) {}
    JsonTextInput& operator=(JsonTextInput&&) = delete;
    ~JsonTextInput();

    std::string_view text() const noexcept { return text_; }
    // The str the text came from, else nullptr (borrowed).
    PyObject* str() const noexcept { return is_str_ ? owner_.get() : nullptr; }

private:
    JsonTextInput() noexcept = default;

    Ref owner_;             // the str or bytes read in place
    char* copy_ = nullptr;  // the bytearray's copy (module allocator)
    std::string_view text_;
    bool is_str_ = false;
};

// json.JSONDecodeError(message, document, position) for a syntax error of
// `text`: the document is `text_str` when the text came from a str, else the
// text decoded with U+FFFD for every invalid sequence; the position is the
// error's byte offset. A failure to import `json` or to build the error is
// the result instead.
Error json_decode_error(const JsonSyntaxError& error, std::string_view text, PyObject* text_str) noexcept;

// The reader's key buffer as one object borrows it: taken on the first key
// that needs a copy, given back (for the next object to reuse) when the
// object is done; one that a nested object left in the reader meanwhile is
// freed then.
class KeyBuffer {
public:
    explicit KeyBuffer(RawString& home) noexcept : home_(home) {}
    KeyBuffer(const KeyBuffer&) = delete;
    KeyBuffer& operator=(const KeyBuffer&) = delete;
    ~KeyBuffer() {
        if (taken_) home_ = std::move(keys_);
    }

    std::string_view hold(std::string_view text) noexcept {
        if (!taken_) {
            keys_.swap(home_);
            taken_ = true;
        }
        keys_.assign(text);
        return keys_;
    }

private:
    RawString& home_;
    RawString keys_;
    bool taken_ = false;
};

class JsonTextReader {
public:
    // `text_str`: the str the text came from, if any (borrowed; must outlive the reader).
    JsonTextReader(std::string_view text, PyObject* text_str) noexcept
        : parser_(text.data(), text.size()), text_(text), text_str_(text_str) {}
    explicit JsonTextReader(const JsonTextInput& input) noexcept : JsonTextReader(input.text(), input.str()) {}
    JsonTextReader(const JsonTextReader&) = delete;
    JsonTextReader& operator=(const JsonTextReader&) = delete;

    [[gnu::always_inline]] Result<JsonKind> peek_kind() noexcept {
        JsonKind kind{};
        if (!parser_.peek(kind)) [[unlikely]] return syntax_error();
        return kind;
    }

    [[gnu::always_inline]] Status read_null() noexcept {
        if (!parser_.read_null()) [[unlikely]] return syntax_error();
        return ok();
    }

    [[gnu::always_inline]] Result<bool> read_bool() noexcept {
        bool b = false;
        if (!parser_.read_bool(b)) [[unlikely]] return syntax_error();
        return b;
    }

    [[gnu::always_inline]] Result<double> read_float() noexcept {
        double d = 0;
        if (!parser_.read_float(d)) [[unlikely]] return syntax_error();
        return d;
    }

    Result<Ref> read_number_object() noexcept {
        JsonNumber n;
        if (!parser_.read_number(n)) [[unlikely]] return syntax_error();
        return number_object(n);
    }

    [[gnu::always_inline]] Result<NumberToken> read_number_token() noexcept {
        JsonNumber n;
        if (!parser_.read_number(n)) [[unlikely]] return syntax_error();
        NumberToken t;
        if (n.form == JsonNumber::Form::Int) [[likely]] {
            t.value = n.i;
            t.is_int64 = true;
            return t;
        }
        QX_TRY_ASSIGN(t.object, number_object(n));
        return t;
    }

    [[gnu::always_inline]] Result<Ref> read_string() noexcept {
        JsonString s;
        if (!parser_.read_string(s)) [[unlikely]] return syntax_error();
        return str_from_json_string(s);
    }

    [[gnu::always_inline]] Result<std::string_view> read_string_text() noexcept {
        JsonString s;
        if (!parser_.read_string(s)) [[unlikely]] return syntax_error();
        return s.text;
    }

    Status skip_value() noexcept {
        if (!parser_.skip_value()) [[unlikely]] return syntax_error();
        return ok();
    }

    template <class Step>
    Status for_each_item(Step&& step) noexcept {
        bool more = false;
        if (!parser_.array_open(more)) [[unlikely]] return syntax_error();
        while (more) {
            QX_TRY(step());
            if (!parser_.array_next(more)) [[unlikely]] return syntax_error();
        }
        return ok();
    }

    // A key without escapes is passed where it stands in the input, which
    // outlives the read; a decoded one is copied into the key buffer, since
    // reading the value may reuse the parser's scratch buffer. The buffer is
    // lent to one object at a time (taken at its first decoded key), so
    // nested objects never share it.
    template <class Step>
    Status for_each_member(Step&& step) noexcept {
        bool more = false;
        JsonString key;
        if (!parser_.object_open(more, key)) [[unlikely]] return syntax_error();
        KeyBuffer keys(key_buffer_);
        while (more) {
            std::string_view key_text = key.in_scratch ? keys.hold(key.text) : key.text;
            QX_TRY(step(key_text));
            if (!parser_.object_next(more, key)) [[unlikely]] return syntax_error();
        }
        return ok();
    }

    Result<Ref> read_json_value() noexcept { return qx::read_json_value(*this); }

    Result<Ref> key_str(std::string_view text) noexcept { return keys_.get(text); }

    // After the message's value: only whitespace may follow, else
    // "trailing characters".
    Status finish() noexcept {
        if (!parser_.finish()) [[unlikely]] return syntax_error();
        return ok();
    }

    std::size_t offset() const noexcept { return parser_.offset(); }

private:
    [[gnu::cold, gnu::noinline]] Error syntax_error() const noexcept {
        return json_decode_error(parser_.error(), text_, text_str_);
    }

    JsonPullParser parser_;
    RawString key_buffer_;
    KeyStrCache keys_;
    std::string_view text_;
    PyObject* text_str_;
};

static_assert(JsonSource<JsonTextReader>);

}  // namespace qx
