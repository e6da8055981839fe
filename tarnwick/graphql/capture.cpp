// The GraphQL capture both modules make. Body lines are decoded one by one;
// a line that fails drops only itself.
//
// A str body is read in place: its pieces are found without copying the
// stripped body, and a blank piece never becomes an object. Each other piece
// is copied out and handed to the module-level json.loads, whatever it is:
// the copy costs a few per cent of the decoding (bench/bench_capture.py).
#include "graphql/capture.h"

#include "core/reading.h"

namespace tarnwick::graphql {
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
bool blank(const GraphqlNames& n, PyObject* line) {
    if (PyUnicode_CheckExact(line)) return all_space(line, 0, PyUnicode_GET_LENGTH(line));
    Ref stripped = Ref::checked(PyObject_CallMethodNoArgs(line, n.strip));
    return !rd::truthy(stripped.get());
}

// A line that fails with an Exception only drops itself.
void append_decoded(PyObject* documents, auto&& decode) {
    swallow_exception([&] {
        Ref document = decode();
        if (document) check(PyList_Append(documents, document.get()));
    });
}

}  // namespace

bool is_graphql_url(const GraphqlNames& n, PyObject* url) {
    if (rd::contains(url, n.api_graphql_path)) return true;
    Ref lowered = Ref::checked(PyObject_CallMethodNoArgs(url, n.lower));
    return rd::contains(lowered.get(), n.graphql);
}

void decode_body_lines(const GraphqlNames& n, const JsonLoads& loads, PyObject* body, PyObject* documents) {
    SignalCheck signals;
    if (!PyUnicode_CheckExact(body)) {
        Ref stripped = Ref::checked(PyObject_CallMethodNoArgs(body, n.strip));
        Ref lines = Ref::checked(PyObject_CallMethodOneArg(stripped.get(), n.split, n.line_feed));
        rd::for_each_element(lines.get(), [&](PyObject* line) {
            signals.tick();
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
    for (Py_ssize_t pos = start; pos < end;) {
        const Py_ssize_t feed = PyUnicode_FindChar(body, '\n', pos, end, 1);
        if (feed == -2) throw_error_set();
        const Py_ssize_t stop = feed < 0 ? end : feed;
        signals.tick();
        if (!all_space(body, pos, stop)) {
            append_decoded(documents, [&] {
                // A body that is one line with nothing to strip is decoded as
                // it is, as split would hand it on.
                Ref line = Ref::checked(PyUnicode_Substring(body, pos, stop));
                return loads(line.get());
            });
        }
        if (feed < 0) break;
        pos = feed + 1;
    }
}

void append_response_entry(const GraphqlNames& n, PyObject* module, PyObject* result, PyObject* url,
                           PyObject* request_id, PyObject* documents) {
    Ref time_module = module_global(module, n.str_time);
    Ref now = Ref::checked(PyObject_CallMethodNoArgs(time_module.get(), n.str_time));
    rd::NewMapping entry;
    entry.set(n.url, url);
    entry.set(n.request_id, request_id);
    entry.set(n.responses, documents);
    entry.set(n.timestamp, now);
    check(PyList_Append(result, entry.get()));
}

}  // namespace tarnwick::graphql
