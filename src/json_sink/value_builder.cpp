/*
 * Builds a tree of Python objects from sink calls. begin attaches a new dict or list to the
 * innermost open container, or makes it the root, and then pushes a frame for it. Keys and scalars
 * go to the top frame, and end pops that frame. Each frame owns its container and an object's
 * pending key, and the destructor releases any frames a failed write left open.
 */
#include "json_sink/value_builder.h"

#include <cstring>

#include "module/base64.h"
#include "module/errors.h"

namespace qx {

JsonValueBuilder::~JsonValueBuilder() {
    for (Frame& f : frames_) {
        Py_DECREF(f.container);
        Py_XDECREF(f.key);
    }
}

Status JsonValueBuilder::begin(PyObject* container, bool is_object) noexcept {
    if (container == nullptr) return fetch_error();
    // The container is attached before the push so that it goes into the parent and not into
    // itself; on failure the new reference is dropped and nothing is pushed.
    Status st = attach_value(container);
    if (!st.ok()) {
        Py_DECREF(container);
        return st;
    }
    frames_.push_back({container, nullptr, is_object});
    return ok();
}

Status JsonValueBuilder::end() noexcept {
    // Ending with nothing open is a no-op.
    if (frames_.empty()) return ok();
    // The frame is copied out before the pop; after its references are released, the container
    // lives on in its parent or as the root.
    Frame f = frames_.back();
    frames_.pop_back();
    Py_DECREF(f.container);
    Py_XDECREF(f.key);
    return ok();
}

Status JsonValueBuilder::object_key(PyObject* str) noexcept {
    if (frames_.empty() || !frames_.back().is_object) {
        return make_error(PyExc_ValueError, "object key outside of object");
    }
    Frame& top = frames_.back();
    // A second key before any value replaces the first one and releases it.
    Py_XSETREF(top.key, Py_NewRef(str));
    return ok();
}

Status JsonValueBuilder::static_key(std::string_view text) noexcept {
    QX_TRY_ASSIGN(Ref s, checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    return object_key(s.get());
}

Status JsonValueBuilder::ascii_key(std::string_view text) noexcept {
    QX_TRY_ASSIGN(Ref s, checked(new_ascii_str(text)));
    return object_key(s.get());
}

Status JsonValueBuilder::attach_new(PyObject* v) noexcept {
    if (v == nullptr) return fetch_error();
    // PyList_Append and PyDict_SetItem take their own references, so the stolen one is released on
    // return.
    Ref owned = Ref::steal(v);
    return attach_value(v);
}

Status JsonValueBuilder::static_string_value(std::string_view text) noexcept {
    return attach_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* JsonValueBuilder::new_ascii_str(std::string_view text) noexcept {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    // Maximum character 127 means text must be ASCII; its bytes are copied straight into the
    // one-byte storage.
    if (s != nullptr && !text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
    return s;
}

PyObject* JsonValueBuilder::new_base64_str(std::string_view raw) noexcept {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(base64_encoded_size(raw.size())), 127);
    if (s != nullptr) {
        base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)));
    }
    return s;
}

Status JsonValueBuilder::ascii_string_value(std::string_view text) noexcept { return attach_new(new_ascii_str(text)); }

Status JsonValueBuilder::bytes_value(std::string_view raw) noexcept { return attach_new(new_base64_str(raw)); }

Status JsonValueBuilder::integer_value(std::int64_t v) noexcept { return attach_new(PyLong_FromLongLong(v)); }

Status JsonValueBuilder::attach_value(PyObject* v) noexcept {
    if (frames_.empty()) {
        root_ = Ref::borrow(v);
        return ok();
    }
    Frame& top = frames_.back();
    if (!top.is_object) return checked_status(PyList_Append(top.container, v));
    // The key is used up whether the store succeeds or not.
    Ref key = Ref::steal(std::exchange(top.key, nullptr));
    if (!key) return make_error(PyExc_ValueError, "object value without key");
    return checked_status(PyDict_SetItem(top.container, key.get(), v));
}

Result<Ref> JsonValueBuilder::finish() noexcept {
    if (!root_) return make_error(PyExc_ValueError, "no JSON value produced");
    return root_;
}

}  // namespace qx
