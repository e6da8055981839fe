// Interned strings of the GraphQL capture and record order that both modules
// share (see core/names.h).
#pragma once

#include "core/names.h"

// Each X(field, text) entry becomes one interned string member of GraphqlNames. The capture and
// the record order both read it. line_feed is what decode_body_lines passes to split when a body
// is not an exact str. epoch_text is the sort key given to a record whose created_time is missing
// or falsy.
#define TARNWICK_GRAPHQL_NAMES(X)                                \
    X(get, "get")                                                \
    X(api_graphql_path, "/api/graphql/")                         \
    X(graphql, "graphql")                                        \
    X(lower, "lower")                                            \
    X(strip, "strip")                                            \
    X(split, "split")                                            \
    X(line_feed, "\n")                                           \
    X(url, "url")                                                \
    X(request_id, "request_id")                                  \
    X(responses, "responses")                                    \
    X(timestamp, "timestamp")                                    \
    X(str_time, "time")                                          \
    X(str_json, "json")                                          \
    X(loads, "loads")                                            \
    X(created_time, "created_time")                              \
    X(epoch_text, "1970-01-01T00:00:00Z")                        \
    X(sort, "sort")                                              \
    X(key, "key")                                                \
    X(reverse, "reverse")

// Builds GraphqlNames from the list above. Through its each(), ModuleState visits these strings
// together with its other names.
TARNWICK_NAME_STRUCT(GraphqlNames, TARNWICK_GRAPHQL_NAMES)
