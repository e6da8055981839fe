// The timeline parser: story nodes out of captured responses, newest first.
#include "methods.h"

namespace tarnwick {

Ref method_parse_graphql_manually(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "parse_graphql_manually");
    throw_error_set();
}

}  // namespace tarnwick
