// isinstance(o, t) for a built-in type t, answered as the interpreter answers
// it. Decoded JSON values and their subclasses are settled by their type alone;
// any other object may claim a class through its __class__ attribute, which the
// interpreter's isinstance consults, so those go through PyObject_IsInstance.
#pragma once

#include "core/ref.h"

namespace tarnwick {

inline bool instance_of(PyObject* o, PyTypeObject* t) {
    PyTypeObject* ot = Py_TYPE(o);
    if (ot == t) return true;
    if (o == Py_None || ot == &PyUnicode_Type || ot == &PyLong_Type || ot == &PyFloat_Type || ot == &PyDict_Type ||
        ot == &PyList_Type || ot == &PyBool_Type || ot == &PyTuple_Type)
        return t == &PyLong_Type && ot == &PyBool_Type;
    if (PyType_IsSubtype(ot, t)) return true;
    return check(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(t))) != 0;
}

inline bool is_dict(PyObject* o) { return instance_of(o, &PyDict_Type); }
inline bool is_list(PyObject* o) { return instance_of(o, &PyList_Type); }
inline bool is_str(PyObject* o) { return instance_of(o, &PyUnicode_Type); }
// isinstance(o, (int, float))
inline bool is_int_or_float(PyObject* o) { return instance_of(o, &PyLong_Type) || instance_of(o, &PyFloat_Type); }

}  // namespace tarnwick
