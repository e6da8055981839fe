// The command's files.
#include "harvest/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::harvest {
namespace {

// sys.stdout.buffer, or OSError EBADF when standard output is closed or gone.
Ref stdout_buffer() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    Ref buffer;
    if (out && out != Py_None) {
        Ref held = Ref::borrow(out);
        buffer = Ref::steal(PyObject_GetAttrString(held.get(), "buffer"));
        if (!buffer) clear_only(PyExc_AttributeError);
    }
    if (!buffer || ::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        errno = EBADF;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "<stdout>");
        throw_error_set();
    }
    return buffer;
}

}  // namespace

bool is_stdout(PyObject* path) { return PyUnicode_Check(path) && PyUnicode_CompareWithASCIIString(path, "-") == 0; }

void write_output(PyObject* path, std::string_view data, files::NewFile mode) {
    if (!is_stdout(path)) return files::write_whole(path, data, mode);
    Ref buffer = stdout_buffer();
    Ref bytes = Ref::checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    call_method(buffer.get(), Ref::checked(PyUnicode_InternFromString("write")).get(), {bytes.get()});
    call_method(buffer.get(), Ref::checked(PyUnicode_InternFromString("flush")).get());
}

bool check_output(PyObject* path) {
    if (is_stdout(path)) {
        stdout_buffer();
        return false;
    }
    return files::check_writable(path, ".part");
}

bool path_exists(PyObject* path) {
    Ref os_path = Ref::checked(PyImport_ImportModule("os.path"));
    Ref r = Ref::checked(PyObject_CallMethod(os_path.get(), "exists", "(O)", path));
    return check(PyObject_IsTrue(r.get())) == 1;
}

}  // namespace tarnwick::harvest
