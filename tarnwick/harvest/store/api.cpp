// The Python surface of the store. A Store object owns one connection; the
// command uses the same C++ Store directly.
#include "harvest/store/api.h"

#include "core/arguments.h"
#include "harvest/store/export.h"
#include "harvest/window.h"

namespace tarnwick::harvest {
namespace {

// The Python object around one Store, which it owns; store is nullptr once the object is closed.
struct StoreObject {
    PyObject_HEAD
    Store* store;
};

StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

// Every method except close goes through here, so use after close raises ValueError instead of
// touching a null Store.
Store& store_of(PyObject* self) {
    Store* store = as_store(self)->store;
    if (!store) {
        PyErr_SetString(PyExc_ValueError, "the store is closed");
        throw_error_set();
    }
    return *store;
}

// PyLong_AsLong signals failure as -1 with an error set; a TypeError is reworded to name the
// argument, so run="3" gives "run must be an int, not str", while an OverflowError passes through
// as it is.
long long_of(PyObject* value, const char* what) {
    const long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError))
            PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what, Py_TYPE(value)->tp_name);
        throw_error_set();
    }
    return v;
}

// The selection keywords: page, since, until (bounds as window_bound reads them).
struct SelectionArguments {
    PyObject* page = Py_None;
    PyObject* since = Py_None;
    PyObject* until = Py_None;
    // The converted bounds are owned here because Selection is given only their raw pointers; they
    // live as long as this struct.
    Ref since_bound, until_bound;

    Selection selection() {
        // page must be None or a str, and this is checked before any bound is converted.
        if (page != Py_None && !PyUnicode_Check(page)) {
            PyErr_Format(PyExc_TypeError, "page must be a str, not %.200s", Py_TYPE(page)->tp_name);
            throw_error_set();
        }
        Selection s;
        s.page = page;
        if (since != Py_None) s.since = (since_bound = window_bound(since)).get();
        if (until != Py_None) s.until = (until_bound = window_bound(until)).get();
        return s;
    }
};

constexpr int kAll = -1;  // every parameter may be given by position

// A truth value given for a flag, as the interpreter takes one.
bool truth(PyObject* value) { return check(PyObject_IsTrue(value)) == 1; }

PyObject* store_start_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        PyObject *pages = nullptr, *options = Py_None;
        bind_params("start_run", {{"pages", &pages}, {"options", &options}}, kAll, 0, args, nargsf, kwnames);
        // The empty dict is made on every call, even when options is given; options=None is stored
        // as {}.
        Ref empty = Ref::checked(PyDict_New());
        const long run = store_of(self).start_run(pages, options == Py_None ? empty.get() : options);
        return Ref::checked(PyLong_FromLong(run));
    });
}

PyObject* store_add_reading(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        // The default for posts is a new empty tuple, so a call without posts stores no posts.
        Ref none = Ref::checked(PyTuple_New(0));
        PyObject *run = nullptr, *page_url = nullptr, *posts = none.get(), *comments = Py_None;
        bind_params("add_reading", {{"run", &run}, {"page_url", &page_url}, {"posts", &posts}, {"comments", &comments}},
                    kAll, 0, args, nargsf, kwnames);
        require_str("add_reading", interned("page_url").get(), page_url);
        const Py_ssize_t saved = store_of(self).save_reading(long_of(run, "run"), page_url, posts, comments);
        return Ref::checked(PyLong_FromSsize_t(saved));
    });
}

PyObject* store_end_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        PyObject *run = nullptr, *status = nullptr;
        bind_params("end_run", {{"run", &run}, {"status", &status}}, kAll, 0, args, nargsf, kwnames);
        // status is read as a long and then passed to end_run as an int.
        store_of(self).end_run(long_of(run, "run"), static_cast<int>(long_of(status, "status")));
        return Ref::borrow(Py_None);
    });
}

// METH_O: page_url is the single positional argument, with no keyword form.
PyObject* store_known_ids(PyObject* self, PyObject* page_url) noexcept {
    return trampoline([&] {
        if (!PyUnicode_Check(page_url)) {
            PyErr_Format(PyExc_TypeError, "page_url must be a str, not %.200s", Py_TYPE(page_url)->tp_name);
            throw_error_set();
        }
        return store_of(self).known_ids(page_url);
    });
}

// The template argument picks the Store reader; its name for argument errors comes from comparing
// the member pointer, and any reader other than posts or figures is reported as "comments".
template <Ref (Store::*read)(const Selection&)>
PyObject* store_read(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        SelectionArguments a;
        bind_params(read == &Store::posts ? "posts" : read == &Store::figures ? "figures" : "comments",
                    {{"page", &a.page}, {"since", &a.since}, {"until", &a.until}}, 0, 0, args, nargsf, kwnames);
        return (store_of(self).*read)(a.selection());
    });
}

PyObject* store_close(PyObject* self, PyObject*) noexcept {
    return trampoline([&] {
        // The pointer is nulled before the connection is closed, so a second close, or __exit__
        // after close, does nothing.
        if (Store* store = std::exchange(as_store(self)->store, nullptr)) {
            store->close();
            delete store;
        }
        return Ref::borrow(Py_None);
    });
}

PyObject* store_enter(PyObject* self, PyObject*) noexcept {
    return trampoline([&] {
        // Used only for its check: entering a closed store raises ValueError; otherwise the object
        // itself is returned.
        store_of(self);
        return Ref::borrow(self);
    });
}

// The exception arguments are ignored and None is returned, so an error inside the with block is
// never suppressed.
PyObject* store_exit(PyObject* self, PyObject*) noexcept { return store_close(self, nullptr); }

PyObject* store_target(PyObject* self, void*) noexcept {
    return trampoline([&] { return Ref::borrow(store_of(self).connection().target().shown.get()); });
}

PyObject* store_backend(PyObject* self, void*) noexcept {
    return trampoline([&] {
        // Every backend other than sqlite is reported as "postgresql".
        const bool sqlite = store_of(self).connection().backend() == Backend::sqlite;
        return Ref::checked(PyUnicode_FromString(sqlite ? "sqlite" : "postgresql"));
    });
}

// Needs no open store: it reports the version constant even after close.
PyObject* store_schema_version(PyObject*, void*) noexcept { return PyLong_FromLong(store_sql::kSchemaVersion); }

PyMethodDef store_methods[] = {
    {"start_run", fastcall_method(store_start_run), METH_FASTCALL | METH_KEYWORDS,
     "start_run($self, pages, options=None)\n--\n\n"
     "Records the start of a run (the page addresses asked for, its options) and returns its id."},
    {"add_reading", fastcall_method(store_add_reading), METH_FASTCALL | METH_KEYWORDS,
     "add_reading($self, run, page_url, posts=(), comments=None)\n--\n\n"
     "Stores one reading of a page in one transaction: each post record (by post_id) updates its latest\n"
     "record and its figures of this run; each comment record (by comment_id) its latest record.\n"
     "Records without an id are left out. Returns how many posts were stored."},
    {"end_run", fastcall_method(store_end_run), METH_FASTCALL | METH_KEYWORDS,
     "end_run($self, run, status)\n--\n\nRecords the end of a run and its exit status."},
    {"known_ids", store_known_ids, METH_O,
     "known_ids($self, page_url, /)\n--\n\nThe post ids stored for a page address."},
    {"posts", fastcall_method(store_read<&Store::posts>), METH_FASTCALL | METH_KEYWORDS,
     "posts($self, *, page=None, since=None, until=None)\n--\n\n"
     "The latest records, newest first: of one page address (as given to scrape), created in\n"
     "since <= time < until."},
    {"figures", fastcall_method(store_read<&Store::figures>), METH_FASTCALL | METH_KEYWORDS,
     "figures($self, *, page=None, since=None, until=None)\n--\n\n"
     "The time series of the selected posts: one dict per post per run that saw it (post_id,\n"
     "seen_at, likes, comments, shares, reactions), posts newest first, runs oldest first."},
    {"comments", fastcall_method(store_read<&Store::comments>), METH_FASTCALL | METH_KEYWORDS,
     "comments($self, *, page=None, since=None, until=None)\n--\n\n"
     "The latest comment records of the selected posts, posts newest first."},
    {"close", store_close, METH_NOARGS, "close($self)\n--\n\nCloses the connection."},
    {"__enter__", store_enter, METH_NOARGS, nullptr},
    {"__exit__", store_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"target", store_target, nullptr, "The store's address, any password hidden.", nullptr},
    {"backend", store_backend, nullptr, "'sqlite' or 'postgresql'.", nullptr},
    {"schema_version", store_schema_version, nullptr, "The schema version of the store (this tool's).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A heap type's instances must visit their type; then each object the Store holds is visited until
// one visit returns nonzero. A closed store visits only the type.
int store_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    int rc = 0;
    if (Store* store = as_store(self)->store)
        store->each([&](PyObject*& p) {
            if (!rc && p) rc = visit(p, arg);
        });
    return rc;
}

int store_clear(PyObject* self) noexcept {
    // Drops the references the Store holds but keeps the Store itself; its pointers are left null.
    if (Store* store = as_store(self)->store) store->each([](PyObject*& p) { Py_CLEAR(p); });
    return 0;
}

// The object is untracked before the Store is deleted so the collector never sees it half
// destroyed; the type is released last because the instance holds a reference to it.
void store_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete std::exchange(as_store(self)->store, nullptr);  // closes the connection
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot store_slots[] = {
    {Py_tp_doc, const_cast<char*>("A store of harvests, opened by open_store().")},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(store_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(store_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {0, nullptr},
};

// Instantiation is disallowed, so Store() from Python raises and open_store is the only way to
// make one.
PyType_Spec store_spec = {
    "tarnwick.harvest.Store", sizeof(StoreObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    store_slots,
};

}  // namespace

// The module attribute and the state each keep a reference; open_store allocates through the one
// in the state.
void add_store_type(State& st, PyObject* module) {
    Ref type = Ref::checked(PyType_FromModuleAndSpec(module, &store_spec, nullptr));
    check(PyModule_AddObjectRef(module, "Store", type.get()));
    st.store_type = type.release();
}

PyObject* py_open_store(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        PyObject *target = nullptr, *create = Py_True;
        // Only target may be given by position; create defaults to True.
        bind_params("open_store", {{"target", &target}, {"create", &create}}, 1, 0, args, nargsf, kwnames);
        // create is tested before anything is allocated, so an error in its truth value leaves no
        // object behind.
        const bool creating = truth(create);
        State& st = state(module);
        auto* type = reinterpret_cast<PyTypeObject*>(st.store_type);
        // tp_alloc zero-fills the object, so store is nullptr until the constructor returns; if
        // Store throws, the dropped object deletes a null pointer.
        Ref self = Ref::checked(type->tp_alloc(type, 0));
        as_store(self.get())->store = new Store(st, module, target, creating);
        return self;
    });
}

PyObject* py_export(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        State& st = state(module);
        Ref dash = text("-");
        // output defaults to "-" and format to the interned "json".
        PyObject *target = nullptr, *output = dash.get(), *format = st.param.default_format;
        PyObject *figures_given = Py_False, *comments_given = Py_False;
        SelectionArguments a;
        // target and output may be given by position; every other parameter only by keyword.
        bind_params("export",
                    {{"target", &target}, {"output", &output}, {"format", &format}, {"page", &a.page},
                     {"since", &a.since}, {"until", &a.until}, {"figures", &figures_given},
                     {"comments", &comments_given}},
                    2, 0, args, nargsf, kwnames);
        require_str("export", st.param.format, format);
        const bool figures = truth(figures_given), comments = truth(comments_given);
        // figures and comments each pick a different export, so asking for both is a ValueError.
        if (figures && comments) {
            PyErr_SetString(PyExc_ValueError, "figures and comments: one or the other");
            throw_error_set();
        }
        ExportRequest request;
        request.selection = a.selection();
        request.format = parse_format(format);
        // With neither flag set the posts are exported.
        request.what = figures ? ExportWhat::figures : comments ? ExportWhat::comments : ExportWhat::posts;
        request.output = output;
        // The count export_store returns is handed back as an int.
        return Ref::checked(PyLong_FromSsize_t(export_store(st, module, target, request)));
    });
}

}  // namespace tarnwick::harvest
