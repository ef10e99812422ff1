// The per-field record of a message type and the lookup of a field by its
// number. One Field per entry of the descriptor's `fields`, in that order,
// serves both directions of both codecs: the parsers find it by number, the
// encoders and the JSON writer walk the list. Built once while the class is
// prepared, then only read.
#pragma once

#include <cstdint>

#include "descriptor/handles.h"
#include "descriptor/kinds.h"
#include "module/alloc.h"
#include "module/flat_map.h"
#include "module/json_text.h"
#include "module/storage.h"
#include "module/wire.h"

namespace qx {

enum class FieldKind : std::uint8_t { Single = 0, List = 1, Map = 2 };

// Which case of the presence rule for writing decides for a field, fixed by
// its presence, kind and value kind when the class is prepared, so that the
// rule is one dispatch per field.
enum class WriteRule : std::uint8_t {
    // Implicit presence (these first, as one range):
    ImplicitFloat,    // double, float: the value's bits are not all zero
    ImplicitString,   // string, bytes, bool, integers: the value is true
    ImplicitBytes,
    ImplicitBool,
    ImplicitInteger,
    ImplicitEnum,     // not equal to the enum's default member
    ImplicitMessage,  // not None
    ImplicitList,     // not empty
    ImplicitMap,
    // Explicit presence or legacy required:
    ExplicitMessage,  // a message by None,
    ExplicitValue,    // anything else by the presence set
    OneofMember,      // written when its group holds a Oneof naming it
};

constexpr bool implicit_rule(WriteRule r) noexcept { return r <= WriteRule::ImplicitMap; }

struct Field {
    // What the walks and the parser read for every field comes first.
    std::uint32_t number = 0;
    std::uint32_t tag = 0;              // number << 3 | expected wire type
    FieldKind kind = FieldKind::Single;
    Presence presence = Presence::Implicit;
    std::uint8_t expected_wire = 0;     // as declared: 2 for a packed list and for a map
    std::uint8_t tag_len = 0;           // the tag as a varint: 1 to 5 bytes
    std::uint8_t tag_bytes[5] = {};
    bool marks_presence = false;        // single outside a oneof, presence not implicit: a store marks the number
    bool packable = false;              // list: elements may arrive as one packed run
    bool packed = false;                // list: written as one packed run
    std::uint8_t element_wire = 0;      // list: the wire type of one unpacked element
    ScalarType key = ScalarType::Double;  // map: the key type
    WriteRule rule = WriteRule::ImplicitString;
    // The __slots__ member the writers read for this field (its group's for
    // a oneof member), or -1 when that attribute lives elsewhere.
    std::int32_t walk_offset = -1;
    StorageSlot slot;                   // the field's own attribute
    StorageSlot group_slot;             // a oneof member: its group's attribute
    ElementKind elem;                   // a single field's kind, a list's element, a map's value
    std::uint32_t end_tag = 0;          // a delimited message: number << 3 | 4
    std::uint32_t key_tag = 0;          // map: the tags of key and value inside an entry
    std::uint32_t value_tag = 0;
    RawString local_name_text;          // a Oneof names its member by this text
    Ref local_name;                     // str: the attribute name, a decoded Oneof's `field`
    Ref name;                           // str: the Protocol Buffers name (field errors, JSON with proto names)
    Ref json_name;                      // str: the JSON name (none for a map's value field)
    Ref group_name;                     // str: the oneof's local name, for a member
    JsonKey json_key;                   // JSON member keys: by json_name, and by name
    JsonKey name_key;                   //   (with use_proto_field_name)
    Box<Field> map_value;               // map: field 2 of an entry
    Ref key_default;                    // map: what a missing key or value becomes
    Ref value_default;

    bool is_message() const noexcept { return elem.tag == ElementKind::Tag::Message; }
    bool in_oneof() const noexcept { return !group_slot.is_none(); }

    Field() = default;
    Field(Field&&) noexcept = default;
    Field& operator=(Field&&) noexcept = default;
    Field(const Field&) = delete;
};

// Field lookup by number: a dense array of (largest number + 1) slots when
// the largest number is at most 16 or the numbers fill at least 80% of that
// range (one bounds test and an index per tag), else a hash table.
class FieldTable {
public:
    FieldTable() = default;
    FieldTable(const FieldTable&) = delete;
    ~FieldTable();

    static bool choose_dense(std::size_t n, std::uint32_t m) noexcept {
        if (n == 0 || m <= 16) return true;
        return 5 * static_cast<std::uint64_t>(n) >= 4 * (static_cast<std::uint64_t>(m) + 1);
    }

    void init(std::size_t n, std::uint32_t largest) noexcept;
    // The later of two fields with one number wins.
    void put(const Field* field) noexcept;

    const Field* lookup(std::uint32_t number) const noexcept {
        if (dense_) return number < size_ ? dense_slots_[number] : nullptr;
        const Field* const* p = hashed_.find(number);
        return p ? *p : nullptr;
    }

    bool is_dense() const noexcept { return dense_; }
    std::uint32_t slot_count() const noexcept { return size_; }

private:
    bool dense_ = true;
    std::uint32_t size_ = 0;
    const Field** dense_slots_ = nullptr;
    U32Map<const Field*> hashed_;
};

// The default value of a scalar type, as a new reference (a float is a new
// object, which may fail to be made).
Result<Ref> scalar_default(ScalarType t) noexcept;

// Fills `f`, a new Field, from one FieldSpec, or returns the error of
// looking up its attributes on the class or of making its defaults (`f` is
// then to be dropped). Filled in place: a Field is large, and a class has
// one per field. A local name that cannot be encoded as UTF-8 leaves its
// text empty here; the marshaler build reports it in its turn.
Status build_field(const FieldSpec& spec, PyObject* cls, const ModuleState& st, Field& f) noexcept;

// The JSON member keys of a field (none for a map's value field).
Status build_json_keys(Field& field) noexcept;

// The lookup over a finished field list, which must not move afterwards.
void build_field_table(FieldTable& table, const Vec<Field>& fields) noexcept;

}  // namespace qx
