// The two JSON sinks on a live interpreter: the text writer's punctuation,
// escapes, numbers and errors, the value builder's tree and its errors, and
// one routine written over JsonSink run with both.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json_sink/text_writer.h"
#include "json_sink/value_builder.h"
#include "python_env.h"

namespace {

using qx::JsonKey;
using qx::JsonTextWriter;
using qx::JsonValueBuilder;
using qx::Ref;
using qx::Status;
using qx_test::take_error_text;

// Imports the sink cases module anew on each call; an empty Ref leaves the import error pending.
Ref cases_module() { return Ref::steal(PyImport_ImportModule("json_sink_cases")); }

// A Python expression evaluated in json_sink_cases; on failure the error
// is left pending.
Ref py_eval(const std::string& expr) {
    Ref m = cases_module();
    if (!m) return {};
    PyObject* ns = PyModule_GetDict(m.get());
    return Ref::steal(PyRun_String(expr.c_str(), Py_eval_input, ns, ns));
}

Ref py(const std::string& expr) {
    Ref r = py_eval(expr);
    if (!r) ADD_FAILURE() << expr << ": " << take_error_text();
    return r;
}

std::string utf8(PyObject* s) {
    Py_ssize_t n;
    // PyUnicode_AsUTF8AndSize gives the length, so the std::string keeps embedded NUL characters
    // instead of stopping at the first one.
    const char* t = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
    if (t == nullptr) {
        ADD_FAILURE() << take_error_text();
        return "<error>";
    }
    return std::string(t, static_cast<std::size_t>(n));
}

// "ClassName: message" of a failed status, "" for success.
std::string error_of(Status st) {
    // The message is the exception's str, so a KeyError would show its repr-quoted argument.
    if (st.ok()) return "";
    qx::Error e = std::move(st).error();
    Ref text = Ref::steal(PyObject_Str(e.get()));
    return std::string(Py_TYPE(e.get())->tp_name) + ": " + utf8(text.get());
}

template <class T>
std::string error_of(qx::Result<T> r) {
    // A Result's error is moved into a Status so both overloads share one format.
    if (r.ok()) return "";
    return error_of(Status(std::move(r).error()));
}

// The writer's result as a str, checked to be compact ASCII exactly when
// every character is ASCII.
std::string finished(const JsonTextWriter& w) {
    qx::Result<Ref> r = w.finish();
    if (!r.ok()) {
        ADD_FAILURE() << error_of(std::move(r));
        return "<error>";
    }
    PyObject* s = r.value().get();
    std::string text = utf8(s);
    // The str has the smallest kind its characters allow, as the
    // interpreter's own constructors make it.
    Ref canonical = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s)));
    EXPECT_EQ(PyUnicode_KIND(s), PyUnicode_KIND(canonical.get())) << text;
    EXPECT_EQ(PyUnicode_IS_ASCII(s), PyUnicode_IS_ASCII(canonical.get())) << text;
    // The writer's UTF-8 text view must match the finished str exactly.
    EXPECT_EQ(text, std::string(w.text()));
    return text;
}

std::string written(const std::function<void(JsonTextWriter&)>& f) {
    // depth() 0 after the callback checks that every container it opened was closed.
    JsonTextWriter w;
    f(w);
    EXPECT_EQ(w.depth(), 0u);
    return finished(w);
}

// ASSERT_* returns from the enclosing function, so it only works in functions returning void, such
// as the test lambdas here.
#define OK(expr) ASSERT_TRUE((expr).ok())

// ---- one routine over both sinks ----------------------------------------------

// Writes a tree of dict, list, str, int, float, bool and None.
template <qx::JsonSink S>
Status write_value(S& s, PyObject* v) {
    // bool is tested before numbers because PyLong_Check is also true for True and False; anything
    // not matched earlier is walked as a dict.
    if (v == Py_None) return s.null_value();
    if (PyBool_Check(v)) return s.bool_value(v == Py_True);
    if (PyUnicode_Check(v)) return s.string_value(v);
    if (PyLong_Check(v) || PyFloat_Check(v)) return s.number_value(v);
    if (PyList_Check(v)) {
        QX_TRY(s.begin_array());
        // The size is read on every pass and items are borrowed, which is enough here because the
        // list is not changed during the write.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) QX_TRY(write_value(s, PyList_GET_ITEM(v, i)));
        return s.end_array();
    }
    QX_TRY(s.begin_object());
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (PyDict_Next(v, &pos, &k, &item)) {
        QX_TRY(s.object_key(k));
        QX_TRY(write_value(s, item));
    }
    return s.end_object();
}

class JsonSinks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qx_test::python_ready()); }
};

TEST_F(JsonSinks, OneRoutineBothSinks) {
    // ensure_ascii=False and compact separators give the same layout the text writer produces, so
    // the outputs can be compared as strings.
    Ref dumps = py("lambda v: __import__('json').dumps(v, ensure_ascii=False, separators=(',', ':'))");
    for (const char* expr : {"{}", "[]", "{'a': {}, 'b': []}", "[1, 'x', None]", "[[[]], [{}], {'k': [{'a': 1}, {}]}]",
                             "mixed_document(20000)", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
                             "'\\u00e9 at the root'", "2.5e-07", "-9223372036854775808", "True"}) {
        Ref v = py(expr);
        ASSERT_TRUE(v);
        JsonTextWriter w;
        OK(write_value(w, v.get()));
        Ref want = Ref::steal(PyObject_CallOneArg(dumps.get(), v.get()));
        EXPECT_EQ(finished(w), utf8(want.get())) << expr;

        JsonValueBuilder b;
        // The builder's tree is compared by equality with the input, not by its text.
        OK(write_value(b, v.get()));
        qx::Result<Ref> root = b.finish();
        ASSERT_TRUE(root.ok());
        EXPECT_EQ(PyObject_RichCompareBool(root.value().get(), v.get(), Py_EQ), 1) << expr;
    }
}

// ---- JsonTextWriter ---------------------------------------------------------------

TEST_F(JsonSinks, TextCommasAndContainers) {
    EXPECT_EQ(written([](JsonTextWriter& w) { OK(w.begin_object()); OK(w.end_object()); }), "{}");
    EXPECT_EQ(written([](JsonTextWriter& w) { OK(w.begin_array()); OK(w.end_array()); }), "[]");
    EXPECT_EQ(written([](JsonTextWriter& w) {
                  OK(w.begin_object());
                  OK(w.static_key("a"));
                  OK(w.begin_object());
                  OK(w.end_object());
                  OK(w.static_key("b"));
                  OK(w.begin_array());
                  OK(w.end_array());
                  OK(w.end_object());
              }),
              R"({"a":{},"b":[]})");
    EXPECT_EQ(written([](JsonTextWriter& w) {
                  OK(w.begin_array());
                  OK(w.integer_value(1));
                  OK(w.bool_value(false));
                  OK(w.null_value());
                  OK(w.end_array());
              }),
              "[1,false,null]");
    EXPECT_EQ(written([](JsonTextWriter& w) {
                  OK(w.begin_object());
                  OK(w.static_key("k"));
                  OK(w.begin_array());
                  for (int i = 0; i < 2; ++i) {
                      OK(w.begin_object());
                      OK(w.static_key("a"));
                      OK(w.bool_value(true));
                      OK(w.static_key("b"));
                      OK(w.static_string_value("x"));
                      OK(w.end_object());
                  }
                  OK(w.end_array());
                  OK(w.static_key("z"));
                  OK(w.null_value());
                  OK(w.end_object());
              }),
              R"({"k":[{"a":true,"b":"x"},{"a":true,"b":"x"}],"z":null})");
    // Deeper than the inline nesting stack.
    std::string deep = written([](JsonTextWriter& w) {
        // Each pass opens an array and an object, 600 containers in all; closing writes i after
        // each object, so the outermost array ends with 299, as "},298]},299]" shows.
        for (int i = 0; i < 300; ++i) {
            OK(w.begin_array());
            OK(w.begin_object());
            OK(w.static_key("k"));
        }
        OK(w.integer_value(0));
        for (int i = 0; i < 300; ++i) {
            OK(w.end_object());
            OK(w.integer_value(i));
            OK(w.end_array());
        }
    });
    EXPECT_EQ(deep.substr(0, 14), R"([{"k":[{"k":[{)");
    EXPECT_EQ(deep.substr(deep.size() - 12), "},298]},299]");
}

TEST_F(JsonSinks, TextEscapesEveryClassInEveryStrKind) {
    // Each str is written as a value and as a key.
    const struct {
        const char* expr;
        const char* json;
    } cases[] = {
        {R"('q"b\\s/')", R"("q\"b\\s/")"},
        {R"('\b\t\n\f\r')", R"("\b\t\n\f\r")"},
        {R"('\x00\x01\x0b\x1f\x20\x7f')", "\"\\u0000\\u0001\\u000b\\u001f \x7f\""},
        {R"('\u00e9"\x01')", "\"\xc3\xa9\\\"\\u0001\""},
        {R"('\u2028\u20ac\t\uffff')", "\"\xe2\x80\xa8\xe2\x82\xac\\t\xef\xbf\xbf\""},
        {R"('\U0001f600\\\u00e9\U0010ffff')", "\"\xf0\x9f\x98\x80\\\\\xc3\xa9\xf4\x8f\xbf\xbf\""},
        {R"('')", R"("")"},
        {R"(type('S', (str,), {})('\u20ac"\U0001f600'))", "\"\xe2\x82\xac\\\"\xf0\x9f\x98\x80\""},
        // Past one block of every scanner, the escape in the second block.
        {R"('abcdefghijklmnopqrstuvwxyz\n')", R"("abcdefghijklmnopqrstuvwxyz\n")"},
        {R"('\u00e9abcdefghijklmnopqrstuvwxyz"')", "\"\xc3\xa9" R"(abcdefghijklmnopqrstuvwxyz\"")"},
        {R"('\u20acabcdefghijklmnopqrstuvwxyz\\')", "\"\xe2\x82\xac" R"(abcdefghijklmnopqrstuvwxyz\\")"},
        {R"('\U0001f600abcdefghijklmnopqrstuvwxyz\x1f')", "\"\xf0\x9f\x98\x80" R"(abcdefghijklmnopqrstuvwxyz\u001f")"},
    };
    for (const auto& c : cases) {
        Ref s = py(c.expr);
        ASSERT_TRUE(s);
        // The same str is written once as a value and once as a key, and both must escape the same
        // way.
        EXPECT_EQ(written([&](JsonTextWriter& w) { OK(w.string_value(s.get())); }), c.json) << c.expr;
        EXPECT_EQ(written([&](JsonTextWriter& w) {
                      OK(w.begin_object());
                      OK(w.object_key(s.get()));
                      OK(w.integer_value(1));
                      OK(w.end_object());
                  }),
                  std::string("{") + c.json + ":1}")
            << c.expr;
    }
    // Static text is UTF-8, escaped the same way.
    EXPECT_EQ(written([](JsonTextWriter& w) {
                  OK(w.begin_object());
                  OK(w.static_key("\xc3\xa9\""));
                  OK(w.static_string_value("\xe2\x82\xac\n"));
                  OK(w.end_object());
              }),
              "{\"\xc3\xa9\\\"\":\"\xe2\x82\xac\\n\"}");
}

TEST_F(JsonSinks, TextStrOfAWiderKindThanItNeeds) {
    // Only C code can make these; the result must not inherit their kind.
    const struct {
        Py_UCS4 maxchar, ch;
        const char* json;
    } cases[] = {{0xFFFF, 'a', "\"a\""}, {0x10FFFF, 0xE9, "\"\xc3\xa9\""}, {0x10FFFF, 0x20AC, "\"\xe2\x82\xac\""}};
    for (const auto& c : cases) {
        // PyUnicode_New with a larger maxchar than the single character needs gives a str of a
        // wider kind than its content requires; finished() then checks the result is narrowed.
        Ref s = Ref::steal(PyUnicode_New(1, c.maxchar));
        PyUnicode_WRITE(PyUnicode_KIND(s.get()), PyUnicode_DATA(s.get()), 0, c.ch);
        EXPECT_EQ(written([&](JsonTextWriter& w) { OK(w.string_value(s.get())); }), c.json) << c.ch;
    }
}

// Native entry points for the property checks of json_sink_cases: the
// text one writer operation gives for the argument.
template <Status (JsonTextWriter::*op)(PyObject*)>
PyObject* text_of(PyObject*, PyObject* arg) {
    // op is a pointer to a JsonTextWriter member, so one template serves string_value and
    // number_value; failures are raised and NULL returned for the Python check to see.
    JsonTextWriter w;
    Status st = (w.*op)(arg);
    if (!st.ok()) {
        std::move(st).error().raise();
        return nullptr;
    }
    qx::Result<Ref> r = w.finish();
    if (!r.ok()) {
        std::move(r).error().raise();
        return nullptr;
    }
    return r.take().release();
}

PyMethodDef kStringText{"string_text", text_of<&JsonTextWriter::string_value>, METH_O, nullptr};
PyMethodDef kNumberText{"number_text", text_of<&JsonTextWriter::number_value>, METH_O, nullptr};

void run_check(const char* check, PyMethodDef* def) {
    Ref m = cases_module();
    ASSERT_TRUE(m) << take_error_text();
    Ref fn = Ref::steal(PyCFunction_New(def, nullptr));
    // The check function receives the native function and calls it itself; a failed check reaches
    // here as a NULL result with its error text.
    Ref r = Ref::steal(PyObject_CallMethod(m.get(), check, "O", fn.get()));
    EXPECT_TRUE(r) << take_error_text();
}

TEST_F(JsonSinks, TextStringsMatchJsonDumps) { run_check("check_strings", &kStringText); }

TEST_F(JsonSinks, TextLoneSurrogateWritesNothing) {
    for (const char* expr : {R"('a\ud800b')", R"('\U0001f600x\udfff')", R"('abcdefghijklmnopqrstuvwxyz\u20ac\udbff')",
                             R"('\ud83d\ude00')"}) {
        // The expected message comes from Python's own encode of the same str, so the writer's
        // error must match it word for word.
        Ref s = py(expr);
        ASSERT_FALSE(py_eval(std::string(expr) + ".encode()"));
        std::string expected = take_error_text(false);
        ASSERT_NE(expected.find("UnicodeEncodeError"), std::string::npos) << expected;

        JsonTextWriter w;
        OK(w.begin_array());
        OK(w.static_string_value("x"));
        // The failed string_value must leave no partial text and no extra comma, so "y" follows
        // "x" directly.
        Status st = w.string_value(s.get());
        ASSERT_FALSE(st.ok());
        std::move(st).error().raise();
        EXPECT_EQ(take_error_text(false), expected) << expr;
        OK(w.static_string_value("y"));
        OK(w.end_array());
        OK(w.begin_object());
        OK(w.static_key("a"));
        OK(w.integer_value(1));
        // After a failed key the object still expects a key, so the static_key "b" that follows is
        // accepted.
        EXPECT_FALSE(w.object_key(s.get()).ok());
        OK(w.static_key("b"));
        OK(w.integer_value(2));
        // The array and the object follow each other at the root, and both appear in the finished
        // text.
        OK(w.end_object());
        // Nothing of the failed strs is left, and the commas stayed right.
        EXPECT_EQ(finished(w), R"(["x","y"]{"a":1,"b":2})") << expr;
    }
}

TEST_F(JsonSinks, TextIntegers) {
    EXPECT_EQ(written([](JsonTextWriter& w) {
                  OK(w.begin_array());
                  for (std::int64_t v : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) OK(w.integer_value(v));
                  OK(w.end_array());
              }),
              "[-9223372036854775808,-1,0,9223372036854775807]");
}

// Floats are written like repr, -0.0 included, and ints of any size exactly; subclasses are
// written by their value whatever their repr, and Decimal and Fraction through their float value.
TEST_F(JsonSinks, TextNumberValue) {
    const struct {
        const char* expr;
        const char* json;
    } cases[] = {
        {"0.0", "0.0"}, {"-0.0", "-0.0"}, {"1.0", "1.0"}, {"0.1", "0.1"}, {"1e-4", "0.0001"},
        {"9.999e-5", "9.999e-05"}, {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"}, {"0.00123", "0.00123"},
        {"float('inf')", "inf"}, {"float('-inf')", "-inf"}, {"float('nan')", "nan"},
        {"2**64", "18446744073709551616"}, {"-2**63", "-9223372036854775808"}, {"-2**63 - 1", "-9223372036854775809"},
        {"-5", "-5"}, {"2**60 + 1", "1152921504606846977"}, {"-(2**60)", "-1152921504606846976"},
        // Subclasses by their value, whatever their own repr says.
        {"ReprFloat(2.5)", "2.5"}, {"ReprFloat(1e300)", "1e+300"}, {"ReprFloat(-0.0)", "-0.0"},
        {"ReprFloat(1e-7)", "1e-07"}, {"ReprInt(5)", "5"}, {"ReprInt(2**70)", "1180591620717411303424"},
        {"ReprInt(-2**70)", "-1180591620717411303424"}, {"WideReprFloat(1e20)", "1e+20"},
        // Other numbers by their float value.
        {"__import__('decimal').Decimal('1.5')", "1.5"},
        {"__import__('fractions').Fraction(1, 3)", "0.3333333333333333"},
        {"__import__('decimal').Decimal('-Infinity')", "\"-Infinity\""},
    };
    for (const auto& c : cases) {
        Ref v = py(c.expr);
        ASSERT_TRUE(v);
        EXPECT_EQ(written([&](JsonTextWriter& w) { OK(w.number_value(v.get())); }), c.json) << c.expr;
    }
}

TEST_F(JsonSinks, TextNumberValueErrorsWriteNothing) {
    // An int too long for its decimal text, and no number at all.
    for (const char* expr : {"10**5000", "'text'"}) {
        // 10**5000 exceeds the interpreter's digit limit for int-to-str conversion and a str is no
        // number; either way the array must end as [1,2] with nothing of the failed value.
        Ref v = py(expr);
        JsonTextWriter w;
        OK(w.begin_array());
        OK(w.integer_value(1));
        std::string err = error_of(w.number_value(v.get()));
        // rfind with position 0 can only match at the start, so this tests for either prefix.
        EXPECT_TRUE(err.rfind("ValueError: Exceeds the limit", 0) == 0 || err.rfind("TypeError:", 0) == 0) << err;
        OK(w.integer_value(2));
        OK(w.end_array());
        EXPECT_EQ(finished(w), "[1,2]") << expr;
    }
}

TEST_F(JsonSinks, TextFloatsMatchRepr) { run_check("check_floats", &kNumberText); }

TEST_F(JsonSinks, Keys) {
    Ref plain = py("'fooBar'"), wide = py(R"('\u00e9"\n')");
    // make_json_key stores the escaped, quoted text with its colon, the narrowest width of the str
    // (Ascii for fooBar, Latin1 for é) and the str itself.
    qx::Result<JsonKey> k1 = qx::make_json_key(plain.get());
    qx::Result<JsonKey> k2 = qx::make_json_key(wide.get());
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_EQ(std::string(k1.value().text), R"("fooBar":)");
    EXPECT_EQ(k1.value().width, qx::TextWidth::Ascii);
    EXPECT_EQ(std::string(k2.value().text), "\"\xc3\xa9\\\"\\n\":");
    EXPECT_EQ(k2.value().width, qx::TextWidth::Latin1);
    EXPECT_EQ(k1.value().str.get(), plain.get());

    EXPECT_EQ(written([&](JsonTextWriter& w) {
                  OK(w.begin_object());
                  OK(w.key(k1.value()));
                  OK(w.begin_object());
                  OK(w.key(k2.value()));
                  OK(w.integer_value(2));
                  OK(w.end_object());
                  // A prepared key may be used more than once, in different objects.
                  OK(w.key(k2.value()));
                  OK(w.begin_array());
                  OK(w.end_array());
                  OK(w.end_object());
              }),
              "{\"fooBar\":{\"\xc3\xa9\\\"\\n\":2},\"\xc3\xa9\\\"\\n\":[]}");

    JsonValueBuilder b;
    OK(b.begin_object());
    OK(b.key(k1.value()));
    OK(b.null_value());
    OK(b.end_object());
    qx::Result<Ref> root = b.finish();
    ASSERT_TRUE(root.ok());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    ASSERT_TRUE(PyDict_Next(root.value().get(), &pos, &k, &v));
    // The builder inserts the key's own str object rather than a new one.
    EXPECT_EQ(k, plain.get());  // the key's own str

    Ref num = py("1"), surrogate = py(R"('\udc80')");
    EXPECT_EQ(error_of(qx::make_json_key(num.get())), "TypeError: 'int' object is not an instance of 'str'");
    // A lone surrogate fails when the key's UTF-8 text is prepared.
    EXPECT_EQ(error_of(qx::make_json_key(surrogate.get())).rfind("UnicodeEncodeError: ", 0), 0u);
}

// ---- JsonValueBuilder -------------------------------------------------------------

TEST_F(JsonSinks, BuilderTreeKeepsTheObjectsGiven) {
    // The builder keeps each given object by identity: str subclass, float subclass, large int and
    // the key str.
    Ref sub = py("type('S', (str,), {})('sub')"), f = py("ReprFloat(1e300)"), big = py("2**70");
    Ref key = py("'k'");
    JsonValueBuilder b;
    OK(b.begin_object());
    OK(b.object_key(key.get()));
    OK(b.begin_array());
    OK(b.string_value(sub.get()));
    OK(b.number_value(f.get()));
    OK(b.number_value(big.get()));
    OK(b.integer_value(INT64_MIN));
    OK(b.static_string_value("\xe2\x82\xac"));
    OK(b.bool_value(true));
    OK(b.null_value());
    OK(b.begin_object());
    OK(b.end_object());
    OK(b.end_array());
    OK(b.static_key("e"));
    OK(b.begin_array());
    OK(b.end_array());
    OK(b.end_object());
    EXPECT_EQ(b.depth(), 0u);
    qx::Result<Ref> root = b.finish();
    ASSERT_TRUE(root.ok());
    Ref want = py("{'k': ['sub', 1e300, 2**70, -2**63, '\\u20ac', True, None, {}], 'e': []}");
    EXPECT_EQ(PyObject_RichCompareBool(root.value().get(), want.get(), Py_EQ), 1);
    PyObject* list = PyDict_GetItemWithError(root.value().get(), key.get());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(PyList_GET_ITEM(list, 0), sub.get());
    EXPECT_EQ(PyList_GET_ITEM(list, 1), f.get());
    EXPECT_EQ(PyList_GET_ITEM(list, 2), big.get());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    ASSERT_TRUE(PyDict_Next(root.value().get(), &pos, &k, &v));
    EXPECT_EQ(k, key.get());
}

// Keys are allowed only directly inside an object, and every value or container there needs a key
// of its own; a second value after the key has been used fails.
TEST_F(JsonSinks, BuilderErrors) {
    const struct {
        const char* name;
        std::function<Status(JsonValueBuilder&)> run;
        const char* error;
    } cases[] = {
        {"key at the root", [](JsonValueBuilder& b) { return b.static_key("a"); },
         "ValueError: object key outside of object"},
        {"key in an array",
         [](JsonValueBuilder& b) -> Status {
             QX_TRY(b.begin_array());
             return b.static_key("a");
         },
         "ValueError: object key outside of object"},
        {"value without key",
         [](JsonValueBuilder& b) -> Status {
             QX_TRY(b.begin_object());
             QX_TRY(b.static_key("a"));
             QX_TRY(b.integer_value(1));
             return b.integer_value(2);
         },
         "ValueError: object value without key"},
        {"container without key",
         [](JsonValueBuilder& b) -> Status {
             QX_TRY(b.begin_object());
             return b.begin_array();
         },
         "ValueError: object value without key"},
    };
    for (const auto& c : cases) {
        JsonValueBuilder b;
        EXPECT_EQ(error_of(c.run(b)), c.error) << c.name;
    }
    JsonValueBuilder empty;
    // end_object with nothing open is a no-op, and finish then reports that no value was produced.
    OK(empty.end_object());  // nothing open: nothing happens
    EXPECT_EQ(error_of(empty.finish()), "ValueError: no JSON value produced");
}

TEST_F(JsonSinks, BuilderRootsAndRepeatedKeys) {
    JsonValueBuilder b;
    // A second root value replaces the first, so finish returns "second".
    OK(b.integer_value(1));
    OK(b.static_string_value("second"));
    qx::Result<Ref> root = b.finish();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(utf8(root.value().get()), "second");

    // A repeated key replaces the value in the first one's place; a key
    // given twice before its value counts once.
    JsonValueBuilder m;
    // "a" keeps its first position with its last value; the pending key "x" is replaced by "c"
    // before any value arrives, so "x" never appears.
    OK(m.begin_object());
    for (const char* k : {"a", "b", "a"}) {
        OK(m.static_key(k));
        OK(m.static_string_value(k));
    }
    OK(m.static_key("x"));
    OK(m.static_key("c"));
    OK(m.null_value());
    OK(m.end_object());
    qx::Result<Ref> map = m.finish();
    ASSERT_TRUE(map.ok());
    Ref items = Ref::steal(PyObject_Repr(map.value().get()));
    EXPECT_EQ(utf8(items.get()), "{'a': 'a', 'b': 'b', 'c': None}");
}

}  // namespace
