// The libFuzzer driver of the fuzz targets: an embedded interpreter with
// _quelta_ext (these objects, instrumented) registered as a built-in module;
// the run() function of the Python module QUELTA_FUZZ_MODULE does the
// per-input work (binary_target: the binary parser; json_target: the JSON
// reader).
//
// The input reaches the target as a memoryview over libFuzzer's own copy of
// it, a heap block of exactly its size: the binary parser reads it in place,
// so a read past its end is an AddressSanitizer report (a bytes object's
// contents would sit in the interpreter's heap, which the sanitizer does not
// watch).
//
// With QUELTA_LSAN_CHECK=1 the leak check of scripts/sanitizer/leakcheck.py
// runs when the fuzzer exits, while the interpreter's objects still live.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit__quelta_ext(void);

namespace {

PyObject* g_run = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz %s: %s\n", QUELTA_FUZZ_MODULE, what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

void check_leaks() {
    if (PyRun_SimpleString("import leakcheck; leakcheck.check_or_fail()") != 0) fail("leak check");
}

void add_path(PyObject* path, bool front, const char* dir) {
    PyObject* s = PyUnicode_FromString(dir);
    if (s == nullptr || (front ? PyList_Insert(path, 0, s) : PyList_Append(path, s)) < 0) fail("sys.path");
    Py_DECREF(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (PyImport_AppendInittab("_quelta_ext", PyInit__quelta_ext) < 0) fail("could not register _quelta_ext");
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, QUELTA_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) fail(status.err_msg ? status.err_msg : "the interpreter did not start");
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) fail("no sys.path");
    // The tree's package and test helpers first, then the venv's packages.
    add_path(path, true, QUELTA_TESTS_DIR);
    add_path(path, true, QUELTA_PYTHON_DIR);
    add_path(path, true, QUELTA_FUZZ_DIR);
    add_path(path, false, QUELTA_SANITIZER_DIR);
    add_path(path, false, QUELTA_SITE_PACKAGES);
    PyObject* target = PyImport_ImportModule(QUELTA_FUZZ_MODULE);
    if (target == nullptr) fail("could not import the target module");
    g_run = PyObject_GetAttrString(target, "run");
    Py_DECREF(target);
    if (g_run == nullptr) fail("no run() in the target module");
    const char* leaks = std::getenv("QUELTA_LSAN_CHECK");
    if (leaks != nullptr && leaks[0] == '1') std::atexit(check_leaks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PyObject* view = PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                                             static_cast<Py_ssize_t>(size), PyBUF_READ);
    if (view == nullptr) fail("memoryview");
    PyObject* r = PyObject_CallOneArg(g_run, view);
    if (r == nullptr) fail("finding: the input raised");
    Py_DECREF(r);
    // libFuzzer frees the input after this call: nothing may still hold it.
    r = PyObject_CallMethod(view, "release", nullptr);
    if (r == nullptr) fail("finding: the input is still exported after the parse");
    Py_DECREF(r);
    Py_DECREF(view);
    return 0;
}
