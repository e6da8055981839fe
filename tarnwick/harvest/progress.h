// Progress of a run: a caller's callback, or lines on standard error.
#pragma once

#include "harvest/state.h"

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::harvest {

// The progress of several pages harvested at once: one line a running page,
// and a last line for each page as it ends. A terminal gets the running lines
// redrawn in place under the finished ones; a log file or a pipe gets plain
// lines, each page's at most every few seconds. Used from several threads,
// always with the GIL held.
class Board {
public:
    explicit Board(bool quiet);

    // A line for a page that starts; returns its slot.
    int open(const std::string& label);
    // The running line of a slot; shown now when forced (a new step).
    void set(int slot, const std::string& text, bool force);
    // The slot's last line, kept above the running ones; the slot closes.
    // Shown even when quiet if `always`.
    void finish(int slot, const std::string& text, bool always);
    // Removes the running lines (a terminal's) before other messages.
    void clear();

private:
    struct Line {
        std::string label, text;
        bool open = true;
        bool shown = false;
        std::chrono::steady_clock::time_point last{};
    };
    std::string running_lines();
    void emit(std::string text);

    std::vector<Line> lines_;
    bool report_ = false;
    bool tty_ = false;
    int drawn_ = 0;           // running lines now on the terminal
    bool writing_ = false;    // a write is under way in some thread
    std::string queued_;      // text that waits for that write to end
};

class Progress {
public:
    // progress(step, found, wanted, scrolls) for each change; None: silent.
    explicit Progress(PyObject* callback) : callback_(callback == Py_None ? nullptr : callback) {}
    // The line of one slot of a board.
    Progress(Board& board, int slot) : board_(&board), slot_(slot) {}
    // Lines on standard error: one line rewritten in place on a terminal,
    // plain lines at most every few seconds otherwise, nothing when quiet.
    static Progress on_stderr(bool quiet);

    void step(const char* what);
    void counts(long found, long wanted, long scrolls);
    // The comments of the harvest's posts: "comments: post 3 of 20, 57
    // comments"; a callback gets ("comments", comments, posts, post).
    void comments(long post, long posts, long comments);
    // The last line: what was done and why it stopped.
    void done(const std::string& summary);
    // Ends an in-place line before some other message goes to standard error.
    void interrupt_line();

private:
    Progress() = default;
    void show(bool force);

    PyObject* callback_ = nullptr;  // borrowed from the caller's arguments
    Board* board_ = nullptr;
    int slot_ = 0;
    bool report_ = false;
    bool tty_ = false;
    bool line_open_ = false;
    std::string step_ = "starting";
    long found_ = 0, wanted_ = 0, scrolls_ = 0;
    bool on_comments_ = false;
    long post_ = 0, posts_ = 0, comments_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

// sys.stderr.write(text) and flush.
void write_stderr(const std::string& text);

// str(o) as UTF-8, undecodable file names kept through surrogateescape.
std::string utf8_text(PyObject* o);

// str(o) as the command echoes it: terminal control characters (C0, DEL, C1)
// shown escaped (\x1b), so that a name or an address cannot drive the terminal.
Ref shown_text(PyObject* o);

}  // namespace tarnwick::harvest
