// Where one attribute lives on instances of one message class: the byte
// offset of a __slots__ member (read and replaced inside the instance's
// critical section) or the attribute's name (ordinary lookup, generic store).
#pragma once

#include <cstdint>
#include <utility>

#include "module/pyref.h"
#include "module/result.h"

namespace qx {

class StorageSlot {
public:
    enum class Kind : std::uint8_t { None, Offset, Name };

    StorageSlot() noexcept = default;
    static StorageSlot offset(Py_ssize_t off) noexcept {
        StorageSlot s;
        s.kind_ = Kind::Offset;
        s.offset_ = off;
        return s;
    }
    static StorageSlot named(PyObject* name) noexcept {
        StorageSlot s;
        s.kind_ = Kind::Name;
        s.name_ = Py_NewRef(name);
        return s;
    }
    StorageSlot(const StorageSlot& o) noexcept : kind_(o.kind_), offset_(o.offset_), name_(Py_XNewRef(o.name_)) {}
    StorageSlot(StorageSlot&& o) noexcept
        : kind_(std::exchange(o.kind_, Kind::None)), offset_(o.offset_), name_(std::exchange(o.name_, nullptr)) {}
    StorageSlot& operator=(StorageSlot o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(offset_, o.offset_);
        std::swap(name_, o.name_);
        return *this;
    }
    ~StorageSlot() { Py_XDECREF(name_); }

    Kind kind() const noexcept { return kind_; }
    bool is_none() const noexcept { return kind_ == Kind::None; }
    explicit operator bool() const noexcept { return kind_ != Kind::None; }
    Py_ssize_t byte_offset() const noexcept { return offset_; }
    PyObject* attr_name() const noexcept { return name_; }

private:
    Kind kind_ = Kind::None;
    Py_ssize_t offset_ = 0;
    PyObject* name_ = nullptr;
};

// An offset slot for an object member that __slots__ made, a name slot for
// any other class attribute and for none; an error of the class attribute
// lookup (a MemoryError among them) is returned, not taken for "none".
Result<StorageSlot> resolve_slot(PyObject* cls, PyObject* name) noexcept;

// AttributeError "uninitialized slot": a __slots__ member that was never
// assigned.
[[gnu::cold]] Error uninitialized_slot() noexcept;

// A new reference to the stored value, or the uninitialized-slot error.
Result<Ref> read_slot(const StorageSlot& slot, PyObject* message) noexcept;

// Offset-slot fast paths, for callers that already know the kind.
inline PyObject** slot_place(PyObject* message, Py_ssize_t offset) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(message) + offset);
}

Status write_name_slot(const StorageSlot& slot, PyObject* message, PyObject* value) noexcept;

// The slot takes its own reference to `value`.
inline Status write_slot(const StorageSlot& slot, PyObject* message, PyObject* value) noexcept {
    if (slot.kind() == StorageSlot::Kind::Offset) [[likely]] {
        Py_BEGIN_CRITICAL_SECTION(message);
        PyObject** place = slot_place(message, slot.byte_offset());
        PyObject* old = *place;
        // Released, since the interpreter's own member reads (`msg.field` from
        // Python) load this place without taking the critical section.
        __atomic_store_n(place, Py_NewRef(value), __ATOMIC_RELEASE);
        Py_XDECREF(old);
        Py_END_CRITICAL_SECTION();
        return ok();
    }
    return write_name_slot(slot, message, value);
}

}  // namespace qx
