// The binding layer's argument handling, written once for every entry point:
// the parameter rules, the fixed error texts and the conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "module/errors.h"
#include "module/pyref.h"

namespace qx {

// One parameter of a method or module function. Positional parameters come
// first and are required; keyword-only ones follow and have a default, which
// the caller applies when the argument is absent (`default_text` is how the
// signature shows it).
struct Param {
    const char* name;
    const char* default_text = nullptr;  // nullptr: positional and required
};

// What the binding layer knows of one callable, written once: both its
// argument parsing (ArgSpec) and its signature text are made from it.
struct Callable {
    const char* owner;     // "NativeMessage", or nullptr for a module function
    const char* name;      // "to_binary"
    const char* receiver;  // "$self", "$cls", or nullptr
    std::span<const Param> params;
    const char* doc = "";  // what follows the signature in the docstring
    bool constructor = false;  // a class's __new__: its signature bears the class's name
};

struct ArgSpec {
    const char* callable;  // "NativeMessage.to_binary()", "initialize_message_type()"
    const Param* params;   // positional parameters, then keyword-only ones
    std::uint8_t n_positional;
    std::uint8_t n_keyword_only;
};

namespace callable_detail {

constexpr std::size_t length(const char* s) noexcept { return std::string_view(s).size(); }

constexpr std::size_t count_positional(const Callable& c) noexcept {
    std::size_t n = 0;
    while (n < c.params.size() && c.params[n].default_text == nullptr) ++n;
    return n;
}

// A description the parser can follow: the required parameters first, then
// the ones with defaults.
constexpr bool well_formed(const Callable& c) noexcept {
    for (std::size_t i = count_positional(c); i < c.params.size(); ++i) {
        if (c.params[i].default_text == nullptr) return false;
    }
    return c.params.size() < 256;
}

// Writes into `out` when it is given; returns the length either way.
constexpr std::size_t put(char* out, std::size_t at, const char* s) noexcept {
    std::size_t n = length(s);
    if (out != nullptr) {
        for (std::size_t i = 0; i < n; ++i) out[at + i] = s[i];
    }
    return at + n;
}

// "to_binary($self, *, write_unknown_fields=True)\n--\n\n" and the doc.
constexpr std::size_t write_doc(const Callable& c, char* out) noexcept {
    std::size_t at = put(out, 0, c.constructor ? c.owner : c.name);
    at = put(out, at, "(");
    bool first = true;
    auto separate = [&] {
        if (!first) at = put(out, at, ", ");
        first = false;
    };
    if (c.receiver != nullptr) {
        separate();
        at = put(out, at, c.receiver);
    }
    std::size_t n_positional = count_positional(c);
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        if (i == n_positional) {
            separate();
            at = put(out, at, "*");
        }
        separate();
        at = put(out, at, c.params[i].name);
        if (c.params[i].default_text != nullptr) {
            at = put(out, at, "=");
            at = put(out, at, c.params[i].default_text);
        }
    }
    at = put(out, at, ")\n--\n\n");
    return put(out, at, c.doc);
}

// "NativeMessage.to_binary()", as the argument errors name the callable.
constexpr std::size_t write_name(const Callable& c, char* out) noexcept {
    std::size_t at = 0;
    if (c.owner != nullptr) {
        at = put(out, at, c.owner);
        at = put(out, at, ".");
    }
    at = put(out, at, c.name);
    return put(out, at, "()");
}

template <const Callable& C, auto Write>
constexpr auto text() noexcept {
    std::array<char, Write(C, nullptr) + 1> out{};
    Write(C, out.data());
    return out;
}

}  // namespace callable_detail

// The texts and the argument spec of callable C, made at compile time.
template <const Callable& C>
struct Described {
    static_assert(callable_detail::well_formed(C), "required parameters come before those with defaults");
    static constexpr auto doc_text = callable_detail::text<C, callable_detail::write_doc>();
    static constexpr auto name_text = callable_detail::text<C, callable_detail::write_name>();
    static constexpr std::size_t n_positional = callable_detail::count_positional(C);
    static constexpr ArgSpec spec{name_text.data(), C.params.data(), static_cast<std::uint8_t>(n_positional),
                                  static_cast<std::uint8_t>(C.params.size() - n_positional)};
    // The docstring of the method table entry, signature first.
    static constexpr const char* doc() noexcept { return doc_text.data(); }
};

// Vector-call form. `out` receives n_positional + n_keyword_only borrowed
// references, nullptr for an absent keyword-only argument.
Status parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) noexcept;

// Tuple and dict form (tp_new / tp_init slots).
Status parse_args_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// "{} takes {} positional arguments but {} {} given"
Error too_many_positional(const char* callable, Py_ssize_t takes, Py_ssize_t given) noexcept;

// Conversions. Each returns the bare conversion error; callers that convert
// an argument wrap it with noted(..., "param").
Result<bool> convert_bool(PyObject* obj) noexcept;
Result<std::uint32_t> convert_u32(PyObject* obj) noexcept;
Result<std::int32_t> convert_i32(PyObject* obj) noexcept;
Result<std::int64_t> convert_i64_index(PyObject* obj) noexcept;

// "out of range integral type conversion attempted"
Error integral_range_error() noexcept;

// Argument checks that yield the downcast error with the parameter's note.
Status require_type_arg(PyObject* obj, const char* param) noexcept;   // a class
Status require_str_arg(PyObject* obj, const char* param) noexcept;

}  // namespace qx
