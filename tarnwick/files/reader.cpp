/*
 * read_whole turns the path into a filesystem name, then opens the file, rejects a folder and
 * reads it in 64 KiB chunks with the GIL released. Any failure there is kept only as an errno
 * value. Once the GIL is back, that value becomes OSError, an empty Ref, or the bytes object built
 * from the collected data.
 */
#include "files/reader.h"

#include "files/writer.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::files {

Ref read_whole(PyObject* path) {
    const std::string name = fs_path(path);
    std::string data;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        struct stat info;
        // Setting err here keeps the read loop from starting, so a folder reports EISDIR.
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) err = EISDIR;
        char buffer[1 << 16];
        while (!err) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                try {
                    data.append(buffer, static_cast<std::size_t>(n));
                } catch (const std::bad_alloc&) {  // nothing may throw without the GIL
                    err = ENOMEM;
                }
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
            }
        }
        ::close(fd);
    }
    Py_END_ALLOW_THREADS
    if (err == ENOENT) return {};
    if (err) {
        // The saved code is put back because PyErr_SetFromErrnoWithFilenameObject reads errno,
        // which later calls such as close may have changed.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        throw_error_set();
    }
    return Ref::checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

}  // namespace tarnwick::files
