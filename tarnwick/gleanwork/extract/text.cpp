// Post text (the first message in comet_sections) and its hashtags.
#include "methods.h"

namespace tarnwick {

Ref method_extract_hashtags(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_hashtags");
    throw_error_set();
}

Ref method_extract_text_from_comet_sections(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_text_from_comet_sections");
    throw_error_set();
}

}  // namespace tarnwick
