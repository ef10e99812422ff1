// MessageMarshaler: one message type's native description, built once per
// class by initialize_message_type and read-only afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "descriptor/tables.h"
#include "module/flat_map.h"
#include "module/state.h"
#include "module/storage.h"
#include "module/type_cell.h"

namespace qx {

struct WellKnownType;
struct JsonKeyTable;

// One entry per Member, in the order of the name-to-Member dict.
struct AttrEntry {
    StorageSlot slot;
    std::uint32_t presence = 0;  // 1: the attribute marks `number` present
    std::uint32_t number = 0;
};

// A default of `_defaults` that is neither a list nor a dict: the attribute
// (an index into `attrs`) and the object every new instance gets.
struct DefaultEntry {
    std::uint32_t attr = 0;
    Ref value;
};

struct MessageMarshaler : Shared {
    Vec<AttrEntry> attrs;
    bool attrs_in_slots = false;      // every attribute is a __slots__ member
    Vec<DefaultEntry> defaults;       // in `_defaults` order
    Vec<std::uint32_t> list_attrs;    // attributes that get a new empty list
    Vec<std::uint32_t> map_attrs;     // attributes that get a new empty dict
    // The same as an image of a new instance, when every attribute they name
    // is a __slots__ member: the default objects (borrowed from `defaults`)
    // and the places of the new lists and dicts, by byte offset.
    struct DefaultImage {
        bool usable = false;
        Vec<std::pair<Py_ssize_t, PyObject*>> values;
        Vec<Py_ssize_t> lists;
        Vec<Py_ssize_t> maps;
    } image;
    Vec<Field> fields;                // one per descriptor field, in order, duplicates included
    FieldTable table;                 // fields by number (the last declared wins)
    Vec<StorageSlot> group_slots;     // the oneof group attributes, in `_oneofs_by_local_name` order
    Vec<Ref> group_names;             // their local names, in the same order
    // The members of group g: the fields at the positions
    // member_fields[member_start[g]] up to member_fields[member_start[g + 1]].
    Vec<std::uint32_t> member_start;
    Vec<std::uint32_t> member_fields;
    Ref fields_by_name;               // the descriptor's `_fields_by_name`, whatever it is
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

    // Whether each oneof member's local name is a key of `_fields_by_name`,
    // as found when the type was prepared, one per entry of member_fields;
    // valid while no watched `_fields_by_name` dict has changed since
    // (names_epoch).
    struct KnownName {
        PyObject* name;  // borrowed from a field's local_name
        bool contained;
    };
    Vec<KnownName> known_names;
    bool names_cached = false;
    std::uint64_t names_epoch = 0;

    // The JSON reader's table of the fields' JSON keys (descriptor/key_table.h),
    // built by the first read that needs it.
    mutable std::atomic<JsonKeyTable*> json_keys{nullptr};

    // Whether the class derives from NativeMessage (1), not (0), not known
    // yet (-1): found by the first codec that needs it (the layer above this
    // one knows NativeMessage), the same answer for every thread.
    mutable std::atomic<std::int8_t> native_layout{-1};

    // Which fields a walk visits in a message with an inline presence set,
    // for types of at most 64 fields that have explicit-presence ones: those
    // in `always` by position, and each explicit field whose number is in
    // the set (its position at `position_of[number]`, 0xFF for none), so
    // that an absent field costs nothing. The walk checks first that none of
    // the places at `explicit_offsets` is empty (the full form reports it).
    struct WalkPlan {
        bool usable = false;
        std::uint64_t always = 0;
        std::uint32_t words = 0;  // presence words that can hold a field's number
        Vec<std::uint8_t> position_of;
        Vec<std::int32_t> explicit_offsets;
    } walk_plan;

    // The size of the last binary encoding of a message of this type: the
    // next one starts with a block that fits it, instead of growing to it.
    mutable std::atomic<std::uint32_t> encoded_size_hint{0};

    MessageMarshaler() = default;
    MessageMarshaler(const MessageMarshaler&) = delete;
    ~MessageMarshaler();
};

// The containment test of `field` in the type's `_fields_by_name`: 1, 0, or
// -1 with the exception pending. The answer is cached per member name while
// the dict is unchanged: the interpreter's lookup takes a reference to the
// dict's value, and all threads writing the same type would contend for it.
int fields_by_name_contains(const MessageMarshaler& m, PyObject* field) noexcept;

// Moves on with every change of a watched `_fields_by_name` dict.
extern std::atomic<std::uint64_t> g_names_epoch;

// Whether `field` is the name of a member of group `group` known to be in
// `_fields_by_name`: the very str object, or an exact ASCII str of the same
// text (a caller's literal); false when that cannot be told at once.
inline bool known_member_name(const MessageMarshaler& m, std::size_t group, PyObject* field) noexcept {
    if (!m.names_cached || g_names_epoch.load(std::memory_order_relaxed) != m.names_epoch) return false;
    const std::uint32_t begin = m.member_start[group], end = m.member_start[group + 1];
    for (std::uint32_t i = begin; i < end; ++i) {
        if (m.known_names[i].name == field) return m.known_names[i].contained;
    }
    if (!PyUnicode_CheckExact(field) || !PyUnicode_IS_COMPACT_ASCII(field)) return false;
    auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(field));
    for (std::uint32_t i = begin; i < end; ++i) {
        const MessageMarshaler::KnownName& k = m.known_names[i];
        const RawString& text = m.fields[m.member_fields[i]].local_name_text;
        // A dict answers for exact strs by their text alone.
        if (text.size() == n && PyUnicode_CheckExact(k.name) &&
            std::memcmp(PyUnicode_DATA(field), text.data(), n) == 0) {
            return k.contained;
        }
    }
    return false;
}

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
    std::uint32_t attr;      // its entry in the marshaler's `attrs`
};

TypeCell& message_marshaler_class() noexcept;
TypeCell& member_class() noexcept;

// Takes over one reference to a built marshaler.
Result<Ref> wrap_marshaler(MessageMarshaler* marshaler) noexcept;

// A marshaler once stored on a class lives for the rest of the process, so
// that instances, handles and caches hold it without counting: no count that
// every instance of a type shares is touched per instance or per call.
void keep_for_process(MessageMarshaler* m) noexcept;

// The MessageMarshaler an object of the class MessageMarshaler holds
// (borrowed), else the downcast TypeError.
Result<MessageMarshaler*> as_message_marshaler(PyObject* obj) noexcept;

// The attribute entry for an attribute name: nullptr when the name is no
// member; an error only from a str subclass's own lookup protocol.
Result<const AttrEntry*> find_member(const MessageMarshaler& m, PyObject* name) noexcept;

Result<Arc<MessageMarshaler>> build_marshaler(PyObject* desc, const Arc<ModuleState>& st) noexcept;

// What initialize_message_type does with its class (checked to be one):
// builds the class's MessageMarshaler and stores it as `_ext_marshaler`,
// unless the class has one already.
Status initialize_message_type(PyObject* message_type) noexcept;

}  // namespace qx
