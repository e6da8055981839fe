// Module tarnwick.simple: one call that runs a whole scrape.
#include "core/guard.h"

namespace {

int simple_exec(PyObject*) noexcept { return 0; }

PyModuleDef_Slot simple_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&simple_exec)},
    {0, nullptr},
};

PyModuleDef simple_def = {
    PyModuleDef_HEAD_INIT, "tarnwick.simple", "\nSimple scraper function with 4 parameters only\n", 0, nullptr,
    simple_slots,          nullptr,           nullptr,                                             nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_simple(void) { return PyModuleDef_Init(&simple_def); }
