// Text to UTF-8 for the files the package writes, lone surrogates included.
#pragma once

#include "core/ref.h"

#include <string>
#include <type_traits>

namespace tarnwick::files {

// What becomes of a lone surrogate (the site's JSON may carry an unpaired
// "\ud83d" escape, which json.loads keeps), which UTF-8 cannot carry.
enum class Surrogates {
    json_escape,  // the JSON escape \udXXXX: valid JSON that json.loads reads back into the same text
    replace,      // U+FFFD, for formats without escapes (csv)
};

// The UTF-8 of a text in runs: run(data, size) for each stretch that UTF-8
// can carry, lone(code) for each surrogate between them. A text without
// surrogates is one run, the interpreter's own cached UTF-8.
template <class Run, class Lone>
void for_each_run(PyObject* text, Run&& run, Lone&& lone);

// The UTF-8 bytes of a text; a lone surrogate as `how` says.
Ref utf8_bytes(PyObject* text, Surrogates how);

// Appends the UTF-8 of a text to out; a lone surrogate as `how` says.
void append_utf8(std::string& out, PyObject* text, Surrogates how);

// Appends \uXXXX for a code unit below 0x10000.
void append_unicode_escape(std::string& out, Py_UCS4 code);

// Appends a lone surrogate as `how` says.
void append_lone_surrogate(std::string& out, Py_UCS4 code, Surrogates how);

namespace detail {
// The runs of a text that holds surrogates, encoded one code point at a time.
void slow_runs(PyObject* text, void (*run)(void*, const char*, std::size_t), void* run_ctx,
               void (*lone)(void*, Py_UCS4), void* lone_ctx);
}  // namespace detail

template <class Run, class Lone>
void for_each_run(PyObject* text, Run&& run, Lone&& lone) {
    Py_ssize_t size;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        run(data, static_cast<std::size_t>(size));
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error_set();
    PyErr_Clear();
    using R = std::remove_reference_t<Run>;
    using L = std::remove_reference_t<Lone>;
    detail::slow_runs(
        text, [](void* f, const char* d, std::size_t n) { (*static_cast<R*>(f))(d, n); }, &run,
        [](void* f, Py_UCS4 code) { (*static_cast<L*>(f))(code); }, &lone);
}

}  // namespace tarnwick::files
