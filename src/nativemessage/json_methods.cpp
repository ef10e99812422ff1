// The JSON reading methods take their arguments as their final form will;
// their bodies land with the JSON reader. (to_json and _to_json_value live
// with the writer, in json_sink.)
#include "module/args.h"
#include "module/errors.h"
#include "nativemessage/methods.h"

namespace qx {

namespace {

const char* const kFromJsonParams[] = {"json", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonSpec{"NativeMessage.from_json()", kFromJsonParams, 1, 2};
const ArgSpec kMergeFromJsonSpec{"NativeMessage._merge_from_json()", kFromJsonParams, 1, 2};
const char* const kFromJsonValueParams[] = {"data", "ignore_unknown_fields", "registry"};
const ArgSpec kFromJsonValueSpec{"NativeMessage._from_json_value()", kFromJsonValueParams, 1, 2};

Status read_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[3];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    if (a[1] != nullptr) QX_TRY(noted(convert_bool(a[1]), "ignore_unknown_fields"));
    return ok();
}

PyObject* not_yet(Status st, const char* what) noexcept {
    if (!st.ok()) { std::move(st).error().raise(); return nullptr; }
    PyErr_Format(PyExc_NotImplementedError, "%s is not available yet in this build of _quelta_ext", what);
    return nullptr;
}

}  // namespace

PyObject* nm_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return not_yet(read_options(kFromJsonSpec, args, nargsf, kwnames), "from_json");
}
PyObject* nm_from_json_value(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return not_yet(read_options(kFromJsonValueSpec, args, nargsf, kwnames), "_from_json_value");
}
PyObject* nm_merge_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return not_yet(read_options(kMergeFromJsonSpec, args, nargsf, kwnames), "_merge_from_json");
}

}  // namespace qx
