// A once-cell for process-wide or per-record state that is built by running
// Python code (imports, attribute reads). The fast path is one acquire load.
// A thread that must wait for another thread's initialisation detaches from
// the interpreter while it waits, so the initialising thread can run Python
// code (and the free-threaded interpreter can stop the world) meanwhile.
// A failed initialisation leaves the cell empty; the next caller tries again.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "module/errors.h"
#include "module/result.h"

namespace qx {

template <class T>
class OnceCell {
public:
    T* get() const noexcept { return value_.load(std::memory_order_acquire); }

    // `init` returns Result<T*>; the cell takes over the pointer on success.
    template <class F>
    Result<T*> get_or_init(F&& init) noexcept {
        if (T* v = get()) return v;
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            // The initialiser re-entered its own cell (e.g. an import that
            // uses the module): waiting would never end. What it offered as
            // provisional (a class still being filled in) is what it gets.
            if (provisional_ != nullptr) return provisional_;
            return make_error(PyExc_RuntimeError, "recursive initialisation of %s", what_);
        }
        PyThreadState* ts = PyEval_SaveThread();
        mutex_.lock();
        PyEval_RestoreThread(ts);
        if (T* v = get()) {
            mutex_.unlock();
            return v;
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        Result<T*> r = init();
        if (r.ok()) value_.store(r.value(), std::memory_order_release);
        provisional_ = nullptr;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
        return r;
    }

    // Called by the initialiser: the value that a re-entry from the same
    // thread receives while the initialisation is still running.
    void set_provisional(T* v) noexcept { provisional_ = v; }

    explicit constexpr OnceCell(const char* what) noexcept : what_(what) {}

private:
    std::atomic<T*> value_{nullptr};
    std::atomic<std::thread::id> owner_{};
    std::mutex mutex_;
    T* provisional_ = nullptr;  // read and written by the owner thread only
    const char* what_;
};

}  // namespace qx
