/*
 * Defines a static Python type whose instances hold two references, field and value, exposed as
 * read-only members. Instances come from the type's __new__, which parses two arguments, or from
 * new_oneof, which first asks g_oneof_class for the class. Both paths build the object in
 * make_oneof. kOneofDef hands oneof_type, which fills the static type object, and
 * oneof_add_attributes, which sets __match_args__, to g_oneof_class. Equality compares field
 * first, then value, and only against the same type or a subtype. Ordering comparisons return
 * NotImplemented.
 */
#include "oneof/oneof.h"

#include <cstddef>

#include "module/args.h"
#include "module/glue.h"

namespace qx {

namespace {

constexpr Param kNewParams[] = {{"field"}, {"value"}};
constexpr Callable kNew{"Oneof", "__new__", nullptr, kNewParams, "", true};

Result<Ref> make_oneof(PyTypeObject* cls, PyObject* field, PyObject* value) noexcept {
    // Object's tp_new gets an empty tuple and no keywords, so the caller's arguments never reach
    // it. Both slots are set before the object leaves this function.
    PyObject* obj = PyBaseObject_Type.tp_new(cls, empty_tuple(), nullptr);
    if (obj == nullptr) return fetch_error();
    auto* o = reinterpret_cast<OneofObject*>(obj);
    // Each instance owns these references; oneof_dealloc drops them.
    o->field = Py_NewRef(field);
    o->value = Py_NewRef(value);
    return Ref::steal(obj);
}

PyObject* oneof_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[2];
    Status st = parse_args_tuple(Described<kNew>::spec, args, kwargs, a);
    // raise() puts the error on the interpreter's indicator, and the nullptr return reports it.
    if (!st.ok()) { std::move(st).error().raise(); return nullptr; }
    Result<Ref> r = make_oneof(cls, a[0], a[1]);
    if (!r.ok()) { std::move(r).error().raise(); return nullptr; }
    return r.take().release();
}

void oneof_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<OneofObject*>(self);
    // Py_CLEAR nulls each slot before dropping its reference.
    Py_CLEAR(o->field);
    Py_CLEAR(o->value);
    // A static type, which its instances hold no reference to.
    tp->tp_free(self);
}

PyObject* oneof_repr(PyObject* self) noexcept {
    auto* o = reinterpret_cast<OneofObject*>(self);
    // If the value's repr fails, the field's repr is released before returning; a result looks
    // like Oneof(field='a', value=1).
    PyObject* f = PyObject_Repr(o->field);
    if (f == nullptr) return nullptr;
    PyObject* v = PyObject_Repr(o->value);
    if (v == nullptr) { Py_DECREF(f); return nullptr; }
    PyObject* r = PyUnicode_FromFormat("Oneof(field=%U, value=%U)", f, v);
    Py_DECREF(f);
    Py_DECREF(v);
    return r;
}

// 1 equal, 0 not, -1 error.
int oneof_equal(PyObject* self, PyObject* other) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    // An object of an unrelated type counts as unequal (0), so == against a non-Oneof gives False
    // rather than NotImplemented.
    if (Py_TYPE(other) != tp && !PyType_IsSubtype(Py_TYPE(other), tp)) return 0;
    auto* a = reinterpret_cast<OneofObject*>(self);
    auto* b = reinterpret_cast<OneofObject*>(other);
    int r = PyObject_RichCompareBool(a->field, b->field, Py_EQ);
    // Unequal fields (0) or an error (-1) end the test without comparing the values.
    if (r <= 0) return r;
    return PyObject_RichCompareBool(a->value, b->value, Py_EQ);
}

PyObject* oneof_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op == Py_EQ) {
        int r = oneof_equal(self, other);
        if (r < 0) return nullptr;
        return PyBool_FromLong(r);
    }
    if (op == Py_NE) return negated_equality(self, other);
    // Only == and != are defined here.
    Py_RETURN_NOTIMPLEMENTED;
}

constexpr Param kGetItemParams[] = {{"key"}};
constexpr Callable kGetItem{"Oneof", "__class_getitem__", "$cls", kGetItemParams};

PyObject* oneof_class_getitem(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[1];
    Status st = parse_args(Described<kGetItem>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a);
    if (!st.ok()) { std::move(st).error().raise(); return nullptr; }
    // Oneof[X] returns a types.GenericAlias for use in annotations; the key is not checked.
    return Py_GenericAlias(cls, a[0]);
}

PyMethodDef kMethods[] = {
    {kGetItem.name, as_cfunction(oneof_class_getitem), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     Described<kGetItem>::doc()},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only members keep each pair fixed after construction. Py_T_OBJECT_EX raises AttributeError
// if a slot is NULL.
PyMemberDef kMembers[] = {
    {"field", Py_T_OBJECT_EX, offsetof(OneofObject, field), Py_READONLY, nullptr},
    {"value", Py_T_OBJECT_EX, offsetof(OneofObject, value), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Only the object head is set here; oneof_type fills the other slots each time it is called.
PyTypeObject g_oneof_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject* oneof_type() {
    PyTypeObject* tp = &g_oneof_type;
    tp->tp_name = "quelta._oneof.Oneof";
    tp->tp_basicsize = sizeof(OneofObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
    tp->tp_flags = Py_TPFLAGS_DEFAULT;
    tp->tp_doc = Described<kNew>::doc();
    tp->tp_new = oneof_new;
    tp->tp_repr = oneof_repr;
    tp->tp_richcompare = oneof_richcompare;
    tp->tp_methods = kMethods;
    tp->tp_members = kMembers;
    tp->tp_base = &PyBaseObject_Type;
    tp->tp_dealloc = oneof_dealloc;
    return tp;
}

Status oneof_add_attributes(PyTypeObject* tp) {
    PyObject* args = Py_BuildValue("(ss)", "field", "value");
    // If building the tuple failed, rc stays -1 and that pending error becomes the innermost cause
    // below.
    int rc = args ? PyDict_SetItemString(tp->tp_dict, "__match_args__", args) : -1;
    Py_XDECREF(args);
    if (rc == 0) return ok();
    // The chain is outer RuntimeError, caused by inner RuntimeError, caused by the original error.
    Error cause = fetch_error();
    Error inner = make_error(PyExc_RuntimeError, "An error occurred while initializing `Oneof.__match_args__`");
    PyException_SetCause(inner.get(), cause.release());
    Error outer = make_error(PyExc_RuntimeError, "An error occurred while initializing `Oneof.__dict__`");
    PyException_SetCause(outer.get(), inner.release());
    return outer;
}

const ClassDef kOneofDef{"Oneof", nullptr, oneof_type, oneof_add_attributes};

}  // namespace

TypeCell g_oneof_class(kOneofDef);

Result<Ref> new_oneof(PyObject* field, PyObject* value) noexcept {
    // If the class cannot be had, its error returns before any allocation.
    QX_TRY_ASSIGN(PyTypeObject* tp, g_oneof_class.require());
    return make_oneof(tp, field, value);
}

}  // namespace qx
