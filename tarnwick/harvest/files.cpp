// The command's files.
#include "harvest/files.h"

#include "core/errors.h"
#include "files/reader.h"
#include "harvest/formats.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tarnwick::harvest {
namespace {

// sys.stdout.buffer, or OSError EBADF when standard output is closed or gone.
Ref stdout_buffer() {
    // The reference is borrowed, so it is held through a Ref before any Python code runs.
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    Ref buffer;
    if (out && out != Py_None) {
        Ref held = Ref::borrow(out);
        // Only a missing buffer attribute is tolerated, leaving buffer empty; other errors
        // propagate.
        swallow_matching(PyExc_AttributeError, [&] { buffer = attr(held.get(), "buffer"); });
    }
    // Python's stream object can outlive file descriptor 1, so the descriptor itself is checked.
    // Either failure raises OSError EBADF with the filename "<stdout>".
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
    call_method(buffer.get(), "write", bytes.get());
    // The flush makes the bytes leave the process before the call returns.
    call_method(buffer.get(), "flush");
}

bool check_output(PyObject* path) {
    if (is_stdout(path)) {
        // This call is made only for its check. Standard output never keeps partial results, so
        // the answer is false.
        stdout_buffer();
        return false;
    }
    return files::check_writable(path, ".part");
}

Ref read_bytes(PyObject* path) {
    Ref open = import_attr("io", "open");
    Ref file = call_kw(open.get(), {path, "rb"}, {});
    Ref data;
    try {
        data = call_method(file.get(), "read");
    } catch (const PyErrorSet&) {
        {
            // ErrorScope keeps the read error pending while close is attempted; a close failure
            // here is swallowed.
            ErrorScope reading;  // the read error is the one to tell
            swallow_exception([&] { call_method(file.get(), "close"); });
        }
        throw;
    }
    // After a successful read, a failing close does propagate.
    call_method(file.get(), "close");
    return data;
}

// An output "out.json" gives the name "out.json.part".
PartFile::PartFile(PyObject* output) : name_(Ref::checked(PyUnicode_FromFormat("%U.part", output))) {}

Ref PartFile::read(State& st) const {
    try {
        return files::read_whole(name_.get());
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        Ref exc = take_error();
        raise_reason(st.harvest_error, "cannot read %U: %S", name_.get(), exc.get());
    }
}

std::vector<PartFile::Line> PartFile::lines(State& st, PyObject* module, const char* what) {
    std::vector<Line> lines;
    Ref data = read(st);
    // When no file exists, the result is an empty vector.
    if (!data) return lines;
    auto refuse = [&](const char* why) {
        raise_reason(st.harvest_error, "%U is not %s (%s); it was left as it is", name_.get(), what, why);
    };
    const char* bytes = PyBytes_AS_STRING(data.get());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
    // json.loads is looked up once for all lines.
    Ref loads = getattr(global(module, st.n.str_json).get(), st.n.loads);
    Py_ssize_t at = 0;
    while (at < size) {
        // Signals are checked on each line so that reading a large file can be interrupted.
        if (PyErr_CheckSignals() < 0) throw_error_set();
        const void* end = std::memchr(bytes + at, '\n', static_cast<std::size_t>(size - at));
        // With no newline left, the remaining bytes are an unfinished last line, and the loop
        // stops.
        if (!end) break;
        const Py_ssize_t next = static_cast<const char*>(end) - bytes + 1;
        // A lone "\n" is a blank line and is skipped. For "{}\n\n{", the line at 0 is kept, the
        // blank at 3 is skipped, and "{" at 4 leads to cut_at(4).
        if (next - at > 1) {
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(bytes + at, next - at - 1, "strict"));
            if (!text) {
                clear_only(PyExc_UnicodeDecodeError);
                refuse("not UTF-8 text");
            }
            Ref value = loads_json(loads.get(), text.get());
            if (!value) refuse("a line is not JSON");
            lines.push_back(Line{std::move(value), at});
        }
        at = next;
    }
    // This only records the length; the bytes are cut when open() runs.
    if (at < size) cut_at(at);
    return lines;
}

void PartFile::open() {
    // The file is opened only once. valid_length_ stays -1 unless lines() found an unfinished
    // tail.
    if (name_ && !file_) file_ = files::AppendFile(name_.get(), valid_length_);
}

void PartFile::append(State& st, PyObject* module, PyObject* lines) {
    Ref data = encode_records(st, module, lines, Format::ndjson);
    file_.append({PyBytes_AS_STRING(data.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()))});
}

void PartFile::close(bool remove) {
    if (!name_) return;
    file_.close();
    const std::string path = files::fs_path(name_.get());
    // A file that is already gone (ENOENT) is not an error.
    if (remove && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name_.get());
        throw_error_set();
    }
}

Py_ssize_t count_distinct(PyObject* groups, PyObject* key) {
    Ref ids = Ref::checked(PySet_New(nullptr));
    Py_ssize_t unkeyed = 0, pos = 0;
    PyObject *group, *records;
    while (PyDict_Next(groups, &pos, &group, &records)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
            Ref id = dict_item(PyList_GET_ITEM(records, i), key);
            // An id that cannot be hashed raises TypeError and counts as unkeyed. Ids 1, 1, None
            // and [2] give the set {1} plus 2 unkeyed, which is 3.
            const bool keyed = id && id.get() != Py_None &&
                               swallow_matching(PyExc_TypeError, [&] { check(PySet_Add(ids.get(), id.get())); });
            unkeyed += !keyed;
        }
    }
    return PySet_GET_SIZE(ids.get()) + unkeyed;
}

Ref os_error_reason(PyObject* exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) {
        Ref why = attr(exc, "strerror");
        // An OSError made without an errno has strerror None and falls back to str(exc).
        if (why.get() != Py_None) return why;
    }
    return Ref::checked(PyObject_Str(exc));
}

}  // namespace tarnwick::harvest
