// Partial results: the posts a harvest has found so far, kept in OUTPUT.part
// beside the output until the output is written, the way download tools keep
// a partial download. An interrupted or failed run loses none of them, and
// the same command run again continues from them.
#pragma once

#include "harvest/files.h"
#include "harvest/comments/kept.h"
#include "harvest/state.h"

#include <string>

namespace tarnwick::harvest {

// The file is JSON Lines: each reading appends one line naming its page,
// {"tarnwick.page": URL}, then one line a post; a page whose harvest ran to
// its end gets {"tarnwick.page_ended": URL, "reason": why it stopped}. Each append is one write, so the
// lines of workers harvesting several pages never mix.
class PartialResults {
public:
    PartialResults() = default;  // none kept (standard output, a pipe)
    // The partial results beside `output`, read back when an earlier run left
    // them. HarvestError, the file left as it is, when it is not such a file
    // or holds posts of a page that is not among `pages`.
    PartialResults(State& st, PyObject* module, PyObject* output, PyObject* pages);

    explicit operator bool() const { return static_cast<bool>(part_); }
    PyObject* name() const { return part_.name(); }

    // The posts kept for page so far (a new list), and why its harvest
    // stopped when it ran to its end (an empty Ref when it did not).
    Ref found(PyObject* page) const;
    Ref ended(PyObject* page) const;
    // Distinct posts kept, all pages together.
    Py_ssize_t count() const;

    // Opens the file for the harvest's appends (created 0600 when missing).
    void open();
    // Appends the posts a reading of page brought; on the disk when it returns.
    void keep(PyObject* page, PyObject* records);
    // Notes that page's harvest ran to its end, and why it stopped.
    void end_page(PyObject* page, PyObject* reason);
    // The output holds every post: the file goes.
    void finish();
    // The run ends without its output: the file stays when it holds anything.
    void leave();

private:
    void add(PyObject* page, PyObject* record);

    State* st_ = nullptr;
    PyObject* module_ = nullptr;
    PartFile part_;
    Ref found_;  // page -> list of posts
    Ref ended_;  // page -> why its harvest stopped, for those that ran to their end
};

// What a run that ends without writing every post it found says last.
struct KeptNote {
    Py_ssize_t posts = 0;
    Ref name;  // the partial results' file
    Py_ssize_t comments = 0;
    Ref comments_name;  // the kept comments' file

    static KeptNote of(const PartialResults& partial, const KeptComments* comments = nullptr);
    // "57 posts kept in posts.json.part and 412 comments in
    // posts.comments.json.part; run the same command again to continue", or
    // "" when nothing is kept.
    std::string text() const;
};

}  // namespace tarnwick::harvest
