// The one process allocator of the module, on the interpreter's raw memory
// functions. Blocks whose alignment exceeds 16 or their own size carry a
// hidden word holding the raw block's start in front of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

constexpr bool block_needs_header(std::size_t size, std::size_t align) noexcept {
    return align > 16 || align > size;
}

// These report exhaustion by returning nullptr.
void* raw_alloc(std::size_t size, std::size_t align) noexcept;
void* raw_alloc_zeroed(std::size_t size, std::size_t align) noexcept;
void raw_free(void* p, std::size_t size, std::size_t align) noexcept;
void* raw_realloc(void* p, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept;

// Writes "memory allocation of {} bytes failed" to stderr and aborts.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

inline void* alloc_or_die(std::size_t size, std::size_t align) noexcept {
    void* p = raw_alloc(size, align);
    if (p == nullptr) allocation_failed(size);
    return p;
}

inline void* alloc_zeroed_or_die(std::size_t size, std::size_t align) noexcept {
    void* p = raw_alloc_zeroed(size, align);
    if (p == nullptr) allocation_failed(size);
    return p;
}

inline void* realloc_or_die(void* p, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept {
    void* q = raw_realloc(p, old_size, align, new_size);
    if (q == nullptr) allocation_failed(new_size);
    return q;
}

// Standard-library allocator on top, for the module's containers.
template <class T>
struct RawAllocator {
    using value_type = T;
    RawAllocator() noexcept = default;
    template <class U>
    RawAllocator(const RawAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) noexcept {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) allocation_failed(std::numeric_limits<std::size_t>::max());
        return static_cast<T*>(alloc_or_die(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { raw_free(p, n * sizeof(T), alignof(T)); }

    template <class U>
    bool operator==(const RawAllocator<U>&) const noexcept { return true; }
};

template <class T>
using Vec = std::vector<T, RawAllocator<T>>;
using RawString = std::basic_string<char, std::char_traits<char>, RawAllocator<char>>;

template <class T, class... A>
T* new_object(A&&... args) noexcept {
    void* p = alloc_or_die(sizeof(T), alignof(T));
    return ::new (p) T(std::forward<A>(args)...);
}

template <class T>
void delete_object(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    raw_free(p, sizeof(T), alignof(T));
}

// An owned record on the module allocator.
template <class T>
struct ObjectDeleter {
    void operator()(T* p) const noexcept { delete_object(p); }
};
template <class T>
using Box = std::unique_ptr<T, ObjectDeleter<T>>;

template <class T, class... A>
Box<T> make_box(A&&... args) noexcept {
    return Box<T>(new_object<T>(std::forward<A>(args)...));
}

// Shared, immutable records (ModuleState, MessageMarshaler, tables, handles)
// derive from Shared and are held through Arc: an atomic count, no virtuals.
struct Shared {
    mutable std::atomic<std::size_t> refcount{1};
};

template <class T>
class Arc {
public:
    Arc() noexcept = default;
    static Arc adopt(T* p) noexcept { Arc a; a.p_ = p; return a; }
    static Arc share(T* p) noexcept {
        if (p) p->refcount.fetch_add(1, std::memory_order_relaxed);
        return adopt(p);
    }
    Arc(const Arc& o) noexcept : p_(o.p_) { if (p_) p_->refcount.fetch_add(1, std::memory_order_relaxed); }
    Arc(Arc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Arc& operator=(Arc o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Arc() { reset(); }

    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) {
            if (p->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete_object(p);
        }
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

template <class T, class... A>
Arc<T> make_arc(A&&... args) noexcept {
    return Arc<T>::adopt(new_object<T>(std::forward<A>(args)...));
}

// Drop one reference held as a raw pointer (used where a record is kept in a
// Python object's native contents).
template <class T>
void arc_release(T* p) noexcept { Arc<T>::adopt(p).reset(); }

}  // namespace qx
