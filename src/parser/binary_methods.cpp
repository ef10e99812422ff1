// from_binary and _merge_from_binary: argument handling, the input view and
// the instance, then the parser.
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/methods.h"
#include "nativemessage/native_message.h"
#include "parser/parser.h"

namespace qx {

namespace {

const char* const kFromBinaryParams[] = {"data", "ignore_unknown_fields"};
const ArgSpec kFromBinarySpec{"NativeMessage.from_binary()", kFromBinaryParams, 1, 1};
const ArgSpec kMergeFromBinarySpec{"NativeMessage._merge_from_binary()", kFromBinaryParams, 2, 0};

Result<Ref> from_binary(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    QX_TRY(parse_args(kFromBinarySpec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    QX_TRY_ASSIGN(ByteView view, noted(extract_byte_view(a[0]), "data"));
    bool ignore = false;
    if (a[1] != nullptr) {
        QX_TRY_ASSIGN(ignore, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    }
    QX_TRY_ASSIGN(MessageMarshaler* m, class_marshaler<false>(cls));
    bool fresh = false;
    QX_TRY_ASSIGN(Ref message, new_message_with(*m, cls, &fresh, true));
    // Made here natively: nobody else can see it until it is returned, so
    // it is filled without locks and gets only the defaults it still lacks.
    QX_TRY(parse_message(*m, message.get(), std::move(view), ignore, fresh));
    if (fresh) QX_TRY(fill_missing_defaults(*m, message.get()));
    return message;
}

Status merge_from_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    QX_TRY(parse_args(kMergeFromBinarySpec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    QX_TRY_ASSIGN(ByteView view, noted(extract_byte_view(a[0]), "data"));
    QX_TRY_ASSIGN(bool ignore, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return parse_message(*m, self, std::move(view), ignore);
}

}  // namespace

PyObject* nm_from_binary(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(from_binary(cls, args, nargsf, kwnames));
}

PyObject* nm_merge_from_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from_binary(self, args, nargsf, kwnames));
}

}  // namespace qx
