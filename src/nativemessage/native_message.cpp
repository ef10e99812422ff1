#include "nativemessage/native_message.h"

#include <cstddef>

#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "module/once.h"
#include "oneof/oneof.h"

namespace qx {

Result<ModuleState*> module_state_ref() noexcept {
    // module_state() hands out a counted reference; the cell keeps one for
    // the life of the process, so dropping ours at once leaves a pointer
    // that stays valid without counting on the hot path.
    static std::atomic<ModuleState*> cached{nullptr};
    if (ModuleState* s = cached.load(std::memory_order_acquire)) return s;
    QX_TRY_ASSIGN(Arc<ModuleState> st, module_state());
    ModuleState* p = st.get();
    cached.store(p, std::memory_order_release);
    return p;
}

namespace {

Status check_fits(PyObject* message, const MessageMarshaler& m) noexcept {
    // The marshaler's offset slots fit only instances of its own class.
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(m.cls.get());
    if (Py_TYPE(message) == cls || PyType_IsSubtype(Py_TYPE(message), cls)) return ok();
    return downcast_error(message, cls);
}

}  // namespace

namespace {

// The last answers of class_marshaler on this thread, by class.
struct ClassMarshalerCache {
    struct Entry {
        PyTypeObject* tp = nullptr;
        unsigned int version = 0;
        MessageMarshaler* m = nullptr;
    };
    static constexpr std::size_t kSize = 64;
    Entry entries[kSize];
    static std::size_t slot(PyTypeObject* tp) noexcept {
        return (reinterpret_cast<std::uintptr_t>(tp) >> 4) & (kSize - 1);
    }
};
thread_local ClassMarshalerCache t_class_marshalers;

unsigned int version_tag(PyTypeObject* tp) noexcept { return __atomic_load_n(&tp->tp_version_tag, __ATOMIC_ACQUIRE); }

}  // namespace

template <bool kOptional>
Result<MessageMarshaler*> class_marshaler(PyObject* cls) noexcept {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    // With the plain metaclass the lookup reads the classes' own dicts
    // alone, which a version tag covers; another metaclass may answer
    // otherwise (descriptors, __getattribute__), so it is asked every time.
    const bool cacheable = Py_TYPE(cls) == &PyType_Type;
    unsigned int version = 0;
    if (cacheable) {
        version = version_tag(tp);
        const ClassMarshalerCache::Entry& e = t_class_marshalers.entries[ClassMarshalerCache::slot(tp)];
        if (version != 0 && e.tp == tp && e.version == version) [[likely]] return e.m;
        if (version == 0 && PyUnstable_Type_AssignVersionTag(tp)) version = version_tag(tp);
    }
    QX_TRY_ASSIGN(ModuleState* st, module_state_ref());
    PyObject* found = nullptr;
    if constexpr (kOptional) {
        int r = PyObject_GetOptionalAttr(cls, st->name(Name::_ext_marshaler), &found);
        if (r < 0) return fetch_error();
        if (r == 0) return static_cast<MessageMarshaler*>(nullptr);
    } else {
        found = PyObject_GetAttr(cls, st->name(Name::_ext_marshaler));
        if (found == nullptr) return fetch_error();
    }
    Ref holder = Ref::steal(found);
    QX_TRY_ASSIGN(MessageMarshaler* m, as_message_marshaler(found));
    // Unchanged meanwhile: the answer holds for this version of the class.
    if (cacheable && version != 0 && version_tag(tp) == version) {
        t_class_marshalers.entries[ClassMarshalerCache::slot(tp)] = {tp, version, m};
    }
    return m;
}

template Result<MessageMarshaler*> class_marshaler<true>(PyObject*) noexcept;
template Result<MessageMarshaler*> class_marshaler<false>(PyObject*) noexcept;

Result<MarshalerRef> marshaler_of(PyObject* message) noexcept {
    MarshalerRef r;
    if (MessageMarshaler* m = native(message)->marshaler) [[likely]] {
        r.ptr = m;
        return r;
    }
    QX_TRY_ASSIGN(ModuleState* st, module_state_ref());
    QX_TRY_ASSIGN(Ref obj, checked(PyObject_GetAttr(message, st->name(Name::_ext_marshaler))));
    QX_TRY_ASSIGN(MessageMarshaler* m, as_message_marshaler(obj.get()));
    QX_TRY(check_fits(message, *m));
    r.ptr = m;
    return r;
}

Result<Ref> instantiate_message(PyObject* cls) noexcept {
    // cls.__new__(cls) through the class's constructor slot, which is what
    // that call resolves to (a __new__ defined in Python included).
    if (!PyType_Check(cls)) return downcast_error(cls, "type");
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    if (tp->tp_new == nullptr) {
        return make_error(PyExc_TypeError, "cannot create '%s' instances", tp->tp_name);
    }
    QX_TRY_ASSIGN(Ref obj, checked(tp->tp_new(tp, empty_tuple(), nullptr)));
    QX_TRY(as_native_message(obj.get()));
    if (Py_TYPE(obj.get()) != tp && !PyType_IsSubtype(Py_TYPE(obj.get()), tp)) return downcast_error(obj.get(), tp);
    return obj;
}

namespace {

// The new lists and dicts of an instance's default image, made before the
// section that stores them.
class NewContainers {
public:
    explicit NewContainers(const MessageMarshaler::DefaultImage& img) noexcept : n_(img.lists.size() + img.maps.size()) {
        if (n_ > kInline) heap_.resize(n_);
    }
    NewContainers(const NewContainers&) = delete;
    ~NewContainers() {
        for (std::size_t i = used_; i < made_; ++i) Py_DECREF(data()[i]);
    }
    Status make(const MessageMarshaler::DefaultImage& img) noexcept {
        PyObject** out = data();
        for (std::size_t i = 0; i < img.lists.size(); ++i) {
            if ((out[made_] = PyList_New(0)) == nullptr) return fetch_error();
            ++made_;
        }
        for (std::size_t i = 0; i < img.maps.size(); ++i) {
            if ((out[made_] = PyDict_New()) == nullptr) return fetch_error();
            ++made_;
        }
        return ok();
    }
    PyObject* take() noexcept { return data()[used_++]; }

private:
    static constexpr std::size_t kInline = 16;
    PyObject** data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    std::size_t n_;
    std::size_t made_ = 0;
    std::size_t used_ = 0;
    PyObject* inline_[kInline];
    Vec<PyObject*> heap_;
};

// Stores the image into an instance: every place in one critical section;
// what it held before (a second __init__) is let go after it. `unshared`:
// no other thread can see the instance yet and its places are empty.
Status store_image(const MessageMarshaler& m, PyObject* message, bool unshared) noexcept {
    const MessageMarshaler::DefaultImage& img = m.image;
    NewContainers containers(img);
    QX_TRY(containers.make(img));
    if (unshared) {
        for (const auto& [off, v] : img.values) __atomic_store_n(slot_place(message, off), Py_NewRef(v), __ATOMIC_RELEASE);
        for (Py_ssize_t off : img.lists) __atomic_store_n(slot_place(message, off), containers.take(), __ATOMIC_RELEASE);
        for (Py_ssize_t off : img.maps) __atomic_store_n(slot_place(message, off), containers.take(), __ATOMIC_RELEASE);
        return ok();
    }
    // What the places held before (only a second __init__ finds anything)
    // is let go after the section: releasing may run Python code.
    Vec<PyObject*> old;
    Py_BEGIN_CRITICAL_SECTION(message);
    for (const auto& [off, v] : img.values) {
        PyObject** place = slot_place(message, off);
        PyObject* prev = *place;
        // Released, since the interpreter's own member reads load this place
        // without taking the critical section.
        __atomic_store_n(place, Py_NewRef(v), __ATOMIC_RELEASE);
        if (prev != nullptr) [[unlikely]] old.push_back(prev);
    }
    for (Py_ssize_t off : img.lists) {
        PyObject** place = slot_place(message, off);
        PyObject* prev = *place;
        __atomic_store_n(place, containers.take(), __ATOMIC_RELEASE);
        if (prev != nullptr) [[unlikely]] old.push_back(prev);
    }
    for (Py_ssize_t off : img.maps) {
        PyObject** place = slot_place(message, off);
        PyObject* prev = *place;
        __atomic_store_n(place, containers.take(), __ATOMIC_RELEASE);
        if (prev != nullptr) [[unlikely]] old.push_back(prev);
    }
    Py_END_CRITICAL_SECTION();
    for (PyObject* prev : old) Py_DECREF(prev);
    return ok();
}

}  // namespace

Status fill_missing_defaults(const MessageMarshaler& m, PyObject* message) noexcept {
    const MessageMarshaler::DefaultImage& img = m.image;
    for (const auto& [off, v] : img.values) {
        PyObject** place = slot_place(message, off);
        if (*place == nullptr) __atomic_store_n(place, Py_NewRef(v), __ATOMIC_RELEASE);
    }
    for (Py_ssize_t off : img.lists) {
        PyObject** place = slot_place(message, off);
        if (*place != nullptr) continue;
        PyObject* l = PyList_New(0);
        if (l == nullptr) return fetch_error();
        __atomic_store_n(place, l, __ATOMIC_RELEASE);
    }
    for (Py_ssize_t off : img.maps) {
        PyObject** place = slot_place(message, off);
        if (*place != nullptr) continue;
        PyObject* d = PyDict_New();
        if (d == nullptr) return fetch_error();
        __atomic_store_n(place, d, __ATOMIC_RELEASE);
    }
    return ok();
}

Status apply_defaults(const MessageMarshaler& m, PyObject* message) noexcept {
    if (m.image.usable) [[likely]] return store_image(m, message, false);
    for (const DefaultEntry& d : m.defaults) QX_TRY(write_slot(m.attrs[d.attr].slot, message, d.value.get()));
    for (std::uint32_t a : m.list_attrs) {
        QX_TRY_ASSIGN(Ref l, checked(PyList_New(0)));
        QX_TRY(write_slot(m.attrs[a].slot, message, l.get()));
    }
    for (std::uint32_t a : m.map_attrs) {
        QX_TRY_ASSIGN(Ref d, checked(PyDict_New()));
        QX_TRY(write_slot(m.attrs[a].slot, message, d.get()));
    }
    return ok();
}

Result<Ref> new_message(const MessageMarshaler& m, PyObject* cls) noexcept {
    QX_TRY_ASSIGN(Ref msg, instantiate_message(cls));
    QX_TRY(apply_defaults(m, msg.get()));
    return msg;
}

namespace {
PyObject* nm_new(PyTypeObject* cls, PyObject*, PyObject*) noexcept;

void init_native_fields(PyObject* obj, MessageMarshaler* counted) noexcept {
    NativeMessageObject* nm = native(obj);
    ::new (&nm->unknown_fields) std::atomic<PyObject*>(nullptr);
    nm->marshaler = counted;
    bool inline_form = counted != nullptr && counted->largest_number < PresenceSet::kInlineLimit;
    ::new (&nm->presence) PresenceSet(inline_form ? PresenceSet::Form::Inline : PresenceSet::Form::Hashed);
    nm->weaklist = nullptr;
}
}  // namespace

Result<Ref> instantiate_with(const MessageMarshaler& m, PyObject* cls, bool* fresh) noexcept {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    auto* mcls = reinterpret_cast<PyTypeObject*>(m.cls.get());
    if (fresh != nullptr) *fresh = false;
    if (tp->tp_new != nm_new || (tp != mcls && !PyType_IsSubtype(tp, mcls))) {
        // cls.__new__ runs Python code, and the caller may only borrow cls
        // (the class of a message being copied, which that code can change).
        Ref keep = Ref::borrow(cls);
        QX_TRY_ASSIGN(Ref msg, instantiate_message(cls));
        // A class may carry the marshaler of another class: its slots must
        // fit the instance before anything is stored through them.
        QX_TRY(check_fits(msg.get(), m));
        return msg;
    }
    // The class keeps the native constructor: make the instance directly with
    // the marshaler the caller already holds (what cls.__new__(cls) would
    // find on the class).
    PyObject* obj = PyBaseObject_Type.tp_new(tp, empty_tuple(), nullptr);
    if (obj == nullptr) return fetch_error();
    init_native_fields(obj, const_cast<MessageMarshaler*>(&m));
    if (fresh != nullptr) *fresh = true;
    return Ref::steal(obj);
}

Result<Ref> new_message_with(const MessageMarshaler& m, PyObject* cls, bool* made_fresh, bool defer_defaults) noexcept {
    bool fresh = false;
    QX_TRY_ASSIGN(Ref msg, instantiate_with(m, cls, &fresh));
    if (made_fresh != nullptr) *made_fresh = fresh;
    if (fresh && defer_defaults && m.image.usable) return msg;
    if (!fresh) {
        QX_TRY(apply_defaults(m, msg.get()));
        return msg;
    }
    // Made here and not yet seen by any other thread: its defaults are
    // stored without critical sections.
    if (m.image.usable) {
        QX_TRY(store_image(m, msg.get(), true));
    } else {
        QX_TRY(apply_defaults(m, msg.get()));
    }
    return msg;
}

PyObject* unknown_fields_of(PyObject* message) noexcept {
    NativeMessageObject* nm = native(message);
    if (PyObject* d = nm->unknown_fields.load(std::memory_order_acquire)) return d;
    PyObject* fresh = PyDict_New();
    if (fresh == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!nm->unknown_fields.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        // Another thread created it first; everyone gets that one.
        Py_DECREF(fresh);
        return expected;
    }
    return fresh;
}

namespace {

// ---- construction ------------------------------------------------------------

PyObject* nm_new(PyTypeObject* cls, PyObject*, PyObject*) noexcept {
    Result<MessageMarshaler*> found = class_marshaler<true>(reinterpret_cast<PyObject*>(cls));
    if (!found.ok()) {
        std::move(found).error().raise();
        return nullptr;
    }
    MessageMarshaler* m = found.value();
    if (m != nullptr) {
        PyTypeObject* mcls = reinterpret_cast<PyTypeObject*>(m->cls.get());
        if (cls != mcls && !PyType_IsSubtype(cls, mcls)) {
            // A marshaler built for another class would store through slots
            // that do not fit this one: refuse it rather than corrupt memory.
            PyObject* q = class_name_text(cls);
            if (q == nullptr) return nullptr;
            PyErr_Format(PyExc_TypeError, "_ext_marshaler of %U describes another message class", q);
            Py_DECREF(q);
            return nullptr;
        }
    }
    PyObject* obj = PyBaseObject_Type.tp_new(cls, empty_tuple(), nullptr);
    if (obj == nullptr) return nullptr;
    init_native_fields(obj, m);
    return obj;
}

Status init_message(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > 0) return too_many_positional("NativeMessage.__init__()", 0, nargs);
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    QX_TRY(apply_defaults(*m, self));
    if (kwargs == nullptr) return ok();
    // The keyword dict of a call belongs to that call alone.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (value == Py_None) continue;
        QX_TRY_ASSIGN(const AttrEntry* a, find_member(*m, key));
        if (a == nullptr) {
            PyObject* q = class_name_text(Py_TYPE(self));
            if (q == nullptr) return fetch_error();
            Error e = make_error(PyExc_TypeError, "%U.__init__() got an unexpected keyword argument '%S'", q, key);
            Py_DECREF(q);
            return e;
        }
        QX_TRY(write_slot(a->slot, self, value));
        if (a->presence) native(self)->presence.set(a->number, true);
    }
    return ok();
}

int nm_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return to_int_status(init_message(self, args, kwargs));
}

Status set_attr(PyObject* self, PyObject* name, PyObject* value) noexcept {
    if (value == nullptr) return make_error(PyExc_AttributeError, "can't delete attribute");
    QX_TRY(require_str_arg(name, "name"));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    QX_TRY_ASSIGN(const AttrEntry* a, find_member(*m, name));
    if (a == nullptr) return checked_status(PyObject_GenericSetAttr(self, name, value));
    QX_TRY(write_slot(a->slot, self, value));
    if (a->presence) native(self)->presence.set(a->number, true);
    return ok();
}

int nm_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    return to_int_status(set_attr(self, name, value));
}

PyObject* nm_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    switch (op) {
        case Py_EQ: {
            Result<PyObject*> o = as_native_message(other);
            if (!o.ok()) Py_RETURN_NOTIMPLEMENTED;
            return to_bool(messages_equal(self, other));
        }
        case Py_NE:
            return negated_equality(self, other);
        default:
            Py_RETURN_NOTIMPLEMENTED;
    }
}

void nm_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    NativeMessageObject* nm = native(self);
    // Unconditional: on the free-threaded build another thread's weakref
    // may be clearing the list, and only the interpreter reads it safely.
    PyObject_ClearWeakRefs(self);
    nm->presence.~PresenceSet();
    if (PyObject* d = nm->unknown_fields.exchange(nullptr)) Py_DECREF(d);
    // NativeMessage is a static type: an instance of it holds no reference
    // to its class, and an instance of a subclass has its class's reference
    // given back by the interpreter's own deallocation that called this one.
    tp->tp_free(self);
}

// ---- attributes ----------------------------------------------------------------

PyObject* nm_present(PyObject* self, void*) noexcept {
    // Numbers are copied out under the set's lock; the ints are made after.
    Vec<std::uint32_t> numbers = native(self)->presence.numbers();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(numbers.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        PyObject* n = PyLong_FromUnsignedLong(numbers[i]);
        if (n == nullptr) { Py_DECREF(list); return nullptr; }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), n);
    }
    return list;
}

PyObject* nm_unknown_fields(PyObject* self, void*) noexcept {
    PyObject* d = unknown_fields_if_any(self);
    return Py_NewRef(d ? d : Py_None);
}

PyGetSetDef kGetSet[] = {
    {"_present", nm_present, nullptr, nullptr, nullptr},
    {"_unknown_fields", nm_unknown_fields, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The binding layer's method table, handed over before the class is made.
std::atomic<PyMethodDef*> g_methods{nullptr};

PyTypeObject g_native_message_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject* native_message_type() {
    PyMethodDef* methods = g_methods.load(std::memory_order_acquire);
    if (methods == nullptr) return nullptr;
    PyTypeObject* tp = &g_native_message_type;
    tp->tp_name = "quelta_ext.NativeMessage";
    tp->tp_basicsize = sizeof(NativeMessageObject);
    tp->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    tp->tp_doc =
        "NativeMessage($cls, *_args, **_kwargs)\n--\n\n"
        "Base class inserted into Python message types to provide accelerated functions.\n\n"
        "Messages match definitions on the Python Message class. By having priority\n"
        "in method resolution order, the accelerated definitions are used instead of\n"
        "pure Python.";
    tp->tp_new = nm_new;
    tp->tp_init = nm_init;
    tp->tp_setattro = nm_setattro;
    tp->tp_richcompare = nm_richcompare;
    tp->tp_methods = methods;
    tp->tp_getset = kGetSet;
    tp->tp_weaklistoffset = offsetof(NativeMessageObject, weaklist);
    tp->tp_base = &PyBaseObject_Type;
    tp->tp_dealloc = nm_dealloc;
    return tp;
}

const ClassDef kNativeMessageDef{"NativeMessage", nullptr, native_message_type, nullptr};
TypeCell g_native_message(kNativeMessageDef);

}  // namespace

TypeCell& native_message_class() noexcept { return g_native_message; }

void set_native_message_methods(PyMethodDef* methods) noexcept { g_methods.store(methods, std::memory_order_release); }

Result<PyObject*> as_native_message(PyObject* obj) noexcept {
    QX_TRY_ASSIGN(PyTypeObject* tp, g_native_message.require());
    if (is_instance_of(obj, tp)) return obj;
    return downcast_error(obj, "NativeMessage");
}

Status native_message_argument(PyObject* obj, const char* param) noexcept {
    Result<PyObject*> r = as_native_message(obj);
    if (r.ok()) return ok();
    return with_arg_note(std::move(r).error(), param);
}

}  // namespace qx
