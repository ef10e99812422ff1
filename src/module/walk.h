// Walking the lists and dicts the runtime reads while other threads may
// change them: one item or entry per critical section, each taken as a new
// reference.
#pragma once

#include "module/errors.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// Walks a list one item per critical section, bounded by the smaller of the
// starting and the current length; f(item) gets a borrowed reference that
// stays valid for the call.
template <class F>
Status for_each_list_item(PyObject* list, F&& f) noexcept {
    Py_ssize_t start_len = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* item = nullptr;
        Py_BEGIN_CRITICAL_SECTION(list);
        if (i < start_len && i < PyList_GET_SIZE(list)) item = Py_NewRef(PyList_GET_ITEM(list, i));
        Py_END_CRITICAL_SECTION();
        if (item == nullptr) return ok();
        Ref r = Ref::steal(item);
        QX_TRY(f(item));
    }
}

// Walks a dict one entry per step inside its critical section. A dict that
// changes meanwhile is walked on from the same position: no entry is read
// twice in one step and nothing is read after it is freed.
template <class F>
Status for_each_dict_item(PyObject* dict, F&& f) noexcept {
    Py_ssize_t pos = 0;
    for (;;) {
        PyObject *k = nullptr, *v = nullptr;
        int more;
        Py_BEGIN_CRITICAL_SECTION(dict);
        more = PyDict_Next(dict, &pos, &k, &v);
        if (more) { Py_INCREF(k); Py_INCREF(v); }
        Py_END_CRITICAL_SECTION();
        if (!more) return ok();
        Ref kr = Ref::steal(k), vr = Ref::steal(v);
        QX_TRY(f(k, v));
    }
}

// RuntimeError "dictionary changed size during iteration", as Python's own
// iteration raises it.
inline Error dict_changed_size_error() noexcept {
    return make_error(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// for_each_dict_item for a walk that must see one consistent dict: when its
// size changes meanwhile (another thread, or Python code that f runs), the
// walk ends with that RuntimeError instead of yielding entries twice or not
// at all.
template <class F>
Status for_each_dict_item_same_size(PyObject* dict, F&& f) noexcept {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    QX_TRY(for_each_dict_item(dict, [&](PyObject* k, PyObject* v) -> Status {
        if (PyDict_GET_SIZE(dict) != size) return dict_changed_size_error();
        return f(k, v);
    }));
    if (PyDict_GET_SIZE(dict) != size) return dict_changed_size_error();
    return ok();
}

}  // namespace qx
