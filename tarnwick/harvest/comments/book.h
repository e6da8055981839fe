// Comments and replies read out of the site's answers by their shape, and
// the comment records made of them.
#pragma once

#include "harvest/state.h"

#include <vector>

namespace tarnwick::harvest {

// How many comments of a post, and replies of each comment, to keep.
struct CommentLimits {
    static constexpr long all = -1;
    long comments = all;
    long replies = all;
};

// What one batch of documents brought.
struct CommentNews {
    long added = 0;     // comments and replies not seen before
    long replies = 0;   // of the replies among them, those under `parent`
    Ref parent;         // the site's id of the comment the batch's first reply answers
};

// Every comment node of the documents given so far: a mapping whose
// "__typename" is "Comment", found at any depth. Copies of one comment (by
// its "id") are merged field by field, each field taken from the first copy
// that has it. A node that is not a mapping, or has no id, costs only itself.
class CommentBook {
public:
    explicit CommentBook(State& st) : st_(st), index_(Ref::checked(PyDict_New())) {}

    // Reads the documents (decoded JSON values) with an explicit work list.
    CommentNews add(PyObject* documents);

    // Comments (not replies) seen so far.
    long comments() const;
    // Whether the comment with this site id is among the first `limit`.
    bool among_first(PyObject* id, long limit) const;
    // Whether the comment with this site id may have replies still to load:
    // fewer than `limit` of them seen, and fewer than the site counts.
    bool wants_replies(PyObject* id, long limit) const;

    // The records: comments in the order they arrived, each followed by its
    // replies (and theirs) in arrival order, within the limits. Replies
    // whose comment never arrived come last, when every comment is asked for.
    Ref records(PyObject* post_id, const CommentLimits& limits) const;

private:
    // The record's values in key order, post_id and parent_id aside.
    enum Field { comment_id, depth, author_name, author_id, author_url, text, created_time, reactions, replies,
                 media_urls, comment_url, kFields };
    struct Entry {
        Ref id;          // the site's opaque id
        Ref parent;      // the parent's opaque id; empty for a comment
        Ref fields[kFields];
    };

    void take(PyObject* node, CommentNews& news);
    void read_fields(PyObject* node, Ref (&fields)[kFields], Ref& parent) const;
    std::vector<std::size_t> children_of(std::size_t at) const;
    long position(PyObject* id) const;

    State& st_;
    Ref index_;  // site id -> position in entries_
    std::vector<Entry> entries_;
};

// "%Y-%m-%dT%H:%M:%SZ" in UTC for epoch seconds (an int or a float, rounded
// to the microsecond as datetime.fromtimestamp does); None for anything else
// or a time outside years 1 to 9999.
Ref utc_text_of(PyObject* seconds);

}  // namespace tarnwick::harvest

namespace tarnwick::harvest {

// A limit as the API and the command take it: a whole number of 0 or more,
// or "all". ValueError naming `what` otherwise.
long comment_limit(State& st, PyObject* value, const char* what);

}  // namespace tarnwick::harvest
