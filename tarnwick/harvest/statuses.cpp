// Exit statuses: what each failure of a run means to the shell.
#include "harvest/statuses.h"

#include "core/errors.h"

#include <csignal>
#include <string>

namespace tarnwick::harvest {
namespace {

void report(Progress& progress, const char* prefix, PyObject* exc) {
    progress.interrupt_line();
    write_stderr(std::string("tarnwick: ") + prefix + utf8_text(exc) + "\n");
}

}  // namespace

int exit_status(State& st, Progress& progress) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        progress.interrupt_line();
        const bool terminated = st.received_signal == SIGTERM;
        write_stderr(terminated ? "tarnwick: terminated\n" : "tarnwick: interrupted\n");
        return terminated ? 128 + SIGTERM : 128 + SIGINT;
    }
    if (PyErr_ExceptionMatches(st.not_signed_in)) {
        Ref exc = take_error();
        report(progress, "not signed in: ", exc.get());
        return 3;
    }
    if (PyErr_ExceptionMatches(st.harvest_error)) {
        Ref exc = take_error();
        report(progress, "", exc.get());
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        Ref exc = take_error();
        progress.interrupt_line();
        PyErr_DisplayException(exc.get());
        return 1;
    }
    throw_error_set();
}

}  // namespace tarnwick::harvest
