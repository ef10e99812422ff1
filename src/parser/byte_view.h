// ByteView: a read-only slice of input bytes that shares its owner, so that
// the parser reads bytes objects in place and cuts sub-views without copying.
// Owners: a bytes object (referenced), a private copy of a bytearray or of a
// writable export (an atomically counted block) or a read-only buffer export
// (kept in a counted box and released through the interpreter when the last
// view goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "module/pyref.h"
#include "module/result.h"

namespace qx {

class ByteView;

struct ByteViewOps {
    void (*clone)(const ByteView& from, ByteView& into) noexcept;  // shares the owner
    void (*release)(ByteView& view) noexcept;                      // drops this view's share
};

class ByteView {
public:
    ByteView() noexcept = default;
    ByteView(ByteView&& o) noexcept
        : ops_(std::exchange(o.ops_, &kEmptyOps)), data_(std::exchange(o.data_, nullptr)),
          len_(std::exchange(o.len_, 0)), owner_(std::exchange(o.owner_, nullptr)) {}
    ByteView& operator=(ByteView&& o) noexcept {
        if (this != &o) {
            release();
            ops_ = std::exchange(o.ops_, &kEmptyOps);
            data_ = std::exchange(o.data_, nullptr);
            len_ = std::exchange(o.len_, 0);
            owner_ = std::exchange(o.owner_, nullptr);
        }
        return *this;
    }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() { release(); }

    // A view of a bytes object's contents that holds a new reference to it.
    static ByteView of_bytes(PyObject* bytes) noexcept;
    // A view of a private copy of `n` bytes (the block is counted atomically).
    static ByteView copy_of(const void* data, std::size_t n) noexcept;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }

    // A new view of the same bytes sharing the owner.
    ByteView clone() const noexcept {
        ByteView v;
        ops_->clone(*this, v);
        return v;
    }

    void advance(std::size_t n) noexcept {
        data_ += n;
        len_ -= n;
    }

    // The next n bytes (n <= size()) as their own view; this view moves past
    // them. Taking everything moves this view into the result.
    ByteView take(std::size_t n) noexcept {
        if (n == len_) return std::move(*this);
        if (n == 0) return ByteView();
        ByteView v = clone();
        v.len_ = n;
        advance(n);
        return v;
    }

    // Drops the owner now; the view is empty afterwards.
    void release() noexcept {
        const ByteViewOps* ops = std::exchange(ops_, &kEmptyOps);
        ops->release(*this);
        data_ = nullptr;
        len_ = 0;
        owner_ = nullptr;
    }

private:
    friend struct ByteViewAccess;
    static const ByteViewOps kEmptyOps;

    const ByteViewOps* ops_ = &kEmptyOps;
    const std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    void* owner_ = nullptr;
};

// A view of bytes (in place) or of a copy of a bytearray's contents, made
// once inside its critical section; false, with `out` untouched, for any
// other object.
bool bytes_or_bytearray_view(PyObject* data, ByteView& out) noexcept;

// The `data` argument of from_binary and _merge_from_binary: bytes are used
// in place, a bytearray is copied once inside its critical section, any
// other exporter must give a C-contiguous buffer of one-byte unsigned items,
// used in place when read-only and copied once when writable.
Result<ByteView> extract_byte_view(PyObject* data) noexcept;

}  // namespace qx
