// The file system: paths, private folders and the atomic writer.
#pragma once

#include "harvest/state.h"

#include <string>

namespace tarnwick::harvest {

// Writes data to path through a temporary file in the same folder, synced and
// renamed over the target, so a reader sees the old file or the new one and
// never a part. mode: the new file's permissions (umask applied when
// apply_umask). "-" writes to standard output instead.
void write_atomically(PyObject* path, const char* data, std::size_t size, unsigned mode, bool apply_umask);

// Raises OSError unless a file can be created in the folder of path ("-": always
// can), so that a run finds out before its harvest, not after.
void check_writable_folder(PyObject* path);

// The file-system bytes of a path (str or bytes), as os.fsencode gives them.
std::string fs_path(PyObject* path);

// The bytes of a whole file; OSError as open() and read() raise it (a read
// error rather than the close error after it).
Ref read_bytes(PyObject* path);

// What an OSError says went wrong (its strerror: "No such file or
// directory"), or str(exc) for any other exception.
Ref os_error_reason(PyObject* exc);

// Creates a folder and its missing parents with mode 0700.
void make_private_folders(const std::string& folder);

}  // namespace tarnwick::harvest
