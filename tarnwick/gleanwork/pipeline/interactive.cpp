// The console entry: get_user_inputs and the run of the module as "__main__".
#include "methods.h"

namespace tarnwick {

Ref get_user_inputs(ModuleState&, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "get_user_inputs");
    throw_error_set();
}

void run_main_module(ModuleState&, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "the interactive entry");
    throw_error_set();
}

}  // namespace tarnwick
