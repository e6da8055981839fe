// The order of records, newest first.
#include "graphql/order.h"

#include "core/reading.h"

namespace tarnwick::graphql {

// A created_time of None, "" or absent falls back to the one epoch text, so all such records share
// a single key.
Ref record_sort_key(const GraphqlNames& n, PyObject* record) {
    Ref created = reading::get(n, record, n.created_time);
    if (reading::truthy(created.get())) return created;
    return Ref::borrow(n.epoch_text);
}

// Calls records.sort(key=key, reverse=True) in one call. The stack holds self, then the kwargs
// values in kwnames order.
void sort_newest_first(const GraphqlNames& n, PyObject* key, PyObject* records) {
    Ref kwnames = Ref::checked(PyTuple_Pack(2, n.key, n.reverse));
    PyObject* stack[] = {records, key, Py_True};
    Ref r = Ref::checked(PyObject_VectorcallMethod(n.sort, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace tarnwick::graphql
