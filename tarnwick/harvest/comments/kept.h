// The comments a harvest has gathered so far, kept in COMMENTS_OUTPUT.part
// beside the comments' file until that is written, as the posts are kept in
// OUTPUT.part: an interrupted or failed run loses none of them, and the same
// command run again opens no post's page whose comments it holds, as long as
// they are what its limits give.
#pragma once

#include "harvest/comments/book.h"
#include "harvest/files.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// The file is JSON Lines, one append a post: a line naming the post, how
// many comment lines follow and the limits they were gathered under,
// {"tarnwick.post": POST_ID, "comments": N, "asked": {"comments": C,
// "replies": R}} (C and R a whole number or "all"), then its N comment
// records. A post's later lines replace its earlier ones. A post whose lines
// a crash cut short counts as not gathered, and its lines are cut off before
// the next append.
class KeptComments {
public:
    KeptComments() = default;  // none kept (standard output, a pipe)
    // The comments kept beside `path`, read back when an earlier run left
    // them. HarvestError, the file left as it is, when it is not such a file.
    KeptComments(State& st, PyObject* module, PyObject* path);

    explicit operator bool() const { return static_cast<bool>(part_); }
    PyObject* name() const { return part_.name(); }

    // The comment records kept for the post (a new list) when they are what
    // gathering them under `asked` would give; else an empty Ref, and the
    // post's comments are to be gathered again.
    Ref of(PyObject* post_id, const CommentLimits& asked) const;
    // Distinct comments kept, every post's together.
    Py_ssize_t count() const;

    // Opens the file for the run's appends (created 0600 when missing).
    void open();
    // Appends the post's comment records (none, when it has none), gathered
    // under `asked`; on the disk when it returns.
    void keep(PyObject* post_id, PyObject* records, const CommentLimits& asked);
    // The comments' file holds every comment: the file goes.
    void finish();
    // The run ends without its comments' file: the file stays when it holds anything.
    void leave();

private:
    void add(PyObject* post_id, PyObject* records, PyObject* asked);

    State* st_ = nullptr;
    PyObject* module_ = nullptr;
    PartFile part_;
    Ref posts_;  // post id -> its comment records
    // post id -> the limits they were gathered under, as (comments, replies),
    // or None when the file's are unreadable; none for a file written before
    // lines carried them: those are taken as asked.
    Ref asked_;
};

}  // namespace tarnwick::harvest
