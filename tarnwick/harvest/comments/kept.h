// The comments a harvest has gathered so far, kept in COMMENTS_OUTPUT.part
// beside the comments' file until that is written, as the posts are kept in
// OUTPUT.part: an interrupted or failed run loses none of them, and the same
// command run again opens no post's page whose comments it holds.
#pragma once

#include "harvest/files.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// The file is JSON Lines, one append a post: a line naming the post and how
// many comment lines follow, {"tarnwick.post": POST_ID, "comments": N}, then
// its N comment records. A post whose lines a crash cut short counts as not
// gathered, and its lines are cut off before the next append.
class KeptComments {
public:
    KeptComments() = default;  // none kept (standard output, a pipe)
    // The comments kept beside `path`, read back when an earlier run left
    // them. HarvestError, the file left as it is, when it is not such a file.
    KeptComments(State& st, PyObject* module, PyObject* path);

    explicit operator bool() const { return static_cast<bool>(part_); }
    PyObject* name() const { return part_.name(); }

    // The comment records kept for the post (a new list), or an empty Ref
    // when its comments were not gathered.
    Ref of(PyObject* post_id) const;
    // Distinct comments kept, every post's together.
    Py_ssize_t count() const;

    // Opens the file for the run's appends (created 0600 when missing).
    void open();
    // Appends the post's comment records (none, when it has none); on the
    // disk when it returns.
    void keep(PyObject* post_id, PyObject* records);
    // The comments' file holds every comment: the file goes.
    void finish();
    // The run ends without its comments' file: the file stays when it holds anything.
    void leave();

private:
    void add(PyObject* post_id, PyObject* records);

    State* st_ = nullptr;
    PyObject* module_ = nullptr;
    PartFile part_;
    Ref posts_;  // post id -> its comment records
    Ref ids_;    // comment ids kept
    Py_ssize_t unkeyed_ = 0;  // comments without an id
};

}  // namespace tarnwick::harvest
