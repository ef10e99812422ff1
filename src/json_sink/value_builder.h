// The JSON document as Python objects: dicts, lists, strs, ints, floats,
// bools and None. Each container is attached to its parent when it begins
// and filled in place; the builder keeps only the containers still open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_sink/json_sink.h"

namespace qx {

class JsonValueBuilder {
public:
    static constexpr bool kWritesInPlace = false;

    JsonValueBuilder() noexcept = default;
    JsonValueBuilder(const JsonValueBuilder&) = delete;
    JsonValueBuilder& operator=(const JsonValueBuilder&) = delete;
    ~JsonValueBuilder();

    Status begin_object() noexcept { return begin(PyDict_New(), true); }
    Status begin_array() noexcept { return begin(PyList_New(0), false); }
    // One operation for both: the frame's kind is not checked.
    Status end_object() noexcept { return end(); }
    Status end_array() noexcept { return end(); }

    Status object_key(PyObject* str) noexcept;
    Status static_key(std::string_view text) noexcept;
    Status ascii_key(std::string_view text) noexcept;
    Status key(const JsonKey& k) noexcept { return object_key(k.str.get()); }

    Status string_value(PyObject* str) noexcept { return attach_value(str); }
    Status static_string_value(std::string_view text) noexcept;
    Status ascii_string_value(std::string_view text) noexcept;
    Status bytes_value(std::string_view raw) noexcept;
    Status bool_value(bool b) noexcept { return attach_value(b ? Py_True : Py_False); }
    Status null_value() noexcept { return attach_value(Py_None); }
    Status integer_value(std::int64_t v) noexcept;
    Status number_value(PyObject* number) noexcept { return attach_value(number); }

    // Puts `v` (borrowed) under the pending key of the innermost object, at
    // the end of the innermost list, or as the root when nothing is open.
    Status attach_value(PyObject* v) noexcept;

    // New strs of ASCII text and of the base64 of bytes, made straight in
    // their own storage; nullptr with the error pending when memory runs out.
    static PyObject* new_ascii_str(std::string_view text) noexcept;
    static PyObject* new_base64_str(std::string_view raw) noexcept;

    // The root, or ValueError "no JSON value produced".
    Result<Ref> finish() noexcept;

    std::size_t depth() const noexcept { return frames_.size(); }

private:
    struct Frame {
        PyObject* container;  // owned
        PyObject* key;        // owned pending key of an object frame, or nullptr
        bool is_object;
    };

    Status begin(PyObject* container, bool is_object) noexcept;
    Status end() noexcept;
    Status attach_new(PyObject* v) noexcept;

    Vec<Frame> frames_;
    Ref root_;
};

static_assert(JsonSink<JsonValueBuilder>);

}  // namespace qx
