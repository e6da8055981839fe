// The comments of a harvest's posts: each post's page opened in turn in the
// browser that harvested them.
#pragma once

#include "harvest/comments/book.h"
#include "harvest/comments/kept.h"
#include "harvest/limits.h"
#include "harvest/progress.h"
#include "harvest/state.h"

#include <map>
#include <string>

namespace tarnwick::harvest {

// What the posts' pages gave.
struct CommentRun {
    Ref records;                       // every post's comment records, post after post
    long posts = 0;                    // posts whose comments were asked for
    long gathered = 0;                 // of those, posts whose page gave its comments
    std::map<std::string, long> lost;  // why the others did not: reason -> posts
    long elsewhere = 0;                // posts whose comments another page took on

    CommentRun() : records(Ref::checked(PyList_New(0))) {}
    // Adds another run's (a worker's) to this one; elsewhere stays this
    // run's, as the other page counts those posts.
    void add(const CommentRun& other);
    // "412 comments of 18 of 20 posts (2 not: the post's page is not available)";
    // comments: how many there are (default: the records held).
    std::string summary(Py_ssize_t comments = -1) const;
};

// What a harvest does about its posts' comments: nothing unless run is set
// and comments are asked for.
struct CommentPlan {
    CommentLimits limits{0, 0};
    CommentRun* run = nullptr;  // where the records and counts go
    // Where each post's comments are kept as they come, and those an
    // interrupted run gathered are taken from; NULL: nowhere.
    KeptComments* kept = nullptr;
    // The post ids whose comments a page of the run has taken on (a set the
    // workers share), so that a post two pages give is opened once; NULL: one page.
    PyObject* taken = nullptr;
    bool wanted() const { return run && limits.comments != 0; }
};

// Gathers the comments of the posts (records newest first, as the harvest
// returns them) in the browser, one post's page at a time, skipping posts
// whose post_id is in `skip` (a set, or NULL: none) or that another page of
// the plan took; a post whose comments the plan keeps, gathered under limits
// that give what its own give, is not opened again: its kept comments count
// as gathered. Each page's run counts the posts another page took. A post that fails costs only its
// comments; interrupts reach the caller. Progress shows
// "comments: post 3 of 20, 57 comments". Each post's records go to the sink
// too, if there is one, and to the plan's kept comments, as they come.
// driver may be NULL when comments_left() said no page is left to open.
void gather_posts_comments(State& st, PyObject* module, PyObject* driver, PyObject* posts, PyObject* skip,
                           const CommentPlan& plan, Progress& progress, ReadingSink* sink = nullptr);

// Whether gather_posts_comments would open a post's page: one not in skip
// whose comments are neither kept (under limits that serve) nor taken by
// another page.
bool comments_left(State& st, PyObject* posts, PyObject* skip, const CommentPlan& plan);

// The union of new comment records and those of an earlier file: the new
// ones, then every earlier one whose comment_id none before it has.
Ref union_by_comment_id(State& st, PyObject* fresh, PyObject* earlier);

// The comment records in the order of their posts (a stable sort: each
// post's comments keep theirs); comments of other posts last.
Ref in_posts_order(State& st, PyObject* comments, PyObject* posts);

// The comments file's default name: the output's with ".comments" before its
// extension (posts.json -> posts.comments.json).
Ref default_comments_output(PyObject* output);

}  // namespace tarnwick::harvest
