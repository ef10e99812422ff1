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

// The runs below serve the writers, which handle most items without calling
// into the interpreter: `quick(...)` is called inside the container's
// critical section on borrowed references and must neither call into the
// interpreter nor create objects nor wait on a lock; when it returns false,
// `full(...)` is called outside the section with new references. Under the
// GIL the sections cost nothing and the borrowed references stay valid
// because no Python code runs between the read and the quick step.

// Items n-1 down to 0 of a list (n read by the caller at the start). An
// index at or beyond the current length fails with the interpreter's
// IndexError, as the reference-returning item access does.
template <class Quick, class Full>
Status for_each_item_backward(PyObject* list, Py_ssize_t n, Quick&& quick, Full&& full) noexcept {
    Py_ssize_t i = n;
    while (i > 0) {
        PyObject* held = nullptr;
        bool gone = false;
        Py_BEGIN_CRITICAL_SECTION(list);
        while (i > 0) {
            if (i - 1 >= PyList_GET_SIZE(list)) {
                gone = true;
                break;
            }
            PyObject* item = PyList_GET_ITEM(list, i - 1);
            if (!quick(item)) {
                held = Py_NewRef(item);
                break;
            }
            --i;
        }
        Py_END_CRITICAL_SECTION();
        if (gone) return make_error(PyExc_IndexError, "list index out of range");
        if (i == 0) break;
        --i;
        Ref r = Ref::steal(held);
        QX_TRY(full(held));
    }
    return ok();
}

// Items 0, 1, ... of a list, bounded by the smaller of the length at the
// start and the current length.
template <class Quick, class Full>
Status for_each_item_forward(PyObject* list, Quick&& quick, Full&& full) noexcept {
    Py_ssize_t start_len = PyList_GET_SIZE(list);
    Py_ssize_t i = 0;
    for (;;) {
        PyObject* held = nullptr;
        Py_BEGIN_CRITICAL_SECTION(list);
        Py_ssize_t end = start_len < PyList_GET_SIZE(list) ? start_len : PyList_GET_SIZE(list);
        while (i < end) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!quick(item)) {
                held = Py_NewRef(item);
                break;
            }
            ++i;
        }
        Py_END_CRITICAL_SECTION();
        if (held == nullptr) return ok();
        ++i;
        Ref r = Ref::steal(held);
        QX_TRY(full(held));
    }
}

// "dictionary changed size during iteration": a dict whose size changes
// while a writer walks it ends the call, as Python's own iteration would.
Error dict_changed_size() noexcept;

// The entries of a dict in its order; a change of its size during the walk
// fails with dict_changed_size().
template <class Quick, class Full>
Status for_each_entry(PyObject* dict, Quick&& quick, Full&& full) noexcept {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    for (;;) {
        PyObject *hk = nullptr, *hv = nullptr;
        bool changed = false, done = false;
        Py_BEGIN_CRITICAL_SECTION(dict);
        for (;;) {
            if (PyDict_GET_SIZE(dict) != size) {
                changed = true;
                break;
            }
            PyObject *k, *v;
            if (!PyDict_Next(dict, &pos, &k, &v)) {
                done = true;
                break;
            }
            if (!quick(k, v)) {
                hk = Py_NewRef(k);
                hv = Py_NewRef(v);
                break;
            }
        }
        Py_END_CRITICAL_SECTION();
        if (changed) return dict_changed_size();
        if (done) return ok();
        Ref kr = Ref::steal(hk), vr = Ref::steal(hv);
        QX_TRY(full(hk, hv));
    }
}

}  // namespace qx
