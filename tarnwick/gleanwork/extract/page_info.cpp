// Page information, verification and the sponsored flag.
#include "methods.h"

namespace tarnwick {

Ref method_extract_page_info(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_page_info");
    throw_error_set();
}

Ref method_detect_verification(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "detect_verification");
    throw_error_set();
}

Ref method_check_if_sponsored(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "check_if_sponsored");
    throw_error_set();
}

}  // namespace tarnwick
