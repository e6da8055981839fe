// The command's files: "-" for standard output, anything else through the
// package's file writer.
#pragma once

#include "files/writer.h"
#include "harvest/state.h"

#include <cstdint>
#include <string_view>
#include <vector>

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

// A file of partial results beside an output (OUTPUT.part): read back when
// an earlier run left it, grown by appends of JSON Lines (each one write, on
// the disk when it returns; created 0600), removed once the output holds
// everything.
class PartFile {
public:
    PartFile() = default;  // none
    explicit PartFile(PyObject* output);

    explicit operator bool() const { return static_cast<bool>(name_); }
    PyObject* name() const { return name_.get(); }
    bool is_open() const { return static_cast<bool>(file_); }

    // Its bytes, or an empty Ref when there is no such file; HarvestError
    // "cannot read NAME: why" when it cannot be read.
    Ref read(State& st) const;
    // One finished line of it, read as JSON, and the offset it starts at.
    struct Line {
        Ref value;
        Py_ssize_t start;
    };
    // Its finished lines, blank ones left out; a last line a crash left
    // without its end is cut off when it is opened. None when there is no
    // file. Text that is not UTF-8 or a line that is not JSON: HarvestError
    // "NAME is not `what` (why); it was left as it is".
    std::vector<Line> lines(State& st, PyObject* module, const char* what);
    // The bytes from `length` on are cut off when it is opened: lines a
    // crash left unfinished.
    void cut_at(std::int64_t length) { valid_length_ = length; }
    void open();
    // Appends the values (a list), a JSON line each.
    void append(State& st, PyObject* module, PyObject* lines);
    // Closes it, and removes it when asked; one already gone is no error.
    void close(bool remove = false);

private:
    Ref name_;
    std::int64_t valid_length_ = -1;
    files::AppendFile file_;
};

// How many distinct records the groups hold: `groups` maps anything to lists
// of records, and a record counts once by its `key` member; one without a
// usable one counts each time.
Py_ssize_t count_distinct(PyObject* groups, PyObject* key);

// What an OSError says went wrong (its strerror: "No such file or
// directory"), or str(exc) for any other exception.
Ref os_error_reason(PyObject* exc);

}  // namespace tarnwick::harvest
