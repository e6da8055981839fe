// Exit statuses: what each failure of a run means to the shell.
#include "harvest/statuses.h"

#include "core/errors.h"

#include <csignal>
#include <string>

namespace tarnwick::harvest {
namespace {

// "; 57 posts kept in posts.json.part; ...", or "" when nothing is kept.
std::string kept_part(const KeptNote& kept) {
    // The note's text is read once; an empty note adds nothing, so the line ends at the reason,
    // and otherwise the note follows after a "; " separator.
    const std::string text = kept.text();
    return text.empty() ? text : "; " + text;
}

void report(Progress& progress, const char* prefix, PyObject* exc, const KeptNote& kept) {
    // Progress output is interrupted before anything goes to standard error.
    progress.interrupt_line();
    write_stderr(std::string("tarnwick: ") + prefix + utf8_text(shown_text(exc).get()) + kept_part(kept) + "\n");
}

}  // namespace

int exit_status(State& st, Progress& progress, const KeptNote& kept) {
    // Tested first: the interrupt raised by on_signal leaves its signal number in received_signal,
    // which tells SIGTERM apart from SIGINT here.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        progress.interrupt_line();
        const bool terminated = st.received_signal == SIGTERM;
        const std::string text = kept.text();
        write_stderr(std::string(terminated ? "tarnwick: terminated" : "tarnwick: interrupted") +
                     (text.empty() ? "" : ": " + text) + "\n");
        // With the usual SIGINT 2 and SIGTERM 15 this gives 130 and 143.
        return terminated ? 128 + SIGTERM : 128 + SIGINT;
    }
    // NotSignedIn is tested before HarvestError because it is its subclass and would otherwise
    // match as status 1.
    if (PyErr_ExceptionMatches(st.not_signed_in)) {
        Ref exc = take_error();
        report(progress, "not signed in: ", exc.get(), kept);
        return 3;
    }
    if (PyErr_ExceptionMatches(st.harvest_error)) {
        Ref exc = take_error();
        report(progress, "", exc.get(), kept);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        // A fault of ours: one line that names it, for a report.
        Ref exc = take_error();
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
        // A failure to get the type's name or the text is cleared only when it is an Exception;
        // the line then says "error" or leaves the text out.
        if (!name) clear_only(PyExc_Exception);
        Ref what = Ref::steal(PyObject_Str(exc.get()));
        if (!what) clear_only(PyExc_Exception);
        std::string line = name ? utf8_text(shown_text(name.get()).get()) : std::string("error");
        if (what && PyUnicode_GET_LENGTH(what.get()) > 0) line += ": " + utf8_text(shown_text(what.get()).get());
        progress.interrupt_line();
        write_stderr("tarnwick: unexpected error (" + line + "); please report it, with the command line that caused it" +
                     kept_part(kept) + "\n");
        return 1;
    }
    // Anything else, such as SystemExit, is left set and thrown on, so no status is returned for
    // it.
    throw_error_set();
}

}  // namespace tarnwick::harvest
