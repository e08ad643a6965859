// The CPython extension module `_quarry`: multi-phase initialisation, with all
// module attributes added by the exec slot so that nothing runs before the
// interpreter asks for the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int quarry_exec(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", QUARRY_VERSION) < 0) return -1;
    return 0;
}

PyModuleDef_Slot quarry_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quarry_exec)},
    {0, nullptr},
};

PyModuleDef quarry_module = {
    PyModuleDef_HEAD_INIT,
    "_quarry",
    "Table-transfer engine.",
    0,
    nullptr,
    quarry_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quarry() { return PyModuleDef_Init(&quarry_module); }
