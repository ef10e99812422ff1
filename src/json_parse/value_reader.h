// A tree of Python JSON values (dict, list, str, int, float, bool, None) as a
// JsonSource. The reader holds one slot, the next value to be read: every
// operation but peek_kind takes the value out of it, and the list and dict
// walks place each item or member value in it before their step runs.
//
// The slot is a borrowed pointer: its value is kept alive by whoever put it
// there, the reader itself for the value it was given and the walk (which
// holds a new reference to the item or entry while its step runs) for the
// others, so moving values through the slot costs no reference counting.
#pragma once

#include <string_view>
#include <utility>

#include "json_parse/json_source.h"
#include "module/pyref.h"
#include "module/result.h"
#include "module/walk.h"

namespace qx {

class JsonValueReader {
public:
    explicit JsonValueReader(PyObject* value) noexcept : root_(Ref::borrow(value)), slot_(value) {}
    JsonValueReader(const JsonValueReader&) = delete;
    JsonValueReader& operator=(const JsonValueReader&) = delete;

    Result<JsonKind> peek_kind() const noexcept {
        PyObject* v = slot_;
        if (v == nullptr) [[unlikely]] return end_of_tree();
        if (v == Py_None) return JsonKind::Null;
        PyTypeObject* tp = Py_TYPE(v);
        // bool first: True and False are never numbers. The exact types,
        // nearly every node, before the subclass tests.
        if (tp == &PyBool_Type) return JsonKind::Bool;
        if (tp == &PyUnicode_Type) return JsonKind::String;
        if (tp == &PyLong_Type || tp == &PyFloat_Type) return JsonKind::Number;
        if (tp == &PyDict_Type) return JsonKind::Object;
        if (tp == &PyList_Type) return JsonKind::Array;
        return peek_subclass(v);
    }

    Status read_null() noexcept;
    Result<bool> read_bool() noexcept;
    Result<double> read_float() noexcept;

    // The tree's own int or float.
    Result<Ref> read_number_object() noexcept {
        PyObject* v = take();
        if (v == nullptr) [[unlikely]] return end_of_tree();
        return Ref::borrow(v);
    }

    Result<NumberToken> read_number_token() noexcept {
        NumberToken t;
        QX_TRY_ASSIGN(t.object, read_number_object());
        return t;
    }

    // The tree's own str (or str subclass).
    Result<Ref> read_string() noexcept {
        QX_TRY_ASSIGN(PyObject* v, take_str());
        return Ref::borrow(v);
    }

    // The interpreter's UTF-8 form of the str (no copy).
    Result<std::string_view> read_string_text() noexcept;

    Status skip_value() noexcept {
        if (take() == nullptr) [[unlikely]] return end_of_tree();
        return ok();
    }

    // One item per critical section, bounded by the smaller of the starting
    // and the current length; the list is never locked while a step runs.
    template <class Step>
    Status for_each_item(Step&& step) noexcept {
        PyObject* v = take();
        if (v == nullptr) [[unlikely]] return end_of_tree();
        if (!PyList_Check(v)) [[unlikely]] return downcast_error(v, "list");
        return for_each_list_item(v, [&](PyObject* item) -> Status {
            slot_ = item;
            Status s = step();
            slot_ = nullptr;
            return s;
        });
    }

    // One entry per critical section; a dict that changes size meanwhile
    // ends the walk with RuntimeError.
    template <class Step>
    Status for_each_member(Step&& step) noexcept {
        PyObject* v = take();
        if (v == nullptr) [[unlikely]] return end_of_tree();
        if (!PyDict_Check(v)) [[unlikely]] return downcast_error(v, "dict");
        // Every entry is handed to the step outside the dict's critical section.
        auto never_quick = [](PyObject*, PyObject*) { return false; };
        return for_each_entry(v, never_quick, [&](PyObject* key, PyObject* value) -> Status {
            QX_TRY_ASSIGN(std::string_view key_text, key_text_of(key));
            slot_ = value;
            Status s = step(key_text);
            slot_ = nullptr;
            return s;
        });
    }

    Result<Ref> read_json_value() noexcept { return qx::read_json_value(*this); }

    Result<Ref> key_str(std::string_view text) noexcept { return keys_.get(text); }

private:
    PyObject* take() noexcept { return std::exchange(slot_, nullptr); }
    Result<PyObject*> take_str() noexcept;
    static Result<std::string_view> key_text_of(PyObject* key) noexcept;
    // A compact ASCII str's characters are its UTF-8 text.
    static std::string_view ascii_text(PyObject* str) noexcept {
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    }

    // The kind of a node of no exact JSON type: a subclass of one, or no JSON value.
    static Result<JsonKind> peek_subclass(PyObject* v) noexcept;
    [[gnu::cold]] static Error end_of_tree() noexcept;
    [[gnu::cold]] static Error unexpected_type(PyObject* v) noexcept;

    Ref root_;
    PyObject* slot_;
    KeyStrCache keys_;
};

static_assert(JsonSource<JsonValueReader>);

// TypeError "JSON object keys must be strings", for a dict key that is no
// str or whose UTF-8 text cannot be taken.
[[gnu::cold]] Error non_string_key_error() noexcept;

}  // namespace qx
