// to_json and _to_json_value: the options, the marshaler, one sink, then
// the message writer.
#include "json_sink/message_writer.h"
#include "json_sink/text_writer.h"
#include "json_sink/value_builder.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/methods.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// Index 0 is the registry and 1 to 3 are the flags, in the order of `flags` in write_options; the
// names also label conversion errors.
const char* const kWriteParams[] = {"registry", "always_emit_implicit", "print_enums_as_ints", "use_proto_field_name"};
const ArgSpec kToJsonSpec{"NativeMessage.to_json()", kWriteParams, 0, 4};
const ArgSpec kToJsonValueSpec{"NativeMessage._to_json_value()", kWriteParams, 0, 4};

Result<JsonWriteOptions> write_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
    PyObject* a[4];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    JsonWriteOptions o;
    // None leaves the options' default registry in place.
    if (a[0] != Py_None) o.registry = a[0];
    bool* flags[] = {&o.always_emit_implicit, &o.print_enums_as_ints, &o.use_proto_field_name};
    // A flag left as nullptr keeps its JsonWriteOptions default; any other object is converted by
    // convert_bool, and a failure is reported under its parameter's name.
    for (int i = 1; i < 4; ++i) {
        if (a[i] != nullptr) {
            QX_TRY_ASSIGN(*flags[i - 1], noted(convert_bool(a[i]), kWriteParams[i]));
        }
    }
    return o;
}

template <class Sink>
Result<Ref> write_json(const ArgSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) noexcept {
    // The arguments are checked before the marshaler is looked up, so a bad argument is reported
    // even when the marshaler lookup would also fail.
    QX_TRY_ASSIGN(JsonWriteOptions o, write_options(spec, args, nargsf, kwnames));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    // A new sink for each call; finish() hands back the whole JSON text or the built value.
    Sink sink;
    QX_TRY(write_json_message(*m, self, sink, o, 0));
    return sink.finish();
}

}  // namespace

PyObject* nm_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(write_json<JsonTextWriter>(kToJsonSpec, self, args, nargsf, kwnames));
}

PyObject* nm_to_json_value(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(write_json<JsonValueBuilder>(kToJsonValueSpec, self, args, nargsf, kwnames));
}

}  // namespace qx
