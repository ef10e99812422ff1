/*
 * Builds and caches the shared per-class records that field kinds point at. message_handle_for and
 * enum_table_for first look up the class's `_ext_value_type`; if it is there, the record inside is
 * shared with a new count, and otherwise a new record is made. The new record is wrapped in a
 * DescMessage or DescEnum object that holds one count on it, and that object is stored on the
 * class. A MessageHandle finds its MessageMarshaler only when first resolved, through the class's
 * `_ext_marshaler`. An EnumTable is filled at once from the enum descriptor's values.
 */
#include "descriptor/handles.h"

#include <cstring>
#include <utility>

#include "descriptor/field_spec.h"
#include "descriptor/marshaler.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/walk.h"

namespace qx {

// The view points into the str's cached UTF-8 buffer, so it stays valid only while the str itself
// is alive.
Result<std::string_view> utf8_of(PyObject* str) noexcept {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p == nullptr) return fetch_error();
    return std::string_view(p, static_cast<std::size_t>(n));
}

Status set_class_attr(PyObject* cls, PyObject* name, PyObject* value) noexcept {
    if (PyObject_SetAttr(cls, name, value) == 0) return ok();
    // Only an AttributeError from the plain metaclass is turned into MemoryError; any error from
    // another metaclass passes through unchanged.
    if (Py_TYPE(cls) == &PyType_Type && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_NoMemory();
    }
    return fetch_error();
}

// Releases the count taken in resolve_handle_slow, and only if the handle was ever resolved.
MessageHandle::~MessageHandle() {
    if (MessageMarshaler* m = resolved.get()) arc_release(m);
}

EnumTable::~EnumTable() {
    // Each map value holds one reference: the member stolen from its Ref and the JSON name taken
    // with Py_NewRef in build_enum_table.
    members_by_number.for_each([](std::uint32_t, PyObject* v) { Py_DECREF(v); });
    json_names_by_number.for_each([](std::uint32_t, PyObject* v) { Py_DECREF(v); });
}

namespace {

void desc_message_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<DescMessageObject*>(self);
    // The field is cleared before the release so the object never holds a freed pointer; the
    // type's own reference is dropped after tp_free because instances of a heap type keep their
    // type alive.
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
    // Instances can be made only by the tp_new calls in this file, and without Py_TPFLAGS_BASETYPE
    // the class cannot be subclassed.
    static PyType_Spec spec = {"builtins.DescMessage", sizeof(DescMessageObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return &spec;
}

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

const ClassDef kDescMessageDef{"DescMessage", desc_message_spec, nullptr, nullptr};
const ClassDef kDescEnumDef{"DescEnum", desc_enum_spec, nullptr, nullptr};
TypeCell g_desc_message(kDescMessageDef);
TypeCell g_desc_enum(kDescEnumDef);

// Optional lookup of cls._ext_value_type: absent is no error, a base
// class's value counts.
Result<Ref> cached_value_type(PyObject* cls, const ModuleState& st) noexcept {
    PyObject* v = nullptr;
    // r is 1 when found, 0 when absent with v left null, so the result is an empty Ref, and -1 on
    // error.
    int r = PyObject_GetOptionalAttr(cls, st.name(Name::_ext_value_type), &v);
    if (r < 0) return fetch_error();
    return Ref::steal(v);
}

}  // namespace

TypeCell& desc_message_class() noexcept { return g_desc_message; }
TypeCell& desc_enum_class() noexcept { return g_desc_enum; }

Result<Arc<MessageHandle>> message_handle_for(PyObject* desc, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(Ref t, get_attr(desc, *st, Name::type));
    QX_TRY_ASSIGN(Ref cached, cached_value_type(t.get(), *st));
    QX_TRY_ASSIGN(PyTypeObject* handle_tp, g_desc_message.require());
    if (cached) {
        if (!is_instance_of(cached.get(), handle_tp)) return downcast_error(cached.get(), "DescMessage");
        // The DescMessage object keeps its own count; share adds one for the caller.
        return Arc<MessageHandle>::share(reinterpret_cast<DescMessageObject*>(cached.get())->handle);
    }
    if (!PyType_Check(t.get())) return downcast_error(t.get(), "type");
    // h starts with the caller's count; the holder object takes a second one below, which its
    // dealloc releases if storing it on the class fails.
    Arc<MessageHandle> h = make_arc<MessageHandle>(t, st);
    PyObject* obj = PyBaseObject_Type.tp_new(handle_tp, empty_tuple(), nullptr);
    if (obj == nullptr) return fetch_error();
    Ref holder = Ref::steal(obj);
    reinterpret_cast<DescMessageObject*>(obj)->handle = Arc<MessageHandle>(h).release();
    // On success the class's attribute keeps obj alive after holder drops its reference at return.
    QX_TRY(set_class_attr(t.get(), st->name(Name::_ext_value_type), obj));
    return h;
}

Result<MessageMarshaler*> resolve_handle_slow(MessageHandle& h) noexcept {
    // Runs at most once per handle. The marshaler's count is released out of the Arc and kept by
    // `resolved`, so the pointer stays valid until ~MessageHandle releases it.
    return h.resolved.get_or_init([&h]() -> Result<MessageMarshaler*> {
        QX_TRY_ASSIGN(Ref m, checked(PyObject_GetAttr(h.cls.get(), h.state->name(Name::_ext_marshaler))));
        QX_TRY_ASSIGN(MessageMarshaler* mm, as_message_marshaler(m.get()));
        return Arc<MessageMarshaler>::share(mm).release();
    });
}

namespace {

Result<Ref> str_attr(PyObject* obj, const ModuleState& st, Name n) noexcept {
    QX_TRY_ASSIGN(Ref v, get_attr(obj, st, n));
    if (!PyUnicode_Check(v.get())) return downcast_error(v.get(), "str");
    return v;
}

constexpr std::string_view kNullValueName = "google.protobuf.NullValue";
constexpr std::string_view kProtobufFilePrefix = "google/protobuf/";

Result<Arc<EnumTable>> build_enum_table(PyObject* desc, PyObject* enum_cls, const ModuleState& st) noexcept {
    Arc<EnumTable> t = make_arc<EnumTable>();
    QX_TRY_ASSIGN(t->full_name, str_attr(desc, st, Name::type_name));
    QX_TRY_ASSIGN(std::string_view full, utf8_of(t->full_name.get()));
    // is_null_value is set only for this full name declared in a file under google/protobuf/: for
    // example "google/protobuf/struct.proto" gives true and "acme/struct.proto" gives false.
    if (full == kNullValueName) {
        QX_TRY_ASSIGN(Ref file, get_attr(desc, st, Name::file));
        QX_TRY_ASSIGN(Ref fname, str_attr(file.get(), st, Name::name));
        QX_TRY_ASSIGN(std::string_view fn, utf8_of(fname.get()));
        t->is_null_value = fn.substr(0, kProtobufFilePrefix.size()) == kProtobufFilePrefix;
    }
    {
        QX_TRY_ASSIGN(Ref o, get_attr(desc, st, Name::open));
        QX_TRY_ASSIGN(t->open, convert_bool(o.get()));
    }
    QX_TRY_ASSIGN(Ref values, get_attr(desc, st, Name::values));
    if (!PyList_Check(values.get())) return downcast_error(values.get(), "list");
    // An empty list is refused here, before any lookup on the enum class.
    if (PyList_GET_SIZE(values.get()) == 0) return make_error(PyExc_ValueError, "enum must have at least one value");

    struct JsonAlias { Ref text; std::int32_t number; };
    Vec<JsonAlias> aliases;
    bool any = false;
    QX_TRY(for_each_list_item(values.get(), [&](PyObject* v) -> Status {
        std::int32_t number;
        {
            QX_TRY_ASSIGN(Ref n, get_attr(v, st, Name::number));
            QX_TRY_ASSIGN(number, convert_i32(n.get()));
        }
        QX_TRY_ASSIGN(Ref local, str_attr(v, st, Name::local_name));
        QX_TRY_ASSIGN(Ref member, checked(PyObject_GetAttr(enum_cls, local.get())));
        // The default member is the first value in list order.
        if (!any) { t->default_member = member; any = true; }
        {
            bool replaced = false;
            // Values sharing a number are aliases: a later one replaces the stored member and the
            // earlier reference is dropped. Values 1 "A" then 1 "B" leave member(1) as B, while
            // both names map to 1.
            PyObject** slot = t->members_by_number.insert_or_assign(static_cast<std::uint32_t>(number), nullptr, &replaced);
            if (replaced) Py_XDECREF(*slot);
            *slot = member.release();
        }
        QX_TRY_ASSIGN(Ref name, str_attr(v, st, Name::name));
        QX_TRY_ASSIGN(std::string_view name_text, utf8_of(name.get()));
        t->numbers_by_name.insert_or_assign(name_text, number);
        QX_TRY_ASSIGN(Ref json, get_attr(v, st, Name::json_name));
        PyObject* json_value;
        // With no json_name the proto name is used: a value "RED" gives json_name(n) == "RED", and
        // no alias is recorded.
        if (json.get() == Py_None) {
            json_value = name.get();
        } else if (PyUnicode_Check(json.get())) {
            // Checks now that the text encodes, so an error surfaces while the values are still
            // being read.
            QX_TRY(utf8_of(json.get()));
            json_value = json.get();
            aliases.push_back(JsonAlias{json, number});
        } else {
            return downcast_error(json.get(), "str");
        }
        bool replaced = false;
        PyObject** slot = t->json_names_by_number.insert_or_assign(static_cast<std::uint32_t>(number), nullptr, &replaced);
        if (replaced) Py_XDECREF(*slot);
        *slot = Py_NewRef(json_value);
        return ok();
    }));
    // Aliases go in after every proper name, and only where no name has that text, so a json_name
    // never takes over another value's name, whatever their order.
    for (JsonAlias& a : aliases) {
        QX_TRY_ASSIGN(std::string_view text, utf8_of(a.text.get()));
        t->numbers_by_name.insert_if_absent(text, a.number);
    }
    if (!any) return make_error(PyExc_ValueError, "enum must have at least one value");
    t->enum_class = Ref::borrow(enum_cls);
    return t;
}

}  // namespace

Result<Arc<EnumTable>> enum_table_for(PyObject* desc, const Arc<ModuleState>& st) noexcept {
    QX_TRY_ASSIGN(Ref e, get_attr(desc, *st, Name::type));
    QX_TRY_ASSIGN(Ref cached, cached_value_type(e.get(), *st));
    QX_TRY_ASSIGN(PyTypeObject* enum_tp, g_desc_enum.require());
    // Behaves like message_handle_for, except that the whole table is built before anything is
    // cached. A later call for the same class, or for a subclass that inherits the attribute,
    // returns the cached table.
    if (cached) {
        if (!is_instance_of(cached.get(), enum_tp)) return downcast_error(cached.get(), "DescEnum");
        return Arc<EnumTable>::share(reinterpret_cast<DescEnumObject*>(cached.get())->table);
    }
    QX_TRY_ASSIGN(Arc<EnumTable> t, build_enum_table(desc, e.get(), *st));
    PyObject* obj = PyBaseObject_Type.tp_new(enum_tp, empty_tuple(), nullptr);
    if (obj == nullptr) return fetch_error();
    Ref holder = Ref::steal(obj);
    reinterpret_cast<DescEnumObject*>(obj)->table = Arc<EnumTable>(t).release();
    QX_TRY(set_class_attr(e.get(), st->name(Name::_ext_value_type), obj));
    return t;
}

}  // namespace qx
