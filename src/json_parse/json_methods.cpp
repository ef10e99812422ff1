// The JSON reading methods: their arguments, then the JSON reader (json_parse)
// for from_json, _from_json_value and _merge_from_json. (to_json and
// _to_json_value live with the writer, in json_sink.)
#include "json_parse/message_reader.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/methods.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

const char* const kFromJsonParams[] = {"json", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonSpec{"NativeMessage.from_json()", kFromJsonParams, 1, 2};
const ArgSpec kMergeFromJsonSpec{"NativeMessage._merge_from_json()", kFromJsonParams, 1, 2};
const char* const kFromJsonValueParams[] = {"data", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonValueSpec{"NativeMessage._from_json_value()", kFromJsonValueParams, 1, 2};

// The reading methods' `json` (or `data`) argument and their options.
Status read_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject*& input, JsonReadOptions& options) noexcept {
    PyObject* a[3];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    input = a[0];
    if (a[1] != nullptr) {
        QX_TRY_ASSIGN(options.ignore_unknown_fields, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    }
    options.registry = a[2] == Py_None ? nullptr : a[2];
    return ok();
}

using JsonReader = Status (*)(PyObject*, const MessageMarshaler&, PyObject*, const JsonReadOptions&, bool) noexcept;

// from_json and _from_json_value: a new instance of `cls` with its defaults,
// filled by `read` from the method's first argument. One made natively is
// ours alone until it is returned: it is filled without locks and gets only
// the defaults its JSON leaves unset.
Result<Ref> read_new_instance(const ArgSpec& spec, JsonReader read, PyObject* cls, PyObject* const* args,
                              Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* input;
    JsonReadOptions options;
    QX_TRY(read_options(spec, args, nargsf, kwnames, input, options));
    QX_TRY_ASSIGN(MessageMarshaler* m, class_marshaler<false>(cls));
    bool fresh = false;
    QX_TRY_ASSIGN(Ref message, new_message_with(*m, cls, &fresh, true));
    QX_TRY(read(input, *m, message.get(), options, fresh));
    if (fresh) QX_TRY(fill_missing_defaults(*m, message.get()));
    return message;
}

Status merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* json;
    JsonReadOptions options;
    QX_TRY(read_options(kMergeFromJsonSpec, args, nargsf, kwnames, json, options));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return read_json_text_argument(json, *m, self, options, false);
}

}  // namespace

PyObject* nm_from_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(read_new_instance(kFromJsonSpec, read_json_text_argument, cls, args, nargsf, kwnames));
}
PyObject* nm_from_json_value(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(read_new_instance(kFromJsonValueSpec, read_json_tree, cls, args, nargsf, kwnames));
}
PyObject* nm_merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from_json(self, args, nargsf, kwnames));
}

}  // namespace qx
