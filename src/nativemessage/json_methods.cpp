// The JSON methods: their arguments, then the reader for from_json,
// _from_json_value and _merge_from_json; the writing methods' bodies land
// with the JSON writer.
#include "json_parse/message_reader.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/methods.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// The order matters: write_options converts positions 1 to 3 as booleans by index and reports a
// failure under the name at the same index, while position 0, the registry, is never checked.
const char* const kWriteParams[] = {"registry", "always_emit_implicit", "print_enums_as_ints", "use_proto_field_name"};
const ArgSpec kToJsonSpec{"NativeMessage.to_json()", kWriteParams, 0, 4};
const ArgSpec kToJsonValueSpec{"NativeMessage._to_json_value()", kWriteParams, 0, 4};

// read_options reads its slots by position (0 input, 1 ignore_unknown_fields, 2 registry), so
// these names must keep this order.
const char* const kFromJsonParams[] = {"json", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonSpec{"NativeMessage.from_json()", kFromJsonParams, 1, 2};
const ArgSpec kMergeFromJsonSpec{"NativeMessage._merge_from_json()", kFromJsonParams, 1, 2};
// Only the first name differs from kFromJsonParams, so the same positional reading in read_options
// serves both lists.
const char* const kFromJsonValueParams[] = {"data", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonValueSpec{"NativeMessage._from_json_value()", kFromJsonValueParams, 1, 2};

// The write options are only validated here: each given boolean option must convert, and a failure
// names its parameter. The converted values are discarded and the registry is not looked at.
Status write_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    // One slot per name in kWriteParams; an option the caller left out stays null and is skipped
    // below.
    PyObject* a[4];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    for (int i = 1; i < 4; ++i) {
        if (a[i] != nullptr) QX_TRY(noted(convert_bool(a[i]), kWriteParams[i]));
    }
    return ok();
}

// The reading methods' `json` (or `data`) argument and their options.
Status read_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject*& input, JsonReadOptions& options) noexcept {
    PyObject* a[3];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    // Borrowed from the call's arguments, which outlive the read.
    input = a[0];
    // A missing ignore_unknown_fields keeps the default already held in options.
    if (a[1] != nullptr) {
        QX_TRY_ASSIGN(options.ignore_unknown_fields, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    }
    // Both an omitted registry (a null slot) and an explicit None become nullptr.
    options.registry = a[2] == Py_None ? nullptr : a[2];
    return ok();
}

// A new instance of `cls` with its defaults and the marshaler that fills it,
// held for the whole read: the class may be given another one meanwhile.
struct NewInstance {
    // Owns the _ext_marshaler object, so the raw marshaler pointer below stays valid even if the
    // class attribute is rebound during the read.
    Ref holder;
    MessageMarshaler* marshaler;
    Ref message;
};

// The marshaler is taken from the class attribute on each call. The instance is then built with
// that same marshaler, so its slots and the reader agree.
Result<NewInstance> new_instance(PyObject* cls) noexcept {
    QX_TRY_ASSIGN(ModuleState* st, module_state_ref());
    NewInstance out;
    QX_TRY_ASSIGN(out.holder, checked(PyObject_GetAttr(cls, st->name(Name::_ext_marshaler))));
    QX_TRY_ASSIGN(out.marshaler, as_message_marshaler(out.holder.get()));
    QX_TRY_ASSIGN(out.message, new_message_with(*out.marshaler, cls));
    return out;
}

// If the read fails, the half-filled instance is dropped with `made`, so no partial message
// reaches the caller.
Result<Ref> from_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* json;
    JsonReadOptions options;
    QX_TRY(read_options(kFromJsonSpec, args, nargsf, kwnames, json, options));
    QX_TRY_ASSIGN(NewInstance made, new_instance(cls));
    QX_TRY(read_json_text_argument(json, *made.marshaler, made.message.get(), options, true));
    // Only the message is moved out. The holder is released at return, after the read has finished
    // with the marshaler.
    return std::move(made.message);
}

// Same as from_json, but `data` is an already-parsed value read by read_json_tree rather than JSON
// text.
Result<Ref> from_json_value(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* data;
    JsonReadOptions options;
    QX_TRY(read_options(kFromJsonValueSpec, args, nargsf, kwnames, data, options));
    QX_TRY_ASSIGN(NewInstance made, new_instance(cls));
    QX_TRY(read_json_tree(data, *made.marshaler, made.message.get(), options, true));
    return std::move(made.message);
}

// Reads into the existing instance, without a fresh instance or new defaults, using the marshaler
// found by marshaler_of. It passes false where the constructing readers pass true.
Status merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* json;
    JsonReadOptions options;
    QX_TRY(read_options(kMergeFromJsonSpec, args, nargsf, kwnames, json, options));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return read_json_text_argument(json, *m, self, options, false);
}

// An argument error is raised first, so bad options are reported as such. Only valid calls get
// NotImplementedError.
PyObject* not_yet(Status st, const char* what) noexcept {
    if (!st.ok()) { std::move(st).error().raise(); return nullptr; }
    PyErr_Format(PyExc_NotImplementedError, "%s is not available yet in this build of _quelta_ext", what);
    return nullptr;
}

}  // namespace

PyObject* nm_to_json(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return not_yet(write_options(kToJsonSpec, args, nargsf, kwnames), "to_json");
}
PyObject* nm_to_json_value(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return not_yet(write_options(kToJsonValueSpec, args, nargsf, kwnames), "_to_json_value");
}
PyObject* nm_from_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(from_json(cls, args, nargsf, kwnames));
}
PyObject* nm_from_json_value(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(from_json_value(cls, args, nargsf, kwnames));
}
PyObject* nm_merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from_json(self, args, nargsf, kwnames));
}

}  // namespace qx
