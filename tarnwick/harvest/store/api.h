// The store in tarnwick.harvest: the type Store, open_store() and export().
#pragma once

#include "harvest/store/store.h"

namespace tarnwick::harvest {

// Makes the type Store and adds it to the module (kept in st.store_type).
void add_store_type(State& st, PyObject* module);

// open_store(target, *, create=True) -> Store
PyObject* py_open_store(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
// export(target, output='-', *, format='json', page=None, since=None, until=None,
//        figures=False, comments=False) -> int
PyObject* py_export(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

}  // namespace tarnwick::harvest
