// MessageMarshaler: one message type's native description, built once per
// class by initialize_message_type and read-only afterwards.
#pragma once

#include <cstdint>

#include "descriptor/tables.h"
#include "module/flat_map.h"
#include "module/state.h"
#include "module/storage.h"
#include "module/type_cell.h"

namespace qx {

struct WellKnownType;

// One entry per Member, in the order of the name-to-Member dict.
struct AttrEntry {
    StorageSlot slot;
    std::uint32_t presence = 0;  // 1: the attribute marks `number` present
    std::uint32_t number = 0;
};

struct DefaultEntry {
    StorageSlot slot;
    Ref value;
};

struct MessageMarshaler : Shared {
    Vec<AttrEntry> attrs;
    Vec<DefaultEntry> defaults;
    Vec<StorageSlot> list_slots;
    Vec<StorageSlot> map_slots;
    Arc<DecodeTable> decode;
    Arc<EncodeTable> encode;
    Ref members;  // dict: attribute name -> Member
    // The same names, native: attribute name -> index in `attrs`. The dict is
    // private to the marshaler and never changes, so this answers exactly as
    // it does for exact str names, without taking a reference to the shared
    // Member objects (which all threads writing the type would contend for).
    TextMap<std::uint32_t> member_index;
    Ref cls;
    RawString full_name;
    TextMap<std::uint32_t> name_index;
    Arc<ModuleState> state;
    WellKnownType* wkt = nullptr;
    std::uint32_t largest_number = 0;

    MessageMarshaler() = default;
    MessageMarshaler(const MessageMarshaler&) = delete;
    ~MessageMarshaler();
};

// The native classes MessageMarshaler (an object of it holds a counted
// reference to one MessageMarshaler, stored on the class as _ext_marshaler)
// and Member (one attribute of a message type).
struct MarshalerObject {
    PyObject_HEAD
    MessageMarshaler* marshaler;
};

struct MemberObject {
    PyObject_HEAD
    StorageSlot slot;
    std::uint32_t presence;  // 1: assigning the attribute marks the number present
    std::uint32_t number;
};

TypeCell& message_marshaler_class() noexcept;
TypeCell& member_class() noexcept;

// Takes over one reference to a built marshaler.
Result<Ref> wrap_marshaler(MessageMarshaler* marshaler) noexcept;

// The MessageMarshaler an object of the class MessageMarshaler holds
// (borrowed), else the downcast TypeError.
Result<MessageMarshaler*> as_message_marshaler(PyObject* obj) noexcept;

// The attribute entry for an attribute name: nullptr when the name is no
// member; an error only from a str subclass's own lookup protocol.
Result<const AttrEntry*> find_member(const MessageMarshaler& m, PyObject* name) noexcept;

Result<Arc<MessageMarshaler>> build_marshaler(PyObject* desc, const Arc<ModuleState>& st) noexcept;

// The module function.
PyObject* initialize_message_type(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) noexcept;

}  // namespace qx
