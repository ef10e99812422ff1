/*
 * Implements the owners behind ByteView as ops tables: a bytes object, a counted heap block
 * holding a copy, a counted box holding a Py_buffer, and an empty table. Each view carries its ops
 * pointer and owner. Clone takes one more share of the owner and copies the position; release
 * drops that share and frees the owner on the last drop. ByteViewAccess is the friend through
 * which these free functions write the private fields. extract_byte_view chooses the owner: bytes
 * in place, a bytearray copied in its critical section, other exporters checked and then kept if
 * read-only or copied if writable.
 */
#include "parser/byte_view.h"

#include <atomic>
#include <cstring>
#include <new>

#include "module/alloc.h"
#include "module/errors.h"

namespace qx {

struct ByteViewAccess {
    static void*& owner(ByteView& v) noexcept { return v.owner_; }
    static void* owner(const ByteView& v) noexcept { return v.owner_; }
    static void set(ByteView& v, const ByteViewOps* ops, const void* data, std::size_t len, void* owner) noexcept {
        v.ops_ = ops;
        v.data_ = static_cast<const std::uint8_t*>(data);
        v.len_ = len;
        v.owner_ = owner;
    }
    // Copies data, length and owner under the given ops; the caller must already have taken its
    // share of the owner.
    static void copy_position(const ByteView& from, ByteView& into, const ByteViewOps* ops) noexcept {
        set(into, ops, from.data_, from.len_, from.owner_);
    }
};

namespace {

using A = ByteViewAccess;

// ---- none ---------------------------------------------------------------------

void empty_clone(const ByteView&, ByteView&) noexcept {}
// Empty views have no owner, so cloning leaves the target default-empty and releasing does
// nothing.
void empty_release(ByteView&) noexcept {}

// ---- bytes object ----------------------------------------------------------------

extern const ByteViewOps kBytesOps;

void bytes_clone(const ByteView& from, ByteView& into) noexcept {
    // Each view holds its own reference to the bytes object, which bytes_release drops.
    Py_INCREF(static_cast<PyObject*>(A::owner(from)));
    A::copy_position(from, into, &kBytesOps);
}

void bytes_release(ByteView& v) noexcept { Py_DECREF(static_cast<PyObject*>(A::owner(v))); }

const ByteViewOps kBytesOps{bytes_clone, bytes_release};

// ---- copied block --------------------------------------------------------------

struct CopiedBlock {
    // Starts at 1 for the creating view. A clone is made only from a live view, so a relaxed
    // increment is enough; the acq_rel decrement orders earlier reads before the free.
    std::atomic<std::size_t> refcount{1};
    std::size_t size = 0;

    // The bytes sit right after the header in one allocation; for n = 5, that is
    // sizeof(CopiedBlock) + 5 bytes.
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

extern const ByteViewOps kBlockOps;

void block_clone(const ByteView& from, ByteView& into) noexcept {
    static_cast<CopiedBlock*>(A::owner(from))->refcount.fetch_add(1, std::memory_order_relaxed);
    A::copy_position(from, into, &kBlockOps);
}

void block_release(ByteView& v) noexcept {
    auto* b = static_cast<CopiedBlock*>(A::owner(v));
    if (b->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // raw_free needs the same size and alignment that new_block allocated with.
    std::size_t total = sizeof(CopiedBlock) + b->size;
    b->~CopiedBlock();
    raw_free(b, total, alignof(CopiedBlock));
}

const ByteViewOps kBlockOps{block_clone, block_release};

CopiedBlock* new_block(std::size_t n) noexcept {
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) allocation_failed(n);
    void* p = alloc_or_die(sizeof(CopiedBlock) + n, alignof(CopiedBlock));
    auto* b = ::new (p) CopiedBlock();
    b->size = n;
    return b;
}

// ---- buffer export -------------------------------------------------------------

struct ExportBox {
    // Counted like CopiedBlock; the Py_buffer is released once, by the last view.
    std::atomic<std::size_t> refcount{1};
    Py_buffer buffer{};
};

extern const ByteViewOps kExportOps;

void export_clone(const ByteView& from, ByteView& into) noexcept {
    static_cast<ExportBox*>(A::owner(from))->refcount.fetch_add(1, std::memory_order_relaxed);
    A::copy_position(from, into, &kExportOps);
}

void release_export(ExportBox* box) noexcept {
    // The exporter's release runs Python-level code; the releasing thread is
    // attached for it (it normally is already).
    if (PyThreadState_GetUnchecked() != nullptr) {
        PyBuffer_Release(&box->buffer);
    } else {
        PyGILState_STATE g = PyGILState_Ensure();
        PyBuffer_Release(&box->buffer);
        PyGILState_Release(g);
    }
    box->~ExportBox();
    raw_free(box, sizeof(ExportBox), alignof(ExportBox));
}

void export_release(ByteView& v) noexcept {
    auto* box = static_cast<ExportBox*>(A::owner(v));
    if (box->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    release_export(box);
}

const ByteViewOps kExportOps{export_clone, export_release};

// One-byte unsigned items: no format (read as "B"), "B", "c", or one of
// those after a byte-order prefix. Byte order means nothing for one-byte
// items, so every prefix the struct syntax knows is accepted.
bool one_byte_unsigned_format(const char* f) noexcept {
    // A null format means unsigned bytes. Examples: "B" and "<c" pass, while "", "b" and "<BB"
    // fail.
    if (f == nullptr) return true;
    auto item = [](char c) { return c == 'B' || c == 'c'; };
    if (f[0] == '\0') return false;
    if (f[1] == '\0') return item(f[0]);
    if (f[2] != '\0') return false;
    char p = f[0];
    return (p == '@' || p == '=' || p == '<' || p == '>' || p == '!') && item(f[1]);
}

Result<ByteView> from_export(PyObject* data) noexcept {
    auto* box = new_object<ExportBox>();
    // PyBUF_FULL_RO asks for format, shape and strides and also accepts writable buffers. The
    // checks below reject what cannot be read as one flat run of bytes.
    if (PyObject_GetBuffer(data, &box->buffer, PyBUF_FULL_RO) < 0) {
        Error e = fetch_error();
        // The buffer was never obtained, so the box is freed without PyBuffer_Release.
        delete_object(box);
        return e;
    }
    const Py_buffer& b = box->buffer;
    const char* problem = nullptr;
    PyObject* type = PyExc_BufferError;
    if (b.shape == nullptr) problem = "shape is null";
    else if (b.strides == nullptr) problem = "strides is null";
    else if (b.itemsize != 1 || !one_byte_unsigned_format(b.format)) problem = "buffer contents are not compatible with uint8_t";
    else if (!PyBuffer_IsContiguous(&b, 'C')) problem = "buffer is not contiguous";
    if (problem != nullptr) {
        // Once the buffer has been obtained, every failure must release it, hence release_export
        // rather than delete_object.
        Error e = make_error(type, "%s", problem);
        release_export(box);
        return e;
    }
    if (!b.readonly) {
        // A writable export (a memoryview of a bytearray, an array, a mapped
        // file) can be rewritten by another thread during the parse: parse a
        // private copy of it, as of a bytearray. Read-only ones stay in place.
        ByteView v = ByteView::copy_of(b.buf, static_cast<std::size_t>(b.len));
        // The copy is taken before the export is released; after release the exporter may move or
        // free buf.
        release_export(box);
        return v;
    }
    ByteView v;
    // The box becomes the owner with its count at 1, so the export stays held until the last clone
    // is released.
    A::set(v, &kExportOps, b.buf, static_cast<std::size_t>(b.len), box);
    return v;
}

}  // namespace

// Default and moved-from views use these no-op functions, so releasing them is harmless.
const ByteViewOps ByteView::kEmptyOps{empty_clone, empty_release};

ByteView ByteView::of_bytes(PyObject* bytes) noexcept {
    ByteView v;
    // The view's own reference keeps the bytes object alive, so the data pointer stays valid while
    // the view exists.
    A::set(v, &kBytesOps, PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)),
           Py_NewRef(bytes));
    return v;
}

ByteView ByteView::copy_of(const void* data, std::size_t n) noexcept {
    ByteView v;
    // Zero bytes give an empty view with no block: data() is null and size() is 0.
    if (n == 0) return v;
    CopiedBlock* b = new_block(n);
    std::memcpy(b->bytes(), data, n);
    A::set(v, &kBlockOps, b->bytes(), n, b);
    return v;
}

bool bytes_or_bytearray_view(PyObject* data, ByteView& out) noexcept {
    if (PyBytes_Check(data)) {
        out = ByteView::of_bytes(data);
        return true;
    }
    if (!PyByteArray_Check(data)) return false;
    // Copied inside the bytearray's critical section, so a thread that
    // changes it meanwhile is seen entirely or not at all.
    ByteView v;
    Py_BEGIN_CRITICAL_SECTION(data);
    // The size and the copy are read in the same critical section, so both see one state of the
    // bytearray. An empty bytearray gives an empty view with no block.
    std::size_t n = static_cast<std::size_t>(PyByteArray_GET_SIZE(data));
    if (n != 0) {
        CopiedBlock* b = new_block(n);
        std::memcpy(b->bytes(), PyByteArray_AS_STRING(data), n);
        A::set(v, &kBlockOps, b->bytes(), n, b);
    }
    Py_END_CRITICAL_SECTION();
    // out is written only after the critical section ends.
    out = std::move(v);
    return true;
}

Result<ByteView> extract_byte_view(PyObject* data) noexcept {
    ByteView v;
    // Bytes and bytearray skip the buffer protocol; anything else goes to from_export, which fails
    // with BufferError or the exporter's own error.
    if (bytes_or_bytearray_view(data, v)) return v;
    return from_export(data);
}

}  // namespace qx
