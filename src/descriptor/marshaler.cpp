#include "descriptor/marshaler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "descriptor/field_spec.h"
#include "module/errors.h"
#include "module/walk.h"
#include "descriptor/well_known.h"
#include "descriptor/key_table.h"

namespace qx {

MessageMarshaler::~MessageMarshaler() {
    delete_object(wkt);
    delete_object(json_keys.load(std::memory_order_acquire));
}

namespace {

void marshaler_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<MarshalerObject*>(self);
    if (o->marshaler) arc_release(std::exchange(o->marshaler, nullptr));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Spec* marshaler_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Entrypoint to native marshaling code.")},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(marshaler_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.MessageMarshaler", sizeof(MarshalerObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return &spec;
}

void member_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<MemberObject*>(self);
    o->slot.~StorageSlot();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Spec* member_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(member_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.Member", sizeof(MemberObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return &spec;
}

const ClassDef kMarshalerDef{"MessageMarshaler", marshaler_spec, nullptr, nullptr};
const ClassDef kMemberDef{"Member", member_spec, nullptr, nullptr};
TypeCell g_marshaler(kMarshalerDef);
TypeCell g_member(kMemberDef);

}  // namespace

TypeCell& message_marshaler_class() noexcept { return g_marshaler; }
TypeCell& member_class() noexcept { return g_member; }

Result<Ref> wrap_marshaler(MessageMarshaler* marshaler) noexcept {
    Result<PyTypeObject*> tp = g_marshaler.require();
    if (!tp.ok()) { arc_release(marshaler); return std::move(tp).error(); }
    PyObject* obj = PyBaseObject_Type.tp_new(tp.value(), empty_tuple(), nullptr);
    if (obj == nullptr) { arc_release(marshaler); return fetch_error(); }
    reinterpret_cast<MarshalerObject*>(obj)->marshaler = marshaler;
    return Ref::steal(obj);
}

namespace {
PyMutex g_kept_lock{};
Vec<MessageMarshaler*>* g_kept = nullptr;  // never released: reachable until exit
}  // namespace

void keep_for_process(MessageMarshaler* m) noexcept {
    m->refcount.fetch_add(1, std::memory_order_relaxed);
    PyMutex_Lock(&g_kept_lock);
    if (g_kept == nullptr) g_kept = new_object<Vec<MessageMarshaler*>>();
    g_kept->push_back(m);
    PyMutex_Unlock(&g_kept_lock);
}

Result<MessageMarshaler*> as_message_marshaler(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(PyTypeObject* tp, g_marshaler.require());
    // The class cannot be subclassed: an exact test suffices.
    if (Py_TYPE(obj) == tp) [[likely]] return reinterpret_cast<MarshalerObject*>(obj)->marshaler;
    return downcast_error(obj, "MessageMarshaler");
}

namespace {

Status add_member(PyObject* dict, PyObject* name, StorageSlot slot, std::uint32_t presence, std::uint32_t number,
                  PyTypeObject* member_tp) noexcept {
    QX_TRY(utf8_of(name));
    PyObject* obj = PyBaseObject_Type.tp_new(member_tp, empty_tuple(), nullptr);
    if (obj == nullptr) return fetch_error();
    Ref holder = Ref::steal(obj);
    auto* m = reinterpret_cast<MemberObject*>(obj);
    ::new (&m->slot) StorageSlot(std::move(slot));
    m->presence = presence;
    m->number = number;
    m->attr = 0;
    return checked_status(PyDict_SetItem(dict, name, obj));
}

// Every JSON name finds its own field, and a field's name only where no
// JSON name has that text, whatever the order of declaration: the JSON
// writer's keys must read back into the fields that wrote them, and
// `json_name = "foo_bar"` on one field may be another field's name.
Status build_name_index(const Vec<FieldSpec>& specs, TextMap<std::uint32_t>& index) noexcept {
    index.reserve(specs.size() * 2);
    for (const FieldSpec& f : specs) {
        QX_TRY_ASSIGN(std::string_view name, utf8_of(f.name.get()));
        index.insert_or_assign(name, f.number);
    }
    for (const FieldSpec& f : specs) {
        QX_TRY_ASSIGN(std::string_view json, utf8_of(f.json_name.get()));
        index.insert_or_assign(json, f.number);
    }
    return ok();
}

Error unknown_default_error(PyObject* key) noexcept {
    PyObject* s = PyObject_Str(key);
    if (s == nullptr) return fetch_error();
    PyObject* text = PyUnicode_FromFormat("default value specified for unknown field %U", s);
    Py_DECREF(s);
    if (text == nullptr) return fetch_error();
    // KeyError's str() would quote the text; the message is its only argument.
    Error e = make_error_obj(PyExc_KeyError, text);
    Py_DECREF(text);
    return e;
}

}  // namespace

Result<const AttrEntry*> find_member(const MessageMarshaler& m, PyObject* name) noexcept {
    if (PyUnicode_CheckExact(name)) [[likely]] {
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(name, &n);
        if (p != nullptr) [[likely]] {
            const std::uint32_t* i = m.member_index.find(std::string_view(p, static_cast<std::size_t>(n)));
            return i ? &m.attrs[*i] : nullptr;
        }
        PyErr_Clear();  // a lone surrogate: no member has it; the dict says so below
    }
    PyObject* member = nullptr;
    int found = PyDict_GetItemRef(m.members.get(), name, &member);
    if (found < 0) return fetch_error();
    if (found == 0) return static_cast<const AttrEntry*>(nullptr);
    Py_DECREF(member);  // the dict keeps it; its entry is the one in attrs
    QX_TRY_ASSIGN(std::string_view key_text, utf8_of(name));
    const std::uint32_t* i = m.member_index.find(key_text);
    return i ? &m.attrs[*i] : nullptr;
}

namespace {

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

void build_walk_plan(MessageMarshaler& m) noexcept {
    // Instances of types with larger numbers have a hashed presence set.
    constexpr std::uint32_t kInlineNumbers = 320;
    // With fewer explicit fields than this, reading the plan costs more than
    // the visits it saves.
    constexpr std::size_t kMinPlanned = 4;
    MessageMarshaler::WalkPlan& plan = m.walk_plan;
    if (m.fields.size() > 64) return;
    std::uint32_t largest = 0;
    for (const Field& f : m.fields) largest = std::max(largest, f.number);
    if (largest >= kInlineNumbers) return;
    plan.position_of.resize(largest + 1, 0xFF);
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
        const Field& f = m.fields[i];
        // A legacy required field is visited always: its absence is an error.
        if (f.rule != WriteRule::ExplicitValue || f.presence != Presence::Explicit || f.walk_offset < 0) {
            plan.always |= std::uint64_t{1} << i;
            continue;
        }
        if (plan.position_of[f.number] != 0xFF) return;  // one number, two fields: every field is visited
        plan.position_of[f.number] = static_cast<std::uint8_t>(i);
        plan.explicit_offsets.push_back(f.walk_offset);
    }
    plan.words = largest / 64 + 1;
    plan.usable = plan.explicit_offsets.size() >= kMinPlanned;
}

void cache_known_names(MessageMarshaler& m) noexcept {
    PyObject* names = m.fields_by_name.get();
    if (!PyDict_CheckExact(names)) return;
    int watcher = names_watcher();
    if (watcher < 0) return;
    if (PyDict_Watch(watcher, names) < 0) {
        PyErr_Clear();
        return;
    }
    std::uint64_t epoch = g_names_epoch.load(std::memory_order_acquire);
    for (std::uint32_t i : m.member_fields) {
        const Field& f = m.fields[i];
        int c = PyDict_Contains(names, f.local_name.get());
        if (c < 0) {
            PyErr_Clear();
            return;
        }
        m.known_names.push_back(MessageMarshaler::KnownName{f.local_name.get(), c == 1});
    }
    m.names_epoch = epoch;
    m.names_cached = true;
}

// The oneof group attributes, in the order of the descriptor's
// `_oneofs_by_local_name`.
Status read_group_slots(MessageMarshaler& m, PyObject* oneofs, PyObject* cls) noexcept {
    if (!PyDict_Check(oneofs)) return downcast_error(oneofs, "dict");
    QX_TRY_ASSIGN(Ref keys, checked(PyDict_Keys(oneofs)));
    return for_each_list_item(keys.get(), [&](PyObject* key) -> Status {
        if (!PyUnicode_Check(key)) return downcast_error(key, "str");
        QX_TRY_ASSIGN(StorageSlot slot, resolve_slot(cls, key));
        m.group_slots.push_back(std::move(slot));
        m.group_names.push_back(Ref::borrow(key));
        return ok();
    });
}

#ifdef Py_GIL_DISABLED
// Every new message takes a reference to each default object of its class.
// On a free-threaded build a reference taken by a thread other than the
// object's maker is an atomic add on its one shared count: the 0.0 of every
// float field would be a cache line that every thread making messages
// contends for, thousands of times in one parse of a large message. The
// image holds immortal floats instead, whose references touch nothing: one
// per distinct value (by its bits) for the whole process, never freed, and
// there are only a handful (the zero of every float field, and the
// explicit defaults of proto2 fields). Anything else is taken as it is.
PyObject* contention_free_default(PyObject* v) noexcept {
    if (!PyFloat_CheckExact(v)) return v;
    double d = PyFloat_AS_DOUBLE(v);
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    static PyMutex mutex;
    static constinit Vec<std::pair<std::uint64_t, PyObject*>>* made = nullptr;
    PyMutex_Lock(&mutex);
    PyObject* found = v;
    if (made == nullptr) made = new (std::nothrow) Vec<std::pair<std::uint64_t, PyObject*>>();
    if (made != nullptr) {
        auto it = std::find_if(made->begin(), made->end(), [&](const auto& e) { return e.first == bits; });
        if (it != made->end()) {
            found = it->second;
        } else if (PyObject* f = PyFloat_FromDouble(d); f != nullptr) {
            // Made by this thread, so this makes it immortal (documented for
            // the free-threaded build: a count above UINT32_MAX).
            Py_SET_REFCNT(f, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
            made->emplace_back(bits, f);
            found = f;
        } else {
            PyErr_Clear();  // the class's own object serves as well
        }
    }
    PyMutex_Unlock(&mutex);
    return found;
}
#else
// With the GIL no two threads take references at once.
PyObject* contention_free_default(PyObject* v) noexcept { return v; }
#endif

// The members of each group: the fields whose oneof is named by the group's
// key, found once so that the oneof check tests a name against these alone.
void index_group_members(MessageMarshaler& m) noexcept {
    m.member_start.reserve(m.group_names.size() + 1);
    for (const Ref& group : m.group_names) {
        m.member_start.push_back(static_cast<std::uint32_t>(m.member_fields.size()));
        for (std::size_t i = 0; i < m.fields.size(); ++i) {
            const Field& f = m.fields[i];
            if (f.in_oneof() && PyUnicode_Compare(f.group_name.get(), group.get()) == 0) {
                m.member_fields.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    m.member_start.push_back(static_cast<std::uint32_t>(m.member_fields.size()));
}

void build_default_image(MessageMarshaler& m) noexcept {
    MessageMarshaler::DefaultImage& img = m.image;
    auto offset = [&](std::uint32_t attr) { return m.attrs[attr].slot.byte_offset(); };
    auto in_slot = [&](std::uint32_t attr) { return m.attrs[attr].slot.kind() == StorageSlot::Kind::Offset; };
    for (const DefaultEntry& d : m.defaults) {
        if (!in_slot(d.attr)) return;
        img.values.emplace_back(offset(d.attr), contention_free_default(d.value.get()));
    }
    for (std::uint32_t a : m.list_attrs) {
        if (!in_slot(a)) return;
        img.lists.push_back(offset(a));
    }
    for (std::uint32_t a : m.map_attrs) {
        if (!in_slot(a)) return;
        img.maps.push_back(offset(a));
    }
    img.usable = true;
}

}  // namespace

// Any change to a watched `_fields_by_name` dict moves this on, and with it
// every type's cached answers are stale.
std::atomic<std::uint64_t> g_names_epoch{0};

int fields_by_name_contains(const MessageMarshaler& m, PyObject* field) noexcept {
    if (m.names_cached && g_names_epoch.load(std::memory_order_relaxed) == m.names_epoch) {
        for (const MessageMarshaler::KnownName& k : m.known_names) {
            if (k.name == field) return k.contained ? 1 : 0;
        }
    }
    PyObject* names = m.fields_by_name.get();
    return PyDict_CheckExact(names) ? PyDict_Contains(names, field) : PySequence_Contains(names, field);
}

Result<Arc<MessageMarshaler>> build_marshaler(PyObject* d, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(Ref t, get_attr(d, *st, Name::type));
    if (!PyType_Check(t.get())) return downcast_error(t.get(), "type");
    PyObject* cls = t.get();
    QX_TRY_ASSIGN(Ref type_name, get_attr(d, *st, Name::type_name));
    if (!PyUnicode_Check(type_name.get())) return downcast_error(type_name.get(), "str");
    QX_TRY_ASSIGN(std::string_view full_name, utf8_of(type_name.get()));
    QX_TRY_ASSIGN(Ref fields, get_attr(d, *st, Name::fields));
    if (!PyList_Check(fields.get())) return downcast_error(fields.get(), "list");

    Vec<FieldSpec> specs;
    QX_TRY(for_each_list_item(fields.get(), [&](PyObject* item) -> Status {
        QX_TRY_ASSIGN(FieldSpec f, read_field_spec(item, st));
        specs.push_back(std::move(f));
        return ok();
    }));

    auto m = make_arc<MessageMarshaler>();
    // The table points into the list: it is filled once, at its final size.
    m->fields.reserve(specs.size());
    for (const FieldSpec& f : specs) QX_TRY(build_field(f, cls, *st, m->fields.emplace_back()));
    build_field_table(m->table, m->fields);
    build_walk_plan(*m);
    QX_TRY_ASSIGN(m->fields_by_name, get_attr(d, *st, Name::_fields_by_name));
    for (const FieldSpec& f : specs) QX_TRY(utf8_of(f.local_name.get()));
    {
        QX_TRY_ASSIGN(Ref oneofs, get_attr(d, *st, Name::_oneofs_by_local_name));
        QX_TRY(read_group_slots(*m, oneofs.get(), cls));
    }
    index_group_members(*m);
    if (!m->group_slots.empty()) cache_known_names(*m);
    QX_TRY_ASSIGN(m->wkt, detect_well_known_type(d, specs, m->fields, *st));
    QX_TRY(build_name_index(specs, m->name_index));
    for (Field& f : m->fields) QX_TRY(build_json_keys(f));
    for (const FieldSpec& f : specs) m->largest_number = std::max(m->largest_number, f.number);

    QX_TRY_ASSIGN(PyTypeObject* member_tp, g_member.require());
    QX_TRY_ASSIGN(m->members, checked(PyDict_New()));
    for (const FieldSpec& f : specs) {
        if (f.kind.singular() && f.kind.oneof_group) {
            PyObject* group = f.kind.oneof_group.get();
            QX_TRY_ASSIGN(StorageSlot slot, resolve_slot(cls, group));
            QX_TRY(add_member(m->members.get(), group, std::move(slot), 0, 0, member_tp));
        } else {
            bool marks = f.requires_presence;
            QX_TRY_ASSIGN(StorageSlot slot, resolve_slot(cls, f.local_name.get()));
            QX_TRY(add_member(m->members.get(), f.local_name.get(), std::move(slot), marks ? 1 : 0,
                              marks ? f.number : 0, member_tp));
        }
    }
    {
        // The dict is private to this build: no other thread can see it yet.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(m->members.get(), &pos, &key, &value)) {
            if (!is_instance_of(value, member_tp)) return downcast_error(value, "Member");
            auto* mo = reinterpret_cast<MemberObject*>(value);
            QX_TRY_ASSIGN(std::string_view key_text, utf8_of(key));
            mo->attr = static_cast<std::uint32_t>(m->attrs.size());
            m->member_index.insert_or_assign(key_text, mo->attr);
            m->attrs.push_back(AttrEntry{mo->slot, mo->presence, mo->number});
        }
        m->attrs_in_slots = true;
        for (const AttrEntry& a : m->attrs) m->attrs_in_slots &= a.slot.kind() == StorageSlot::Kind::Offset;
    }
    QX_TRY_ASSIGN(Ref defaults, get_attr(d, *st, Name::_defaults));
    if (!PyList_Check(defaults.get())) return downcast_error(defaults.get(), "list");
    QX_TRY(for_each_list_item(defaults.get(), [&](PyObject* item) -> Status {
        // item[0] and item[1]: a tuple, a list or any mapping with those keys.
        QX_TRY_ASSIGN(Ref zero, checked(PyLong_FromLong(0)));
        QX_TRY_ASSIGN(Ref one, checked(PyLong_FromLong(1)));
        QX_TRY_ASSIGN(Ref key, checked(PyObject_GetItem(item, zero.get())));
        QX_TRY_ASSIGN(Ref value, checked(PyObject_GetItem(item, one.get())));
        PyObject* member = nullptr;
        int found = PyDict_GetItemRef(m->members.get(), key.get(), &member);
        if (found < 0) return fetch_error();
        if (found == 0) return unknown_default_error(key.get());
        Ref member_ref = Ref::steal(member);
        std::uint32_t attr = reinterpret_cast<MemberObject*>(member)->attr;
        if (PyList_Check(value.get())) m->list_attrs.push_back(attr);
        else if (PyDict_Check(value.get())) m->map_attrs.push_back(attr);
        else m->defaults.push_back(DefaultEntry{attr, std::move(value)});
        return ok();
    }));
    build_default_image(*m);
    m->cls = std::move(t);
    m->full_name.assign(full_name.data(), full_name.size());
    m->state = st;
    return m;
}

namespace {

// Threads that prepare the same new class at once each build a marshaler;
// the class is checked again and given one under this lock, so the first
// stored stays and every later thread drops its own. A dropped marshaler
// was never reachable from the class: no handle resolved to it, so nothing
// keeps it in a reference cycle. Waiting for the lock detaches the thread.
PyMutex publish_lock{};
// Set while this thread holds the lock: a store that re-enters through a
// metaclass hook must not wait for itself.
thread_local bool publishing = false;

// Stores `obj` as the class's _ext_marshaler unless it has one by now; the
// caller's reference to an unused `obj` goes after the lock is let go.
Status publish_marshaler(PyObject* cls, PyObject* name, PyObject* obj) noexcept {
    const bool outer = !publishing;
    if (outer) {
        PyMutex_Lock(&publish_lock);
        publishing = true;
    }
    PyObject* existing = nullptr;
    int r = PyObject_GetOptionalAttr(cls, name, &existing);
    Py_XDECREF(existing);
    Status st;
    if (r < 0) {
        st = fetch_error();
    } else if (r == 0) {
        st = set_class_attr(cls, name, obj);
        if (st.ok()) keep_for_process(reinterpret_cast<MarshalerObject*>(obj)->marshaler);
    }
    if (outer) {
        publishing = false;
        PyMutex_Unlock(&publish_lock);
    }
    return st;
}

}  // namespace

Status initialize_message_type(PyObject* message_type) noexcept {
    QX_TRY_ASSIGN(Arc<ModuleState> st, module_state());
    PyObject* existing = nullptr;
    int r = PyObject_GetOptionalAttr(message_type, st->name(Name::_ext_marshaler), &existing);
    if (r < 0) return fetch_error();
    if (r == 1) { Py_DECREF(existing); return ok(); }
    QX_TRY_ASSIGN(Ref desc, get_attr(message_type, *st, Name::_desc));
    QX_TRY_ASSIGN(Arc<MessageMarshaler> m, build_marshaler(desc.get(), st));
    QX_TRY_ASSIGN(Ref obj, wrap_marshaler(m.release()));
    return publish_marshaler(message_type, st->name(Name::_ext_marshaler), obj.get());
}

}  // namespace qx
