// Interned strings of comment reading and gathering (see core/names.h).
#pragma once

#include "core/names.h"

// What the site's comment nodes hold, and the comment record's keys.
#define TARNWICK_COMMENT_NAMES(X)                                  \
    X(typename_key, "__typename")                                  \
    X(Comment, "Comment")                                          \
    X(id, "id")                                                    \
    X(legacy_fbid, "legacy_fbid")                                  \
    X(created_time, "created_time")                                \
    X(body, "body")                                                \
    X(text, "text")                                                \
    X(author, "author")                                            \
    X(name, "name")                                                \
    X(url, "url")                                                  \
    X(depth, "depth")                                              \
    X(comment_parent, "comment_parent")                            \
    X(feedback, "feedback")                                        \
    X(reactors, "reactors")                                        \
    X(count, "count")                                              \
    X(replies_fields, "replies_fields")                            \
    X(total_count, "total_count")                                  \
    X(attachments, "attachments")                                  \
    X(style_type_renderer, "style_type_renderer")                  \
    X(attachment, "attachment")                                    \
    X(media, "media")                                              \
    X(image, "image")                                              \
    X(uri, "uri")                                                  \
    X(comment_id, "comment_id")                                    \
    X(post_id, "post_id")                                          \
    X(parent_id, "parent_id")                                      \
    X(author_name, "author_name")                                  \
    X(author_id, "author_id")                                      \
    X(author_url, "author_url")                                    \
    X(reactions, "reactions")                                      \
    X(replies, "replies")                                          \
    X(media_urls, "media_urls")                                    \
    X(comment_url, "comment_url")                                  \
    X(all, "all")                                                  \
    X(kept_post, "tarnwick.post")                                  \
    X(kept_comments, "comments")                                   \
    X(kept_asked, "asked")                                         \
    X(comment_stats_key, "tarnwick.harvest.comment_stats")

// Gives CommentNames one member for each entry above, named by the entry's first argument and
// standing for the text of its second. The code passes these straight to dict lookups and
// PyDict_SetItem as keys, and compares a kept limit with the all entry through PyUnicode_Compare.
// The texts are what comment records and the kept file carry on disk. Changing one, say
// "tarnwick.post", means an earlier run's kept lines no longer name a post, so that file is
// refused. A member's name may differ from its text, as kept_comments does from "comments".
TARNWICK_NAME_STRUCT(CommentNames, TARNWICK_COMMENT_NAMES)
