// NativeMessage's methods: each reads its arguments as its description says,
// then calls the message layer or a codec.
#include "bindings/bindings.h"
#include "json_parse/message_reader.h"
#include "json_sink/message_writer.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/glue.h"
#include "nativemessage/native_message.h"
#include "parser/parser.h"
#include "reverse_buffer/encoder.h"

namespace qx {

namespace {

// The class name shared by every Callable description in this file; Described<C> builds each
// method's argument spec and doc text from these descriptions.
constexpr const char* kNativeMessage = "NativeMessage";

// ---- binary ----------------------------------------------------------------------

constexpr Param kToBinaryParams[] = {{"write_unknown_fields", "True"}};
// One optional parameter whose declared default "True" matches the true that to_binary uses
// whenever the argument is absent.
constexpr Callable kToBinary{kNativeMessage, "to_binary", "$self", kToBinaryParams};

// Encodes self to bytes. With no positional and no keyword arguments the call skips parse_args
// entirely and writes unknown fields, the same result as passing the default. Any other call goes
// through the full parse, so wrong names or too many arguments are rejected there.
Result<Ref> to_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    // The usual call has no arguments: no parsing at all.
    if (PyVectorcall_NARGS(nargsf) == 0 && kwnames == nullptr) [[likely]] {
        QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
        return encode_to_bytes(*m, self, true);
    }
    // One slot per entry of kToBinaryParams; a slot left as nullptr means the caller did not pass
    // that argument.
    PyObject* a[1];
    QX_TRY(parse_args(Described<kToBinary>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    bool write_unknown_fields = true;
    // An absent argument keeps the default true; a present one goes through convert_bool, and
    // noted ties any conversion error to the parameter name.
    if (a[0] != nullptr) {
        QX_TRY_ASSIGN(write_unknown_fields, noted(convert_bool(a[0]), "write_unknown_fields"));
    }
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return encode_to_bytes(*m, self, write_unknown_fields);
}

// data is required and ignore_unknown_fields defaults to false, matching the false that
// from_binary starts with.
constexpr Param kFromBinaryParams[] = {{"data"}, {"ignore_unknown_fields", "False"}};
constexpr Callable kFromBinary{kNativeMessage, "from_binary", "$cls", kFromBinaryParams};

// Class method: it reads data as a byte view, looks up the class's marshaler with
// class_marshaler<false>, and has parse_new_message build a new instance of cls. The view is moved
// in so the parser owns it for the whole parse.
Result<Ref> from_binary(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    QX_TRY(parse_args(Described<kFromBinary>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    // data is converted before the flag, so a bad data argument is the error reported even when
    // the flag is bad too.
    QX_TRY_ASSIGN(ByteView view, noted(extract_byte_view(a[0]), "data"));
    bool ignore = false;
    if (a[1] != nullptr) {
        QX_TRY_ASSIGN(ignore, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    }
    QX_TRY_ASSIGN(MessageMarshaler* m, class_marshaler<false>(cls));
    return parse_new_message(*m, cls, std::move(view), ignore);
}

// Neither parameter has a default, so both must be given; this is why merge_from_binary converts
// a[1] without a null test.
constexpr Param kMergeFromBinaryParams[] = {{"data"}, {"ignore_unknown_fields"}};
constexpr Callable kMergeFromBinary{kNativeMessage, "_merge_from_binary", "$self", kMergeFromBinaryParams};

// Parses into the existing message self rather than making a new one; it returns a Status, and
// nm_merge_from_binary turns success into None.
Status merge_from_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    QX_TRY(parse_args(Described<kMergeFromBinary>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    QX_TRY_ASSIGN(ByteView view, noted(extract_byte_view(a[0]), "data"));
    QX_TRY_ASSIGN(bool ignore, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return parse_message(*m, self, std::move(view), ignore);
}

// ---- JSON writing ------------------------------------------------------------------

constexpr Param kWriteParams[] = {{"registry", "None"},
                                  {"always_emit_implicit", "False"},
                                  {"print_enums_as_ints", "False"},
                                  {"use_proto_field_name", "False"}};
// to_json and _to_json_value take the same four parameters; they differ only in the writer that
// nm_to_json and nm_to_json_value pass to write_json.
constexpr Callable kToJson{kNativeMessage, "to_json", "$self", kWriteParams};
constexpr Callable kToJsonValue{kNativeMessage, "_to_json_value", "$self", kWriteParams};

// The four options; a registry of None counts as absent.
Result<JsonWriteOptions> write_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
    // Four slots, in the order of kWriteParams: registry, then the three flags.
    PyObject* a[4];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    JsonWriteOptions o;
    if (a[0] != Py_None) o.registry = a[0];
    // The pointers follow the order of kWriteParams[1..3], so a[i] fills flags[i - 1] and
    // kWriteParams[i].name labels its error; for example i = 2 sets print_enums_as_ints.
    // Reordering either list without the other breaks this pairing.
    bool* flags[] = {&o.always_emit_implicit, &o.print_enums_as_ints, &o.use_proto_field_name};
    for (int i = 1; i < 4; ++i) {
        if (a[i] != nullptr) {
            QX_TRY_ASSIGN(*flags[i - 1], noted(convert_bool(a[i]), kWriteParams[i].name));
        }
    }
    return o;
}

using JsonWriter = Result<Ref> (*)(const MessageMarshaler&, PyObject*, const JsonWriteOptions&) noexcept;

// Shared body of both JSON writers. The options are parsed before the marshaler is looked up, so
// argument errors are reported first; write is json_text_of or json_value_of.
Result<Ref> write_json(const ArgSpec& spec, JsonWriter write, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    QX_TRY_ASSIGN(JsonWriteOptions o, write_options(spec, args, nargsf, kwnames));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return write(*m, self, o);
}

// ---- JSON reading ------------------------------------------------------------------

constexpr Param kFromJsonParams[] = {{"json"}, {"ignore_unknown_fields", "False"}, {"registry", "None"}};
// from_json builds a new message from the class, while _merge_from_json reads into self; both use
// the same three parameters.
constexpr Callable kFromJson{kNativeMessage, "from_json", "$cls", kFromJsonParams};
constexpr Callable kMergeFromJson{kNativeMessage, "_merge_from_json", "$self", kFromJsonParams};
// The same parameters as from_json, except that the input is named data.
constexpr Param kFromJsonValueParams[] = {{"data"}, {"ignore_unknown_fields", "False"}, {"registry", "None"}};
constexpr Callable kFromJsonValue{kNativeMessage, "_from_json_value", "$cls", kFromJsonValueParams};

// The reading methods' `json` (or `data`) argument and their options.
Status read_options(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject*& input, JsonReadOptions& options) noexcept {
    // Three slots, in order: the input, ignore_unknown_fields and registry.
    PyObject* a[3];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    // The input is handed on unchecked; the reader that receives it decides which types it
    // accepts.
    input = a[0];
    if (a[1] != nullptr) {
        QX_TRY_ASSIGN(options.ignore_unknown_fields, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    }
    // None becomes nullptr, the options' value for no registry.
    options.registry = a[2] == Py_None ? nullptr : a[2];
    return ok();
}

using JsonNewReader = Result<Ref> (*)(const MessageMarshaler&, PyObject*, PyObject*, const JsonReadOptions&) noexcept;

// Shared body of from_json and _from_json_value: it parses the arguments, finds the class's
// marshaler, then lets read (the text reader or the tree reader) build a new instance of cls.
Result<Ref> read_new(const ArgSpec& spec, JsonNewReader read, PyObject* cls, PyObject* const* args,
                     Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* input;
    JsonReadOptions options;
    QX_TRY(read_options(spec, args, nargsf, kwnames, input, options));
    QX_TRY_ASSIGN(MessageMarshaler* m, class_marshaler<false>(cls));
    return read(*m, cls, input, options);
}

// Takes the same arguments as from_json but reads the JSON text into self through
// read_json_text_argument instead of making a new message.
Status merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* json;
    JsonReadOptions options;
    QX_TRY(read_options(Described<kMergeFromJson>::spec, args, nargsf, kwnames, json, options));
    QX_TRY_ASSIGN(MarshalerRef m, marshaler_of(self));
    return read_json_text_argument(json, *m, self, options, false);
}

// ---- copies and merge ----------------------------------------------------------------

constexpr Callable kCopy{kNativeMessage, "__copy__", "$self", {}};

// One required parameter, as the copy protocol passes the memo dictionary.
constexpr Param kDeepCopyParams[] = {{"_memo"}};
constexpr Callable kDeepCopy{kNativeMessage, "__deepcopy__", "$self", kDeepCopyParams};

// parse_args still checks the call's arguments; the copy itself is made from self alone by
// deep_copy_message.
Result<Ref> deep_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[1];
    QX_TRY(parse_args(Described<kDeepCopy>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    return deep_copy_message(self);
}

constexpr Param kMergeParams[] = {{"source"}, {"ignore_unknown_fields"}};
constexpr Callable kMerge{kNativeMessage, "_merge_from", "$self", kMergeParams};

// Both arguments are required. native_message_argument checks source before the flag is converted,
// and merge_message then merges source into self.
Status merge_from(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    QX_TRY(parse_args(Described<kMerge>::spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    QX_TRY(native_message_argument(a[0], "source"));
    QX_TRY_ASSIGN(bool ignore, noted(convert_bool(a[1]), "ignore_unknown_fields"));
    return merge_message(self, a[0], ignore);
}

// ---- presence and unknown fields ------------------------------------------------------

constexpr Param kFieldNumberParams[] = {{"field_number"}};
// The three presence methods share one required parameter; presence_method tells them apart by its
// kSet template argument.
constexpr Callable kGetPresent{kNativeMessage, "_get_field_number_present", "$self", kFieldNumberParams};
constexpr Callable kSetPresent{kNativeMessage, "_set_field_number_present", "$self", kFieldNumberParams};
constexpr Callable kClearPresent{kNativeMessage, "_clear_field_number_present", "$self", kFieldNumberParams};

// Converts the one argument with convert_u32, so a field number outside the unsigned 32-bit range
// fails with the parameter named.
Result<std::uint32_t> field_number_arg(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
    PyObject* a[1];
    QX_TRY(parse_args(spec, args, PyVectorcall_NARGS(nargsf), kwnames, a));
    return noted(convert_u32(a[0]), "field_number");
}

// Sets (1), clears (0) or reads (-1) the presence bit of the number argument.
template <const Callable& C, int kSet>
PyObject* presence_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    // A failed parse raises the Python exception and returns nullptr, as the C calling convention
    // expects.
    Result<std::uint32_t> n = field_number_arg(Described<C>::spec, args, nargsf, kwnames);
    if (!n.ok()) {
        std::move(n).error().raise();
        return nullptr;
    }
    // kSet is a template argument, so if constexpr picks the branch at compile time and each table
    // entry gets its own instantiation.
    if constexpr (kSet < 0) {
        // presence.get tests the inline bits for numbers below 320 in an inline set; other numbers
        // take the locked path.
        return PyBool_FromLong(native(self)->presence.get(n.value()));
    } else {
        native(self)->presence.set(n.value(), kSet != 0);
        Py_RETURN_NONE;
    }
}

// Takes no parameters, which is why its table entry uses METH_NOARGS.
constexpr Callable kGetOrInitUnknown{kNativeMessage, "_get_or_init_unknown_fields", "$self", {}};

// ---- the table ---------------------------------------------------------------------

PyObject* nm_to_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    // These wrappers have the C signature the method table needs; each one delegates and turns the
    // Result or Status into a Python return value through to_python or to_none.
    return to_python(to_binary(self, args, nargsf, kwnames));
}
PyObject* nm_from_binary(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(from_binary(cls, args, nargsf, kwnames));
}
PyObject* nm_merge_from_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from_binary(self, args, nargsf, kwnames));
}
PyObject* nm_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(write_json(Described<kToJson>::spec, json_text_of, self, args, nargsf, kwnames));
}
PyObject* nm_to_json_value(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(write_json(Described<kToJsonValue>::spec, json_value_of, self, args, nargsf, kwnames));
}
PyObject* nm_from_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(read_new(Described<kFromJson>::spec, new_message_from_json_text, cls, args, nargsf, kwnames));
}
PyObject* nm_from_json_value(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(read_new(Described<kFromJsonValue>::spec, new_message_from_json_tree, cls, args, nargsf, kwnames));
}
PyObject* nm_merge_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from_json(self, args, nargsf, kwnames));
}
PyObject* nm_copy(PyObject* self, PyObject*) noexcept { return to_python(shallow_copy_message(self)); }
PyObject* nm_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_python(deep_copy(self, args, nargsf, kwnames));
}
PyObject* nm_merge_from(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return to_none(merge_from(self, args, nargsf, kwnames));
}
PyObject* nm_get_or_init_unknown_fields(PyObject* self, PyObject*) noexcept {
    // Py_XNewRef gives the caller a new reference, and it passes nullptr through unchanged.
    return Py_XNewRef(unknown_fields_of(self));
}

// The fast calling convention with keywords; the class methods in the table add METH_CLASS, so
// their first argument is the class.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// One entry of the table from a callable's description.
template <const Callable& C>
constexpr PyMethodDef entry(PyCFunction f, int flags) noexcept {
    // The entry's name and doc come from the same description as the argument spec, so the table,
    // the docs and the argument errors always agree.
    return {C.name, f, flags, Described<C>::doc()};
}

// Ends with a zeroed sentinel entry, which the interpreter uses to find the end of a method table.
PyMethodDef kMethods[] = {
    entry<kFromBinary>(as_cfunction(nm_from_binary), kFast | METH_CLASS),
    entry<kToBinary>(as_cfunction(nm_to_binary), kFast),
    entry<kToJson>(as_cfunction(nm_to_json), kFast),
    entry<kFromJson>(as_cfunction(nm_from_json), kFast | METH_CLASS),
    entry<kMergeFromJson>(as_cfunction(nm_merge_from_json), kFast),
    entry<kToJsonValue>(as_cfunction(nm_to_json_value), kFast),
    entry<kFromJsonValue>(as_cfunction(nm_from_json_value), kFast | METH_CLASS),
    entry<kCopy>(as_cfunction(nm_copy), METH_NOARGS),
    entry<kMergeFromBinary>(as_cfunction(nm_merge_from_binary), kFast),
    entry<kDeepCopy>(as_cfunction(nm_deepcopy), kFast),
    entry<kMerge>(as_cfunction(nm_merge_from), kFast),
    entry<kGetPresent>(as_cfunction(presence_method<kGetPresent, -1>), kFast),
    entry<kSetPresent>(as_cfunction(presence_method<kSetPresent, 1>), kFast),
    entry<kClearPresent>(as_cfunction(presence_method<kClearPresent, 0>), kFast),
    entry<kGetOrInitUnknown>(as_cfunction(nm_get_or_init_unknown_fields), METH_NOARGS),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table itself, which lives as long as the program.
PyMethodDef* native_message_methods() noexcept { return kMethods; }

}  // namespace qx
