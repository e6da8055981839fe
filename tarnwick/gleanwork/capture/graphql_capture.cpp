// GraphQL responses read out of Chrome's performance log.
#include "methods.h"

namespace tarnwick {

Ref method_capture_graphql_responses(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "capture_graphql_responses");
    throw_error_set();
}

}  // namespace tarnwick
