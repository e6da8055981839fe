// Export: the store's rows back into the formats of a harvest.
#include "harvest/store/export.h"

#include "harvest/files.h"

namespace tarnwick::harvest {

Ref export_bytes(State& st, PyObject* module, Store& store, const ExportRequest& request, Py_ssize_t& count) {
    Ref items;
    switch (request.what) {
        case ExportWhat::posts: items = store.posts(request.selection); break;
        case ExportWhat::figures: items = store.figures(request.selection); break;
        case ExportWhat::comments: items = store.comments(request.selection); break;
    }
    count = PyList_GET_SIZE(items.get());
    return encode_records(st, module, items.get(), request.format);
}

Py_ssize_t export_store(State& st, PyObject* module, PyObject* target, const ExportRequest& request) {
    Store store(st, module, target, false);
    Py_ssize_t count = 0;
    Ref data = export_bytes(st, module, store, request, count);
    store.close();
    write_atomically(request.output, PyBytes_AS_STRING(data.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())),
                     0666, true);
    return count;
}

}  // namespace tarnwick::harvest
