// The post record built from one story node.
#include "methods.h"

namespace tarnwick {

Ref method_extract_post_data(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_post_data");
    throw_error_set();
}

}  // namespace tarnwick
