// Media of a story: post type, video data and formatted attachments.
#include "methods.h"

namespace tarnwick {

// Each method here sets NotImplementedError with its own name as the message. throw_error_set then
// carries that set error out as a C++ exception, so every call fails before reading its arguments.
Ref method_determine_post_type(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "determine_post_type");
    throw_error_set();
}

Ref method_extract_video_data(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_video_data");
    throw_error_set();
}

Ref method_extract_video_duration(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_video_duration");
    throw_error_set();
}

Ref method_extract_video_url(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_video_url");
    throw_error_set();
}

Ref method_format_attachments(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "format_attachments");
    throw_error_set();
}

}  // namespace tarnwick
