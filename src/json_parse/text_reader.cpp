/*
 * Builds the UTF-8 view that a JSON read uses from a str, bytes or bytearray argument, and turns a
 * parser syntax error into a json.JSONDecodeError instance. JsonTextInput either keeps its source
 * in owner_ or owns a copy for as long as the view is in use. The error class is imported once and
 * shared between threads through an atomic pointer.
 */
#include "json_parse/text_reader.h"

#include <atomic>
#include <cstring>

#include "module/errors.h"

namespace qx {

Result<JsonTextInput> JsonTextInput::from_argument(PyObject* json) noexcept {
    JsonTextInput in;
    if (PyUnicode_Check(json)) {
        Py_ssize_t n;
        // The UTF-8 buffer belongs to the str, so nothing is copied; a str holding a lone
        // surrogate fails here.
        const char* utf8 = PyUnicode_AsUTF8AndSize(json, &n);
        if (utf8 == nullptr) return fetch_error();
        in.owner_ = Ref::borrow(json);
        in.text_ = std::string_view(utf8, static_cast<std::size_t>(n));
        in.is_str_ = true;
        return in;
    }
    if (PyBytes_Check(json)) {
        in.owner_ = Ref::borrow(json);
        in.text_ = std::string_view(PyBytes_AS_STRING(json), static_cast<std::size_t>(PyBytes_GET_SIZE(json)));
        return in;
    }
    if (PyByteArray_Check(json)) {
        // Another thread may resize or rewrite it at any time.
        std::size_t n = 0;
        Py_BEGIN_CRITICAL_SECTION(json);
        n = static_cast<std::size_t>(PyByteArray_GET_SIZE(json));
        // An empty bytearray allocates nothing; the view then points at a literal with length
        // zero, and the destructor frees nothing.
        if (n != 0) {
            in.copy_ = static_cast<char*>(alloc_or_die(n, 1));
            std::memcpy(in.copy_, PyByteArray_AS_STRING(json), n);
        }
        Py_END_CRITICAL_SECTION();
        in.text_ = std::string_view(in.copy_ != nullptr ? in.copy_ : "", n);
        return in;
    }
    return type_error_expected("json must be str, bytes, or bytearray", class_of(json));
}

JsonTextInput::~JsonTextInput() {
    // text_.size() equals the allocated length, because the view spans the whole copy.
    if (copy_ != nullptr) raw_free(copy_, text_.size(), 1);
}

namespace {

// json.JSONDecodeError, imported on first use and kept for the process.
std::atomic<PyObject*> g_json_decode_error{nullptr};

Result<PyObject*> json_decode_error_class() noexcept {
    PyObject* cls = g_json_decode_error.load(std::memory_order_acquire);
    if (cls != nullptr) return cls;
    QX_TRY_ASSIGN(Ref module, checked(PyImport_ImportModule("json")));
    QX_TRY_ASSIGN(Ref found, checked(PyObject_GetAttrString(module.get(), "JSONDecodeError")));
    PyObject* expected = nullptr;
    // Compare-exchange lets racing threads import at the same time and still agree on one class;
    // the winner's reference moves into the global and is never released.
    if (!g_json_decode_error.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel)) {
        return expected;  // another thread was first; ours is dropped
    }
    return found.release();
}

}  // namespace

Error json_decode_error(const JsonSyntaxError& error, std::string_view text, PyObject* text_str) noexcept {
    RawString message = json_error_message(error);
    Result<PyObject*> cls = json_decode_error_class();
    if (!cls.ok()) return std::move(cls).error();
    Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!msg) return fetch_error();
    // A str source is reused as the document; bytes are decoded, with U+FFFD for each invalid
    // sequence.
    Ref doc = text_str != nullptr
                  ? Ref::borrow(text_str)
                  : Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!doc) return fetch_error();
    Ref pos = Ref::steal(PyLong_FromSize_t(error.offset));
    if (!pos) return fetch_error();
    PyObject* args[] = {msg.get(), doc.get(), pos.get()};
    // The instance is built by calling the class with three positional arguments and returned
    // inside the Error.
    PyObject* exc = PyObject_Vectorcall(cls.value(), args, 3, nullptr);
    if (exc == nullptr) return fetch_error();
    return Error(exc);
}

}  // namespace qx
