/*
 * Creates each of the six native classes on first request, keeps the class object for the rest of
 * the process, and turns arbitrary objects into instances of those classes. Each TypeCell pairs a
 * ClassDef (spec builder plus optional attribute hook) with an atomic pointer that is published
 * only after creation succeeds, so readers skip the mutex once a class exists. The dealloc
 * functions give back the counted reference an instance holds, free the instance, then drop the
 * instance's reference to its heap type. Code in the middle of another operation goes through
 * require_type, which turns a creation failure into a panic.
 */
#include "module/classes.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "descriptor/handles.h"
#include "descriptor/marshaler.h"
#include "nativemessage/native_message.h"
#include "oneof/oneof.h"

namespace qx {

namespace {

// One cell per class. The thread creating a class may re-enter the getter
// while it stores the class attributes; it then gets the new class object
// without waiting for itself.
class TypeCell {
public:
    explicit constexpr TypeCell(const ClassDef& def) noexcept : def_(def) {}

    PyTypeObject* get() const noexcept { return ready_.load(std::memory_order_acquire); }

    Result<PyTypeObject*> get_or_create() noexcept {
        if (PyTypeObject* t = get()) return t;
        // This only matches while this same thread is inside add_attributes. Only the thread
        // holding the mutex stores its own id, and in_progress_ is set only around the hook, so
        // the hook can fetch its own class without deadlocking on the mutex.
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && in_progress_ != nullptr) {
            return in_progress_;
        }
        // The GIL is released while waiting for the mutex. The holder runs Python code in create()
        // and needs the GIL, so blocking with the GIL held would deadlock both threads.
        PyThreadState* ts = PyEval_SaveThread();
        mutex_.lock();
        PyEval_RestoreThread(ts);
        // A thread that waited may find that the holder has already finished; it returns that
        // class instead of creating a second one.
        if (PyTypeObject* t = get()) { mutex_.unlock(); return t; }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        Result<PyTypeObject*> r = create();
        // On failure ready_ stays null, so a later call tries creation again.
        if (r.ok()) ready_.store(r.value(), std::memory_order_release);
        in_progress_ = nullptr;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
        return r;
    }

private:
    // A spec failure is reported as a RuntimeError naming the class, for example "An error
    // occurred while initializing class Oneof", with the spec error attached as its cause.
    Result<PyTypeObject*> create() noexcept {
        PyObject* t = PyType_FromSpec(def_.spec());
        if (t == nullptr) {
            Error cause = fetch_error();
            Error e = make_error(PyExc_RuntimeError, "An error occurred while initializing class %s", def_.name);
            PyException_SetCause(e.get(), cause.release());
            return e;
        }
        auto* tp = reinterpret_cast<PyTypeObject*>(t);
        if (def_.add_attributes != nullptr) {
            // This is set before the hook runs so that re-entrant get_or_create calls from the
            // hook receive tp.
            in_progress_ = tp;
            Status st = def_.add_attributes(tp);
            if (!st.ok()) {
                // When the attribute hook fails, the half-built class is dropped and nothing is
                // published.
                Py_DECREF(t);
                return std::move(st).error();
            }
        }
        return tp;
    }

    const ClassDef& def_;
    std::atomic<PyTypeObject*> ready_{nullptr};
    std::atomic<std::thread::id> owner_{};
    PyTypeObject* in_progress_ = nullptr;
    std::mutex mutex_;
};

// ---- DescMessage -------------------------------------------------------------

void desc_message_dealloc(PyObject* self) noexcept {
    // The type is read before tp_free because self is gone afterwards. The type is released last,
    // because each heap-type instance holds a reference to its class.
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<DescMessageObject*>(self);
    // std::exchange clears the field before the release, so the object never points at a freed
    // handle.
    if (o->handle) arc_release(std::exchange(o->handle, nullptr));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Spec* desc_message_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
            "Handle to the marshaler for a message type to reduce Python access on the hot path.\n"
            "Resolved lazily since recursive message types prevent marshalers from being ready before\n"
            "the entire message graph has been initialized.")},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(desc_message_dealloc)},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION stops Python code from calling the class. Instances are made in C
    // through PyBaseObject_Type.tp_new, as wrap_marshaler does.
    static PyType_Spec spec = {"builtins.DescMessage", sizeof(DescMessageObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return &spec;
}

// ---- DescEnum ----------------------------------------------------------------

void desc_enum_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<DescEnumObject*>(self);
    if (o->table) arc_release(std::exchange(o->table, nullptr));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Spec* desc_enum_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(desc_enum_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.DescEnum", sizeof(DescEnumObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return &spec;
}

// ---- MessageMarshaler --------------------------------------------------------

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

// ---- Member ------------------------------------------------------------------

void member_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<MemberObject*>(self);
    // The slot is a C++ object inside Python-allocated memory, so its destructor is run by hand
    // before the memory is freed.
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

// Of these definitions, only Oneof has an attribute hook, so it is the only class that can
// re-enter its own getter during creation.
const ClassDef kDescMessageDef{"DescMessage", desc_message_spec, nullptr};
const ClassDef kDescEnumDef{"DescEnum", desc_enum_spec, nullptr};
const ClassDef kNativeMessageDef{"NativeMessage", native_message_spec, nullptr};
const ClassDef kOneofDef{"Oneof", oneof_spec, oneof_add_attributes};
const ClassDef kMarshalerDef{"MessageMarshaler", marshaler_spec, nullptr};
const ClassDef kMemberDef{"Member", member_spec, nullptr};

// One cell per definition. Each cell keeps a reference to a ClassDef declared above it.
TypeCell g_desc_message(kDescMessageDef);
TypeCell g_desc_enum(kDescEnumDef);
TypeCell g_native_message(kNativeMessageDef);
TypeCell g_oneof(kOneofDef);
TypeCell g_marshaler(kMarshalerDef);
TypeCell g_member(kMemberDef);

}  // namespace

Result<PyTypeObject*> message_handle_type() noexcept { return g_desc_message.get_or_create(); }
Result<PyTypeObject*> enum_table_type() noexcept { return g_desc_enum.get_or_create(); }
Result<PyTypeObject*> native_message_type() noexcept { return g_native_message.get_or_create(); }
Result<PyTypeObject*> oneof_type() noexcept { return g_oneof.get_or_create(); }
Result<PyTypeObject*> message_marshaler_type() noexcept { return g_marshaler.get_or_create(); }
Result<PyTypeObject*> member_type() noexcept { return g_member.get_or_create(); }

// These never create a class: they return nullptr until the matching getter has succeeded once.
PyTypeObject* native_message_type_cached() noexcept { return g_native_message.get(); }
PyTypeObject* oneof_type_cached() noexcept { return g_oneof.get(); }
PyTypeObject* message_marshaler_type_cached() noexcept { return g_marshaler.get(); }

// On failure the creation error is written through the unraisable hook, then a panic error is
// returned, for example "failed to create type object for `MessageMarshaler`". If the message
// cannot be formatted, a generic text is used instead.
Result<PyTypeObject*> require_type(Result<PyTypeObject*> (*getter)(), const char* name) noexcept {
    Result<PyTypeObject*> r = getter();
    if (r.ok()) return r;
    PyObject* text = PyUnicode_FromFormat("failed to create type object for `%s`", name);
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    Error e = unraisable_then_panic(std::move(r).error(), utf8 ? utf8 : "failed to create type object");
    Py_XDECREF(text);
    return e;
}

// This owns the passed reference from the start: every failure path releases it, and on success
// the new object keeps it.
Result<Ref> wrap_marshaler(MessageMarshaler* marshaler) noexcept {
    Result<PyTypeObject*> tp = require_type(message_marshaler_type, "MessageMarshaler");
    if (!tp.ok()) { arc_release(marshaler); return std::move(tp).error(); }
    PyObject* obj = PyBaseObject_Type.tp_new(tp.value(), empty_tuple(), nullptr);
    if (obj == nullptr) { arc_release(marshaler); return fetch_error(); }
    reinterpret_cast<MarshalerObject*>(obj)->marshaler = marshaler;
    return Ref::steal(obj);
}

// The cached pointer is tried first to avoid the mutex path. Subclasses pass, so a mismatch yields
// an error such as "'int' object is not an instance of 'NativeMessage'".
Result<PyObject*> as_native_message(PyObject* obj) noexcept {
    PyTypeObject* tp = g_native_message.get();
    if (tp == nullptr) {
        QX_TRY_ASSIGN(tp, require_type(native_message_type, "NativeMessage"));
    }
    if (is_instance_of(obj, tp)) return obj;
    return downcast_error(obj, "NativeMessage");
}

Result<MessageMarshaler*> as_message_marshaler(PyObject* obj) noexcept {
    PyTypeObject* tp = g_marshaler.get();
    if (tp == nullptr) {
        QX_TRY_ASSIGN(tp, require_type(message_marshaler_type, "MessageMarshaler"));
    }
    // The class cannot be subclassed: an exact test suffices.
    if (Py_TYPE(obj) == tp) return reinterpret_cast<MarshalerObject*>(obj)->marshaler;
    return downcast_error(obj, "MessageMarshaler");
}

// A failed check carries the note "while processing 'param'" with the parameter's name.
Status native_message_argument(PyObject* obj, const char* param) noexcept {
    Result<PyObject*> r = as_native_message(obj);
    if (r.ok()) return ok();
    return with_arg_note(std::move(r).error(), param);
}

}  // namespace qx
