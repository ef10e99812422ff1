/*
 * Defines JsonValueReader's out-of-line members: the cold error builders, the subclass fallback of
 * peek_kind, and the reads that take the slot's value and check or convert it. Each read empties
 * the slot first, so a second read of the same value reports the end of the tree.
 */
#include "json_parse/value_reader.h"

#include "module/args.h"
#include "module/errors.h"

namespace qx {

Error JsonValueReader::end_of_tree() noexcept { return make_error(PyExc_ValueError, "unexpected end of JSON tree"); }

Error JsonValueReader::unexpected_type(PyObject* v) noexcept {
    return make_error(PyExc_TypeError, "unexpected type in JSON tree: %S", class_of(v));
}

Error non_string_key_error() noexcept { return make_error(PyExc_TypeError, "JSON object keys must be strings"); }

// This runs only when no exact type matched. bool cannot be subclassed, so an int subclass here is
// a number.
Result<JsonKind> JsonValueReader::peek_subclass(PyObject* v) noexcept {
    if (PyLong_Check(v) || PyFloat_Check(v)) return JsonKind::Number;
    if (PyUnicode_Check(v)) return JsonKind::String;
    if (PyList_Check(v)) return JsonKind::Array;
    if (PyDict_Check(v)) return JsonKind::Object;
    return unexpected_type(v);
}

Status JsonValueReader::read_null() noexcept {
    PyObject* v = take();
    if (v == nullptr) [[unlikely]] return end_of_tree();
    // Only None itself is accepted; a value that is missing gets the separate end-of-tree error
    // instead.
    if (v != Py_None) return make_error(PyExc_ValueError, "unexpected json type");
    return ok();
}

Result<bool> JsonValueReader::read_bool() noexcept {
    PyObject* v = take();
    if (v == nullptr) [[unlikely]] return end_of_tree();
    return convert_bool(v);
}

Result<double> JsonValueReader::read_float() noexcept {
    PyObject* v = take();
    if (v == nullptr) [[unlikely]] return end_of_tree();
    // Exact floats are read directly. Anything else goes through PyFloat_AsDouble, which converts
    // ints and can fail, for example with OverflowError for 10**400. A result of -1.0 is an error
    // only when an exception is set.
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return fetch_error();
    return d;
}

Result<PyObject*> JsonValueReader::take_str() noexcept {
    PyObject* v = take();
    if (v == nullptr) [[unlikely]] return end_of_tree();
    if (!PyUnicode_Check(v)) [[unlikely]] return downcast_error(v, "str");
    return v;
}

Result<std::string_view> JsonValueReader::read_string_text() noexcept {
    QX_TRY_ASSIGN(PyObject* v, take_str());
    // A compact ASCII str needs no encoding. Other strs use the interpreter's UTF-8 form, and a
    // lone surrogate makes that call fail with the interpreter's error.
    if (PyUnicode_IS_COMPACT_ASCII(v)) [[likely]] return ascii_text(v);
    Py_ssize_t n;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v, &n);
    if (utf8 == nullptr) return fetch_error();
    return std::string_view(utf8, static_cast<std::size_t>(n));
}

Result<std::string_view> JsonValueReader::key_text_of(PyObject* key) noexcept {
    if (!PyUnicode_Check(key)) return non_string_key_error();
    if (PyUnicode_IS_COMPACT_ASCII(key)) [[likely]] return ascii_text(key);
    Py_ssize_t n;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
    // Unlike a string value, a key that cannot be encoded has its error cleared and is reported as
    // the non-string key TypeError.
    if (utf8 == nullptr) {
        PyErr_Clear();
        return non_string_key_error();
    }
    return std::string_view(utf8, static_cast<std::size_t>(n));
}

}  // namespace qx
