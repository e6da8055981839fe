// Sign-in, navigation and human-paced typing and scrolling.
#include "methods.h"

namespace tarnwick {

Ref method_simulate_human_typing(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "simulate_human_typing");
    throw_error_set();
}

Ref method_login(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "login");
    throw_error_set();
}

Ref method_navigate_to_profile(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "navigate_to_profile");
    throw_error_set();
}

Ref method_slow_scroll(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "slow_scroll");
    throw_error_set();
}

}  // namespace tarnwick
