/*
 * Parses Python call arguments into a caller-supplied array with one borrowed slot per parameter,
 * positional parameters first and keyword-only ones after, for both the vectorcall and the
 * tuple-and-dict conventions. A slot left nullptr means the argument was not given, and only
 * positional ones are required. Errors are TypeErrors in Python's own wording. The rest of the
 * file converts single arguments to bool and to 32- and 64-bit integers, and checks type and str
 * arguments, adding the parameter name to the error.
 */
#include "module/args.h"

#include <cstring>

namespace qx {

Error too_many_positional(const char* callable, Py_ssize_t takes, Py_ssize_t given) noexcept {
    return make_error(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", callable, takes,
                      given, given == 1 ? "was" : "were");
}

namespace {

int param_index(const ArgSpec& spec, PyObject* key) noexcept {
    // Keyword-only parameters are matched first, then positional ones.
    int total = spec.n_positional + spec.n_keyword_only;
    for (int i = spec.n_positional; i < total; ++i) {
        if (PyUnicode_EqualToUTF8(key, spec.params[i].name)) return i;
    }
    for (int i = 0; i < spec.n_positional; ++i) {
        if (PyUnicode_EqualToUTF8(key, spec.params[i].name)) return i;
    }
    // -1 means no parameter has that name.
    return -1;
}

Error missing_positional(const ArgSpec& spec, PyObject** out) noexcept {
    int missing[256];
    int n = 0;
    for (int i = 0; i < spec.n_positional; ++i) {
        if (out[i] == nullptr) missing[n++] = i;
    }
    PyObject* text = PyUnicode_FromString("");
    for (int k = 0; k < n && text != nullptr; ++k) {
        const char* sep = "";
        // Joins the names as Python does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
        if (k > 0) sep = (n == 2) ? " and " : (k == n - 1 ? ", and " : ", ");
        PyObject* piece = PyUnicode_FromFormat("%s'%s'", sep, spec.params[missing[k]].name);
        if (piece == nullptr) { Py_CLEAR(text); break; }
        // PyUnicode_AppendAndDel releases piece and, on failure, clears text, which ends the loop
        // and reports the pending error.
        PyUnicode_AppendAndDel(&text, piece);
    }
    if (text == nullptr) return fetch_error();
    // For example: f missing 2 required positional arguments: 'a' and 'b'.
    Error e = make_error(PyExc_TypeError, "%s missing %d required positional %s: %U", spec.callable, n,
                         n == 1 ? "argument" : "arguments", text);
    Py_DECREF(text);
    return e;
}

Status place_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** out) noexcept {
    // A non-str key falls through to the unexpected-keyword error.
    int i = PyUnicode_Check(key) ? param_index(spec, key) : -1;
    if (i < 0) {
        return make_error(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", spec.callable, key);
    }
    // A slot that is already filled, by position or by an earlier keyword, means the argument was
    // given twice.
    if (out[i] != nullptr) {
        return make_error(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.callable,
                          spec.params[i].name);
    }
    out[i] = value;
    return ok();
}

// Keyword-only slots may stay nullptr; only a missing positional argument is an error, and the
// message lists every one of them.
Status finish(const ArgSpec& spec, PyObject** out) noexcept {
    for (int i = 0; i < spec.n_positional; ++i) {
        if (out[i] == nullptr) return missing_positional(spec, out);
    }
    return ok();
}

}  // namespace

Status parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) noexcept {
    int total = spec.n_positional + spec.n_keyword_only;
    // Every slot starts as nullptr so that place_keyword and finish can tell a given argument from
    // an absent one.
    for (int i = 0; i < total; ++i) out[i] = nullptr;
    // This is checked before copying so that out, sized for the spec, is never written past its
    // positional part.
    if (nargs > spec.n_positional) return too_many_positional(spec.callable, spec.n_positional, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In the vectorcall convention the keyword values follow the positional ones in args,
            // in kwnames order.
            QX_TRY(place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out));
        }
    }
    return finish(spec, out);
}

Status parse_args_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
    int total = spec.n_positional + spec.n_keyword_only;
    for (int i = 0; i < total; ++i) out[i] = nullptr;
    // args may be nullptr, meaning no positional arguments.
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > spec.n_positional) return too_many_positional(spec.callable, spec.n_positional, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        // The kwargs dict of a call is private to the call: no other thread
        // can change it while it is walked.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            QX_TRY(place_keyword(spec, key, value, out));
        }
    }
    return finish(spec, out);
}

Error integral_range_error() noexcept {
    return make_error(PyExc_OverflowError, "out of range integral type conversion attempted");
}

Result<bool> convert_bool(PyObject* obj) noexcept {
    // Only the two singletons and numpy's bool pass; ints such as 0 and 1 are refused.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // numpy's bool scalar, recognised by its class's module and name so that
    // numpy need not be imported.
    PyTypeObject* tp = Py_TYPE(obj);
    bool is_numpy_bool = false;
    {
        PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
        if (mod == nullptr) {
            // A failed attribute lookup only means the type is not numpy's, so the error is
            // cleared.
            PyErr_Clear();
        } else {
            if (PyUnicode_Check(mod) && PyUnicode_EqualToUTF8(mod, "numpy")) {
                PyObject* name = PyType_GetName(tp);
                if (name == nullptr) {
                    PyErr_Clear();
                } else {
                    is_numpy_bool = PyUnicode_EqualToUTF8(name, "bool_") || PyUnicode_EqualToUTF8(name, "bool");
                    Py_DECREF(name);
                }
            }
            Py_DECREF(mod);
        }
    }
    if (!is_numpy_bool) return downcast_error(obj, "bool");
    if (tp->tp_as_number == nullptr || tp->tp_as_number->nb_bool == nullptr) {
        return make_error(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                          reinterpret_cast<PyObject*>(tp));
    }
    // nb_bool returns 1, 0, or -1 with an exception set.
    int truth = tp->tp_as_number->nb_bool(obj);
    if (truth < 0) return fetch_error();
    return truth != 0;
}

Result<std::int64_t> convert_i64_index(PyObject* obj) noexcept {
    long long v = PyLong_AsLongLong(obj);
    // -1 is also a valid result, so only a pending exception marks failure; a value beyond 64 bits
    // fails here with OverflowError.
    if (v == -1 && PyErr_Occurred()) return fetch_error();
    return static_cast<std::int64_t>(v);
}

Result<std::uint32_t> convert_u32(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(std::int64_t v, convert_i64_index(obj));
    // For example, -1 and 4294967296 both fail with OverflowError from integral_range_error.
    if (v < 0 || v > 0xFFFFFFFFLL) return integral_range_error();
    return static_cast<std::uint32_t>(v);
}

Result<std::int32_t> convert_i32(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(std::int64_t v, convert_i64_index(obj));
    if (v < INT32_MIN || v > INT32_MAX) return integral_range_error();
    return static_cast<std::int32_t>(v);
}

Status require_type_arg(PyObject* obj, const char* param) noexcept {
    if (PyType_Check(obj)) return ok();
    // with_arg_note adds the parameter name to the downcast error.
    return with_arg_note(downcast_error(obj, "type"), param);
}

Status require_str_arg(PyObject* obj, const char* param) noexcept {
    if (PyUnicode_Check(obj)) return ok();
    return with_arg_note(downcast_error(obj, "str"), param);
}

}  // namespace qx
