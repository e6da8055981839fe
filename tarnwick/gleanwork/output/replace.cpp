// Whole-file writes: a temporary file renamed over the target.
#include "output/replace.h"

#include "core/errors.h"
#include "output/names.h"

#include <sys/stat.h>

#include <atomic>

namespace tarnwick {
namespace {

// Tells temporary names of one process apart, whichever thread writes.
std::atomic<unsigned long> temporary_count{0};

Ref call(PyObject* fn, std::initializer_list<PyObject*> args) {
    PyObject* argv[3];
    std::size_t n = 0;
    for (PyObject* a : args) argv[n++] = a;
    return Ref::checked(PyObject_Vectorcall(fn, argv, n, nullptr));
}

Ref method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
    return call(getattr(obj, name).get(), args);
}

// Clean-up on the way out of a failure: runs f() with the pending exception
// put aside, and discards an OSError of f itself. Any other exception of f is
// raised instead, with the pending one as its context, as in an `except` block.
template <class F>
void while_failing(F&& f) {
    ErrorScope failing;
    swallow_matching(PyExc_OSError, f);
}

// file.close() after a failed write. As with a `with` block, the write error
// stays the one raised unless close() fails too, in which case the close
// error is raised with the write error as its context.
void close_after_failure(const OutputNames& n, PyObject* file) {
    ErrorScope writing;
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file, n.close));
}

// open(name, "wb"), write the bytes, close; a failed write still closes.
void write_directly(Call& c, PyObject* name, PyObject* content) {
    const OutputNames& n = output_names(c.st);
    Ref open = c.global(n.open);
    Ref file = call(open.get(), {name, n.mode_write_binary});
    try {
        method(file.get(), n.write, {content});
    } catch (const PyErrorSet&) {
        close_after_failure(n, file.get());
        throw;
    }
    method(file.get(), n.close);
}

// Where the replacing write applies: the target's path, its folder and name,
// and the mode to give the new file (an empty Ref: what open() gives).
struct Replaceable {
    Ref path, folder, base, mode;
};

bool replaceable(const OutputNames& n, PyObject* os, PyObject* filename, Replaceable& out) {
    if (PyLong_Check(filename)) return false;  // a file descriptor number
    Ref path;
    // A name os.fspath refuses is left to open(), which raises as before.
    if (!swallow_matching(PyExc_TypeError, [&] { path = method(os, n.fspath, {filename}); })) return false;
    Ref os_path = getattr(os, n.path);
    Ref base = method(os_path.get(), n.basename, {path.get()});
    if (!check(PyObject_IsTrue(base.get()))) return false;  // no file name: left to open()
    Ref status;
    try {
        status = method(os, n.lstat, {path.get()});
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            // Whatever else lstat finds wrong (a folder on the way that is a
            // file, a null character), open() finds too and raises as before.
            if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
            PyErr_Clear();
            return false;
        }
        PyErr_Clear();
    }
    if (status) {
        Ref st_mode = getattr(status.get(), n.st_mode);
        const long mode = PyLong_AsLong(st_mode.get());
        if (mode == -1 && PyErr_Occurred()) throw_error_set();
        if (!S_ISREG(mode)) return false;  // a link, a device, a pipe, a folder
        // A file this process may not write stays refused, by open() as before.
        Ref w_ok = getattr(os, n.write_access);
        Ref writable = method(os, n.access, {path.get(), w_ok.get()});
        if (!check(PyObject_IsTrue(writable.get()))) return false;
        out.mode = Ref::checked(PyLong_FromLong(mode & 07777));
    }
    out.folder = method(os_path.get(), n.dirname, {path.get()});
    out.base = std::move(base);
    out.path = std::move(path);
    return true;
}

// A free name next to the target, opened with open(name, "xb"), which
// creates it with the mode open(target, "wb") would. Empty when no temporary
// file can be made there (the folder missing or closed to new files).
Ref create_temporary(Call& c, PyObject* os, const Replaceable& target, Ref& name) {
    const OutputNames& n = output_names(c.st);
    Ref pid_object = method(os, n.getpid);
    const long pid = PyLong_AsLong(pid_object.get());
    if (pid == -1 && PyErr_Occurred()) throw_error_set();
    Ref os_path = getattr(os, n.path);
    Ref open = c.global(n.open);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned long count = temporary_count.fetch_add(1);
        Ref leaf = Ref::checked(
            PyBytes_Check(target.base.get())
                ? PyBytes_FromFormat(".%s.%ld.%lu.tmp", PyBytes_AS_STRING(target.base.get()), pid, count)
                : PyUnicode_FromFormat(".%U.%ld.%lu.tmp", target.base.get(), pid, count));
        name = method(os_path.get(), n.join, {target.folder.get(), leaf.get()});
        try {
            return call(open.get(), {name.get(), n.mode_create_binary});
        } catch (const PyErrorSet&) {
            if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                PyErr_Clear();
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
            PyErr_Clear();
            return {};
        }
    }
    return {};
}

}  // namespace

void write_whole_file(Call& c, PyObject* filename, PyObject* content) {
    const OutputNames& n = output_names(c.st);
    Ref os = Ref::checked(PyImport_Import(n.os));
    Replaceable target;
    Ref name;
    Ref file;
    if (replaceable(n, os.get(), filename, target)) file = create_temporary(c, os.get(), target, name);
    if (!file) {
        write_directly(c, filename, content);
        return;
    }
    try {
        if (target.mode) method(os.get(), n.chmod, {name.get(), target.mode.get()});
        method(file.get(), n.write, {content});
        method(file.get(), n.flush);
        Ref fd = method(file.get(), n.fileno);
        method(os.get(), n.fsync, {fd.get()});
    } catch (const PyErrorSet&) {
        close_after_failure(n, file.get());
        while_failing([&] { method(os.get(), n.unlink, {name.get()}); });
        throw;
    }
    try {
        method(file.get(), n.close);
        method(os.get(), n.replace, {name.get(), target.path.get()});
    } catch (const PyErrorSet&) {
        while_failing([&] { method(os.get(), n.unlink, {name.get()}); });
        throw;
    }
}

}  // namespace tarnwick
