// Interned names of the store: the database modules' calls and the keys of
// the records it reads and writes.
#pragma once

#include "core/names.h"

// Each X(member, "text") entry pairs a member name with its string. The store code reaches them as
// st.store.<member>, as in st_.store.execute in Connection::run. The first group names database
// calls and keyword arguments, and the rest names record keys.
#define TARNWICK_STORE_NAMES(X)                                    \
    X(connect, "connect")                                          \
    X(execute, "execute")                                          \
    X(executemany, "executemany")                                  \
    X(fetchall, "fetchall")                                        \
    X(close, "close")                                              \
    X(timeout, "timeout")                                          \
    X(isolation_level, "isolation_level")                          \
    X(check_same_thread, "check_same_thread")                      \
    X(autocommit, "autocommit")                                    \
    X(connect_timeout, "connect_timeout")                          \
    X(post_id, "post_id")                                          \
    X(created_time, "created_time")                                \
    X(likes, "likes")                                              \
    X(num_comments, "num_comments")                                \
    X(num_shares, "num_shares")                                    \
    X(count_reactions_type, "count_reactions_type")                \
    X(comment_id, "comment_id")                                    \
    X(parent_id, "parent_id")                                      \
    X(seen_at, "seen_at")                                          \
    X(comments, "comments")                                        \
    X(shares, "shares")                                            \
    X(reactions, "reactions")

// StoreNames is expanded from the list above by TARNWICK_NAME_STRUCT, so adding a name here adds
// its member.
TARNWICK_NAME_STRUCT(StoreNames, TARNWICK_STORE_NAMES)
