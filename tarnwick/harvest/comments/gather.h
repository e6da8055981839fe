// Gathering the comments of one post on its own page, clicking its controls
// at a reader's pace.
#pragma once

#include "harvest/comments/book.h"
#include "harvest/progress.h"
#include "harvest/state.h"

#include <string>

namespace tarnwick::harvest {

// What one post's page gave.
struct PostComments {
    Ref records;         // the comment records, in the site's order (a list; empty when failed)
    bool gathered = false;
    std::string reason;  // why the gathering stopped, or why it failed
    long clicks = 0;
};

// Opens the post's page (its record's "url") in the browser, reads the
// comments its document carries, then clicks "View more comments" until
// limits.comments are in and "View N replies" under each kept comment until
// limits.replies of its replies are, each click made as the class clicks its
// sign-in button after the control is scrolled into view and the answer to
// the previous click has come. Stops at the limits, when no control is left,
// after two clicks that brought nothing new, or after 200 clicks. A page that
// is not available, or shows the sign-in form, fails (gathered false).
// Interrupts and other errors that are not the page's reach the caller.
PostComments gather_comments(State& st, PyObject* module, PyObject* driver, PyObject* post_url, PyObject* post_id,
                             const CommentLimits& limits);

// The figures of every click this thread made since the last call, one
// tuple a click: the whole cycle's wall and processor nanoseconds, the
// browser's part of it (wall, processor), the decoding of the answers (wall,
// processor), the waits for the answer (wall), and the answer's characters.
Ref take_comment_stats(State& st);

}  // namespace tarnwick::harvest
