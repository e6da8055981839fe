// Lookups that return new references and report errors. CPython 3.12 lacks
// PyDict_GetItemRef and PyObject_GetOptionalAttr; these are their public-API
// equivalents.
#pragma once

#include "core/ref.h"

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
