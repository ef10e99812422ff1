/*
 * Turns enum values read from JSON into members of an EnumTable. A name is resolved through
 * numbers_by_name and then member(). A number is resolved through member() directly. An undeclared
 * name or number gives an empty Ref under ignore_unknown_fields. Otherwise an undeclared name
 * raises ValueError, and an undeclared number is passed to the enum class.
 */
#include "json_parse/enum_reader.h"

#include <cstdint>

#include "json_parse/py_values.h"
#include "module/errors.h"

namespace qx {

Error cannot_decode_error(PyObject* name, PyObject* value) noexcept {
    const char* text = PyUnicode_AsUTF8(name);
    // If the name cannot be encoded, its error is cleared so the message can still be built, with
    // empty text.
    if (text == nullptr) {
        PyErr_Clear();
        text = "";
    }
    QX_TRY_ASSIGN(Ref shown, checked(PyObject_Str(value)));
    return make_error(PyExc_ValueError, "cannot decode %s from JSON: %U", text, shown.get());
}

Result<Ref> enum_member_of_number(const EnumTable& t, PyObject* number, const JsonReadOptions& options) noexcept {
    long long v = PyLong_AsLongLong(number);
    // Only values in int32 range are looked up. For example, 3000000000 fits in a long long but is
    // above INT32_MAX, so it is not looked up.
    bool fits = !(v == -1 && PyErr_Occurred()) && v >= INT32_MIN && v <= INT32_MAX;
    if (!fits) {
        // Clears any overflow error from PyLong_AsLongLong so that the call to the enum class
        // starts with no pending exception.
        PyErr_Clear();
    } else if (PyObject* member = t.member(static_cast<std::int32_t>(v))) [[likely]] {
        return Ref::borrow(member);
    }
    if (options.ignore_unknown_fields) return Ref();
    // The enum class decides: an open enum may make a member of the number,
    // a closed one raises. Out of 32 bits it is given the int as read.
    if (!fits) return checked(PyObject_CallOneArg(t.enum_class.get(), number));
    // The class receives a new int built from v, not the object as read.
    QX_TRY_ASSIGN(Ref n, checked(PyLong_FromLongLong(v)));
    return checked(PyObject_CallOneArg(t.enum_class.get(), n.get()));
}

Result<Ref> enum_member_of_name(const EnumTable& t, std::string_view name, const JsonReadOptions& options) noexcept {
    if (const std::int32_t* number = t.numbers_by_name.find(name)) [[likely]] {
        if (PyObject* member = t.member(*number)) [[likely]] return Ref::borrow(member);
        // The name maps to a number that has no member, so the two tables disagree.
        return make_error(PyExc_ValueError, "enum value table lookup failed");
    }
    if (options.ignore_unknown_fields) return Ref();
    QX_TRY_ASSIGN(Ref s, str_from_utf8(name));
    return cannot_decode_error(t.full_name.get(), s.get());
}

}  // namespace qx
