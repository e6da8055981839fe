// The JSON files.
#include "methods.h"

namespace tarnwick {

Ref method_save_graphql_raw(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "save_graphql_raw");
    throw_error_set();
}

Ref method_save_graphql_organized(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "save_graphql_organized");
    throw_error_set();
}

Ref method_save_all_posts(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "save_all_posts");
    throw_error_set();
}

Ref method_save_to_json(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "save_to_json");
    throw_error_set();
}

}  // namespace tarnwick
