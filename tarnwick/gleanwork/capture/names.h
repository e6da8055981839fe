// Interned strings of the capture subsystem (see core/names.h).
#pragma once

#include "core/names.h"
#include "graphql/names.h"

// Each X(member, text) entry gives CaptureNames a member holding the string text, and members are
// named as they stand. response_received and get_response_body hold DevTools protocol method
// names. default_decoder through strict name the json module and decoder attributes that
// stock_json.cpp reads.
#define TARNWICK_CAPTURE_NAMES(X)                                \
    X(get, "get")                                                \
    X(get_log, "get_log")                                        \
    X(performance, "performance")                                \
    X(message, "message")                                        \
    X(method, "method")                                          \
    X(response_received, "Network.responseReceived")             \
    X(params, "params")                                          \
    X(response, "response")                                      \
    X(requestId, "requestId")                                    \
    X(url, "url")                                                \
    X(empty, "")                                                 \
    X(execute_cdp_cmd, "execute_cdp_cmd")                        \
    X(get_response_body, "Network.getResponseBody")              \
    X(body, "body")                                              \
    X(loads, "loads")                                            \
    X(default_decoder, "_default_decoder")                       \
    X(JSONDecoder, "JSONDecoder")                                \
    X(decode, "decode")                                          \
    X(raw_decode, "raw_decode")                                  \
    X(scan_once, "scan_once")                                    \
    X(c_make_scanner, "c_make_scanner")                          \
    X(object_hook, "object_hook")                                \
    X(object_pairs_hook, "object_pairs_hook")                    \
    X(parse_float, "parse_float")                                \
    X(parse_int, "parse_int")                                    \
    X(strict, "strict")

// Expands the list into the CaptureNames struct through core/names.h, so code reads a string as
// n.loads, n.scan_once and so on. Adding an entry to the list is how a new name is added.
TARNWICK_NAME_STRUCT(CaptureNames, TARNWICK_CAPTURE_NAMES)

namespace tarnwick {
// Declared only, so capture_names and graphql_names can take the module state by reference without
// this header needing its definition.
struct SharedState;
// These names in the module state (state.cpp).
const CaptureNames& capture_names(const SharedState& st);
// The names of the capture shared with the harvest module (graphql/capture.h).
const GraphqlNames& graphql_names(const SharedState& st);
}  // namespace tarnwick
