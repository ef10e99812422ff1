// The decode table (FieldTable of FieldEntry by field number) and the encode
// table (EncodeEntry per field, in descriptor order, with precomputed tags)
// of one message type. Built once while the class is prepared, then only read.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "descriptor/handles.h"
#include "descriptor/kinds.h"
#include "module/alloc.h"
#include "module/flat_map.h"
#include "module/storage.h"

namespace qx {

enum class FieldKind : std::uint8_t { Single = 0, List = 1, Map = 2 };

struct MapInfo;

// The decode-side record of one field. The parser reads, per tag: number,
// expected_wire, kind, then kind_byte/packable and the element kind; the
// slot and the oneof group slot when it stores.
struct FieldEntry {
    std::uint32_t number = 0;
    std::uint8_t expected_wire = 0;
    FieldKind kind = FieldKind::Single;
    // Single: marks presence. List: the element wire type. Map: the key ScalarType.
    std::uint8_t kind_byte = 0;
    std::uint8_t packable = 0;
    StorageSlot slot;
    StorageSlot group_slot;  // Single in a oneof group
    MapInfo* map = nullptr;  // Map
    ElementKind elem;
    Ref local_name_obj;
    Ref name_obj;
    Ref group_name_obj;
    RawString local_name_text;

    bool marks_presence() const noexcept { return kind_byte != 0; }
    std::uint8_t element_wire() const noexcept { return kind_byte; }
    ScalarType key_type() const noexcept { return static_cast<ScalarType>(kind_byte); }

    FieldEntry() = default;
    FieldEntry(const FieldEntry&) = delete;
    ~FieldEntry();
};

struct MapInfo {
    FieldEntry value_entry;  // field 2 of a map entry
    Ref key_default;
    Ref value_default;       // None for message values
};

class FieldTable {
public:
    FieldTable() = default;
    FieldTable(const FieldTable&) = delete;
    ~FieldTable();

    // The form rule: dense for no fields, for m <= 16 and when 5n >= 4(m+1).
    static bool choose_dense(std::size_t n, std::uint32_t m) noexcept {
        if (n == 0 || m <= 16) return true;
        return 5 * static_cast<std::uint64_t>(n) >= 4 * (static_cast<std::uint64_t>(m) + 1);
    }

    void init(std::size_t n, std::uint32_t largest) noexcept;
    // Takes ownership; an entry already under the number is released.
    void put(FieldEntry* entry) noexcept;

    const FieldEntry* lookup(std::uint32_t number) const noexcept {
        if (dense_) return number < size_ ? dense_slots_[number] : nullptr;
        FieldEntry* const* p = hashed_.find(number);
        return p ? *p : nullptr;
    }

    bool is_dense() const noexcept { return dense_; }
    std::uint32_t slot_count() const noexcept { return size_; }

private:
    bool dense_ = true;
    std::uint32_t size_ = 0;
    FieldEntry** dense_slots_ = nullptr;
    U32Map<FieldEntry*> hashed_;
};

struct DecodeTable : Shared {
    Ref cls;
    FieldTable table;
};

enum class WriterMode : std::uint32_t { MessageLen = 0, MessageDelimited = 1, Scalar = 2, Enum = 3 };

struct ValueWriter {
    WriterMode mode = WriterMode::Scalar;
    std::uint32_t detail = 0;  // ScalarType, or the end-group tag of a delimited message
    Arc<MessageHandle> handle;
    Arc<EnumTable> enum_table;

    ScalarType scalar() const noexcept { return static_cast<ScalarType>(detail); }
};

struct MapPart {
    ValueWriter writer;
    std::uint32_t tag = 0;
};

struct EncodeEntry {
    StorageSlot slot;
    StorageSlot group_slot;
    RawString local_name_text;
    ValueWriter writer;
    FieldKind kind = FieldKind::Single;
    std::uint8_t packed = 0;
    Presence presence = Presence::Implicit;
    std::uint32_t tag = 0;
    std::uint32_t number = 0;
    MapPart key;
    MapPart value;
    Ref name_obj;
    Ref json_name_obj;
    Ref local_name_obj;  // the str a Oneof built by the decoders holds as its `field`

    bool byte_offset_too_large() const noexcept { return slot.byte_offset() > INT32_MAX; }
};

// The encoder's compact view of one entry, so that its loop reads 16
// contiguous bytes per field: the shapes that dominate real messages get an
// op of their own; everything else (name slots, oneof members, required
// fields, groups) takes the general path of its EncodeEntry.
enum class EncodeOp : std::uint8_t {
    General,
    ScalarImplicit,  // singular scalar, implicit presence
    ScalarExplicit,  // singular scalar, explicit presence
    Enum,            // singular enum, implicit or explicit presence
    Message,         // singular length-prefixed message, written when not None
    Group,           // singular delimited message, written when not None
    List,            // repeated field, written when not empty
    Map,             // map field, written when not empty
    OneofMember,     // singular member of a oneof group: `offset` is the group's slot
};

struct EncodeStep {
    EncodeOp op = EncodeOp::General;
    std::uint8_t scalar = 0;   // ScalarType of a scalar op
    std::uint8_t tag_len = 0;  // the field's tag as a varint, 1 to 5 bytes
    std::uint8_t tag[5] = {};
    std::int32_t offset = 0;   // the __slots__ member
    std::uint32_t number = 0;
};

struct EncodeTable : Shared {
    Ref cls;
    Vec<EncodeEntry> entries;
    Vec<EncodeStep> steps;  // one per entry, in the same order
    Vec<StorageSlot> group_slots;
    Ref fields_by_name;
    Arc<ModuleState> state;
    // Whether the class derives from NativeMessage (1), not (0), not known
    // yet (-1): found by the first codec that needs it (the class above
    // this layer knows NativeMessage), the same answer for every thread.
    mutable std::atomic<std::int8_t> native_layout{-1};
    // Whether each oneof member's local name is a key of `_fields_by_name`,
    // as found when the table was built; valid while no watched
    // `_fields_by_name` dict has changed since (names_epoch).
    struct KnownName {
        PyObject* name;  // borrowed from an entry's local_name_obj
        bool contained;
    };
    Vec<KnownName> known_names;
    bool names_cached = false;
    std::uint64_t names_epoch = 0;
    bool any_explicit = false;   // some step tests the presence set
};

// The containment test of `field` in the table's `_fields_by_name`: 1, 0, or
// -1 with the exception pending. The answer is cached per member name while
// the dict is unchanged: the interpreter's lookup takes a reference to the
// dict's value, and all threads writing the same type would contend for it.
int fields_by_name_contains(const EncodeTable& table, PyObject* field) noexcept;

// The default value of a scalar type, as a new reference.
Ref scalar_default(ScalarType t) noexcept;

FieldEntry* build_field_entry(const FieldSpec& spec, PyObject* cls, const ModuleState& st) noexcept;
Result<EncodeEntry> build_encode_entry(const FieldSpec& spec, PyObject* cls) noexcept;
Arc<DecodeTable> build_decode_table(const Vec<FieldSpec>& specs, PyObject* cls, const ModuleState& st) noexcept;
Result<Arc<EncodeTable>> build_encode_table(Vec<EncodeEntry> entries, PyObject* oneofs_by_local_name,
                                            PyObject* fields_by_name, PyObject* cls,
                                            const Arc<ModuleState>& st) noexcept;

}  // namespace qx
