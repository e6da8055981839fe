// The reading vocabulary shared by every module, over decoded JSON values in
// place. Each helper behaves exactly like the interpreter's operation it names;
// exact dicts, lists and strings take a direct path, subclasses go through
// their own methods (a dict subclass's get, items, __contains__, ...).
//
// Values handed to callbacks are strong references held for the callback's
// duration, so a callback may run Python code.
//
// Helpers that call a method take the caller's interned names: any name
// struct (core/names.h) with the fields `get` (and `items` for for_each_item).
#pragma once

#include "core/compat.h"
#include "core/guard.h"
#include "core/instance_of.h"

#include <string_view>

namespace tarnwick::reading {

// bool(o)
inline bool truthy(PyObject* o) {
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) != 0;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    return check(PyObject_IsTrue(o)) != 0;
}

// a == b, tested for truth, where b is an exact str (an interned name).
inline bool equals_text(PyObject* a, PyObject* text) {
    if (a == text) return true;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, text) == 0;
    Ref r = Ref::checked(PyObject_RichCompare(a, text, Py_EQ));
    return truthy(r.get());
}

// obj.get(key, dflt); dflt is borrowed. NULL means obj.get(key), the key
// alone: a mapping's own get then picks its default. A value without get()
// raises AttributeError, as the interpreter would.
template <class Names>
inline Ref get(const Names& n, PyObject* obj, PyObject* key, PyObject* dflt = nullptr) {
    if (PyDict_CheckExact(obj)) {
        Ref v = dict_item(obj, key);
        return v ? std::move(v) : Ref::borrow(dflt ? dflt : Py_None);
    }
    if (!dflt) return Ref::checked(PyObject_CallMethodOneArg(obj, n.get, key));
    return Ref::checked(PyObject_CallMethodObjArgs(obj, n.get, key, dflt, nullptr));
}

// obj.get(key, {}) / obj.get(key, []): the new default is made only when it is returned.
template <class Names>
inline Ref get_or_new_dict(const Names& n, PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        Ref v = dict_item(obj, key);
        return v ? std::move(v) : Ref::checked(PyDict_New());
    }
    Ref fresh = Ref::checked(PyDict_New());
    return Ref::checked(PyObject_CallMethodObjArgs(obj, n.get, key, fresh.get(), nullptr));
}
template <class Names>
inline Ref get_or_new_list(const Names& n, PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        Ref v = dict_item(obj, key);
        return v ? std::move(v) : Ref::checked(PyList_New(0));
    }
    Ref fresh = Ref::checked(PyList_New(0));
    return Ref::checked(PyObject_CallMethodObjArgs(obj, n.get, key, fresh.get(), nullptr));
}

// value > 0, tested for truth.
inline bool greater_than_zero(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow;
        const long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && !overflow && PyErr_Occurred()) throw_error_set();
        return overflow ? overflow > 0 : v > 0;
    }
    if (PyBool_Check(value)) return value == Py_True;
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) > 0.0;
    Ref zero = Ref::checked(PyLong_FromLong(0));
    Ref r = Ref::checked(PyObject_RichCompare(value, zero.get(), Py_GT));
    return truthy(r.get());
}

// The first index at or after `from` where `word` stands in `text`, letters
// compared without regard to ASCII case (A-Z against a-z, nothing else); npos
// when there is none.
inline std::size_t ascii_find_ignoring_case(std::string_view text, std::string_view word, std::size_t from = 0) {
    const auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && fold(text[i + k]) == fold(word[k])) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// word in text.lower(), for an exact str text that is all ASCII and a
// lower-case ASCII word: ASCII lower-casing changes only A-Z, one character
// for one, so the text is searched where it lies.
inline bool ascii_contains_lowered(PyObject* text, std::string_view word) {
    const std::string_view chars(static_cast<const char*>(PyUnicode_DATA(text)),
                                 std::size_t(PyUnicode_GET_LENGTH(text)));
    return ascii_find_ignoring_case(chars, word) != std::string_view::npos;
}
// key in obj
inline bool contains(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return check(PyDict_Contains(obj, key)) != 0;
    return check(PySequence_Contains(obj, key)) != 0;
}

// obj[key]
inline Ref subscript(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        Ref v = dict_item(obj, key);
        if (!v) {
            PyErr_SetObject(PyExc_KeyError, key);
            throw_error_set();
        }
        return v;
    }
    return Ref::checked(PyObject_GetItem(obj, key));
}

// for key, value in mapping.items(): f(key, value) returns true to stop early.
// Returns true when f stopped the walk.
template <class Names, class F>
bool for_each_item(const Names& n, PyObject* mapping, F&& f) {
    if (PyDict_CheckExact(mapping)) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (f(key.get(), value.get())) return true;
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw_error_set();
            }
        }
        return false;
    }
    Ref items = Ref::checked(PyObject_CallMethodNoArgs(mapping, n.items));
    Ref it = Ref::checked(PyObject_GetIter(items.get()));
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref seq = Ref::checked(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "expected a key and a value");
            throw_error_set();
        }
        Ref key = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
        Ref value = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
        if (f(key.get(), value.get())) return true;
    }
    if (PyErr_Occurred()) throw_error_set();
    return false;
}

// for element in iterable: f(element) returns true to stop early. Returns
// true when f stopped the walk. An exact list is walked by index, re-reading
// its length each step as the list iterator does.
template <class F>
bool for_each_element(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref element = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (f(element.get())) return true;
        }
        return false;
    }
    Ref it = Ref::checked(PyObject_GetIter(iterable));
    while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
        if (f(element.get())) return true;
    }
    if (PyErr_Occurred()) throw_error_set();
    return false;
}

// A new mapping built key by key, in insertion order.
class NewMapping {
public:
    NewMapping() : dict_(Ref::checked(PyDict_New())) {}
    // Filling a mapping made elsewhere (a new one, seen by nothing else yet).
    explicit NewMapping(Ref dict) : dict_(std::move(dict)) {}
    void set(PyObject* key, PyObject* value) { check(PyDict_SetItem(dict_.get(), key, value)); }
    void set(PyObject* key, const Ref& value) { set(key, value.get()); }
    PyObject* get() const { return dict_.get(); }
    Ref release() { return std::move(dict_); }

private:
    Ref dict_;
};

}  // namespace tarnwick::reading
