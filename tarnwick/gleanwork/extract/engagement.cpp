// Engagement figures: the UFI feedback mapping, counts and the reactions breakdown.
#include "methods.h"

namespace tarnwick {

Ref method_extract_reactions_breakdown(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_reactions_breakdown");
    throw_error_set();
}

Ref method_get_ufi_feedback(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "get_ufi_feedback");
    throw_error_set();
}

Ref method_extract_number(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_number");
    throw_error_set();
}

}  // namespace tarnwick
