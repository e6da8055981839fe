// Lookups that return new references and report errors. CPython 3.12 lacks
// PyDict_GetItemRef and PyObject_GetOptionalAttr; these are their public-API
// equivalents.
#pragma once

#include "core/ref.h"

#include <initializer_list>
#include <iterator>

namespace tarnwick {

// 1: found (*result is a new reference), 0: missing, -1: error set.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** result) {
    PyObject* item = PyDict_GetItemWithError(dict, key);  // borrowed
    if (item) {
        *result = Py_NewRef(item);
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}

// 1: found, 0: no such attribute (AttributeError cleared), -1: other error.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Dictionary item as a Ref; an empty Ref when the key is missing.
inline Ref dict_item(PyObject* dict, PyObject* key) {
    PyObject* out;
    check(dict_get_item_ref(dict, key, &out));
    return Ref::steal(out);
}

inline Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::checked(PyObject_GetAttr(obj, name));
}

// obj.<name>(*args), for up to three positional arguments.
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
    PyObject* stack[4] = {obj};
    if (args.size() >= std::size(stack)) {
        PyErr_SetString(PyExc_SystemError, "call_method: too many arguments");
        throw_error_set();
    }
    std::size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    return Ref::checked(PyObject_VectorcallMethod(name, stack, n, nullptr));
}

// A module-level name as the module's own code sees it: the module namespace,
// then the built-ins, both read now (NameError if unbound).
inline Ref module_global(PyObject* module, PyObject* name) {
    Ref value = dict_item(PyModule_GetDict(module), name);
    if (value) return value;
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        value = dict_item(builtins, name);
        if (value) return value;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error_set();
}

}  // namespace tarnwick
