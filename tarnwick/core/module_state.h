// Garbage-collector support for a module whose state is a struct of object
// pointers that its each(f) member lists: the one walk serves traverse, clear
// and free.
#pragma once

#include "core/ref.h"

namespace tarnwick {

template <class State>
int traverse_module_state(PyObject* module, visitproc visit, void* arg) noexcept {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (!st) return 0;
    int rc = 0;
    st->each([&](PyObject*& p) {
        if (!rc && p) rc = visit(p, arg);
    });
    return rc;
}

template <class State>
int clear_module_state(PyObject* module) noexcept {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st) st->each([](PyObject*& p) { Py_CLEAR(p); });
    return 0;
}

template <class State>
void free_module_state(void* module) noexcept {
    clear_module_state<State>(static_cast<PyObject*>(module));
}

}  // namespace tarnwick
