// Progress of a run: a caller's callback, or lines on standard error.
#pragma once

#include "harvest/state.h"

#include <chrono>
#include <string>

namespace tarnwick::harvest {

class Progress {
public:
    // progress(step, found, wanted, scrolls) for each change; None: silent.
    explicit Progress(PyObject* callback) : callback_(callback == Py_None ? nullptr : callback) {}
    // Lines on standard error: one line rewritten in place on a terminal,
    // plain lines at most every few seconds otherwise, nothing when quiet.
    static Progress on_stderr(bool quiet);

    void step(const char* what);
    void counts(long found, long wanted, long scrolls);
    // The last line: what was done and why it stopped.
    void done(const std::string& summary);
    // Ends an in-place line before some other message goes to standard error.
    void interrupt_line();

private:
    Progress() = default;
    void show(bool force);

    PyObject* callback_ = nullptr;  // borrowed from the caller's arguments
    bool report_ = false;
    bool tty_ = false;
    bool line_open_ = false;
    std::string step_ = "starting";
    long found_ = 0, wanted_ = 0, scrolls_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

// sys.stderr.write(text) and flush.
void write_stderr(const std::string& text);

// str(o) as UTF-8, undecodable file names kept through surrogateescape.
std::string utf8_text(PyObject* o);

}  // namespace tarnwick::harvest
