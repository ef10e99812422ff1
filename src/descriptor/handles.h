// The shared records that fields of other types refer to: a MessageHandle
// per message class (resolved to its MessageMarshaler on first use) and an
// EnumTable per enum class. Both are cached on the class as _ext_value_type.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "module/alloc.h"
#include "module/flat_map.h"
#include "module/once.h"
#include "module/pyref.h"
#include "module/state.h"
#include "module/type_cell.h"

namespace qx {

struct MessageMarshaler;

struct MessageHandle : Shared {
    Ref cls;
    Arc<ModuleState> state;
    OnceCell<MessageMarshaler> resolved{"a message type's marshaler"};

    MessageHandle(Ref c, Arc<ModuleState> s) noexcept : cls(std::move(c)), state(std::move(s)) {}
    ~MessageHandle();
};

// The class's MessageMarshaler, borrowed for as long as the handle lives.
Result<MessageMarshaler*> resolve_handle_slow(MessageHandle& h) noexcept;

inline Result<MessageMarshaler*> resolve_handle(MessageHandle& h) noexcept {
    if (MessageMarshaler* m = h.resolved.get()) return m;
    return resolve_handle_slow(h);
}

struct EnumTable : Shared {
    U32Map<PyObject*> members_by_number;     // number -> member (owned)
    U32Map<PyObject*> json_names_by_number;  // number -> str (owned)
    TextMap<std::int32_t> numbers_by_name;
    Ref default_member;
    Ref enum_class;
    Ref full_name;
    bool open = false;
    bool is_null_value = false;

    PyObject* member(std::int32_t number) const noexcept {
        PyObject* const* p = members_by_number.find(static_cast<std::uint32_t>(number));
        return p ? *p : nullptr;
    }
    PyObject* json_name(std::int32_t number) const noexcept {
        PyObject* const* p = json_names_by_number.find(static_cast<std::uint32_t>(number));
        return p ? *p : nullptr;
    }
    ~EnumTable();
};

// The unpublished native classes whose objects carry one counted reference
// to a MessageHandle (cached on message classes as _ext_value_type) or to an
// EnumTable (cached on enum classes).
struct DescMessageObject {
    PyObject_HEAD
    MessageHandle* handle;
};

struct DescEnumObject {
    PyObject_HEAD
    EnumTable* table;
};

TypeCell& desc_message_class() noexcept;
TypeCell& desc_enum_class() noexcept;

Result<Arc<MessageHandle>> message_handle_for(PyObject* message_desc, const Arc<ModuleState>& st) noexcept;
Result<Arc<EnumTable>> enum_table_for(PyObject* enum_desc, const Arc<ModuleState>& st) noexcept;

// UTF-8 view of a str, or the interpreter's encoding error.
Result<std::string_view> utf8_of(PyObject* str) noexcept;

// An ordinary attribute set on a class. type.__setattr__ reports a class
// dict that cannot take one more entry (out of memory) as AttributeError
// "type object '{}' has no attribute '{}'", the MemoryError lost. With the
// plain metaclass, which has none of the names stored here, nothing else
// gives that error, and it is returned as the MemoryError it is.
Status set_class_attr(PyObject* cls, PyObject* name, PyObject* value) noexcept;

}  // namespace qx
