// The output formats and the atomic file writer.
#pragma once

#include "harvest/state.h"

#include <string>

namespace tarnwick::harvest {

enum class Format { json, ndjson, csv };

// "json", "ndjson" or "csv"; ValueError otherwise.
Format parse_format(PyObject* name);

// The bytes of the records in a format: json as the class's writers make it
// (indent 2, non-ASCII kept, UTF-8), ndjson one compact record a line, csv
// with the fixed record columns (RFC 4180, CRLF).
Ref encode_records(State& st, PyObject* module, PyObject* records, Format format);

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

// Creates a folder and its missing parents with mode 0700.
void make_private_folders(const std::string& folder);

}  // namespace tarnwick::harvest
