// Calls and attribute reads in a line each, for code that talks to Python
// objects (argparse, Selenium, the file system) rather than to decoded data.
// Names given as C text are made into interned str at the call: use these
// where speed does not matter, and an interned name from the module state
// where it does.
#pragma once

#include "core/ref.h"

#include <initializer_list>
#include <utility>

namespace tarnwick {

// Text as a str (a new one; interned when `interned`).
inline Ref text(const char* s) { return Ref::checked(PyUnicode_FromString(s)); }
inline Ref interned(const char* s) { return Ref::checked(PyUnicode_InternFromString(s)); }

// obj.<name>(*args): any number of positional arguments, each a PyObject*.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* stack[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::checked(PyObject_VectorcallMethod(name, stack, sizeof...(A) + 1, nullptr));
}
template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
    return call_method(obj, interned(name).get(), args...);
}

// An argument given from C: an object (borrowed), a str from C text, an int or a float.
struct Value {
    Value(PyObject* object) : ref(Ref::borrow(object)) {}
    Value(const char* s) : ref(text(s)) {}
    Value(int number) : ref(Ref::checked(PyLong_FromLong(number))) {}
    Value(long number) : ref(Ref::checked(PyLong_FromLong(number))) {}
    Value(double number) : ref(Ref::checked(PyFloat_FromDouble(number))) {}
    Ref ref;
};

// A keyword argument: its name (an interned name, or C text), and its value.
struct KwArg {
    KwArg(const char* name, Value value) : name(text(name)), value(std::move(value.ref)) {}
    KwArg(PyObject* name, Value value) : name(Ref::borrow(name)), value(std::move(value.ref)) {}
    Ref name;
    Ref value;
};

// The dict of keyword arguments.
inline Ref kw_dict(std::initializer_list<KwArg> kwargs) {
    Ref keywords = Ref::checked(PyDict_New());
    for (const KwArg& kw : kwargs)
        if (PyDict_SetItem(keywords.get(), kw.name.get(), kw.value.get()) < 0) throw_error_set();
    return keywords;
}

// callable(*args, **kwargs), as in Python: call_kw(f, {"--posts"}, {{"type", int_type}, {"default", 10}}).
inline Ref call_kw(PyObject* callable, std::initializer_list<Value> args, std::initializer_list<KwArg> kwargs) {
    Ref positional = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (const Value& a : args) PyTuple_SET_ITEM(positional.get(), i++, a.ref.new_ref());
    return Ref::checked(PyObject_Call(callable, positional.get(), kw_dict(kwargs).get()));
}

// obj.a.b.c for attr(obj, "a", "b", "c").
template <class... Names>
Ref attr(PyObject* obj, const char* name, Names... more) {
    Ref value = Ref::checked(PyObject_GetAttrString(obj, name));
    if constexpr (sizeof...(Names) == 0)
        return value;
    else
        return attr(value.get(), more...);
}

// obj.<name>(*args, **kwargs), as call_kw.
inline Ref call_method_kw(PyObject* obj, const char* name, std::initializer_list<Value> args,
                          std::initializer_list<KwArg> kwargs) {
    return call_kw(attr(obj, name).get(), args, kwargs);
}

// `import module` (a dotted name gives the innermost module), then its
// attributes, if named: import_attr("argparse", "ArgumentParser").
template <class... Names>
Ref import_attr(const char* module, Names... names) {
    Ref imported = Ref::checked(PyImport_ImportModule(module));
    if constexpr (sizeof...(Names) == 0)
        return imported;
    else
        return attr(imported.get(), names...);
}

// int(obj.<name>) as a C long; bool(obj.<name>).
inline long int_attr(PyObject* obj, const char* name) {
    Ref value = attr(obj, name);
    const long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    return v;
}
inline bool flag_attr(PyObject* obj, const char* name) {
    Ref value = attr(obj, name);
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) throw_error_set();
    return truth == 1;
}

}  // namespace tarnwick
