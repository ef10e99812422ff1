// The two JSON sources with a live interpreter: JsonTextReader (Python
// values from text, JSONDecodeError, the text input of the `json`
// argument), JsonValueReader (Python JSON trees, their type rules and their
// walks while the containers change) and read_json_value over both.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "json_parse/text_reader.h"
#include "json_parse/value_reader.h"
#include "python_env.h"

namespace {

using qx::Error;
using qx::JsonKind;
using qx::JsonTextInput;
using qx::JsonTextReader;
using qx::JsonValueReader;
using qx::Ref;
using qx::Result;
using qx::Status;
using qx_test::take_error_text;

// Imports the module on every call and hands back the new reference; on failure the Ref is empty
// and the import error stays pending for the caller to report.
Ref cases_module() { return Ref::steal(PyImport_ImportModule("json_reader_cases")); }

// A Python expression evaluated in json_reader_cases' namespace.
Ref py(const char* expr) {
    // Expressions may use the helpers and classes the cases module defines (Str, Int, Color,
    // nested_lists and the like), because it is evaluated in that module's namespace.
    Ref mod = cases_module();
    if (!mod) {
        ADD_FAILURE() << take_error_text();
        return {};
    }
    // Passing the same dict as globals and locals makes names bound by the module visible exactly
    // as at its top level.
    PyObject* globals = PyModule_GetDict(mod.get());  // borrowed
    Ref v = Ref::steal(PyRun_String(expr, Py_eval_input, globals, globals));
    if (!v) ADD_FAILURE() << expr << ": " << take_error_text();
    return v;
}

std::string text_of(PyObject* obj, bool use_repr) {
    // Ref::steal takes the new reference from PyObject_Repr or PyObject_Str, so an empty Ref here
    // means the call failed and left an error pending.
    Ref s = Ref::steal(use_repr ? PyObject_Repr(obj) : PyObject_Str(obj));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 == nullptr) return "<" + take_error_text(false) + ">";
    return utf8;
}

// "{type}: {message}" of an exception; a JSONDecodeError as "{msg} @{pos}".
std::string describe(Error err) {
    // A JSONDecodeError is matched with isinstance, so subclasses also get the short form; for the
    // text "[1, 2, x]" it reads "JSONDecodeError: expected value @7", 7 being the byte offset of
    // x.
    PyObject* exc = err.get();
    std::string type = reinterpret_cast<PyTypeObject*>(Py_TYPE(exc))->tp_name;
    Ref decode_error = py("__import__('json').JSONDecodeError");
    if (PyObject_IsInstance(exc, decode_error.get()) == 1) {
        Ref msg = qx_test::attr(exc, "msg"), pos = qx_test::attr(exc, "pos");
        return "JSONDecodeError: " + text_of(msg.get(), false) + " @" + text_of(pos.get(), false);
    }
    return type + ": " + text_of(exc, false);
}

std::string outcome(Result<Ref> r) {
    // Success is shown by repr, so a decoded string appears with quotes, as in 'café', while
    // failures share describe's format.
    if (!r.ok()) return describe(std::move(r).error());
    return text_of(r.value().get(), true);
}

std::string outcome(Status s) { return s.ok() ? "ok" : describe(std::move(s).error()); }

// The whole text as one value, as parse_json_text reads a document.
Result<Ref> text_value(std::string_view text) {
    // read_json_value reads one value and finish rejects anything but whitespace after it: "{}{}"
    // reads the first object and then fails at byte 2.
    JsonTextReader reader(text, nullptr);
    QX_TRY_ASSIGN(Ref v, reader.read_json_value());
    QX_TRY(reader.finish());
    return v;
}

Result<Ref> tree_value(PyObject* tree) {
    JsonValueReader reader(tree);
    return reader.read_json_value();
}

// The converters as Python functions, for the runs on other threads.
PyObject* convert_text(PyObject*, PyObject* arg) {
    // Runs the same steps as text_value but starts from a Python argument, so the argument's type
    // and encoding checks of JsonTextInput::from_argument are exercised too.
    Result<Ref> r = [&]() -> Result<Ref> {
        QX_TRY_ASSIGN(JsonTextInput in, JsonTextInput::from_argument(arg));
        JsonTextReader reader(in);
        QX_TRY_ASSIGN(Ref v, reader.read_json_value());
        QX_TRY(reader.finish());
        return v;
    }();
    // Following the C API convention, a failure is raised as the pending Python exception and NULL
    // is returned; on success the reference is released to the caller.
    if (!r.ok()) {
        std::move(r).error().raise();
        return nullptr;
    }
    return r.take().release();
}

PyObject* convert_tree(PyObject*, PyObject* arg) {
    Result<Ref> r = tree_value(arg);
    if (!r.ok()) {
        std::move(r).error().raise();
        return nullptr;
    }
    return r.take().release();
}

// METH_O makes the interpreter pass the single positional argument as arg, which is how
// run_in_thread and the tests below call these converters.
PyMethodDef g_convert_text{"convert_text", convert_text, METH_O, nullptr};
PyMethodDef g_convert_tree{"convert_tree", convert_tree, METH_O, nullptr};

class JsonReaders : public ::testing::Test {
protected:
    // An ASSERT in SetUp ends the test before its body runs when the interpreter is not ready.
    void SetUp() override { ASSERT_TRUE(qx_test::python_ready()); }
};

// ---- JSON text ----------------------------------------------------------------------

TEST_F(JsonReaders, TextValues) {
    struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"([1, 2.5, "a", null, true, {"k": []}])", "[1, 2.5, 'a', None, True, {'k': []}]"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"-12345678901234567890123", "-12345678901234567890123"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"18446744073709551616", "18446744073709551616"},
        {"-0", "0"},
        {"1e2", "100.0"},
        {"-0.0", "-0.0"},
        {"1e400", "inf"},
        {R"({"a": 1, "b": 0, "a": 2})", "{'a': 2, 'b': 0}"},
        {R"("caf\u00e9 \ud83d\ude00 \"q\"")", R"('café 😀 "q"')"},
        {"\"caf\xC3\xA9\"", "'café'"},
        {R"({"a\n": {"b\t": 1, "c\u00e9": {"d\"": [{"e\\": 2}]}}, "f/": 3, "\u00e9": 4})",
         R"({'a\n': {'b\t': 1, 'cé': {'d"': [{'e\\': 2}]}}, 'f/': 3, 'é': 4})"},
        {" \t\r\n{} \t\r\n", "{}"},
        {"[1, 2, x]", "JSONDecodeError: expected value @7"},
        {R"({"a": [1, {"b": tru}]})", "JSONDecodeError: expected ident @19"},
        {"{}{}", "JSONDecodeError: trailing characters @2"},
        {"{\"x\": \"\xC3\xA9\"} y", "JSONDecodeError: trailing characters @12"},
        {"", "JSONDecodeError: EOF while parsing a value @0"},
        {"\"\xFF\"", "JSONDecodeError: invalid unicode code point @1"},
    };
    // Duplicate keys keep the last value in the first key's place ({'a': 2, 'b': 0}); integers of
    // any length become exact ints, and 1e400 overflows to inf rather than failing.
    for (const auto& c : cases) EXPECT_EQ(outcome(text_value(c.text)), c.expected) << c.text;
}

TEST_F(JsonReaders, TextNumberTypes) {
    // Integers are ints whatever their size, anything with a fraction or an
    // exponent a float.
    for (const char* text : {"7", "99999999999999999999999"}) {
        Result<Ref> r = text_value(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_TRUE(PyLong_CheckExact(r.value().get())) << text;
    }
    for (const char* text : {"7.0", "7e0", "1E-2"}) {
        Result<Ref> r = text_value(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_TRUE(PyFloat_CheckExact(r.value().get())) << text;
    }
}

TEST_F(JsonReaders, LongIntegersIgnoreTheIntDigitLimit) {
    // The str-to-int digit limit is lowered to 640 so the reader's own integer path is what is
    // tested; the old limit is saved first.
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref old = Ref::steal(PyObject_CallMethod(sys.get(), "get_int_max_str_digits", nullptr));
    ASSERT_TRUE(old) << take_error_text();
    Ref set = Ref::steal(PyObject_CallMethod(sys.get(), "set_int_max_str_digits", "i", 640));
    ASSERT_TRUE(set) << take_error_text();
    std::string text = "-" + std::string(4300, '9');
    Result<Ref> r = text_value(text);
    std::string got = r.ok() ? "" : describe(std::move(r).error());
    // The limit is restored before any ASSERT, so a failed assertion cannot leave the interpreter
    // with the lowered limit for later tests.
    Ref restored = Ref::steal(PyObject_CallMethod(sys.get(), "set_int_max_str_digits", "O", old.get()));
    ASSERT_TRUE(restored) << take_error_text();
    ASSERT_EQ(got, "");
    Ref expected = py("-(10**4300 - 1)");
    EXPECT_EQ(PyObject_RichCompareBool(r.value().get(), expected.get(), Py_EQ), 1);
    // A sign plus 4300 digits is accepted above, but 4301 digits fail with "number out of range"
    // at byte 4301, the end of the text.
    EXPECT_EQ(outcome(text_value(std::string(4301, '9'))), "JSONDecodeError: number out of range @4301");
}

TEST_F(JsonReaders, DecodeErrorCarriesDocumentAndBytePosition) {
    // A str input is its own document; the position counts bytes, so after
    // the two-byte é it is one more than the character index.
    Ref text = py("'{\"x\": \"\\u00e9\"} y'");
    Result<JsonTextInput> in = JsonTextInput::from_argument(text.get());
    ASSERT_TRUE(in.ok());
    JsonTextReader reader(in.value());
    Result<Ref> v = reader.read_json_value();
    ASSERT_TRUE(v.ok());
    Status st = reader.finish();
    ASSERT_FALSE(st.ok());
    Error err = std::move(st).error();
    Ref cls = py("__import__('json').JSONDecodeError");
    EXPECT_EQ(PyObject_IsInstance(err.get(), cls.get()), 1);
    // Identity, not equality: the error's doc is the very str object passed in.
    EXPECT_EQ(qx_test::attr(err.get(), "doc").get(), text.get());
    EXPECT_EQ(text_of(qx_test::attr(err.get(), "msg").get(), false), "trailing characters");
    EXPECT_EQ(text_of(qx_test::attr(err.get(), "pos").get(), true), "12");
    EXPECT_EQ(text_of(qx_test::attr(err.get(), "lineno").get(), true), "1");
    EXPECT_EQ(text_of(qx_test::attr(err.get(), "colno").get(), true), "13");

    // Bytes input: the document is the text decoded, invalid bytes as U+FFFD.
    std::string bytes = "[\n\"a\xFF\xFE\"]";
    JsonTextReader from_bytes(bytes, nullptr);
    Result<Ref> bad = from_bytes.read_json_value();
    ASSERT_FALSE(bad.ok());
    Error e2 = std::move(bad).error();
    EXPECT_EQ(text_of(qx_test::attr(e2.get(), "doc").get(), false), "[\n\"a\xEF\xBF\xBD\xEF\xBF\xBD\"]");
    EXPECT_EQ(text_of(qx_test::attr(e2.get(), "msg").get(), false), "invalid unicode code point");
    EXPECT_EQ(text_of(qx_test::attr(e2.get(), "pos").get(), true), "4");
    EXPECT_EQ(text_of(qx_test::attr(e2.get(), "lineno").get(), true), "2");
}

TEST_F(JsonReaders, TextOperations) {
    // The kinds log as their integers (Null 0, Bool 1, Number 2, String 3, Object 5); read_float
    // turns -1.5e1 into -15 and the integer 7 into 7.0, and the object is consumed whole by
    // skip_value.
    std::string text = R"([null, true, -1.5e1, "plain", "esc\u00e9", 7, "x", {"k": [1]}])";
    JsonTextReader r(text, nullptr);
    std::string log;
    // for_each_item calls the step once per array element; every branch here reads or skips
    // exactly one value so the walk can move on to the next comma.
    Status st = r.for_each_item([&]() -> Status {
        QX_TRY_ASSIGN(JsonKind kind, r.peek_kind());
        log += std::to_string(static_cast<int>(kind)) + ":";
        switch (kind) {
        case JsonKind::Null: QX_TRY(r.read_null()); log += "null"; break;
        case JsonKind::Bool: {
            QX_TRY_ASSIGN(bool b, r.read_bool());
            log += b ? "true" : "false";
            break;
        }
        case JsonKind::Number: {
            QX_TRY_ASSIGN(double d, r.read_float());
            log += std::to_string(d);
            break;
        }
        case JsonKind::String: {
            QX_TRY_ASSIGN(std::string_view s, r.read_string_text());
            log += std::string(s);
            break;
        }
        default: QX_TRY(r.skip_value()); log += "skipped"; break;
        }
        log += " ";
        return qx::ok();
    });
    ASSERT_TRUE(st.ok()) << outcome(std::move(st));
    EXPECT_EQ(log, "0:null 1:true 2:-15.000000 3:plain 3:esc\xC3\xA9 2:7.000000 3:x 5:skipped ");
    EXPECT_EQ(outcome(r.finish()), "ok");

    // Wrong kinds are checked by the operations themselves.
    JsonTextReader wrong(R"({"a": "b"})", nullptr);
    // The kind check happens inside for_each_item itself, and the position is the byte where the
    // object begins.
    EXPECT_EQ(outcome(wrong.for_each_item([] { return qx::ok(); })),
              "JSONDecodeError: expected array but found object @0");
    JsonTextReader step_fails("[1, 2]", nullptr);
    int steps = 0;
    // An error from the step is returned unchanged and stops the walk, so only the first of the
    // two elements is visited.
    EXPECT_EQ(outcome(step_fails.for_each_item([&]() -> Status {
                  ++steps;
                  return qx::make_error(PyExc_KeyError, "stop");
              })),
              "KeyError: 'stop'");
    EXPECT_EQ(steps, 1);
}

TEST_F(JsonReaders, MemberKeysStayValidWhileTheirValuesAreRead) {
    // Escaped keys are decoded into the scratch buffer, which the escaped
    // string values overwrite before the key is used again.
    std::string text = R"({"k\u0031": "v\u0031", "k\u0032": {"n\u0033": "v\u0033"}, "plain": "v\u0034"})";
    // Each key is copied before its value is read and compared after; "(changed)" in the log would
    // mean the key's view had been overwritten by a decoded value.
    JsonTextReader r(text, nullptr);
    std::string log;
    // A std::function is used so the lambda can call itself for nested objects.
    std::function<Status()> object = [&]() -> Status {
        return r.for_each_member([&](std::string_view key) -> Status {
            std::string before(key);
            QX_TRY_ASSIGN(JsonKind kind, r.peek_kind());
            if (kind == JsonKind::Object) {
                QX_TRY(object());
            } else {
                QX_TRY_ASSIGN(std::string_view v, r.read_string_text());
                log += std::string(v) + ",";
            }
            log += std::string(key) + (before == key ? " " : "(changed) ");
            return qx::ok();
        });
    };
    ASSERT_EQ(outcome(object()), "ok");
    // k2's own entry is logged after the whole nested object, which logs v3,n3 first.
    EXPECT_EQ(log, "v1,k1 v3,n3 k2 v4,plain ");
}

TEST_F(JsonReaders, TextInputArgument) {
    struct {
        const char* expr;
        std::string expected;
    } cases[] = {
        {"'{\"a\": [1]}'", "{'a': [1]}"},
        {"b'{\"a\": [1]}'", "{'a': [1]}"},
        {"bytearray(b'{\"a\": [1]}')", "{'a': [1]}"},
        {"Str('\"\\u00e9\"')", "'é'"},
        {"bytearray()", "JSONDecodeError: EOF while parsing a value @0"},
        {"'\"\\ud800\"'", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 1: "
                          "surrogates not allowed"},
        {"memoryview(b'{}')", "TypeError: json must be str, bytes, or bytearray, got <class 'memoryview'>"},
        {"123", "TypeError: json must be str, bytes, or bytearray, got <class 'int'>"},
        {"None", "TypeError: json must be str, bytes, or bytearray, got <class 'NoneType'>"},
    };
    for (const auto& c : cases) {
        Ref arg = py(c.expr);
        ASSERT_TRUE(arg);
        // The converter is called directly; on NULL the pending exception is fetched so describe
        // can format it.
        Ref out = Ref::steal(convert_text(nullptr, arg.get()));
        std::string got = out ? text_of(out.get(), true) : describe(qx::fetch_error());
        EXPECT_EQ(got, c.expected) << c.expr;
    }

    // bytes are read in place, a bytearray is copied.
    Ref b = py("b'[1]'");
    // For bytes the reader's text points into the bytes object's own buffer and str() is null.
    Result<JsonTextInput> in = JsonTextInput::from_argument(b.get());
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in.value().text().data(), PyBytes_AS_STRING(b.get()));
    EXPECT_EQ(in.value().str(), nullptr);
    Ref ba = py("bytearray(b'[1]')");
    Result<JsonTextInput> copied = JsonTextInput::from_argument(ba.get());
    ASSERT_TRUE(copied.ok());
    EXPECT_NE(copied.value().text().data(), PyByteArray_AS_STRING(ba.get()));
    // Overwriting the bytearray's buffer after conversion leaves the copied text as "[1]".
    PyByteArray_AS_STRING(ba.get())[1] = '2';
    EXPECT_EQ(copied.value().text(), "[1]");
}

// ---- Python value trees -------------------------------------------------------------

TEST_F(JsonReaders, TreeKinds) {
    // The expected strings are the JsonKind integers peek_kind reports, or the error it raises;
    // True and False are Bool although bool is an int subclass, and Color.RED counts as a number.
    struct {
        const char* expr;
        std::string expected;
    } cases[] = {
        {"None", "0"},
        {"True", "1"},
        {"False", "1"},
        {"0", "2"},
        {"1.5", "2"},
        {"Int(3)", "2"},
        {"Float(2.5)", "2"},
        {"Color.RED", "2"},
        {"10**100", "2"},
        {"''", "3"},
        {"Str('s')", "3"},
        {"[]", "4"},
        {"List()", "4"},
        {"{}", "5"},
        {"Dict()", "5"},
        {"(1, 2)", "TypeError: unexpected type in JSON tree: <class 'tuple'>"},
        {"b'x'", "TypeError: unexpected type in JSON tree: <class 'bytes'>"},
        {"1j", "TypeError: unexpected type in JSON tree: <class 'complex'>"},
    };
    for (const auto& c : cases) {
        Ref v = py(c.expr);
        ASSERT_TRUE(v);
        JsonValueReader r(v.get());
        Result<JsonKind> k = r.peek_kind();
        // The error is taken from peek_kind alone: tuples, bytes and complex are rejected before
        // any read.
        std::string got = k.ok() ? std::to_string(static_cast<int>(k.value())) : describe(std::move(k).error());
        EXPECT_EQ(got, c.expected) << c.expr;
    }
}

TEST_F(JsonReaders, TreeOperations) {
    // The evaluated value lives only inside with, so every op returns an std::string built while
    // the reader and its tree still exist.
    auto with = [](const char* expr, auto op) {
        Ref v = py(expr);
        JsonValueReader r(v.get());
        return op(r);
    };
    auto as_text = [](Result<std::string_view> r) {
        return r.ok() ? std::string(r.value()) : describe(std::move(r).error());
    };
    auto as_double = [](Result<double> r) {
        return r.ok() ? std::to_string(r.value()) : describe(std::move(r).error());
    };
    auto null = [](JsonValueReader& r) { return outcome(r.read_null()); };
    EXPECT_EQ(with("None", null), "ok");
    EXPECT_EQ(with("0", null), "ValueError: unexpected json type");
    EXPECT_EQ(with("False", [](JsonValueReader& r) {
        Result<bool> b = r.read_bool();
        return b.ok() ? std::to_string(b.value()) : describe(std::move(b).error());
    }), "0");
    auto as_float = [&](JsonValueReader& r) { return as_double(r.read_float()); };
    EXPECT_EQ(with("2.5", as_float), "2.500000");
    EXPECT_EQ(with("Float(-1.5)", as_float), "-1.500000");
    // read_float accepts an int (3 gives 3.0) but fails with OverflowError for 10**400 and with
    // TypeError for a str.
    EXPECT_EQ(with("3", as_float), "3.000000");
    EXPECT_EQ(with("10**400", as_float), "OverflowError: int too large to convert to float");
    EXPECT_EQ(with("'1.5'", as_float), "TypeError: must be real number, not str");
    auto string_text = [&](JsonValueReader& r) { return as_text(r.read_string_text()); };
    EXPECT_EQ(with("Str('caf\\u00e9')", string_text), "caf\xC3\xA9");
    EXPECT_EQ(with("'\\ud800'", string_text),
              "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed");
    EXPECT_EQ(with("1", string_text), "TypeError: 'int' object is not an instance of 'str'");
    EXPECT_EQ(with("None", [](JsonValueReader& r) { return outcome(r.read_string()); }),
              "TypeError: 'None' is not an instance of 'str'");
    EXPECT_EQ(with("(1,)", [](JsonValueReader& r) { return outcome(r.for_each_item([] { return qx::ok(); })); }),
              "TypeError: 'tuple' object is not an instance of 'list'");
    EXPECT_EQ(with("[]", [](JsonValueReader& r) {
        return outcome(r.for_each_member([](std::string_view) { return qx::ok(); }));
    }), "TypeError: 'list' object is not an instance of 'dict'");

    // Numbers and strings are the tree's own objects.
    for (const char* expr : {"Color.RED", "Float(0.5)", "10**30", "Str('x')"}) {
        // The returned object is compared by identity: numbers and strings come back as the tree's
        // own objects, subclasses included.
        Ref v = py(expr);
        JsonValueReader r(v.get());
        Result<Ref> got = PyUnicode_Check(v.get()) ? r.read_string() : r.read_number_object();
        ASSERT_TRUE(got.ok()) << expr;
        EXPECT_EQ(got.value().get(), v.get()) << expr;
    }

    // Every operation after the value has been taken meets an empty slot.
    Ref one = py("1");
    // Once skip_value has taken the single root, every operation fails with the same end-of-tree
    // ValueError instead of reading past it.
    JsonValueReader r(one.get());
    ASSERT_TRUE(r.skip_value().ok());
    const std::string end = "ValueError: unexpected end of JSON tree";
    Result<JsonKind> k = r.peek_kind();
    EXPECT_EQ(k.ok() ? "ok" : describe(std::move(k).error()), end);
    EXPECT_EQ(outcome(r.read_null()), end);
    EXPECT_EQ(outcome(r.read_number_object()), end);
    EXPECT_EQ(outcome(r.read_string()), end);
    EXPECT_EQ(as_text(r.read_string_text()), end);
    EXPECT_EQ(as_double(r.read_float()), end);
    EXPECT_EQ(outcome(r.skip_value()), end);
    EXPECT_EQ(outcome(r.read_json_value()), end);
    EXPECT_EQ(outcome(r.for_each_item([] { return qx::ok(); })), end);
}

// Keys must be str objects that encode to UTF-8: an int, None or a lone surrogate key all give the
// same TypeError, while a str subclass key is accepted.
TEST_F(JsonReaders, TreeValues) {
    struct {
        const char* expr;
        std::string expected;
    } cases[] = {
        {"[1, 2.5, 'a', None, True, {'k': []}]", "[1, 2.5, 'a', None, True, {'k': []}]"},
        {"List([Dict(a=Int(1)), Str('s'), Float(1.5), Color.RED])", "[{'a': 1}, 's', 1.5, <Color.RED: 1>]"},
        {"{'a': (1,)}", "TypeError: unexpected type in JSON tree: <class 'tuple'>"},
        {"{1: 'x'}", "TypeError: JSON object keys must be strings"},
        {"{'a': 1, None: 2}", "TypeError: JSON object keys must be strings"},
        {"{'\\ud800': 1}", "TypeError: JSON object keys must be strings"},
        {"{Str('k'): 1}", "{'k': 1}"},
    };
    for (const auto& c : cases) {
        Ref v = py(c.expr);
        ASSERT_TRUE(v);
        EXPECT_EQ(outcome(tree_value(v.get())), c.expected) << c.expr;
    }

    // The containers are new, the numbers and strings shared, the keys new
    // exact strs.
    Ref tree = py("{Str('k'): [Str('v'), 10**20]}");
    // The copy is checked by identity: new dict and list, shared items, and a key that is an exact
    // str.
    Result<Ref> copy = tree_value(tree.get());
    ASSERT_TRUE(copy.ok());
    PyObject* d = copy.value().get();
    ASSERT_TRUE(PyDict_CheckExact(d));
    EXPECT_NE(d, tree.get());
    PyObject* key = nullptr;
    PyObject* list = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references; the copy holds a single entry, so one call reaches
    // both key and list.
    ASSERT_TRUE(PyDict_Next(d, &pos, &key, &list));
    EXPECT_TRUE(PyUnicode_CheckExact(key));
    Ref orig_list = Ref::steal(PyObject_GetItem(tree.get(), key));
    ASSERT_TRUE(orig_list && PyList_CheckExact(list));
    EXPECT_NE(list, orig_list.get());
    EXPECT_EQ(PyList_GET_ITEM(list, 0), PyList_GET_ITEM(orig_list.get(), 0));
    EXPECT_EQ(PyList_GET_ITEM(list, 1), PyList_GET_ITEM(orig_list.get(), 1));
    // Appending to the copied list leaves the original at two items, so the lists do not share
    // storage.
    ASSERT_EQ(PyList_Append(list, Py_None), 0);
    EXPECT_EQ(PyList_GET_SIZE(orig_list.get()), 2);
}

TEST_F(JsonReaders, ListWalkFollowsTheListAsItChanges) {
    // Items appended during the walk are not read; a list that shrinks ends
    // the walk at its new end, without error.
    Ref list = py("[1, 2, 3, 4]");
    // Each step appends one item, yet only the four items present at the start are visited, so the
    // walk ends after 4 steps.
    JsonValueReader grows(list.get());
    int steps = 0;
    ASSERT_EQ(outcome(grows.for_each_item([&]() -> Status {
                  ++steps;
                  QX_TRY(grows.skip_value());
                  return qx::checked_status(PyList_Append(list.get(), Py_None));
              })),
              "ok");
    EXPECT_EQ(steps, 4);

    JsonValueReader shrinks(list.get());
    steps = 0;
    ASSERT_EQ(outcome(shrinks.for_each_item([&]() -> Status {
                  ++steps;
                  QX_TRY(shrinks.skip_value());
                  // After the first step the list is cut down to one item, and the walk ends there
                  // without an error.
                  return qx::checked_status(PyList_SetSlice(list.get(), 1, PY_SSIZE_T_MAX, nullptr));
              })),
              "ok");
    EXPECT_EQ(steps, 1);

    // A value the step leaves in the slot is not carried to the next item.
    Ref pair = py("[[1], [2]]");
    // The step only peeks and never consumes, yet each item is still offered fresh ("44"); after
    // the walk the slot is empty, so peek_kind fails.
    JsonValueReader lazy(pair.get());
    std::string seen;
    ASSERT_EQ(outcome(lazy.for_each_item([&]() -> Status {
                  QX_TRY_ASSIGN(JsonKind k, lazy.peek_kind());
                  seen += std::to_string(static_cast<int>(k));
                  return qx::ok();
              })),
              "ok");
    EXPECT_EQ(seen, "44");
    EXPECT_FALSE(lazy.peek_kind().ok());
}

TEST_F(JsonReaders, DictThatChangesSizeEndsTheWalk) {
    // Adding, deleting and clearing each change the dict's size, and each ends the walk after its
    // first member with Python's own RuntimeError text.
    for (const char* change : {"d['new'] = 1", "del d['b']", "d.clear()"}) {
        Ref d = py("{'a': 1, 'b': 2, 'c': 3}");
        Ref mod = cases_module();
        // Binding the dict as the module global d lets the change statements below refer to it.
        ASSERT_EQ(PyObject_SetAttrString(mod.get(), "d", d.get()), 0);
        JsonValueReader r(d.get());
        int steps = 0;
        Status st = r.for_each_member([&](std::string_view) -> Status {
            if (++steps == 1) {
                PyObject* globals = PyModule_GetDict(mod.get());
                // Py_file_input is needed because assignment and del are statements, not
                // expressions.
                Ref done = Ref::steal(PyRun_String(change, Py_file_input, globals, globals));
                if (!done) return qx::fetch_error();
            }
            return r.skip_value();
        });
        EXPECT_EQ(outcome(std::move(st)), "RuntimeError: dictionary changed size during iteration") << change;
        EXPECT_EQ(steps, 1) << change;
    }
}

TEST_F(JsonReaders, NestingIsBounded) {
    const std::string too_deep = "RecursionError: exceeded maximum nesting depth 1000 while reading a JSON value";
    std::string ok_text = std::string(1000, '[') + std::string(1000, ']');
    std::string deep_text = std::string(1001, '[') + std::string(1001, ']');
    // 1000 nested arrays parse and 1001 hit the depth bound, so the limit counts 1000 open
    // containers.
    EXPECT_EQ(outcome(text_value(ok_text)).substr(0, 4), "[[[[");
    EXPECT_EQ(outcome(text_value(deep_text)), too_deep);
    // With a million '{' the second character is not a string key, so the parse fails at byte 1
    // before depth matters; a million '[' instead reach the depth bound.
    EXPECT_EQ(outcome(text_value(std::string(1000000, '{'))), "JSONDecodeError: key must be a string @1");
    EXPECT_EQ(outcome(text_value(std::string(1000000, '['))), too_deep);
    for (const char* expr : {"nested_lists(1001)", "nested_dicts(1001)", "self_containing_list()",
                             "self_containing_dict()", "nested_lists(100000)"}) {
        Ref v = py(expr);
        ASSERT_TRUE(v);
        // Self-containing lists and dicts are stopped by the same depth bound as deep trees, so
        // cycles need no separate check.
        EXPECT_EQ(outcome(tree_value(v.get())), too_deep) << expr;
    }
    Ref fine = py("nested_dicts(1000)");
    EXPECT_TRUE(tree_value(fine.get()).ok());
}

TEST_F(JsonReaders, NestingIsBoundedOnOtherThreads) {
    Ref text_fn = Ref::steal(PyCFunction_New(&g_convert_text, nullptr));
    Ref tree_fn = Ref::steal(PyCFunction_New(&g_convert_tree, nullptr));
    Ref run = qx_test::attr(cases_module().get(), "run_in_thread");
    ASSERT_TRUE(text_fn && tree_fn && run);
    Ref deep_text = py("'[' * 1000 + ']' * 1000");
    Ref too_deep_text = py("'[' * 1001 + ']' * 1001");
    Ref deep_tree = py("nested_dicts(1000)");
    Ref self_tree = py("self_containing_list()");
    struct {
        PyObject* fn;
        PyObject* arg;
        const char* expected;
    } cases[] = {
        {text_fn.get(), deep_text.get(), "ok"},
        {text_fn.get(), too_deep_text.get(), "RecursionError"},
        {tree_fn.get(), deep_tree.get(), "ok"},
        {tree_fn.get(), self_tree.get(), "RecursionError"},
    };
    // The default thread stack, and a small one: the deepest conversion
    // takes a few hundred KiB, several times that with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kSmallStack = 6 << 20;
#else
    constexpr int kSmallStack = 1 << 20;
#endif
    for (int stack : {0, kSmallStack}) {
        for (const auto& c : cases) {
            // run_in_thread gets the converter, its argument and a stack size; its result is read
            // as a tuple of a tag and a value.
            Ref out = Ref::steal(PyObject_CallFunction(run.get(), "OOi", c.fn, c.arg, stack));
            ASSERT_TRUE(out) << take_error_text();
            PyObject* tag = PyTuple_GET_ITEM(out.get(), 0);
            PyObject* val = PyTuple_GET_ITEM(out.get(), 1);
            std::string got = text_of(tag, false);
            // For the tag "err" the value's type name is compared, so the table needs only
            // "RecursionError" instead of the full message.
            if (got == "err") got = reinterpret_cast<PyTypeObject*>(Py_TYPE(val))->tp_name;
            EXPECT_EQ(got, c.expected) << stack;
        }
    }
}

}  // namespace
