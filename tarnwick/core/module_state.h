// Garbage-collector support for a module whose state is a struct of object
// pointers that its each(f) member lists: the one walk serves traverse, clear
// and free.
#pragma once

#include "core/ref.h"

#include <type_traits>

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
    // What the state holds besides references (a watcher, say) is given back first.
    if constexpr (requires(State& s) { s.release(); }) {
        if (auto* st = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)))) st->release();
    }
    clear_module_state<State>(static_cast<PyObject*>(module));
}

// The state of a module object while it is live: `live` is a member its exec
// slot sets and its clear empties, so a call that outlives the state (during
// interpreter shutdown) fails with RuntimeError instead of reading nothing.
template <class State>
State& live_module_state(PyObject* module, PyObject* State::*live, const char* module_name) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (!st) throw_error_set();
    if (!(st->*live)) {
        PyErr_Format(PyExc_RuntimeError, "%s is not initialised or has been torn down", module_name);
        throw_error_set();
    }
    return *st;
}

// The slots of every module of the package: its exec function, and support
// for interpreters that each have their own GIL.
template <int (*Exec)(PyObject*) noexcept>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The definition of a module whose state is State, made in the exec slot.
template <class State, int (*Exec)(PyObject*) noexcept>
PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods) {
    // The state is made with placement new and never destroyed: free only
    // clears its references, which is all a destructor could do.
    static_assert(std::is_trivially_destructible_v<State>);
    return {PyModuleDef_HEAD_INIT,          name, doc, sizeof(State), methods, module_slots<Exec>,
            traverse_module_state<State>,   clear_module_state<State>,
            free_module_state<State>};
}

}  // namespace tarnwick
