/*
 * Starts one isolated Python interpreter for the whole test binary through a gtest global
 * environment, with _quelta_ext registered as a built-in before start-up, then puts the test
 * directories on sys.path; teardown finalizes it. g_ready records a complete start-up for
 * python_ready. The helpers import wkt_cases and call its functions, fetch attributes and compare
 * strings, and take_error_text turns a pending exception into text.
 */
#include "python_env.h"

#include <gtest/gtest.h>

#include <cstdio>

extern "C" PyObject* PyInit__quelta_ext(void);

namespace qx_test {

namespace {

// Stays false when any step of SetUp fails.
bool g_ready = false;

// A negative `at` appends; the list holds its own reference, so the new string's is dropped.
bool prepend_path(PyObject* path, Py_ssize_t at, const char* dir) {
    PyObject* s = PyUnicode_FromString(dir);
    if (s == nullptr) return false;
    int rc = at < 0 ? PyList_Append(path, s) : PyList_Insert(path, at, s);
    Py_DECREF(s);
    return rc == 0;
}

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Must precede interpreter start-up, after which the built-in table is no longer
        // consulted.
        if (PyImport_AppendInittab("_quelta_ext", PyInit__quelta_ext) < 0) {
            ADD_FAILURE() << "could not register _quelta_ext";
            return;
        }
        PyConfig config;
        // Isolated: environment variables and the user's site directory are ignored.
        PyConfig_InitIsolatedConfig(&config);
        PyStatus status = PyConfig_SetBytesString(&config, &config.home, QUELTA_PYTHON_HOME);
        // Start-up runs only when setting the home succeeded; `status` carries whichever failed.
        if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            ADD_FAILURE() << "the interpreter did not start: " << (status.err_msg ? status.err_msg : "?");
            return;
        }
        // The repository's package (not an installed copy), the tests' helper
        // modules, then the packages of the venv (Google's protobuf).
        PyObject* path = PySys_GetObject("path");  // borrowed
        // Each insertion at index 0 goes in front of the previous one, so the final order is
        // QUELTA_PYTHON_DIR, QUELTA_TESTS_DIR, QUELTA_EMBEDDED_DIR, and site-packages last.
        bool ok = path != nullptr && PyList_Check(path) && prepend_path(path, 0, QUELTA_EMBEDDED_DIR) &&
                  prepend_path(path, 0, QUELTA_TESTS_DIR) && prepend_path(path, 0, QUELTA_PYTHON_DIR) &&
                  prepend_path(path, -1, QUELTA_SITE_PACKAGES);
        if (!ok) {
            ADD_FAILURE() << "could not set sys.path: " << take_error_text();
            return;
        }
        g_ready = true;
    }

    void TearDown() override {
        // Skipped when SetUp failed before the interpreter started.
        if (Py_IsInitialized() && Py_FinalizeEx() < 0) ADD_FAILURE() << "Py_FinalizeEx failed";
    }
};

// Registered during static initialization; gtest then owns the environment and runs SetUp before
// any test.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

bool python_ready() noexcept { return g_ready; }

std::string take_error_text(bool print_traceback) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return "";
    std::string out;
    PyObject* text = PyObject_Repr(exc);
    if (text != nullptr) {
        const char* utf8 = PyUnicode_AsUTF8(text);
        out = utf8 ? utf8 : "?";
        Py_DECREF(text);
    }
    // The traceback helps when a Python helper fails.
    if (print_traceback) {
        // Hands the exception back as pending; PyErr_Print then prints and clears it.
        PyErr_SetRaisedException(exc);
        PyErr_Print();
    } else {
        Py_DECREF(exc);
    }
    // An empty result means repr failed or gave an empty string.
    return out.empty() ? "<unprintable exception>" : out;
}

qx::Ref call_case(const char* func, const char* arg) {
    qx::Ref module = qx::Ref::steal(PyImport_ImportModule("wkt_cases"));
    if (!module) return {};
    if (arg == nullptr) return qx::Ref::steal(PyObject_CallMethod(module.get(), func, nullptr));
    // "s" passes `arg` as a single str argument.
    return qx::Ref::steal(PyObject_CallMethod(module.get(), func, "s", arg));
}

qx::Ref attr(PyObject* obj, const char* name) { return qx::Ref::steal(PyObject_GetAttrString(obj, name)); }

bool str_equals(PyObject* str, const char* text) {
    return str != nullptr && PyUnicode_Check(str) && PyUnicode_CompareWithASCIIString(str, text) == 0;
}

}  // namespace qx_test
