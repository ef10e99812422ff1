/*
 * Creates one native class on first use and keeps it in a OnceCell. create chooses between
 * readying a prepared static type and building a heap type from its spec. Either way the optional
 * add_attributes hook runs before the class is handed out. get_or_create only goes through the
 * cell when it is still empty. require_slow turns a failure into an unraisable report followed by
 * a panic. Interpreter failures are wrapped by creation_error.
 */
#include "module/type_cell.h"

namespace qx {

namespace {

// The pending error has to be fetched before make_error raises the new one; it then becomes the
// RuntimeError's cause.
Error creation_error(const char* name) noexcept {
    Error cause = fetch_error();
    Error e = make_error(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
    PyException_SetCause(e.get(), cause.release());
    return e;
}

}  // namespace

Result<PyTypeObject*> TypeCell::ready_static() noexcept {
    PyTypeObject* tp = def_.static_type();
    if (tp == nullptr) return panic("class made before its parts were handed over");
    if (def_.add_attributes != nullptr) {
        // A failed attempt left nothing behind: the next one starts afresh.
        Py_CLEAR(tp->tp_dict);
        // The hook fills this dict before PyType_Ready, so the attributes exist by the time the
        // type is readied.
        tp->tp_dict = PyDict_New();
        if (tp->tp_dict == nullptr) return creation_error(def_.name);
        Status st = def_.add_attributes(tp);
        if (!st.ok()) {
            Py_CLEAR(tp->tp_dict);
            return std::move(st).error();
        }
    }
    if (PyType_Ready(tp) < 0) return creation_error(def_.name);
    return tp;
}

Result<PyTypeObject*> TypeCell::create() noexcept {
    if (def_.static_type != nullptr) return ready_static();
    PyType_Spec* spec = def_.spec();
    if (spec == nullptr) return panic("class made before its parts were handed over");
    PyObject* t = PyType_FromSpec(spec);
    if (t == nullptr) return creation_error(def_.name);
    auto* tp = reinterpret_cast<PyTypeObject*>(t);
    if (def_.add_attributes != nullptr) {
        // The class is published before the hook runs, so a re-entrant call made from
        // add_attributes gets it back.
        cell_.set_provisional(tp);
        Status st = def_.add_attributes(tp);
        if (!st.ok()) {
            Py_DECREF(t);
            return std::move(st).error();
        }
    }
    return tp;
}

Result<PyTypeObject*> TypeCell::get_or_create() noexcept {
    if (PyTypeObject* t = get()) return t;
    return cell_.get_or_init([this] { return create(); });
}

Result<PyTypeObject*> TypeCell::require_slow() noexcept {
    Result<PyTypeObject*> r = get_or_create();
    if (r.ok()) return r;
    // If formatting this text fails, a generic message is used in its place.
    PyObject* text = PyUnicode_FromFormat("failed to create type object for `%s`", def_.name);
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    Error e = unraisable_then_panic(std::move(r).error(), utf8 ? utf8 : "failed to create type object");
    Py_XDECREF(text);
    return e;
}

}  // namespace qx
