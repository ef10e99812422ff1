#include "descriptor/tables.h"

#include <algorithm>
#include <atomic>

#include "module/errors.h"

namespace qx {

FieldEntry::~FieldEntry() { delete_object(map); }

FieldTable::~FieldTable() {
    if (dense_) {
        for (std::uint32_t i = 0; i < size_; ++i) delete_object(dense_slots_[i]);
        if (dense_slots_) raw_free(dense_slots_, size_ * sizeof(FieldEntry*), alignof(FieldEntry*));
    } else {
        hashed_.for_each([](std::uint32_t, FieldEntry* e) { delete_object(e); });
    }
}

void FieldTable::init(std::size_t n, std::uint32_t largest) noexcept {
    dense_ = choose_dense(n, largest);
    if (dense_) {
        size_ = n == 0 ? 1 : largest + 1;
        dense_slots_ = static_cast<FieldEntry**>(alloc_zeroed_or_die(size_ * sizeof(FieldEntry*), alignof(FieldEntry*)));
    } else {
        size_ = 0;
        hashed_.reserve(n);
    }
}

void FieldTable::put(FieldEntry* entry) noexcept {
    if (dense_) {
        FieldEntry*& slot = dense_slots_[entry->number];
        delete_object(slot);
        slot = entry;
    } else {
        bool replaced = false;
        FieldEntry** slot = hashed_.insert_or_assign(entry->number, nullptr, &replaced);
        if (replaced) delete_object(*slot);
        *slot = entry;
    }
}

Ref scalar_default(ScalarType t) noexcept {
    switch (t) {
        case ScalarType::Double:
        case ScalarType::Float:
            return Ref::steal(PyFloat_FromDouble(0.0));
        case ScalarType::Bool:
            return Ref::borrow(Py_False);
        case ScalarType::String:
            return Ref::steal(PyUnicode_New(0, 0));
        case ScalarType::Bytes:
            return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        default:
            return Ref::steal(PyLong_FromLong(0));
    }
}

namespace {

RawString utf8_text_or_empty(PyObject* str) noexcept {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p == nullptr) { PyErr_Clear(); return RawString(); }
    return RawString(p, static_cast<std::size_t>(n));
}

ElementKind element_of(const ValueKind& k) noexcept { return k.elem; }

}  // namespace

FieldEntry* build_field_entry(const FieldSpec& spec, PyObject* cls, const ModuleState& st) noexcept {
    auto* e = new_object<FieldEntry>();
    const ValueKind& k = spec.kind;
    e->elem = element_of(k);
    e->local_name_text = utf8_text_or_empty(spec.local_name.get());
    e->local_name_obj = spec.local_name;
    e->name_obj = spec.name;
    if (k.singular() && k.oneof_group) e->group_name_obj = k.oneof_group;
    e->slot = resolve_slot(cls, spec.local_name.get());
    switch (k.tag) {
        case ValueKind::Tag::Scalar:
        case ValueKind::Tag::Message:
        case ValueKind::Tag::Enum:
            e->kind = FieldKind::Single;
            if (k.oneof_group) {
                e->group_slot = resolve_slot(cls, k.oneof_group.get());
                e->kind_byte = 0;
            } else {
                e->kind_byte = spec.presence != Presence::Implicit ? 1 : 0;
            }
            break;
        case ValueKind::Tag::List:
            e->kind = FieldKind::List;
            e->kind_byte = k.elem.wire_type();
            e->packable = (k.elem.tag == ElementKind::Tag::Enum ||
                           (k.elem.tag == ElementKind::Tag::Scalar && scalar_packable(k.elem.scalar)))
                              ? 1 : 0;
            break;
        case ValueKind::Tag::Map: {
            e->kind = FieldKind::Map;
            e->kind_byte = static_cast<std::uint8_t>(k.key);
            auto* m = new_object<MapInfo>();
            m->key_default = scalar_default(k.key);
            FieldEntry& v = m->value_entry;
            PyObject* value_name = st.name(Name::value);
            v.slot = StorageSlot::named(value_name);
            v.local_name_text = "value";
            v.kind = FieldKind::Single;
            v.kind_byte = 0;
            v.elem = k.elem;
            v.local_name_obj = Ref::borrow(value_name);
            v.name_obj = Ref::borrow(value_name);
            v.number = 2;
            switch (k.elem.tag) {
                case ElementKind::Tag::Scalar:
                    v.expected_wire = scalar_wire_type(k.elem.scalar);
                    m->value_default = scalar_default(k.elem.scalar);
                    break;
                case ElementKind::Tag::Enum:
                    v.expected_wire = kWireVarint;
                    m->value_default = k.elem.enum_table->default_member;
                    break;
                case ElementKind::Tag::Message:
                    v.expected_wire = kWireLen;
                    m->value_default = Ref::borrow(Py_None);
                    break;
            }
            e->map = m;
            break;
        }
    }
    e->number = spec.number;
    e->expected_wire = spec.wire_type;
    return e;
}

Arc<DecodeTable> build_decode_table(const Vec<FieldSpec>& specs, PyObject* cls, const ModuleState& st) noexcept {
    auto t = make_arc<DecodeTable>();
    t->cls = Ref::borrow(cls);
    std::uint32_t largest = 0;
    if (!specs.empty()) {
        Vec<std::uint32_t> numbers;
        numbers.reserve(specs.size());
        for (const FieldSpec& s : specs) numbers.push_back(s.number);
        std::sort(numbers.begin(), numbers.end());
        largest = numbers.back();
    }
    t->table.init(specs.size(), largest);
    for (const FieldSpec& s : specs) t->table.put(build_field_entry(s, cls, st));
    return t;
}

namespace {

ValueWriter writer_for(const ElementKind& e, std::uint32_t end_tag) noexcept {
    ValueWriter w;
    switch (e.tag) {
        case ElementKind::Tag::Scalar:
            w.mode = WriterMode::Scalar;
            w.detail = static_cast<std::uint32_t>(e.scalar);
            break;
        case ElementKind::Tag::Message:
            w.mode = e.delimited ? WriterMode::MessageDelimited : WriterMode::MessageLen;
            w.detail = end_tag;
            w.handle = e.handle;
            break;
        case ElementKind::Tag::Enum:
            w.mode = WriterMode::Enum;
            w.enum_table = e.enum_table;
            break;
    }
    return w;
}

}  // namespace

Result<EncodeEntry> build_encode_entry(const FieldSpec& spec, PyObject* cls) noexcept {
    EncodeEntry e;
    const ValueKind& k = spec.kind;
    std::uint32_t end_tag = make_tag(spec.number, kWireEndGroup);
    switch (k.tag) {
        case ValueKind::Tag::Scalar:
        case ValueKind::Tag::Message:
        case ValueKind::Tag::Enum:
            e.writer = writer_for(k.elem, end_tag);
            e.kind = FieldKind::Single;
            break;
        case ValueKind::Tag::List:
            e.writer = writer_for(k.elem, end_tag);
            e.kind = FieldKind::List;
            e.packed = k.packed ? 1 : 0;
            break;
        case ValueKind::Tag::Map: {
            // A message value is written length-prefixed, never as a group.
            ElementKind value_elem = k.elem;
            value_elem.delimited = false;
            e.writer = writer_for(value_elem, make_tag(2, kWireEndGroup));
            e.kind = FieldKind::Map;
            e.key.writer.mode = WriterMode::Scalar;
            e.key.writer.detail = static_cast<std::uint32_t>(k.key);
            e.key.tag = make_tag(1, scalar_wire_type(k.key));
            e.value.writer = e.writer;
            std::uint8_t vw = value_elem.tag == ElementKind::Tag::Scalar ? scalar_wire_type(value_elem.scalar)
                              : value_elem.tag == ElementKind::Tag::Enum ? kWireVarint
                                                                          : kWireLen;
            e.value.tag = make_tag(2, vw);
            break;
        }
    }
    e.tag = make_tag(spec.number, spec.wire_type);
    if (k.singular() && k.oneof_group) e.group_slot = resolve_slot(cls, k.oneof_group.get());
    e.slot = resolve_slot(cls, spec.local_name.get());
    QX_TRY_ASSIGN(std::string_view text, utf8_of(spec.local_name.get()));
    e.local_name_text.assign(text.data(), text.size());
    e.name_obj = spec.name;
    e.json_name_obj = spec.json_name;
    e.local_name_obj = spec.local_name;
    e.number = spec.number;
    e.presence = spec.presence;
    return e;
}

namespace {

EncodeStep encode_step(const EncodeEntry& e) noexcept {
    EncodeStep s;
    s.tag_len = static_cast<std::uint8_t>(encode_varint(s.tag, e.tag));
    s.number = e.number;
    if (e.group_slot.kind() == StorageSlot::Kind::Offset && e.kind == FieldKind::Single &&
        e.group_slot.byte_offset() <= INT32_MAX) {
        s.op = EncodeOp::OneofMember;
        s.offset = static_cast<std::int32_t>(e.group_slot.byte_offset());
        if (e.writer.mode == WriterMode::Scalar) s.scalar = static_cast<std::uint8_t>(e.writer.scalar());
        return s;
    }
    if (e.slot.kind() != StorageSlot::Kind::Offset || !e.group_slot.is_none() || e.byte_offset_too_large()) return s;
    s.offset = static_cast<std::int32_t>(e.slot.byte_offset());
    if (e.presence == Presence::LegacyRequired) return s;
    switch (e.kind) {
        case FieldKind::List:
            if (e.presence == Presence::Implicit) s.op = EncodeOp::List;
            return s;
        case FieldKind::Map:
            if (e.presence == Presence::Implicit) s.op = EncodeOp::Map;
            return s;
        case FieldKind::Single:
            break;
    }
    switch (e.writer.mode) {
        case WriterMode::Scalar:
            s.op = e.presence == Presence::Implicit ? EncodeOp::ScalarImplicit : EncodeOp::ScalarExplicit;
            s.scalar = static_cast<std::uint8_t>(e.writer.scalar());
            break;
        case WriterMode::Enum:
            s.op = EncodeOp::Enum;
            break;
        case WriterMode::MessageLen:
            s.op = EncodeOp::Message;
            break;
        case WriterMode::MessageDelimited:
            s.op = EncodeOp::Group;
            break;
    }
    return s;
}

}  // namespace

namespace {

// Any change to a watched `_fields_by_name` dict moves this on, and with it
// every table's cached answers are stale.
std::atomic<std::uint64_t> g_names_epoch{0};
std::atomic<int> g_names_watcher{-2};  // -2: not registered yet, -1: unavailable

int on_names_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    g_names_epoch.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int names_watcher() noexcept {
    int id = g_names_watcher.load(std::memory_order_acquire);
    if (id != -2) return id;
    int mine = PyDict_AddWatcher(on_names_changed);
    if (mine < 0) PyErr_Clear();  // all watcher ids taken: no caching
    int expected = -2;
    if (!g_names_watcher.compare_exchange_strong(expected, mine < 0 ? -1 : mine, std::memory_order_acq_rel)) {
        if (mine >= 0) PyDict_ClearWatcher(mine);
        return expected;
    }
    return mine < 0 ? -1 : mine;
}

void cache_known_names(EncodeTable& t) noexcept {
    PyObject* names = t.fields_by_name.get();
    if (!PyDict_CheckExact(names)) return;
    int watcher = names_watcher();
    if (watcher < 0) return;
    if (PyDict_Watch(watcher, names) < 0) {
        PyErr_Clear();
        return;
    }
    std::uint64_t epoch = g_names_epoch.load(std::memory_order_acquire);
    for (const EncodeEntry& e : t.entries) {
        if (e.group_slot.is_none()) continue;
        int c = PyDict_Contains(names, e.local_name_obj.get());
        if (c < 0) {
            PyErr_Clear();
            return;
        }
        t.known_names.push_back(EncodeTable::KnownName{e.local_name_obj.get(), c == 1});
    }
    t.names_epoch = epoch;
    t.names_cached = true;
}

}  // namespace

int fields_by_name_contains(const EncodeTable& table, PyObject* field) noexcept {
    if (table.names_cached && g_names_epoch.load(std::memory_order_relaxed) == table.names_epoch) {
        for (const EncodeTable::KnownName& k : table.known_names) {
            if (k.name == field) return k.contained ? 1 : 0;
        }
    }
    PyObject* names = table.fields_by_name.get();
    return PyDict_CheckExact(names) ? PyDict_Contains(names, field) : PySequence_Contains(names, field);
}

Result<Arc<EncodeTable>> build_encode_table(Vec<EncodeEntry> entries, PyObject* oneofs, PyObject* fields_by_name,
                                            PyObject* cls, const Arc<ModuleState>& st) noexcept {
    if (!PyDict_Check(oneofs)) return downcast_error(oneofs, "dict");
    QX_TRY_ASSIGN(Ref keys, checked(PyDict_Keys(oneofs)));
    Vec<StorageSlot> group_slots;
    Py_ssize_t start_len = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* key = nullptr;
        Py_BEGIN_CRITICAL_SECTION(keys.get());
        if (i < start_len && i < PyList_GET_SIZE(keys.get())) key = Py_NewRef(PyList_GET_ITEM(keys.get(), i));
        Py_END_CRITICAL_SECTION();
        if (key == nullptr) break;
        Ref k = Ref::steal(key);
        if (!PyUnicode_Check(key)) return downcast_error(key, "str");
        group_slots.push_back(resolve_slot(cls, key));
    }
    auto t = make_arc<EncodeTable>();
    t->cls = Ref::borrow(cls);
    t->entries = std::move(entries);
    t->steps.reserve(t->entries.size());
    for (const EncodeEntry& e : t->entries) {
        t->steps.push_back(encode_step(e));
        if (e.presence != Presence::Implicit && e.kind == FieldKind::Single) t->any_explicit = true;
    }
    t->group_slots = std::move(group_slots);
    t->fields_by_name = Ref::borrow(fields_by_name);
    if (!t->group_slots.empty()) cache_known_names(*t);
    t->state = st;
    return t;
}

}  // namespace qx
