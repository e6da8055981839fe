// The one argument binder of every module: entry points that stand for Python
// functions (positional-or-keyword parameters, optionally positional-only
// ones first and keyword-only ones last) bind as the interpreter binds a
// function written in Python, with the same TypeErrors, texts and order of
// checks; calls between the class's own methods bind through it too.
#pragma once

#include "core/ref.h"

#include <cstddef>
#include <initializer_list>

namespace tarnwick {

// The parameter list of one function.
struct Signature {
    const char* owner;           // "FacebookScraper." for a method, "" for a function
    const char* name;
    int count;                   // number of parameters
    PyObject* const* names;      // interned parameter names, count of them
    PyObject* const* defaults;   // default per parameter (NULL: required); nullptr when none has one
    int positional = -1;         // how many may be given by position (-1: all); the rest are keyword-only
    int positional_only = 0;     // how many of the first may not be given by keyword
};

// The keywords of a vectorcall: names in a tuple, values after the positional ones.
struct VectorcallKeywords {
    PyObject* kwnames;
    PyObject* const* values;
    Py_ssize_t size() const { return kwnames ? PyTuple_GET_SIZE(kwnames) : 0; }
    PyObject* name(Py_ssize_t k) const { return PyTuple_GET_ITEM(kwnames, k); }
    PyObject* value(Py_ssize_t k) const { return values[k]; }
};

// A keyword argument of a call made from C++: name and value, both borrowed.
struct Kw {
    PyObject* name;
    PyObject* value;
};

// The keywords of a call made from C++.
struct KwList {
    std::initializer_list<Kw> items;
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items.size()); }
    PyObject* name(Py_ssize_t k) const { return items.begin()[k].name; }
    PyObject* value(Py_ssize_t k) const { return items.begin()[k].value; }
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
template <class Keywords>
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& keywords, PyObject** out) {
    const int total = sig.count;
    const int positional = sig.positional < 0 ? total : sig.positional;
    for (int i = 0; i < total; ++i) out[i] = i < nargs && i < positional ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < keywords.size(); ++k) {
        PyObject* key = keywords.name(k);
        int slot = -1;
        for (int i = 0; i < total && slot < 0; ++i)
            if (key == sig.names[i]) slot = i;
        for (int i = 0; i < total && slot < 0; ++i)
            if (check(PyObject_RichCompareBool(key, sig.names[i], Py_EQ))) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s%s() got an unexpected keyword argument '%S'", sig.owner, sig.name, key);
            throw_error_set();
        }
        if (slot < sig.positional_only) {
            PyErr_Format(PyExc_TypeError,
                         "%s%s() got some positional-only arguments passed as keyword arguments: '%S'", sig.owner,
                         sig.name, key);
            throw_error_set();
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s%s() got multiple values for argument '%S'", sig.owner, sig.name, key);
            throw_error_set();
        }
        out[slot] = keywords.value(k);
    }
    int required = positional;
    if (sig.defaults)
        while (required > 0 && sig.defaults[required - 1]) --required;
    if (nargs > positional) {
        if (required < positional)
            PyErr_Format(PyExc_TypeError, "%s%s() takes from %d to %d positional arguments but %zd %s given",
                         sig.owner, sig.name, required, positional, nargs, nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s%s() takes %d positional argument%s but %zd %s given", sig.owner,
                         sig.name, positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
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

// bind() for a vectorcall entry point (METH_FASTCALL | METH_KEYWORDS).
inline void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
    bind(sig, args, nargs, VectorcallKeywords{kwnames, args + nargs}, out);
}

// One parameter of a function of ours: its interned name, and where its
// argument goes; what the slot holds beforehand is its default (NULL: required).
struct Param {
    PyObject* name;
    PyObject** slot;
};

// The same with its name as C text, for functions where speed does not
// matter: the name is interned at each call.
struct NamedParam {
    const char* name;
    PyObject** slot;
};

namespace arguments_detail {

inline constexpr int kMaxParams = 16;

inline void bind_slots(const char* function, int count, PyObject* const* names, PyObject** const* slots,
                       int positional, int positional_only, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    PyObject* defaults[kMaxParams];
    PyObject* out[kMaxParams];
    for (int i = 0; i < count; ++i) defaults[i] = *slots[i];
    const Signature sig{"", function, count, names, defaults, positional, positional_only};
    bind_arguments(sig, args, PyVectorcall_NARGS(nargsf), kwnames, out);
    for (int i = 0; i < count; ++i) *slots[i] = out[i];
}

template <class P>
int checked_count(std::initializer_list<P> params) {
    if (params.size() > static_cast<std::size_t>(kMaxParams)) {
        PyErr_SetString(PyExc_SystemError, "bind_params: too many parameters");
        throw_error_set();
    }
    return static_cast<int>(params.size());
}

}  // namespace arguments_detail

// Binds a vectorcall's arguments to params, in order: the first `positional`
// may be given by position (-1: all), the first `positional_only` only so.
inline void bind_params(const char* function, std::initializer_list<Param> params, int positional,
                        int positional_only, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const int count = arguments_detail::checked_count(params);
    PyObject* names[arguments_detail::kMaxParams];
    PyObject** slots[arguments_detail::kMaxParams];
    for (int i = 0; i < count; ++i) {
        names[i] = params.begin()[i].name;
        slots[i] = params.begin()[i].slot;
    }
    arguments_detail::bind_slots(function, count, names, slots, positional, positional_only, args, nargsf, kwnames);
}
inline void bind_params(const char* function, std::initializer_list<NamedParam> params, int positional,
                        int positional_only, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const int count = arguments_detail::checked_count(params);
    Ref held[arguments_detail::kMaxParams];
    PyObject* names[arguments_detail::kMaxParams];
    PyObject** slots[arguments_detail::kMaxParams];
    for (int i = 0; i < count; ++i) {
        held[i] = Ref::checked(PyUnicode_InternFromString(params.begin()[i].name));
        names[i] = held[i].get();
        slots[i] = params.begin()[i].slot;
    }
    arguments_detail::bind_slots(function, count, names, slots, positional, positional_only, args, nargsf, kwnames);
}

// TypeError unless value is a str, worded as the interpreter words it.
inline void require_str(const char* function, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(value)) return;
    PyErr_Format(PyExc_TypeError, "%s() argument '%U' must be str, not %.200s", function, name,
                 Py_TYPE(value)->tp_name);
    throw_error_set();
}

// A METH_FASTCALL (| METH_KEYWORDS) function as the PyCFunction a method
// table holds; the cast through void(*)() keeps -Wcast-function-type quiet.
template <class Function>
inline PyCFunction fastcall_method(Function* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tarnwick
