// UTF-8 with a policy for lone surrogates. Only texts that hold one take the
// slow road here; every other text is the interpreter's own encoding.
#include "files/utf8.h"

namespace tarnwick::files {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Standard UTF-8 packing. For example, 0xE9 becomes 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9, giving C3 A9. Surrogates never arrive here, because slow_runs hands them
// to lone instead.
void append_code_point(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

void append_lone_surrogate(std::string& out, Py_UCS4 code, Surrogates how) {
    if (how == Surrogates::json_escape)
        append_unicode_escape(out, code);
    else
        out += kReplacement;
}

void append_unicode_escape(std::string& out, Py_UCS4 code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
}

namespace detail {

void slow_runs(PyObject* text, void (*run)(void*, const char*, std::size_t), void* run_ctx,
               void (*lone)(void*, Py_UCS4), void* lone_ctx) {
    // Each character is read in the text's stored kind, one code point at a time. Other characters
    // collect in stretch, which is handed to run before each surrogate, so the output keeps the
    // text's order.
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::string stretch;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (!stretch.empty()) run(run_ctx, stretch.data(), stretch.size());
            stretch.clear();
            lone(lone_ctx, c);
        } else {
            append_code_point(stretch, c);
        }
    }
    // This flushes whatever follows the last surrogate. An empty stretch is never passed to run.
    if (!stretch.empty()) run(run_ctx, stretch.data(), stretch.size());
}

}  // namespace detail

void append_utf8(std::string& out, PyObject* text, Surrogates how) {
    for_each_run(
        text, [&](const char* data, std::size_t size) { out.append(data, size); },
        [&](Py_UCS4 code) { append_lone_surrogate(out, code, how); });
}

Ref utf8_bytes(PyObject* text, Surrogates how) {
    // One copy for the common case: the bytes straight from the interpreter.
    PyObject* bytes = PyUnicode_AsUTF8String(text);
    if (bytes) return Ref::steal(bytes);
    // A UnicodeEncodeError here means a lone surrogate, so it is cleared and the text is encoded
    // again under the policy. Any other error, such as running out of memory, is raised as it
    // stands.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error_set();
    PyErr_Clear();
    std::string out;
    append_utf8(out, text, how);
    return Ref::checked(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace tarnwick::files
