// Body lines decoded one by one; a line that fails drops only itself.
//
// A str body is read in place: its pieces are found without copying the
// stripped body, and a blank piece never becomes an object. With the stock
// json.loads a piece is not even copied: the C scanner behind json.loads
// decodes it where it lies in the body, which spares a copy of every line
// (measurably slower than the decoding alone: bench/bench_capture.py).
#include "capture/json_lines.h"

#include "core/reading.h"

#include <cstring>

namespace tarnwick::capture {
namespace {

namespace rd = reading;

// Whether s[start:end] holds only white space (str.strip's notion of it),
// tested without making the slice.
bool all_space(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = start; i < end; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// `not line.strip()`
bool blank(const CaptureNames& n, PyObject* line) {
    if (PyUnicode_CheckExact(line)) return all_space(line, 0, PyUnicode_GET_LENGTH(line));
    Ref stripped = Ref::checked(PyObject_CallMethodNoArgs(line, n.strip));
    return !rd::truthy(stripped.get());
}

// The first index in [i, end) that is not JSON white space, or end.
Py_ssize_t skip_json_space(int kind, const void* data, Py_ssize_t i, Py_ssize_t end) {
    for (; i < end; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
    }
    return i;
}

// json.loads(body[start:stop]) for the stock json.loads, decoded in place.
// The stock json.loads(s) refuses a leading byte order mark (which no value
// starts with, so the scanner refuses it too), skips JSON white space, scans
// one value and allows only JSON white space after it. No token reaches over a
// line feed, so a value that ends within the line is exactly what the line
// alone gives. An empty result means the line alone would not decode: its
// value runs on past the line, or something else follows it.
Ref scan_in_place(PyObject* scanner, PyObject* body, Py_ssize_t start, Py_ssize_t stop) {
    const int kind = PyUnicode_KIND(body);
    const void* data = PyUnicode_DATA(body);
    Ref index = Ref::checked(PyLong_FromSsize_t(skip_json_space(kind, data, start, stop)));
    PyObject* args[] = {body, index.get()};
    Ref scanned = Ref::checked(PyObject_Vectorcall(scanner, args, 2, nullptr));
    if (!PyTuple_CheckExact(scanned.get()) || PyTuple_GET_SIZE(scanned.get()) != 2) return {};
    const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned.get(), 1));
    if (end == -1 && PyErr_Occurred()) throw_error_set();
    if (end > stop || skip_json_space(kind, data, end, stop) != stop) return {};
    return Ref::borrow(PyTuple_GET_ITEM(scanned.get(), 0));
}

// A line that fails, for whatever reason, only drops itself.
void append_decoded(PyObject* documents, auto&& decode) {
    swallow_all([&] {
        Ref document = decode();
        if (document) check(PyList_Append(documents, document.get()));
    });
}

}  // namespace

Ref JsonLoads::function() { return getattr(c_.global(c_.st.core.json).get(), c_.st.core.loads); }

// The stock json.loads(s), for a str and no other argument, is
// json._default_decoder.decode(s), which scans with its scan_once. Only an
// unchanged decoder of the stock class with the C scanner qualifies.
PyObject* JsonLoads::scanner() {
    if (scanner_looked_up_) return scanner_.get();
    scanner_looked_up_ = true;
    PyObject* loads = c_.st.imported_json_loads;
    if (!loads || !PyFunction_Check(loads)) return nullptr;
    const CaptureNames& n = capture_names(c_.st);
    PyObject* json_globals = PyFunction_GET_GLOBALS(loads);
    Ref decoder = dict_item(json_globals, n.default_decoder);
    Ref decoder_class = dict_item(json_globals, n.JSONDecoder);
    if (!decoder || !decoder_class || reinterpret_cast<PyObject*>(Py_TYPE(decoder.get())) != decoder_class.get())
        return nullptr;
    PyObject* instance_dict = PyObject_GenericGetDict(decoder.get(), nullptr);
    if (!instance_dict) throw_error_set();
    Ref scan = dict_item(Ref::steal(instance_dict).get(), n.scan_once);
    if (!scan || std::strcmp(Py_TYPE(scan.get())->tp_name, "_json.Scanner") != 0) return nullptr;
    scanner_ = std::move(scan);
    return scanner_.get();
}

void decode_body_lines(const CaptureNames& n, JsonLoads& loads, PyObject* body, PyObject* documents) {
    if (!PyUnicode_CheckExact(body)) {
        Ref stripped = Ref::checked(PyObject_CallMethodNoArgs(body, n.strip));
        Ref lines = Ref::checked(PyObject_CallMethodOneArg(stripped.get(), n.split, n.line_feed));
        rd::for_each_element(lines.get(), [&](PyObject* line) {
            if (!blank(n, line)) append_decoded(documents, [&] { return loads(line); });
            return false;
        });
        return;
    }
    // The pieces of body.strip().split("\n"), as index ranges.
    const int kind = PyUnicode_KIND(body);
    const void* data = PyUnicode_DATA(body);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(body);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    // A line that does not scan cleanly in place may have made the scanner
    // read far past it; the rest of the body then goes line by line through
    // json.loads, so that no body costs more than two readings.
    bool in_place = false;
    swallow_exception([&] { in_place = loads.scanner() != nullptr; });
    for (Py_ssize_t pos = start; pos < end;) {
        const Py_ssize_t feed = PyUnicode_FindChar(body, '\n', pos, end, 1);
        if (feed == -2) throw_error_set();
        const Py_ssize_t stop = feed < 0 ? end : feed;
        if (!all_space(body, pos, stop)) {
            append_decoded(documents, [&] {
                Ref fn = loads.function();
                if (in_place && loads.stock(fn)) {
                    in_place = false;
                    Ref document = scan_in_place(loads.scanner(), body, pos, stop);
                    in_place = bool(document);
                    return document;
                }
                // A body that is one line with nothing to strip is decoded as
                // it is, as split would hand it on.
                Ref line = Ref::checked(PyUnicode_Substring(body, pos, stop));
                return JsonLoads::call(fn, line.get());
            });
        }
        if (feed < 0) break;
        pos = feed + 1;
    }
}

}  // namespace tarnwick::capture
