// The file system: paths, private folders and the atomic writer.
#include "harvest/files.h"

#include "core/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::harvest {
namespace {

[[noreturn]] void raise_os_error(const std::string& filename) {
    Ref name = Ref::checked(PyUnicode_DecodeFSDefault(filename.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    throw_error_set();
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool is_stdout(PyObject* path) { return PyUnicode_Check(path) && PyUnicode_CompareWithASCIIString(path, "-") == 0; }

std::string folder_of(const std::string& target) {
    const std::size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
}

}  // namespace

std::string fs_path(PyObject* path) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) throw_error_set();
    Ref bytes = Ref::steal(converted);
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

void check_writable_folder(PyObject* path) {
    if (is_stdout(path)) return;
    const std::string folder = folder_of(fs_path(path));
    if (::access(folder.c_str(), W_OK | X_OK) != 0) raise_os_error(folder);
}

void make_private_folders(const std::string& folder) {
    if (folder.empty()) return;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return;
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_private_folders(folder.substr(0, slash));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(folder);
}

void write_atomically(PyObject* path, const char* data, std::size_t size, unsigned mode, bool apply_umask) {
    if (is_stdout(path)) {
        PyObject* stdout_object = PySys_GetObject("stdout");  // borrowed
        if (!stdout_object) {
            PyErr_SetString(PyExc_RuntimeError, "no standard output");
            throw_error_set();
        }
        Ref out = Ref::borrow(stdout_object);
        Ref buffer = attr(out.get(), "buffer");
        Ref bytes = Ref::checked(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
        call_method(buffer.get(), "write", bytes.get());
        call_method(buffer.get(), "flush");
        return;
    }
    const std::string target = fs_path(path);
    const std::string folder = folder_of(target);
    const std::size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = folder + "/." + base + ".XXXXXX";
    if (apply_umask) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~static_cast<unsigned>(mask);
    }
    int fd;
    Py_BEGIN_ALLOW_THREADS
    fd = ::mkstemp(temporary.data());  // mode 0600 from the start
    Py_END_ALLOW_THREADS
    if (fd < 0) raise_os_error(target);
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = write_all(fd, data, size) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    Py_END_ALLOW_THREADS
    if (!ok) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        raise_os_error(target);
    }
    // The rename itself survives a crash only once the folder is synced.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

Ref read_bytes(PyObject* path) {
    Ref io = Ref::checked(PyImport_ImportModule("io"));
    Ref file = Ref::checked(PyObject_CallMethod(io.get(), "open", "Os", path, "rb"));
    Ref data;
    try {
        data = call_method(file.get(), "read");
    } catch (const PyErrorSet&) {
        {
            ErrorScope reading;  // the read error is the one to tell
            Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
            if (!closed) clear_only(PyExc_Exception);
        }
        throw;
    }
    call_method(file.get(), "close");
    return data;
}

Ref os_error_reason(PyObject* exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) {
        Ref why = Ref::checked(PyObject_GetAttrString(exc, "strerror"));
        if (why.get() != Py_None) return why;
    }
    return Ref::checked(PyObject_Str(exc));
}

}  // namespace tarnwick::harvest
