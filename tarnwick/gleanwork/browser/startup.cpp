// Browser start-up: headless Chrome with performance logging and DevTools network capture.
#include "methods.h"

namespace tarnwick {

Ref method_initialize_driver(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "initialize_driver");
    throw_error_set();
}

}  // namespace tarnwick
