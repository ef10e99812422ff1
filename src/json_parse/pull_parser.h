// The JSON pull parser: reads one value at a time from UTF-8 text, with the
// kind of the next value known before it is read. Pure C++: it knows nothing
// of Python objects. Every read returns false on a syntax error and leaves
// the error record in the parser; after that the parser is not used again.
//
// Only the four JSON whitespace bytes are skipped; NaN and Infinity are not
// numbers; a string cut off by the end of the text is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "module/alloc.h"

namespace qx {

// The kind of the next value, from its first byte alone.
enum class JsonKind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// The JSON types named by the wrong-type error; a number is an int or a
// float by its form.
enum class JsonType : std::uint8_t { Null, Bool, Int, Float, String, Array, Object };

enum class JsonErrorKind : std::uint8_t {
    EofWhileParsingValue,
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterInString,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
    WrongType,
};

struct JsonSyntaxError {
    JsonErrorKind kind = JsonErrorKind::EofWhileParsingValue;
    JsonType expected = JsonType::Null;  // WrongType only
    JsonType found = JsonType::Null;     // WrongType only
    std::size_t offset = 0;              // bytes from the start of the text
};

const char* json_type_name(JsonType t) noexcept;
// The fixed text of a kind; for WrongType the template "expected {} but found {}".
const char* json_error_text(JsonErrorKind kind) noexcept;
// The message of an error: the kind's text, or the wrong-type text filled in.
RawString json_error_message(const JsonSyntaxError& e) noexcept;

// The digits of an integer part beyond which a number is refused where its
// exact value is wanted.
inline constexpr std::size_t kMaxIntegerDigits = 4300;
// Nesting of non-empty containers that skip_value accepts.
inline constexpr std::size_t kMaxSkipDepth = 200;

struct JsonNumber {
    enum class Form : std::uint8_t { Int, BigInt, Float };
    Form form = Form::Int;
    std::int64_t i = 0;     // Int: the value
    double d = 0;           // Float: the correctly rounded value
    std::string_view text;  // BigInt: the sign (if any) and the digits
};

struct JsonString {
    std::string_view text;  // decoded; in the input, or in the parser's scratch buffer
    bool ascii = true;      // every byte below 0x80
    bool in_scratch = false;
};

class JsonPullParser {
public:
    JsonPullParser(const char* data, std::size_t size) noexcept
        : begin_(reinterpret_cast<const unsigned char*>(data)), pos_(begin_), end_(begin_ + size) {}
    JsonPullParser(const JsonPullParser&) = delete;
    JsonPullParser& operator=(const JsonPullParser&) = delete;

    const JsonSyntaxError& error() const noexcept { return error_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }

    // Skips whitespace and classifies the next value's first byte; consumes nothing else.
    bool peek(JsonKind& kind) noexcept {
        if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
        kind = kind_of(*pos_);
        return true;
    }

    bool read_null() noexcept {
        if (!at_value_byte('n', JsonType::Null)) return false;
        return literal("null", 4);
    }

    bool read_bool(bool& out) noexcept {
        if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
        unsigned char c = *pos_;
        if (c == 't') {
            out = true;
            return literal("true", 4);
        }
        if (c == 'f') {
            out = false;
            return literal("false", 5);
        }
        return wrong_value(JsonType::Bool);
    }

    // Any number as the nearest double; overflow gives an infinity.
    bool read_float(double& out) noexcept;
    // Int when the number has no fraction or exponent and fits in 64 bits,
    // BigInt for a longer integer (at most kMaxIntegerDigits digits), else Float.
    bool read_number(JsonNumber& out) noexcept;

    // Decodes a string. Its text stays valid until the next read.
    bool read_string(JsonString& out) noexcept {
        if (!at_value_byte('"', JsonType::String)) return false;
        return string_body(out);
    }

    bool skip_value() noexcept;

    // An array: open() consumes the bracket and says whether an element
    // follows; after each element next() consumes the comma or the closing
    // bracket and says whether another element follows.
    bool array_open(bool& has_item) noexcept {
        if (!at_value_byte('[', JsonType::Array)) return false;
        bool empty;
        if (!container_start(false, empty)) return false;
        has_item = !empty;
        return true;
    }

    bool array_next(bool& has_item) noexcept { return container_next(false, has_item); }

    // An object: like an array, but each member's key is decoded and its
    // colon consumed, so the parser stands before the member's value.
    bool object_open(bool& has_member, JsonString& key) noexcept {
        if (!at_value_byte('{', JsonType::Object)) return false;
        bool empty;
        if (!container_start(true, empty)) return false;
        has_member = !empty;
        return empty || member_key(key);
    }

    bool object_next(bool& has_member, JsonString& key) noexcept {
        if (!container_next(true, has_member)) return false;
        return !has_member || member_key(key);
    }

    // After the whole value: only whitespace may follow.
    bool finish() noexcept {
        if (skip_whitespace()) return fail(JsonErrorKind::TrailingCharacters, pos_);
        return true;
    }

private:
    // Skips whitespace; false at the end of the text. Compact text has none,
    // so one comparison usually decides.
    [[gnu::always_inline]] bool skip_whitespace() noexcept {
        if (pos_ < end_ && *pos_ > ' ') [[likely]] return true;
        // One space, as after the separators of Python's json.dumps.
        if (pos_ + 1 < end_ && pos_[0] == ' ' && pos_[1] > ' ') {
            ++pos_;
            return true;
        }
        return skip_whitespace_run();
    }
    bool skip_whitespace_run() noexcept;
    // The numbers that the short forms of read_float and read_number leave.
    [[gnu::noinline]] bool read_float_full(double& out) noexcept;
    [[gnu::noinline]] bool read_number_full(JsonNumber& out) noexcept;

    static JsonKind kind_of(unsigned char c) noexcept {
        switch (c) {
        case 'n': return JsonKind::Null;
        case 't': case 'f': return JsonKind::Bool;
        case '"': return JsonKind::String;
        case '[': return JsonKind::Array;
        case '{': return JsonKind::Object;
        default: return JsonKind::Number;
        }
    }

    // Skips whitespace and checks that the value there begins with `first`;
    // else the wrong-type error (or "expected value", or end of text).
    [[gnu::always_inline]] bool at_value_byte(unsigned char first, JsonType expected) noexcept {
        if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
        if (*pos_ == first) [[likely]] return true;
        return wrong_value(expected);
    }

    [[gnu::always_inline]] bool literal(const char* word, std::size_t n) noexcept {
        if (static_cast<std::size_t>(end_ - pos_) >= n && std::memcmp(pos_, word, n) == 0) [[likely]] {
            pos_ += n;
            return true;
        }
        return bad_literal(word, n);
    }

    // Just past the opening bracket or brace: whitespace, then whether the
    // container is empty (its closing byte consumed).
    [[gnu::always_inline]] bool container_start(bool in_object, bool& empty) noexcept {
        ++pos_;
        if (!skip_whitespace()) {
            return fail(in_object ? JsonErrorKind::EofWhileParsingObject : JsonErrorKind::EofWhileParsingList, end_);
        }
        empty = *pos_ == (in_object ? '}' : ']');
        if (empty) ++pos_;
        return true;
    }

    // After an element or a member's value: the closing byte (more = false),
    // or a comma and the whitespace after it (more = true; neither the end
    // of the text nor the closing byte follows).
    [[gnu::always_inline]] bool container_next(bool in_object, bool& more) noexcept {
        const unsigned char close = in_object ? '}' : ']';
        if (!skip_whitespace()) {
            return fail(in_object ? JsonErrorKind::EofWhileParsingObject : JsonErrorKind::EofWhileParsingList, end_);
        }
        unsigned char c = *pos_;
        if (c == close) {
            ++pos_;
            more = false;
            return true;
        }
        if (c != ',') {
            return fail(in_object ? JsonErrorKind::ExpectedObjectCommaOrEnd : JsonErrorKind::ExpectedListCommaOrEnd,
                        pos_);
        }
        ++pos_;
        if (!skip_whitespace()) return fail(JsonErrorKind::EofWhileParsingValue, end_);
        if (*pos_ == close) return fail(JsonErrorKind::TrailingComma, pos_);
        more = true;
        return true;
    }

    // A member's key at pos_, decoded, and its colon.
    [[gnu::always_inline]] bool member_key(JsonString& key) noexcept {
        if (*pos_ != '"') [[unlikely]] return fail(JsonErrorKind::KeyMustBeAString, pos_);
        if (!string_body(key)) return false;
        if (pos_ < end_ && *pos_ == ':') [[likely]] {
            ++pos_;
            return true;
        }
        return key_colon();
    }

    // The string whose opening quote is at pos_. The common case, a string
    // without escapes and without control bytes, is found in one scan.
    bool string_body(JsonString& out) noexcept;

    [[gnu::cold]] bool fail(JsonErrorKind kind, const unsigned char* at) noexcept {
        error_.kind = kind;
        error_.offset = static_cast<std::size_t>(at - begin_);
        return false;
    }
    // The value at pos_ is not the one expected: the wrong-type error with
    // the found type, or the error of a malformed number found there.
    [[gnu::cold]] bool wrong_value(JsonType expected) noexcept;
    [[gnu::cold]] bool bad_literal(const char* word, std::size_t n) noexcept;
    bool key_colon() noexcept;
    bool skip_key() noexcept;

    const unsigned char* begin_;
    const unsigned char* pos_;
    const unsigned char* end_;
    RawString scratch_;
    JsonSyntaxError error_;

    friend struct JsonScan;
};

}  // namespace qx
