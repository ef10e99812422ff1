// The items of one array read into a list field, kept until the array ends
// and then added to the list at once.
#pragma once

#include <cstddef>

#include "module/alloc.h"
#include "module/errors.h"
#include "module/pyref.h"
#include "module/result.h"

namespace qx {

// The items of one array, appended to the list together once the array
// ends (or fails: what was read before stays), so that the list grows once.
class PendingItems {
public:
    PendingItems() noexcept = default;
    PendingItems(const PendingItems&) = delete;
    ~PendingItems() {
        for (std::size_t i = 0; i < count_; ++i) Py_DECREF(at(i));
    }

    void push(Ref item) noexcept {
        if (count_ < kInline) {
            inline_[count_] = item.release();
        } else {
            if (count_ == kInline) spill_.assign(inline_, inline_ + kInline);
            spill_.push_back(item.release());
        }
        ++count_;
    }

    std::size_t size() const noexcept { return count_; }

    // A new list of the items, made at its final size.
    Result<Ref> take_list() noexcept {
        QX_TRY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(count_))));
        // The new list takes over the references.
        for (std::size_t i = 0; i < count_; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), at(i));
        count_ = 0;
        spill_.clear();
        return list;
    }

    Status append_to(PyObject* list) noexcept {
        if (count_ == 0) return ok();
        QX_TRY_ASSIGN(Ref batch, checked(PyTuple_New(static_cast<Py_ssize_t>(count_))));
        // The tuple takes over the references.
        for (std::size_t i = 0; i < count_; ++i) PyTuple_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(i), at(i));
        count_ = 0;
        spill_.clear();
        return checked_status(PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, batch.get()));
    }

private:
    static constexpr std::size_t kInline = 16;
    PyObject* at(std::size_t i) const noexcept { return count_ <= kInline ? inline_[i] : spill_[i]; }

    PyObject* inline_[kInline];
    Vec<PyObject*> spill_;
    std::size_t count_ = 0;
};

}  // namespace qx
