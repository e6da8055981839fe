// The command's files: "-" for standard output, anything else through the
// package's file writer.
#pragma once

#include "files/writer.h"
#include "harvest/state.h"

#include <string_view>

namespace tarnwick::harvest {

// Whether an output name means standard output ("-").
bool is_stdout(PyObject* path);

// Writes data as the whole of path: "-" to standard output, anything else as
// files::write_whole writes it.
void write_output(PyObject* path, std::string_view data, files::NewFile mode = files::NewFile::shared);

// Raises OSError unless the output can be written when the harvest is done:
// for "-", standard output open; else files::check_writable with room for the
// ".part" name beside it. Returns whether partial results can be kept beside
// it (a file replaced whole; not standard output, a pipe or a device).
bool check_output(PyObject* path);

// The bytes of a whole file; OSError as open() and read() raise it (a read
// error rather than the close error after it).
Ref read_bytes(PyObject* path);

// The bytes of a file of partial results (OUTPUT.part), or an empty Ref
// when there is none; HarvestError "cannot read NAME: why" when it cannot be read.
Ref read_part(State& st, PyObject* name);

// Removes a file of partial results; one already gone is no error.
void remove_part(PyObject* name);

// What an OSError says went wrong (its strerror: "No such file or
// directory"), or str(exc) for any other exception.
Ref os_error_reason(PyObject* exc);

}  // namespace tarnwick::harvest
