// Argument binding for vectorcall entry points that stand for Python functions
// with plain positional-or-keyword parameters: the same TypeErrors, with the
// same texts and in the same order of checks, as the interpreter raises for a
// function written in Python.
#pragma once

#include "core/ref.h"

namespace tarnwick {

// The parameter list of one function.
struct Signature {
    const char* owner;           // "FacebookScraper." for a method, "" for a function
    const char* name;
    int count;                   // number of parameters
    PyObject* const* names;      // interned parameter names, count of them
    PyObject* const* defaults;   // default per parameter (NULL: required); nullptr when none has one
};

namespace arguments_detail {

// The required parameters left unbound, in the interpreter's wording:
// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
inline Ref missing_name_list(const Signature& sig, PyObject* const* out, int required, int missing) {
    Ref text = Ref::checked(PyUnicode_FromString(""));
    int listed = 0;
    for (int i = 0; i < required; ++i) {
        if (out[i]) continue;
        const char* sep = listed == 0 ? "" : missing == 2 ? " and " : listed == missing - 1 ? ", and " : ", ";
        text = Ref::checked(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, sig.names[i]));
        ++listed;
    }
    return text;
}

}  // namespace arguments_detail

// Fills out[0 .. sig.count) with the arguments of one call, all borrowed:
// positional ones, then keywords (matched by identity first, then by
// equality), then defaults. Throws PyErrorSet with the interpreter's TypeError.
inline void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
    const int total = sig.count;
    for (int i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < total && slot < 0; ++i)
            if (key == sig.names[i]) slot = i;
        for (int i = 0; i < total && slot < 0; ++i)
            if (check(PyObject_RichCompareBool(key, sig.names[i], Py_EQ))) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s%s() got an unexpected keyword argument '%S'", sig.owner, sig.name, key);
            throw_error_set();
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s%s() got multiple values for argument '%S'", sig.owner, sig.name, key);
            throw_error_set();
        }
        out[slot] = args[nargs + k];
    }
    int required = total;
    if (sig.defaults)
        while (required > 0 && sig.defaults[required - 1]) --required;
    if (nargs > total) {
        if (required < total)
            PyErr_Format(PyExc_TypeError, "%s%s() takes from %d to %d positional arguments but %zd %s given",
                         sig.owner, sig.name, required, total, nargs, nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s%s() takes %d positional argument%s but %zd %s given", sig.owner,
                         sig.name, total, total == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        throw_error_set();
    }
    int nmissing = 0;
    for (int i = 0; i < required; ++i) nmissing += !out[i];
    if (nmissing) {
        Ref names = arguments_detail::missing_name_list(sig, out, required, nmissing);
        PyErr_Format(PyExc_TypeError, "%s%s() missing %d required positional argument%s: %U", sig.owner, sig.name,
                     nmissing, nmissing == 1 ? "" : "s", names.get());
        throw_error_set();
    }
    for (int i = required; i < total; ++i)
        if (!out[i]) out[i] = sig.defaults[i];
}

}  // namespace tarnwick
